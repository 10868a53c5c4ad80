/*
 * Checks the graph-timestamp trackers for exact elapsed times, stored values, error codes and log
 * messages. Outside the threaded test the trackers read a clock that stands still until the test
 * sets it, so an elapsed time is that reading minus the key. The fixture collects log records in
 * memory while a test runs, which lets a test assert what a miss writes. The threaded test uses
 * the real clock and paces its two threads with a pair of atomic counters.
 */
#include "velmora/utils/time/graph_timestamp_tracker.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "velmora/utils/logging/log.h"
#include "velmora/utils/time/testing/manual_clock.h"

namespace velmora::utils::time {
namespace {

using logging::Record;
using logging::Severity;

class Capture final : public logging::Appender {
 public:
  void write(const Record& record) override {
    std::lock_guard lock(mutex_);
    records_.push_back(record);
  }
  // Returns a copy made under the lock, so the caller can index it without holding the mutex.
  std::vector<Record> records() {
    std::lock_guard lock(mutex_);
    return records_;
  }

 private:
  std::mutex mutex_;
  std::vector<Record> records_;
};

class GraphTrackerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    logger_.add_appender(&capture_);
    logging::set_logger(&logger_);
  }
  // The installed logger is a member of this fixture, so it is taken out before the members are
  // destroyed.
  void TearDown() override { logging::set_logger(nullptr); }

  ManualClock clock_;
  // Declared before logger_, which is given its address, so that it is destroyed after it.
  Capture capture_;
  logging::Logger logger_{Severity::info};
};

constexpr auto kComp0 = TrackerChannel::Stream_0_Comp;
constexpr auto kMask = TrackerChannel::Shared_Mask;

TEST_F(GraphTrackerTest, ElapsedSinceTheKeyAndTheFramesTimestamp) {
  GraphTimestampTrackerCollection trackers(clock_);
  ASSERT_FALSE(trackers.start_tracking({kComp0, kMask, TrackerChannel::Shared_Gesture, TrackerChannel::Stream_1_Comp},
                                       777, 900));
  GraphTrackingResult composite = trackers.finish_tracking(kComp0, 900);
  EXPECT_FALSE(composite.error);
  // The clock still reads its initial 1000, so 1000 - 900 = 100.
  EXPECT_EQ(composite.elapsed, 100);
  EXPECT_EQ(composite.value, 777);
  // The entry found stays: the same timestamp succeeds again.
  clock_.set(1500);
  composite = trackers.finish_tracking(kComp0, 900);
  EXPECT_FALSE(composite.error);
  EXPECT_EQ(composite.elapsed, 600);
  EXPECT_EQ(composite.value, 777);
  // The first value recorded for a timestamp stays.
  ASSERT_FALSE(trackers.start_tracking(kMask, 5, 900));
  EXPECT_EQ(trackers.finish_tracking(kMask, 900).value, 777);
  EXPECT_TRUE(capture_.records().empty());
}

TEST_F(GraphTrackerTest, EdgeCasesOfOneChannel) {
  struct Step {
    std::int64_t clock;
    std::int64_t finish;
    int error;
    std::int64_t elapsed;
    std::int64_t value;
  };
  GraphTimestampTrackerCollection trackers(clock_);
  for (std::int64_t t : {100, 200, 300}) ASSERT_FALSE(trackers.start_tracking(kComp0, t + 1, t));
  // The rows run in order against one tracker, and each finish may drop entries that a later row
  // asks for. A miss still reports clock minus key (1000 - 150 = 850) with value 0; a key ahead of
  // the clock reports 0 for both.
  const Step steps[] = {
      {1000, 1001, 2002, 0, 0},  // ahead of the clock: entries untouched
      {1000, 150, 2001, 850, 0},  // never started while a larger one was: 100 goes
      {1000, 100, 2001, 900, 0},  // gone now
      {1000, 200, 0, 800, 201},
      {1000, 300, 0, 700, 301},
      {1000, 200, 2001, 800, 0},  // after 300 was finished
      {1000, 301, 2001, 699, 0},  // nothing at or after it
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.finish);
    clock_.set(s.clock);
    GraphTrackingResult result = trackers.finish_tracking(kComp0, s.finish);
    EXPECT_EQ(result.error.value(), s.error);
    if (s.error != 0) {
      // Categories are compared by address, since there is one instance per process. A success is
      // left out because a default error_code carries the system category.
      EXPECT_EQ(&result.error.category(), &timestamp_tracker_error());
    }
    EXPECT_EQ(result.elapsed, s.elapsed);
    EXPECT_EQ(result.value, s.value);
  }
}

TEST_F(GraphTrackerTest, MissesAreLoggedWithTheChannelName) {
  GraphTimestampTrackerCollection trackers(clock_);
  ASSERT_FALSE(trackers.start_tracking(kMask, 9, 50));
  (void)trackers.finish_tracking(kMask, 40);
  const std::vector<Record> records = capture_.records();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].severity, Severity::error);
  // Key 50 is the first at or after 40, so the miss names both keys; the collection's own record
  // with the channel follows.
  EXPECT_EQ(records[0].message, "Mismatch looking for : 40 but found : 50");
  EXPECT_EQ(records[1].severity, Severity::error);
  EXPECT_EQ(records[1].message,
            "tracker->finish_tracking returned error message : Timestamp Tracker - Entry not found in tracker "
            "queue.\ntracker_id : Shared_Mask velmora_timestamp : 40");
  EXPECT_NE(records[1].function.find("GraphTimestampTrackerCollection::finish_tracking"), std::string::npos);
}

