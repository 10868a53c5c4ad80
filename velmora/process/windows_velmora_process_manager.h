// WindowsVelmoraProcessManager: the process manager that the controller
// creates. A VelmoraProcessManager that also notices crashes of the child: it
// watches the folder of the crash path, recognises the text report that the
// crashed child writes there (the crash-dump name of the current instance with
// the extension ".txt", created in the folder), waits (bounded) on the child's
// instance lock so the child has finished, and hands the log path and the
// report path of that instance to the crash callback.
//
// The name keeps the controller's view of it; on this platform it is the one
// platform process manager.
//
// Threads: crash reports are recognised and delivered on the watcher's
// thread; the crash state (instance and lock name) is written by the launch
// report and read there, under crash_mutex_.
#ifndef VELMORA_PROCESS_WINDOWS_VELMORA_PROCESS_MANAGER_H_
#define VELMORA_PROCESS_WINDOWS_VELMORA_PROCESS_MANAGER_H_

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "velmora/process/directory_watcher.h"
#include "velmora/process/velmora_process_manager.h"

namespace velmora::windows {

class WindowsVelmoraProcessManager : public VelmoraProcessManager {
 public:
  // `clock`: see GeneralProcessManager; the crash report's lock wait reads it
  // too.
  static std::shared_ptr<WindowsVelmoraProcessManager> create(ControllerOptions options,
                                                              platform::Clock& clock = platform::Clock::real());

  explicit WindowsVelmoraProcessManager(ControllerOptions options, platform::Clock& clock = platform::Clock::real());
  // Stops and joins the watcher before the rest goes.
  ~WindowsVelmoraProcessManager() override;

  // Watches the crash folder (reusing a watch of the same folder), then runs
  // the general start. 503 when the watch cannot be started.
  std::error_code start() override;
  void on_launched() override;
  // A child that ended leaves its instance lock's file behind when it could
  // not let go of it itself (killed, say): these remove it, when free, before
  // the general handling.
  void on_exit() override;
  void on_error_exit(std::int32_t code, const std::string& message) override;
  // Reports `crash_file` for the current crash instance.
  void handle_crash(const std::wstring& crash_file) override;
  void on_crash_dir_change(const std::wstring& file_name, std::uint32_t action);

  std::int32_t crash_instance_id();
  std::string lock_id();

 private:
  // One crash report, for the instance and lock recognised with it.
  void report_crash(const std::wstring& crash_file, std::int32_t instance, const std::string& lock_id);
  void remove_ended_childs_lock();

  std::unique_ptr<DirectoryWatcher> crash_dir_watcher_;
  std::mutex crash_mutex_;  // guards crash_instance_id_ and lock_id_
  std::int32_t crash_instance_id_ = 1;
  std::string lock_id_;
};

}  // namespace velmora::windows

#endif  // VELMORA_PROCESS_WINDOWS_VELMORA_PROCESS_MANAGER_H_
