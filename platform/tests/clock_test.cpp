/*
 * Checks the real clock, the conversion to local time and the FakeClock. The tests with a blocked
 * thread wait for it with await_blocked and then move the fake time by hand. That order matters: a
 * thread that took its deadline after an advance would count from the later time and miss the
 * advance meant to release it. Results that are not atomic are read only after the join.
 */
#include "platform/clock.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/testing/fake_clock.h"

namespace platform {
namespace {

using namespace std::chrono_literals;
using testing::FakeClock;

// Sets TZ for the test's lifetime (no zone files needed: POSIX rules).
class ZoneScope {
 public:
  explicit ZoneScope(const char* zone) {
    // Copied, because setenv may invalidate the pointer from getenv. An unset TZ leaves old_
    // empty, and the destructor then unsets it again instead of setting an empty zone.
    if (const char* old = ::getenv("TZ")) old_ = old;
    ::setenv("TZ", zone, 1);
    ::tzset();
  }
  ~ZoneScope() {
    if (old_) {
      ::setenv("TZ", old_->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }

 private:
  std::optional<std::string> old_;
};

TEST(Clock, RealClockReadsTheSystemClocksAndWaits) {
  Clock& clock = Clock::real();
  EXPECT_EQ(&clock, &Clock::real());
  const auto a = clock.steady_now();
  const auto b = clock.steady_now();
  EXPECT_LE(a, b);
  const auto wall = clock.system_now();
  EXPECT_LT(std::chrono::abs(wall - std::chrono::system_clock::now()), 1h);

  std::mutex mutex;
  std::condition_variable cv;
  std::unique_lock<std::mutex> lock(mutex);
  EXPECT_TRUE(clock.wait_for(lock, cv, 1h, [] { return true; }));  // no wait when it already holds
  EXPECT_FALSE(clock.wait_for(lock, cv, 1ms, [] { return false; }));
  // The lock must be held again after a timeout too.
  EXPECT_TRUE(lock.owns_lock());
  // The subject is the real clock's own sleep: real time passes here.
  const auto before = clock.steady_now();
  clock.sleep_for(2ms);
  EXPECT_GE(clock.steady_now() - before, 2ms);
}

TEST(Clock, DeadlineAfterSaturatesInsteadOfWrapping) {
  FakeClock clock;
  // The clock reads one hour, so adding the largest duration would overflow the signed count; the
  // result is held at the maximum.
  EXPECT_EQ(clock.deadline_after(Clock::Duration::max()), Clock::SteadyTime::max());
  EXPECT_EQ(clock.deadline_after(10ms), clock.steady_now() + 10ms);
  EXPECT_EQ(clock.deadline_after(-10ms), clock.steady_now() - 10ms);
  EXPECT_EQ(Clock::real().deadline_after(Clock::Duration::max()), Clock::SteadyTime::max());
}

TEST(Clock, LocalTimeFollowsTheZoneRules) {
  // 2024-07-01 12:00:00 UTC and 2024-01-15 12:00:00 UTC.
  const Clock::SystemTime summer{std::chrono::seconds(1719835200)};
  const Clock::SystemTime winter{std::chrono::seconds(1705320000)};
  // A POSIX zone gives the hours to add to local time to reach UTC, so CET-1 is one hour ahead:
  // noon UTC is 13:00 in winter and 14:00 in summer time. EST5 gives 12 - 5 = 7.
  struct Case {
    const char* zone;
    Clock::SystemTime time;
    int hour;
    int isdst;
  } cases[] = {
      {"UTC0", summer, 12, 0},
      {"CET-1CEST,M3.5.0,M10.5.0/3", summer, 14, 1},
      {"CET-1CEST,M3.5.0,M10.5.0/3", winter, 13, 0},
      {"EST5EDT,M3.2.0,M11.1.0", winter, 7, 0},
  };
  for (const Case& c : cases) {
    ZoneScope zone(c.zone);
    const std::tm local = local_time(c.time);
    EXPECT_EQ(local.tm_hour, c.hour) << c.zone;
    EXPECT_EQ(local.tm_isdst, c.isdst) << c.zone;
    EXPECT_EQ(local.tm_min, 0) << c.zone;
  }
  ZoneScope zone("UTC0");
  FakeClock clock;
  const std::tm start = clock.local_now();  // 2024-01-01 00:00:00
  // tm_year counts from 1900 and tm_yday from 0.
  EXPECT_EQ(start.tm_year, 124);
  EXPECT_EQ(start.tm_yday, 0);
  EXPECT_EQ(start.tm_hour, 0);
}

TEST(FakeClock, TimeMovesOnlyWhenAdvanced) {
  FakeClock clock;
  const auto steady = clock.steady_now();
  const auto wall = clock.system_now();
  EXPECT_GT(steady, Clock::SteadyTime{});
  EXPECT_EQ(clock.steady_now(), steady);
  clock.advance(1500ms);
  EXPECT_EQ(clock.steady_now() - steady, 1500ms);
  EXPECT_EQ(clock.system_now() - wall, 1500ms);
  clock.advance(-5s);  // never backwards
  EXPECT_EQ(clock.steady_now() - steady, 1500ms);

  clock.set_system_time(wall - 24h);  // the wall clock was set back
  EXPECT_EQ(clock.system_now(), wall - 24h);
  EXPECT_EQ(clock.steady_now() - steady, 1500ms);
}

TEST(FakeClock, SleeperWakesWhenTheClockReachesItsDeadline) {
  FakeClock clock;
  std::atomic<bool> woke{false};
  std::thread sleeper([&] {
    clock.sleep_for(100ms);
    woke = true;
  });
  ASSERT_TRUE(clock.await_blocked(1));
  // 1 ms short of the deadline: the sleeper may wake to check the time but stays counted as
  // blocked, so the next two checks do not depend on thread timing.
  clock.advance(99ms);
  EXPECT_FALSE(woke.load());
  EXPECT_EQ(clock.blocked(), 1u);
  clock.advance(1ms);
  sleeper.join();
  EXPECT_TRUE(woke.load());
  EXPECT_EQ(clock.blocked(), 0u);
}

TEST(FakeClock, WaitEndsOnTheCallersNotifyOrAtTheDeadline) {
  FakeClock clock;
  std::mutex mutex;
  std::condition_variable cv;
  bool ready = false;  // guarded by mutex

  std::optional<bool> result;
  std::thread waiter([&] {
    std::unique_lock<std::mutex> lock(mutex);
    result = clock.wait_for(lock, cv, 1h, [&] { return ready; });
  });
  ASSERT_TRUE(clock.await_blocked(1));
  {
    // The waiter may still hold the mutex on its way into cv.wait when await_blocked returns.
    // Taking it here delays the change of ready until the waiter is inside the wait, so the notify
    // is not lost.
    std::lock_guard<std::mutex> lock(mutex);
    ready = true;
  }
  cv.notify_all();
  waiter.join();
  EXPECT_EQ(result, std::optional<bool>(true));

  // Needs no lock: the first waiter has been joined and the next is not yet started.
  ready = false;
  std::thread timed([&] {
    std::unique_lock<std::mutex> lock(mutex);
    result = clock.wait_for(lock, cv, 50ms, [&] { return ready; });
    EXPECT_TRUE(lock.owns_lock());
  });
  ASSERT_TRUE(clock.await_blocked(1));
  clock.advance(49ms);
  EXPECT_EQ(clock.blocked(), 1u);
  clock.advance(1ms);
  timed.join();
  EXPECT_EQ(result, std::optional<bool>(false));
}

// Many short waits, each released by one advance: a wake-up that fell between
// a waiter's look at the time and its wait would hang here.
TEST(FakeClock, AdvanceNeverMissesAWaiter) {
  FakeClock clock;
  constexpr int kWaiters = 4;
  constexpr int kRounds = 200;
  std::mutex mutex;
  std::condition_variable cv;
  std::atomic<int> finished{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kWaiters; ++i) {
    threads.emplace_back([&] {
      for (int round = 0; round < kRounds; ++round) {
        // Each round has its own condition variable, destroyed right after
        // the wait: an advance must not touch it afterwards.
        std::condition_variable own;
        std::unique_lock<std::mutex> lock(mutex);
        // Odd rounds wait on own, even ones on the shared cv. The timeout equals one step of the
        // main thread, so a single advance after the deadline is taken ends the wait; the main
        // thread keeps advancing until the 4 threads have done their 200 rounds.
        clock.wait_for(lock, round % 2 ? own : cv, 1ms, [] { return false; });
      }
      ++finished;
    });
  }
  while (finished.load() < kWaiters) clock.advance(1ms);
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(clock.blocked(), 0u);
}

}  // namespace
}  // namespace platform