TEST_F(GraphTrackerTest, ChannelsWithoutATracker) {
  GraphTimestampTrackerCollection trackers(clock_);
  const auto unknown = static_cast<TrackerChannel>(4);
  GraphTrackingResult result = trackers.finish_tracking(unknown, 250);
  EXPECT_EQ(result.error.value(), 2000);
  // The elapsed time is given even without a tracker: 1000 - 250 = 750.
  EXPECT_EQ(result.elapsed, 750);
  EXPECT_EQ(result.value, 0);
  const std::vector<Record> records = capture_.records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].message,
            "TimestampTrackerCollection::finish_tracking error message : Timestamp Tracker - Invalid arguments "
            "passed to function.");
  // The third channel of the list has no tracker: the first two keep their entries.
  EXPECT_EQ(trackers.start_tracking({kComp0, kMask, unknown, TrackerChannel::Stream_1_Comp}, 3, 20).value(), 2000);
  EXPECT_FALSE(trackers.finish_tracking(kComp0, 20).error);
  EXPECT_FALSE(trackers.finish_tracking(kMask, 20).error);
  // This channel has a tracker but stood after the unknown one in the list, so it was never
  // started: 2001, not 2000.
  EXPECT_EQ(trackers.finish_tracking(TrackerChannel::Stream_1_Comp, 20).error.value(), 2001);
  EXPECT_FALSE(trackers.start_tracking({}, 1, 1));
  EXPECT_EQ(tracker_channel_name(TrackerChannel::Stream_1_Comp), "Stream_1_Comp");
  EXPECT_EQ(tracker_channel_name(static_cast<TrackerChannel>(7)), "");
}

TEST_F(GraphTrackerTest, EachTrackerKeepsAtMostTheBoundOldestFirst) {
  GraphTimestampTracker tracker(clock_);
  // Keys 1 to 1034 go in and 1024 stay, so 1 to 10 are dropped and 11 becomes the oldest. Keys
  // past the clock's 1000 are accepted, as a start does not compare them with it.
  for (std::int64_t t = 1; t <= static_cast<std::int64_t>(kMaxTrackedEntries) + 10; ++t) {
    ASSERT_FALSE(tracker.start_tracking(t * 10, t));
  }
  EXPECT_EQ(tracker.size(), kMaxTrackedEntries);
  // The first entry at or after 10 is 11, so this miss drops nothing and the next finish still
  // finds 11.
  EXPECT_EQ(tracker.finish_tracking(10).error.value(), 2001);  // among the oldest, gone
  GraphTrackingResult kept = tracker.finish_tracking(11);
  EXPECT_FALSE(kept.error);
  EXPECT_EQ(kept.value, 110);

  // The start-time flavour is bound the same way.
  ManualClock five(5);
  TimestampTracker<> start_time(five);
  for (std::int64_t t = 0; t < 3000; ++t) ASSERT_FALSE(start_time.start_tracking(t));
  EXPECT_EQ(start_time.size(), kMaxTrackedEntries);
  // Of keys 0 to 2999 the newest 1024 remain, so 3000 - 1024 = 1976 is the oldest kept and 1975 is
  // gone.
  EXPECT_EQ(start_time.finish_tracking(3000 - kMaxTrackedEntries - 1).error.value(), 2001);
  EXPECT_FALSE(start_time.finish_tracking(3000 - kMaxTrackedEntries).error);
}

TEST_F(GraphTrackerTest, StartsAndFinishesOnDifferentThreads) {
  GraphTimestampTrackerCollection trackers;
  const std::int64_t base = steady_microsecond_count();
  // Both counters hold the last index done; -1 means none yet, so the starter may run through
  // index 99 before it must wait.
  std::atomic<std::int64_t> started{-1};
  std::atomic<std::int64_t> finished{-1};
  std::thread starter([&] {
    for (std::int64_t i = 0; i < 3000; ++i) {
      // Stay well inside the bound, so no entry is dropped for its age.
      while (i - finished.load() > 100) std::this_thread::yield();
      // The mask channel is never finished here, so its entries are trimmed by the bound alone.
      // The keys end at base - 2001, behind the clock, so no finish can meet 2002.
      trackers.start_tracking({kComp0, kMask}, i, base - 5000 + i);
      // Published only after the entry is in, so a finisher that sees i will find its key.
      started.store(i);
    }
  });
  std::thread finisher([&] {
    for (std::int64_t i = 0; i < 3000; ++i) {
      while (started.load() < i) std::this_thread::yield();
      GraphTrackingResult result = trackers.finish_tracking(kComp0, base - 5000 + i);
      EXPECT_FALSE(result.error);
      EXPECT_EQ(result.value, i);
      finished.store(i);
    }
  });
  starter.join();
  finisher.join();
}

}  // namespace
}  // namespace velmora::utils::time
