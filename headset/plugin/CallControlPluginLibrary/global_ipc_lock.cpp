#include "headset/plugin/CallControlPluginLibrary/global_ipc_lock.h"

#include <algorithm>
#include <atomic>
#include <boost/interprocess/exceptions.hpp>
#include <boost/interprocess/mapped_region.hpp>
#include <boost/interprocess/permissions.hpp>
#include <boost/interprocess/shared_memory_object.hpp>
#include <cerrno>
#include <cstring>

#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/task_runner/task_runner.h"
#include "headset/plugin/CallControlPluginLibrary/ipc_named_mutex.h"
#include "headset/plugin/CallControlPluginLibrary/task_executor.h"
#include "platform/clock.h"

namespace ccpluginlibrary {

namespace bip = boost::interprocess;

namespace {

constexpr std::size_t kRecordSize = 16;
constexpr std::size_t kHeartbeatOffset = 0;
constexpr std::size_t kRecoveryOffset = 8;
// Only this user may open what the lock creates.
constexpr unsigned kObjectMode = 0600;
// While another holds the record exclusively, the constructor looks again
// this often, up to the timing's join_wait.
constexpr std::chrono::milliseconds kJoinPoll{5};

std::string Identity(const std::string& identity) {
  std::string out = identity;
  for (char& c : out) {
    if (c == '\\' || c == '/') c = '_';
  }
  return out;
}

// Other processes reach the record through their own mapping; every access
// is atomic on the shared bytes themselves.
std::atomic_ref<std::int64_t> Heartbeat(unsigned char* record) {
  return std::atomic_ref<std::int64_t>(*reinterpret_cast<std::int64_t*>(record + kHeartbeatOffset));
}
std::atomic_ref<std::uint8_t> RecoveryFlag(unsigned char* record) {
  return std::atomic_ref<std::uint8_t>(*reinterpret_cast<std::uint8_t*>(record + kRecoveryOffset));
}

// Where the interprocess library keeps a shared-memory object on Linux.
std::string MemoryPath(const std::string& name) { return "/dev/shm/" + name; }

}  // namespace

std::string CGlobalIPCLock::MutexName(const std::string& identity) { return "OSTREL_" + Identity(identity) + "_Mtx"; }
std::string CGlobalIPCLock::MemoryName(const std::string& identity) { return "OSTREL_" + Identity(identity) + "_Mem"; }

CGlobalIPCLock::CGlobalIPCLock(const std::string& identity, zoduzozud::ILogger* logger,
                               std::function<void()> acquired_callback, GlobalLockTiming timing,
                               LockNameLifetime lifetime)
    : mutex_name_(MutexName(identity)),
      memory_name_(MemoryName(identity)),
      logger_(logger),
      acquired_callback_(std::move(acquired_callback)),
      timing_(std::move(timing)),
      lifetime_(lifetime) {
  Log(zoduzozud::ILogger::kInformation, "Open/create named mutex for global IPC" + mutex_name_);
  if (!OpenOrCreateNamedMutex()) return;
  OpenOrCreateRecord();
  if (lifetime_ == LockNameLifetime::kRemoveWhenLastGone) JoinRecordUsers();
}

void CGlobalIPCLock::OpenOrCreateRecord() {
  IPCObjectCheck check;
  try {
    try {
      check = OpenSharedMemory();
    } catch (const bip::interprocess_exception& e) {
      if (e.get_error_code() != bip::not_found_error) throw;
      try {
        check = CreateSharedMemory();
      } catch (const bip::interprocess_exception& again) {
        // Another process may have created it between the two attempts.
        if (again.get_error_code() != bip::already_exists_error) throw;
        check = OpenSharedMemory();
      }
    }
  } catch (const bip::interprocess_exception& e) {
    check = IPCObjectCheck{false, false, e.what()};
  }
  if (check.usable) return;
  DropRecord();
  // Without the record a holder that dies keeps the mutex until its names
  // are removed by hand: the line says so.
  if (check.other_user) {
    Log(zoduzozud::ILogger::kError,
        "Shared memory for global IPC belongs to another user, no heartbeat, no recovery from a dead holder:" +
            memory_name_);
  } else {
    Log(zoduzozud::ILogger::kError,
        "Shared memory for global IPC unusable, no heartbeat, no recovery from a dead holder:" + memory_name_ + ":" +
            check.fault);
  }
}

CGlobalIPCLock::~CGlobalIPCLock() {
  Log(zoduzozud::ILogger::kDebug, "Global IPC lock destructor:" + memory_name_);
  ReleaseLock();
  if (lifetime_ == LockNameLifetime::kRemoveWhenLastGone) RemoveNamesIfLast();
  named_mutex_.reset();
  record_ = nullptr;
  region_.reset();
  memory_.reset();
}

void CGlobalIPCLock::Log(int level, const std::string& text) {
  if (logger_ != nullptr) logger_->Log(level, text);
}

std::int64_t CGlobalIPCLock::NowMs() const {
  return std::chrono::duration_cast<std::chrono::milliseconds>(timing_.clock->steady_now().time_since_epoch()).count();
}

bool CGlobalIPCLock::OpenOrCreateNamedMutex() {
  named_mutex_.reset();
  CIPCNamedMutex::Opened opened = CIPCNamedMutex::OpenOrCreate(mutex_name_);
  if (!opened.mutex) {
    RunUnguarded(opened.check);
    return false;
  }
  named_mutex_ = std::move(opened.mutex);
  return true;
}

void CGlobalIPCLock::RunUnguarded(const IPCObjectCheck& why) {
  if (!unguarded_ && why.other_user) {
    Log(zoduzozud::ILogger::kError, "Named mutex for global IPC belongs to another user, running without the lock:" +
                                        mutex_name_);
  } else if (!unguarded_) {
    Log(zoduzozud::ILogger::kError, "Named mutex for global IPC unusable, running without the lock:" + mutex_name_ +
                                        ":" + why.fault);
  }
  unguarded_ = true;
  named_mutex_.reset();
  DropRecord();
}

void CGlobalIPCLock::DropRecord() {
  record_ = nullptr;
  region_.reset();
  memory_.reset();
}

// Every object of a removable lock holds a shared flock on the record it
// uses. The remover holds the exclusive flock while it removes the names, so
// an object that got its shared flock checks that its record is still the one
// under the name; if not, it was removed meanwhile and the object starts over
// on the fresh name.
//
// The flock is never waited for in the kernel: whoever can open the record
// could hold it exclusively for as long as they liked. A remover holds it
// for a moment only, so the constructor looks again for a short while and
// then goes on without the shared flock, keeping the names.
void CGlobalIPCLock::JoinRecordUsers() {
  const platform::Clock& clock = *timing_.clock;
  const platform::Clock::SteadyTime deadline = clock.deadline_after(timing_.join_wait);
  for (int attempt = 0; memory_ && attempt < 8; ++attempt) {
    const int fd = memory_->get_mapping_handle().handle;
    while (::flock(fd, LOCK_SH | LOCK_NB) != 0) {
      if (errno == EINTR) continue;
      if (errno != EWOULDBLOCK || clock.steady_now() >= deadline) {
        KeepNames("its record is locked by another");
        return;
      }
      clock.sleep_until(std::min(deadline, clock.deadline_after(kJoinPoll)));
    }
    struct stat mine {}, named {};
    if (::fstat(fd, &mine) == 0 && ::stat(MemoryPath(memory_name_).c_str(), &named) == 0 &&
        mine.st_ino == named.st_ino && mine.st_dev == named.st_dev) {
      return;
    }
    DropRecord();
    OpenOrCreateRecord();
  }
  // Without a record there is nothing to remove; a record that kept changing
  // under its name was never joined.
  if (memory_) KeepNames("its record kept changing");
}

void CGlobalIPCLock::KeepNames(const std::string& why) {
  keep_names_ = true;
  Log(zoduzozud::ILogger::kError, "Named objects of global IPC stay, " + why + ":" + memory_name_);
}

void CGlobalIPCLock::RemoveNamesIfLast() {
  std::lock_guard<std::mutex> state(state_mutex_);
  if (keep_names_ || unguarded_ || !memory_ || !named_mutex_) return;
  const int fd = memory_->get_mapping_handle().handle;
  // Another lock object of this name, in this process or another, still
  // holds its shared flock: the names stay for it.
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) return;
  struct stat mine {}, named {};
  const bool same = ::fstat(fd, &mine) == 0 && ::stat(MemoryPath(memory_name_).c_str(), &named) == 0 &&
                    mine.st_ino == named.st_ino && mine.st_dev == named.st_dev;
  if (same) {
    // Our handle may predate a recovery: only the mutex under the name counts.
    CIPCNamedMutex::Opened current = CIPCNamedMutex::OpenOrCreate(mutex_name_);
    if (current.mutex && current.mutex->TryLock()) {
      CIPCNamedMutex::Remove(mutex_name_);
      bip::shared_memory_object::remove(memory_name_.c_str());
      current.mutex->Unlock();
      Log(zoduzozud::ILogger::kInformation, "Removed the named objects of global IPC:" + mutex_name_);
    }
  }
  ::flock(fd, LOCK_UN);
}

