#include "velmora/utils/lock_file/exclusive_lock_file.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>

#include "platform/process.h"
#include "platform/testing/fake_clock.h"
#include "velmora/process/tests/test_support.h"

namespace velmora {
namespace {

using namespace std::chrono_literals;
using velmora::testing::TempDir;

// The fake processor in hold mode, run from the test's folder, holding
// "<topic>.lock" until killed or released.
std::unique_ptr<platform::process::Child> start_holder(const TempDir& dir, const std::string& topic) {
  const std::filesystem::path helper = velmora::testing::fake_processor_path();
  if (helper.empty()) return nullptr;
  const auto link = dir.path() / "fake_processor";
  if (!std::filesystem::exists(link)) std::filesystem::create_symlink(helper, link);
  platform::process::LaunchOptions options;
  options.program = link;
  options.argv = {link.string(), "--ipc_recv_topic", topic};
  std::error_code ec;
  auto child = platform::process::Child::launch(options, ec);
  EXPECT_TRUE(child) << ec.message();
  EXPECT_TRUE(testkit::wait_until([&] { return dir.read("locked_" + topic) == "owned"; }));
  return child;
}

TEST(ExclusiveLockFile, AFreeLockIsOwnedAtOnceAndReleasedWithTheObject) {
  TempDir dir;
  auto first = std::make_unique<exclusive_lock_file>("free.lock");
  EXPECT_TRUE(first->owned());
  exclusive_lock_file contender("free.lock", 20ms);  // completes without ownership
  EXPECT_FALSE(contender.owned());
  first.reset();
  exclusive_lock_file next("free.lock", 0ms);
  EXPECT_TRUE(next.owned());
  EXPECT_EQ(exclusive_lock_file::kWaitTimeout, 5000ms);
}

TEST(ExclusiveLockFile, NamesThatAreNotOneElementThrow) {
  TempDir dir;
  for (const std::string name : {"a/b.lock", "../up.lock", ""}) {
    try {
      exclusive_lock_file lock(name);
      ADD_FAILURE() << name;
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()), "Failed to open mutex: " + name);
    }
  }
}

TEST(ExclusiveLockFile, ContendedByAnotherProcessAndReleasedWhenItDies) {
  TempDir dir;
  auto holder = start_holder(dir, "topic1");
  ASSERT_TRUE(holder);
  {
    exclusive_lock_file waited("topic1.lock", 50ms);  // the holder lives on
    EXPECT_FALSE(waited.owned());
  }
  // On a fake clock the wait can only end early by the holder's death: time
  // moves by the killer's small steps, never up to the 5000 ms limit.
  platform::testing::FakeClock clock;
  const auto start = clock.steady_now();
  std::atomic<bool> done{false};
  std::thread killer([&] {
    EXPECT_TRUE(clock.await_blocked(1));  // the lock is being waited for
    holder->kill();
    // Steps of 1 ms until the lock is taken; the death takes real time.
    EXPECT_TRUE(testkit::wait_until(clock, 1ms, [&] { return done.load(); }));
  });
  {
    exclusive_lock_file taken("topic1.lock", exclusive_lock_file::kWaitTimeout, clock);
    done = true;
    EXPECT_TRUE(taken.owned());
  }
  killer.join();
  EXPECT_LT(clock.steady_now() - start, exclusive_lock_file::kWaitTimeout);
  EXPECT_EQ(holder->wait(-1), 2);
}

}  // namespace
}  // namespace velmora
