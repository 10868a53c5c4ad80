// Keeps the keyboard focus in the web view: answers the runtime's move-focus
// requests and offers the focus operation of the focus command and the
// browser window. UI thread only.
#ifndef BROWSERHOST_WRAPPER_COMPONENTS_CONTROL_COMPONENT_H_
#define BROWSERHOST_WRAPPER_COMPONENTS_CONTROL_COMPONENT_H_

#include <memory>

#include "browserhost/wrapper/basic/component.h"
#include "hostlibs/webview2/webview2.h"

class WebViewController;

class ControlComponent : public Component {
 public:
  explicit ControlComponent(std::shared_ptr<WebViewController> controller);
  ~ControlComponent() override;

  // true: moves the keyboard focus into the web view (a programmatic move).
  // false: takes it from the web view.
  void SetFocus(bool focus);

 private:
  std::weak_ptr<WebViewController> controller_;
  EventRegistrationToken source_changed_token_{};
  EventRegistrationToken history_changed_token_{};
  EventRegistrationToken navigation_completed_token_{};
  EventRegistrationToken move_focus_requested_token_{};
  EventRegistrationToken accelerator_key_pressed_token_{};
  EventRegistrationToken frame_navigation_completed_token_{};
  EventRegistrationToken got_focus_token_{};
  EventRegistrationToken lost_focus_token_{};
  bool subscribed_ = false;
};

#endif  // BROWSERHOST_WRAPPER_COMPONENTS_CONTROL_COMPONENT_H_
