/*
 * Keeps the last beat and the time-out as whole seconds in atomics, and derives loss and both
 * periods by integer arithmetic.
 */
#include "velmora_arch/heartbeat_watch.h"

#include <algorithm>

namespace velmora {
namespace {

std::int64_t whole_seconds(HeartbeatWatch::Clock::time_point time) {
  return std::chrono::duration_cast<std::chrono::seconds>(time.time_since_epoch()).count();
}

}  // namespace

HeartbeatWatch::HeartbeatWatch(Clock::time_point now) : last_second_(whole_seconds(now)) {}

void HeartbeatWatch::beat(Clock::time_point now) { last_second_.store(whole_seconds(now)); }

bool HeartbeatWatch::lost(Clock::time_point now) const {
  const std::int64_t timeout = timeout_.load();
  // The comparison is strict: with a time-out of 5 and a beat in second 100, second 105 is not yet
  // lost and second 106 is.
  return timeout > 0 && whole_seconds(now) - last_second_.load() > timeout;
}

std::chrono::seconds HeartbeatWatch::monitor_period(std::int64_t timeout) {
  return std::chrono::seconds(std::max<std::int64_t>(2, timeout / 2));
}

std::int64_t HeartbeatWatch::log_period(std::int64_t timeout) {
  // The rate log counts in 32 bits, as the time-out arrives.
  return std::max<std::int32_t>(5, static_cast<std::int32_t>(timeout / 2));
}

}  // namespace velmora
