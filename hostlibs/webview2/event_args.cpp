/*
 * Lets handlers read the facts of one event and carries their answers back to whoever fired it.
 * Menu and focus arguments keep the answer in themselves, so the runtime has to hold them until it
 * has read handled(). New-window and authentication arguments write into a state held by shared
 * pointer, which can outlive them. Deferrals come from a factory passed at construction, so the
 * runtime decides what completing or dropping one means.
 */
#include "hostlibs/webview2/event_args.h"

#include <utility>

#include "hostlibs/webview2/out_param.h"

namespace webview2 {
namespace {

// Made once by ContextMenuArgs with a fixed count, so the handlers of one firing are told the same
// number.
class MenuItems : public com::Object<ICoreWebView2ContextMenuItemCollection> {
 public:
  explicit MenuItems(std::uint32_t count) : count_(count) {}
  HRESULT get_Count(std::uint32_t* count) override { return PutValue(count_, count); }

 private:
  std::uint32_t count_;
};

class MenuTarget : public com::Object<ICoreWebView2ContextMenuTarget> {
 public:
  explicit MenuTarget(COREWEBVIEW2_CONTEXT_MENU_TARGET_KIND kind) : kind_(kind) {}
  HRESULT get_Kind(COREWEBVIEW2_CONTEXT_MENU_TARGET_KIND* kind) override { return PutValue(kind_, kind); }

