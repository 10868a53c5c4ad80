#include "common/shm_ring/named_event.h"

#include <thread>
#include <utility>

#include "platform/named_event.h"

namespace parlune::shm_ring {

named_event::named_event() = default;

named_event::~named_event() { close(); }

std::shared_ptr<platform::NamedEvent> named_event::load() const {
  std::lock_guard lock(mutex_);
  return handle_;
}

bool named_event::open(const std::string& name) {
  close();
  std::error_code ec;
  std::shared_ptr<platform::NamedEvent> event =
      platform::NamedEvent::create_or_open(name, platform::NamedEvent::Reset::kAuto, false, ec);
  if (!event) return false;
  interrupted_.store(false);
  std::lock_guard lock(mutex_);
  handle_ = std::move(event);
  return true;
}

void named_event::wake_waiters(platform::NamedEvent& event) {
  // A set may also wake the other process's waiter; that costs it one extra
  // look at the lists, nothing else.
  while (waiters_.load() != 0) {
    event.set();
    std::this_thread::yield();
  }
}

void named_event::close() {
  std::shared_ptr<platform::NamedEvent> event;
  {
    std::lock_guard lock(mutex_);
    event = std::exchange(handle_, nullptr);
  }
  if (event) wake_waiters(*event);
}

void named_event::interrupt() {
  // Stored before the waiters are counted, and a waiter counts itself before
  // it looks at the flag: either it sees the flag or we see it waiting.
  interrupted_.store(true);
  if (std::shared_ptr<platform::NamedEvent> event = load()) wake_waiters(*event);
}

bool named_event::wait(std::int32_t timeout_ms) {
  // Counted before the handle is loaded, so a concurrent close always sees us.
  waiters_.fetch_add(1);
  bool signalled = false;
  if (!interrupted_.load()) {
    if (const std::shared_ptr<platform::NamedEvent> event = load()) signalled = event->wait(timeout_ms);
  }
  waiters_.fetch_sub(1);
  return signalled && !interrupted_.load();
}

void named_event::set() {
  if (const std::shared_ptr<platform::NamedEvent> event = load()) event->set();
}

bool named_event::is_open() const { return load() != nullptr; }

}  // namespace parlune::shm_ring
