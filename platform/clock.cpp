/*
 * Implements the real clock on std::chrono and the thread library, and the shared helpers that
 * turn delays into deadlines and wall times into local calendar fields.
 */
#include "platform/clock.h"

#include <time.h>

#include <thread>

#include "platform/no_destructor.h"

namespace platform {
namespace {

class RealClock final : public Clock {
 public:
  SteadyTime steady_now() const override { return std::chrono::steady_clock::now(); }
  SystemTime system_now() const override { return std::chrono::system_clock::now(); }
  void sleep_until(SteadyTime deadline) const override { std::this_thread::sleep_until(deadline); }
  bool wait_until(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, SteadyTime deadline,
                  const std::function<bool()>& ready) const override {
    // The predicate overload tests `ready` again after each wake, so a spurious wake does not end
    // the wait.
    return cv.wait_until(lock, deadline, ready);
  }
};

}  // namespace

Clock& Clock::real() {
  // Never destroyed: threads that end during exit may still read it.
  static parlune::NoDestructor<RealClock> clock;
  return *clock;
}

Clock::SteadyTime Clock::deadline_after(Duration delay) const {
  const SteadyTime now = steady_now();
  // Compares with the room left, because `now + delay` itself could overflow. With max 1000 and
  // now 100, a delay of 900 gives max and 899 gives 999.
  if (delay > Duration::zero() && delay >= SteadyTime::max() - now) return SteadyTime::max();
  return now + delay;
}

std::tm Clock::local_now() const { return local_time(system_now()); }

std::tm local_time(Clock::SystemTime time) {
  const std::time_t seconds = std::chrono::system_clock::to_time_t(time);
  std::tm broken_down{};
  ::localtime_r(&seconds, &broken_down);
  return broken_down;
}

}  // namespace platform
