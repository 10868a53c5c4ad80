/*
 * Implements both ends of a pipe over sockets in the file system. Each side turns the name into a
 * path with pipe_path and into an address with fill_address, so a bad or overlong name fails
 * before any socket exists. The server binds, narrows the file mode and listens; its accept then
 * hands out the same MessagePipe type that connect returns on the other side. System errors travel
 * through ec in the generic category, so callers can compare them with std::errc values.
 */
#include "platform/message_pipe.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "platform/clock.h"
#include "platform/runtime_dir.h"
#include "platform/unique_fd.h"

namespace platform {
namespace {

std::error_code pipe_errno_code(int e) { return std::error_code(e, std::generic_category()); }

bool fill_address(const std::filesystem::path& path, sockaddr_un& addr, std::error_code& ec) {
  std::memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  const std::string& s = path.native();
  // A path exactly as long as sun_path is refused too, because the terminating NUL needs the last
  // byte: the 108 bytes on Linux hold a path of at most 107.
  if (s.size() >= sizeof addr.sun_path) {
    ec = std::make_error_code(std::errc::filename_too_long);
    return false;
  }
  std::memcpy(addr.sun_path, s.c_str(), s.size() + 1);
  return true;
}

// Waits until fd is ready for `events` or the time runs out; false on time-out.
bool wait_ready(int fd, short events, int timeout_ms) {
  pollfd p{fd, events, 0};
  for (;;) {
    const int r = ::poll(&p, 1, timeout_ms);
    if (r < 0 && errno == EINTR) continue;
    // A hang-up or socket error also makes poll return a positive count, so true does not promise
    // data.
    return r > 0;
  }
}

// Whether a socket bound at `path` is listening, from the kernel's table (a
// probing connect would hand the listener a connection it never asked for).
bool is_listening(const std::filesystem::path& path) {
  std::ifstream table("/proc/net/unix");
  std::string line;
  std::getline(table, line);  // header
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string num, refs, protocol, flags, type, state, inode, bound;
    // Unbound sockets have no eighth column; the extraction fails and the line is skipped.
    if (!(fields >> num >> refs >> protocol >> flags >> type >> state >> inode >> bound)) continue;
    if (bound != path.native()) continue;
    // The column is hexadecimal: a listener shows 00010000, which the mask matches.
    if (std::strtoul(flags.c_str(), nullptr, 16) & 0x10000u) return true;  // accepting connections
  }
  return false;
}

}  // namespace

bool is_valid_pipe_name(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

std::filesystem::path pipe_path(std::string_view name, std::error_code& ec) {
  // Checked before the join: "../x" would lead out of the pipes folder, and an embedded NUL would
  // cut the path short in system calls.
  if (!is_valid_pipe_name(name)) {
    ec = std::make_error_code(std::errc::invalid_argument);
    return {};
  }
  std::filesystem::path dir = runtime_subdir("pipes", ec);
  if (ec) return {};
  return dir / std::string(name);
}

std::unique_ptr<MessagePipe> MessagePipe::connect(std::string_view name, int busy_wait_ms, std::error_code& ec,
                                                  const Clock& clock) {
  ec.clear();
  const std::filesystem::path path = pipe_path(name, ec);
  if (ec) return nullptr;
  sockaddr_un addr;
  if (!fill_address(path, addr, ec)) return nullptr;
  // Set once, so all retries share one budget. The deadline is tested after an attempt, so a wait
  // of 0 still tries once.
  const auto deadline = clock.steady_now() + std::chrono::milliseconds(busy_wait_ms);
  for (;;) {
    // Non-blocking, so a full backlog returns EAGAIN at once instead of holding connect past the
    // deadline.
    UniqueFd fd(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!fd.valid()) {
      ec = pipe_errno_code(errno);
      return nullptr;
    }
    if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
      // Blocking from here on: reads wait for the next message.
      ::fcntl(fd.get(), F_SETFL, ::fcntl(fd.get(), F_GETFL) & ~O_NONBLOCK);
      return std::unique_ptr<MessagePipe>(new MessagePipe(std::move(fd)));
    }
    // Saved first, because closing the socket may overwrite errno.
    const int e = errno;
    fd.reset();
    if (e != EAGAIN) {  // EAGAIN: the listener's backlog is full, the pipe is busy
      ec = pipe_errno_code(e);
      return nullptr;
    }
    const auto now = clock.steady_now();
    if (now >= deadline) {
      ec = std::make_error_code(std::errc::timed_out);
      return nullptr;
    }
    // With a budget of 12 ms, attempts fall at about 0, 5, 10 and 12 ms.
    clock.sleep_until(std::min(now + std::chrono::milliseconds(5), deadline));
  }
}

