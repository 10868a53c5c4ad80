// The process library: one child program (Process), the manager that creates,
// registers and destroys processes and runs one waiter thread per started
// process (ProcessManager), and observers of one process (ProcessObserver)
// with launch, exit and error handlers and the captured output.
//
// Output is not streamed while the child runs: it is collected inside the
// process and handed to the observers that capture it once the child has
// exited, just before their exit or error handlers run.
//
// Threads: the controlling thread creates, configures, starts, stops and
// destroys (and runs the launched handlers inside `start`); the waiter thread
// of each started process runs the exit and error handlers. The calls
// create_process, start, destroy_process and destroy_all on one manager come
// from one thread at a time. Handlers are set before `start`; they must not
// throw and must not destroy processes of their own manager.
#ifndef VELMORA_PROCESS_PROCESS_H_
#define VELMORA_PROCESS_PROCESS_H_

#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <unordered_map>
#include <vector>

#include "platform/clock.h"

namespace velmora {

// The result of stopping a child: its exit code (-1 when it did not exit) and
// an error (success by default).
struct ProcessResult {
  std::int32_t exit_code = -1;
  std::error_code error;
};

struct PidResult {
  std::int32_t pid = 0;  // 0 when there is no child
  std::error_code error;
};

// Which streams an observer captures; any other value captures nothing.
enum CaptureMode : std::int32_t { capture_stdout = 1, capture_stderr = 2, capture_both = 3 };

// `inherit`: the child sees the parent's environment with the given variables
// added where the parent has no variable of that name. Any other value: the
// given variables are added to those already set on the process.
enum EnvironmentMode : std::int32_t { inherit = 1 };

class ProcessError : public std::exception {
 public:
  explicit ProcessError(std::string message) : message_(std::move(message)) {}
  const char* what() const noexcept override { return message_.c_str(); }

 private:
  std::string message_;
};

// "ProcessStarted" ("Process already started") and "ProcessDestroyed"
// ("Process destroyed"), whatever the value; process-wide, never destroyed.
const std::error_category& process_started_category();
const std::error_category& process_destroyed_category();
inline constexpr int kProcessStartedCode = 137;
inline constexpr int kProcessDestroyedCode = 138;

class Process {
 public:
  virtual ~Process() = default;

  // Launches the child. Errors: invalid_argument (no arguments), 138 in
  // ProcessDestroyed (no longer registered), 137 in ProcessStarted (started
  // before), no_such_file_or_directory (no such program), permission_denied
  // (not executable), and the launch's own error (working folder, ...).
  // Raises std::range_error("bad conversion") for text that is not UTF-8 and
  // std::system_error when the waiter thread cannot be created.
  virtual std::error_code start() = 0;
  // Ends the child in up to three stages (500, 150, 100 ms); see ProcessImpl.
  virtual ProcessResult stop() = 0;
  // True from a successful start until the exit has been handled.
  virtual bool is_running() = 0;
  virtual PidResult pid() = 0;
  // Blocks until the exit has been handled and returns the exit code; -1 at
  // once for a process that was never started.
  virtual int wait_exit_status() = 0;
  virtual void set_working_directory(const std::string& directory) = 0;
  virtual void set_arguments(const std::vector<std::string>& arguments) = 0;
  virtual void set_environment(EnvironmentMode mode,
                               const std::unordered_map<std::wstring, std::wstring>& variables) = 0;
  // Waits at most `timeout` for the exit to be handled; the exit code, or
  // nothing while the child still runs (or was never started).
  virtual std::optional<int> wait_exit_status_for(std::chrono::milliseconds timeout) = 0;
};

class ProcessObserver {
 public:
  virtual ~ProcessObserver() = default;
  // Called on the thread that calls start, after the launch.
  virtual void set_launched_handler(std::function<void()> handler) = 0;
  // Called on the waiter thread when the exit code is 0.
  virtual void set_exit_handler(std::function<void()> handler) = 0;
  // Called on the waiter thread with the exit code and "Process exited with a
  // non-zero code" when the exit code is not 0.
  virtual void set_error_handler(std::function<void(int, std::string)> handler) = 0;
  // The captured text handed over so far, emptied by the call. Raise
  // ProcessError unless the mode includes the stream.
  virtual std::string stdout_text() = 0;
  virtual std::string stderr_text() = 0;
};

class ProcessManager {
 public:
  virtual ~ProcessManager() = default;
  // The bounded waits of its processes (the stop stages, the waits for an
  // exit) read `clock`, which must outlive the manager and its processes.
  static std::shared_ptr<ProcessManager> create(platform::Clock& clock = platform::Clock::real());

  virtual std::shared_ptr<Process> create_process(int tag) = 0;
  // Stops a running process, joins its waiter, and forgets it and its
  // observers. no_such_process when it is not registered.
  virtual std::error_code destroy_process(std::shared_ptr<Process> process) = 0;
  virtual std::shared_ptr<ProcessObserver> create_observer(std::shared_ptr<Process> process, CaptureMode mode) = 0;
  // Destroys every process in creation order; with `leave_running` a running
  // child is not stopped and its exit is awaited (bounded, see the impl).
  virtual void destroy_all(bool leave_running) = 0;
};

}  // namespace velmora

#endif  // VELMORA_PROCESS_PROCESS_H_
