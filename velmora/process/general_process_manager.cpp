/*
 * Keeps one child program alive: a launch builds a process with its observer, an end report posts
 * a delayed relaunch to a worker, and that relaunch destroys the old process before launching the
 * next. Two numbers filter stale requests: the generation, moved on by a stop or new start, and
 * the instance, moved on by each relaunch. End reports arrive on the process library's waiter
 * thread and do not take mutex_ here, because relaunch and stop hold it while they wait for that
 * thread. The other mutexes are held briefly, one at a time, for the state they guard.
 */
#include "velmora/process/general_process_manager.h"

#include <stdexcept>

#include "common/task_runner/reaper.h"
#include "common/task_runner/task_runner.h"
#include "platform/clock.h"
#include "platform/text.h"
#include "velmora/process/process_error.h"
#include "velmora_comms/controller/comms_log.h"

namespace velmora {
namespace {

std::wstring widen(const std::string& text) {
  return platform::text::utf8_to_wide(text).value_or(std::wstring());
}

// Exceptions of the process library (text that is not UTF-8, file-system and
// thread errors) become error codes: the manager's operations raise none.
template <typename Launch>
std::error_code guarded_launch(Launch&& launch) {
  try {
    return launch();
  } catch (const std::range_error&) {
    return std::make_error_code(std::errc::illegal_byte_sequence);
  } catch (const std::system_error& e) {
    // File-system exceptions derive from std::system_error, so they arrive here too and keep their
    // own code.
    return e.code();
  }
}

}  // namespace

GeneralProcessManager::GeneralProcessManager() : GeneralProcessManager(platform::Clock::real()) {}

// The process library gets the same clock, so back-off delays and the bounded stop waits advance
// together under a fake one.
GeneralProcessManager::GeneralProcessManager(platform::Clock& clock)
    : clock_(&clock),
      process_manager_(ProcessManager::create(clock)),
      restart_worker_(std::make_unique<parlune::tasks::TaskRunner>()) {
  restart_worker_->start(true);
}

GeneralProcessManager::~GeneralProcessManager() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stop_locked();
  }
  // stop_locked moves the generation on only when started, so this second bump makes sure that a
  // waiting relaunch wakes and the worker can finish.
  bump_generation();
  // Queued relaunches find the manager gone (they hold it weakly) and end.
  restart_worker_->stop();
  // Comes after the worker has stopped, so no relaunch can register another process behind it.
  // With false, a child that still runs is stopped, not waited for.
  process_manager_->destroy_all(false);
}

// The base gives no arguments, which Process::start answers with invalid_argument, so a class that
// wants a child must override this.
std::vector<std::string> GeneralProcessManager::build_command_line() { return {}; }

std::unordered_map<std::wstring, std::wstring> GeneralProcessManager::environment_overrides() { return {}; }

std::string GeneralProcessManager::log_path_for(std::optional<std::int32_t>) { return {}; }

std::string GeneralProcessManager::crash_dump_path_for(std::optional<std::int32_t>) { return {}; }

// Also resets the next delay, so the new sequence begins at once; a relaunch already waiting keeps
// the delay it was posted with.
void GeneralProcessManager::set_restart_backoff(std::chrono::milliseconds initial, std::chrono::milliseconds max) {
  std::lock_guard<std::mutex> lock(delay_mutex_);
  initial_delay_ = initial;
  max_delay_ = max;
  next_delay_ = initial;
}

std::error_code GeneralProcessManager::start_process(const std::string& executable_path,
                                                     const std::string& working_directory) {
  executable_path_ = executable_path;
  working_directory_ = working_directory;
  return start();
}

