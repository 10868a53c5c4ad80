/*
 * Turns inotify events for one folder into batches of name changes. An object made by create takes
 * its folder through watch, and one thread then calls wait in a loop, which polls the inotify
 * descriptor together with an eventfd that wake writes to. A batch can hold changes and also an
 * overflow or the loss of the folder; wait hands out the changes first and keeps the rest in
 * pending flags for its next calls.
 */
#include "platform/directory_watch.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/unique_fd.h"

namespace platform {
namespace {

std::error_code errno_code(int e) { return std::error_code(e, std::generic_category()); }

}  // namespace

std::unique_ptr<DirectoryWatch> DirectoryWatch::create(std::error_code& ec) {
  ec.clear();
  UniqueFd fd(::inotify_init1(IN_CLOEXEC | IN_NONBLOCK));
  if (!fd.valid()) {
    ec = errno_code(errno);
    return nullptr;
  }
  UniqueFd wakefd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wakefd.valid()) {
    ec = errno_code(errno);
    return nullptr;
  }
  return std::unique_ptr<DirectoryWatch>(new DirectoryWatch(std::move(fd), std::move(wakefd)));
}

DirectoryWatch::~DirectoryWatch() = default;

bool DirectoryWatch::watch(const std::filesystem::path& folder, std::error_code& ec) {
  ec.clear();
  // Events carry a watch descriptor but wait does not look at it, so changes in a second folder
  // could not be told apart.
  if (watch_ >= 0) {
    ec = std::make_error_code(std::errc::device_or_resource_busy);
    return false;
  }
  // IN_ONLYDIR makes the call fail with ENOTDIR for a path that is not a folder.
  constexpr std::uint32_t kMask =
      IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;
  const int wd = ::inotify_add_watch(inotify_fd_.get(), folder.c_str(), kMask);
  if (wd < 0) {
    ec = errno_code(errno);
    return false;
  }
  watch_ = wd;
  return true;
}

DirectoryWatch::WaitResult DirectoryWatch::wait(std::vector<Change>& changes, std::error_code& ec) {
  ec.clear();
  changes.clear();
  alignas(inotify_event) char buffer[16 * 1024];
  // Overflow is cleared once reported, whereas the loss of the folder stays set and answers each
  // later call.
  if (pending_overflow_) {
    pending_overflow_ = false;
    return WaitResult::kOverflow;
  }
  if (pending_gone_) return WaitResult::kGone;
  for (;;) {
    pollfd fds[2] = {{inotify_fd_.get(), POLLIN, 0}, {wakefd_.get(), POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      ec = errno_code(errno);
      return WaitResult::kError;
    }
    if (fds[1].revents != 0) {
      std::uint64_t count = 0;
      // The read resets the counter, so several wakes before one wait end just that one.
      if (::read(wakefd_.get(), &count, sizeof count) == sizeof count) return WaitResult::kWoken;
    }
    if (fds[0].revents == 0) continue;
    const ssize_t got = ::read(inotify_fd_.get(), buffer, sizeof buffer);
    if (got < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      ec = errno_code(errno);
      return WaitResult::kError;
    }
    bool overflow = false;
    bool gone = false;
    for (ssize_t offset = 0; offset + static_cast<ssize_t>(sizeof(inotify_event)) <= got;) {
      inotify_event event;
      // Records vary in length: the header is followed by event.len bytes of name, padded with
      // NULs, hence the strnlen below.
      std::memcpy(&event, buffer + offset, sizeof event);
      const char* name = buffer + offset + sizeof(inotify_event);
      offset += static_cast<ssize_t>(sizeof(inotify_event) + event.len);
      if (offset > got) break;
      if (event.mask & IN_Q_OVERFLOW) {
        overflow = true;
        continue;
      }
      if (event.mask & (IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED)) {
        gone = true;
        continue;
      }
      // An event without a name concerns the folder itself, not an entry.
      if (event.len == 0) continue;
      Action action;
      if (event.mask & IN_CREATE) {
        action = Action::kAdded;
      } else if (event.mask & IN_DELETE) {
        action = Action::kRemoved;
      } else if (event.mask & IN_MOVED_FROM) {
        action = Action::kRenamedOld;
      } else if (event.mask & IN_MOVED_TO) {
        action = Action::kRenamedNew;
      } else {
        continue;
      }
      changes.push_back({std::string(name, ::strnlen(name, event.len)), action});
    }
    pending_gone_ = gone;
    if (!changes.empty()) {
      pending_overflow_ = overflow;  // reported by the next wait
      return WaitResult::kChanges;
    }
    if (overflow) return WaitResult::kOverflow;
    if (gone) return WaitResult::kGone;
  }
}

void DirectoryWatch::wake() {
  const std::uint64_t one = 1;
  [[maybe_unused]] const ssize_t n = ::write(wakefd_.get(), &one, sizeof one);
}

}  // namespace platform
