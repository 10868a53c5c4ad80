/*
 * In-memory configuration and media-device services, each guarding its state with its own mutex.
 * setValue stores a value and then calls the key's subscribers, while a subscription's connected
 * flag decides whether its handler still runs.
 */
#include "hostlibs/dvounified/client_services.h"

#include <atomic>

namespace DVOUnified {

// The flag is atomic because disconnect doesn't take the service's mutex; the entry itself is
// erased by the next setValue of its key.
struct ConfigServiceImpl::Subscriber : ConfigSubscription {
  explicit Subscriber(ChangeHandler h) : handler(std::move(h)) {}
  bool isConnected() const override { return connected.load(); }
  void disconnect() override { connected.store(false); }
  ChangeHandler handler;
  std::atomic<bool> connected{true};
};

ConfigEntry ConfigServiceImpl::getEntry(const std::string& key) {
  std::lock_guard lock(mutex_);
  const auto found = values_.find(key);
  if (found == values_.end()) return {};
  return {true, found->second};
}

void ConfigServiceImpl::setValue(const std::string& key, const std::wstring& value) {
  std::vector<std::shared_ptr<Subscriber>> toCall;
  {
    std::lock_guard lock(mutex_);
    values_[key] = value;
    for (auto it = handlers_.lower_bound(key); it != handlers_.end() && it->first == key;) {
      if (!it->second->isConnected()) {
        it = handlers_.erase(it);
        continue;
      }
      toCall.push_back(it->second);
      ++it;
    }
  }
  // Handlers run after the lock is released, so they can call the service again without deadlock.
  // The flag is checked again because an earlier handler may have disconnected a later one.
  for (const auto& subscriber : toCall) {
    if (subscriber->isConnected() && subscriber->handler) subscriber->handler(key, value);
  }
}

std::shared_ptr<ConfigSubscription> ConfigServiceImpl::subscribe(const std::string& key, ChangeHandler handler) {
  auto subscriber = std::make_shared<Subscriber>(std::move(handler));
  std::lock_guard lock(mutex_);
  handlers_.emplace(key, subscriber);
  return subscriber;
}

void MediaDeviceServiceImpl::select(Role role, std::shared_ptr<MediaDevice> device) {
  std::lock_guard lock(mutex_);
  selected_[role] = std::move(device);
}

std::shared_ptr<MediaDevice> MediaDeviceServiceImpl::get(Role role) {
  std::lock_guard lock(mutex_);
  return selected_[role];
}

}  // namespace DVOUnified
