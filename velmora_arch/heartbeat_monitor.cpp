#include "velmora_arch/heartbeat_monitor.h"

#include <string>
#include <utility>

#include "velmora/utils/logging/log.h"

namespace velmora {

HeartbeatMonitor::HeartbeatMonitor(HeartbeatWatch& watch, ProcessorShutdown& shutdown, std::function<void()> stop,
                                   platform::Clock& clock)
    : watch_(watch), shutdown_(shutdown), stop_(std::move(stop)), clock_(clock) {}

HeartbeatMonitor::~HeartbeatMonitor() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    quit_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void HeartbeatMonitor::set_rate_line(std::function<void(std::int64_t)> rate_line) {
  rate_line_ = std::move(rate_line);
}

void HeartbeatMonitor::start() {
  if (thread_.joinable()) return;
  thread_ = std::thread([this] { run(); });
}

void HeartbeatMonitor::run() {
  while (true) {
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
    std::unique_lock<std::mutex> lock(mutex_);
    if (clock_.wait_for(lock, wake_, HeartbeatWatch::monitor_period(timeout), [this] { return quit_; })) return;
  }
}

}  // namespace velmora
