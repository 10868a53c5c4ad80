#include "platform/private_file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace platform {

namespace {

std::error_code errno_code(int e) { return std::error_code(e, std::generic_category()); }

}  // namespace

int open_private_fd(const std::filesystem::path& path, std::error_code& ec) {
  ec.clear();
  // O_NONBLOCK: a FIFO planted under the name must not hang the open; it is
  // refused below as not a regular file.
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0600);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    ec = errno == ELOOP ? std::make_error_code(std::errc::too_many_symbolic_link_levels) : errno_code(errno);
    return -1;
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    ec = errno_code(errno);
    ::close(fd);
    return -1;
  }
  if (!S_ISREG(st.st_mode) || st.st_uid != ::getuid()) {
    ec = std::make_error_code(std::errc::permission_denied);
    ::close(fd);
    return -1;
  }
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  return fd;
}

std::unique_ptr<PrivateFile> PrivateFile::open(const std::filesystem::path& path, std::error_code& ec) {
  const int fd = open_private_fd(path, ec);
  if (fd < 0) return nullptr;
  return std::unique_ptr<PrivateFile>(new PrivateFile(fd));
}

PrivateFile::~PrivateFile() { ::close(fd_); }

long PrivateFile::read_at(uint64_t offset, void* data, std::size_t size, std::error_code& ec) {
  ec.clear();
  std::size_t done = 0;
  while (done < size) {
    const ssize_t n = ::pread(fd_, static_cast<char*>(data) + done, size - done, static_cast<off_t>(offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      ec = errno_code(errno);
      return -1;
    }
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  return static_cast<long>(done);
}

bool PrivateFile::write_at(uint64_t offset, const void* data, std::size_t size, std::error_code& ec) {
  ec.clear();
  std::size_t done = 0;
  while (done < size) {
    const ssize_t n =
        ::pwrite(fd_, static_cast<const char*>(data) + done, size - done, static_cast<off_t>(offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      ec = errno_code(errno);
      return false;
    }
    done += static_cast<std::size_t>(n);
  }
  return true;
}

int64_t PrivateFile::size(std::error_code& ec) const {
  ec.clear();
  struct stat st {};
  if (::fstat(fd_, &st) != 0) {
    ec = errno_code(errno);
    return -1;
  }
  return static_cast<int64_t>(st.st_size);
}

bool PrivateFile::lock(std::error_code& ec) {
  ec.clear();
  while (::flock(fd_, LOCK_EX) != 0) {
    if (errno == EINTR) continue;
    ec = errno_code(errno);
    return false;
  }
  return true;
}

void PrivateFile::unlock() { ::flock(fd_, LOCK_UN); }

}  // namespace platform
