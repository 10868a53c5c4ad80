/*
 * Checks that a ProcessWatch follows a process by its pid and that its wait ends for one of three
 * reasons: the process ended, wake was called or the time ran out. The watch does not reap the
 * process, so a sleeper started here is still killed and collected through its Child.
 */
#include "platform/process_watch.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "platform/process.h"
#include "platform/tests/thread_state.h"
#include "testkit/wait/wait.h"

namespace platform {
namespace {

using namespace std::chrono_literals;

std::unique_ptr<process::Child> start_sleeper() {
  std::error_code ec;
  process::LaunchOptions options;
  options.program = "/bin/sleep";
  options.argv = {"sleep", "30"};
  auto child = process::Child::launch(options, ec);
  EXPECT_TRUE(child) << ec.message();
  return child;
}

TEST(ProcessWatch, WaitEndsWhenTheProcessEnds) {
  auto child = start_sleeper();
  ASSERT_TRUE(child);
  std::error_code ec;
  auto watch = ProcessWatch::open(child->pid(), ec);
  ASSERT_TRUE(watch) << ec.message();
  EXPECT_EQ(watch->wait(20), ProcessWatch::WaitResult::kTimeout);
  EXPECT_FALSE(watch->ended());
  const pid_t waiter = testing::current_tid();
  // Kills only once the main thread is seen asleep, so the end has to break into a wait already
  // under way.
  std::thread killer([&] {
    // Inside the wait.
    EXPECT_TRUE(testkit::wait_until([&] { return testing::sleeping(::getpid(), waiter); }));
    child->kill();
  });
  EXPECT_EQ(watch->wait(-1), ProcessWatch::WaitResult::kEnded);
  killer.join();
  EXPECT_TRUE(watch->ended());  // not reaped by the watch
  EXPECT_EQ(child->wait(-1), process::kKilledExitCode);
}

TEST(ProcessWatch, WakeEndsOneWait) {
  std::error_code ec;
  // Watches the test process itself, which cannot end during the test, so kEnded is ruled out.
  auto watch = ProcessWatch::open(::getpid(), ec);
  ASSERT_TRUE(watch) << ec.message();
  watch->wake();
  // Wakes are counted, not merged: two of them end the next two waits, and the third wait times
  // out.
  watch->wake();
  EXPECT_EQ(watch->wait(-1), ProcessWatch::WaitResult::kWoken);
  EXPECT_EQ(watch->wait(-1), ProcessWatch::WaitResult::kWoken);
  EXPECT_EQ(watch->wait(0), ProcessWatch::WaitResult::kTimeout);
  const pid_t waiter = testing::current_tid();
  std::thread waker([&] {
    // Inside the wait.
    EXPECT_TRUE(testkit::wait_until([&] { return testing::sleeping(::getpid(), waiter); }));
    watch->wake();
  });
  // The limit turns a lost wake into a kTimeout failure instead of a hang.
  EXPECT_EQ(watch->wait(10000), ProcessWatch::WaitResult::kWoken);
  waker.join();
}

TEST(ProcessWatch, RefusesBadAndVanishedPids) {
  std::error_code ec;
  EXPECT_EQ(ProcessWatch::open(0, ec), nullptr);
  EXPECT_EQ(ec, std::errc::invalid_argument);
  EXPECT_EQ(ProcessWatch::open(-5, ec), nullptr);
  EXPECT_EQ(ec, std::errc::invalid_argument);

  auto child = start_sleeper();
  ASSERT_TRUE(child);
  // Taken before the reset, which destroys the object that knows it. The reset must also reap,
  // since a zombie would still hold the pid.
  const int pid = child->pid();
  child.reset();  // killed and reaped
  EXPECT_EQ(ProcessWatch::open(pid, ec), nullptr);
  EXPECT_EQ(ec, std::errc::no_such_process);
}

}  // namespace
}  // namespace platform
