/*
 * Launches child processes, collects their output and reports their end to observers. A manager
 * makes and registers processes and attaches observers; start launches the child and gives it a
 * waiter thread, which stores the exit code, hands the captured output to the observers and calls
 * their handlers. Only then does the exit count as handled, which is what stop, the exit-status
 * waits and destroy wait for. The manager's processes_mutex_ guards the registry and the waiter
 * threads, observers_mutex_ the observers and their handler calls, and each process's state_mutex_
 * goes with its exit state. A process must be destroyed through its manager to leave the registry.
 */
#include "velmora/process/details/process_mgr_impl.h"

#include <algorithm>
#include <cassert>
#include <cstdlib>
#include <optional>
#include <stdexcept>

#include "common/task_runner/reaper.h"
#include "platform/no_destructor.h"
#include "platform/process.h"
#include "platform/text.h"
#include "velmora/process/details/process_runner.h"
#include "velmora_comms/controller/comms_log.h"
#include "velmora_comms/controller/velmora_error.h"

namespace velmora {
namespace {

constexpr const char* kNonZeroExitText = "Process exited with a non-zero code";

// Tells a second start apart from system errors; the message is the same whatever the code.
class ProcessStartedCategory : public std::error_category {
 public:
  const char* name() const noexcept override { return "ProcessStarted"; }
  std::string message(int) const override { return "Process already started"; }
};

class ProcessDestroyedCategory : public std::error_category {
 public:
  const char* name() const noexcept override { return "ProcessDestroyed"; }
  std::string message(int) const override { return "Process destroyed"; }
};

// Sets the process's exit as handled when it goes out of scope, also while an
// exception of a handler passes.
class ExitHandledGuard {
 public:
  ExitHandledGuard(std::atomic<bool>& exited, std::mutex& mutex, std::condition_variable& cv)
      : exited_(exited), mutex_(mutex), cv_(cv) {}
  // Leaves the exit as it is (a launch that succeeded).
  void dismiss() { armed_ = false; }
  ~ExitHandledGuard() {
    if (!armed_) return;
    {
      // Set under the mutex, since a waiter that has just found exited_ false and is about to
      // sleep would otherwise miss the notification.
      std::lock_guard<std::mutex> lock(mutex_);
      exited_ = true;
    }
    cv_.notify_all();
  }

