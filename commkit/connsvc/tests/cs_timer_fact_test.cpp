// Elapsed-time stamps on the library's clock seam.
#include "commkit/connsvc/cs_timer_fact.h"

#include <gtest/gtest.h>
#include <sched.h>

#include <atomic>
#include <cerrno>
#include <limits>
#include <thread>

#include "commkit/core/tests/test_support.h"
#include "hostlibs/dvologger/testing/capture.h"

namespace {

using dvologger::testing::Capture;

constexpr int64_t kNow = 1000000000;  // the fake clock's start, a whole millisecond
constexpr int64_t kMax = std::numeric_limits<int64_t>::max();

std::atomic<int> g_pins{0};
int CountingPinner() {
  ++g_pins;
  return 0;
}
int RefusingPinner() { return EPERM; }

class TimerFactTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_pins = 0;
    CsSetThreadPinnerForTesting(&CountingPinner);
  }
  void TearDown() override { CsSetThreadPinnerForTesting(nullptr); }
  cmtest::FakeClock clock_;
};

struct ElapsedCase {
  const char* name;
  int64_t start;
  int64_t us, ms, sec;
  bool traced;  // the start after now that is not within a year of the top
};

TEST_F(TimerFactTest, ElapsedTimesFollowTheTable) {
  const ElapsedCase cases[] = {
      {"now", -1, 0, 0, 0, false},
      {"five seconds ago", kNow - 5000000, 5000000, 5000, 5, false},
      // Both sides are divided before subtracting.
      {"2500 us ago", kNow - 2500, 2500, 3, 1, false},
      {"start after now", kNow + 2000000, 0, 0, 0, true},
      {"a second below the top", kMax - 1000000, kNow + 1000000, kNow / 1000 + 1000, kNow / 1000000 + 1, false},
      {"the top itself", kMax, kNow - kMax, kNow / 1000 - kMax / 1000, kNow / 1000000 - kMax / 1000000, false},
  };
  for (const ElapsedCase& c : cases) {
    SCOPED_TRACE(c.name);
    Capture capture;
    CCsTimerFact stamp(c.start);
    EXPECT_EQ(stamp.elapsed(), c.us);
    EXPECT_EQ(stamp.elapsed_mills(), c.ms);
    EXPECT_EQ(stamp.elapsed_sec(), c.sec);
    for (const char* fn : {"timer_fact::elapsed ", "timer_fact::elapsed_mills ", "timer_fact::elapsed_sec "}) {
      EXPECT_EQ(capture.contains(std::string(fn) + "over one year, no support, remain = "), c.traced) << fn;
    }
    if (c.traced) {
      EXPECT_TRUE(capture.contains("timer_fact::elapsed now_t = 1000000000 tag_ = 1002000000 remain = " +
                                   std::to_string(kMax - (kNow + 2000000))));
      EXPECT_TRUE(capture.contains("timer_fact::elapsed_sec now_t = 1000 tag_ = 1002 remain = "));
    }
  }
}

TEST_F(TimerFactTest, OvertimeAndResetFollowTheClock) {
  CCsTimerFact stamp(kNow - 5000000);
  EXPECT_TRUE(stamp.overtime_sec(5));
  EXPECT_FALSE(stamp.overtime_sec(6));
  EXPECT_TRUE(stamp.overtime_mills(5000));
  EXPECT_FALSE(stamp.overtime_mills(5001));
  stamp.reset();
  EXPECT_EQ(stamp.elapsed(), 0);
  clock_.Advance(1500);
  EXPECT_EQ(stamp.elapsed_mills(), 1);
  stamp.reset(kNow - 1000);
  EXPECT_EQ(stamp.elapsed_mills(), 2);
  // Each construction pins; reset and copies do not.
  EXPECT_EQ(g_pins.load(), 1);
  CCsTimerFact copy(stamp);
  EXPECT_EQ(copy.start(), stamp.start());
  EXPECT_EQ(g_pins.load(), 1);
}

TEST_F(TimerFactTest, ARefusedPinIsTracedAndTheStampStillWorks) {
  CsSetThreadPinnerForTesting(&RefusingPinner);
  Capture capture;
  CCsTimerFact stamp;
  EXPECT_TRUE(capture.contains("timer_fact::timer_fact let the thread run on a fixed CPU, thread ID = "));
  EXPECT_TRUE(capture.contains(" failed, errno = " + std::to_string(EPERM) + " this="));
  clock_.Advance(3000);
  EXPECT_EQ(stamp.elapsed_mills(), 3);
}

// On a thread of its own, so the test program's threads keep their
// processors.
TEST(TimerFactPinTest, TheConstructingThreadRunsOnProcessorZero) {
  CsSetThreadPinnerForTesting(nullptr);
  // Whether processor 0 can be had depends on the cgroup, not on the mask
  // the test started with (taskset narrows only the latter): the thread is
  // either on processor 0 alone, or the warning says why not.
  std::thread([] {
    Capture capture;
    CCsTimerFact stamp;
    cpu_set_t now;
    ASSERT_EQ(sched_getaffinity(0, sizeof(now), &now), 0);
    const bool pinned = CPU_COUNT(&now) == 1 && CPU_ISSET(0, &now);
    EXPECT_NE(pinned, capture.contains("let the thread run on a fixed CPU"));
  }).join();
}

}  // namespace
