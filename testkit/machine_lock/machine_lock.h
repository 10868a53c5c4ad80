// A lock for the whole machine, held for the lifetime of the object: for
// tests whose peer fixes names that every process of the machine shares (a
// vendor's shared-memory area, a named mutex). CTest's RESOURCE_LOCK keeps
// two such tests of one run apart; this keeps them apart across runs, from
// two checkouts or from a sanitizer build beside the normal one.
//
// The lock is an exclusive flock(2) on "parlune-test-<name>.lock" in the
// temporary folder (TMPDIR, else /tmp); the kernel lets go of it when the
// process ends, however it ends. Construction waits as long as another
// holder keeps it (the test's time-out bounds that).
//
// Thread safety: one object per holder; distinct objects may live on any
// threads.
#ifndef TESTKIT_MACHINE_LOCK_MACHINE_LOCK_H_
#define TESTKIT_MACHINE_LOCK_MACHINE_LOCK_H_

#include <string>

namespace testkit {

class MachineLock {
 public:
  // Throws std::runtime_error when the lock file cannot be opened or locked.
  explicit MachineLock(const std::string& name);
  ~MachineLock();
  MachineLock(const MachineLock&) = delete;
  MachineLock& operator=(const MachineLock&) = delete;

 private:
  int fd_;
};

}  // namespace testkit

#endif  // TESTKIT_MACHINE_LOCK_MACHINE_LOCK_H_
