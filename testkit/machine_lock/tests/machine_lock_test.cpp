#include "testkit/machine_lock/machine_lock.h"

#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <thread>

#include "testkit/temp_dir/temp_dir.h"
#include "testkit/wait/wait.h"

namespace {

class MachineLockTest : public ::testing::Test {
 protected:
  void SetUp() override { ::setenv("TMPDIR", dir_.path().c_str(), 1); }
  void TearDown() override { ::unsetenv("TMPDIR"); }
  testkit::TempDir dir_;
};

// Each holder opens the file anew, so a second holder waits even in the same
// process, as one of another process does.
TEST_F(MachineLockTest, ASecondHolderWaitsUntilTheFirstLetsGo) {
  auto first = std::make_unique<testkit::MachineLock>("turns");
  EXPECT_TRUE(std::filesystem::exists(dir_.path() / "parlune-test-turns.lock"));
  std::atomic<pid_t> tid{0};
  std::atomic<bool> taken{false};
  std::thread second([&] {
    tid = testkit::current_thread_id();
    testkit::MachineLock lock("turns");
    taken = true;
  });
  ASSERT_TRUE(testkit::wait_until([&] { return testkit::blocked_in_syscall(tid.load(), {SYS_flock}); }));
  EXPECT_FALSE(taken.load());
  first.reset();
  second.join();
  EXPECT_TRUE(taken.load());
}

// The kernel lets go of the lock of a process that ends holding it.
TEST_F(MachineLockTest, AProcessThatEndsHoldingItLeavesItFree) {
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    testkit::MachineLock held("ended");
    std::_Exit(0);  // no destructor runs
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  testkit::MachineLock again("ended");  // returns only when the lock is free
}

}  // namespace
