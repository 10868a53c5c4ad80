// Timestamp trackers, graph-timestamp flavour (the processor side): the key
// is the graph packet timestamp, itself a reading of the clock taken when the
// frame entered the graph, and the stored value is the frame's own timestamp.
// A finish yields the time since the key together with that stored value.
//
// The clock is a platform::Clock (the real one by default; it outlives the
// tracker) read in the unit of the graph timestamps, whole microseconds of
// its steady time. Shares the error
// category and the entry bound (kMaxTrackedEntries) with the start-time
// flavour in timestamp_tracker.h.
//
// Thread safety: starts may run on one thread (the frame task) while finishes
// run on others (the graph's output callbacks); each tracker's mutex guards
// its entries, the collection's map is filled by the constructor and only
// read afterwards, and no lock is held across trackers.
#ifndef VELMORA_UTILS_TIME_GRAPH_TIMESTAMP_TRACKER_H_
#define VELMORA_UTILS_TIME_GRAPH_TIMESTAMP_TRACKER_H_

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string_view>
#include <system_error>
#include <vector>

#include "platform/clock.h"
#include "velmora/utils/time/timestamp_tracker.h"

namespace velmora::utils::time {

enum class TrackerChannel : int { Stream_0_Comp = 0, Shared_Mask = 1, Shared_Gesture = 2, Stream_1_Comp = 3 };
inline constexpr std::size_t kTrackerChannelCount = 4;

// The enumerator's name; "" for a value outside 0 to 3.
std::string_view tracker_channel_name(TrackerChannel channel);

struct GraphTrackingResult {
  std::int64_t elapsed = 0;
  std::int64_t value = 0;  // the frame's own timestamp; 0 on an error
  std::error_code error;
};

class GraphTimestampTracker {
 public:
  explicit GraphTimestampTracker(const platform::Clock& clock = platform::Clock::real()) : clock_(&clock) {}

  // Records `value` under `timestamp`; the first value recorded stays. The
  // oldest entry goes when the tracker would hold more than
  // kMaxTrackedEntries. Always succeeds.
  std::error_code start_tracking(std::int64_t value, std::int64_t timestamp);

  // A timestamp ahead of the clock: 2002, entries untouched. Otherwise the
  // entries older than the first one at or after `timestamp` are dropped;
  // that one stays, and is the result when its timestamp is the one asked
  // for (2001 otherwise, with the elapsed time still given).
  GraphTrackingResult finish_tracking(std::int64_t timestamp);

  std::size_t size();

 private:
  struct Entry {
    std::int64_t value;
    std::int64_t timestamp;
    bool operator<(const Entry& other) const { return timestamp < other.timestamp; }
  };

  std::recursive_mutex mutex_;  // guards entries_
  std::set<Entry> entries_;
  const platform::Clock* clock_;
};

// One tracker per TrackerChannel.
class GraphTimestampTrackerCollection {
 public:
  explicit GraphTimestampTrackerCollection(const platform::Clock& clock = platform::Clock::real());

  // 2000 when the channel has no tracker.
  std::error_code start_tracking(TrackerChannel channel, std::int64_t value, std::int64_t timestamp);
  // In list order; a channel without a tracker ends the call with 2000 and the
  // channels before it keep their new entries. An empty list succeeds.
  std::error_code start_tracking(const std::vector<TrackerChannel>& channels, std::int64_t value,
                                 std::int64_t timestamp);

  // Errors are logged at error severity with the channel's name.
  GraphTrackingResult finish_tracking(TrackerChannel channel, std::int64_t timestamp);

 private:
  std::map<TrackerChannel, std::unique_ptr<GraphTimestampTracker>> trackers_;
  const platform::Clock* clock_;
};

// The steady time of `clock` now in whole microseconds, as a number.
std::int64_t steady_microsecond_count(const platform::Clock& clock = platform::Clock::real());

}  // namespace velmora::utils::time

#endif  // VELMORA_UTILS_TIME_GRAPH_TIMESTAMP_TRACKER_H_
