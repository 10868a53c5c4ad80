// DirectoryWatcher: watches one folder (not its sub-folders) for changes of
// file names and reports each change as (file name, action) to a handler, on a
// thread of its own. Actions: 1 added, 2 removed, 4 old name and 5 new name of
// a rename (a file moved in from elsewhere is 5, not 1).
//
// Thread safety: start and stop are called by the owner's thread, never from
// the handler; the handler runs on the watcher's thread, one change at a time,
// in order.
#ifndef VELMORA_PROCESS_DIRECTORY_WATCHER_H_
#define VELMORA_PROCESS_DIRECTORY_WATCHER_H_

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace platform {
class DirectoryWatch;
}

namespace velmora {

class DirectoryWatcher {
 public:
  using Handler = std::function<void(const std::wstring& file_name, std::uint32_t action)>;

  DirectoryWatcher();
  // Does what stop does.
  ~DirectoryWatcher();
  DirectoryWatcher(const DirectoryWatcher&) = delete;
  DirectoryWatcher& operator=(const DirectoryWatcher&) = delete;

  // False (handler discarded) for an empty folder or handler, while already
  // watching, or when the notification queue cannot be made. Otherwise starts
  // the thread and returns true; a folder that cannot be watched is only
  // logged by the thread.
  bool start(const std::wstring& directory, Handler handler);
  // Ends the watch and joins the thread; nothing while idle. Raises
  // std::system_error (resource_deadlock_would_occur) on the watcher's thread.
  void stop();

  // True while the thread watches (not after its loop ended by an error).
  bool is_watching() const { return thread_.joinable() && !loop_ended_.load(); }
  bool on_watcher_thread() const { return thread_.get_id() == std::this_thread::get_id(); }
  const std::wstring& directory() const { return directory_; }

 private:
  void watch_loop(bool watching);

  std::wstring directory_;
  Handler handler_;
  std::thread thread_;
  std::atomic<bool> running_{false};
  std::atomic<bool> loop_ended_{false};
  std::unique_ptr<platform::DirectoryWatch> watch_;  // made by start, before the thread
};

}  // namespace velmora

#endif  // VELMORA_PROCESS_DIRECTORY_WATCHER_H_
