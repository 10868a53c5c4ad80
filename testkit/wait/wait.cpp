#include "testkit/wait/wait.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <string>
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

pid_t current_thread_id() { return static_cast<pid_t>(::syscall(SYS_gettid)); }

bool blocked_in_syscall(pid_t tid, std::initializer_list<long> syscalls) {
  if (tid <= 0) return false;
  // "running", "-1 ..." (blocked outside a call) or the call's number first.
  std::ifstream file("/proc/self/task/" + std::to_string(tid) + "/syscall");
  std::string first;
  if (!(file >> first) || first.find_first_not_of("0123456789") != std::string::npos) return false;
  const long number = std::stol(first);
  return std::find(syscalls.begin(), syscalls.end(), number) != syscalls.end();
}

}  // namespace testkit
