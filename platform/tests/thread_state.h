// Lets a test act only once another thread (or process) is inside a blocking
// call, so "X ends a blocked wait" is shown on a blocked wait however loaded
// the machine is, instead of after a sleep that may be too short.
#ifndef PLATFORM_TESTS_THREAD_STATE_H_
#define PLATFORM_TESTS_THREAD_STATE_H_

#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

#include <atomic>

#include "testkit/proc/proc.h"

namespace platform::testing {

inline pid_t current_tid() { return static_cast<pid_t>(::syscall(SYS_gettid)); }

// True while thread `tid` of process `pid` sleeps in the kernel ('S').
inline bool sleeping(pid_t pid, pid_t tid) { return testkit::proc::thread_state(pid, tid) == 'S'; }

// The same for a thread of this process that publishes its id in `tid` (0
// until it has) just before it blocks. Tests wait for either with
// testkit::wait_until.
inline bool sleeping(const std::atomic<pid_t>& tid) { return tid.load() != 0 && sleeping(::getpid(), tid.load()); }

}  // namespace platform::testing

#endif  // PLATFORM_TESTS_THREAD_STATE_H_
