// Changes of file names in one folder (not its sub-folders), through inotify.
//
// Each change is reported with the Windows action codes that callers branch
// on: a name created (or a link made) is kAdded, deleted kRemoved, the old and
// the new name of a rename kRenamedOld and kRenamedNew. A file moved into the
// folder from elsewhere is kRenamedNew, not kAdded: only a file created in the
// folder is new. A file moved out is kRenamedOld.
//
// Thread safety: one thread waits; `wake` may be called from any thread.
#ifndef PLATFORM_DIRECTORY_WATCH_H_
#define PLATFORM_DIRECTORY_WATCH_H_

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "platform/unique_fd.h"

namespace platform {

class DirectoryWatch {
 public:
  enum class Action : std::uint32_t { kAdded = 1, kRemoved = 2, kModified = 3, kRenamedOld = 4, kRenamedNew = 5 };
  struct Change {
    std::string name;  // the bare file name, as the file system spells it
    Action action;
  };
  enum class WaitResult {
    kChanges,   // `changes` holds one or more changes, in order
    kOverflow,  // the kernel's queue overflowed: changes were lost
    kWoken,     // `wake` was called
    kGone,      // the folder was deleted or moved away: no further changes
    kError,     // ec says why
  };

  // Creates the notification queue and its wake-up; no folder is watched yet.
  static std::unique_ptr<DirectoryWatch> create(std::error_code& ec);

  ~DirectoryWatch();
  DirectoryWatch(const DirectoryWatch&) = delete;
  DirectoryWatch& operator=(const DirectoryWatch&) = delete;

  // Starts watching `folder` (once per object). Fails with the errno code
  // (no_such_file_or_directory, not_a_directory, permission_denied, ...).
  bool watch(const std::filesystem::path& folder, std::error_code& ec);

  // Blocks until changes arrive or `wake` is called. A wake that came first
  // ends the next wait at once.
  WaitResult wait(std::vector<Change>& changes, std::error_code& ec);
  void wake();

 private:
  DirectoryWatch(UniqueFd inotify_fd, UniqueFd wakefd)
      : inotify_fd_(std::move(inotify_fd)), wakefd_(std::move(wakefd)) {}
  UniqueFd inotify_fd_;
  UniqueFd wakefd_;
  int watch_ = -1;
  bool pending_overflow_ = false;  // seen in a batch that also held changes
  bool pending_gone_ = false;
};

}  // namespace platform

#endif  // PLATFORM_DIRECTORY_WATCH_H_
