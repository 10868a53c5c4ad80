// A fake clock installed as the counters' clock (perf::clock()) while the
// object lives; the pacing calculators read the same clock, so one fake drives
// a whole graph. REQUIRES: no counter ticks and no graph runs while one is made
// or destroyed.
#ifndef VELMORA_UTILS_PERF_TESTING_SCOPED_FAKE_CLOCK_H_
#define VELMORA_UTILS_PERF_TESTING_SCOPED_FAKE_CLOCK_H_

#include <chrono>
#include <cstdint>

#include "platform/testing/fake_clock.h"
#include "velmora/utils/perf/perf_manager.h"

namespace perf::testing {

class ScopedFakeClock {
 public:
  ScopedFakeClock() { previous_ = perf::set_clock_for_testing(&clock_); }
  ~ScopedFakeClock() { perf::set_clock_for_testing(previous_); }
  ScopedFakeClock(const ScopedFakeClock&) = delete;
  ScopedFakeClock& operator=(const ScopedFakeClock&) = delete;

  platform::testing::FakeClock& operator*() { return clock_; }
  platform::testing::FakeClock* operator->() { return &clock_; }
  void advance_ms(std::int64_t ms) { clock_.advance(std::chrono::milliseconds(ms)); }
  void advance_us(std::int64_t us) { clock_.advance(std::chrono::microseconds(us)); }

 private:
  platform::testing::FakeClock clock_;
  const platform::Clock* previous_ = nullptr;
};

}  // namespace perf::testing

#endif  // VELMORA_UTILS_PERF_TESTING_SCOPED_FAKE_CLOCK_H_
