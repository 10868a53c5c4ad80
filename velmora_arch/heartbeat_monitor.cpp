/*
 * Runs a self-renewing chain of wakes on one task runner: start posts the first, and each wake
 * checks the running flag, reports the time-out, tests for loss and posts its successor. A wake
 * that finds the flag clear posts nothing, which ends the chain.
 */
#include "velmora_arch/heartbeat_monitor.h"

#include <string>
#include <utility>

#include "velmora/utils/logging/log.h"

namespace velmora {

HeartbeatMonitor::HeartbeatMonitor(HeartbeatWatch& watch, ProcessorShutdown& shutdown, std::function<void()> stop,
                                   const platform::Clock& clock)
    : watch_(watch), shutdown_(shutdown), stop_(std::move(stop)), clock_(clock), runner_(clock) {}

HeartbeatMonitor::~HeartbeatMonitor() {
  // The next wake, not yet due, is dropped with the runner's queue; a wake
  // that runs now finishes first.
  runner_.stop();
}

void HeartbeatMonitor::set_rate_line(std::function<void(std::int64_t)> rate_line) {
  rate_line_ = std::move(rate_line);
}

void HeartbeatMonitor::start() {
  if (started_) return;
  started_ = true;
  runner_.post([this] { wake(); });
  runner_.start(true);
}

void HeartbeatMonitor::wake() {
  if (!shutdown_.running()) {
    VELMORA_PLOG(info) << "Heartbeat monitoring thread exiting.";
    return;
  }
  const std::int64_t timeout = watch_.timeout();
  if (rate_line_) rate_line_(timeout);
  if (watch_.lost(clock_.steady_now())) {
    VELMORA_PLOG(none) << "Heartbeat Lost.";
    shutdown_.note_cause("Heartbeat Lost: none for more than " + std::to_string(timeout) + " s");
    shutdown_.clear_running_and_stop(stop_);
    VELMORA_PLOG(none) << "Heartbeat monitoring thread shut down velmora_processor.";
  }
  // Also reached after a loss; the wake posted then finds the flag clear and ends the chain. A
  // time-out of 10 gives 5 seconds between wakes, worked out afresh at each one.
  runner_.post_delayed([this] { wake(); }, HeartbeatWatch::monitor_period(timeout));
}

}  // namespace velmora
