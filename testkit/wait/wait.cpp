#include "testkit/wait/wait.h"

#include <thread>

#include "platform/clock.h"
#include "platform/testing/fake_clock.h"

namespace testkit {
namespace {

// Short enough that a test goes on soon after its state holds, long enough
// that a poller does not take a core from the code it waits for.
constexpr std::chrono::milliseconds kPollPause{2};

}  // namespace

bool wait_until(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
  const auto deadline = platform::Clock::real().steady_now() + limit;
  while (!condition()) {
    if (platform::Clock::real().steady_now() >= deadline) return condition();
    std::this_thread::sleep_for(kPollPause);
  }
  return true;
}

bool wait_until(platform::testing::FakeClock& clock, std::chrono::steady_clock::duration step,
                const std::function<bool()>& condition, std::chrono::milliseconds limit) {
  const auto deadline = platform::Clock::real().steady_now() + limit;
  while (!condition()) {
    if (platform::Clock::real().steady_now() >= deadline) return condition();
    clock.advance(step);
    // The real pause lets the threads that the advance woke act before the
    // next check.
    std::this_thread::sleep_for(kPollPause);
  }
  return true;
}

}  // namespace testkit
