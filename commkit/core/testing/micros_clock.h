// MicrosClock: a platform::Clock whose two readings come from functions that
// answer microseconds (monotonic, wall), for tests that set each reading by
// hand and install it with CmSetClockForTesting.
//
// The library only reads its clock; a wait on this one still takes the real
// time between its reading now and the deadline. Keep an installed one for
// the rest of the process (parlune::NoDestructor): a library thread may still
// read it just after the test has put the real clock back.
//
// Thread safety: as the two functions.
#ifndef COMMKIT_CORE_TESTING_MICROS_CLOCK_H_
#define COMMKIT_CORE_TESTING_MICROS_CLOCK_H_

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>

#include "platform/clock.h"

namespace cmtest {

class MicrosClock final : public platform::Clock {
 public:
  using Read = int64_t (*)();
  MicrosClock(Read monotonic, Read wall) : monotonic_(monotonic), wall_(wall) {}

  SteadyTime steady_now() const override { return SteadyTime(std::chrono::microseconds(monotonic_())); }
  SystemTime system_now() const override { return SystemTime(std::chrono::microseconds(wall_())); }
  void sleep_until(SteadyTime deadline) const override { real().sleep_until(OnRealClock(deadline)); }
  bool wait_until(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, SteadyTime deadline,
                  const std::function<bool()>& ready) const override {
    return real().wait_until(lock, cv, OnRealClock(deadline), ready);
  }

 private:
  SteadyTime OnRealClock(SteadyTime deadline) const {
    const SteadyTime now = steady_now();
    return deadline <= now ? real().steady_now() : real().deadline_after(deadline - now);
  }

  Read monotonic_;
  Read wall_;
};

// The real clock's monotonic reading: for a MicrosClock that sets only the
// wall clock by hand.
inline int64_t RealMonotonicMicros() {
  return std::chrono::duration_cast<std::chrono::microseconds>(
             platform::Clock::real().steady_now().time_since_epoch())
      .count();
}

}  // namespace cmtest

#endif  // COMMKIT_CORE_TESTING_MICROS_CLOCK_H_
