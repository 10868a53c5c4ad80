#include "hostlibs/webview2/event_args.h"

#include <utility>

namespace webview2 {
namespace {

HRESULT PutArgText(const std::u16string& text, LPWSTR* out) {
  if (out == nullptr) return E_POINTER;
  *out = com::TaskMemString(text.data(), text.size());
  return *out ? S_OK : E_OUTOFMEMORY;
}

HRESULT PutArgFlag(bool value, BOOL* out) {
  if (out == nullptr) return E_POINTER;
  *out = value ? TRUE : FALSE;
  return S_OK;
}

template <typename T>
HRESULT PutArgValue(T value, T* out) {
  if (out == nullptr) return E_POINTER;
  *out = value;
  return S_OK;
}

class MenuItems : public com::Object<ICoreWebView2ContextMenuItemCollection> {
 public:
  explicit MenuItems(std::uint32_t count) : count_(count) {}
  HRESULT get_Count(std::uint32_t* count) override { return PutArgValue(count_, count); }

 private:
  std::uint32_t count_;
};

class MenuTarget : public com::Object<ICoreWebView2ContextMenuTarget> {
 public:
  explicit MenuTarget(COREWEBVIEW2_CONTEXT_MENU_TARGET_KIND kind) : kind_(kind) {}
  HRESULT get_Kind(COREWEBVIEW2_CONTEXT_MENU_TARGET_KIND* kind) override { return PutArgValue(kind_, kind); }

 private:
  COREWEBVIEW2_CONTEXT_MENU_TARGET_KIND kind_;
};

}  // namespace

NavigationStartingArgs::NavigationStartingArgs(std::uint64_t id, std::u16string uri, bool redirected)
    : id_(id), uri_(std::move(uri)), redirected_(redirected) {}
HRESULT NavigationStartingArgs::get_Uri(LPWSTR* uri) { return PutArgText(uri_, uri); }
HRESULT NavigationStartingArgs::get_IsRedirected(BOOL* redirected) { return PutArgFlag(redirected_, redirected); }
HRESULT NavigationStartingArgs::get_NavigationId(std::uint64_t* id) { return PutArgValue(id_, id); }

DOMContentLoadedArgs::DOMContentLoadedArgs(std::uint64_t id) : id_(id) {}
HRESULT DOMContentLoadedArgs::get_NavigationId(std::uint64_t* id) { return PutArgValue(id_, id); }

NavigationCompletedArgs::NavigationCompletedArgs(std::uint64_t id, bool success, std::int32_t error,
                                                 std::int32_t status)
    : id_(id), success_(success), error_(error), status_(status) {}
HRESULT NavigationCompletedArgs::get_IsSuccess(BOOL* success) { return PutArgFlag(success_, success); }
HRESULT NavigationCompletedArgs::get_WebErrorStatus(COREWEBVIEW2_WEB_ERROR_STATUS* status) {
  return PutArgValue(static_cast<COREWEBVIEW2_WEB_ERROR_STATUS>(error_), status);
}
HRESULT NavigationCompletedArgs::get_NavigationId(std::uint64_t* id) { return PutArgValue(id_, id); }
HRESULT NavigationCompletedArgs::get_HttpStatusCode(std::int32_t* status) { return PutArgValue(status_, status); }

ContextMenuArgs::ContextMenuArgs(COREWEBVIEW2_CONTEXT_MENU_TARGET_KIND kind, std::uint32_t items)
    : items_(com::Make<MenuItems>(items)), target_(com::Make<MenuTarget>(kind)) {}
HRESULT ContextMenuArgs::get_MenuItems(ICoreWebView2ContextMenuItemCollection** items) { return items_.CopyTo(items); }
HRESULT ContextMenuArgs::get_ContextMenuTarget(ICoreWebView2ContextMenuTarget** target) {
  return target_.CopyTo(target);
}
HRESULT ContextMenuArgs::get_Handled(BOOL* handled) { return PutArgFlag(handled_, handled); }
HRESULT ContextMenuArgs::put_Handled(BOOL handled) {
  handled_ = handled != FALSE;
  return S_OK;
}

MoveFocusArgs::MoveFocusArgs(COREWEBVIEW2_MOVE_FOCUS_REASON reason) : reason_(reason) {}
HRESULT MoveFocusArgs::get_Reason(COREWEBVIEW2_MOVE_FOCUS_REASON* reason) { return PutArgValue(reason_, reason); }
HRESULT MoveFocusArgs::get_Handled(BOOL* handled) { return PutArgFlag(handled_, handled); }
HRESULT MoveFocusArgs::put_Handled(BOOL handled) {
  handled_ = handled != FALSE;
  return S_OK;
}

}  // namespace webview2
