// Waiting in tests for a state to hold: the one helper for "until this is
// true", bounded only by a hang limit.
//
// A test never sleeps a fixed time and then asserts: it names the state it
// expects and waits for that state. The limit exists only to end a test whose
// state never comes (a fault or a hang); it is not a measure of speed, so it
// is set far above what the slowest machine (a sanitizer build on two busy
// cores) needs, and a test never asserts that the wait was short.
//
// Two clocks:
//   - wait_until(condition): the code under test runs on real time; the
//     condition is polled on the real clock until it holds.
//   - wait_until(fake_clock, step, condition): the code under test waits on a
//     platform::testing::FakeClock; between polls the fake is moved on by
//     `step`, so timers and back-offs of the code under test come due without
//     the test sleeping. The hang limit stays real time.
//
// The condition is called on the waiting thread only, any number of times
// (also once more after it held); it must not block. Thread safety: the
// functions keep no state of their own; any number of threads may wait at once.
#ifndef TESTKIT_WAIT_WAIT_H_
#define TESTKIT_WAIT_WAIT_H_

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <initializer_list>

namespace platform::testing {
class FakeClock;
}

namespace testkit {

// The default hang limit: a minute of real time.
inline constexpr std::chrono::milliseconds kHangLimit{60000};

// Polls `condition` on the real clock until it holds (true) or `limit` has
// passed (false; the condition is checked once more at the limit).
bool wait_until(const std::function<bool()>& condition, std::chrono::milliseconds limit = kHangLimit);

// Polls `condition`; while it does not hold, moves `clock` on by `step` (a
// step of zero only polls) and lets the woken threads run. True once it holds,
// false when `limit` of real time has passed first.
bool wait_until(platform::testing::FakeClock& clock, std::chrono::steady_clock::duration step,
                const std::function<bool()>& condition, std::chrono::milliseconds limit = kHangLimit);

// A blocking call that another thread is inside, for a test that must act
// only once that call waits (a cancel that ends only what is pending, a hang-up
// in the middle of a read): the thread publishes current_thread_id() just
// before the call, and the test waits until blocked_in_syscall holds.
//
// The kernel's id of the calling thread.
pid_t current_thread_id();
// True while thread `tid` of this process is blocked inside one of `syscalls`
// (numbers of <sys/syscall.h>), as /proc/self/task/<tid>/syscall shows it;
// false for 0, a thread that runs, that is gone, or that waits in another
// call (a mutex's futex, say).
bool blocked_in_syscall(pid_t tid, std::initializer_list<long> syscalls);

}  // namespace testkit

#endif  // TESTKIT_WAIT_WAIT_H_
