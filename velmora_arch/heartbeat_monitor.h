// The heartbeat monitor: a thread that wakes every HeartbeatWatch period
// (2 seconds while the time-out is 0) and, once the controller side's
// heartbeat is lost, clears the running flag and stops the controller through
// ProcessorShutdown::clear_running_and_stop, so that the processor loop
// waits for that stop before it ends the compositor's loop. The processor
// loop is not notified; its next timed wake finds the flag clear. The thread
// ends at its first wake after the flag is clear.
//
// The thread is joined, never left behind: the destructor wakes it and
// joins. REQUIRES: not destroyed on the monitor's own thread (from `stop`);
// `watch`, `shutdown` and `clock` outlive the monitor. The wakes and the loss
// are timed on `clock`.
#ifndef VELMORA_ARCH_HEARTBEAT_MONITOR_H_
#define VELMORA_ARCH_HEARTBEAT_MONITOR_H_

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>

#include "platform/clock.h"
#include "velmora_arch/heartbeat_watch.h"
#include "velmora_arch/run_loop.h"

namespace velmora {

class HeartbeatMonitor {
 public:
  HeartbeatMonitor(HeartbeatWatch& watch, ProcessorShutdown& shutdown, std::function<void()> stop,
                   platform::Clock& clock = platform::Clock::real());
  ~HeartbeatMonitor();
  HeartbeatMonitor(const HeartbeatMonitor&) = delete;
  HeartbeatMonitor& operator=(const HeartbeatMonitor&) = delete;

  // Called at every wake while running, with the time-out, before the loss
  // is looked at (the heartbeat rate line). Set before start.
  void set_rate_line(std::function<void(std::int64_t)> rate_line);
  // Starts the thread once.
  void start();

 private:
  void run();

  HeartbeatWatch& watch_;
  ProcessorShutdown& shutdown_;
  std::function<void()> stop_;
  platform::Clock& clock_;
  std::function<void(std::int64_t)> rate_line_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool quit_ = false;  // guarded by mutex_
  std::thread thread_;
};

}  // namespace velmora

#endif  // VELMORA_ARCH_HEARTBEAT_MONITOR_H_
