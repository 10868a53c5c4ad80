#include "browserhost/wrapper/basic/event_listener.h"

#include <algorithm>

void EventListenerMgr::Register(const std::shared_ptr<EventListener>& listener) {
  if (!listener) return;
  if (std::find(listeners_.begin(), listeners_.end(), listener) != listeners_.end()) return;
  listeners_.push_back(listener);
}

void EventListenerMgr::Unregister(const std::shared_ptr<EventListener>& listener) {
  auto found = std::find(listeners_.begin(), listeners_.end(), listener);
  if (found == listeners_.end()) return;
  // Dropped after the vector is consistent again: the listener's destructor
  // may reach this registry.
  std::shared_ptr<EventListener> removed = std::move(*found);
  listeners_.erase(found);
}
