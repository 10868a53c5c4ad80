/*
 * Holds the parts of the trackers that need no template: the error category with its messages, the
 * conversion from enumerator to std::error_code, and the clock reading in whole microseconds.
 */
#include "velmora/utils/time/timestamp_tracker.h"

#include "platform/clock.h"

#include <string>

namespace velmora::utils::time {
namespace {

class TimestampTrackerCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "timestamp_tracker_error"; }
  std::string message(int code) const override {
    switch (static_cast<timestamp_tracker_errc>(code)) {
      case timestamp_tracker_errc::invalid_arguments:
        return "Timestamp Tracker - Invalid arguments passed to function.";
      case timestamp_tracker_errc::entry_not_found:
        return "Timestamp Tracker - Entry not found in tracker queue.";
      case timestamp_tracker_errc::out_of_order:
        return "Timestamp Tracker - Timestamps received out of order. Tracked timestamps must monotonically "
               "increase.";
    }
    // Reached for a code that matches no enumerator, since an error_code can be built from any
    // int.
    return "unknown timestamp tracker error";
  }
};

}  // namespace

const std::error_category& timestamp_tracker_error() {
  // Built once on first use, even with several threads calling. Error codes compare their
  // categories by address, so a second instance would make equal codes differ.
  static const TimestampTrackerCategory category;
  return category;
}

std::error_code make_error_code(timestamp_tracker_errc code) {
  return {static_cast<int>(code), timestamp_tracker_error()};
}

MicrosecondTime steady_microseconds(const platform::Clock& clock) {
  // The cast truncates: 1999 ns becomes 1 us.
  return std::chrono::time_point_cast<std::chrono::microseconds>(clock.steady_now());
}

}  // namespace velmora::utils::time
