// Lets a test act only once another thread (or process) is inside a blocking
// call, so "X ends a blocked wait" is shown on a blocked wait however loaded
// the machine is, instead of after a sleep that may be too short.
#ifndef PLATFORM_TESTS_THREAD_STATE_H_
#define PLATFORM_TESTS_THREAD_STATE_H_

#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <chrono>

#include "testkit/proc/proc.h"
#include "testkit/wait/wait.h"

namespace platform::testing {

inline pid_t current_tid() { return static_cast<pid_t>(::syscall(SYS_gettid)); }

// True while thread `tid` of process `pid` sleeps in the kernel ('S').
inline bool sleeping(pid_t pid, pid_t tid) { return testkit::proc::thread_state(pid, tid) == 'S'; }

// Waits, in real time and at most `limit` (which only ends a test that would
// otherwise hang), until the thread sleeps; false when the limit passed.
inline bool await_sleeping(pid_t pid, pid_t tid, std::chrono::milliseconds limit = std::chrono::milliseconds(10000)) {
  return testkit::wait_until([&] { return sleeping(pid, tid); }, limit);
}

// The same for a thread of this process that publishes its id in `tid`
// (0 until it has) just before it blocks.
inline bool await_sleeping(const std::atomic<pid_t>& tid,
                           std::chrono::milliseconds limit = std::chrono::milliseconds(10000)) {
  return testkit::wait_until([&] { return tid.load() != 0 && sleeping(::getpid(), tid.load()); }, limit);
}

}  // namespace platform::testing

#endif  // PLATFORM_TESTS_THREAD_STATE_H_
