// Named events shared between processes of the same user, auto-reset or
// manual-reset.
//
// An event named N is a small shared-memory object "/N" (same creation and
// owner rules as SharedMemory) that holds a 32-bit futex word and, for manual
// reset, a generation. `set` stores and wakes with the shared futex; `wait`
// sleeps on it with the remaining time.
//
// Auto-reset: one `set` releases one wait (a set with no waiter stays until
// the next wait; sets without a wait in between merge). Manual-reset: `set`
// releases every wait until `reset`.
//
// Thread safety: every operation may be called from any thread.
#ifndef PLATFORM_NAMED_EVENT_H_
#define PLATFORM_NAMED_EVENT_H_

#include <memory>
#include <string>
#include <string_view>
#include <system_error>

#include "platform/clock.h"

namespace platform {

class SharedMemory;

class NamedEvent {
 public:
  enum class Reset { kAuto, kManual };

  // Creates the event, or opens it when another side created it first
  // (`existed()` then says so). `initially_set` applies only to a new event.
  // A side that finds the event half made retries for a while on `clock`.
  static std::unique_ptr<NamedEvent> create_or_open(std::string_view name, Reset reset,
                                                    bool initially_set, std::error_code& ec,
                                                    const Clock& clock = Clock::real());

  ~NamedEvent();
  NamedEvent(const NamedEvent&) = delete;
  NamedEvent& operator=(const NamedEvent&) = delete;

  void set();
  void reset();
  // True when the event was signalled within `timeout_ms` (0: just test it;
  // negative: wait without limit), measured on `clock`.
  bool wait(int timeout_ms, const Clock& clock = Clock::real());

  bool existed() const { return existed_; }
  const std::string& name() const;

 private:
  NamedEvent(std::unique_ptr<SharedMemory> memory, Reset reset, bool existed);

  std::unique_ptr<SharedMemory> memory_;
  Reset reset_;
  bool existed_;
};

}  // namespace platform

#endif  // PLATFORM_NAMED_EVENT_H_
