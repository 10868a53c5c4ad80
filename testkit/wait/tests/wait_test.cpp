// The wait helper: a state that comes is seen, one that never comes ends the
// wait at its limit, and the fake-clock form drives a waiter of the fake.
#include "testkit/wait/wait.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "platform/clock.h"
#include "platform/testing/fake_clock.h"

namespace testkit_wait_test {
namespace {

using namespace std::chrono_literals;

TEST(WaitUntilTest, SeesAStateThatAnotherThreadSets) {
  std::atomic<bool> set{false};
  std::thread setter([&] { set = true; });
  EXPECT_TRUE(testkit::wait_until([&] { return set.load(); }));
  setter.join();
}

TEST(WaitUntilTest, AStateThatHoldsAlreadyReturnsAtOnceAndOneThatNeverComesEndsAtTheLimit) {
  int calls = 0;
  EXPECT_TRUE(testkit::wait_until([&] { return ++calls > 0; }, 0ms));
  EXPECT_EQ(calls, 1);
  const auto before = platform::Clock::real().steady_now();
  EXPECT_FALSE(testkit::wait_until([] { return false; }, 20ms));
  // The limit was reached (a lower bound only: speed is not asserted).
  EXPECT_GE(platform::Clock::real().steady_now() - before, 20ms);
}

TEST(WaitUntilTest, TheFakeClockFormDrivesAWaiterOfTheFake) {
  platform::testing::FakeClock clock;
  std::mutex mutex;
  std::condition_variable cv;
  std::atomic<bool> timed_out{false};
  std::thread waiter([&] {
    std::unique_lock lock(mutex);
    // Nothing notifies: only the fake reaching the deadline ends this wait.
    if (!clock.wait_for(lock, cv, 10s, [] { return false; })) timed_out = true;
  });
  const auto start = clock.steady_now();
  EXPECT_TRUE(testkit::wait_until(clock, 500ms, [&] { return timed_out.load(); }));
  waiter.join();
  EXPECT_GE(clock.steady_now() - start, 10s);
  // A condition that holds moves nothing.
  const auto held = clock.steady_now();
  EXPECT_TRUE(testkit::wait_until(clock, 1s, [] { return true; }));
  EXPECT_EQ(clock.steady_now(), held);
}

// A thread blocked in poll is seen there, and only there; a running, unknown
// or ended thread is in no call.
TEST(BlockedInSyscallTest, TellsTheCallAThreadWaitsIn) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  std::atomic<pid_t> tid{0};
  std::thread poller([&] {
    tid = testkit::current_thread_id();
    pollfd fd{fds[0], POLLIN, 0};
    (void)::poll(&fd, 1, -1);
  });
  EXPECT_TRUE(testkit::wait_until([&] { return testkit::blocked_in_syscall(tid, {SYS_poll, SYS_ppoll}); }));
  EXPECT_FALSE(testkit::blocked_in_syscall(tid, {SYS_read, SYS_futex}));
  EXPECT_FALSE(testkit::blocked_in_syscall(testkit::current_thread_id(), {SYS_poll, SYS_ppoll}));  // in its read
  EXPECT_FALSE(testkit::blocked_in_syscall(0, {SYS_poll, SYS_ppoll}));
  ASSERT_EQ(::write(fds[1], "x", 1), 1);
  poller.join();
  EXPECT_FALSE(testkit::blocked_in_syscall(tid, {SYS_poll, SYS_ppoll}));
  ::close(fds[0]);
  ::close(fds[1]);
}

}  // namespace
}  // namespace testkit_wait_test