std::error_code GeneralProcessManager::start() {
  if (started_) return make_process_error(process_error::already_running);
  if (executable_path_.empty()) return make_process_error(process_error::no_executable);
  started_ = true;
  // Invalidates relaunches requested during an earlier run, so they cannot replace the child
  // launched below.
  bump_generation();
  // Set before the launch because the launched handler runs inside it and may report this number.
  instance_ = 1;
  {
    std::lock_guard<std::mutex> lock(delay_mutex_);
    next_delay_ = initial_delay_;
  }
  // A child object of an earlier run that ended by itself is still registered.
  process_manager_->destroy_all(true);
  return guarded_launch([this] { return launch_locked(false); });
}

std::error_code GeneralProcessManager::launch_locked(bool /*relaunch*/) {
  auto process = create_process();
  auto observer = create_observer(process);
  {
    // Published before start: the launched handler runs inside start, and a child that ends at
    // once makes the waiter thread look up this observer for its error text.
    std::lock_guard<std::mutex> lock(process_mutex_);
    process_ = process;
    observer_ = observer;
  }
  return process->start();
}

std::shared_ptr<Process> GeneralProcessManager::create_process() {
  const std::vector<std::string> arguments = build_command_line();
  auto process = process_manager_->create_process(0);
  process->set_working_directory(working_directory_);
  process->set_arguments(arguments);
  auto variables = environment_overrides();
  // Written after the overrides, so these three replace entries of the same name from a derived
  // class.
  variables[widen("MTL_DEBUG_LAYER_ERROR_MODE")] = widen("nslog");
  variables[widen("MTL_DEBUG_LAYER")] = widen("0");
  variables[widen("MTL_SHADER_VALIDATION")] = widen("0");
  process->set_environment(inherit, variables);  // the parent's own values win
  return process;
}

std::shared_ptr<ProcessObserver> GeneralProcessManager::create_observer(const std::shared_ptr<Process>& process) {
  auto observer = process_manager_->create_observer(process, capture_stderr);
  // Weak, since the manager owns the process library that holds these handlers, and a strong
  // reference would form a cycle. It is empty until a shared pointer owns the manager, so a launch
  // from a constructor would get handlers that do nothing.
  std::weak_ptr<GeneralProcessManager> weak = weak_from_this();
  observer->set_launched_handler([weak] {
    // Declared before self and so destroyed after it: if self is the last reference, the
    // destruction starts inside the scope and goes to the reaper.
    InternalCallScope scope;
    if (auto self = weak.lock()) {
      {
        std::lock_guard<std::mutex> lock(self->delay_mutex_);
        self->last_launch_ = self->clock_->steady_now();
      }
      self->on_launched();
    }
  });
  observer->set_error_handler([weak](int code, std::string message) {
    InternalCallScope scope;
    if (auto self = weak.lock()) self->on_error_exit(code, message);
  });
  observer->set_exit_handler([weak] {
    InternalCallScope scope;
    if (auto self = weak.lock()) self->on_exit();
  });
  return observer;
}

std::shared_ptr<ProcessObserver> GeneralProcessManager::current_observer() {
  std::lock_guard<std::mutex> lock(process_mutex_);
  return observer_;
}

bool GeneralProcessManager::is_process_running() {
  std::shared_ptr<Process> process;
  {
    std::lock_guard<std::mutex> lock(process_mutex_);
    process = process_;
  }
  return process && process->is_running();
}

void GeneralProcessManager::on_launched() {
  if (first_launch_ && started_callback_) {
    first_launch_ = false;
    started_callback_();
  } else if (restarted_callback_) {
    restarted_callback_(instance_, std::error_code());
  }
}

