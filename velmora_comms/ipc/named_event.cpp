/*
 * Holds one named auto-reset event that threads can wait on, set or close concurrently. Each call
 * works on its own shared copy of the handle, so the event outlives a close that happens
 * meanwhile.
 */
#include "velmora_comms/ipc/named_event.h"

#include <thread>

#include "platform/named_event.h"

namespace velmora::ipc {

named_event::named_event() = default;

named_event::~named_event() { close(); }

bool named_event::open(const std::string& name) {
  close();
  std::error_code ec;
  std::shared_ptr<platform::NamedEvent> event =
      platform::NamedEvent::create_or_open(name, platform::NamedEvent::Reset::kAuto, false, ec);
  if (!event) return false;
  handle_.store(std::move(event));
  return true;
}

void named_event::close() {
  std::shared_ptr<platform::NamedEvent> event = handle_.exchange(nullptr);
  if (!event) return;
  // One set releases at most one waiter of an auto-reset event, and repeated sets can merge, so it
  // is signalled until the count reaches zero.
  while (waiters_.load() != 0) {
    event->set();
    std::this_thread::yield();
  }
}

bool named_event::wait(std::int32_t timeout_ms) {
  // Counted before the handle is loaded, so a concurrent close always sees us.
  waiters_.fetch_add(1);
  const std::shared_ptr<platform::NamedEvent> event = handle_.load();
  // A negative timeout only polls.
  const bool signalled = event && event->wait(timeout_ms < 0 ? 0 : timeout_ms);
  waiters_.fetch_sub(1);
  return signalled;
}

void named_event::set() {
  if (const std::shared_ptr<platform::NamedEvent> event = handle_.load()) event->set();
}

bool named_event::is_open() const { return handle_.load() != nullptr; }

}  // namespace velmora::ipc