IPCObjectCheck CGlobalIPCLock::OpenSharedMemory() {
  Log(zoduzozud::ILogger::kDebug, "Open shared memory for global IPC" + memory_name_);
  memory_ = std::make_unique<bip::shared_memory_object>(bip::open_only, memory_name_.c_str(), bip::read_write);
  return MapSharedMemory(false);
}

IPCObjectCheck CGlobalIPCLock::CreateSharedMemory() {
  Log(zoduzozud::ILogger::kDebug, "Create shared memory for global IPC" + memory_name_);
  memory_ = std::make_unique<bip::shared_memory_object>(bip::create_only, memory_name_.c_str(), bip::read_write,
                                                        bip::permissions(kObjectMode));
  return MapSharedMemory(true);
}

IPCObjectCheck CGlobalIPCLock::MapSharedMemory(bool created) {
  Log(zoduzozud::ILogger::kInformation,
      std::string("map Shared:") + (created ? "Created shared memory" : "Opened shared memory"));
  // Judged before anything is written to it.
  IPCObjectCheck check = CheckIPCObject(memory_->get_mapping_handle().handle, 0);
  if (!check.usable) return check;
  memory_->truncate(kRecordSize);
  region_ = std::make_unique<bip::mapped_region>(*memory_, bip::read_write);
  unsigned char* record = static_cast<unsigned char*>(region_->get_address());
  if (created) {
    Heartbeat(record).store(0);
    RecoveryFlag(record).store(0);
  }
  record_ = record;
  return check;
}