 private:
  COREWEBVIEW2_CONTEXT_MENU_TARGET_KIND kind_;
};

// Shared by both GetDeferral methods. The null check has to come before make(), because making a
// deferral can have effects: a factory may record that one was taken, which would be wrong for a
// call that hands nothing out. Detach passes the reference to the caller, who must release it.
HRESULT HandOut(const MakeDeferral& make, ICoreWebView2Deferral** deferral) {
  if (deferral == nullptr) return E_POINTER;
  *deferral = make().Detach();
  return S_OK;
}

}  // namespace

NavigationStartingArgs::NavigationStartingArgs(std::uint64_t id, std::u16string uri, bool redirected)
    : id_(id), uri_(std::move(uri)), redirected_(redirected) {}
HRESULT NavigationStartingArgs::get_Uri(LPWSTR* uri) { return PutText(uri_, uri); }
HRESULT NavigationStartingArgs::get_IsRedirected(BOOL* redirected) { return PutFlag(redirected_, redirected); }
HRESULT NavigationStartingArgs::get_NavigationId(std::uint64_t* id) { return PutValue(id_, id); }

DOMContentLoadedArgs::DOMContentLoadedArgs(std::uint64_t id) : id_(id) {}
HRESULT DOMContentLoadedArgs::get_NavigationId(std::uint64_t* id) { return PutValue(id_, id); }

NavigationCompletedArgs::NavigationCompletedArgs(std::uint64_t id, bool success, std::int32_t error,
                                                 std::int32_t status)
    : id_(id), success_(success), error_(error), status_(status) {}
HRESULT NavigationCompletedArgs::get_IsSuccess(BOOL* success) { return PutFlag(success_, success); }
HRESULT NavigationCompletedArgs::get_WebErrorStatus(COREWEBVIEW2_WEB_ERROR_STATUS* status) {
  return PutValue(static_cast<COREWEBVIEW2_WEB_ERROR_STATUS>(error_), status);
}
HRESULT NavigationCompletedArgs::get_NavigationId(std::uint64_t* id) { return PutValue(id_, id); }
HRESULT NavigationCompletedArgs::get_HttpStatusCode(std::int32_t* status) { return PutValue(status_, status); }

ContextMenuArgs::ContextMenuArgs(COREWEBVIEW2_CONTEXT_MENU_TARGET_KIND kind, std::uint32_t items)
    : items_(com::Make<MenuItems>(items)), target_(com::Make<MenuTarget>(kind)) {}
HRESULT ContextMenuArgs::get_MenuItems(ICoreWebView2ContextMenuItemCollection** items) { return items_.CopyTo(items); }
HRESULT ContextMenuArgs::get_ContextMenuTarget(ICoreWebView2ContextMenuTarget** target) {
  return target_.CopyTo(target);
}
HRESULT ContextMenuArgs::get_Handled(BOOL* handled) { return PutFlag(handled_, handled); }
HRESULT ContextMenuArgs::put_Handled(BOOL handled) {
  // A BOOL is an integer, so anything but zero counts as handled: putting 5 reads back as TRUE.
  // With several handlers the last put wins.
  handled_ = handled != FALSE;
  return S_OK;
}

MoveFocusArgs::MoveFocusArgs(COREWEBVIEW2_MOVE_FOCUS_REASON reason) : reason_(reason) {}
HRESULT MoveFocusArgs::get_Reason(COREWEBVIEW2_MOVE_FOCUS_REASON* reason) { return PutValue(reason_, reason); }
HRESULT MoveFocusArgs::get_Handled(BOOL* handled) { return PutFlag(handled_, handled); }
HRESULT MoveFocusArgs::put_Handled(BOOL handled) {
  handled_ = handled != FALSE;
  return S_OK;
}

WebResourceRequestedArgs::WebResourceRequestedArgs(com::ComPtr<ICoreWebView2WebResourceRequest> request,
                                                   COREWEBVIEW2_WEB_RESOURCE_CONTEXT context)
    : request_(std::move(request)), context_(context) {}
// Copying the pointer adds a reference and Detach gives that one to the caller, while request_
// keeps its own. Handlers all get the same request object, so a later one sees what an earlier one
// changed.
HRESULT WebResourceRequestedArgs::get_Request(ICoreWebView2WebResourceRequest** request) {
  if (request == nullptr) return E_POINTER;
  *request = com::ComPtr<ICoreWebView2WebResourceRequest>(request_).Detach();
  return S_OK;
}
HRESULT WebResourceRequestedArgs::get_ResourceContext(COREWEBVIEW2_WEB_RESOURCE_CONTEXT* context) {
  return PutValue(context_, context);
}

Deferral::Deferral(std::function<void()> complete, std::function<void(bool completed)> release)
    : complete_(std::move(complete)), release_(std::move(release)) {}
// Runs when the last reference goes. A deferral dropped without Complete reports false here, which
// lets the runtime finish an event that would otherwise stay open.
Deferral::~Deferral() {
  if (release_) release_(completed_);
}
HRESULT Deferral::Complete() {
  if (!completed_) {
    // Set before the callback runs, so a Complete made from inside complete_ finds the work done
    // and does not run it again. Repeated calls still answer S_OK.
    completed_ = true;
    if (complete_) complete_();
  }
  return S_OK;
}

NewWindowArgs::NewWindowArgs(std::shared_ptr<NewWindowState> state, MakeDeferral deferral)
    : state_(std::move(state)), deferral_(std::move(deferral)) {}
HRESULT NewWindowArgs::get_Uri(LPWSTR* uri) { return PutText(state_->uri, uri); }
HRESULT NewWindowArgs::get_Handled(BOOL* handled) { return PutFlag(state_->handled, handled); }
HRESULT NewWindowArgs::put_Handled(BOOL handled) {
  state_->handled = handled != FALSE;
  return S_OK;
}
HRESULT NewWindowArgs::GetDeferral(ICoreWebView2Deferral** deferral) { return HandOut(deferral_, deferral); }

BasicAuthResponse::BasicAuthResponse(std::shared_ptr<BasicAuthState> state) : state_(std::move(state)) {}
HRESULT BasicAuthResponse::get_UserName(LPWSTR* v) { return PutText(state_->user_name, v); }
HRESULT BasicAuthResponse::put_UserName(LPCWSTR v) {
  // Null is stored as an empty text but still marks the field as put, so the runtime can tell an
  // empty user name from no answer at all. put_Password follows the same rule.
  state_->user_name = v ? v : u"";
  state_->user_name_set = true;
  return S_OK;
}
HRESULT BasicAuthResponse::get_Password(LPWSTR* v) { return PutText(state_->password, v); }
HRESULT BasicAuthResponse::put_Password(LPCWSTR v) {
  state_->password = v ? v : u"";
  state_->password_set = true;
  return S_OK;
}

BasicAuthArgs::BasicAuthArgs(std::shared_ptr<BasicAuthState> state, std::u16string uri, std::u16string challenge,
                             MakeDeferral deferral)
    : state_(std::move(state)),
      uri_(std::move(uri)),
      challenge_(std::move(challenge)),
      response_(com::Make<BasicAuthResponse>(state_)),
      deferral_(std::move(deferral)) {}
HRESULT BasicAuthArgs::get_Uri(LPWSTR* uri) { return PutText(uri_, uri); }
HRESULT BasicAuthArgs::get_Challenge(LPWSTR* challenge) { return PutText(challenge_, challenge); }
HRESULT BasicAuthArgs::get_Response(ICoreWebView2BasicAuthenticationResponse** response) {
  if (response == nullptr) return E_POINTER;
  *response = com::ComPtr<ICoreWebView2BasicAuthenticationResponse>(response_).Detach();
  return S_OK;
}
HRESULT BasicAuthArgs::get_Cancel(BOOL* cancel) { return PutFlag(state_->cancelled, cancel); }
HRESULT BasicAuthArgs::put_Cancel(BOOL cancel) {
  // Leaves any user name and password in place; the runtime reads the flag beside them and a later
  // put can take the cancel back.
  state_->cancelled = cancel != FALSE;
  return S_OK;
}
HRESULT BasicAuthArgs::GetDeferral(ICoreWebView2Deferral** deferral) { return HandOut(deferral_, deferral); }

}  // namespace webview2
