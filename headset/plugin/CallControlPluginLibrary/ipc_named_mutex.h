// The named mutex of the machine-wide lock as the other processes know it:
// the interprocess library's named mutex on Linux, a process-shared POSIX
// semaphore of count 1 in the file /dev/shm/sem.<name>. We open that file
// ourselves and decide about it on the descriptor we then map, so what we
// checked is the very object we use (a name looked at again after opening
// may by then lead to another object, or to none).
//
// An object is used only when it is a regular file of this user that group
// and others may not write, with no other name (a file of ours that another
// user linked into the name is not the object), long enough to hold a
// semaphore; the last element of the path is never followed when it is a
// link. A created object is mode 0600 and appears under its name only once
// it holds a whole semaphore (made under a private name, then renamed into
// place), so no process ever maps a short file. The C library's own
// creators link first and remove their private name after: a second name
// seen for a moment is looked at again a few times before it counts.
//
// Thread safety: TryLock and Unlock may be called from any thread; opening
// and destruction belong to one owner.
#ifndef HEADSET_PLUGIN_CALLCONTROLPLUGINLIBRARY_IPC_NAMED_MUTEX_H_
#define HEADSET_PLUGIN_CALLCONTROLPLUGINLIBRARY_IPC_NAMED_MUTEX_H_

#include <semaphore.h>

#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include "platform/clock.h"

namespace ccpluginlibrary {

// What a check of an interprocess object found: usable, another user's, or
// unfit for another reason (`fault` says which).
struct IPCObjectCheck {
  bool usable = false;
  bool other_user = false;
  std::string fault;
  bool more_names = false;  // linked under another name too
};

// Checks the object open on `fd`: a regular file of the effective user,
// not writable by group or others, with one name, at least `min_size`
// bytes long.
IPCObjectCheck CheckIPCObject(int fd, std::size_t min_size);

class CIPCNamedMutex {
 public:
  struct Opened {
    std::unique_ptr<CIPCNamedMutex> mutex;  // empty when the object is not used
    IPCObjectCheck check;
  };

  // Opens the mutex of `name`, creating it (unlocked) when there is none.
  // `clock` paces the second looks at an object with a second name.
  static Opened OpenOrCreate(const std::string& name, const platform::Clock& clock = platform::Clock::real());
  // Removes the name (the object lives on for those who mapped it); false
  // when there was none or it could not be removed.
  static bool Remove(const std::string& name);
  static std::string Path(const std::string& name);

  // Runs after an existing object is opened and before it is checked: a test
  // changes the name there as another process could. Empty: nothing runs.
  static void SetOpenedHookForTesting(std::function<void()> hook);

  ~CIPCNamedMutex();
  CIPCNamedMutex(const CIPCNamedMutex&) = delete;
  CIPCNamedMutex& operator=(const CIPCNamedMutex&) = delete;

  // Takes the mutex without waiting; false when someone holds it.
  bool TryLock();
  // REQUIRES: this process took it (TryLock returned true).
  void Unlock();

 private:
  explicit CIPCNamedMutex(sem_t* sem) : sem_(sem) {}
  sem_t* sem_;  // mapped from the object's file; unmapped by the destructor
};

}  // namespace ccpluginlibrary

#endif  // HEADSET_PLUGIN_CALLCONTROLPLUGINLIBRARY_IPC_NAMED_MUTEX_H_
