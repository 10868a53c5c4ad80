// exclusive_lock_file: a named system mutex held for the lifetime of the
// object. The processor holds one named after its receive topic for its whole
// run; the process manager takes the same one while it reports a crash of that
// child, which makes the report wait (at most 5000 ms) until the child ended.
//
// Construction waits up to 5000 ms for ownership and completes whatever the
// outcome (owned, abandoned by an ended owner, or timed out).
#ifndef VELMORA_UTILS_LOCK_FILE_EXCLUSIVE_LOCK_FILE_H_
#define VELMORA_UTILS_LOCK_FILE_EXCLUSIVE_LOCK_FILE_H_

#include <chrono>
#include <memory>
#include <string>

#include "platform/clock.h"

namespace platform {
class NamedMutex;
}

namespace velmora {

class exclusive_lock_file {
 public:
  static constexpr std::chrono::milliseconds kWaitTimeout{5000};

  // Throws std::runtime_error "Failed to open mutex: " + name when the mutex
  // cannot be created or opened (a name that is not one path element, say).
  // `timeout` is for tests; everyone else waits kWaitTimeout, as `clock`
  // (which must outlive the construction) measures it.
  explicit exclusive_lock_file(const std::string& name, std::chrono::milliseconds timeout = kWaitTimeout,
                               const platform::Clock& clock = platform::Clock::real());
  virtual ~exclusive_lock_file();  // releases the mutex when owned
  exclusive_lock_file(const exclusive_lock_file&) = delete;
  exclusive_lock_file& operator=(const exclusive_lock_file&) = delete;

  bool owned() const;

 private:
  std::unique_ptr<platform::NamedMutex> handle;
};

}  // namespace velmora

#endif  // VELMORA_UTILS_LOCK_FILE_EXCLUSIVE_LOCK_FILE_H_
