// Answers the web view's basic-authentication requests with the credentials
// the host's credential observer supplies, from a task run later on the UI
// thread. Only the origin of the top-level document, or of the top-level
// navigation under way (before any redirect), is answered; a challenge from
// any other origin (a frame, a redirect elsewhere) is cancelled without
// asking the observer. UI thread only.
#ifndef BROWSERHOST_WRAPPER_COMPONENTS_SCENARIO_AUTHENTICATION_H_
#define BROWSERHOST_WRAPPER_COMPONENTS_SCENARIO_AUTHENTICATION_H_

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "browserhost/base/evts.h"
#include "browserhost/wrapper/basic/component.h"
#include "hostlibs/webview2/webview2.h"

class WebViewController;

class ScenarioAuthentication : public Component {
 public:
  explicit ScenarioAuthentication(std::shared_ptr<WebViewController> controller);
  ~ScenarioAuthentication() override;

  void SetCredentialObserver(std::shared_ptr<evts::ObserverCredential> observer) { observer_ = std::move(observer); }
  // Empties the observer only when `observer` is the one held.
  void ClearCredentialObserver(const std::shared_ptr<evts::ObserverCredential>& observer) {
    if (observer_ == observer) observer_.reset();
  }
  const std::shared_ptr<evts::ObserverCredential>& credential_observer() const { return observer_; }

 private:
  void OnRequested(ICoreWebView2* sender, ICoreWebView2BasicAuthenticationRequestedEventArgs* args);
  bool MayAnswer(ICoreWebView2* sender, const std::wstring& uri) const;

  AliveToken<ScenarioAuthentication> alive_{this};
  std::weak_ptr<WebViewController> controller_;
  std::shared_ptr<evts::ObserverCredential> observer_;
  EventRegistrationToken authentication_token_{};
  EventRegistrationToken starting_token_{};
  EventRegistrationToken completed_token_{};
  bool subscribed_ = false;
  // The top-level navigation under way: its id and the origin it started for.
  std::optional<std::uint64_t> navigation_id_;
  std::optional<std::wstring> navigation_origin_;
};

#endif  // BROWSERHOST_WRAPPER_COMPONENTS_SCENARIO_AUTHENTICATION_H_