void CGlobalIPCLock::WriteHeartbeat() {
  if (record_ != nullptr) Heartbeat(record_).store(NowMs());
}

bool CGlobalIPCLock::HeartbeatStale() {
  if (record_ == nullptr) return false;
  return NowMs() - Heartbeat(record_).load() > timing_.stale_ms;
}

bool CGlobalIPCLock::AcquireLock() {
  std::lock_guard<std::mutex> state(state_mutex_);
  if (lock_held_) return true;
  if (unguarded_) {
    lock_held_ = true;
    NotifyLockAcquired();
    return true;
  }
  if (!thread_running_.exchange(true)) {
    {
      std::lock_guard<std::mutex> wait(wait_mutex_);
      stop_ = false;
    }
    Log(zoduzozud::ILogger::kInformation, "Create thread to update heartbeat/acquire lock");
    try {
      lock_thread_ = std::make_unique<parlune::tasks::TaskRunner>(*timing_.clock);
      lock_thread_->start(true);
    } catch (...) {
      lock_thread_.reset();
      thread_running_ = false;
      throw;
    }
    parlune::tasks::TaskRunner& runner = *lock_thread_;
    stopped_in_pass_ = false;  // the thread has not run yet; from now on only it touches the flag
    runner.post([this] { Log(zoduzozud::ILogger::kInformation, "[GlobalLockThread]thread start:" + mutex_name_); });
    // The first attempt comes one period after the start.
    runner.post_delayed([this, &runner] { GlobalLockPass(runner); }, timing_.period);
  }
  return false;
}

// The runner's stop (TerminateGlobalLockThread) ends the wait for the next
// pass, and the pass that would have followed never runs.
void CGlobalIPCLock::GlobalLockPass(parlune::tasks::TaskRunner& runner) {
  {
    std::lock_guard<std::mutex> wait(wait_mutex_);
    if (stop_) return;  // the stop's own task, next in line, says goodbye
  }
  try {
    bool held;
    {
      std::lock_guard<std::mutex> state(state_mutex_);
      held = lock_held_;
      if (held) WriteHeartbeat();
    }
    if (!held) {
      {
        std::lock_guard<std::mutex> wait(wait_mutex_);
        if (stop_) {
          stopped_in_pass_ = true;
          return;
        }
      }
      if (!TryAcquireLock() && HeartbeatStale()) {
        Log(zoduzozud::ILogger::kInformation, "Lock acquired process is not alive start recover");
        ReintializeNamedMutex();
      }
    }
  } catch (const bip::interprocess_exception& e) {
    Log(zoduzozud::ILogger::kError, std::string("Exception in GlobalLockThread thread : ") + e.what());
  }
  runner.post_delayed([this, &runner] { GlobalLockPass(runner); }, timing_.period);
}

// The lock thread's last task, posted by the stop.
void CGlobalIPCLock::GlobalLockThreadEnd() {
  if (!stopped_in_pass_) {
    Log(zoduzozud::ILogger::kInformation, "thread exit notifcation from main thread:" + mutex_name_);
  }
  Log(zoduzozud::ILogger::kInformation, "[GlobalLockThread]thread end:" + mutex_name_);
}

