// The common base of the pane's event listeners and the registry that keeps
// them alive while they wait for their events. A registered listener holds
// its pane, so it keeps the pane alive until it leaves the registry or the
// registry ends. UI thread only.
#ifndef BROWSERHOST_WRAPPER_BASIC_EVENT_LISTENER_H_
#define BROWSERHOST_WRAPPER_BASIC_EVENT_LISTENER_H_

#include <memory>
#include <vector>

class WebViewPane;

class EventListener {
 public:
  explicit EventListener(std::shared_ptr<WebViewPane> pane) : pane_(std::move(pane)) {}
  virtual ~EventListener() = default;

 protected:
  std::shared_ptr<WebViewPane> pane_;
};

class EventListenerMgr {
 public:
  virtual ~EventListenerMgr() = default;
  // Appends the listener unless it is present already.
  void Register(const std::shared_ptr<EventListener>& listener);
  // Removes the listener when present, keeping the order of the others.
  void Unregister(const std::shared_ptr<EventListener>& listener);

  const std::vector<std::shared_ptr<EventListener>>& listeners() const { return listeners_; }

 private:
  std::vector<std::shared_ptr<EventListener>> listeners_;
};

#endif  // BROWSERHOST_WRAPPER_BASIC_EVENT_LISTENER_H_
