// The processor's watch over the controller side's heartbeat: when the last
// one came, the time-out, and the periods of the monitor and of the rate log.
//
// Times are steady-clock readings truncated to whole seconds. The count
// starts at construction and starts again when the controller has finished
// starting (restart), so a start slower than the time-out is not taken for a
// lost heartbeat before the first one could arrive.
//
// Thread safety: every member may be called from any thread; the values are
// atomics (the "ctrl" reader beats, the monitor reads, start writes).
#ifndef VELMORA_ARCH_HEARTBEAT_WATCH_H_
#define VELMORA_ARCH_HEARTBEAT_WATCH_H_

#include <atomic>
#include <chrono>
#include <cstdint>

namespace velmora {

class HeartbeatWatch {
 public:
  using Clock = std::chrono::steady_clock;

  explicit HeartbeatWatch(Clock::time_point now);

  // Seconds; 0 or below: the heartbeat is never lost.
  void set_timeout(std::int64_t seconds) { timeout_.store(seconds); }
  std::int64_t timeout() const { return timeout_.load(); }

  // Counts from `now`, as a heartbeat received now would.
  void restart(Clock::time_point now) { beat(now); }
  // A heartbeat received at `now`.
  void beat(Clock::time_point now);
  // More whole seconds than the time-out since the last heartbeat.
  bool lost(Clock::time_point now) const;

  // The monitor's sleep: max(2, timeout / 2) seconds.
  static std::chrono::seconds monitor_period(std::int64_t timeout);
  // Heartbeats between two rate lines: max(5, timeout / 2).
  static std::int64_t log_period(std::int64_t timeout);

 private:
  std::atomic<std::int64_t> timeout_{0};
  std::atomic<std::int64_t> last_second_;
};

}  // namespace velmora

#endif  // VELMORA_ARCH_HEARTBEAT_WATCH_H_
