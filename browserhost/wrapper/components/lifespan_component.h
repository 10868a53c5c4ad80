// Keeps the pane's controller alive, closes it when the pane goes, tells the
// client's lifecycle observers (in ascending id order) when the web view was
// created, is closing, was closed and when a page asks for a new window, and
// owns the pane's listener registry.
//
// The created step and new-window tasks run later through the create
// options' task runner; they hold this component weakly and do nothing once
// it is gone. UI thread only.
#ifndef BROWSERHOST_WRAPPER_COMPONENTS_LIFESPAN_COMPONENT_H_
#define BROWSERHOST_WRAPPER_COMPONENTS_LIFESPAN_COMPONENT_H_

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "browserhost/base/evts.h"
#include "browserhost/wrapper/basic/component.h"
#include "browserhost/wrapper/basic/listener_host.h"
#include "hostlibs/webview2/webview2.h"

class EventListenerMgr;
class WebViewController;

class LifespanComponent : public Component, public ListenerHost {
 public:
  explicit LifespanComponent(std::shared_ptr<WebViewController> controller);
  ~LifespanComponent() override;

  // Stores the observer under `id` (replacing the one held there) and, when
  // set, calls its OnCreated at once.
  void SetLifecycleObserver(std::int32_t id, std::shared_ptr<evts::ObserverLifecycle> observer);
  // Forgets the observer under `id` without calling it.
  void RemoveLifecycleObserver(std::int32_t id);
  std::shared_ptr<EventListenerMgr> GetListenerMgr() override { return listener_mgr_; }
  std::shared_ptr<WebViewController> GetController() override { return controller_; }

  // Tells every observer, then subscribes to the web view's events; -1 when
  // there is no web view.
  std::int32_t OnWebViewCreated();
  void NotifyNewWindow(const std::wstring& uri);

 private:
  // Copies, so that an observer may register or unregister from its callback.
  std::map<std::int32_t, std::shared_ptr<evts::ObserverLifecycle>> Observers() const { return observers_; }

  AliveToken<LifespanComponent> alive_{this};
  std::shared_ptr<WebViewController> controller_;
  std::shared_ptr<EventListenerMgr> listener_mgr_;
  std::map<std::int32_t, std::shared_ptr<evts::ObserverLifecycle>> observers_;
  EventRegistrationToken contains_full_screen_element_changed_token_{};
  EventRegistrationToken new_window_requested_token_{};
  EventRegistrationToken window_close_requested_token_{};
  bool subscribed_ = false;
};

#endif  // BROWSERHOST_WRAPPER_COMPONENTS_LIFESPAN_COMPONENT_H_
