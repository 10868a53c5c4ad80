// A file descriptor that is closed when its owner goes out of scope, unless
// released first. Movable: the moved-from owner holds -1 and closes nothing.
//
// It only owns: how the descriptor was opened (O_CLOEXEC and the like) stays
// with whoever opened it. Where the result of close() matters (a write that is
// only complete once close succeeds), call close() and look at its result.
//
// Thread safety: like an int; one owner at a time.
#ifndef PLATFORM_UNIQUE_FD_H_
#define PLATFORM_UNIQUE_FD_H_

#include <unistd.h>

namespace platform {

class UniqueFd {
 public:
  explicit UniqueFd(int fd = -1) : fd_(fd) {}
  ~UniqueFd() { reset(); }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  explicit operator bool() const { return valid(); }

  // Gives up ownership without closing; the owner holds -1 afterwards.
  int release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }
  // Closes the descriptor held (if any) and takes `fd`.
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }
  // Closes the descriptor held now and returns what close() returned (0 when
  // nothing was held); errno is set as close() left it.
  int close() {
    const int fd = release();
    return fd >= 0 ? ::close(fd) : 0;
  }

 private:
  int fd_;
};

}  // namespace platform

#endif  // PLATFORM_UNIQUE_FD_H_
