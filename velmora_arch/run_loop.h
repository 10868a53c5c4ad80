// The processor's process-wide shutdown machinery: the running flag, the
// shutdown runner with its shutdown task, the shutdown request, and the
// processor loop that ends the compositor's task loop once the flag is clear.
//
// The flag starts set and is cleared once, by the shutdown task or by the
// heartbeat monitor, each through clear_running_and_stop. A stop that runs
// through it is counted before the flag is cleared, and the processor loop
// ends the compositor's loop only when no such stop is running: the graph
// that drains inside the stop may still wait for rendering that only the
// compositor's loop performs.
//
// Thread safety: every operation may be called from any thread, except that
// set_stop and start_runner belong to start-up and stop_runner to the end of
// main (never from the shutdown runner's own thread).
#ifndef VELMORA_ARCH_RUN_LOOP_H_
#define VELMORA_ARCH_RUN_LOOP_H_

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

#include "common/task_runner/task_runner.h"
#include "platform/clock.h"

namespace velmora {

// The processor loop's wait for a heartbeat time-out in seconds: 5 to 10
// seconds (0 and anything below 5 give 5).
std::chrono::seconds processor_loop_wait(std::int32_t heartbeat_timeout);

class ProcessorShutdown {
 public:
  // The processor loop's timed waits run on `clock`, which outlives this.
  explicit ProcessorShutdown(const platform::Clock& clock = platform::Clock::real()) : clock_(&clock) {}
  // Stops the shutdown runner when it still runs.
  ~ProcessorShutdown();
  ProcessorShutdown(const ProcessorShutdown&) = delete;
  ProcessorShutdown& operator=(const ProcessorShutdown&) = delete;

  bool running() const { return running_.load(); }

  // The controller's stop, run by the shutdown task. Set before the first
  // request; without one the task only clears the flag.
  void set_stop(std::function<void()> stop);
  // Starts the shutdown runner on a thread of its own.
  void start_runner();
  // Runs the shutdown tasks already requested, then ends the runner.
  void stop_runner();

  // Logs the reason and posts the shutdown task; returns at once. Repeated
  // requests run the task again, in order; a later run changes nothing.
  void request_shutdown(const std::string& reason);

  // Clears the flag and runs `stop`, counted as a running stop from before
  // the flag is cleared until `stop` returns (or throws).
  void clear_running_and_stop(const std::function<void()>& stop);

  // Wakes the processor loop.
  void notify_processor_loop();

  // The first cause of the shutdown: a request's reason, or what the
  // heartbeat monitor notes; later ones are not kept. Empty while none.
  // The program names it in its last line on standard error, which the
  // client's process manager quotes when it relaunches the processor.
  void note_cause(const std::string& cause);
  std::string cause() const;

  // The processor loop's body: waits until the flag is clear and no stop is
  // running, then calls `stop_compositor_loop` and returns. `wait` is read
  // under the loop's lock right before every wait. A wake by notification with the flag
  // clear is logged ("Processor loop woken up.").
  void run_processor_loop(const std::function<std::chrono::milliseconds()>& wait,
                          const std::function<void()>& stop_compositor_loop);

 private:
  void shutdown_task();
  // Returns once no clear_running_and_stop is inside its stop.
  void wait_for_running_stops();

  std::atomic<bool> running_{true};
  std::function<void()> stop_;  // set at start-up, read by the shutdown task

  const platform::Clock* clock_;
  std::mutex loop_mutex_;  // the processor loop's wait
  std::condition_variable loop_cv_;
  std::atomic<bool> loop_notified_{false};  // set by notify_processor_loop

  mutable std::mutex cause_mutex_;
  std::string cause_;  // guarded by cause_mutex_

  std::mutex stops_mutex_;
  std::condition_variable stops_done_;
  int stops_running_ = 0;  // guarded by stops_mutex_

  parlune::tasks::TaskRunner runner_;
};

// Ends the loop that `runner` runs on a caller's thread (start(false)) once
// the tasks queued before this call have run. The stop goes through the
// queue, so it holds also when the loop has not started yet: a shutdown that
// comes before the main thread enters the compositor's loop still ends it.
// REQUIRES: the runner's loop is never run on a thread of its own.
void end_task_loop(parlune::tasks::TaskRunner& runner);

// The one instance of the process.
ProcessorShutdown& processor_shutdown();
// processor_shutdown().running().
bool processor_running();
// processor_shutdown().request_shutdown(reason).
void request_shutdown(const std::string& reason);

}  // namespace velmora

#endif  // VELMORA_ARCH_RUN_LOOP_H_