namespace {

// The last line of the child's standard error that holds text, cut short.
std::string last_line(const std::string& text) {
  const std::size_t end = text.find_last_not_of(" \t\r\n");
  if (end == std::string::npos) return std::string();
  // For "boot ok\nbad map\r\n" the last text character is at 14 and the newline before it at 7, so
  // the line is characters 8 to 14, "bad map".
  const std::size_t newline = text.rfind('\n', end);
  const std::size_t begin = newline == std::string::npos ? 0 : newline + 1;
  std::string line = text.substr(begin, end + 1 - begin);
  constexpr std::size_t kMost = 300;
  if (line.size() > kMost) line = line.substr(0, kMost) + "...";
  return line;
}

// Why the child of an end report is gone, in words.
std::string end_cause(std::int32_t code, const std::string& stderr_text) {
  std::string cause;
  if (code == 0) {
    cause = "the process ended by itself with exit code 0";
  } else if (code == 2) {
    cause = "the process was killed (exit code 2)";
  } else if (code > 128 && code < 128 + 65) {
    cause = "the process died of signal " + std::to_string(code - 128) + " (exit code " + std::to_string(code) + ")";
  } else {
    cause = "the process ended with exit code " + std::to_string(code);
  }
  const std::string line = last_line(stderr_text);
  if (!line.empty()) cause += "; its last words: " + line;
  return cause;
}

}  // namespace

void GeneralProcessManager::set_relaunch_cause(std::string cause) {
  std::lock_guard<std::mutex> lock(cause_mutex_);
  relaunch_cause_ = std::move(cause);
}

void GeneralProcessManager::on_exit() {
  std::string text;
  // Reading empties the captured text, so it is taken once, before the stopped callback runs.
  if (auto observer = current_observer()) text = observer->stderr_text();
  // An end that a manual restart caused keeps the restart's own cause.
  if (!manual_restart_running_) set_relaunch_cause(end_cause(0, text));
  if (stopped_callback_) stopped_callback_(instance_, std::error_code());
  schedule_restart();
}

void GeneralProcessManager::on_error_exit(std::int32_t code, const std::string& /*message*/) {
  std::string text;
  if (auto observer = current_observer()) text = observer->stderr_text();
  if (!manual_restart_running_) set_relaunch_cause(end_cause(code, text));
  if (stopped_callback_) {
    // Lives for the call only; the callback must not keep the code.
    const process_error category(text);
    stopped_callback_(instance_, std::error_code(code, category));
  }
  schedule_restart();
}

void GeneralProcessManager::bump_generation() {
  {
    std::lock_guard<std::mutex> lock(delay_mutex_);
    // Changed under the mutex although atomic: otherwise a waiter could test the old value, miss
    // the notification and sleep out its full delay.
    generation_++;
  }
  delay_cv_.notify_all();
}

std::chrono::milliseconds GeneralProcessManager::next_restart_delay() {
  std::lock_guard<std::mutex> lock(delay_mutex_);
  // A child that stayed up for the longest delay starts the sequence again.
  if (clock_->steady_now() - last_launch_ >= max_delay_) next_delay_ = initial_delay_;
  const auto delay = next_delay_;
  // Returns the current delay and stores the doubled one: with the defaults 100, 200, 400 and so
  // on to 25600 ms, then 30000, since 51200 is capped.
  next_delay_ = std::min(next_delay_ * 2, max_delay_);
  return delay;
}

void GeneralProcessManager::schedule_restart() {
  if (!started_ || manual_restart_running_) return;
  request_restart(next_restart_delay(), instance_);
}

void GeneralProcessManager::request_restart(std::chrono::milliseconds delay, std::int32_t instance) {
  // Read when the request is made, not when the task runs, so a stop in between is noticed.
  const std::uint64_t generation = generation_.load();
  std::weak_ptr<GeneralProcessManager> weak = weak_from_this();
  // The raw pointer serves only the wait; it stays valid because the destructor stops the worker
  // before the members go.
  restart_worker_->post([this, weak, delay, generation, instance] {
    if (delay.count() > 0) {
      // Held weakly while waiting: an owner that lets go is not kept waiting,
      // and a stop or a new start ends the wait.
      std::unique_lock<std::mutex> lock(delay_mutex_);
      clock_->wait_for(lock, delay_cv_, delay, [&] { return generation_.load() != generation; });
    }
    InternalCallScope scope;
    if (auto self = weak.lock()) self->restart(generation, instance);
  });
}

