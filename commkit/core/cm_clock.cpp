/*
 * Gives the library's time readings as 64-bit microsecond counts. Each reading first consults one
 * atomic pointer: a clock installed through CmSetClockForTesting answers when there is one, else
 * the real clocks do.
 */
#include "commkit/core/cm_clock.h"

#include <time.h>

#include <atomic>
#include <chrono>

#include "platform/clock.h"

namespace {

// Null: platform::Clock::real().
std::atomic<const platform::Clock*> g_clock{nullptr};

const platform::Clock* TestClock() { return g_clock.load(std::memory_order_acquire); }

const platform::Clock& CurrentClock() {
  const platform::Clock* clock = TestClock();
  return clock ? *clock : platform::Clock::real();
}

template <class Duration>
int64_t Micros(Duration since_epoch) {
  return std::chrono::duration_cast<std::chrono::microseconds>(since_epoch).count();
}

}  // namespace

int64_t CmMonotonicMicros() { return Micros(CurrentClock().steady_now().time_since_epoch()); }

int64_t CmCoarseMonotonicMicros() {
  if (const platform::Clock* clock = TestClock()) return Micros(clock->steady_now().time_since_epoch());
  // The kernel's tick on the same monotonic clock that steady_now reads.
  timespec ts;
  if (::clock_gettime(CLOCK_MONOTONIC_COARSE, &ts) != 0) return CmMonotonicMicros();
  // 5 s and 1999 ns give 5000001: the division drops part microseconds.
  return int64_t{ts.tv_sec} * 1000000 + ts.tv_nsec / 1000;
}

int64_t CmWallMicros() { return Micros(CurrentClock().system_now().time_since_epoch()); }

// Release pairs with the acquire in TestClock, so a thread that sees the pointer also sees the
// finished clock behind it.
void CmSetClockForTesting(const platform::Clock* clock) { g_clock.store(clock, std::memory_order_release); }
