#include "testkit/proc/proc.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>

#include "testkit/wait/wait.h"

namespace proc_test {
namespace {

// A child is listed with its parent and counts as ended once it is a zombie
// (not reaped) and once it is gone (reaped); this process is neither.
TEST(Proc, ChildIsListedAndEndsAsZombieThenGone) {
  EXPECT_EQ(testkit::proc::state(::getpid()), 'R');
  EXPECT_FALSE(testkit::proc::ended(::getpid()));
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) ::_exit(0);
  const auto children = testkit::proc::children_of(::getpid());
  EXPECT_NE(std::find(children.begin(), children.end(), child), children.end());
  ASSERT_TRUE(testkit::wait_until([&] { return testkit::proc::state(child) == 'Z'; }));
  EXPECT_TRUE(testkit::proc::ended(child));
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_EQ(testkit::proc::state(child), 0);
  EXPECT_TRUE(testkit::proc::ended(child));
  EXPECT_EQ(testkit::proc::thread_state(::getpid(), testkit::current_thread_id()), 'R');
}

}  // namespace
}  // namespace proc_test
