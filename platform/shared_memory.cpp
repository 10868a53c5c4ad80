/*
 * Segments are POSIX shared-memory objects mapped read-write into the process, each wrapped in a
 * SharedMemory that unmaps it when destroyed. create makes a fresh object; open checks owner, type
 * and size before mapping, and attach builds on open with an exact size and no claim on the name.
 * Both routes record the object's device and inode numbers. unlink_name later compares these with
 * what the name refers to by then, so a newer segment under the same name is left alone.
 */
#include "platform/shared_memory.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/unique_fd.h"

namespace platform {
namespace {

constexpr std::size_t kMaxNameLength = 250;

std::error_code last_error() { return std::error_code(errno, std::generic_category()); }

using Fd = platform::UniqueFd;

// The mapping outlasts the descriptor, so callers may let their Fd close on return. MAP_FAILED is
// not a null pointer; it becomes nullptr here so that callers have one value to test.
void* map_whole(int fd, std::size_t size, std::error_code& ec) {
  void* data = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (data == MAP_FAILED) {
    ec = last_error();
    return nullptr;
  }
  return data;
}

}  // namespace

std::string shared_memory_object_name(std::string_view name) {
  std::string object = "/";
  object.append(name);
  return object;
}

bool SharedMemory::valid_name(std::string_view name) {
  // A NUL is refused because shm_open takes a C string, which would end there: "a\0b" would reach
  // the object "/a".
  return !name.empty() && name.size() <= kMaxNameLength && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

bool shared_memory_exists(std::string_view name) {
  if (!SharedMemory::valid_name(name)) return false;
  const Fd fd(::shm_open(shared_memory_object_name(name).c_str(), O_RDONLY | O_CLOEXEC, 0));
  // A failure other than ENOENT, such as EACCES for another user's object, still answers true.
  return fd.valid() || errno != ENOENT;
}

SharedMemory::SharedMemory(std::string name, void* data, std::size_t size, bool created,
                           unsigned long long device, unsigned long long inode)
    : name_(std::move(name)), data_(data), size_(size), created_(created), device_(device), inode_(inode) {}

std::unique_ptr<SharedMemory> SharedMemory::create(std::string_view name, std::size_t size,
                                                   std::error_code& ec) {
  ec.clear();
  if (!valid_name(name) || size == 0) {
    ec = std::make_error_code(std::errc::invalid_argument);
    return nullptr;
  }
  const std::string object = shared_memory_object_name(name);
  Fd fd(::shm_open(object.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  if (fd.get() < 0) {
    ec = last_error();
    return nullptr;
  }
  // The umask can take bits off the mode given to shm_open, so fchmod sets 0600 exactly. fstat
  // supplies the identity that unlink_name compares.
  struct stat st {};
  // A fresh tmpfs object reads as zero bytes once it has its size.
  if (::fchmod(fd.get(), 0600) != 0 || ::ftruncate(fd.get(), static_cast<off_t>(size)) != 0 ||
      ::fstat(fd.get(), &st) != 0) {
    // Taken before shm_unlink, which may overwrite errno.
    ec = last_error();
    ::shm_unlink(object.c_str());
    return nullptr;
  }
  void* data = map_whole(fd.get(), size, ec);
  if (data == nullptr) {
    ::shm_unlink(object.c_str());
    return nullptr;
  }
  return std::unique_ptr<SharedMemory>(new SharedMemory(std::string(name), data, size, true, st.st_dev, st.st_ino));
}

std::unique_ptr<SharedMemory> SharedMemory::attach(std::string_view name, std::size_t size,
                                                   std::error_code& ec) {
  std::unique_ptr<SharedMemory> shm = open(name, size, ec);
  if (!shm) return nullptr;
  // Given up before the size check, so that dropping a segment of the wrong size leaves its name
  // in place.
  shm->owns_name_ = false;
  if (shm->object_size_ != size) {
    ec = std::make_error_code(std::errc::message_size);
    return nullptr;
  }
  return shm;
}

std::error_code remove_shared_memory(std::string_view name) {
  if (!SharedMemory::valid_name(name)) return std::make_error_code(std::errc::invalid_argument);
  if (::shm_unlink(shared_memory_object_name(name).c_str()) != 0) return last_error();
  return {};
}

std::unique_ptr<SharedMemory> SharedMemory::open(std::string_view name, std::size_t size,
                                                 std::error_code& ec) {
  ec.clear();
  if (!valid_name(name) || size == 0) {
    ec = std::make_error_code(std::errc::invalid_argument);
    return nullptr;
  }
  Fd fd(::shm_open(shared_memory_object_name(name).c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW, 0));
  if (fd.get() < 0) {
    ec = last_error();
    return nullptr;
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) {
    ec = last_error();
    return nullptr;
  }
  if (st.st_uid != ::geteuid() || !S_ISREG(st.st_mode)) {
    ec = std::make_error_code(std::errc::permission_denied);
    return nullptr;
  }
  // A larger object passes: 8192 bytes opened with a size of 4096 maps the first 4096, and
  // object_size_ keeps 8192, which makes attach refuse it.
  if (st.st_size < 0 || static_cast<unsigned long long>(st.st_size) < size) {
    ec = std::make_error_code(std::errc::message_size);
    return nullptr;
  }
  void* data = map_whole(fd.get(), size, ec);
  if (data == nullptr) return nullptr;
  std::unique_ptr<SharedMemory> shm(new SharedMemory(std::string(name), data, size, false, st.st_dev, st.st_ino));
  shm->object_size_ = static_cast<std::size_t>(st.st_size);
  return shm;
}

void SharedMemory::unlink_name() {
  if (unlinked_) return;
  // Set before the attempt, so a failed one is not repeated by the destructor.
  unlinked_ = true;
  const std::string object = shared_memory_object_name(name_);
  Fd fd(::shm_open(object.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW, 0));
  if (!fd.valid()) return;
  struct stat st {};
  const bool same = ::fstat(fd.get(), &st) == 0 && st.st_dev == device_ && st.st_ino == inode_;
  fd.reset();
  if (same) ::shm_unlink(object.c_str());
}

SharedMemory::~SharedMemory() {
  if (owns_name_) unlink_name();
  if (data_ != nullptr) ::munmap(data_, size_);
}

}  // namespace platform
