/*
 * Drives a pane's web view from creation to close and reports the stages to the lifecycle
 * observers. The constructor queues OnWebViewCreated on the create options' task runner, and that
 * step announces the creation and subscribes to the web view. A new-window request is marked
 * handled in its event handler, and a further task passes its address to NotifyNewWindow. The
 * destructor runs the closing steps in a fixed order. Tasks and handlers reach the component
 * through the alive_ token, not through a raw this.
 */
#include "browserhost/wrapper/components/lifespan_component.h"

#include <utility>

#include "browserhost/base/shared_wstring.h"
#include "browserhost/wrapper/basic/event_handler.h"
#include "browserhost/wrapper/basic/event_listener.h"
#include "browserhost/wrapper/basic/runtime_text.h"
#include "browserhost/wrapper/basic/webview_accessors.h"
#include "browserhost/wrapper/basic/webview_controller.h"
#include "browserhost/wrapper/basic/webview_create_options.h"

LifespanComponent::LifespanComponent(std::shared_ptr<WebViewController> controller)
    : controller_(std::move(controller)), listener_mgr_(std::make_shared<EventListenerMgr>()) {
  if (!controller_) return;
  auto options = controller_->GetCreateOptions();
  if (!options) return;
  std::weak_ptr<LifespanComponent*> weak = alive_.Weak();
  options->RunTask([weak]() -> int {
    auto self = weak.lock();
    if (!self) return -1;
    return (*self)->OnWebViewCreated();
  });
}

// The order matters. Revoking the token first turns queued tasks into no-ops, OnClosing runs while
// the web view still exists, and OnClosed runs after the controller was closed and released.
LifespanComponent::~LifespanComponent() {
  alive_.Revoke();
  for (auto& [id, observer] : Observers()) {
    if (observer && observer->OnClosing) observer->OnClosing();
  }
  if (subscribed_) {
    if (auto view = GetCoreWebView(controller_)) {
      view->remove_ContainsFullScreenElementChanged(contains_full_screen_element_changed_token_);
      view->remove_NewWindowRequested(new_window_requested_token_);
      view->remove_WindowCloseRequested(window_close_requested_token_);
    }
  }
  // Listeners may hold the pane; they end before the controller closes.
  if (listener_mgr_) {
    // Iterates over a copy of the list, because Unregister changes the registry during the loop.
    auto listeners = listener_mgr_->listeners();
    for (const auto& listener : listeners) listener_mgr_->Unregister(listener);
  }
  if (controller_) {
    // Close is called explicitly because GetController hands out shared pointers: another owner
    // could keep the controller object alive after the reset below, and the web view with it.
    if (auto runtime_controller = GetWebViewController(controller_)) runtime_controller->Close();
    controller_.reset();
  }
  // Takes a fresh copy, so an observer that removed itself during OnClosing is not told OnClosed,
  // and one added then is.
  for (auto& [id, observer] : Observers()) {
    if (observer && observer->OnClosed) observer->OnClosed();
  }
  observers_.clear();
  listener_mgr_.reset();
}

void LifespanComponent::SetLifecycleObserver(std::int32_t id, std::shared_ptr<evts::ObserverLifecycle> observer) {
  observers_[id] = observer;
  if (observer && observer->OnCreated) observer->OnCreated();
}

void LifespanComponent::RemoveLifecycleObserver(std::int32_t id) { observers_.erase(id); }

std::int32_t LifespanComponent::OnWebViewCreated() {
  // Observers are told before the web view is looked up, so they hear OnCreated even when this
  // returns -1 and nothing is subscribed.
  for (auto& [id, observer] : Observers()) {
    if (observer && observer->OnCreated) observer->OnCreated();
  }
  auto view = GetCoreWebView(controller_);
  if (!view) return -1;
  std::weak_ptr<LifespanComponent*> weak = alive_.Weak();
  view->add_ContainsFullScreenElementChanged(
      MakeHandler<ICoreWebView2ContainsFullScreenElementChangedEventHandler, ICoreWebView2, IUnknown>(nullptr).Get(),
      &contains_full_screen_element_changed_token_);
  auto new_window =
      MakeHandler<ICoreWebView2NewWindowRequestedEventHandler, ICoreWebView2, ICoreWebView2NewWindowRequestedEventArgs>(
          [weak](ICoreWebView2*, ICoreWebView2NewWindowRequestedEventArgs* args) {
            if (args == nullptr) return;
            LPWSTR text = nullptr;
            args->get_Uri(&text);
            std::wstring uri = TakeRuntimeText(text);
            // The page gets no window of the runtime's own.
            args->put_Handled(TRUE);
            // The deferral keeps the request open after this handler returns, until the task
            // completes it.
            com::ComPtr<ICoreWebView2Deferral> deferral;
            args->GetDeferral(deferral.ReleaseAndGetAddressOf());
            auto self = weak.lock();
            if (!self || !(*self)->controller_) return;
            auto options = (*self)->controller_->GetCreateOptions();
            if (!options) return;
            // The task captures the uri and the deferral by value, since it runs after the event
            // arguments and the handler's locals are gone.
            options->RunTask([weak, deferral, uri]() -> int {
              // Gone with its pane: the web view is closed, the request ends
              // with the released deferral.
              auto alive = weak.lock();
              if (!alive) return -1;
              (*alive)->NotifyNewWindow(uri);
              if (deferral) deferral->Complete();
              return 0;
            });
          });
  view->add_NewWindowRequested(new_window.Get(), &new_window_requested_token_);
  view->add_WindowCloseRequested(
      MakeHandler<ICoreWebView2WindowCloseRequestedEventHandler, ICoreWebView2, IUnknown>(nullptr).Get(),
      &window_close_requested_token_);
  subscribed_ = true;
  return 0;
}

// Calls observers in ascending id order. The loop runs over a copy, so if observer 1 removes
// observer 2 from its callback, 2 is still called for this request.
void LifespanComponent::NotifyNewWindow(const std::wstring& uri) {
  for (auto& [id, observer] : Observers()) {
    if (observer && observer->OnNewWindow) observer->OnNewWindow(wv2::MakeSharedWString(uri));
  }
}
