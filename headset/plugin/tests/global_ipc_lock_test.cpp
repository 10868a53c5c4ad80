// The machine-wide lock: names, hand-over between lock objects and between
// processes, recovery from a holder that died, the heartbeat record that
// other processes read, and objects that other local users made or hold.
#include "headset/plugin/CallControlPluginLibrary/global_ipc_lock.h"

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <deque>
#include <boost/interprocess/mapped_region.hpp>
#include <boost/interprocess/shared_memory_object.hpp>
#include <boost/interprocess/sync/named_mutex.hpp>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "headset/plugin/CallControlPluginLibrary/ipc_named_mutex.h"
#include "headset/plugin/CallControlPluginLibrary/task_executor.h"
#include "headset/plugin/tests/device_fakes.h"
#include "platform/clock.h"
#include "platform/testing/fake_clock.h"
#include "platform/unique_fd.h"
#include "testkit/wait/wait.h"

namespace global_ipc_lock_test {
namespace {

namespace bip = boost::interprocess;
using ccpluginlibrary::CGlobalIPCLock;
using ccpluginlibrary::CIPCNamedMutex;
using ccpluginlibrary::CTaskExecutor;
using ccpluginlibrary::GlobalLockTiming;
using ccpluginlibrary::LockNameLifetime;
using plugin_test::kHang;

std::int64_t SteadyMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(platform::Clock::real().steady_now().time_since_epoch())
      .count();
}

bool Eventually(const std::function<bool()>& done) {
  return testkit::wait_until(done, kHang);
}

using plugin_test::SafeLogger;

// Where the interprocess library keeps the two named objects on Linux.
std::filesystem::path MutexFile(const std::string& identity) {
  return "/dev/shm/sem." + CGlobalIPCLock::MutexName(identity);
}
std::filesystem::path MemoryFile(const std::string& identity) {
  return "/dev/shm/" + CGlobalIPCLock::MemoryName(identity);
}

// The record as another process sees it.
class Record {
 public:
  explicit Record(const std::string& identity)
      : memory_(bip::open_only, CGlobalIPCLock::MemoryName(identity).c_str(), bip::read_write),
        region_(memory_, bip::read_write) {}
  std::int64_t Heartbeat() {
    return std::atomic_ref<std::int64_t>(*static_cast<std::int64_t*>(region_.get_address())).load();
  }
  void SetHeartbeat(std::int64_t v) {
    std::atomic_ref<std::int64_t>(*static_cast<std::int64_t*>(region_.get_address())).store(v);
  }
  std::size_t Size() const { return region_.get_size(); }

 private:
  bip::shared_memory_object memory_;
  bip::mapped_region region_;
};

// Removes both names of `id` when it goes: for a test's further identities.
struct RemoveNamesOnExit {
  std::string id;
  ~RemoveNamesOnExit() {
    bip::named_mutex::remove(CGlobalIPCLock::MutexName(id).c_str());
    bip::shared_memory_object::remove(CGlobalIPCLock::MemoryName(id).c_str());
  }
};

class GlobalIPCLockTest : public ::testing::Test {
 protected:
  void SetUp() override {
    static std::atomic<int> counter{0};
    identity = "USB\\VID_0B0E&PID_TEST\\plugin2-" + std::to_string(::getpid()) + "-" + std::to_string(++counter);
  }
  void TearDown() override {
    bip::named_mutex::remove(CGlobalIPCLock::MutexName(identity).c_str());
    bip::shared_memory_object::remove(CGlobalIPCLock::MemoryName(identity).c_str());
    executor->DestroyInstance();
    executor.reset();
  }
  // Stamps may come late on a loaded machine: tests in which a live holder
  // must never be taken for dead allow far more than a period.
  static GlobalLockTiming ForProcesses() {
    GlobalLockTiming t = Fast();
    t.stale_ms = 1500;
    return t;
  }
  static GlobalLockTiming NoRecovery() {
    GlobalLockTiming t = Fast();
    t.stale_ms = 600'000;
    return t;
  }
  static GlobalLockTiming Fast() {
    GlobalLockTiming t;
    t.period = std::chrono::milliseconds(20);
    t.stale_ms = 300;
    return t;
  }
  std::unique_ptr<CGlobalIPCLock> Make(std::atomic<int>* acquired, GlobalLockTiming timing = Fast()) {
    return std::make_unique<CGlobalIPCLock>(identity, &logger, [acquired] { ++*acquired; }, std::move(timing));
  }

