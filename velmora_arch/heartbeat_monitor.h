// The heartbeat monitor: a task that wakes every HeartbeatWatch period
// (2 seconds while the time-out is 0) and, once the controller side's
// heartbeat is lost, clears the running flag and stops the controller through
// ProcessorShutdown::clear_running_and_stop, so that the processor loop
// waits for that stop before it ends the compositor's loop. The processor
// loop is not notified; its next timed wake finds the flag clear. The thread
// ends at its first wake after the flag is clear.
//
// Each wake is a delayed task on the monitor's own task runner, posted by the
// wake before it. The runner's thread is joined, never left behind: the
// destructor drops the next wake and joins (waiting for a wake that runs,
// with its stop). REQUIRES: not destroyed on the monitor's own thread (from
// `stop`); `watch`, `shutdown` and `clock` outlive the monitor. The wakes and
// the loss are timed on `clock`.
#ifndef VELMORA_ARCH_HEARTBEAT_MONITOR_H_
#define VELMORA_ARCH_HEARTBEAT_MONITOR_H_

#include <cstdint>
#include <functional>

#include "common/task_runner/task_runner.h"
#include "platform/clock.h"
#include "velmora_arch/heartbeat_watch.h"
#include "velmora_arch/run_loop.h"

namespace velmora {

class HeartbeatMonitor {
 public:
  HeartbeatMonitor(HeartbeatWatch& watch, ProcessorShutdown& shutdown, std::function<void()> stop,
                   const platform::Clock& clock = platform::Clock::real());
  ~HeartbeatMonitor();
  HeartbeatMonitor(const HeartbeatMonitor&) = delete;
  HeartbeatMonitor& operator=(const HeartbeatMonitor&) = delete;

  // Called at every wake while running, with the time-out, before the loss
  // is looked at (the heartbeat rate line). Set before start.
  void set_rate_line(std::function<void(std::int64_t)> rate_line);
  // Starts the wakes once; the first one runs at once.
  void start();

 private:
  // One wake; posts the next one while the flag is set.
  void wake();

  HeartbeatWatch& watch_;
  ProcessorShutdown& shutdown_;
  std::function<void()> stop_;
  const platform::Clock& clock_;
  std::function<void(std::int64_t)> rate_line_;
  bool started_ = false;  // start() belongs to one thread
  parlune::tasks::TaskRunner runner_;
};

}  // namespace velmora

#endif  // VELMORA_ARCH_HEARTBEAT_MONITOR_H_
