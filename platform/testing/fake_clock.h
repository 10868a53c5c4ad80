// FakeClock: a Clock that stands still until the test moves it.
//
// Both times start at fixed points (steady: one hour after the epoch, so a
// default time point stays earlier; system: 2024-01-01 00:00:00 UTC) and move
// only by advance. sleep_until and wait_until block until a notify of the
// caller's own or until advance reaches their deadline; advance wakes every
// thread blocked on the clock so each checks again.
//
// A test that wants "nothing happens before the deadline" waits until the code
// under test is blocked on the clock (await_blocked), advances to just before
// the deadline, checks, and advances the rest:
//
//   ASSERT_TRUE(clock.await_blocked(1));
//   clock.advance(99ms);   // the sleeper checks again and goes on waiting
//   clock.advance(1ms);    // now it returns
//
// Thread safety: every operation may be called from any thread. REQUIRES:
// advance is not called with a mutex held that a waiter of this clock passed
// to wait_until (advance takes each waiter's mutex in turn, which is what
// keeps a wake-up from falling between a waiter's check and its wait).
#ifndef PLATFORM_TESTING_FAKE_CLOCK_H_
#define PLATFORM_TESTING_FAKE_CLOCK_H_

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <vector>

#include "platform/clock.h"

namespace platform::testing {

class FakeClock final : public Clock {
 public:
  FakeClock() = default;
  FakeClock(const FakeClock&) = delete;
  FakeClock& operator=(const FakeClock&) = delete;
  // REQUIRES: no thread is blocked on the clock.
  ~FakeClock() override = default;

  SteadyTime steady_now() const override {
    std::lock_guard<std::mutex> lock(mutex_);
    return steady_;
  }
  SystemTime system_now() const override {
    std::lock_guard<std::mutex> lock(mutex_);
    return system_;
  }

  void sleep_until(SteadyTime deadline) const override {
    std::unique_lock<std::mutex> lock(mutex_);
    ++blocked_;
    changed_.notify_all();
    changed_.wait(lock, [&] { return steady_ >= deadline; });
    --blocked_;
    changed_.notify_all();
  }

  bool wait_until(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, SteadyTime deadline,
                  const std::function<bool()>& ready) const override {
    for (;;) {
      if (ready()) return true;
      if (steady_now() >= deadline) return false;
      Waiter self{lock.mutex(), &cv};
      {
        // Registered while the caller's lock is held: an advance after our
        // look at the time must take that lock to wake us, so it waits until
        // we are inside cv.wait.
        std::lock_guard<std::mutex> state(mutex_);
        waiters_.push_back(&self);
        ++blocked_;
        changed_.notify_all();
      }
      while (!ready() && steady_now() < deadline) cv.wait(lock);
      // An advance may be about to take the caller's mutex for us: let go of
      // it while leaving the list, so the advance can finish.
      lock.unlock();
      {
        std::unique_lock<std::mutex> state(mutex_);
        changed_.wait(state, [&] { return self.busy == 0; });
        waiters_.erase(std::find(waiters_.begin(), waiters_.end(), &self));
        --blocked_;
        changed_.notify_all();
      }
      lock.lock();
      // Looked at again under the lock; while it was free the state may have
      // changed back, and then the wait goes on.
    }
  }

  // Moves both times on by `step` (not negative) and wakes every thread
  // blocked on the clock. Returns once each waiter has been notified.
  void advance(Duration step) {
    std::vector<Waiter*> waiters;
    {
      std::lock_guard<std::mutex> state(mutex_);
      if (step > Duration::zero()) {
        steady_ += step;
        system_ += std::chrono::duration_cast<SystemTime::duration>(step);
      }
      waiters = waiters_;
      for (Waiter* waiter : waiters) ++waiter->busy;
      changed_.notify_all();
    }
    for (Waiter* waiter : waiters) {
      { std::lock_guard<std::mutex> barrier(*waiter->mutex); }
      waiter->cv->notify_all();
    }
    {
      std::lock_guard<std::mutex> state(mutex_);
      for (Waiter* waiter : waiters) --waiter->busy;
    }
    changed_.notify_all();
  }

  // Sets the wall time only (a change of the system time); steady time and
  // the waiters are not affected.
  void set_system_time(SystemTime time) {
    std::lock_guard<std::mutex> state(mutex_);
    system_ = time;
  }

  // Threads inside sleep_until or wait_until right now (a waiter counts from
  // just before its first wait until just after it left).
  std::size_t blocked() const {
    std::lock_guard<std::mutex> state(mutex_);
    return blocked_;
  }

  // Waits, in real time and at most `limit`, until at least `count` threads
  // are blocked on the clock; false when the limit passed first. The limit
  // only ends a test that would otherwise hang.
  bool await_blocked(std::size_t count,
                     std::chrono::milliseconds limit = std::chrono::milliseconds(10000)) const {
    std::unique_lock<std::mutex> state(mutex_);
    return changed_.wait_for(state, limit, [&] { return blocked_ >= count; });
  }
  // The same for at most `count` threads (a waiter that has been woken).
  bool await_blocked_at_most(std::size_t count,
                             std::chrono::milliseconds limit = std::chrono::milliseconds(10000)) const {
    std::unique_lock<std::mutex> state(mutex_);
    return changed_.wait_for(state, limit, [&] { return blocked_ <= count; });
  }

 private:
  struct Waiter {
    std::mutex* mutex;
    std::condition_variable* cv;
    int busy = 0;  // advances that hold a pointer to this waiter; guarded by mutex_
  };

  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;  // time moved, or a thread blocked or left
  SteadyTime steady_{std::chrono::hours(1)};
  SystemTime system_{std::chrono::seconds(1704067200)};
  mutable std::vector<Waiter*> waiters_;  // guarded by mutex_
  mutable std::size_t blocked_ = 0;       // guarded by mutex_
};

}  // namespace platform::testing

#endif  // PLATFORM_TESTING_FAKE_CLOCK_H_
