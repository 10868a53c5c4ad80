// A machine-wide lock that decides which process drives a device: a named
// interprocess mutex held by the driving process, and a 16-byte named record
// in which the holder keeps a heartbeat so that waiters can recover the mutex
// from a holder that died with it locked.
//
// The object names, the record layout, the period and the staleness limit
// are shared with every other process that follows the same convention:
//   mutex  "OSTREL_" + identity + "_Mtx"
//   memory "OSTREL_" + identity + "_Mem"
// with every '\' and '/' of the identity replaced by '_'.
//   record: [0..8) heartbeat, signed 64-bit steady-clock milliseconds;
//           [8]    recovery flag, 1 while a process recovers the mutex.
//
// The objects live in /dev/shm (the mutex is a POSIX named semaphore,
// "sem." + its name), and this lock makes both mode 0600. Other users'
// sessions never share them: each object is judged on the descriptor it is
// used through (a regular file of this user that group and others may not
// write, under no other name). A mutex that is another user's (a squatter
// holding the lock first), or that cannot be opened or made at all, leaves
// the lock unguarded with one error line: every acquisition succeeds at
// once, as if this process were alone. A record that is another user's or
// cannot be opened or made is dropped with one error line, which says that
// there is no heartbeat and no recovery: a holder that then dies keeps the
// mutex until the names are removed by hand.
//
// Names whose lifetime is kRemoveWhenLastGone (a headset's own lock, which
// only this plug-in's instances use) are removed by the last lock object of
// the machine that goes away cleanly: each object holds a shared flock on the
// record while it lives, and the destructor removes both names only when it
// gets the exclusive flock and the mutex is free. A process that was killed
// leaves the names behind until the next clean stop. The constructor never
// waits on the flock for long: when someone keeps the record locked
// exclusively beyond `join_wait`, the object keeps the names (one error
// line). kShared names (the busylight lock, whose fixed name the maker's own
// programs share) are never removed, except the mutex during a recovery.
//
// Thread rules: the interface is called from one thread at a time (the task
// executor's worker). The lock thread, a task runner of the lock's own that
// runs from AcquireLock until ReleaseLock, owns the heartbeat and the
// acquisition attempts: one pass every period, as a delayed task on the
// lock's clock. The acquired callback is posted to the process-wide task
// executor and never runs on the lock thread. The state mutex and the wait
// mutex are never held together.
#ifndef HEADSET_PLUGIN_CALLCONTROLPLUGINLIBRARY_GLOBAL_IPC_LOCK_H_
#define HEADSET_PLUGIN_CALLCONTROLPLUGINLIBRARY_GLOBAL_IPC_LOCK_H_

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "headset/devices/dci/ilogger.h"
#include "platform/clock.h"

namespace boost::interprocess {
class shared_memory_object;
class mapped_region;
}  // namespace boost::interprocess

namespace parlune::tasks {
class TaskRunner;
}  // namespace parlune::tasks

namespace ccpluginlibrary {

class IGlobalIPCLock {
 public:
  virtual ~IGlobalIPCLock() = default;
  // Asks for the lock; true when it is held now. Never waits for the lock.
  virtual bool AcquireLock() = 0;
  // Stops the lock thread, then gives the mutex up if held.
  virtual void ReleaseLock() = 0;
  virtual bool IsLockAcquired() = 0;
  virtual bool IsLockedByOther() = 0;
};

// The lock's pacing. Other processes rely on the defaults; tests shorten them
// or drive the clock.
struct GlobalLockTiming {
  std::chrono::milliseconds period{800};
  // A heartbeat strictly older than this marks its holder as dead.
  std::int64_t stale_ms = 2000;
  // How long the constructor of a kRemoveWhenLastGone lock tries for its
  // shared flock while someone holds the record exclusively (a remover
  // does, for a moment); past it the object keeps the names.
  std::chrono::milliseconds join_wait{200};
  // The steady clock of the heartbeat stamps, the period and the join wait.
  const platform::Clock* clock = &platform::Clock::real();
};

enum class LockNameLifetime { kShared, kRemoveWhenLastGone };

class CIPCNamedMutex;
struct IPCObjectCheck;

class CGlobalIPCLock : public IGlobalIPCLock {
 public:
  // Opens or creates the named objects; throws only what memory allocation
  // throws. A mutex that cannot be used leaves the lock unguarded; a record
  // that cannot be used is logged, and the lock then works without a
  // heartbeat (and never recovers a dead holder).
  CGlobalIPCLock(const std::string& identity, zoduzozud::ILogger* logger, std::function<void()> acquired_callback,
                 GlobalLockTiming timing = {}, LockNameLifetime lifetime = LockNameLifetime::kShared);
  ~CGlobalIPCLock() override;
  CGlobalIPCLock(const CGlobalIPCLock&) = delete;
  CGlobalIPCLock& operator=(const CGlobalIPCLock&) = delete;

  static std::string MutexName(const std::string& identity);
  static std::string MemoryName(const std::string& identity);

  // Throws std::system_error when the lock thread cannot be started.
  bool AcquireLock() override;
  void ReleaseLock() override;
  bool IsLockAcquired() override;
  bool IsLockedByOther() override;

 private:
  void Log(int level, const std::string& text);
  std::int64_t NowMs() const;
  // False when the mutex cannot be used: the lock then runs unguarded.
  bool OpenOrCreateNamedMutex();  // REQUIRES: state_mutex_ held, or no lock thread yet
  void OpenOrCreateRecord();      // drops the record, with one error line, when it cannot be used
  IPCObjectCheck OpenSharedMemory();
  IPCObjectCheck CreateSharedMemory();
  IPCObjectCheck MapSharedMemory(bool created);
  // One pass of the lock thread, then the next one a period later.
  void GlobalLockPass(parlune::tasks::TaskRunner& runner);
  void GlobalLockThreadEnd();
  bool TryAcquireLock();
  void ReintializeNamedMutex();
  void NotifyLockAcquired();
  void TerminateGlobalLockThread();
  void WriteHeartbeat();
  bool HeartbeatStale();
  void RunUnguarded(const IPCObjectCheck& why);  // REQUIRES: state_mutex_ held, or no lock thread yet
  void JoinRecordUsers();
  void KeepNames(const std::string& why);
  void RemoveNamesIfLast();
  void DropRecord();

  std::string mutex_name_;
  std::string memory_name_;
  zoduzozud::ILogger* logger_;
  std::function<void()> acquired_callback_;
  GlobalLockTiming timing_;
  std::unique_ptr<boost::interprocess::shared_memory_object> memory_;
  std::unique_ptr<boost::interprocess::mapped_region> region_;
  unsigned char* record_ = nullptr;  // null when the record could not be mapped
  std::unique_ptr<parlune::tasks::TaskRunner> lock_thread_;  // while thread_running_
  bool stop_ = false;             // guarded by wait_mutex_
  bool stopped_in_pass_ = false;  // the lock thread's own: a pass saw the stop
  std::unique_ptr<CIPCNamedMutex> named_mutex_;  // guarded by state_mutex_
  std::atomic<bool> thread_running_{false};
  std::mutex state_mutex_;
  bool lock_held_ = false;  // guarded by state_mutex_
  bool unguarded_ = false;  // guarded by state_mutex_; the mutex was another user's
  LockNameLifetime lifetime_;
  bool keep_names_ = false;  // this object never removes the names; set by the constructor
  std::mutex wait_mutex_;
};

}  // namespace ccpluginlibrary

#endif  // HEADSET_PLUGIN_CALLCONTROLPLUGINLIBRARY_GLOBAL_IPC_LOCK_H_
