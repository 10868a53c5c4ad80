// Named mutexes shared between processes of the same user.
//
// A mutex named N is an exclusive flock on the file <runtime dir>/locks/N
// (mode 0600, opened without following links and checked to be a regular file
// of ours). The kernel releases the lock when its holder dies, which is the
// abandoned case: the next waiter simply acquires it.
//
// No file outlives its users: the last object to let go (an owner unlocking,
// or an object that finds the lock free as it is destroyed) removes the file
// while it holds the lock. An object that then gets the lock on the removed
// file sees that the name no longer leads to it and starts over on the file
// under the name, so removal never lets two owners in at once. A holder that
// dies leaves the file until the next user lets go of it.
//
// The lock belongs to the NamedMutex object (its open file), not to a thread:
// two objects of the same name exclude each other even inside one process.
//
// Thread safety: one object is used by one thread at a time.
#ifndef PLATFORM_NAMED_MUTEX_H_
#define PLATFORM_NAMED_MUTEX_H_

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include "platform/clock.h"
#include "platform/unique_fd.h"

namespace platform {

class NamedMutex {
 public:
  static constexpr std::size_t kMaxNameLength = 250;

  // Creates or opens the mutex, not owned. Refuses (errc::invalid_argument) an
  // empty name, ".", "..", and names longer than kMaxNameLength or holding '/'
  // or NUL. A lock file that is not a regular file of the calling user fails
  // with errc::permission_denied.
  static std::unique_ptr<NamedMutex> open(std::string_view name, std::error_code& ec);
  static bool valid_name(std::string_view name);

  ~NamedMutex();  // releases the lock when owned
  NamedMutex(const NamedMutex&) = delete;
  NamedMutex& operator=(const NamedMutex&) = delete;

  // Takes the lock, waiting at most `timeout` as `clock` measures it (polling
  // every few ms through the clock). Returns true when owned (also when it
  // already was).
  bool lock_for(std::chrono::milliseconds timeout, const Clock& clock = Clock::real());
  bool try_lock() { return lock_for(std::chrono::milliseconds(0)); }
  // Releases the lock; does nothing when not owned.
  void unlock();

  bool owned() const { return owned_; }
  const std::string& name() const { return name_; }

 private:
  NamedMutex(std::string name, std::filesystem::path file, UniqueFd fd)
      : name_(std::move(name)), file_(std::move(file)), fd_(std::move(fd)) {}
  // With the flock held: true when file_ still names the file fd_ is open on.
  bool file_is_current() const;
  // With the flock held on the current file: removes the name.
  void remove_file();
  std::string name_;
  std::filesystem::path file_;
  UniqueFd fd_;
  bool owned_ = false;
};

}  // namespace platform

#endif  // PLATFORM_NAMED_MUTEX_H_
