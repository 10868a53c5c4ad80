// Files of the calling user: one read and written at any offset, such as a
// trace file that keeps its write position in a header, and small private
// files read whole, such as a key or a settings file.
//
// Every check is made on the open descriptor, never on the name before or
// after the open, so swapping the name for a symbolic link or another file
// between a check and the open changes nothing. "The caller" is the
// effective user, who also owns whatever open() creates.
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
#include <string>
#include <system_error>
#include <utility>

#include "platform/unique_fd.h"

namespace platform {

// The descriptor (blocking, close-on-exec) of `path`, opened for reading and
// writing by the rules of PrivateFile::open; an empty owner with ec set.
UniqueFd open_private_fd(const std::filesystem::path& path, std::error_code& ec);

// Reads the whole of `path` into `content`: a regular file of the caller
// that grants nothing to group or others (mode 0600, 0400 or less), opened
// read-only without following a symbolic link in its last element and
// without waiting on a FIFO planted under the name. Refusals, with `content`
// empty: a missing file (errc::no_such_file_or_directory), a symbolic link
// (errc::too_many_symbolic_link_levels), anything but a regular file, a file
// of another user or one that others may read or write
// (errc::permission_denied), a file of more than `max_size` bytes
// (errc::file_too_large); other failures carry the system's error.
// `content` is sized once from the file's size, so a secret read this way
// leaves no copy in freed memory for the caller's wipe to miss.
bool read_private_file(const std::filesystem::path& path, std::string& content, std::error_code& ec,
                       std::size_t max_size = 1 << 20);

class PrivateFile {
 public:
  // Opens `path` for reading and writing, creating it (0600) when missing. A
  // symbolic link fails with errc::too_many_symbolic_link_levels, a file that
  // is not a regular file of the caller with errc::permission_denied; other
  // failures carry the system's error.
  static std::unique_ptr<PrivateFile> open(const std::filesystem::path& path, std::error_code& ec);
  // As open(), but the file is empty afterwards and grants nothing to group
  // or others: a file to be written anew. The checks come before the
  // truncation, so a file that open() refuses keeps its content.
  static std::unique_ptr<PrivateFile> create(const std::filesystem::path& path, std::error_code& ec);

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
  explicit PrivateFile(UniqueFd fd) : fd_(std::move(fd)) {}
  UniqueFd fd_;
};

}  // namespace platform

#endif  // PLATFORM_PRIVATE_FILE_H_