bool CGlobalIPCLock::TryAcquireLock() {
  bool acquired = false;
  {
    std::lock_guard<std::mutex> state(state_mutex_);
    // Re-opened by name: a recovering process may have made a new one. One
    // that cannot be used (another user's, made after a recovery) leaves the
    // lock unguarded.
    if (!unguarded_) OpenOrCreateNamedMutex();
    if (unguarded_) {
      lock_held_ = true;
      acquired = true;
    } else if (named_mutex_->TryLock()) {
      // The stamp goes first: a waiter that sees the mutex taken must never
      // read a heartbeat older than this acquisition, or it would recover the
      // mutex from under us.
      Log(zoduzozud::ILogger::kInformation, "Lock acquired update heartbeat");
      WriteHeartbeat();
      lock_held_ = true;
      acquired = true;
    } else {
      lock_held_ = false;
    }
  }
  if (acquired) {
    Log(zoduzozud::ILogger::kInformation, "Lock acquired notify");
    NotifyLockAcquired();
  }
  return acquired;
}

void CGlobalIPCLock::NotifyLockAcquired() {
  Log(zoduzozud::ILogger::kDebug, "[NotifyLockAcquired]Added global callack to taskExecutor");
  if (acquired_callback_) CTaskExecutor::PostTask(acquired_callback_);
}

void CGlobalIPCLock::ReintializeNamedMutex() {
  Log(zoduzozud::ILogger::kInformation, "ReintializeNamedMutex start:" + mutex_name_);
  std::uint8_t expected = 0;
  if (record_ != nullptr && RecoveryFlag(record_).compare_exchange_strong(expected, 1)) {
    // Another process may have recovered and stamped between our read and
    // the flag: only a heartbeat that is still stale now is a dead holder.
    if (HeartbeatStale()) {
      Log(zoduzozud::ILogger::kInformation, "Reintialize named mutex" + mutex_name_);
      // Stamp before the mutex goes: whoever takes the new one (this waiter
      // or another) has not stamped yet, and a waiter that finds it taken
      // must not read the dead holder's stamp and remove it in turn.
      WriteHeartbeat();
      CIPCNamedMutex::Remove(mutex_name_);
      try {
        TryAcquireLock();
      } catch (...) {
        RecoveryFlag(record_).exchange(0);
        throw;
      }
      Log(zoduzozud::ILogger::kInformation, "Named mutex recovery done");
    }
    RecoveryFlag(record_).exchange(0);
  }
  Log(zoduzozud::ILogger::kInformation, "ReintializeNamedMutex End:" + mutex_name_);
}

void CGlobalIPCLock::ReleaseLock() {
  Log(zoduzozud::ILogger::kDebug, "ReleaseLock start:" + mutex_name_);
  bool held;
  {
    std::lock_guard<std::mutex> state(state_mutex_);
    held = lock_held_;
  }
  if (!held) {
    Log(zoduzozud::ILogger::kInformation, "No lock acquired to release. Exit from thread");
    TerminateGlobalLockThread();
  } else {
    TerminateGlobalLockThread();
    std::lock_guard<std::mutex> state(state_mutex_);
    if (unguarded_) {
      lock_held_ = false;
    } else if (named_mutex_) {
      Log(zoduzozud::ILogger::kInformation, "Unlock named mutex: " + mutex_name_);
      lock_held_ = false;
      named_mutex_->Unlock();
    } else {
      Log(zoduzozud::ILogger::kInformation, "Invalid named mutex: " + mutex_name_);
    }
  }
  Log(zoduzozud::ILogger::kDebug, "ReleaseLock End:" + mutex_name_);
}

void CGlobalIPCLock::TerminateGlobalLockThread() {
  bool running = true;
  if (!thread_running_.compare_exchange_strong(running, false)) return;
  Log(zoduzozud::ILogger::kInformation, "TerminateGlobalLockThread start:" + mutex_name_);
  {
    std::lock_guard<std::mutex> wait(wait_mutex_);
    stop_ = true;
  }
  // Queued behind a pass that runs now; the stop then ends the thread before
  // the next pass comes due. From the lock thread itself the stop raises
  // (resource deadlock), as a join there would.
  lock_thread_->post([this] { GlobalLockThreadEnd(); });
  lock_thread_->stop();
  lock_thread_.reset();
  Log(zoduzozud::ILogger::kInformation, "TerminateGlobalLockThread End:" + mutex_name_);
}

bool CGlobalIPCLock::IsLockAcquired() {
  std::lock_guard<std::mutex> state(state_mutex_);
  Log(zoduzozud::ILogger::kInformation, "Return lock status:" + mutex_name_ + ":" + (lock_held_ ? "1" : "0"));
  return lock_held_;
}

bool CGlobalIPCLock::IsLockedByOther() {
  std::lock_guard<std::mutex> state(state_mutex_);
  if (!named_mutex_) return false;
  if (named_mutex_->TryLock()) {
    named_mutex_->Unlock();
    return false;
  }
  return !lock_held_;
}

}  // namespace ccpluginlibrary
