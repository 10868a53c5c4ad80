#include "testkit/machine_lock/machine_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

namespace testkit {

MachineLock::MachineLock(const std::string& name) {
  const char* tmp = std::getenv("TMPDIR");
  const std::string path =
      std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/parlune-test-" + name + ".lock";
  // Readable and writable by every user, so that runs of several users share
  // it; O_NOFOLLOW: a link put there opens nothing else.
  fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0666);
  if (fd_ < 0) throw std::runtime_error("cannot open " + path + ": " + std::strerror(errno));
  ::fchmod(fd_, 0666);  // the umask may have taken some away; fails harmlessly when another user made it
  int rc;
  do rc = ::flock(fd_, LOCK_EX);
  while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    const int error = errno;
    ::close(fd_);
    throw std::runtime_error("cannot lock " + path + ": " + std::strerror(error));
  }
}

MachineLock::~MachineLock() { ::close(fd_); }  // closing lets go of the lock

}  // namespace testkit
