// GeneralProcessManager: owns the one child process of a component, launches
// it through the process library, reports launches, relaunches and ends
// through callbacks, relaunches the child after it ended while started, and
// offers a manual restart and a stop.
//
// Relaunches after an end of the child back off: the first waits 100 ms, each
// further one twice as long, up to 30 s; a child that ran at least that long
// starts the sequence again. A relaunch that fails to launch is reported to
// the restarted callback with its error and retried on the same schedule. A
// manual restart relaunches at once. Every relaunch logs one line with its
// cause: the end of the child (its exit code or signal, and the last line of
// its standard error) or the cause the owner gave its manual restart.
//
// Threads: the owner's threads call start_process, stop, manual_restart and
// the queries; the launched report runs on the thread that launches (the
// caller of start, or the restart worker); end reports run on the process
// library's waiter thread; relaunches run on the restart worker. `mutex_`
// serialises relaunch, manual restart, stop and destruction, so a callback
// must not call stop or manual_restart from within a launch report.
//
// Always owned by a shared pointer made by create_managed: the last owner may
// let go on one of the manager's own threads (a restart task, an end report,
// a crash report), and the destruction is then handed to the reaper
// (common/task_runner/reaper.h), since it joins those threads; wait_for_reaper
// tells when it has finished.
//
// Time: every back-off, the launch time and the bounded waits of a stop read
// the clock given to the constructor (the real one unless a test passes a
// fake); it must outlive the manager.
#ifndef VELMORA_PROCESS_GENERAL_PROCESS_MANAGER_H_
#define VELMORA_PROCESS_GENERAL_PROCESS_MANAGER_H_

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/task_runner/reaper.h"
#include "velmora/process/process.h"

namespace platform {
class Clock;
}

namespace parlune::tasks {
class TaskRunner;
}

namespace velmora {

class GeneralProcessManager : public std::enable_shared_from_this<GeneralProcessManager> {
 public:
  using StartedCallback = std::function<void()>;
  using StoppedCallback = std::function<void(std::int32_t instance, std::error_code error)>;
  using RestartedCallback = std::function<void(std::int32_t instance, std::error_code error)>;
  using CrashCallback = std::function<void(const std::wstring& log_path, const std::wstring& crash_file)>;

  static constexpr std::chrono::milliseconds kInitialRestartDelay{100};
  static constexpr std::chrono::milliseconds kMaxRestartDelay{30000};
  // The longest wait for a stopped child to be reported ended.
  static constexpr std::chrono::milliseconds kStopWaitLimit{5000};

  // Makes a T owned by a shared pointer whose destruction never runs on one of
  // the manager's own threads.
  template <typename T, typename... Args>
  static std::shared_ptr<T> create_managed(Args&&... args);

  explicit GeneralProcessManager(platform::Clock& clock);
  GeneralProcessManager();
  GeneralProcessManager(const GeneralProcessManager&) = delete;
  GeneralProcessManager& operator=(const GeneralProcessManager&) = delete;

  virtual std::vector<std::string> build_command_line();
  virtual std::unordered_map<std::wstring, std::wstring> environment_overrides();
  virtual void on_launched();
  virtual void handle_crash(const std::wstring& crash_file) = 0;
  // Requests the relaunch that follows an end of the child (with back-off);
  // nothing when not started or while a manual restart ends the child.
  virtual void schedule_restart();
  virtual void on_exit();
  virtual void on_error_exit(std::int32_t code, const std::string& message);
  // Stops the child (as stop does), ends the restart worker after the tasks
  // already queued, and releases the members.
  virtual ~GeneralProcessManager();
  // 500 when started, 501 without an executable; else the launch's result.
  virtual std::error_code start();
  // 502 when not started; nothing without a running child; else stops it and
  // relaunches it once.
  virtual ProcessResult manual_restart();
  virtual std::string log_path_for(std::optional<std::int32_t> instance = std::nullopt);
  virtual std::string crash_dump_path_for(std::optional<std::int32_t> instance = std::nullopt);

