#include "velmora_arch/heartbeat_watch.h"

#include <gtest/gtest.h>

#include <chrono>

namespace velmora {
namespace {

using Clock = HeartbeatWatch::Clock;
using std::chrono::milliseconds;

Clock::time_point at_ms(std::int64_t ms) { return Clock::time_point(milliseconds(ms)); }

TEST(ProcessorHeartbeatWatch, Periods) {
  const struct {
    std::int64_t timeout;
    std::int64_t monitor_seconds;
    std::int64_t log_heartbeats;
  } cases[] = {{0, 2, 5}, {-4, 2, 5}, {5, 2, 5}, {6, 3, 5}, {11, 5, 5}, {12, 6, 6}, {30, 15, 15}};
  for (const auto& c : cases) {
    EXPECT_EQ(HeartbeatWatch::monitor_period(c.timeout).count(), c.monitor_seconds) << c.timeout;
    EXPECT_EQ(HeartbeatWatch::log_period(c.timeout), c.log_heartbeats) << c.timeout;
  }
}

TEST(ProcessorHeartbeatWatch, LostOnlyAfterMoreWholeSecondsThanTheTimeout) {
  // Last heartbeat at 100.9 s counts as 100: with a time-out of 5 the loss
  // comes at 106 s.
  const struct {
    std::int64_t timeout;
    std::int64_t now_ms;
    bool lost;
  } cases[] = {{5, 105'999, false}, {5, 106'000, true}, {5, 100'900, false},
               {0, 1'000'000, false}, {-1, 1'000'000, false}, {1, 101'999, false}, {1, 102'000, true}};
  for (const auto& c : cases) {
    HeartbeatWatch watch(at_ms(0));
    watch.set_timeout(c.timeout);
    watch.beat(at_ms(100'900));
    EXPECT_EQ(watch.lost(at_ms(c.now_ms)), c.lost) << c.timeout << " at " << c.now_ms;
  }
}

// A start that took longer than the time-out: counted from construction the
// heartbeat would be lost before the first one could arrive; counted from the
// end of start it is not.
TEST(ProcessorHeartbeatWatch, RestartAtTheEndOfStartCountsFromThere) {
  HeartbeatWatch watch(at_ms(10'000));
  watch.set_timeout(5);
  const Clock::time_point started = at_ms(18'000);
  EXPECT_TRUE(watch.lost(started));
  watch.restart(started);
  EXPECT_FALSE(watch.lost(at_ms(23'999)));
  EXPECT_TRUE(watch.lost(at_ms(24'000)));
}

}  // namespace
}  // namespace velmora
