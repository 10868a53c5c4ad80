/*
 * Checks the start-time trackers, where a finish yields the difference between two clock readings
 * and the frame timestamp serves as the lookup key. The tests move a manual clock, initially at
 * 1000, between start and finish to get exact durations and to make time run backwards. The last
 * test runs starts and finishes on two threads with the real clock, so it asserts no exact
 * duration.
 */
#include "velmora/utils/time/timestamp_tracker.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>
#include <vector>

#include "velmora/utils/time/testing/manual_clock.h"

namespace velmora::utils::time {
namespace {

// The values must run from 0 without gaps, because the collection creates its trackers by casting
// the indices 0 to 2.
enum class Channel : int { kStream0 = 0, kStream1 = 1, kMask = 2 };

using Collection = TimestampTrackerCollection<Channel, 3>;

TEST(TimestampTracker, ElapsedSinceTheStartPerChannel) {
  ManualClock clock;
  Collection trackers(clock);
  EXPECT_FALSE(trackers.start_tracking(10));
  clock.set(1250);
  TrackingResult composite = trackers.finish_tracking(Channel::kStream0, 10);
  EXPECT_FALSE(composite.error);
  // Started at 1000 and finished at 1250; the key 10 plays no part in the result.
  EXPECT_EQ(composite.elapsed, 250);
  clock.set(1400);
  TrackingResult mask = trackers.finish_tracking(Channel::kMask, 10);
  EXPECT_FALSE(mask.error);
  EXPECT_EQ(mask.elapsed, 400);
  // The entry found stays until a larger timestamp is finished.
  EXPECT_EQ(trackers.finish_tracking(Channel::kMask, 10).elapsed, 400);
}

TEST(TimestampTracker, MissingEntriesAndTrimming) {
  ManualClock clock;
  Collection trackers(clock);
  ASSERT_FALSE(trackers.start_tracking(10));
  ASSERT_FALSE(trackers.start_tracking(20));
  ASSERT_FALSE(trackers.start_tracking(30));
  // 15 was never started: 2001, and 10 is gone with it.
  TrackingResult missing = trackers.finish_tracking(Channel::kStream1, 15);
  EXPECT_EQ(missing.error, make_error_code(timestamp_tracker_errc::entry_not_found));
  // A miss gives 0 here, unlike the graph flavour, which still reports clock minus key.
  EXPECT_EQ(missing.elapsed, 0);
  EXPECT_EQ(trackers.finish_tracking(Channel::kStream1, 10).error.value(), 2001);
  EXPECT_FALSE(trackers.finish_tracking(Channel::kStream1, 20).error);
  EXPECT_FALSE(trackers.finish_tracking(Channel::kStream1, 30).error);
  EXPECT_EQ(trackers.finish_tracking(Channel::kStream1, 20).error.value(), 2001);
  // Nothing is at or after 31, so this finish also empties the channel.
  EXPECT_EQ(trackers.finish_tracking(Channel::kStream1, 31).error.value(), 2001);
  // Other channels kept theirs.
  EXPECT_FALSE(trackers.finish_tracking(Channel::kStream0, 10).error);
}

TEST(TimestampTracker, FirstStartStaysAndBackwardsClockIsOutOfOrder) {
  ManualClock clock;
  Collection trackers(clock);
  ASSERT_FALSE(trackers.start_tracking(Channel::kStream0, 7));
  clock.set(5000);
  ASSERT_FALSE(trackers.start_tracking(Channel::kStream0, 7));
  clock.set(6000);
  // The second start left the reading of 1000 in place: 6000 - 1000 = 5000, where a replaced one
  // would give 1000.
  EXPECT_EQ(trackers.finish_tracking(Channel::kStream0, 7).elapsed, 5000);
  clock.set(500);
  TrackingResult backwards = trackers.finish_tracking(Channel::kStream0, 7);
  // The reading of 500 lies before the start at 1000, which is reported as an error instead of
  // -500.
  EXPECT_EQ(backwards.error, make_error_code(timestamp_tracker_errc::out_of_order));
  EXPECT_EQ(backwards.elapsed, 0);
}

TEST(TimestampTracker, UnknownChannelAndCategory) {
  ManualClock clock;
  Collection trackers(clock);
  clock.set(900);
  TrackingResult result = trackers.finish_tracking(static_cast<Channel>(3), 100);
  EXPECT_EQ(result.error.value(), 2000);
  // With no start reading to use, the collection subtracts the timestamp itself: 900 - 100 = 800.
  EXPECT_EQ(result.elapsed, 800);
  EXPECT_EQ(trackers.start_tracking(static_cast<Channel>(5), 1).value(), 2000);
  EXPECT_STREQ(timestamp_tracker_error().name(), "timestamp_tracker_error");
  EXPECT_EQ(make_error_code(timestamp_tracker_errc::invalid_arguments).message(),
            "Timestamp Tracker - Invalid arguments passed to function.");
  EXPECT_EQ(std::error_code(1, timestamp_tracker_error()).message(), "unknown timestamp tracker error");
}

TEST(TimestampTracker, StartsAndFinishesOnDifferentThreads) {
  Collection trackers;
  std::thread starter([&] {
    for (std::int64_t t = 0; t < 2000; ++t) trackers.start_tracking(t);
  });
  std::thread finisher([&] {
    // The result is ignored because this thread may ask for a timestamp before it is started,
    // which is an ordinary 2001.
    for (std::int64_t t = 0; t < 2000; ++t) (void)trackers.finish_tracking(Channel::kMask, t);
  });
  starter.join();
  finisher.join();
  // No finish has trimmed this channel, so it holds the newest 1024 keys, 976 to 1999.
  EXPECT_FALSE(trackers.finish_tracking(Channel::kStream0, 1999).error);
  EXPECT_GE(trackers.finish_tracking(Channel::kStream0, 1999).elapsed, 0);
}

}  // namespace
}  // namespace velmora::utils::time
