/*
 * Decides which basic-authentication challenges get credentials and delivers them later from a
 * task. Two navigation handlers keep navigation_id_ and navigation_origin_ up to date for the
 * top-level navigation in progress. When a challenge arrives, OnRequested lets MayAnswer compare
 * its origin with that record and with the current document. A refused challenge is cancelled at
 * once, while an accepted one is held open by a deferral until the queued task has asked the
 * observer and filled in the response.
 */
#include "browserhost/wrapper/components/scenario_authentication.h"

#include <utility>

#include "browserhost/wrapper/basic/event_handler.h"
#include "browserhost/wrapper/basic/runtime_text.h"
#include "browserhost/wrapper/basic/url_origin.h"
#include "browserhost/wrapper/basic/webview_accessors.h"
#include "browserhost/wrapper/basic/webview_controller.h"
#include "browserhost/wrapper/basic/webview_create_options.h"

namespace {

// BasicAuthenticationRequested belongs to the ICoreWebView2_10 interface. On a runtime without it
// the query leaves the pointer null, and the component then stays unsubscribed.
com::ComPtr<ICoreWebView2_10> View10(const std::weak_ptr<WebViewController>& controller) {
  auto view = GetCoreWebView2_2(controller);
  com::ComPtr<ICoreWebView2_10> tenth;
  if (view) view.As(&tenth);
  return tenth;
}

// Sets one response text; a text with invalid characters is answered empty.
void PutText(ICoreWebView2BasicAuthenticationResponse* response,
             HRESULT (ICoreWebView2BasicAuthenticationResponse::*setter)(LPCWSTR), const wv2::SharedWString& text) {
  // Stays empty for a null text as well as for a failed conversion; the setter is called in either
  // case.
  std::u16string value;
  if (text) {
    if (auto converted = ToRuntimeText(*text)) value = std::move(*converted);
  }
  (response->*setter)(value.c_str());
}

}  // namespace

ScenarioAuthentication::ScenarioAuthentication(std::shared_ptr<WebViewController> controller)
    : controller_(controller) {
  auto view = View10(controller_);
  if (!view) return;
  std::weak_ptr<ScenarioAuthentication*> weak = alive_.Weak();
  auto requested = MakeHandler<ICoreWebView2BasicAuthenticationRequestedEventHandler, ICoreWebView2,
                               ICoreWebView2BasicAuthenticationRequestedEventArgs>(
      [weak](ICoreWebView2* sender, ICoreWebView2BasicAuthenticationRequestedEventArgs* args) {
        auto self = weak.lock();
        if (self) {
          (*self)->OnRequested(sender, args);
        } else if (args != nullptr) {
          // With the component gone nobody can supply credentials, so the challenge is cancelled
          // here instead of being left to the runtime's default handling.
          args->put_Cancel(TRUE);
        }
      });
  auto starting =
      MakeHandler<ICoreWebView2NavigationStartingEventHandler, ICoreWebView2, ICoreWebView2NavigationStartingEventArgs>(
          [weak](ICoreWebView2*, ICoreWebView2NavigationStartingEventArgs* args) {
            auto self = weak.lock();
            if (!self || args == nullptr) return;
            BOOL redirected = FALSE;
            args->get_IsRedirected(&redirected);
            std::uint64_t id = 0;
            // Example: navigation 7 starts at host A and is redirected to host B. The redirect
            // carries id 7 again, so the record stays at A and B gains no right to an answer from
            // it. A redirect whose id is not the recorded one is stored like a new start.
            args->get_NavigationId(&id);
            // A redirect keeps the origin the navigation was started for.
            if (redirected != FALSE && (*self)->navigation_id_ == id) return;
            LPWSTR text = nullptr;
            args->get_Uri(&text);
            (*self)->navigation_id_ = id;
            (*self)->navigation_origin_ = UrlOrigin(TakeRuntimeText(text));
          });
  auto completed = MakeHandler<ICoreWebView2NavigationCompletedEventHandler, ICoreWebView2,
                               ICoreWebView2NavigationCompletedEventArgs>(
      [weak](ICoreWebView2*, ICoreWebView2NavigationCompletedEventArgs* args) {
        auto self = weak.lock();
        if (!self || args == nullptr) return;
        std::uint64_t id = 0;
        args->get_NavigationId(&id);
        // Only the recorded navigation clears the record. If 8 has started by the time 7
        // completes, the ids differ and the origin of 8 is kept.
        if ((*self)->navigation_id_ != id) return;
        (*self)->navigation_id_.reset();
        (*self)->navigation_origin_.reset();
      });
  view->add_NavigationStarting(starting.Get(), &starting_token_);
  view->add_NavigationCompleted(completed.Get(), &completed_token_);
  view->add_BasicAuthenticationRequested(requested.Get(), &authentication_token_);
  subscribed_ = true;
}

