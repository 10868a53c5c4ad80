// The event-argument objects both runtimes (the scripted one and the
// WebKitGTK one) hand to the handlers of navigation, DOM-content-loaded,
// context-menu, move-focus, new-window, web-resource-requested and
// basic-authentication events. Each is made for one firing. Those that carry
// no runtime state of their own keep what a handler put (handled()) for the
// runtime to read once the handlers have returned; the new-window and
// authentication arguments write into a state the runtime shares with them
// (a handler may answer later, through a deferral), and take their deferrals
// from the runtime.
//
// Thread rules: made, fired and read on the thread that created the
// environment, like every object of a runtime.
//
// A runtime that must refuse some interface ids (the scripted runtime) derives
// from these and overrides com::Object's Offers.
#ifndef HOSTLIBS_WEBVIEW2_EVENT_ARGS_H_
#define HOSTLIBS_WEBVIEW2_EVENT_ARGS_H_

#include <cstdint>
#include <functional>
#include <memory>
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

// A request the runtime built for the handlers to look at and change.
class WebResourceRequestedArgs : public com::Object<ICoreWebView2WebResourceRequestedEventArgs> {
 public:
  WebResourceRequestedArgs(com::ComPtr<ICoreWebView2WebResourceRequest> request,
                           COREWEBVIEW2_WEB_RESOURCE_CONTEXT context);
  HRESULT get_Request(ICoreWebView2WebResourceRequest** request) override;
  HRESULT get_ResourceContext(COREWEBVIEW2_WEB_RESOURCE_CONTEXT* context) override;

 private:
  com::ComPtr<ICoreWebView2WebResourceRequest> request_;
  COREWEBVIEW2_WEB_RESOURCE_CONTEXT context_;
};

// Runs `complete` at the first Complete and `release` (told whether Complete
// ran) when the last reference goes; either may be empty.
class Deferral : public com::Object<ICoreWebView2Deferral> {
 public:
  explicit Deferral(std::function<void()> complete, std::function<void(bool completed)> release = nullptr);
  ~Deferral() override;
  HRESULT Complete() override;

 private:
  std::function<void()> complete_;
  std::function<void(bool completed)> release_;
  bool completed_ = false;
};

// The deferral GetDeferral hands out (never null).
using MakeDeferral = std::function<com::ComPtr<ICoreWebView2Deferral>()>;

struct NewWindowState {
  std::u16string uri;
  bool handled = false;
};

class NewWindowArgs : public com::Object<ICoreWebView2NewWindowRequestedEventArgs> {
 public:
  NewWindowArgs(std::shared_ptr<NewWindowState> state, MakeDeferral deferral);
  HRESULT get_Uri(LPWSTR* uri) override;
  HRESULT get_Handled(BOOL* handled) override;
  HRESULT put_Handled(BOOL handled) override;
  HRESULT GetDeferral(ICoreWebView2Deferral** deferral) override;

 private:
  std::shared_ptr<NewWindowState> state_;
  MakeDeferral deferral_;
};

// What the handlers answer a basic-authentication request: the response's
// user name and password (each marked once put) and the cancel flag.
struct BasicAuthState {
  std::u16string user_name, password;
  bool user_name_set = false, password_set = false;
  bool cancelled = false;
};

class BasicAuthResponse : public com::Object<ICoreWebView2BasicAuthenticationResponse> {
 public:
  explicit BasicAuthResponse(std::shared_ptr<BasicAuthState> state);
  HRESULT get_UserName(LPWSTR* v) override;
  HRESULT put_UserName(LPCWSTR v) override;
  HRESULT get_Password(LPWSTR* v) override;
  HRESULT put_Password(LPCWSTR v) override;

 private:
  std::shared_ptr<BasicAuthState> state_;
};

// One response object for the request, whichever handler asks for it.
class BasicAuthArgs : public com::Object<ICoreWebView2BasicAuthenticationRequestedEventArgs> {
 public:
  BasicAuthArgs(std::shared_ptr<BasicAuthState> state, std::u16string uri, std::u16string challenge,
                MakeDeferral deferral);
  HRESULT get_Uri(LPWSTR* uri) override;
  HRESULT get_Challenge(LPWSTR* challenge) override;
  HRESULT get_Response(ICoreWebView2BasicAuthenticationResponse** response) override;
  HRESULT get_Cancel(BOOL* cancel) override;
  HRESULT put_Cancel(BOOL cancel) override;
  HRESULT GetDeferral(ICoreWebView2Deferral** deferral) override;

 private:
  std::shared_ptr<BasicAuthState> state_;
  std::u16string uri_, challenge_;
  com::ComPtr<BasicAuthResponse> response_;
  MakeDeferral deferral_;
};

}  // namespace webview2

#endif  // HOSTLIBS_WEBVIEW2_EVENT_ARGS_H_
