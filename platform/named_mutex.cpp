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
  const int fd = open_private_fd(file, ec);
  if (fd < 0) return nullptr;
  return std::unique_ptr<NamedMutex>(new NamedMutex(std::string(name), fd));
}

NamedMutex::~NamedMutex() {
  unlock();
  ::close(fd_);
}

bool NamedMutex::lock_for(std::chrono::milliseconds timeout, const Clock& clock) {
  if (owned_) return true;
  const auto deadline = clock.deadline_after(timeout);
  for (;;) {
    if (::flock(fd_, LOCK_EX | LOCK_NB) == 0) {
      owned_ = true;
      return true;
    }
    if (errno != EWOULDBLOCK && errno != EINTR) return false;
    const auto now = clock.steady_now();
    if (now >= deadline) return false;
    clock.sleep_for(std::min<Clock::Duration>(kPollInterval, deadline - now));
  }
}

void NamedMutex::unlock() {
  if (!owned_) return;
  ::flock(fd_, LOCK_UN);
  owned_ = false;
}

}  // namespace platform
