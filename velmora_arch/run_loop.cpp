#include "velmora_arch/run_loop.h"

#include <algorithm>
#include <utility>

#include "velmora/utils/logging/log.h"

namespace velmora {

std::chrono::seconds processor_loop_wait(std::int32_t heartbeat_timeout) {
  return std::chrono::seconds(std::clamp<std::int32_t>(heartbeat_timeout, 5, 10));
}

ProcessorShutdown::~ProcessorShutdown() { runner_.stop(); }

void ProcessorShutdown::set_stop(std::function<void()> stop) { stop_ = std::move(stop); }

void ProcessorShutdown::start_runner() { runner_.start(true); }

void ProcessorShutdown::stop_runner() { runner_.stop(); }

void ProcessorShutdown::note_cause(const std::string& cause) {
  std::lock_guard<std::mutex> lock(cause_mutex_);
  if (cause_.empty()) cause_ = cause;
}

std::string ProcessorShutdown::cause() const {
  std::lock_guard<std::mutex> lock(cause_mutex_);
  return cause_;
}

void ProcessorShutdown::request_shutdown(const std::string& reason) {
  VELMORA_PLOG(info) << "Shutting down velmora due to: " << reason;
  note_cause(reason);
  runner_.post([this] { shutdown_task(); });
}

void ProcessorShutdown::shutdown_task() {
  VELMORA_PLOG(info) << "Running the shutdown lambda callback";
  clear_running_and_stop(stop_);
  notify_processor_loop();
}

void ProcessorShutdown::clear_running_and_stop(const std::function<void()>& stop) {
  {
    std::lock_guard<std::mutex> lock(stops_mutex_);
    ++stops_running_;
  }
  struct Done {
    ProcessorShutdown* self;
    ~Done() {
      {
        std::lock_guard<std::mutex> lock(self->stops_mutex_);
        --self->stops_running_;
      }
      self->stops_done_.notify_all();
    }
  } done{this};
  running_.store(false);
  if (stop) stop();
}

void ProcessorShutdown::notify_processor_loop() {
  // Passing through the loop's mutex orders this wake after the loop's test
  // of the flag, so a loop that found the flag set is already waiting and
  // the wake is not lost.
  loop_notified_.store(true);
  { std::lock_guard<std::mutex> lock(loop_mutex_); }
  loop_cv_.notify_all();
}

void ProcessorShutdown::wait_for_running_stops() {
  std::unique_lock<std::mutex> lock(stops_mutex_);
  stops_done_.wait(lock, [this] { return stops_running_ == 0; });
}

void ProcessorShutdown::run_processor_loop(const std::function<std::chrono::milliseconds()>& wait,
                                           const std::function<void()>& stop_compositor_loop) {
  VELMORA_PLOG(info) << "Begin processor loop.";
  {
    std::unique_lock<std::mutex> lock(loop_mutex_);
    while (running_.load()) {
      const bool woken = clock_->wait_for(lock, loop_cv_, wait(), [this] { return loop_notified_.load(); });
      if (woken) loop_notified_.store(false);
      if (woken && !running_.load()) {
        VELMORA_PLOG(info) << "Processor loop woken up.";
        break;
      }
    }
  }
  wait_for_running_stops();
  stop_compositor_loop();
}

void end_task_loop(parlune::tasks::TaskRunner& runner) {
  // TaskRunner::stop posts its stop task only while the loop runs; before the
  // loop starts it would do nothing and the loop, once entered, would never
  // end. Run as a task, the stop finds the loop running.
  runner.post([&runner] { runner.stop(); });
}

ProcessorShutdown& processor_shutdown() {
  static ProcessorShutdown instance;
  return instance;
}

bool processor_running() { return processor_shutdown().running(); }

void request_shutdown(const std::string& reason) { processor_shutdown().request_shutdown(reason); }

}  // namespace velmora