  std::error_code start_process(const std::string& executable_path, const std::string& working_directory);
  ProcessResult stop();

  void set_started_callback(StartedCallback callback) { started_callback_ = std::move(callback); }
  void set_stopped_callback(StoppedCallback callback) { stopped_callback_ = std::move(callback); }
  void set_restarted_callback(RestartedCallback callback) { restarted_callback_ = std::move(callback); }
  void set_crash_callback(CrashCallback callback) { crash_callback_ = std::move(callback); }

  bool is_started() const { return started_.load(); }
  bool is_process_running();
  std::int32_t instance_id() const { return instance_.load(); }

  // The cause that the next relaunch names in its log line, for a manual
  // restart (the heartbeat watchdog's time-out); set before manual_restart.
  // An end of the child while no manual restart runs replaces it.
  void set_relaunch_cause(std::string cause);

  // Tuning of the relaunch back-off (tests shorten it).
  void set_restart_backoff(std::chrono::milliseconds initial, std::chrono::milliseconds max);

 protected:
  std::shared_ptr<Process> create_process();
  std::shared_ptr<ProcessObserver> create_observer(const std::shared_ptr<Process>& process);
  std::shared_ptr<ProcessObserver> current_observer();

  // Marks the calling thread as running one of the manager's own callbacks
  // for the lifetime of the object (see create_managed): a destruction that
  // starts there joins the very thread it is on, so it goes to the reaper.
  // Every callback that a thread of the manager runs with a locked weak
  // reference holds one.
  using InternalCallScope = parlune::tasks::ReapScope;

  platform::Clock& clock() const { return *clock_; }

  std::string working_directory_;
  std::string executable_path_;
  CrashCallback crash_callback_;

 private:
  // Posts a relaunch of the child of `instance` after `delay`.
  void request_restart(std::chrono::milliseconds delay, std::int32_t instance);
  void restart(std::uint64_t generation, std::int32_t instance);
  std::error_code launch_locked(bool relaunch);
  std::chrono::milliseconds next_restart_delay();
  // Moves the generation on and wakes a relaunch that waits out its delay.
  void bump_generation();
  ProcessResult stop_locked();

  platform::Clock* clock_;
  std::atomic<bool> started_{false};
  std::atomic<std::int32_t> instance_{0};
  std::atomic<bool> first_launch_{true};
  std::atomic<bool> manual_restart_running_{false};
  std::mutex mutex_;
  std::shared_ptr<ProcessManager> process_manager_;
  std::unique_ptr<parlune::tasks::TaskRunner> restart_worker_;
  std::mutex process_mutex_;  // guards process_ and observer_
  std::shared_ptr<Process> process_;
  std::shared_ptr<ProcessObserver> observer_;
  StartedCallback started_callback_;
  StoppedCallback stopped_callback_;
  RestartedCallback restarted_callback_;

  // Relaunch scheduling. A stop, a new start and destruction move the
  // generation on, so a relaunch requested before them never runs after.
  std::atomic<std::uint64_t> generation_{0};
  std::mutex delay_mutex_;  // guards the delays and the launch time
  std::condition_variable delay_cv_;
  std::chrono::milliseconds initial_delay_ = kInitialRestartDelay;
  std::chrono::milliseconds max_delay_ = kMaxRestartDelay;
  std::chrono::milliseconds next_delay_ = kInitialRestartDelay;
  std::chrono::steady_clock::time_point last_launch_;
  int failed_launches_ = 0;  // guarded by mutex_

  std::mutex cause_mutex_;
  std::string relaunch_cause_;  // guarded by cause_mutex_; taken by the relaunch
};

template <typename T, typename... Args>
std::shared_ptr<T> GeneralProcessManager::create_managed(Args&&... args) {
  return std::shared_ptr<T>(new T(std::forward<Args>(args)...),
                            [](T* manager) { parlune::tasks::destroy_or_reap(manager); });
}

}  // namespace velmora

#endif  // VELMORA_PROCESS_GENERAL_PROCESS_MANAGER_H_
