// Clock: where components read time and wait for it.
//
// Every time-out, back-off, timer and heartbeat reads the steady clock through
// a Clock, and every wall time that is shown or stored reads its system clock,
// so a test can hand a component a fake (platform/testing/fake_clock.h) and
// drive time instead of sleeping. Components take a `Clock&` (defaulting to
// Clock::real()) and keep a pointer to it; the clock outlives them.
//
// Waits go through the clock too: sleep_until, and wait_until on a condition
// variable, which returns when the predicate holds (after a notify of the
// caller's own) or when the clock reaches the deadline. On the real clock that
// is std::condition_variable::wait_until; on a fake, the deadline is reached
// when the test advances the fake, which wakes the waiter.
//
// Thread safety: every operation may be called from any thread at once.
// Clock::real() is one object for the whole process and is never destroyed.
#ifndef PLATFORM_CLOCK_H_
#define PLATFORM_CLOCK_H_

#include <chrono>
#include <condition_variable>
#include <ctime>
#include <functional>
#include <mutex>

namespace platform {

class Clock {
 public:
  using SteadyTime = std::chrono::steady_clock::time_point;
  using SystemTime = std::chrono::system_clock::time_point;
  using Duration = std::chrono::steady_clock::duration;

  // std::chrono's steady and system clocks and the thread library's waits.
  static Clock& real();

  virtual ~Clock() = default;

  // Monotonic time for time-outs and intervals; never goes back.
  virtual SteadyTime steady_now() const = 0;
  // Wall time (may jump when the system time is set); only for times that a
  // person or a file sees.
  virtual SystemTime system_now() const = 0;

  // Blocks the calling thread until steady_now() has reached `deadline`.
  virtual void sleep_until(SteadyTime deadline) const = 0;

  // REQUIRES: `lock` holds the mutex that guards what `ready` reads and that
  // the notifier of `cv` takes. Waits on `cv` until `ready()` holds or the
  // deadline is reached; returns ready() (evaluated under the lock, which is
  // held again on return). `ready` is called only with the lock held.
  virtual bool wait_until(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, SteadyTime deadline,
                          const std::function<bool()>& ready) const = 0;

  // steady_now() + `delay`, saturating at the latest time the clock holds (a
  // "wait for ever" of Duration::max() stays one).
  SteadyTime deadline_after(Duration delay) const;

  void sleep_for(Duration delay) const { sleep_until(deadline_after(delay)); }
  bool wait_for(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, Duration delay,
                const std::function<bool()>& ready) const {
    return wait_until(lock, cv, deadline_after(delay), ready);
  }

  // The local time now, broken down (see local_time).
  std::tm local_now() const;
};

// `time` broken down in the process's local time zone (localtime_r: the TZ
// rules, daylight saving included); tm_isdst says which applies.
std::tm local_time(Clock::SystemTime time);

}  // namespace platform

#endif  // PLATFORM_CLOCK_H_