 private:
  std::atomic<bool>& exited_;
  std::mutex& mutex_;
  std::condition_variable& cv_;
  bool armed_ = true;
};

}  // namespace

const std::error_category& process_started_category() {
  // An error_code keeps only a pointer to its category and compares it by address, so there is one
  // instance and it is never destroyed, not even at program exit.
  static const parlune::NoDestructor<ProcessStartedCategory> category;
  return *category;
}

const std::error_category& process_destroyed_category() {
  static const parlune::NoDestructor<ProcessDestroyedCategory> category;
  return *category;
}

// --- launch helpers ---

std::wstring to_wide(const std::string& text) {
  auto wide = platform::text::utf8_to_wide(text);
  // Bad text leaves as an exception, not as an error code, so start() can throw as well as return
  // an error.
  if (!wide) throw std::range_error("bad conversion");
  return std::move(*wide);
}

std::string to_utf8(const std::wstring& text) {
  auto utf8 = platform::text::wide_to_utf8(text);
  if (!utf8) throw std::range_error("bad conversion");
  return std::move(*utf8);
}

std::vector<std::string> split(const std::string& text, char delimiter) {
  std::vector<std::string> pieces;
  std::istringstream stream(text);
  // Empty pieces in the middle are kept, one after a final delimiter is not: "a::b" gives "a", "",
  // "b", while "a:" gives just "a".
  for (std::string piece; std::getline(stream, piece, delimiter);) pieces.push_back(piece);
  return pieces;
}

// The first directory in PATH order with an executable file of that name wins. An empty path means
// that PATH is unset or nothing matched.
std::filesystem::path find_in_path(const std::string& name) {
  const char* path = std::getenv("PATH");
  if (path == nullptr) return {};
  for (const std::string& directory : split(path, ':')) {
    const std::filesystem::path candidate(directory + "/" + name);
    // Made absolute so that a relative PATH entry still names the same file whatever working
    // directory the child gets.
    if (platform::process::is_executable_file(candidate)) return std::filesystem::absolute(candidate);
  }
  return {};
}

std::unordered_map<std::wstring, std::wstring> current_environment() {
  std::unordered_map<std::wstring, std::wstring> environment;
  for (const std::string& entry : platform::process::environment_entries()) {
    // Splits at the first '=', so "A=b=c" becomes the name "A" with the value "b=c". An entry
    // without '=' is skipped, and of a repeated name the first value stays.
    const auto equals = entry.find('=');
    if (equals == std::string::npos) continue;
    environment.emplace(to_wide(entry.substr(0, equals)), to_wide(entry.substr(equals + 1)));
  }
  return environment;
}

namespace {
// Atomic because it may be replaced while other threads launch; start() loads it once, so the null
// check and the call see the same hook.
std::atomic<SpawnHook> spawn_hook{nullptr};
}  // namespace

void set_spawn_hook(SpawnHook hook) { spawn_hook.store(hook); }

// --- ProcessImpl ---

ProcessImpl::ProcessImpl(std::shared_ptr<ProcessManager> manager, int tag, platform::Clock& clock)
    : manager_(std::move(manager)), tag_(tag), clock_(clock) {}

// Defined here, where ProcessRunner is a complete type, as destroying runner_ requires.
ProcessImpl::~ProcessImpl() = default;

std::error_code ProcessImpl::start() {
  auto* manager = dynamic_cast<ProcessManagerImpl*>(manager_.get());
  assert(manager != nullptr && "ProcessImpl belongs to a ProcessManagerImpl");
  if (arguments_.empty()) return std::make_error_code(std::errc::invalid_argument);
  // Needs a process owned by a shared_ptr, as create_process makes it.
  std::shared_ptr<ProcessImpl> self = shared_from_this();
  std::shared_ptr<Process> as_process = self;
  {
    // Waiter threads of other processes may destroy processes meanwhile.
    std::lock_guard<std::mutex> lock(manager->processes_mutex_);
    if (std::find(manager->processes_.begin(), manager->processes_.end(), as_process) == manager->processes_.end()) {
      return {kProcessDestroyedCode, process_destroyed_category()};
    }
    // The entry stays from a successful launch until destroy, so a process launches once, even if
    // its child has long ended. A failed launch adds no entry and may be tried again.
    if (manager->waiter_threads_.count(as_process) != 0) return {kProcessStartedCode, process_started_category()};
  }

  bool capture_out = false;
  bool capture_err = false;
  {
    std::lock_guard<std::recursive_mutex> lock(manager->observers_mutex_);
    // One capturing observer is enough to buffer the stream for all of them. The choice is fixed
    // here: an observer added after the launch does not switch capturing on.
    for (const auto& observer : manager->observers_of(as_process)) {
      capture_out = capture_out || observer->captures_stdout();
      capture_err = capture_err || observer->captures_stderr();
    }
  }

  // Text checks first: every argument and the folder must be UTF-8.
  std::vector<std::wstring> arguments;
  // A throw from here comes before any exit state has changed.
  for (const std::string& argument : arguments_) arguments.push_back(to_wide(argument));
  const std::wstring working_directory = to_wide(working_directory_);

  // The program check decides the very file that is launched. A name with a
  // '/' is a path (relative to our current folder); a bare name is looked up
  // on PATH only, as exec does.
  const std::string& name = arguments_[0];
  std::filesystem::path program;
  if (name.find('/') != std::string::npos) {
    program = std::filesystem::absolute(std::filesystem::path(name));
    std::error_code ec;
    // With the error_code overload, a path that cannot be examined counts as missing instead of
    // throwing.
    if (!std::filesystem::is_regular_file(program, ec)) return std::make_error_code(std::errc::no_such_file_or_directory);
    if (!platform::process::is_executable_file(program)) return std::make_error_code(std::errc::permission_denied);
  } else {
    program = find_in_path(name);
    if (program.empty()) return std::make_error_code(std::errc::no_such_file_or_directory);
  }

  // The process owns the runner and the runner is given these handlers, so a strong reference in
  // them would keep the process alive for good.
  std::weak_ptr<ProcessImpl> weak = self;
  auto stdout_handler = [weak, capture_out](const char* bytes, std::size_t count) {
    if (!capture_out) return;
    if (auto process = weak.lock()) {
      std::lock_guard<std::mutex> lock(process->stdout_mutex_);
      process->stdout_buffer_.write(bytes, static_cast<std::streamsize>(count));
    }
  };
  auto stderr_handler = [weak, capture_err](const char* bytes, std::size_t count) {
    if (!capture_err) return;
    if (auto process = weak.lock()) {
      std::lock_guard<std::mutex> lock(process->stderr_mutex_);
      process->stderr_buffer_.write(bytes, static_cast<std::streamsize>(count));
    }
  };
  ProcessRunnerConfig config;
  config.buffer_size = 131072;
  config.inherit_handles = false;
  config.show_window = 10;
  // Running before the child exists: the child may act at once (a handshake
  // read on another thread) and must be seen running when it does. A launch
  // that fails takes it back.
  exited_ = false;
  ExitHandledGuard launch_failed(exited_, state_mutex_, exited_cv_);
  runner_ = std::make_unique<ProcessRunner>(program, arguments, working_directory, &environment_, stdout_handler,
                                            stderr_handler, false, std::move(config));
  // A pid of 0 marks a failed launch; the return then runs launch_failed, which sets exited_ again
  // and wakes anyone who began to wait meanwhile.
  if (runner_->pid() == 0) return runner_->launch_error();
  launch_failed.dismiss();
  if (SpawnHook hook = spawn_hook.load()) hook(*self);

  {
    std::lock_guard<std::recursive_mutex> lock(manager->observers_mutex_);
    // Runs on the starting thread before the waiter exists, so launched handlers come before the
    // exit handlers even when the child ends at once.
    for (const auto& observer : manager->observers_of(as_process)) {
      if (observer->launched_handler_) observer->launched_handler_();
    }
  }
  std::shared_ptr<ProcessManagerImpl> manager_self = manager->shared_from_this();
  // Registered before the waiter can look for itself: a destroy from its own
  // handlers waits for this lock.
  std::lock_guard<std::mutex> lock(manager->processes_mutex_);
  // The thread's own references keep the manager and the process alive until it ends, even if
  // every other owner lets go.
  manager->waiter_threads_.emplace(as_process, std::thread(&ProcessImpl::wait_for_exit, manager_self, self));
  return {};
}

void ProcessImpl::wait_for_exit(std::shared_ptr<ProcessManagerImpl> manager, std::shared_ptr<ProcessImpl> self) {
  // The waiter thread spends the child's lifetime in this call, holding no lock.
  const int code = self->runner_->exit_status();
  {
    std::lock_guard<std::mutex> lock(self->state_mutex_);
    // Stored before the exit is marked handled, so whoever sees the exit of a launched child
    // handled also finds its code. In between, the code is there while handlers still run.
    self->exit_code_ = code;
  }
  // Declared before the observers' lock and so destroyed after it: waiting threads wake once the
  // handlers have returned and observers_mutex_ is free.
  ExitHandledGuard handled(self->exited_, self->state_mutex_, self->exited_cv_);
  std::shared_ptr<Process> as_process = self;
  std::lock_guard<std::recursive_mutex> lock(manager->observers_mutex_);
  // A copy, because a handler may destroy this very process on this thread, which erases its
  // observers from the map during the loops below.
  const auto observers = manager->observers_of(as_process);
  std::string out, err;
  {
    std::lock_guard<std::mutex> out_lock(self->stdout_mutex_);
    out = self->stdout_buffer_.str();
    self->stdout_buffer_.str(std::string());
  }
  {
    std::lock_guard<std::mutex> err_lock(self->stderr_mutex_);
    err = self->stderr_buffer_.str();
    self->stderr_buffer_.str(std::string());
  }
  // Every capturing observer gets the whole text, and all get it before the first handler runs, so
  // a handler can read its observer's output.
  for (const auto& observer : observers) {
    if (observer->captures_stdout()) observer->stdout_text_ << out;
    if (observer->captures_stderr()) observer->stderr_text_ << err;
  }
  for (const auto& observer : observers) {
    // Each observer hears of the exit through one handler at most: code 3 goes to error_handler_
    // with the fixed text, code 0 to exit_handler_.
    if (code != 0) {
      if (observer->error_handler_) observer->error_handler_(code, kNonZeroExitText);
    } else if (observer->exit_handler_) {
      observer->exit_handler_();
    }
  }
}

// Does not wait; empty until the waiter has stored the child's code.
std::optional<int> ProcessImpl::stored_exit_code() {
  std::lock_guard<std::mutex> lock(state_mutex_);
  return exit_code_;
}

// Waits until the exit is handled, without limit when no timeout is given. A code that comes back
// after a timeout may belong to a child whose handlers are still running, so callers that need
// them finished must check exited_ too. After a failed launch the result is empty.
std::optional<int> ProcessImpl::wait_handled(std::optional<std::chrono::milliseconds> timeout) {
  std::unique_lock<std::mutex> lock(state_mutex_);
  auto handled = [this] { return exited_.load(); };
  if (!timeout) {
    exited_cv_.wait(lock, handled);
  } else {
    clock_.wait_for(lock, exited_cv_, *timeout, handled);  // a deadline past the clock's range saturates
  }
  return exit_code_;
}

// Asks in rising steps and returns at the first that yields an exit code, after about 750 ms of
// waiting at worst (500 + 150 + 100). A child that ends 100 ms after the forced kill returns its
// own code with kExitNotNice; one that outlasts all stages returns -1 with kExitFailed.
ProcessResult ProcessImpl::stop() {
  if (!runner_) return {-1, std::make_error_code(std::errc::no_such_process)};
  using comms::errc::velmora_errc;
  struct Stage {
    int wait_ms;
    bool force;
    std::optional<velmora_errc> error;  // none: success
  };
  constexpr Stage kStages[] = {{500, false, std::nullopt},
                               {150, true, velmora_errc::kExitNotNice},
                               {100, false, velmora_errc::kExitNotNiceOnCommand}};
  for (const Stage& stage : kStages) {
    runner_->kill(stage.force);
    if (auto code = wait_handled(std::chrono::milliseconds(stage.wait_ms))) {
      return {*code, stage.error ? make_error_code(*stage.error) : std::error_code()};
    }
  }
  return {-1, velmora_errc::kExitFailed};
}

// 0 before the first launch and after a failed one; the error is always empty.
PidResult ProcessImpl::pid() { return {runner_ ? static_cast<std::int32_t>(runner_->pid()) : 0, {}}; }

// Gives -1 when the launch failed and there is no code. Must not be called from this process's own
// exit handlers: the exit counts as handled only after they return, so the wait would not end.
int ProcessImpl::wait_exit_status() { return wait_handled(std::nullopt).value_or(-1); }

std::optional<int> ProcessImpl::wait_exit_status_for(std::chrono::milliseconds timeout) {
  // Both checks are needed: the code may already be stored while handlers run, and after a failed
  // launch the exit is handled without a code. Either case gives no value.
  if (!wait_handled(timeout) || !exited_.load()) return std::nullopt;
  return stored_exit_code();
}

void ProcessImpl::set_environment(EnvironmentMode mode,
                                  const std::unordered_map<std::wstring, std::wstring>& variables) {
  // Inheriting replaces what earlier calls had set; any other mode adds to it.
  if (mode == inherit) environment_ = current_environment();
  for (const auto& [name, value] : variables) environment_.emplace(name, value);  // present names keep theirs
}

// --- ProcessObserverImpl ---

std::string ProcessObserverImpl::stdout_text() {
  // Reading takes the text: a second call returns only what came since. The waiter delivers output
  // when the child ends, so before that the text is empty.
  if (!captures_stdout()) throw ProcessError("ProcessObserver is not capturing stdout");
  std::string text = stdout_text_.str();
  stdout_text_.str(std::string());
  return text;
}

std::string ProcessObserverImpl::stderr_text() {
  if (!captures_stderr()) throw ProcessError("ProcessObserver is not capturing stderr");
  std::string text = stderr_text_.str();
  stderr_text_.str(std::string());
  return text;
}

// --- ProcessManagerImpl ---

std::shared_ptr<ProcessManager> ProcessManager::create(platform::Clock& clock) {
  // Must be owned by a shared_ptr, since create_process and start() call shared_from_this on the
  // manager.
  return std::make_shared<ProcessManagerImpl>(clock);
}

ProcessManagerImpl::~ProcessManagerImpl() {
  // Only reachable with waiters left when their processes were never
  // destroyed; a waiter keeps the manager alive, so every one has ended but
  // the one that may be letting go of it right now, which cannot join itself.
  for (auto& [process, thread] : waiter_threads_) {
    if (!thread.joinable()) continue;
    // A thread that joins itself gets an exception from join, and a thread still joinable when
    // destroyed ends the program, so the reaper takes this one.
    if (thread.get_id() == std::this_thread::get_id()) {
      parlune::tasks::join_on_reaper(std::move(thread));
    } else {
      thread.join();
    }
  }
}

std::shared_ptr<Process> ProcessManagerImpl::create_process(int tag) {
  auto process = std::make_shared<ProcessImpl>(shared_from_this(), tag, clock_);
  std::lock_guard<std::mutex> lock(processes_mutex_);
  // From here the manager and the process hold each other; destroying the process removes this
  // entry and so breaks the cycle.
  processes_.push_back(process);
  return process;
}

std::shared_ptr<ProcessObserver> ProcessManagerImpl::create_observer(std::shared_ptr<Process> process,
                                                                     CaptureMode mode) {
  auto observer = std::make_shared<ProcessObserverImpl>(mode, process);
  std::lock_guard<std::recursive_mutex> lock(observers_mutex_);
  // The hint puts a new observer behind the earlier ones of the same process, so handlers are
  // called in the order of creation.
  observers_.emplace_hint(observers_.upper_bound(process), process, observer);
  return observer;
}

// The caller must hold observers_mutex_. The returned list shares ownership, so it stays usable
// when the map changes afterwards.
std::vector<std::shared_ptr<ProcessObserverImpl>> ProcessManagerImpl::observers_of(
    const std::shared_ptr<Process>& process) {
  std::vector<std::shared_ptr<ProcessObserverImpl>> list;
  auto [first, last] = observers_.equal_range(process);
  for (auto it = first; it != last; ++it) {
    auto observer = std::dynamic_pointer_cast<ProcessObserverImpl>(it->second);
    assert(observer && "observers are ProcessObserverImpl");
    list.push_back(std::move(observer));
  }
  return list;
}

std::error_code ProcessManagerImpl::destroy_process(std::shared_ptr<Process> process) {
  return destroy(process, false);
}

void ProcessManagerImpl::destroy_all(bool leave_running) {
  // The lock is released before each destroy, which takes the same non-recursive mutex. If another
  // thread destroys the process first, destroy reports no_such_process and the loop goes on with
  // the next.
  for (;;) {
    std::shared_ptr<Process> first;
    {
      std::lock_guard<std::mutex> lock(processes_mutex_);
      if (processes_.empty()) return;
      // A copy, because destroy works on a reference and erases the registry's own pointer on the
      // way.
      first = processes_.front();
    }
    destroy(first, leave_running);
  }
}

// Holds processes_mutex_ throughout, also while it stops the child and waits, so creating,
// starting or destroying other processes of this manager waits meanwhile. With leave_running the
// child is not stopped, but its end is still awaited up to waiter_join_timeout_.
std::error_code ProcessManagerImpl::destroy(const std::shared_ptr<Process>& process, bool leave_running) {
  std::lock_guard<std::mutex> lock(processes_mutex_);
  auto registered = std::find(processes_.begin(), processes_.end(), process);
  if (registered == processes_.end()) return std::make_error_code(std::errc::no_such_process);
  auto* impl = dynamic_cast<ProcessImpl*>(process.get());
  assert(impl != nullptr && "processes are ProcessImpl");
  auto waiter = waiter_threads_.find(process);
  // True when a handler of this process called us. Waiting for the exit to be handled would then
  // wait for ourselves.
  const bool on_own_waiter = waiter != waiter_threads_.end() && waiter->second.get_id() == std::this_thread::get_id();

  // From the process's own exit handling the child has already ended.
  if (!on_own_waiter && process->is_running() && !leave_running) process->stop();
  if (waiter != waiter_threads_.end()) {
    if (on_own_waiter) {
      parlune::tasks::join_on_reaper(std::move(waiter->second));  // it ends right after the handler returns
    } else if (impl->wait_handled(waiter_join_timeout_), impl->exited_.load()) {
      // The handlers have returned by now and the waiter has only its last releases left, so this
      // join is short.
      waiter->second.join();
    } else {
      // The child does not end; its waiter keeps what it needs alive and
      // finishes once the child ended, with no observer left to tell. The
      // reaper joins it then.
      comms::comms_log("ProcessManager: process ", impl->pid().pid, " did not exit within ",
                       waiter_join_timeout_.count(), " ms; leaving it to end on its own");
      parlune::tasks::join_on_reaper(std::move(waiter->second));
    }
    waiter_threads_.erase(waiter);
  }
  processes_.erase(std::find(processes_.begin(), processes_.end(), process));
  std::lock_guard<std::recursive_mutex> observers_lock(observers_mutex_);
  // Drops all observers of the process. A wait_for_exit already in its loops still calls the rest
  // of its own copy.
  observers_.erase(process);
  return {};
}

}  // namespace velmora
