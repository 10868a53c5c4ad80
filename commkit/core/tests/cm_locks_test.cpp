// Mutexes, events, semaphores, the condition variable and the atomic counters.
#include <gtest/gtest.h>
#include <sys/syscall.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "commkit/core/cm_atomic_operation.h"
#include "commkit/core/cm_condition_variable.h"
#include "commkit/core/cm_event_thread.h"
#include "commkit/core/cm_mutex.h"
#include "commkit/core/cm_time_value.h"
#include "commkit/core/tests/test_support.h"
#include "platform/clock.h"
#include "testkit/wait/wait.h"

namespace {
namespace locks_test {

using namespace std::chrono_literals;

// The second attempt has to come from another thread, because the owner may lock again and would
// succeed.
TEST(MutexTest, TryLockFromOtherThreadFailsAndOwnerReenters) {
  CCmMutexThread mutex;
  ASSERT_EQ(mutex.Lock(), CM_OK);
  EXPECT_EQ(mutex.TryLock(), CM_OK);  // re-entry by the owner
  CmResult other = -1;
  std::thread([&] { other = mutex.TryLock(); }).join();
  EXPECT_EQ(other, CM_ERROR_FAILURE);
  // Two locks need two unlocks. After the first one the mutex is still held by this thread.
  mutex.UnLock();
  mutex.UnLock();
  std::thread([&] {
    other = mutex.TryLock();
    // The lock belongs to the thread that took it, so the helper thread must give it back before
    // it ends.
    if (other == CM_OK) mutex.UnLock();
  }).join();
  EXPECT_EQ(other, CM_OK);
}

TEST(MutexTest, GuardUnlocksOnlyWhenLocked) {
  CCmMutexThreadRecursive mutex;
  {
    CCmMutexGuardT<CCmMutexThreadRecursive> guard(mutex);
    EXPECT_EQ(guard.UnLock(), CM_OK);
    // The guard remembers that it no longer holds the lock, so a second UnLock does not reach the
    // mutex and still reports CM_OK.
    EXPECT_EQ(guard.UnLock(), CM_OK);  // not locked: nothing happens
    CmResult other = -1;
    std::thread([&] {
      other = mutex.TryLock();
      if (other == CM_OK) mutex.UnLock();
    }).join();
    EXPECT_EQ(other, CM_OK);
    // Locked again so that the guard's destructor has something to release at the end of the
    // block.
    guard.Lock();
  }
  CCmMutexNullSingleThread null;
  EXPECT_EQ(null.Lock(), CM_OK);
  EXPECT_EQ(null.UnLock(), CM_OK);
}

// The expected result is in milliseconds, where -1 stands for waiting without limit. With
// null_timeout set, sec and usec are not used.
struct WaitCase {
  const char* name;
  int32_t sec, usec;
  bool null_timeout;
  int64_t want_ms;
};

TEST(EventThreadTest, WaitLimitConversion) {
  // Fractions of a millisecond are cut, so 500 usec gives 0, and negative times give 0 as well. 1
  // s and 500000 usec give 1000 + 500 = 1500. The largest time would be 2147483647999 ms and is
  // treated as no limit.
  const WaitCase cases[] = {
      {"500us", 0, 500, false, 0},       {"minus one second", -1, 0, false, 0}, {"null", 0, 0, true, -1},
      {"1.5 s", 1, 500000, false, 1500}, {"never", 2147483647, 999999, false, -1},
  };
  for (const auto& c : cases) {
    CCmTimeValue tv(c.sec, c.usec);
    EXPECT_EQ(CmWaitLimitMsec(c.null_timeout ? nullptr : &tv), c.want_ms) << c.name;
  }
}

TEST(EventThreadTest, TimeoutsAndSignals) {
  // The first argument chooses manual reset and the second the initial state. So (0, 0) is an
  // auto-reset event that starts unset, and (1, 1) below is a manual one that starts set.
  CCmEventThread autoEvent(0, 0, nullptr);
  // 500 usec is cut to 0 ms, so a wait with this limit only looks at the state. The negative limit
  // below acts the same.
  CCmTimeValue zero(0, 500);
  CCmTimeValue minus(-1);
  EXPECT_EQ(autoEvent.Wait(&zero), CM_ERROR_TIMEOUT);
  EXPECT_EQ(autoEvent.Wait(&minus), CM_ERROR_TIMEOUT);
  EXPECT_EQ(autoEvent.Signal(), CM_OK);
  EXPECT_EQ(autoEvent.Wait(&zero), CM_OK);
  EXPECT_EQ(autoEvent.Wait(&zero), CM_ERROR_TIMEOUT);  // auto reset

  CCmEventThread manual(1, 1, nullptr);
  EXPECT_EQ(manual.Wait(&zero), CM_OK);
  EXPECT_EQ(manual.Wait(nullptr), CM_OK);  // stays set
  EXPECT_EQ(manual.Reset(), CM_OK);
  EXPECT_EQ(manual.Wait(&zero), CM_ERROR_TIMEOUT);

  // A waiter without limit wakes on Signal from another thread, given once
  // the waiter is inside its wait.
  std::atomic<pid_t> waiter{0};
  // The earlier waits used up the signal, so the main thread really blocks. This thread signals
  // only after seeing it inside the futex call.
  std::thread t([&] {
    EXPECT_TRUE(testkit::wait_until([&] { return testkit::blocked_in_syscall(waiter.load(), {SYS_futex}); }));
    autoEvent.Signal();
  });
  waiter = testkit::current_thread_id();
  EXPECT_EQ(autoEvent.Wait(nullptr), CM_OK);
  t.join();
}

TEST(EventThreadTest, PulseWakesWaitersPresentAndLeavesEventReset) {
  CCmEventThread manual(1, 0, nullptr);
  std::atomic<int> woken{0};
  std::vector<std::thread> waiters;
  // Each thread waits once and counts once, so repeated pulses cannot push the count above three.
  for (int i = 0; i < 3; ++i) waiters.emplace_back([&] {
    if (manual.Wait(nullptr) == CM_OK) ++woken;
  });
  // Pulse until all three went through (a waiter that had not begun waiting
  // yet when a pulse came waits for the next one).
  ASSERT_TRUE(testkit::wait_until([&] {
    manual.Pulse();
    return woken == 3;
  }));
  for (auto& t : waiters) t.join();
  CCmTimeValue zero;
  // The many pulses above must leave no signal behind, or this wait would succeed.
  EXPECT_EQ(manual.Wait(&zero), CM_ERROR_TIMEOUT);
  // A pulse with nobody waiting leaves nothing behind.
  CCmEventThread autoEvent(0, 0, nullptr);
  autoEvent.Pulse();
  EXPECT_EQ(autoEvent.Wait(&zero), CM_ERROR_TIMEOUT);
}

TEST(EventThreadTest, NamedEventsShareStateInTheProcess) {
  CCmEventThread a(0, 0, "commkit-test-event");
  CCmEventThread b(0, 0, "commkit-test-event");
  CCmTimeValue zero;
  a.Signal();
  // Both objects work on one shared state: the signal given through a lets b pass, and the
  // automatic reset then leaves nothing for a.
  EXPECT_EQ(b.Wait(&zero), CM_OK);
  EXPECT_EQ(a.Wait(&zero), CM_ERROR_TIMEOUT);
}

TEST(SemaphoreTest, CountsAndMaximum) {
  // Starts at 1 with a maximum of 2. The first lock takes it to 0, PostN(2) brings it to 2, and
  // one more would make 3, so UnLock is refused. The two locks that follow show that the refused
  // calls left the count at 2.
  CCmSemaphore sem(1, nullptr, 2);
  EXPECT_EQ(sem.LockTimed(0), CM_OK);
  EXPECT_EQ(sem.LockTimed(0), CM_ERROR_TIMEOUT);
  EXPECT_EQ(sem.PostN(2), CM_OK);
  EXPECT_EQ(sem.UnLock(), CM_ERROR_FAILURE);  // would pass the maximum of 2
  EXPECT_EQ(sem.PostN(0), CM_ERROR_FAILURE);
  EXPECT_EQ(sem.Lock(), CM_OK);
  EXPECT_EQ(sem.Lock(), CM_OK);
  EXPECT_EQ(sem.LockTimed(0), CM_ERROR_TIMEOUT);
}

TEST(ConditionVariableTest, TimedWaitReturnsTimeoutWithMutexHeld) {
  CCmMutexThread mutex;
  CCmConditionVariableThread cond(mutex);
  EXPECT_EQ(&cond.GetUnderlyingMutex(), &mutex);
  mutex.Lock();
  // 20000 usec is 20 ms, and the check below allows 1 ms of slack downwards.
  CCmTimeValue timeout(0, 20000);
  const auto start = platform::Clock::real().steady_now();
  EXPECT_EQ(cond.Wait(&timeout), CM_ERROR_TIMEOUT);
  EXPECT_GE(platform::Clock::real().steady_now() - start, 19ms);
  CmResult other = -1;
  // Tried from another thread, because the owner could lock again and the result would say nothing
  // about who holds the mutex.
  std::thread([&] { other = mutex.TryLock(); }).join();
  EXPECT_EQ(other, CM_ERROR_FAILURE);  // held again by this thread
  mutex.UnLock();
}

TEST(ConditionVariableTest, SignalWakesOneWaiter) {
  CCmMutexThread mutex;
  CCmConditionVariableThread cond(mutex);
  // A plain bool is enough because both threads touch it only while holding the mutex. entered is
  // read without the mutex and so is atomic.
  bool ready = false;
  std::atomic<bool> entered{false};
  std::atomic<int> waits{0};
  CmResult result = -1;
  std::thread waiter([&] {
    mutex.Lock();
    entered = true;
    // The flag is tested again after each wake-up, so the waiter goes on only when the condition
    // really holds and not merely because Wait returned.
    while (!ready) {
      result = cond.Wait(nullptr);
      ++waits;
    }
    mutex.UnLock();
  });
  // Once the waiter entered and we hold the mutex, it is inside Wait.
  ASSERT_TRUE(testkit::wait_until([&] { return entered.load(); }));
  mutex.Lock();
  // Set under the mutex, so the waiter cannot test the flag, miss the signal and then go to sleep.
  ready = true;
  EXPECT_EQ(cond.Signal(), CM_OK);
  mutex.UnLock();
  waiter.join();
  EXPECT_EQ(result, CM_OK);
  EXPECT_GE(waits, 1);
  EXPECT_EQ(cond.Signal(), CM_OK);  // nobody waits: nothing to do
}

TEST(ConditionVariableTest, BroadcastReturnsAfterAllWaitersWoke) {
  CCmMutexThread mutex;
  CCmConditionVariableThread cond(mutex);
  mutex.Lock();
  // With nobody waiting, Broadcast must not wait for a wake-up that cannot come, or the test would
  // hang here.
  EXPECT_EQ(cond.Broadcast(), CM_OK);  // no waiters: at once
  mutex.UnLock();

  std::atomic<int> waiting{0};
  std::atomic<int> woken{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 3; ++i) threads.emplace_back([&] {
    mutex.Lock();
    ++waiting;
    if (cond.Wait(nullptr) == CM_OK) ++woken;
    mutex.UnLock();
  });
  // The waiter count is taken before the user's mutex is released, so once
  // all three counted themselves and we hold the mutex, all three wait.
  ASSERT_TRUE(testkit::wait_until([&] { return waiting == 3; }));
  mutex.Lock();
  EXPECT_EQ(cond.Broadcast(), CM_OK);
  mutex.UnLock();
  // woken is final only after the joins, since a thread raises it after Wait has returned to it.
  for (auto& t : threads) t.join();
  EXPECT_EQ(woken, 3);
}

TEST(AtomicOperationTest, PrefixPostfixAndAssignment) {
  CCmAtomicOperationT<CCmMutexThread> counter(7);
  // Postfix gives the old value and prefix the new one: 7 is returned while 8 is stored, and the
  // decrement then returns 7. The compound forms return the result, 7 + 5 = 12 and 12 - 2 = 10.
  EXPECT_EQ(counter++, 7);
  EXPECT_EQ(counter.GetValue(), 8);
  EXPECT_EQ(--counter, 7);
  EXPECT_EQ(counter += 5, 12);
  EXPECT_EQ(counter -= 2, 10);
  EXPECT_TRUE(counter == 10 && counter != 9 && counter < 11 && counter <= 10 && counter > 9 && counter >= 10);
  CCmAtomicOperationT<CCmMutexThread> copy(counter);
  copy = 3;
  counter = copy;
  EXPECT_EQ(counter.GetValue(), 3);
  CCmAtomicOperationT<CCmMutexThread> wrap(2147483647);
  // Counting past the largest 32-bit value wraps to the smallest. It is written as a subtraction
  // because 2147483648 itself does not fit an int.
  EXPECT_EQ(++wrap, -2147483647 - 1);

  // The variant with the null mutex must give the same results: 7, back to 7, then 10, and a
  // postfix decrement that returns 10 and leaves 9.
  CCmAtomicOperationT<CCmMutexNullSingleThread> plain(7);
  EXPECT_EQ(plain++, 7);
  EXPECT_EQ(--plain, 7);
  EXPECT_EQ(plain += 3, 10);
  EXPECT_EQ(plain--, 10);
  EXPECT_EQ(plain.GetValue(), 9);
}

TEST(AtomicOperationTest, ExportedTableIsRealAtomicOperations) {
  using Atomic = CCmAtomicOperationT<CCmMutexThread>;
  // The function pointers are filled in here, so this has to come before they are used.
  Atomic::init_functions();
  ASSERT_NE(Atomic::exchange_add_fn_, nullptr);
  volatile int32_t v = 10;
  // exchange_add and exchange return the old value, while increment and decrement return the new
  // one: 10 becomes 15, then 16, 15, and at last 42 with 15 returned.
  EXPECT_EQ(Atomic::exchange_add_fn_(&v, 5), 10);
  EXPECT_EQ(v, 15);
  EXPECT_EQ(Atomic::increment_fn_(&v), 16);
  EXPECT_EQ(Atomic::decrement_fn_(&v), 15);
  EXPECT_EQ(Atomic::exchange_fn_(&v, 42), 15);
  EXPECT_EQ(v, 42);
}

TEST(AtomicOperationTest, CountersFromSeveralThreads) {
  using Atomic = CCmAtomicOperationT<CCmMutexThread>;
  Atomic::init_functions();
  Atomic counter(0);
  volatile int32_t raw = 0;
  constexpr int kThreads = 4;
  constexpr int kPerThread = 20000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) threads.emplace_back([&] {
    for (int i = 0; i < kPerThread; ++i) {
      // Each turn adds 1 + 2 - 1 = 2, to the counter and to the raw value alike. Four threads with
      // 20000 turns must end at 160000, and a lost update would show as another total.
      ++counter;
      counter += 2;
      counter--;
      Atomic::increment_fn_(&raw);
      Atomic::exchange_add_fn_(&raw, 2);
      Atomic::decrement_fn_(&raw);
    }
  });
  for (auto& t : threads) t.join();
  EXPECT_EQ(counter.GetValue(), kThreads * kPerThread * 2);
  EXPECT_EQ(__atomic_load_n(&raw, __ATOMIC_SEQ_CST), kThreads * kPerThread * 2);
}

}  // namespace locks_test
}  // namespace
