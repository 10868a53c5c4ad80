// ManualClock: a platform::Clock whose steady time the test sets, in whole
// microseconds, to any value, an earlier one too (platform's FakeClock only
// moves on, and the trackers and the graph container must be seen meeting a
// clock that went back). Only the steady reading is the test's: the system
// time, sleeps and waits are the real clock's, so nothing may wait on it.
//
// Thread safety: set and the readings may be called from any thread at once.
#ifndef VELMORA_UTILS_TIME_TESTING_MANUAL_CLOCK_H_
#define VELMORA_UTILS_TIME_TESTING_MANUAL_CLOCK_H_

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>

#include "platform/clock.h"

namespace velmora::utils::time {

class ManualClock final : public platform::Clock {
 public:
  explicit ManualClock(std::int64_t us = 1000) : us_(us) {}
  ManualClock(const ManualClock&) = delete;
  ManualClock& operator=(const ManualClock&) = delete;

  void set(std::int64_t us) { us_.store(us); }

  SteadyTime steady_now() const override { return SteadyTime(std::chrono::microseconds(us_.load())); }
  SystemTime system_now() const override { return Clock::real().system_now(); }
  void sleep_until(SteadyTime deadline) const override { Clock::real().sleep_until(deadline); }
  bool wait_until(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, SteadyTime deadline,
                  const std::function<bool()>& ready) const override {
    return Clock::real().wait_until(lock, cv, deadline, ready);
  }

 private:
  std::atomic<std::int64_t> us_;
};

}  // namespace velmora::utils::time

#endif  // VELMORA_UTILS_TIME_TESTING_MANUAL_CLOCK_H_
