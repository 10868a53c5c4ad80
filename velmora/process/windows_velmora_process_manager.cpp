/*
 * Watches the crash folder for the child's text report, hands it to the crash callback, and clears
 * away the lock file of an ended child. The watch is set up before the general start launches
 * anything, so an early report is not missed. on_launched records instance and lock name as a
 * pair; the watcher's handler copies that pair when a file matches, and report_crash works from
 * the copy.
 */
#include "velmora/process/windows_velmora_process_manager.h"

#include <filesystem>
#include <stdexcept>

#include "platform/text.h"
#include "velmora/process/process_error.h"
#include "velmora/utils/lock_file/exclusive_lock_file.h"
#include "velmora_comms/controller/comms_log.h"

namespace velmora::windows {
namespace {

// Text that does not convert becomes an empty string, here and in narrow, instead of an error.
std::wstring widen(const std::string& text) { return platform::text::utf8_to_wide(text).value_or(std::wstring()); }
std::string narrow(const std::wstring& text) { return platform::text::wide_to_utf8(text).value_or(std::string()); }

}  // namespace

std::shared_ptr<WindowsVelmoraProcessManager> WindowsVelmoraProcessManager::create(ControllerOptions options,
                                                                                   platform::Clock& clock) {
  comms::comms_log("Creating Windows specific Velmora Process Manager");
  return create_managed<WindowsVelmoraProcessManager>(std::move(options), clock);
}

WindowsVelmoraProcessManager::WindowsVelmoraProcessManager(ControllerOptions options, platform::Clock& clock)
    : VelmoraProcessManager(std::move(options), clock), crash_dir_watcher_(std::make_unique<DirectoryWatcher>()) {
  comms::comms_log("velmora::windows::WindowsVelmoraProcessManager::WindowsVelmoraProcessManager", " created");
}

WindowsVelmoraProcessManager::~WindowsVelmoraProcessManager() { crash_dir_watcher_->stop(); }

std::int32_t WindowsVelmoraProcessManager::crash_instance_id() {
  std::lock_guard<std::mutex> lock(crash_mutex_);
  return crash_instance_id_;
}

std::string WindowsVelmoraProcessManager::lock_id() {
  std::lock_guard<std::mutex> lock(crash_mutex_);
  return lock_id_;
}

std::error_code WindowsVelmoraProcessManager::start() {
  const ControllerOptions o = options();
  // A crash path without a folder, such as "dump.dmp", gives an empty directory; the watch then
  // fails and start returns before launching a child.
  const std::filesystem::path crash_directory = std::filesystem::path(o.crash_path).parent_path();
  comms::comms_log("Windows process crash directory: ", crash_directory.filename().string());
  const std::wstring directory = widen(crash_directory.string());
  // A second start (or a start after stop) keeps a watch of the same folder;
  // a watch of another folder, or one that ended, is replaced.
  if (!(crash_dir_watcher_->is_watching() && crash_dir_watcher_->directory() == directory)) {
    crash_dir_watcher_->stop();
    // The handler holds a weak pointer because the manager owns the watcher: a shared one would
    // form a cycle and the manager would never be destroyed.
    std::weak_ptr<GeneralProcessManager> weak = weak_from_this();
    auto handler = [weak](const std::wstring& file_name, std::uint32_t action) {
      // Declared before self, so the scope is still in place when self, possibly the last owner,
      // is released.
      InternalCallScope scope;
      if (auto self = std::static_pointer_cast<WindowsVelmoraProcessManager>(weak.lock())) {
        self->on_crash_dir_change(file_name, action);
      }
    };
    if (!crash_dir_watcher_->start(directory, handler)) {
      comms::comms_log("ERROR: failed to setup crash handler for Velmora process");
      return make_process_error(process_error::crash_handler_failed);
    }
  }
  {
    // Set ahead of the launch, so that a report or an exit seen before on_launched already finds a
    // lock name.
    std::lock_guard<std::mutex> lock(crash_mutex_);
    lock_id_ = o.send_topic;
  }
  return VelmoraProcessManager::start();
}

void WindowsVelmoraProcessManager::on_launched() {
  std::int32_t instance;
  std::string lock;
  {
    std::lock_guard<std::mutex> guard(crash_mutex_);
    // Both values change under one lock, so a reader never pairs a new instance with an old lock
    // name. options() takes options_mutex_ inside crash_mutex_; code holding options_mutex_ must
    // therefore not ask for crash_mutex_, or two threads could deadlock.
    crash_instance_id_ = instance_id();
    lock_id_ = options().send_topic;
    instance = crash_instance_id_;
    lock = lock_id_;
  }
  comms::comms_log("New crash instance id: ", instance, ", new lock file id: ", lock);
  VelmoraProcessManager::on_launched();
}

void WindowsVelmoraProcessManager::on_exit() {
  // Must come first: lock_id_ still names the ended child's lock, and a relaunch would replace it
  // in on_launched.
  remove_ended_childs_lock();
  VelmoraProcessManager::on_exit();
}

void WindowsVelmoraProcessManager::on_error_exit(std::int32_t code, const std::string& message) {
  remove_ended_childs_lock();
  VelmoraProcessManager::on_error_exit(code, message);
}

void WindowsVelmoraProcessManager::remove_ended_childs_lock() {
  std::string lock;
  {
    std::lock_guard<std::mutex> guard(crash_mutex_);
    lock = lock_id_;
  }
  // Nothing has been started yet, or the topic is empty; going on would use a file named just
  // ".lock".
  if (lock.empty()) return;
  try {
    // Taken without waiting and let go at once: the last user removes the
    // file. A crash report holding it removes it itself.
    exclusive_lock_file(lock + ".lock", std::chrono::milliseconds(0), clock());
  } catch (const std::runtime_error&) {
    // No lock to tidy (a name the folder refuses): nothing was left either.
  }
}

void WindowsVelmoraProcessManager::on_crash_dir_change(const std::wstring& file_name, std::uint32_t action) {
  if (action != 1) return;  // only a file created here is a new report
  const std::filesystem::path name(narrow(file_name));
  if (name.extension().string() != ".txt") return;
  // The instance and lock are fixed when the report is recognised: a relaunch
  // during the wait for the lock must not move them on.
  std::int32_t instance;
  std::string lock;
  {
    std::lock_guard<std::mutex> guard(crash_mutex_);
    instance = crash_instance_id_;
    lock = lock_id_;
  }
  // With the crash path "crashes/crash.dmp" and instance 1 this is "crashes/crash_1.dmp", then
  // "crashes/crash_1.txt".
  std::filesystem::path expected(crash_dump_path_for(instance));
  expected.replace_extension(".txt");
  if (name.string() != expected.filename().string()) return;
  // The change carries a bare file name, so the full path is passed on from the expected one.
  report_crash(widen(expected.string()), instance, lock);
}

void WindowsVelmoraProcessManager::handle_crash(const std::wstring& crash_file) {
  std::int32_t instance;
  std::string lock;
  {
    std::lock_guard<std::mutex> guard(crash_mutex_);
    instance = crash_instance_id_;
    lock = lock_id_;
  }
  report_crash(crash_file, instance, lock);
}

void WindowsVelmoraProcessManager::report_crash(const std::wstring& crash_file, std::int32_t instance,
                                                const std::string& lock_id) {
  comms::comms_log("Detected crash file: ", std::filesystem::path(narrow(crash_file)).filename().string());
  if (!crash_callback_) {
    comms::comms_log("Ignoring reported crash because callback was not set");
    return;
  }
  comms::comms_log("Acquiring lock file with id: ", lock_id);
  std::unique_ptr<exclusive_lock_file> lock;
  try {
    // Waits (bounded) until the crashed child, which holds it, has ended.
    lock = std::make_unique<exclusive_lock_file>(lock_id + ".lock", exclusive_lock_file::kWaitTimeout, clock());
  } catch (const std::runtime_error& e) {
    comms::comms_log("velmora::windows::WindowsVelmoraProcessManager::handle_crash",
                     " error - could not get lock file - successful crash report not guaranteed.");
    comms::comms_log("Exception : ", e.what());
  }
  // Runs on the calling thread without crash_mutex_, so the callback may ask for
  // crash_instance_id() or lock_id(). It also runs when the lock was not obtained; lock is then
  // null and the reset below does nothing.
  crash_callback_(widen(log_path_for(instance)), crash_file);
  lock.reset();  // released after the callback
}

}  // namespace velmora::windows