void GeneralProcessManager::restart(std::uint64_t generation, std::int32_t instance) {
  std::lock_guard<std::mutex> lock(mutex_);
  // A relaunch requested before a stop or a new start, or one that another
  // request already made for the same ended child, does nothing.
  if (!started_ || generation_.load() != generation || instance_.load() != instance) return;
  comms::comms_log("Handling destruction of instance ", instance_.load());
  std::string cause;
  {
    std::lock_guard<std::mutex> cause_lock(cause_mutex_);
    // Taken out, not copied, so a later relaunch cannot log an old cause.
    cause = std::exchange(relaunch_cause_, std::string());
  }
  comms::comms_log("Relaunching the process after instance ", instance_.load(), ": ",
                   cause.empty() ? std::string("cause not known") : cause);
  std::shared_ptr<Process> old;
  {
    std::lock_guard<std::mutex> process_lock(process_mutex_);
    old = process_;
  }
  // Joins the old waiter thread, so its end report is over before the instance number changes.
  if (old) process_manager_->destroy_process(old);
  instance_++;
  const std::error_code ec = guarded_launch([this] { return launch_locked(true); });
  if (!ec) {
    failed_launches_ = 0;
    return;
  }
  ++failed_launches_;
  comms::comms_log("Failed to start the process during restart: ", ec.message());
  if (failed_launches_ > 1) {
    comms::comms_log("The process failed to launch ", failed_launches_, " times in a row; retrying");
  }
  if (restarted_callback_) restarted_callback_(instance_, ec);
  // A failed launch produces no end report, so the retry has to be requested here, under the new
  // instance number.
  request_restart(next_restart_delay(), instance_);
}

ProcessResult GeneralProcessManager::manual_restart() {
  ProcessResult result{0, {}};
  if (!started_) {
    result.error = make_process_error(process_error::not_started);
    return result;
  }
  if (!is_process_running()) return result;
  std::lock_guard<std::mutex> lock(mutex_);
  std::shared_ptr<Process> process;
  {
    std::lock_guard<std::mutex> process_lock(process_mutex_);
    process = process_;
  }
  {
    std::lock_guard<std::mutex> cause_lock(cause_mutex_);
    if (relaunch_cause_.empty()) relaunch_cause_ = "manual restart";
  }
  // While this is set, the end report neither replaces the cause nor schedules a relaunch, leaving
  // the single request below.
  manual_restart_running_ = true;
  result = process->stop();
  // Bounded: a child that does not end must not hold the manager for ever.
  if (!process->wait_exit_status_for(kStopWaitLimit)) {
    comms::comms_log("Process did not report its end within ", kStopWaitLimit.count(),
                     " ms of the stop; restarting anyway");
  }
  manual_restart_running_ = false;
  comms::comms_log("Starting manual restart");
  {
    std::lock_guard<std::mutex> delay_lock(delay_mutex_);
    next_delay_ = initial_delay_;
  }
  // Checked again because a stop may have run before mutex_ was taken. The relaunch goes to the
  // worker, as restart needs the mutex_ held here.
  if (started_) request_restart(std::chrono::milliseconds(0), instance_);
  return result;
}

ProcessResult GeneralProcessManager::stop() {
  std::lock_guard<std::mutex> lock(mutex_);
  return stop_locked();
}

// Expects mutex_ to be held by the caller.
ProcessResult GeneralProcessManager::stop_locked() {
  ProcessResult result{0, {}};
  if (!started_) return result;
  // Cleared before the child is stopped, so its end report finds the manager not started and
  // schedules nothing.
  started_ = false;
  bump_generation();
  std::shared_ptr<Process> process;
  {
    std::lock_guard<std::mutex> process_lock(process_mutex_);
    process = process_;
  }
  if (process && process->is_running()) {
    result = process->stop();
    instance_ = 0;
    first_launch_ = true;
    // Bounded inside the library: a child that does not end is left to its
    // waiter thread after a time, with a log line.
    process_manager_->destroy_all(true);
  }
  return result;
}

}  // namespace velmora
