/*
 * Gives access to files of the effective user, with reads and writes that carry on after signals
 * and short transfers. Every open goes through one helper that checks the descriptor it just got:
 * read_private_file asks it for a read-only file with strict mode bits, open_private_fd for a
 * read-write one that is created when missing. PrivateFile owns the second kind and passes an
 * offset with each transfer, so calls depend on no shared file position. Failures return through
 * ec, taken from errno before cleanup can change it.
 */
#include "platform/private_file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "platform/unique_fd.h"

namespace platform {

namespace {

std::error_code private_file_errno_code(int e) { return std::error_code(e, std::generic_category()); }

// Opens `path` with `flags` (plus O_NOFOLLOW, O_CLOEXEC and, for the open
// only, O_NONBLOCK: a FIFO planted under the name must not hang the open; it
// is refused as not a regular file) and checks the descriptor: a regular file
// of the effective user, and with `private_mode` one without group or other
// bits. An empty owner with ec set.
UniqueFd open_checked(const std::filesystem::path& path, int flags, bool private_mode, struct stat& st,
                      std::error_code& ec) {
  ec.clear();
  int raw;
  do {
    raw = ::open(path.c_str(), flags | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0600);
  } while (raw < 0 && errno == EINTR);
  if (raw < 0) {
    ec = errno == ELOOP ? std::make_error_code(std::errc::too_many_symbolic_link_levels) : private_file_errno_code(errno);
    return UniqueFd();
  }
  UniqueFd fd(raw);
  if (::fstat(fd.get(), &st) != 0) {
    ec = private_file_errno_code(errno);
    return UniqueFd();
  }
  // With private_mode, 0640 is refused because its group bits (0040) remain after the mask, while
  // 0600 and 0400 leave nothing. Without it, a 0644 file of the user passes.
  if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid() || (private_mode && (st.st_mode & (S_IRWXG | S_IRWXO)) != 0)) {
    ec = std::make_error_code(std::errc::permission_denied);
    return UniqueFd();
  }
  // F_SETFL replaces the status flags as a whole, so the current ones are read first and only
  // O_NONBLOCK is taken out.
  const int status = ::fcntl(fd.get(), F_GETFL);
  if (status >= 0) ::fcntl(fd.get(), F_SETFL, status & ~O_NONBLOCK);
  return fd;
}

}  // namespace

UniqueFd open_private_fd(const std::filesystem::path& path, std::error_code& ec) {
  struct stat st {};
  return open_checked(path, O_RDWR | O_CREAT, /*private_mode=*/false, st, ec);
}

bool read_private_file(const std::filesystem::path& path, std::string& content, std::error_code& ec,
                       std::size_t max_size) {
  content.clear();
  struct stat st {};
  UniqueFd fd = open_checked(path, O_RDONLY, /*private_mode=*/true, st, ec);
  if (!fd.valid()) return false;
  // The size is checked before the buffer is made, so max_size also bounds the allocation. The
  // sign test comes first because the cast would turn a negative size into a huge one.
  if (st.st_size < 0 || static_cast<uint64_t>(st.st_size) > max_size) {
    ec = std::make_error_code(std::errc::file_too_large);
    return false;
  }
  // One byte more than the size shows whether the file grew meanwhile.
  content.resize(static_cast<std::size_t>(st.st_size) + 1);
  // For a 10-byte file the buffer holds 11. Ending at 10 is the normal case; filling the 11th
  // means the file grew and is refused below. A file that shrank to 7 is accepted with those 7
  // bytes.
  std::size_t done = 0;
  while (done < content.size()) {
    const ssize_t n = ::read(fd.get(), content.data() + done, content.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      ec = private_file_errno_code(errno);
      break;
    }
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  fd.reset();
  if (!ec && done > static_cast<std::size_t>(st.st_size)) ec = std::make_error_code(std::errc::file_too_large);
  if (ec) {
    // Overwritten first, because clear() only drops the length and would leave a partly read
    // secret in the buffer.
    std::fill(content.begin(), content.end(), '\0');
    content.clear();
    return false;
  }
  content.resize(done);
  return true;
}

std::unique_ptr<PrivateFile> PrivateFile::open(const std::filesystem::path& path, std::error_code& ec) {
  UniqueFd fd = open_private_fd(path, ec);
  if (!fd.valid()) return nullptr;
  return std::unique_ptr<PrivateFile>(new PrivateFile(std::move(fd)));
}

std::unique_ptr<PrivateFile> PrivateFile::create(const std::filesystem::path& path, std::error_code& ec) {
  UniqueFd fd = open_private_fd(path, ec);
  if (!fd.valid()) return nullptr;
  int rc;
  do {
    rc = ::ftruncate(fd.get(), 0);
  } while (rc != 0 && errno == EINTR);
  // An existing file keeps its old mode when opened, so a 0644 file accepted above becomes 0600
  // only here. If this step fails, the old content is already gone.
  if (rc != 0 || ::fchmod(fd.get(), 0600) != 0) {
    ec = private_file_errno_code(errno);
    return nullptr;
  }
  return std::unique_ptr<PrivateFile>(new PrivateFile(std::move(fd)));
}

PrivateFile::~PrivateFile() = default;

// Repeats pread until `size` bytes are in or the file ends: 100 bytes asked at offset 50 of an
// 80-byte file return 30. After an error, `data` may already hold part of the bytes although the
// result is -1.
long PrivateFile::read_at(uint64_t offset, void* data, std::size_t size, std::error_code& ec) {
  ec.clear();
  std::size_t done = 0;
  while (done < size) {
    const ssize_t n =
        ::pread(fd_.get(), static_cast<char*>(data) + done, size - done, static_cast<off_t>(offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      ec = private_file_errno_code(errno);
      return -1;
    }
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  return static_cast<long>(done);
}

// Short writes continue where they stopped. On failure an unknown leading part of the data may
// already be in the file.
bool PrivateFile::write_at(uint64_t offset, const void* data, std::size_t size, std::error_code& ec) {
  ec.clear();
  std::size_t done = 0;
  while (done < size) {
    const ssize_t n =
        ::pwrite(fd_.get(), static_cast<const char*>(data) + done, size - done, static_cast<off_t>(offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      ec = private_file_errno_code(errno);
      return false;
    }
    done += static_cast<std::size_t>(n);
  }
  return true;
}

int64_t PrivateFile::size(std::error_code& ec) const {
  ec.clear();
  struct stat st {};
  if (::fstat(fd_.get(), &st) != 0) {
    ec = private_file_errno_code(errno);
    return -1;
  }
  return static_cast<int64_t>(st.st_size);
}

// The lock belongs to the open file, so it does not nest: a second lock() on the same object
// succeeds at once, and a single unlock() releases it.
bool PrivateFile::lock(std::error_code& ec) {
  ec.clear();
  while (::flock(fd_.get(), LOCK_EX) != 0) {
    if (errno == EINTR) continue;
    ec = private_file_errno_code(errno);
    return false;
  }
  return true;
}

void PrivateFile::unlock() { ::flock(fd_.get(), LOCK_UN); }

}  // namespace platform