ScenarioAuthentication::~ScenarioAuthentication() {
  alive_.Revoke();
  if (!subscribed_) return;
  auto view = View10(controller_);
  if (!view) return;
  view->remove_BasicAuthenticationRequested(authentication_token_);
  view->remove_NavigationStarting(starting_token_);
  view->remove_NavigationCompleted(completed_token_);
}

// Accepts a challenge whose origin equals that of the navigation under way or of the document now
// shown. The first test is needed because a page being loaded can be challenged before it has
// become the current document. An address without an origin is refused before any comparison, so
// two missing origins never count as a match.
bool ScenarioAuthentication::MayAnswer(ICoreWebView2* sender, const std::wstring& uri) const {
  auto origin = UrlOrigin(uri);
  if (!origin) return false;
  if (navigation_origin_ && *navigation_origin_ == *origin) return true;
  if (sender == nullptr) return false;
  LPWSTR text = nullptr;
  sender->get_Source(&text);
  auto document = UrlOrigin(TakeRuntimeText(text));
  return document && *document == *origin;
}

void ScenarioAuthentication::OnRequested(ICoreWebView2* sender,
                                         ICoreWebView2BasicAuthenticationRequestedEventArgs* args) {
  if (args == nullptr) return;
  LPWSTR text = nullptr;
  args->get_Uri(&text);
  if (!MayAnswer(sender, TakeRuntimeText(text))) {
    args->put_Cancel(TRUE);
    return;
  }
  // Both objects must be fetched while the handler is running; the deferral is what lets the
  // response be filled in after it returns.
  com::ComPtr<ICoreWebView2Deferral> deferral;
  com::ComPtr<ICoreWebView2BasicAuthenticationResponse> response;
  args->GetDeferral(deferral.ReleaseAndGetAddressOf());
  args->get_Response(response.ReleaseAndGetAddressOf());
  auto controller = controller_.lock();
  if (!controller) return;
  auto options = controller->GetCreateOptions();
  if (!options) return;
  std::weak_ptr<ScenarioAuthentication*> weak = alive_.Weak();
  options->RunTask([weak, deferral, response]() -> int {
    // Gone with its pane: the request ends with the released deferral.
    auto self = weak.lock();
    if (!self) return -1;
    // These defaults stand when no observer is set or it leaves an out text null. Each text is
    // decided separately, so a supplied user name can go out with the default password.
    wv2::SharedWString user_name = wv2::MakeSharedWString(L"");
    wv2::SharedWString password = wv2::MakeSharedWString(L"");
    const auto& observer = (*self)->observer_;
    if (observer && observer->OnCredentialRequested) {
      wv2::SharedWString user_out, password_out;
      auto held = observer;  // the callback may unregister it
      // After this call only locals and captured values are used, none of the component's members,
      // so the callback may change the component's state freely.
      held->OnCredentialRequested(user_out, password_out);
      if (user_out) user_name = user_out;
      if (password_out) password = password_out;
    }
    if (response) {
      PutText(response.Get(), &ICoreWebView2BasicAuthenticationResponse::put_UserName, user_name);
      PutText(response.Get(), &ICoreWebView2BasicAuthenticationResponse::put_Password, password);
    }
    // Must come after both texts are set, because completing the deferral lets the runtime go on
    // with the response as it then is.
    if (deferral) deferral->Complete();
    return 0;
  });
}
