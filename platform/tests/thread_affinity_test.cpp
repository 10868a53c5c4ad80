/*
 * Pins threads to one processor and compares the outcome with the affinity mask the kernel
 * reports. The last test forks, narrows the child to a single processor and executes a helper
 * there, which is given one number inside its set and one outside and answers through its exit
 * code.
 */
#include "platform/thread_affinity.h"

#include <gtest/gtest.h>
#include <sched.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <thread>

namespace {

// Runs on a thread of its own so the test program's threads keep their
// processors.
TEST(ThreadAffinityTest, PinsTheCallingThreadToAnAllowedProcessor) {
  cpu_set_t allowed;
  ASSERT_EQ(sched_getaffinity(0, sizeof(allowed), &allowed), 0);
  // Processor 0 may be outside the set this process was started with, so the lowest allowed one is
  // looked up.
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
    EXPECT_EQ(platform::thread_affinity::allowed_processors(), 1u);
  }).join();
  // The calling thread still has its full set, so the pin touched only the thread that asked for
  // it.
  EXPECT_EQ(platform::thread_affinity::allowed_processors(), static_cast<unsigned>(CPU_COUNT(&allowed)));
}

TEST(ThreadAffinityTest, AProcessorThatDoesNotExistIsRefused) {
  std::thread([] {
    // This number does not fit in a cpu_set_t, so the exact error is known; the next one fits, and
    // there any error will do.
    EXPECT_EQ(platform::thread_affinity::pin_current_thread(CPU_SETSIZE + 5), EINVAL);
    EXPECT_NE(platform::thread_affinity::pin_current_thread(CPU_SETSIZE - 1), 0);
  }).join();
}

// A process started on fewer processors than the machine has may pin its
// threads only within them (tests/helpers/affinity_probe, started on one).
TEST(ThreadAffinityTest, AProcessorOutsideTheProcessesSetIsRefused) {
  cpu_set_t allowed;
  ASSERT_EQ(sched_getaffinity(0, sizeof(allowed), &allowed), 0);
  if (CPU_COUNT(&allowed) < 2) GTEST_SKIP() << "needs two processors";
  unsigned first = 0;
  while (!CPU_ISSET(first, &allowed)) ++first;
  unsigned second = first + 1;
  while (!CPU_ISSET(second, &allowed)) ++second;

  // The strings are built before the fork, so the child does not allocate between fork and exec,
  // when another thread's lock may have been copied in a held state.
  const std::string probe = std::string(std::getenv("PARLUNE_TEST_BINARY_DIR")) + "/affinity_probe";
  const std::string first_text = std::to_string(first);
  const std::string second_text = std::to_string(second);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(first, &one);
    // The narrowed mask survives exec. Codes 3 and 4 tell a failed mask from a failed exec, and
    // _exit skips the exit handlers and stream buffers copied from the parent.
    if (sched_setaffinity(0, sizeof(one), &one) != 0) ::_exit(3);
    ::execl(probe.c_str(), "affinity_probe", first_text.c_str(), second_text.c_str(), static_cast<char*>(nullptr));
    ::_exit(4);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