MessagePipe::~MessagePipe() = default;

long MessagePipe::read(void* buffer, std::size_t capacity, std::error_code& ec) {
  ec.clear();
  for (;;) {
    // MSG_TRUNC makes recv return the message's real length even if it exceeds the buffer: 100
    // bytes read with capacity 64 give 100, which the check below turns into message_size.
    const ssize_t n = ::recv(fd_.get(), buffer, capacity, MSG_TRUNC);
    if (n < 0) {
      if (errno == EINTR) continue;
      ec = pipe_errno_code(errno);
      return -1;
    }
    if (static_cast<std::size_t>(n) > capacity) {
      ec = std::make_error_code(std::errc::message_size);
      return -1;
    }
    return static_cast<long>(n);
  }
}

bool MessagePipe::write(const void* data, std::size_t size, std::error_code& ec) {
  ec.clear();
  for (;;) {
    const ssize_t n = ::send(fd_.get(), data, size, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      ec = pipe_errno_code(errno == EPIPE ? EPIPE : errno);
      return false;
    }
    return static_cast<std::size_t>(n) == size;
  }
}

// Leaves the descriptor open, so a thread blocked in recv wakes up while its descriptor number
// cannot yet be reused for something else.
void MessagePipe::shutdown() { ::shutdown(fd_.get(), SHUT_RDWR); }

bool MessagePipe::wait_readable(int timeout_ms) { return wait_ready(fd_.get(), POLLIN, timeout_ms); }

std::unique_ptr<MessagePipeServer> MessagePipeServer::create(std::string_view name, std::error_code& ec) {
  ec.clear();
  const std::filesystem::path path = pipe_path(name, ec);
  if (ec) return nullptr;
  sockaddr_un addr;
  if (!fill_address(path, addr, ec)) return nullptr;
  UniqueFd fd(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0));
  if (!fd.valid()) {
    ec = pipe_errno_code(errno);
    return nullptr;
  }
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    if (errno != EADDRINUSE) {
      ec = pipe_errno_code(errno);
      return nullptr;
    }
    // A socket file is there: replace it unless someone still listens on it.
    const bool live = is_listening(path);
    struct stat st {};
    // lstat judges a symbolic link itself rather than its target, so a link or an ordinary file at
    // the path is kept and reported as address_in_use.
    if (live || ::lstat(path.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode)) {
      ec = std::make_error_code(std::errc::address_in_use);
      return nullptr;
    }
    ::unlink(path.c_str());
    if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      ec = pipe_errno_code(errno);
      return nullptr;
    }
  }
  ::chmod(path.c_str(), 0600);
  // Comes after the mode change: connects are refused until listen runs, so no peer gets in while
  // the file still has the mode the umask gave it. Once the backlog fills, connecting peers see
  // EAGAIN and go into the retry loop of connect.
  if (::listen(fd.get(), 4) != 0) {
    ec = pipe_errno_code(errno);
    fd.reset();
    ::unlink(path.c_str());
    return nullptr;
  }
  return std::unique_ptr<MessagePipeServer>(new MessagePipeServer(std::move(fd), path));
}

MessagePipeServer::~MessagePipeServer() {
  fd_.reset();
  ::unlink(path_.c_str());
}

std::unique_ptr<MessagePipe> MessagePipeServer::accept(int timeout_ms, std::error_code& ec) {
  ec.clear();
  // accept4 has no time limit of its own, so the waiting is done here.
  if (!wait_ready(fd_.get(), POLLIN, timeout_ms)) {
    ec = std::make_error_code(std::errc::timed_out);
    return nullptr;
  }
  for (;;) {
    // Close-on-exec is asked for again because an accepted socket does not inherit it from the
    // listener.
    UniqueFd fd(::accept4(fd_.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (fd.valid()) return std::unique_ptr<MessagePipe>(new MessagePipe(std::move(fd)));
    if (errno == EINTR) continue;
    ec = pipe_errno_code(errno);
    return nullptr;
  }
}

}  // namespace platform
