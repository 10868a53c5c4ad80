/*
 * Checks the statistics, the rate counter and the process-wide table. The statistics are fed fixed
 * samples, the rate counter runs on a fake clock so that its intervals are exact, and the table is
 * watched through captured log lines as well as its lookups.
 */
#include "velmora/utils/perf/perf_manager.h"

#include <gtest/gtest.h>

#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "deps/mediapipe/framework/port/logging.h"
#include "deps/mediapipe/testing/log_capture.h"
#include "velmora/utils/perf/testing/scoped_fake_clock.h"

namespace perf {
namespace {

using perf::testing::ScopedFakeClock;

using LogCapture = mediapipe::testing::LogCapture;

TEST(RunningStatTest, SampleTable) {
  RunningStat empty;
  EXPECT_EQ(empty.count(), 0);
  EXPECT_EQ(empty.mean(), 0.0);
  EXPECT_EQ(empty.variance(), 0.0);
  // With no samples the extremes show their starting values, which the first push is compared
  // against.
  EXPECT_EQ(empty.max(), 2.2250738585072014e-308);
  EXPECT_EQ(empty.min(), 1.7976931348623157e308);

  RunningStat s;
  // Pushing 2 moves the mean to 1.5 and the sum of squares to 0.5; pushing 3 gives 2.0 and 2.0, so
  // the variance is 2.0 / (3 - 1) = 1.0.
  for (double x : {1.0, 2.0, 3.0}) s.push(x);
  EXPECT_EQ(s.count(), 3);
  EXPECT_DOUBLE_EQ(s.mean(), 2.0);
  EXPECT_DOUBLE_EQ(s.variance(), 1.0);
  EXPECT_DOUBLE_EQ(s.stddev(), 1.0);
  EXPECT_EQ(s.min(), 1.0);
  EXPECT_EQ(s.max(), 3.0);

  // clear restarts the count; the extremes remember what came before.
  s.clear();
  // The first push after a clear overwrites the old mean of 2.0 instead of averaging with it.
  s.push(10.0);
  EXPECT_EQ(s.count(), 1);
  EXPECT_EQ(s.mean(), 10.0);
  EXPECT_EQ(s.variance(), 0.0);
  EXPECT_EQ(s.min(), 1.0);
  EXPECT_EQ(s.max(), 10.0);
}

TEST(RunningStatTest, MeanBecomesMovingAverageAfterThirtySamples) {
  RunningStat s;
  for (int i = 0; i < 30; ++i) s.push(5.0);
  // The divisor stays at 30 for the 31st sample: 5 + (35 - 5) / 30 = 6, where a plain mean would
  // give about 5.97.
  s.push(35.0);
  EXPECT_DOUBLE_EQ(s.mean(), 6.0);
  EXPECT_EQ(s.count(), 31);
}

TEST(FPSCounterTest, TicksOnTheFakeClock) {
  ScopedFakeClock clock;
  FPSCounter counter("frames");
  EXPECT_EQ(counter.name(), "frames");
  // The first tick only sets the starting time, so no interval exists yet and the rate is
  // infinite.
  counter.tick();
  EXPECT_EQ(counter.stats().count(), 0);
  EXPECT_EQ(counter.fps(), std::numeric_limits<double>::infinity());
  clock.advance_ms(10);
  counter.tick();
  EXPECT_EQ(counter.stats().count(), 1);
  EXPECT_DOUBLE_EQ(counter.fps(), 100.0);
  EXPECT_DOUBLE_EQ(counter.last_interval_ms(), 10.0);
  for (int i = 0; i < 5; ++i) {
    clock.advance_ms(10);
    counter.tick();
  }
  // Seven ticks make six intervals of 10 ms, hence 1000 / 10 = 100 per second.
  EXPECT_EQ(counter.stats().count(), 6);
  EXPECT_DOUBLE_EQ(counter.fps(), 100.0);
}

TEST(PerfManagerTest, SecondRegistrationReplacesWithAWarning) {
  LogCapture logs;
  auto first = std::make_shared<FPSCounter>();
  auto second = std::make_shared<FPSCounter>();
  // The table outlives the test, so the name must not have been registered earlier in this
  // process, or the first registration would already warn.
  register_counter("perf_test_name", first);
  EXPECT_EQ(PerfManager::instance().find_counter("perf_test_name"), first);
  EXPECT_EQ(logs.count(mediapipe::WARNING, "perf_test_name"), 0);

  // The same name in the other map is a different entry, without a warning.
  auto stat = std::make_shared<RunningStat>();
  register_counter("perf_test_name", stat);
  EXPECT_EQ(PerfManager::instance().find_stat("perf_test_name"), stat);
  EXPECT_EQ(logs.count(mediapipe::WARNING, "perf_test_name"), 0);

  register_counter("perf_test_name", second);
  EXPECT_EQ(PerfManager::instance().find_counter("perf_test_name"), second);
  EXPECT_EQ(PerfManager::instance().find_stat("perf_test_name"), stat);
  EXPECT_EQ(logs.count(mediapipe::WARNING, "perf_test_name"), 1);
  // The table keeps what it holds alive.
  std::weak_ptr<FPSCounter> held = second;
  second.reset();
  EXPECT_FALSE(held.expired());
}

}  // namespace
}  // namespace perf