  // The acquired callbacks run as executor tasks, possibly after the lock and
  // the test body are gone: they count into the fixture, which outlives the
  // executor (TearDown runs what is still queued).
  std::atomic<int>& Counter() { return counters_.emplace_back(0); }

  std::deque<std::atomic<int>> counters_;
  std::shared_ptr<CTaskExecutor> executor = CTaskExecutor::GetInstance();
  SafeLogger logger;
  std::string identity;
};

TEST(GlobalIPCLockNames, SeparatorsBecomeUnderscores) {
  struct Case {
    const char* identity;
    const char* mutex;
    const char* memory;
  };
  const Case cases[] = {
      {"SDK_ABL_DEVICE_LOCK", "OSTREL_SDK_ABL_DEVICE_LOCK_Mtx", "OSTREL_SDK_ABL_DEVICE_LOCK_Mem"},
      {"USB\\VID_1\\7&2", "OSTREL_USB_VID_1_7&2_Mtx", "OSTREL_USB_VID_1_7&2_Mem"},
      {"usb/1-2/1-2:1.3", "OSTREL_usb_1-2_1-2:1.3_Mtx", "OSTREL_usb_1-2_1-2:1.3_Mem"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(CGlobalIPCLock::MutexName(c.identity), c.mutex);
    EXPECT_EQ(CGlobalIPCLock::MemoryName(c.identity), c.memory);
  }
}

TEST_F(GlobalIPCLockTest, FirstTakesTheLockSecondGetsItAfterRelease) {
  std::atomic<int>& first_acquired = Counter();
  std::atomic<int>& second_acquired = Counter();
  auto first = Make(&first_acquired, NoRecovery());
  auto second = Make(&second_acquired, NoRecovery());
  EXPECT_FALSE(first->AcquireLock());
  ASSERT_TRUE(Eventually([&] { return first->IsLockAcquired(); }));
  EXPECT_TRUE(first->AcquireLock());
  EXPECT_FALSE(second->AcquireLock());
  EXPECT_TRUE(second->IsLockedByOther());
  EXPECT_FALSE(first->IsLockedByOther());

  // The holder's heartbeat is fresh, so the waiter keeps waiting. Real time
  // on purpose: the window spans several of the waiter's polls.
  std::this_thread::sleep_for(std::chrono::milliseconds(600));
  EXPECT_FALSE(second->IsLockAcquired());
  Record record(identity);
  EXPECT_EQ(record.Size(), 16u);
  const std::int64_t age = SteadyMs() - record.Heartbeat();
  EXPECT_GE(age, 0);  // a stamp of the steady clock, in milliseconds
  EXPECT_LE(age, 60'000);

  first->ReleaseLock();
  ASSERT_TRUE(Eventually([&] { return second->IsLockAcquired(); }));
  ASSERT_TRUE(Eventually([&] { return second_acquired.load() == 1; }));
  EXPECT_EQ(first_acquired.load(), 1);
  EXPECT_FALSE(first->IsLockAcquired());
  EXPECT_TRUE(first->IsLockedByOther());
}

TEST_F(GlobalIPCLockTest, ReleaseWhileWaitingStopsTheThreadAndNeverCallsBack) {
  std::atomic<int>& holder_acquired = Counter();
  std::atomic<int>& waiter_acquired = Counter();
  auto holder = Make(&holder_acquired, NoRecovery());
  holder->AcquireLock();
  ASSERT_TRUE(Eventually([&] { return holder->IsLockAcquired(); }));
  auto waiter = Make(&waiter_acquired, NoRecovery());
  for (int i = 0; i < 5; ++i) EXPECT_FALSE(waiter->AcquireLock());
  waiter->ReleaseLock();
  holder->ReleaseLock();
  // Real time on purpose: a waiter thread left running would take the freed
  // lock within this window.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_FALSE(waiter->IsLockAcquired());
  EXPECT_EQ(waiter_acquired.load(), 0);
  EXPECT_EQ(logger.Count("Create thread to update heartbeat/acquire lock"), 2);
}

TEST_F(GlobalIPCLockTest, IsLockedByOtherOnAFreeMutexLeavesItFree) {
  std::atomic<int>& acquired = Counter();
  auto probe = Make(&acquired);
  EXPECT_FALSE(probe->IsLockedByOther());
  EXPECT_FALSE(probe->IsLockedByOther());
  auto taker = Make(&acquired);
  taker->AcquireLock();
  ASSERT_TRUE(Eventually([&] { return taker->IsLockAcquired(); }));
}

TEST_F(GlobalIPCLockTest, ADeadHolderIsRecoveredByExactlyOneWaiter) {
  // A holder that died: its mutex stays locked and its heartbeat is old.
  std::atomic<int>& acquired = Counter();
  {
    auto creator = Make(&acquired);  // creates the record
  }
  {
    bip::named_mutex dead(bip::open_or_create, CGlobalIPCLock::MutexName(identity).c_str());
    ASSERT_TRUE(dead.try_lock());
  }
  // One frozen clock for all: the dead stamp is stale, and the new holder's
  // stamps never age, however slowly the threads run.
  std::atomic<std::int64_t> now{SteadyMs()};
  Record(identity).SetHeartbeat(now - 10'000);
  GlobalLockTiming frozen = Fast();
  frozen.now_ms = [&now] { return now.load(); };

  std::vector<std::unique_ptr<CGlobalIPCLock>> waiters;
  for (int i = 0; i < 3; ++i) waiters.push_back(Make(&acquired, frozen));
  for (auto& w : waiters) w->AcquireLock();
  auto holders = [&] {
    int n = 0;
    for (auto& w : waiters) n += w->IsLockAcquired();
    return n;
  };
  ASSERT_TRUE(Eventually([&] { return holders() == 1; }));
  // Several more periods, staleness limits included: still one holder (real
  // time on purpose: the periods and limits are real time here).
  for (int i = 0; i < 40; ++i) {
    ASSERT_EQ(holders(), 1);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_TRUE(Eventually([&] { return acquired.load() == 1; }));
  // The line follows the acquisition, so it may lag behind it.
  EXPECT_TRUE(Eventually([&] { return logger.Count("Named mutex recovery done") >= 1; }));
}

// A holder in another process that follows the same convention, single-
// threaded: takes the mutex, keeps the heartbeat fresh, and on a byte from
// the test releases and exits.
pid_t StartHolder(const std::string& identity, int& command_fd) {
  int ready[2], command[2];
  if (::pipe(ready) != 0 || ::pipe(command) != 0) return -1;
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(ready[0]);
    ::close(command[1]);
    bip::named_mutex mutex(bip::open_or_create, CGlobalIPCLock::MutexName(identity).c_str());
    bip::shared_memory_object memory(bip::open_or_create, CGlobalIPCLock::MemoryName(identity).c_str(),
                                     bip::read_write);
    memory.truncate(16);
    bip::mapped_region region(memory, bip::read_write);
    auto heartbeat = std::atomic_ref<std::int64_t>(*static_cast<std::int64_t*>(region.get_address()));
    while (!mutex.try_lock()) ::usleep(5000);
    heartbeat.store(SteadyMs());
    const char ok = 'L';
    if (::write(ready[1], &ok, 1) != 1) ::_exit(3);
    for (;;) {
      heartbeat.store(SteadyMs());
      pollfd p{command[0], POLLIN, 0};
      if (::poll(&p, 1, 20) > 0) break;
    }
    mutex.unlock();
    ::_exit(0);
  }
  ::close(ready[1]);
  ::close(command[0]);
  char ok = 0;
  const bool started = pid > 0 && ::read(ready[0], &ok, 1) == 1 && ok == 'L';
  ::close(ready[0]);
  command_fd = command[1];
  return started ? pid : -1;
}

TEST_F(GlobalIPCLockTest, AnotherProcessReleasingHandsTheLockOver) {
  int command = -1;
  const pid_t holder = StartHolder(identity, command);
  ASSERT_GT(holder, 0);
  std::atomic<int>& acquired = Counter();
  auto lock = Make(&acquired, ForProcesses());
  lock->AcquireLock();
  EXPECT_TRUE(lock->IsLockedByOther());
  // Real time on purpose: beyond the staleness limit.
  std::this_thread::sleep_for(std::chrono::milliseconds(1700));
  EXPECT_FALSE(lock->IsLockAcquired());
  ASSERT_EQ(::write(command, "r", 1), 1);
  int status = 0;
  ASSERT_EQ(::waitpid(holder, &status, 0), holder);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  ::close(command);
  ASSERT_TRUE(Eventually([&] { return lock->IsLockAcquired(); }));
  ASSERT_TRUE(Eventually([&] { return acquired.load() == 1; }));
  EXPECT_EQ(logger.Count("Named mutex recovery done"), 0);
}

TEST_F(GlobalIPCLockTest, AKilledHolderIsRecoveredOnceItsHeartbeatIsStale) {
  int command = -1;
  const pid_t holder = StartHolder(identity, command);
  ASSERT_GT(holder, 0);
  std::atomic<int>& acquired = Counter();
  auto lock = Make(&acquired, ForProcesses());
  lock->AcquireLock();
  // Real time on purpose: the holder's heartbeat must not be taken for stale
  // within a few of the waiter's polls.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(lock->IsLockAcquired());
  ::kill(holder, SIGKILL);
  int status = 0;
  ASSERT_EQ(::waitpid(holder, &status, 0), holder);
  ::close(command);
  const std::int64_t killed_at = SteadyMs();
  ASSERT_TRUE(Eventually([&] { return lock->IsLockAcquired(); }));
  EXPECT_GE(SteadyMs() - killed_at, 1000);  // not at once: only when its last stamp went stale
  ASSERT_TRUE(Eventually([&] { return acquired.load() == 1; }));
  EXPECT_TRUE(Eventually([&] { return logger.Count("Named mutex recovery done") == 1; }));
  EXPECT_LE(SteadyMs() - Record(identity).Heartbeat(), 60'000);
}

TEST_F(GlobalIPCLockTest, StalenessReadsTheInjectedClock) {
  // A frozen clock never ages the holder's stamp, however long the wait.
  int command = -1;
  const pid_t holder = StartHolder(identity, command);
  ASSERT_GT(holder, 0);
  ::kill(holder, SIGKILL);
  ::waitpid(holder, nullptr, 0);
  ::close(command);
  const std::int64_t stamp = Record(identity).Heartbeat();
  std::atomic<std::int64_t> now{stamp};
  GlobalLockTiming timing = Fast();
  timing.now_ms = [&now] { return now.load(); };
  std::atomic<int>& acquired = Counter();
  auto lock = Make(&acquired, timing);
  lock->AcquireLock();
  // Real time on purpose: real time passes while the injected clock stands
  // still, and the stamp must not age with it.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_FALSE(lock->IsLockAcquired());
  now = stamp + 301;
  ASSERT_TRUE(Eventually([&] { return lock->IsLockAcquired(); }));
  lock->ReleaseLock();
}

// A headset's own names go with the last lock object that uses them; shared
// names (the busylight lock) stay.
TEST_F(GlobalIPCLockTest, RemovableNamesGoWithTheLastLockObject) {
  std::atomic<int>& acquired = Counter();
  auto removable = [&] {
    return std::make_unique<CGlobalIPCLock>(identity, &logger, [&acquired] { ++acquired; }, Fast(),
                                            LockNameLifetime::kRemoveWhenLastGone);
  };
  auto first = removable();
  auto second = removable();
  first->AcquireLock();
  ASSERT_TRUE(Eventually([&] { return first->IsLockAcquired(); }));
  first.reset();
  EXPECT_TRUE(std::filesystem::exists(MutexFile(identity)));
  EXPECT_TRUE(std::filesystem::exists(MemoryFile(identity)));
  second->AcquireLock();
  ASSERT_TRUE(Eventually([&] { return second->IsLockAcquired(); }));
  second.reset();
  EXPECT_FALSE(std::filesystem::exists(MutexFile(identity)));
  EXPECT_FALSE(std::filesystem::exists(MemoryFile(identity)));
  EXPECT_EQ(logger.Count("Removed the named objects of global IPC:" + CGlobalIPCLock::MutexName(identity)), 1);

  // A lock made after the removal starts on fresh names and removes them too.
  auto again = removable();
  EXPECT_TRUE(std::filesystem::exists(MemoryFile(identity)));
  again.reset();
  EXPECT_FALSE(std::filesystem::exists(MemoryFile(identity)));

  Make(&acquired).reset();
  EXPECT_TRUE(std::filesystem::exists(MutexFile(identity)));
  EXPECT_TRUE(std::filesystem::exists(MemoryFile(identity)));
}

// Objects that another user made first are not trusted: a squatter's mutex
// leaves the lock unguarded (it never waits for the squatter), a squatter's
// record leaves it without a heartbeat. One error line each.
TEST_F(GlobalIPCLockTest, ObjectsOfAnotherUserAreRefused) {
  constexpr uid_t kOther = 65534;
  const std::string base = identity;
  for (const bool foreign_mutex : {true, false}) {
    SCOPED_TRACE(foreign_mutex ? "mutex" : "record");
    identity = base + (foreign_mutex ? "-m" : "-r");  // the fixture's TearDown removes the last one
    RemoveNamesOnExit cleanup{identity};
    bip::named_mutex squatter(bip::open_or_create, CGlobalIPCLock::MutexName(identity).c_str());
    if (foreign_mutex) {
      ASSERT_TRUE(squatter.try_lock());
    }
    {
      bip::shared_memory_object record(bip::create_only, CGlobalIPCLock::MemoryName(identity).c_str(),
                                       bip::read_write);
      record.truncate(16);
    }
    const std::filesystem::path file = foreign_mutex ? MutexFile(identity) : MemoryFile(identity);
    if (::chown(file.c_str(), kOther, kOther) != 0) {
      GTEST_SKIP() << "making an object of another user needs root";
    }
    std::atomic<int>& acquired = Counter();
    auto lock = Make(&acquired);
    if (foreign_mutex) {
      EXPECT_FALSE(lock->IsLockedByOther());
      EXPECT_TRUE(lock->AcquireLock());
      EXPECT_TRUE(lock->IsLockAcquired());
      ASSERT_TRUE(Eventually([&] { return acquired.load() == 1; }));
      lock->ReleaseLock();
      EXPECT_FALSE(lock->IsLockAcquired());
      EXPECT_TRUE(lock->AcquireLock());
      EXPECT_EQ(logger.Count("Named mutex for global IPC belongs to another user, running without the lock:" +
                             CGlobalIPCLock::MutexName(identity)),
                1);
      squatter.unlock();
    } else {
      EXPECT_FALSE(lock->AcquireLock());
      ASSERT_TRUE(Eventually([&] { return lock->IsLockAcquired(); }));
      EXPECT_EQ(logger.Count("Shared memory for global IPC belongs to another user, no heartbeat:" +
                             CGlobalIPCLock::MemoryName(identity)),
                1);
      // The squatter's record was never written.
      EXPECT_EQ(Record(identity).Heartbeat(), 0);
    }
    lock.reset();
  }
}

// Other local users, played by child processes that take these ids; only
// root can become them.
constexpr uid_t kSquatter = 64123;
constexpr uid_t kPlainUser = 64124;  // runs the plug-in without root's rights
constexpr int kCouldNotSwitch = 99;

bool CanPlayOtherUsers() { return ::geteuid() == 0; }

bool BecomeUser(uid_t uid) { return ::setgroups(0, nullptr) == 0 && ::setgid(uid) == 0 && ::setuid(uid) == 0; }

// Runs `body` in a child process of user and group `uid` and returns its
// result (the child's exit code); the child starts no thread.
int RunAsUser(uid_t uid, const std::function<int()>& body) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (!BecomeUser(uid)) ::_exit(kCouldNotSwitch);
    int result = 1;
    try {
      result = body();
    } catch (...) {
    }
    ::_exit(result);
  }
  int status = 0;
  if (pid < 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

// A process of user `uid` that holds an exclusive flock on `file` until it
// is stopped (or the test ends).
class ForeignFlockHolder {
 public:
  ForeignFlockHolder(const std::filesystem::path& file, uid_t uid) {
    int ready[2], command[2];
    if (::pipe2(ready, O_CLOEXEC) != 0) return;
    if (::pipe2(command, O_CLOEXEC) != 0) {
      ::close(ready[0]);
      ::close(ready[1]);
      return;
    }
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(ready[0]);
      ::close(command[1]);
      if (!BecomeUser(uid)) ::_exit(kCouldNotSwitch);
      const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0 || ::flock(fd, LOCK_EX) != 0) ::_exit(2);
      const char ok = 'L';
      if (::write(ready[1], &ok, 1) != 1) ::_exit(3);
      char word = 0;
      while (::read(command[0], &word, 1) < 0 && errno == EINTR) {
      }
      ::_exit(0);  // the flock goes with the process
    }
    ::close(ready[1]);
    ::close(command[0]);
    char ok = 0;
    holding_ = pid_ > 0 && ::read(ready[0], &ok, 1) == 1 && ok == 'L';
    ::close(ready[0]);
    command_.reset(command[1]);
  }
  ~ForeignFlockHolder() { Stop(); }
  bool holding() const { return holding_; }
  void Stop() {
    command_.reset();  // the child's read ends
    if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
  platform::UniqueFd command_;
  bool holding_ = false;
};

// Makes `file` as an empty file of `uid` with `mode`, as another user could.
bool MakeFileOf(const std::filesystem::path& file, uid_t uid, mode_t mode) {
  platform::UniqueFd fd(::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode));
  return fd && ::fchown(fd.get(), uid, uid) == 0 && ::fchmod(fd.get(), mode) == 0;
}

mode_t ModeOf(const std::filesystem::path& file) {
  struct stat st {};
  return ::lstat(file.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

// A plain user whose objects another user made first, empty and mode 0600,
// cannot even open them. The lock is made all the same, with one error line:
// a mutex that cannot be opened leaves it unguarded, a record that cannot
// be opened leaves it without a heartbeat.
TEST_F(GlobalIPCLockTest, ObjectsAPlainUserCannotOpenNeverStopTheLock) {
  if (!CanPlayOtherUsers()) GTEST_SKIP() << "playing other users needs root";
  const std::string base = identity;
  for (const bool foreign_mutex : {true, false}) {
    SCOPED_TRACE(foreign_mutex ? "mutex" : "record");
    identity = base + (foreign_mutex ? "-m" : "-r");  // the fixture's TearDown removes the last one
    RemoveNamesOnExit cleanup{identity};
    ASSERT_TRUE(MakeFileOf(foreign_mutex ? MutexFile(identity) : MemoryFile(identity), kSquatter, 0600));
    const std::string id = identity;
    const int result = RunAsUser(kPlainUser, [id, foreign_mutex] {
      SafeLogger child_logger;
      CGlobalIPCLock lock(id, &child_logger, nullptr);
      if (foreign_mutex) {
        if (!lock.AcquireLock() || !lock.IsLockAcquired()) return 2;
        return child_logger.CountPrefix("Named mutex for global IPC unusable, running without the lock:" +
                                        CGlobalIPCLock::MutexName(id) + ":") == 1
                   ? 0
                   : 3;
      }
      return child_logger.CountPrefix("Shared memory for global IPC unusable, no heartbeat:" +
                                      CGlobalIPCLock::MemoryName(id) + ":") == 1
                 ? 0
                 : 3;
    });
    EXPECT_EQ(result, 0) << "1: the constructor threw, 2: not unguarded, 3: not one error line, "
                         << kCouldNotSwitch << ": could not become the plain user";
  }
}

// Objects in the mutex's place that are no semaphore to use, whoever made
// them: never followed, never mapped, the lock runs unguarded.
TEST_F(GlobalIPCLockTest, UnfitMutexObjectsLeaveTheLockUnguarded) {
  struct Case {
    const char* what;
    std::function<bool(const std::filesystem::path&)> make;
  };
  const std::string target = identity + "-target";
  RemoveNamesOnExit cleanup{target};
  const Case cases[] = {
      {"an empty file", [](const std::filesystem::path& f) { return MakeFileOf(f, ::geteuid(), 0600); }},
      {"a folder", [](const std::filesystem::path& f) { return ::mkdir(f.c_str(), 0700) == 0; }},
      {"a fifo", [](const std::filesystem::path& f) { return ::mkfifo(f.c_str(), 0600) == 0; }},
      {"a semaphore others may write",
       [](const std::filesystem::path& f) {
         { bip::named_mutex made(bip::create_only, f.filename().string().substr(4).c_str()); }
         return ::chmod(f.c_str(), 0666) == 0;
       }},
      {"a link to a semaphore",
       [&target](const std::filesystem::path& f) {
         { bip::named_mutex made(bip::open_or_create, CGlobalIPCLock::MutexName(target).c_str()); }
         return ::symlink(MutexFile(target).c_str(), f.c_str()) == 0;
       }},
  };
  const std::string base = identity;
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    identity = base + "-" + std::to_string(++n);
    const std::filesystem::path file = MutexFile(identity);
    struct Remove {
      std::filesystem::path file;
      std::string id;
      ~Remove() {
        std::error_code ignored;
        std::filesystem::remove(file, ignored);
        bip::shared_memory_object::remove(CGlobalIPCLock::MemoryName(id).c_str());
      }
    } remove{file, identity};
    ASSERT_TRUE(c.make(file));
    std::atomic<int>& acquired = Counter();
    auto lock = Make(&acquired);
    EXPECT_TRUE(lock->AcquireLock());
    EXPECT_FALSE(lock->IsLockedByOther());
    EXPECT_EQ(logger.CountPrefix("Named mutex for global IPC unusable, running without the lock:" +
                                 CGlobalIPCLock::MutexName(identity) + ":"),
              1);
    lock.reset();
    EXPECT_FALSE(std::filesystem::exists(MemoryFile(identity)));  // no record made for an unguarded lock
  }
}

// The owner is judged on the object the lock then uses, not on the name
// looked at again: a squatter that takes its name away just after the lock
// opened its semaphore is still the owner of what was opened.
TEST_F(GlobalIPCLockTest, OwnerIsJudgedOnTheOpenedObject) {
  if (!CanPlayOtherUsers()) GTEST_SKIP() << "making an object of another user needs root";
  {
    bip::named_mutex squatter(bip::open_or_create, CGlobalIPCLock::MutexName(identity).c_str());
    ASSERT_TRUE(squatter.try_lock());  // and keeps it
  }
  ASSERT_EQ(::chown(MutexFile(identity).c_str(), kSquatter, kSquatter), 0);
  struct ResetHook {
    ~ResetHook() { CIPCNamedMutex::SetOpenedHookForTesting(nullptr); }
  } reset_hook;
  const std::filesystem::path file = MutexFile(identity);
  CIPCNamedMutex::SetOpenedHookForTesting([file] { std::filesystem::remove(file); });
  std::atomic<int>& acquired = Counter();
  auto lock = Make(&acquired, NoRecovery());
  CIPCNamedMutex::SetOpenedHookForTesting(nullptr);
  ASSERT_FALSE(std::filesystem::exists(file));  // the hook ran
  // Unguarded: the squatter's taken semaphore was never waited for.
  EXPECT_TRUE(lock->AcquireLock());
  EXPECT_EQ(logger.Count("Named mutex for global IPC belongs to another user, running without the lock:" +
                         CGlobalIPCLock::MutexName(identity)),
            1);
}

// Both objects are this user's only, whatever the process's file mask.
TEST_F(GlobalIPCLockTest, ObjectsAreMadeForTheirUserOnly) {
  const mode_t mask = ::umask(0);
  std::atomic<int>& acquired = Counter();
  auto lock = Make(&acquired);
  ::umask(mask);
  EXPECT_EQ(ModeOf(MutexFile(identity)), 0600u);
  EXPECT_EQ(ModeOf(MemoryFile(identity)), 0600u);
  if (!CanPlayOtherUsers()) GTEST_SKIP() << "trying them as another user needs root";
  const std::string mutex = MutexFile(identity), memory = MemoryFile(identity);
  const int result = RunAsUser(kSquatter, [mutex, memory] {
    const bool refused = ::open(mutex.c_str(), O_RDONLY | O_CLOEXEC) < 0 && errno == EACCES &&
                         ::open(memory.c_str(), O_RDONLY | O_CLOEXEC) < 0 && errno == EACCES;
    return refused ? 0 : 2;
  });
  EXPECT_EQ(result, 0) << "2: another user opened them";
}

// A start that meets its record locked exclusively waits on the clock, not
// in the kernel: briefly, as a remover holds it, and then goes on.
struct Start {
  std::unique_ptr<CGlobalIPCLock> lock;
  std::atomic<bool> made{false};
  std::thread thread;
  Start(const std::string& identity, SafeLogger* logger, const GlobalLockTiming& timing)
      : thread([this, identity, logger, timing] {
          lock = std::make_unique<CGlobalIPCLock>(identity, logger, nullptr, timing,
                                                  LockNameLifetime::kRemoveWhenLastGone);
          made = true;
        }) {}
  ~Start() {
    if (thread.joinable()) thread.join();
  }
};

TEST_F(GlobalIPCLockTest, AnotherUsersExclusiveFlockHoldsTheStartOnlyBriefly) {
  if (!CanPlayOtherUsers()) GTEST_SKIP() << "playing other users needs root";
  // A record left behind by a killed process of an earlier version, which
  // made it readable by everyone.
  {
    bip::shared_memory_object left(bip::create_only, CGlobalIPCLock::MemoryName(identity).c_str(), bip::read_write);
    left.truncate(16);
  }
  ASSERT_EQ(::chmod(MemoryFile(identity).c_str(), 0644), 0);
  ForeignFlockHolder holder(MemoryFile(identity), kSquatter);
  ASSERT_TRUE(holder.holding());
  platform::testing::FakeClock clock;
  GlobalLockTiming timing = NoRecovery();
  timing.clock = &clock;
  Start start(identity, &logger, timing);
  const bool made = testkit::wait_until(clock, std::chrono::milliseconds(5), [&] { return start.made.load(); }, kHang);
  holder.Stop();  // frees a start that waits in the kernel
  start.thread.join();
  ASSERT_TRUE(made) << "the start waited for the other user's flock";
  EXPECT_EQ(logger.Count("Named objects of global IPC stay, its record is locked by another:" +
                         CGlobalIPCLock::MemoryName(identity)),
            1);
  // Never having held its shared flock, the object does not remove the names.
  start.lock.reset();
  EXPECT_TRUE(std::filesystem::exists(MutexFile(identity)));
  EXPECT_TRUE(std::filesystem::exists(MemoryFile(identity)));
}

TEST_F(GlobalIPCLockTest, AStartWaitsOutABriefExclusiveFlock) {
  std::atomic<int>& acquired = Counter();
  Make(&acquired).reset();  // makes the record
  platform::UniqueFd remover(::open(MemoryFile(identity).c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(remover);
  ASSERT_EQ(::flock(remover.get(), LOCK_EX), 0);
  platform::testing::FakeClock clock;
  GlobalLockTiming timing = NoRecovery();
  timing.clock = &clock;
  timing.join_wait = std::chrono::hours(1);  // never reached, however slowly the start runs
  Start start(identity, &logger, timing);
  const bool waited_on_clock = clock.await_blocked(1);
  ::flock(remover.get(), LOCK_UN);
  const bool made = testkit::wait_until(clock, std::chrono::milliseconds(5), [&] { return start.made.load(); }, kHang);
  start.thread.join();
  ASSERT_TRUE(waited_on_clock);
  ASSERT_TRUE(made);
  EXPECT_EQ(logger.CountPrefix("Named objects of global IPC stay"), 0);
  // It joined the record's users: as the last one, it removes the names.
  start.lock.reset();
  EXPECT_FALSE(std::filesystem::exists(MutexFile(identity)));
  EXPECT_FALSE(std::filesystem::exists(MemoryFile(identity)));
}

}  // namespace
}  // namespace global_ipc_lock_test
