// Holder of one named auto-reset event of a ring, with the count of this
// process's threads waiting on it so that `close` can wake them all before it
// lets the event go.
//
// Thread safety: every operation may be called from any thread.
#ifndef VELMORA_COMMS_IPC_NAMED_EVENT_H_
#define VELMORA_COMMS_IPC_NAMED_EVENT_H_

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "velmora_comms/ipc/shared_handle.h"

namespace platform {
class NamedEvent;
}

namespace velmora::ipc {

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
  // True when signalled within timeout_ms; false at once without an event.
  bool wait(std::int32_t timeout_ms);
  // Signals when an event is held.
  void set();
  bool is_open() const;

 private:
  shared_handle<platform::NamedEvent> handle_;
  std::atomic<std::int32_t> waiters_{0};
};

}  // namespace velmora::ipc

#endif  // VELMORA_COMMS_IPC_NAMED_EVENT_H_
