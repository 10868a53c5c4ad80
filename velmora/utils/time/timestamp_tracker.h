// Timestamp trackers: how long a frame takes from the moment it is handed on
// until a result that belongs to it comes back, per kind of result (channel).
//
// This is the start-time flavour: an entry keys a frame timestamp to the clock
// reading at its start, and a finish yields the time elapsed since then. The
// reading is the steady time of a platform::Clock (the real one by default;
// it outlives the tracker) in whole microseconds, the unit of every duration.
//
// Entries of a channel live until a finish on that channel asks for a larger
// timestamp, or until the tracker holds kMaxTrackedEntries newer ones: a kind
// of result that never comes (a channel started for every frame whose results
// the settings do not produce) must not grow the set for ever.
//
// Thread safety: each tracker's recursive mutex guards its entries, so starts
// and finishes may run on different threads. The collection's channel map is
// filled by the constructor and only read afterwards; no lock is held across
// trackers.
#ifndef VELMORA_UTILS_TIME_TIMESTAMP_TRACKER_H_
#define VELMORA_UTILS_TIME_TIMESTAMP_TRACKER_H_

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <system_error>
#include <type_traits>
#include <utility>

#include "platform/clock.h"

namespace velmora::utils::time {

enum class timestamp_tracker_errc : int {
  invalid_arguments = 2000,  // the channel has no tracker
  entry_not_found = 2001,
  out_of_order = 2002,
};

// Named "timestamp_tracker_error"; one process-wide instance.
const std::error_category& timestamp_tracker_error();
std::error_code make_error_code(timestamp_tracker_errc code);

// Entries a tracker keeps at most; past that the oldest goes first.
inline constexpr std::size_t kMaxTrackedEntries = 1024;

using MicrosecondTime = std::chrono::time_point<std::chrono::steady_clock, std::chrono::microseconds>;

// The steady time of `clock` now, truncated to whole microseconds.
MicrosecondTime steady_microseconds(const platform::Clock& clock = platform::Clock::real());

struct TrackingResult {
  std::int64_t elapsed = 0;
  std::error_code error;
};

template <typename Timestamp = std::int64_t>
class TimestampTracker {
 public:
  explicit TimestampTracker(const platform::Clock& clock = platform::Clock::real()) : clock_(&clock) {}

  // Records the clock reading for `timestamp`; the first reading recorded for
  // a timestamp stays. Always succeeds.
  std::error_code start_tracking(Timestamp timestamp) {
    std::lock_guard lock(mutex_);
    const MicrosecondTime now = steady_microseconds(*clock_);
    entries_.insert(Entry{now, timestamp});
    if (entries_.size() > kMaxTrackedEntries) entries_.erase(entries_.begin());
    return {};
  }

  std::size_t size() {
    std::lock_guard lock(mutex_);
    return entries_.size();
  }

  // The time since the start of `timestamp`. Entries before the first one at
  // or after `timestamp` are dropped; that one stays.
  TrackingResult finish_tracking(Timestamp timestamp) {
    const MicrosecondTime now = steady_microseconds(*clock_);
    std::lock_guard lock(mutex_);
    auto found = entries_.lower_bound(Entry{MicrosecondTime{}, timestamp});
    entries_.erase(entries_.begin(), found);
    if (found == entries_.end() || found->timestamp != timestamp) {
      return {0, make_error_code(timestamp_tracker_errc::entry_not_found)};
    }
    if (now < found->value) return {0, make_error_code(timestamp_tracker_errc::out_of_order)};
    return {static_cast<std::int64_t>((now - found->value).count()), {}};
  }

 private:
  struct Entry {
    MicrosecondTime value;
    Timestamp timestamp;
    bool operator<(const Entry& other) const { return timestamp < other.timestamp; }
  };

  std::recursive_mutex mutex_;  // guards entries_
  std::set<Entry> entries_;
  const platform::Clock* clock_;
};

// One tracker per value of `Channel`, 0 to kChannelCount - 1.
template <typename Channel, std::size_t kChannelCount, typename Timestamp = std::int64_t>
class TimestampTrackerCollection {
 public:
  using Tracker = TimestampTracker<Timestamp>;

  explicit TimestampTrackerCollection(const platform::Clock& clock = platform::Clock::real()) : clock_(&clock) {
    for (std::size_t i = 0; i < kChannelCount; ++i) {
      trackers_.emplace(static_cast<Channel>(i), std::make_unique<Tracker>(*clock_));
    }
  }

  // Starts `timestamp` on every channel, in ascending order.
  std::error_code start_tracking(Timestamp timestamp) {
    for (std::size_t i = 0; i < kChannelCount; ++i) {
      if (std::error_code error = start_tracking(static_cast<Channel>(i), timestamp)) return error;
    }
    return {};
  }

  std::error_code start_tracking(Channel channel, Timestamp timestamp) {
    auto tracker = trackers_.find(channel);
    if (tracker == trackers_.end()) return make_error_code(timestamp_tracker_errc::invalid_arguments);
    return tracker->second->start_tracking(timestamp);
  }

  TrackingResult finish_tracking(Channel channel, Timestamp timestamp) {
    const MicrosecondTime now = steady_microseconds(*clock_);
    auto tracker = trackers_.find(channel);
    if (tracker == trackers_.end()) {
      return {static_cast<std::int64_t>(now.time_since_epoch().count()) - static_cast<std::int64_t>(timestamp),
              make_error_code(timestamp_tracker_errc::invalid_arguments)};
    }
    return tracker->second->finish_tracking(timestamp);
  }

 private:
  std::map<Channel, std::unique_ptr<Tracker>> trackers_;
  const platform::Clock* clock_;
};

}  // namespace velmora::utils::time

namespace std {
template <>
struct is_error_code_enum<velmora::utils::time::timestamp_tracker_errc> : true_type {};
}  // namespace std

#endif  // VELMORA_UTILS_TIME_TIMESTAMP_TRACKER_H_
