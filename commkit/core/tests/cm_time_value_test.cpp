/*
 * Checks time values held as seconds and microseconds, and the clock readings and tick breakdowns
 * built on the same units. The value tests cover construction, conversion, arithmetic and limits,
 * and rest on one normal form: the microseconds stay below one second in size and never have the
 * opposite sign to the seconds. The clock tests read two shared counters, one monotonic and one
 * wall, through a fake clock that a fixture sets before a test and clears after it. The counters
 * keep their values between tests, so a test must set the ones it reads.
 */
#include "commkit/core/cm_time_value.h"

#include <gtest/gtest.h>

#include <atomic>
#include <ostream>

#include "commkit/core/cm_cleanup.h"
#include "commkit/core/cm_clock.h"
#include "commkit/core/cm_tick_policy.h"
#include "commkit/core/testing/micros_clock.h"
#include "platform/no_destructor.h"

namespace {

struct NormCase {
  int32_t sec, usec;
  int32_t want_sec, want_usec;
};

// GoogleTest finds this by argument-dependent lookup when it prints a parameter, so it must stay
// in the namespace of NormCase. Only the input pair is shown, which is enough to tell which case
// failed.
void PrintTo(const NormCase& c, std::ostream* os) { *os << "(" << c.sec << "," << c.usec << ")"; }

class TimeValueNormalise : public ::testing::TestWithParam<NormCase> {};

// The fields are compared one by one because an expected CCmTimeValue would go through the same
// normalising and could hide a mistake. Set must then give the same result as the constructor.
TEST_P(TimeValueNormalise, TwoFieldConstructorNormalises) {
  const NormCase& c = GetParam();
  CCmTimeValue tv(c.sec, c.usec);
  EXPECT_EQ(tv.GetSec(), c.want_sec);
  EXPECT_EQ(tv.GetUsec(), c.want_usec);
  CCmTimeValue set;
  set.Set(c.sec, c.usec);
  EXPECT_EQ(set, tv);
}

// In {2, -2500000} the sum is 2 s - 2.5 s = -0.5 s, so the seconds become 0 and the sign is left
// to the microseconds alone. In {1, -1} one second is borrowed: 1000000 - 1 = 999999.
INSTANTIATE_TEST_SUITE_P(Cases, TimeValueNormalise,
                         ::testing::Values(NormCase{1, -1, 0, 999999}, NormCase{-1, 1, 0, -999999},
                                           NormCase{0, 2500000, 2, 500000}, NormCase{0, -500000, 0, -500000},
                                           NormCase{0, -2500000, -2, -500000}, NormCase{3, 1000000, 4, 0},
                                           NormCase{-3, -1000000, -4, 0}, NormCase{2, -2500000, 0, -500000},
                                           // "never" stays never instead of wrapping
                                           NormCase{2147483647, 1999999, 2147483647, 999999}));

TEST(TimeValueTest, FromDoubleTruncatesTowardZero) {
  const struct {
    double value;
    int32_t sec, usec;
  } cases[] = {{1.5, 1, 500000}, {-1.25, -1, -250000}, {0.0, 0, 0}, {-0.5, 0, -500000}, {2.0000004, 2, 0}};
  for (const auto& c : cases) {
    CCmTimeValue tv(c.value);
    EXPECT_EQ(tv.GetSec(), c.sec) << c.value;
    EXPECT_EQ(tv.GetUsec(), c.usec) << c.value;
  }
}

TEST(TimeValueTest, MillisecondConversions) {
  CCmTimeValue tv;
  tv.SetByTotalMsec(-1500);
  EXPECT_EQ(tv, CCmTimeValue(-1, -500000));
  tv.SetByTotalMsec(2999);
  EXPECT_EQ(tv, CCmTimeValue(2, 999000));
  EXPECT_EQ(CCmTimeValue(2, 999999).GetTotalInMsec(), 2999);
  EXPECT_EQ(CCmTimeValue(-1, -500000).GetTotalInMsec(), -1500);
  // The 32-bit result wraps as the interface's result does.
  EXPECT_EQ(CCmTimeValue::s_tvMax.GetTotalInMsec(), static_cast<int32_t>(static_cast<uint32_t>(2147483647LL * 1000 + 999)));
}

TEST(TimeValueTest, ArithmeticAndOrdering) {
  EXPECT_EQ(CCmTimeValue(1, 0) - CCmTimeValue(0, 500000), CCmTimeValue(0, 500000));
  const CCmTimeValue negative = CCmTimeValue(0, 500000) - CCmTimeValue(1, 0);
  EXPECT_EQ(negative.GetSec(), 0);
  EXPECT_EQ(negative.GetUsec(), -500000);
  EXPECT_LT(negative, CCmTimeValue::s_tvZero);
  EXPECT_EQ(CCmTimeValue(0, 700000) + CCmTimeValue(0, 600000), CCmTimeValue(1, 300000));
  // Runs through 1.999999 s and then takes off 2 s, which leaves one microsecond below zero,
  // stored as (0, -1).
  CCmTimeValue tv(1, 0);
  tv += CCmTimeValue(0, 999999);
  tv -= CCmTimeValue(2, 0);
  EXPECT_EQ(tv, CCmTimeValue(0, -1));
  EXPECT_TRUE(CCmTimeValue(1, 2) > CCmTimeValue(1, 1));
  EXPECT_TRUE(CCmTimeValue(1, 2) >= CCmTimeValue(1, 2));
  EXPECT_TRUE(CCmTimeValue(0, 999999) < CCmTimeValue(1));
  EXPECT_TRUE(CCmTimeValue(2) != CCmTimeValue(2, 1));
  // Adding to the maximum stops there instead of overflowing into a negative time.
  EXPECT_EQ(CCmTimeValue::s_tvMax + CCmTimeValue(10, 0), CCmTimeValue::s_tvMax);
  EXPECT_EQ(CCmTimeValue::s_tvMax, CCmTimeValue(2147483647, 999999));
}

TEST(TimeValueTest, FromTimeval) {
  timeval t{5, 1500000};
  EXPECT_EQ(CCmTimeValue(t), CCmTimeValue(6, 500000));
}

// A clock the tests move by hand.
std::atomic<int64_t> g_mono{0};
std::atomic<int64_t> g_wall{0};
// The first function gives monotonic time and the second wall time, both in microseconds. Both
// have the same type, so swapping them would still compile.
const parlune::NoDestructor<cmtest::MicrosClock> kFakeClock([] { return g_mono.load(); },
                                                             [] { return g_wall.load(); });

class FakeClockTest : public ::testing::Test {
 protected:
  void SetUp() override { CmSetClockForTesting(kFakeClock.get()); }
  void TearDown() override { CmSetClockForTesting(nullptr); }
};

// Readings are in microseconds but are cut to whole milliseconds, so 1234567 gives 1234000. Both
// readings lose the same 567, which makes the difference exactly 50 days. A 32-bit millisecond
// count starts over after about 49.7 days.
TEST_F(FakeClockTest, TickPolicyIsMillisecondsAndDoesNotWrapAfter49Days) {
  const int64_t day_us = 86400LL * 1000000;
  g_mono = 1234567;  // 1.234567 s
  EXPECT_EQ(tick_policy::now(), 1234000);
  EXPECT_EQ(low_tick_policy::now(), 1234000);
  const int64_t before = tick_policy::now();
  g_mono = 50 * day_us + 1234567;  // beyond a 32-bit millisecond wrap
  EXPECT_EQ(tick_policy::now() - before, 50 * day_us);
}

TEST_F(FakeClockTest, GetTimeOfDayReadsTheWallClock) {
  g_wall = 1700000000LL * 1000000 + 250000;
  EXPECT_EQ(CCmTimeValue::GetTimeOfDay(), CCmTimeValue(1700000000, 250000));
}

TEST(TickPolicyTest, IntervalAcrossA32BitWrap) {
  // The start is 296 ticks before the wrap and the end 704 after it, so unsigned subtraction gives
  // 296 + 704 = 1000.
  EXPECT_EQ(calculate_tick_interval(0xffffffffu - 295u, 704u), 1000u);
  EXPECT_EQ(calculate_tick_interval(100u, 350u), 250u);
}

TEST(TickPolicyTest, TickTypeBreaksDownMicroseconds) {
  const long long u = ((((1LL * 60 + 2) * 60 + 3) * 1000 + 4) * 1000) + 5;
  tick_type t(u);
  EXPECT_EQ(t.hours, 1);
  EXPECT_EQ(t.minutes, 2);
  EXPECT_EQ(t.seconds, 3);
  EXPECT_EQ(t.milliseconds, 4);
  EXPECT_EQ(t.microseconds, 5);
  tick_type big(100LL * 3600 * 1000000);
  EXPECT_EQ(big.hours, 100);  // hours are unbounded
}

// The expected fields come from localtime_r, so the test holds in whatever time zone it runs. The
// remainder 123456 splits into 123 ms and 456 microseconds.
TEST(TickPolicyTest, TimeTypeIsLocalTimeWithSubSecondFields) {
  const long long u = 1700000000LL * 1000000 + 123456;
  time_type t(u);
  time_t secs = 1700000000;
  struct tm local {};
  ASSERT_NE(localtime_r(&secs, &local), nullptr);
  EXPECT_EQ(t.year, local.tm_year + 1900);
  EXPECT_EQ(t.mon, local.tm_mon + 1);
  EXPECT_EQ(t.mday, local.tm_mday);
  EXPECT_EQ(t.hour, local.tm_hour);
  EXPECT_EQ(t.min, local.tm_min);
  EXPECT_EQ(t.sec, local.tm_sec);
  EXPECT_EQ(t.milliseconds, 123);
  EXPECT_EQ(t.microseconds, 456);
}

// Both counters must be set before the anchor is dropped, because the next now() call takes its
// anchor from them. The 700000 microseconds of the wall time are not part of the anchor. After
// that only the 250000 added to the monotonic counter shows.
TEST_F(FakeClockTest, TimerPolicyAdvancesWithTheMonotonicClockNotWallSteps) {
  g_mono = 5000000;
  g_wall = 1700000000LL * 1000000 + 700000;
  CCmCleanUpBase::CleanupAll();  // drops the anchor: the next use makes a new one
  const int64_t t0 = timer_policy::now();
  EXPECT_EQ(t0, 1700000000LL * 1000000);  // anchored at the wall clock's whole second
  g_wall = g_wall.load() - 3600LL * 1000000;  // the system clock steps back an hour
  g_mono = g_mono.load() + 250000;
  EXPECT_EQ(timer_policy::now() - t0, 250000);
}

}  // namespace
