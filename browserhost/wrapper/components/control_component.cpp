/*
 * Steers keyboard focus between the web view and the host. The constructor needs both the runtime
 * controller and its web view; it registers four handlers on each and keeps one token per
 * registration. The move-focus handler is the one with work to do, while the others are built by
 * Ignoring without a callback. SetFocus acts directly on the controller and does not depend on the
 * subscriptions. The destructor takes the handlers off again.
 */
#include "browserhost/wrapper/components/control_component.h"

#include "browserhost/wrapper/basic/event_handler.h"
#include "browserhost/wrapper/basic/webview_accessors.h"
#include "platform/window.h"

namespace {

// Builds a handler of the wanted event type with a null callback, so the event gets a valid
// handler object but no code of this component runs for it. The three type arguments must match
// the event's Invoke signature.
template <typename Interface, typename Sender, typename Args>
com::ComPtr<Interface> Ignoring() {
  return MakeHandler<Interface, Sender, Args>(nullptr);
}

}  // namespace

ControlComponent::ControlComponent(std::shared_ptr<WebViewController> controller) : controller_(controller) {
  auto runtime_controller = GetWebViewController(controller_);
  if (!runtime_controller) return;
  auto view = GetCoreWebView(controller_);
  if (!view) return;
  view->add_SourceChanged(
      Ignoring<ICoreWebView2SourceChangedEventHandler, ICoreWebView2, ICoreWebView2SourceChangedEventArgs>().Get(),
      &source_changed_token_);
  view->add_HistoryChanged(Ignoring<ICoreWebView2HistoryChangedEventHandler, ICoreWebView2, IUnknown>().Get(),
                           &history_changed_token_);
  view->add_NavigationCompleted(Ignoring<ICoreWebView2NavigationCompletedEventHandler, ICoreWebView2,
                                         ICoreWebView2NavigationCompletedEventArgs>()
                                    .Get(),
                                &navigation_completed_token_);
  // Frame navigations use the same handler interface as top-level ones, but this is a separate
  // registration with its own token, so it needs its own removal.
  view->add_FrameNavigationCompleted(Ignoring<ICoreWebView2NavigationCompletedEventHandler, ICoreWebView2,
                                              ICoreWebView2NavigationCompletedEventArgs>()
                                         .Get(),
                                     &frame_navigation_completed_token_);

  // The handler reaches the controller only weakly: it may be called after
  // this component is gone when a removal could not be made.
  std::weak_ptr<WebViewController> weak = controller_;
  auto move_focus = MakeHandler<ICoreWebView2MoveFocusRequestedEventHandler, ICoreWebView2Controller,
                                ICoreWebView2MoveFocusRequestedEventArgs>(
      [weak](ICoreWebView2Controller*, ICoreWebView2MoveFocusRequestedEventArgs* args) {
        if (args == nullptr) return;
        // The starting value counts as "not a Tab move": if get_Reason fails, no focus is moved
        // and the request is still marked handled.
        COREWEBVIEW2_MOVE_FOCUS_REASON reason = COREWEBVIEW2_MOVE_FOCUS_REASON_PROGRAMMATIC;
        args->get_Reason(&reason);
        // Next and previous are the reasons for tabbing out of the page. Sending the same reason
        // back makes focus re-enter from the matching end: Tab past the last element arrives as
        // NEXT, and MoveFocus(NEXT) goes to the first element again.
        if (reason == COREWEBVIEW2_MOVE_FOCUS_REASON_NEXT || reason == COREWEBVIEW2_MOVE_FOCUS_REASON_PREVIOUS) {
          if (auto target = GetWebViewController(weak)) target->MoveFocus(reason);
        }
        // Handled in every case, so the focus stays in the web view rather
        // than passing to the host's windows.
        args->put_Handled(TRUE);
      });
  runtime_controller->add_MoveFocusRequested(move_focus.Get(), &move_focus_requested_token_);
  runtime_controller->add_AcceleratorKeyPressed(
      Ignoring<ICoreWebView2AcceleratorKeyPressedEventHandler, ICoreWebView2Controller,
               ICoreWebView2AcceleratorKeyPressedEventArgs>()
          .Get(),
      &accelerator_key_pressed_token_);
  runtime_controller->add_GotFocus(
      Ignoring<ICoreWebView2FocusChangedEventHandler, ICoreWebView2Controller, IUnknown>().Get(), &got_focus_token_);
  runtime_controller->add_LostFocus(
      Ignoring<ICoreWebView2FocusChangedEventHandler, ICoreWebView2Controller, IUnknown>().Get(), &lost_focus_token_);
  // Reached only when both interfaces were found, so after either early return above the
  // destructor has nothing to remove.
  subscribed_ = true;
}

ControlComponent::~ControlComponent() {
  if (!subscribed_) return;
  auto view = GetCoreWebView(controller_);
  if (!view) return;
  // Each token goes back to the interface that issued it: these four belong to the web view, the
  // four further down to the runtime controller.
  view->remove_SourceChanged(source_changed_token_);
  view->remove_HistoryChanged(history_changed_token_);
  view->remove_NavigationCompleted(navigation_completed_token_);
  view->remove_FrameNavigationCompleted(frame_navigation_completed_token_);
  auto runtime_controller = GetWebViewController(controller_);
  if (!runtime_controller) return;
  runtime_controller->remove_MoveFocusRequested(move_focus_requested_token_);
  runtime_controller->remove_AcceleratorKeyPressed(accelerator_key_pressed_token_);
  runtime_controller->remove_GotFocus(got_focus_token_);
  runtime_controller->remove_LostFocus(lost_focus_token_);
}

// Does nothing in either direction once the runtime controller is gone, so a late call with false
// does not take the focus from another window of the host.
void ControlComponent::SetFocus(bool focus) {
  auto runtime_controller = GetWebViewController(controller_);
  if (!runtime_controller) return;
  if (focus) {
    runtime_controller->MoveFocus(COREWEBVIEW2_MOVE_FOCUS_REASON_PROGRAMMATIC);
  } else {
    // No window of the thread keeps the keyboard focus.
    platform::window::set_focus(0);
  }
}
