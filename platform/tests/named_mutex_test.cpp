#include "platform/named_mutex.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "platform/clock.h"
#include "platform/process.h"
#include "platform/tests/peer_process.h"

namespace platform {
namespace {

using namespace std::chrono_literals;

// Points the runtime folder at a private temporary folder for the test.
class NamedMutexTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/ptest_mutex_XXXXXX";
    dir_ = ::mkdtemp(pattern);
    ::setenv("PARLUNE_RUNTIME_DIR", dir_.c_str(), 1);
  }
  void TearDown() override {
    ::unsetenv("PARLUNE_RUNTIME_DIR");
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  std::unique_ptr<NamedMutex> open(const std::string& name) {
    std::error_code ec;
    auto mutex = NamedMutex::open(name, ec);
    EXPECT_TRUE(mutex) << ec.message();
    return mutex;
  }
  // Starts the lock peer holding `name` for `hold_ms`; returns once it holds it.
  std::unique_ptr<process::Child> start_holder(const std::string& name, int hold_ms) {
    process::LaunchOptions options;
    options.program = platform::testing::helper_path("platform_lock_peer");
    options.argv = {options.program.string(), name, std::to_string(hold_ms)};
    options.pipe_stdout = true;
    std::error_code ec;
    auto child = process::Child::launch(options, ec);
    EXPECT_TRUE(child) << ec.message();
    if (!child) return nullptr;
    auto out = child->take_stdout();
    char buffer[16] = {};
    EXPECT_EQ(out->read(buffer, 7), 7);
    EXPECT_EQ(std::string(buffer), "locked\n");
    return child;
  }
  std::filesystem::path dir_;
};

TEST_F(NamedMutexTest, RefusesNamesThatAreNotOnePathElement) {
  const std::string names[] = {"", ".", "..", "a/b", "../x", std::string("a\0b", 3), std::string(251, 'n')};
  for (const std::string& name : names) {
    std::error_code ec;
    EXPECT_EQ(NamedMutex::open(name, ec), nullptr) << name;
    EXPECT_EQ(ec, std::errc::invalid_argument);
  }
  EXPECT_TRUE(open(std::string(250, 'n')));
}

TEST_F(NamedMutexTest, LockFileIsPrivateAndNotFollowedThroughALink) {
  auto mutex = open("private.lock");
  ASSERT_TRUE(mutex);
  struct stat st {};
  ASSERT_EQ(::stat((dir_ / "locks" / "private.lock").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  std::filesystem::create_symlink(dir_ / "elsewhere", dir_ / "locks" / "link.lock");
  std::error_code ec;
  EXPECT_EQ(NamedMutex::open("link.lock", ec), nullptr);
  EXPECT_TRUE(ec);
  EXPECT_FALSE(std::filesystem::exists(dir_ / "elsewhere"));
}

TEST_F(NamedMutexTest, TwoObjectsExcludeEachOther) {
  auto first = open("pair.lock");
  auto second = open("pair.lock");
  ASSERT_TRUE(first && second);
  EXPECT_TRUE(first->try_lock());
  EXPECT_TRUE(first->lock_for(0ms));  // already owned
  const auto start = platform::Clock::real().steady_now();
  EXPECT_FALSE(second->lock_for(30ms));
  EXPECT_GE(platform::Clock::real().steady_now() - start, 25ms);
  first->unlock();
  EXPECT_TRUE(second->try_lock());
  second.reset();  // released by destruction
  EXPECT_TRUE(first->try_lock());
}

TEST_F(NamedMutexTest, HeldByAnotherProcessThenReleasedWhenItDies) {
  auto holder = start_holder("peer.lock", 30000);
  ASSERT_TRUE(holder);
  auto mutex = open("peer.lock");
  ASSERT_TRUE(mutex);
  EXPECT_FALSE(mutex->lock_for(50ms));
  holder->kill();  // the abandoned case
  EXPECT_EQ(holder->wait(-1), process::kKilledExitCode);
  EXPECT_TRUE(mutex->lock_for(2000ms));
}

TEST_F(NamedMutexTest, WaitEndsWhenTheHolderReleases) {
  auto holder = start_holder("release.lock", 100);
  ASSERT_TRUE(holder);
  auto mutex = open("release.lock");
  ASSERT_TRUE(mutex);
  EXPECT_TRUE(mutex->lock_for(5000ms));
  EXPECT_EQ(holder->wait(-1), 0);
}

// The lock files go with their last user, and taking the name over from a
// removed file never lets two owners in.
TEST_F(NamedMutexTest, LastUserRemovesTheFileAndALateWaiterStillExcludes) {
  const std::filesystem::path file = dir_ / "locks" / "churn.lock";
  auto first = open("churn.lock");
  auto late = open("churn.lock");  // opened the file the first owner will remove
  ASSERT_TRUE(first && late);
  ASSERT_TRUE(first->try_lock());
  first.reset();  // unlocks and removes the name
  EXPECT_FALSE(std::filesystem::exists(file));
  auto newcomer = open("churn.lock");  // makes the file anew
  ASSERT_TRUE(newcomer && newcomer->try_lock());
  EXPECT_FALSE(late->try_lock()) << "a waiter on the removed file got in beside the owner";
  newcomer->unlock();
  EXPECT_TRUE(late->try_lock());
  EXPECT_FALSE(newcomer->try_lock());
  late.reset();
  newcomer.reset();  // never owned, found it free: removes nothing left over
  EXPECT_FALSE(std::filesystem::exists(file));
  // An object that never locked is the last user too.
  ASSERT_TRUE(open("unused.lock"));
  EXPECT_FALSE(std::filesystem::exists(dir_ / "locks" / "unused.lock"));
  // A dead holder's file is removed by the next user that lets go.
  auto holder = start_holder("dead.lock", 30000);
  ASSERT_TRUE(holder);
  holder->kill();
  EXPECT_EQ(holder->wait(-1), process::kKilledExitCode);
  EXPECT_TRUE(std::filesystem::exists(dir_ / "locks" / "dead.lock"));
  auto next = open("dead.lock");
  ASSERT_TRUE(next && next->try_lock());
  next.reset();
  EXPECT_FALSE(std::filesystem::exists(dir_ / "locks" / "dead.lock"));
}

}  // namespace
}  // namespace platform
