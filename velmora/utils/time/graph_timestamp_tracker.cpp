/*
 * Measures the time from an item's timestamp to its finish and hands back the value stored with
 * it. Starting files the value under its timestamp in a channel's tracker; finishing drops the
 * older entries and looks that timestamp up. Each tracker guards its entries with its own mutex,
 * while the collection finds the tracker without a lock and logs the errors of finishing.
 * Timestamps must come from the steady microsecond clock the trackers read, or the elapsed time
 * has no meaning.
 */
#include "velmora/utils/time/graph_timestamp_tracker.h"

#include "velmora/utils/logging/log.h"

namespace velmora::utils::time {

std::string_view tracker_channel_name(TrackerChannel channel) {
  switch (channel) {
    case TrackerChannel::Stream_0_Comp: return "Stream_0_Comp";
    case TrackerChannel::Shared_Mask: return "Shared_Mask";
    case TrackerChannel::Shared_Gesture: return "Shared_Gesture";
    case TrackerChannel::Stream_1_Comp: return "Stream_1_Comp";
  }
  // Reached only for a number that is none of the enumerators.
  return "";
}

std::int64_t steady_microsecond_count(const platform::Clock& clock) {
  return steady_microseconds(clock).time_since_epoch().count();
}

std::error_code GraphTimestampTracker::start_tracking(std::int64_t value, std::int64_t timestamp) {
  std::lock_guard lock(mutex_);
  entries_.insert(Entry{value, timestamp});
  // The new entry is already in, so if it sorts before all others it is the one dropped.
  if (entries_.size() > kMaxTrackedEntries) entries_.erase(entries_.begin());
  return {};
}

GraphTrackingResult GraphTimestampTracker::finish_tracking(std::int64_t timestamp) {
  const std::int64_t now = steady_microsecond_count(*clock_);
  // A timestamp ahead of the clock is refused before any entry is touched.
  if (timestamp > now) return {0, 0, make_error_code(timestamp_tracker_errc::out_of_order)};
  const std::int64_t elapsed = now - timestamp;
  std::lock_guard lock(mutex_);
  // With entries at 100, 200 and 300, finishing 200 erases 100 and returns the value of 200, which
  // itself stays until a later call removes it. Finishing 250 erases 100 and 200, stops at 300 and
  // reports that nothing was found.
  auto found = entries_.lower_bound(Entry{0, timestamp});
  entries_.erase(entries_.begin(), found);
  if (found == entries_.end()) return {elapsed, 0, make_error_code(timestamp_tracker_errc::entry_not_found)};
  if (found->timestamp != timestamp) {
    VELMORA_PLOG(error) << "Mismatch looking for : " << timestamp << " but found : " << found->timestamp;
    return {elapsed, 0, make_error_code(timestamp_tracker_errc::entry_not_found)};
  }
  return {elapsed, found->value, {}};
}

std::size_t GraphTimestampTracker::size() {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

GraphTimestampTrackerCollection::GraphTimestampTrackerCollection(const platform::Clock& clock) : clock_(&clock) {
  for (std::size_t i = 0; i < kTrackerChannelCount; ++i) {
    // The cast needs the channels to be numbered from 0 without gaps; a channel left out here is
    // answered with invalid_arguments.
    trackers_.emplace(static_cast<TrackerChannel>(i), std::make_unique<GraphTimestampTracker>(*clock_));
  }
}

std::error_code GraphTimestampTrackerCollection::start_tracking(TrackerChannel channel, std::int64_t value,
                                                                std::int64_t timestamp) {
  auto tracker = trackers_.find(channel);
  if (tracker == trackers_.end()) return make_error_code(timestamp_tracker_errc::invalid_arguments);
  return tracker->second->start_tracking(value, timestamp);
}

std::error_code GraphTimestampTrackerCollection::start_tracking(const std::vector<TrackerChannel>& channels,
                                                                std::int64_t value, std::int64_t timestamp) {
  for (TrackerChannel channel : channels) {
    // Stops at the first error; channels handled before it keep their new entry.
    if (std::error_code error = start_tracking(channel, value, timestamp)) return error;
  }
  return {};
}

GraphTrackingResult GraphTimestampTrackerCollection::finish_tracking(TrackerChannel channel,
                                                                     std::int64_t timestamp) {
  // Used only when the channel is unknown; otherwise the tracker reads the clock again for its own
  // result.
  const std::int64_t elapsed = steady_microsecond_count(*clock_) - timestamp;
  auto tracker = trackers_.find(channel);
  if (tracker == trackers_.end()) {
    const std::error_code error = make_error_code(timestamp_tracker_errc::invalid_arguments);
    VELMORA_PLOG(error) << "TimestampTrackerCollection::finish_tracking error message : " << error.message();
    return {elapsed, 0, error};
  }
  GraphTrackingResult result = tracker->second->finish_tracking(timestamp);
  if (result.error) {
    VELMORA_PLOG(error) << "tracker->finish_tracking returned error message : " << result.error.message() << "\n"
                        << "tracker_id : " << tracker_channel_name(channel) << " velmora_timestamp : " << timestamp;
    result.value = 0;
  }
  return result;
}

}  // namespace velmora::utils::time
