// What a pane's event listeners need of the component that holds its web
// view: the controller and the pane's registry of listeners. The lifespan
// component is that component; a listener finds it with
// FindComponent<ListenerHost>() on its pane, so the listeners need not know
// the components built above them. UI thread only.
#ifndef BROWSERHOST_WRAPPER_BASIC_LISTENER_HOST_H_
#define BROWSERHOST_WRAPPER_BASIC_LISTENER_HOST_H_

#include <memory>

class EventListenerMgr;
class WebViewController;

class ListenerHost {
 public:
  virtual std::shared_ptr<EventListenerMgr> GetListenerMgr() = 0;
  virtual std::shared_ptr<WebViewController> GetController() = 0;

 protected:
  ~ListenerHost() = default;
};

#endif  // BROWSERHOST_WRAPPER_BASIC_LISTENER_HOST_H_
