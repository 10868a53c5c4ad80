#include "platform/thread_affinity.h"

#include <gtest/gtest.h>
#include <sched.h>

#include <cerrno>
#include <thread>

namespace {

// Runs on a thread of its own so the test program's threads keep their
// processors.
TEST(ThreadAffinityTest, PinsTheCallingThreadToAnAllowedProcessor) {
  cpu_set_t allowed;
  ASSERT_EQ(sched_getaffinity(0, sizeof(allowed), &allowed), 0);
  unsigned first = 0;
  while (first < CPU_SETSIZE && !CPU_ISSET(first, &allowed)) ++first;
  ASSERT_LT(first, static_cast<unsigned>(CPU_SETSIZE));

  std::thread([first] {
    EXPECT_EQ(platform::thread_affinity::pin_current_thread(first), 0);
    cpu_set_t now;
    ASSERT_EQ(sched_getaffinity(0, sizeof(now), &now), 0);
    EXPECT_EQ(CPU_COUNT(&now), 1);
    EXPECT_TRUE(CPU_ISSET(first, &now));
    EXPECT_GT(platform::thread_affinity::current_thread_id(), 0);
  }).join();
}

TEST(ThreadAffinityTest, AProcessorThatDoesNotExistIsRefused) {
  std::thread([] {
    EXPECT_EQ(platform::thread_affinity::pin_current_thread(CPU_SETSIZE + 5), EINVAL);
    EXPECT_NE(platform::thread_affinity::pin_current_thread(CPU_SETSIZE - 1), 0);
  }).join();
}

}  // namespace
