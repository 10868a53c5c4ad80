// Holder of one named auto-reset event of a ring, with the count of this
// process's threads waiting on it, so that `close` and `interrupt` can wake
// every one of them (one `set` of an auto-reset event releases one wait only).
//
// Thread safety: every operation may be called from any thread.
#ifndef COMMON_SHM_RING_NAMED_EVENT_H_
#define COMMON_SHM_RING_NAMED_EVENT_H_

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

namespace platform {
class NamedEvent;
}

namespace parlune::shm_ring {

class named_event {
 public:
  named_event();
  ~named_event();
  named_event(const named_event&) = delete;
  named_event& operator=(const named_event&) = delete;

  // Closes a held event first, then creates the event or opens the one the
  // other side created.
  bool open(const std::string& name);
  // Wakes this process's waiters until none is left, then lets the event go.
  void close();
  // Keeps the event but ends every wait of this process, now and later (until
  // the next open): each returns false at once.
  void interrupt();
  // True when signalled within timeout_ms (negative: no limit); false at once
  // without an event or after `interrupt`.
  bool wait(std::int32_t timeout_ms);
  // Signals when an event is held.
  void set();
  bool is_open() const;
  // Threads of this process inside `wait` right now (diagnostics and tests).
  std::int32_t waiting() const { return waiters_.load(); }

 private:
  std::shared_ptr<platform::NamedEvent> load() const;
  void wake_waiters(platform::NamedEvent& event);

  mutable std::mutex mutex_;                  // guards handle_ (held only for the pointer copy)
  std::shared_ptr<platform::NamedEvent> handle_;
  std::atomic<bool> interrupted_{false};
  std::atomic<std::int32_t> waiters_{0};
};

}  // namespace parlune::shm_ring

#endif  // COMMON_SHM_RING_NAMED_EVENT_H_
