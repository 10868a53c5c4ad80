// The event-argument objects that carry no runtime state of their own: both
// runtimes (the scripted one and the WebKitGTK one) hand these to the
// handlers of navigation, DOM-content-loaded, context-menu and move-focus
// events. Each is made for one firing; the runtime reads back what a handler
// put (handled()) once the handlers have returned.
//
// Thread rules: made, fired and read on the thread that created the
// environment, like every object of a runtime.
//
// A runtime that must refuse some interface ids (the scripted runtime) derives
// from these and overrides com::Object's Offers.
#ifndef HOSTLIBS_WEBVIEW2_EVENT_ARGS_H_
#define HOSTLIBS_WEBVIEW2_EVENT_ARGS_H_

#include <cstdint>
#include <string>

#include "hostlibs/com/com_ptr.h"
#include "hostlibs/com/object.h"
#include "hostlibs/webview2/webview2.h"

namespace webview2 {

class NavigationStartingArgs : public com::Object<ICoreWebView2NavigationStartingEventArgs> {
 public:
  NavigationStartingArgs(std::uint64_t id, std::u16string uri, bool redirected);
  HRESULT get_Uri(LPWSTR* uri) override;
  HRESULT get_IsRedirected(BOOL* redirected) override;
  HRESULT get_NavigationId(std::uint64_t* id) override;

 private:
  std::uint64_t id_;
  std::u16string uri_;
  bool redirected_;
};

class DOMContentLoadedArgs : public com::Object<ICoreWebView2DOMContentLoadedEventArgs> {
 public:
  explicit DOMContentLoadedArgs(std::uint64_t id);
  HRESULT get_NavigationId(std::uint64_t* id) override;

 private:
  std::uint64_t id_;
};

// `error` is a COREWEBVIEW2_WEB_ERROR_STATUS; `status` the HTTP status (0:
// none was received).
class NavigationCompletedArgs : public com::Object<ICoreWebView2NavigationCompletedEventArgs2> {
 public:
  NavigationCompletedArgs(std::uint64_t id, bool success, std::int32_t error, std::int32_t status);
  HRESULT get_IsSuccess(BOOL* success) override;
  HRESULT get_WebErrorStatus(COREWEBVIEW2_WEB_ERROR_STATUS* status) override;
  HRESULT get_NavigationId(std::uint64_t* id) override;
  HRESULT get_HttpStatusCode(std::int32_t* status) override;

 private:
  std::uint64_t id_;
  bool success_;
  std::int32_t error_;
  std::int32_t status_;
};

// A menu of `items` entries over a target of `kind`; the entries themselves
// are not offered, only their count.
class ContextMenuArgs : public com::Object<ICoreWebView2ContextMenuRequestedEventArgs> {
 public:
  ContextMenuArgs(COREWEBVIEW2_CONTEXT_MENU_TARGET_KIND kind, std::uint32_t items);
  HRESULT get_MenuItems(ICoreWebView2ContextMenuItemCollection** items) override;
  HRESULT get_ContextMenuTarget(ICoreWebView2ContextMenuTarget** target) override;
  HRESULT get_Handled(BOOL* handled) override;
  HRESULT put_Handled(BOOL handled) override;
  bool handled() const { return handled_; }

 private:
  com::ComPtr<ICoreWebView2ContextMenuItemCollection> items_;
  com::ComPtr<ICoreWebView2ContextMenuTarget> target_;
  bool handled_ = false;
};

class MoveFocusArgs : public com::Object<ICoreWebView2MoveFocusRequestedEventArgs> {
 public:
  explicit MoveFocusArgs(COREWEBVIEW2_MOVE_FOCUS_REASON reason);
  HRESULT get_Reason(COREWEBVIEW2_MOVE_FOCUS_REASON* reason) override;
  HRESULT get_Handled(BOOL* handled) override;
  HRESULT put_Handled(BOOL handled) override;
  bool handled() const { return handled_; }

 private:
  COREWEBVIEW2_MOVE_FOCUS_REASON reason_;
  bool handled_ = false;
};

}  // namespace webview2

#endif  // HOSTLIBS_WEBVIEW2_EVENT_ARGS_H_
