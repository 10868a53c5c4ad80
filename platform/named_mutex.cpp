#include "platform/named_mutex.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "platform/private_file.h"
#include "platform/runtime_dir.h"

namespace platform {
namespace {

constexpr auto kPollInterval = std::chrono::milliseconds(2);

}  // namespace

bool NamedMutex::valid_name(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.size() <= kMaxNameLength &&
         name.find('/') == std::string_view::npos && name.find('\0') == std::string_view::npos;
}

std::unique_ptr<NamedMutex> NamedMutex::open(std::string_view name, std::error_code& ec) {
  ec.clear();
  if (!valid_name(name)) {
    ec = std::make_error_code(std::errc::invalid_argument);
    return nullptr;
  }
  const std::filesystem::path dir = runtime_subdir("locks", ec);
  if (ec) return nullptr;
  const std::filesystem::path file = dir / std::string(name);
  UniqueFd fd = open_private_fd(file, ec);
  if (!fd.valid()) return nullptr;
  return std::unique_ptr<NamedMutex>(new NamedMutex(std::string(name), file, std::move(fd)));
}

NamedMutex::~NamedMutex() {
  if (owned_) {
    unlock();
  } else if (::flock(fd_.get(), LOCK_EX | LOCK_NB) == 0) {
    // Nobody holds it: this object may be its last user.
    if (file_is_current()) remove_file();
    ::flock(fd_.get(), LOCK_UN);
  }
}

bool NamedMutex::file_is_current() const {
  struct stat open_file {};
  struct stat named {};
  if (::fstat(fd_.get(), &open_file) != 0 || ::lstat(file_.c_str(), &named) != 0) return false;
  return open_file.st_dev == named.st_dev && open_file.st_ino == named.st_ino;
}

void NamedMutex::remove_file() { ::unlink(file_.c_str()); }

bool NamedMutex::lock_for(std::chrono::milliseconds timeout, const Clock& clock) {
  if (owned_) return true;
  const auto deadline = clock.deadline_after(timeout);
  for (;;) {
    if (::flock(fd_.get(), LOCK_EX | LOCK_NB) == 0) {
      if (file_is_current()) {
        owned_ = true;
        return true;
      }
      // The last owner removed the file we had open: take the one under the
      // name now (made anew when nobody has made it yet).
      std::error_code ec;
      UniqueFd fresh = open_private_fd(file_, ec);
      if (!fresh.valid()) {
        ::flock(fd_.get(), LOCK_UN);
        return false;
      }
      fd_ = std::move(fresh);  // closing the old one drops the lock on the removed file with it
      continue;
    }
    if (errno != EWOULDBLOCK && errno != EINTR) return false;
    const auto now = clock.steady_now();
    if (now >= deadline) return false;
    clock.sleep_for(std::min<Clock::Duration>(kPollInterval, deadline - now));
  }
}

void NamedMutex::unlock() {
  if (!owned_) return;
  remove_file();  // the owner's file is the current one
  ::flock(fd_.get(), LOCK_UN);
  owned_ = false;
}

}  // namespace platform
