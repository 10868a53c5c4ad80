// A file of the calling user that is read and written at any offset, such as
// a trace file that keeps its write position in a header.
//
// open() creates a missing file with mode 0600, never follows a symbolic link
// in the last element of the path and accepts only a regular file owned by the
// caller. lock()/unlock() take an exclusive advisory lock (flock) on the file,
// so that processes sharing it can make read-modify-write steps atomic.
//
// Thread safety: one object is used by one thread at a time (its users
// serialise); locks exclude other open files of the same path, not threads
// sharing this object.
#ifndef PLATFORM_PRIVATE_FILE_H_
#define PLATFORM_PRIVATE_FILE_H_

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <system_error>

namespace platform {

// The descriptor (blocking, close-on-exec) of `path`, opened for reading and
// writing by the rules of PrivateFile::open; -1 with ec set. The caller owns
// and closes it.
int open_private_fd(const std::filesystem::path& path, std::error_code& ec);

class PrivateFile {
 public:
  // Opens `path` for reading and writing, creating it (0600) when missing. A
  // symbolic link fails with errc::too_many_symbolic_link_levels, a file that
  // is not a regular file of the caller with errc::permission_denied; other
  // failures carry the system's error.
  static std::unique_ptr<PrivateFile> open(const std::filesystem::path& path, std::error_code& ec);

  ~PrivateFile();
  PrivateFile(const PrivateFile&) = delete;
  PrivateFile& operator=(const PrivateFile&) = delete;

  // Reads up to `size` bytes at `offset`; returns how many were read (fewer
  // at the end of the file), or -1 with ec set.
  long read_at(uint64_t offset, void* data, std::size_t size, std::error_code& ec);
  // Writes all `size` bytes at `offset`; false with ec set.
  bool write_at(uint64_t offset, const void* data, std::size_t size, std::error_code& ec);
  // The current size in bytes, or -1 with ec set.
  int64_t size(std::error_code& ec) const;

  // Exclusive lock between open files of this path; waits for it.
  bool lock(std::error_code& ec);
  void unlock();

 private:
  explicit PrivateFile(int fd) : fd_(fd) {}
  int fd_;
};

}  // namespace platform

#endif  // PLATFORM_PRIVATE_FILE_H_
