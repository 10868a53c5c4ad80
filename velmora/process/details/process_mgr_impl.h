// The implementations of the process library's interfaces, and the helpers
// that prepare a launch: executable lookup on PATH, the snapshot of the
// parent's environment, splitting and the strict text conversions.
//
// Wide strings hold UTF-32 here (wchar_t is 32-bit); conversions refuse
// invalid input with std::range_error("bad conversion").
#ifndef VELMORA_PROCESS_DETAILS_PROCESS_MGR_IMPL_H_
#define VELMORA_PROCESS_DETAILS_PROCESS_MGR_IMPL_H_

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "velmora/process/process.h"

namespace velmora {

class ProcessRunner;
class ProcessManagerImpl;

// The first executable regular file named `name` in the PATH folders (split
// at ':', joined with '/', no extension added), made absolute; the empty path
// when PATH is unset or nothing matches. An empty PATH piece stands for the
// text "" (so "/name"), never for the current folder.
std::filesystem::path find_in_path(const std::string& name);
// The parent's environment, name to value; the first entry of a name wins.
std::unordered_map<std::wstring, std::wstring> current_environment();
// Pieces up to each delimiter, as std::getline reads them: "a::b" gives a, "",
// b; a delimiter at the very end adds no piece; "" gives none.
std::vector<std::string> split(const std::string& text, char delimiter);
std::wstring to_wide(const std::string& text);
std::string to_utf8(const std::wstring& text);

// Tests only: called on the starting thread right after a child exists, before
// Process::start returns, so that a test can hold the parent at that point
// while the child runs on. Null (the default) calls nothing.
using SpawnHook = void (*)(Process& started);
void set_spawn_hook(SpawnHook hook);

class ProcessImpl : public Process, public std::enable_shared_from_this<ProcessImpl> {
 public:
  ProcessImpl(std::shared_ptr<ProcessManager> manager, int tag, platform::Clock& clock);
  ~ProcessImpl() override;

  std::error_code start() override;
  // Kill, then wait 500 ms: {code, success}; kill again, 150 ms: {code,
  // kExitNotNice}; once more, 100 ms: {code, kExitNotNiceOnCommand}; else
  // {-1, kExitFailed} (velmora_errc).
  ProcessResult stop() override;
  bool is_running() override { return !exited_.load(); }
  PidResult pid() override;
  int wait_exit_status() override;
  std::optional<int> wait_exit_status_for(std::chrono::milliseconds timeout) override;
  void set_working_directory(const std::string& directory) override { working_directory_ = directory; }
  void set_arguments(const std::vector<std::string>& arguments) override { arguments_ = arguments; }
  void set_environment(EnvironmentMode mode,
                       const std::unordered_map<std::wstring, std::wstring>& variables) override;

  int tag() const { return tag_; }

 private:
  friend class ProcessManagerImpl;

  // The waiter thread's body.
  static void wait_for_exit(std::shared_ptr<ProcessManagerImpl> manager, std::shared_ptr<ProcessImpl> self);
  // Waits until the exit has been handled, at most `timeout` (none: no limit);
  // returns the stored exit code, which may be set before the handling ends.
  std::optional<int> wait_handled(std::optional<std::chrono::milliseconds> timeout);
  std::optional<int> stored_exit_code();

  std::string working_directory_;
  std::vector<std::string> arguments_;
  std::unique_ptr<ProcessRunner> runner_;
  std::unordered_map<std::wstring, std::wstring> environment_;
  std::stringstream stdout_buffer_;  // guarded by stdout_mutex_
  std::stringstream stderr_buffer_;  // guarded by stderr_mutex_
  std::shared_ptr<ProcessManager> manager_;
  int tag_;
  platform::Clock& clock_;
  std::atomic<bool> exited_{true};
  std::mutex state_mutex_;
  std::condition_variable exited_cv_;
  std::optional<int> exit_code_;  // guarded by state_mutex_
  std::mutex stdout_mutex_;
  std::mutex stderr_mutex_;
};

class ProcessObserverImpl : public ProcessObserver {
 public:
  ProcessObserverImpl(CaptureMode mode, std::shared_ptr<Process> process)
      : mode_(mode), process_(std::move(process)) {}

  void set_launched_handler(std::function<void()> handler) override { launched_handler_ = std::move(handler); }
  void set_exit_handler(std::function<void()> handler) override { exit_handler_ = std::move(handler); }
  void set_error_handler(std::function<void(int, std::string)> handler) override {
    error_handler_ = std::move(handler);
  }
  std::string stdout_text() override;
  std::string stderr_text() override;

  bool captures_stdout() const { return mode_ == capture_stdout || mode_ == capture_both; }
  bool captures_stderr() const { return mode_ == capture_stderr || mode_ == capture_both; }

 private:
  friend class ProcessManagerImpl;
  friend class ProcessImpl;

  std::function<void()> launched_handler_;
  std::function<void()> exit_handler_;
  std::function<void(int, std::string)> error_handler_;
  std::stringstream stdout_text_;
  std::stringstream stderr_text_;
  CaptureMode mode_;
  std::shared_ptr<Process> process_;
};

class ProcessManagerImpl : public ProcessManager, public std::enable_shared_from_this<ProcessManagerImpl> {
 public:
  // How long a destroy waits for a child that does not end before it hands
  // its waiter thread to the reaper, which joins it once the child ended.
  static constexpr std::chrono::milliseconds kDefaultWaiterJoinTimeout{5000};

  explicit ProcessManagerImpl(platform::Clock& clock = platform::Clock::real()) : clock_(clock) {}
  ~ProcessManagerImpl() override;

  std::shared_ptr<Process> create_process(int tag) override;
  std::error_code destroy_process(std::shared_ptr<Process> process) override;
  std::shared_ptr<ProcessObserver> create_observer(std::shared_ptr<Process> process, CaptureMode mode) override;
  void destroy_all(bool leave_running) override;

  void set_waiter_join_timeout(std::chrono::milliseconds timeout) { waiter_join_timeout_ = timeout; }

 private:
  friend class ProcessImpl;

  std::error_code destroy(const std::shared_ptr<Process>& process, bool leave_running);
  // The observers of `process` in creation order; call under observers_mutex_.
  std::vector<std::shared_ptr<ProcessObserverImpl>> observers_of(const std::shared_ptr<Process>& process);

  std::vector<std::shared_ptr<Process>> processes_;
  std::multimap<std::shared_ptr<Process>, std::shared_ptr<ProcessObserver>> observers_;
  std::map<std::shared_ptr<Process>, std::thread> waiter_threads_;
  std::mutex processes_mutex_;
  std::recursive_mutex observers_mutex_;
  std::chrono::milliseconds waiter_join_timeout_ = kDefaultWaiterJoinTimeout;
  platform::Clock& clock_;
};

}  // namespace velmora

#endif  // VELMORA_PROCESS_DETAILS_PROCESS_MGR_IMPL_H_
