// Lets a listener enter and leave its pane's listener registry by itself:
// while registered, the registry is what keeps the listener alive.
#ifndef BROWSERHOST_WRAPPER_BASIC_SELF_REGISTER_H_
#define BROWSERHOST_WRAPPER_BASIC_SELF_REGISTER_H_

#include <memory>
#include <utility>

#include "browserhost/wrapper/basic/event_listener.h"

// The registry of the pane's first lifespan component; empty without a pane
// or without that component.
std::shared_ptr<EventListenerMgr> PaneListenerMgr(const std::shared_ptr<WebViewPane>& pane);

template <typename Impl, typename Listener>
class SelfRegister : public Listener, public std::enable_shared_from_this<Impl> {
 public:
  using Listener::Listener;

  std::shared_ptr<EventListenerMgr> GetListenerMgr() const { return PaneListenerMgr(this->pane_); }
  // Both need the listener to be owned by a shared pointer.
  void RegisterSelf() {
    if (auto mgr = GetListenerMgr()) mgr->Register(this->shared_from_this());
  }
  void UnregisterSelf() {
    if (auto mgr = GetListenerMgr()) mgr->Unregister(this->shared_from_this());
  }
};

#endif  // BROWSERHOST_WRAPPER_BASIC_SELF_REGISTER_H_
