// The machine-wide lock: names, hand-over between lock objects and between
// processes, recovery from a holder that died, the heartbeat record that
// other processes read, and objects that other local users made or hold.
#include "headset/plugin/CallControlPluginLibrary/global_ipc_lock.h"

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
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
#include <fstream>
#include <functional>
#include <iterator>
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

constexpr std::chrono::milliseconds kPeriod{20};

std::int64_t Ms(const platform::Clock& clock) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(clock.steady_now().time_since_epoch()).count();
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
  // `timing` on the test's clock, which moves only when the test moves it.
  GlobalLockTiming Driven(GlobalLockTiming timing) {
    timing.clock = &clock;
    return timing;
  }

  // One period on, for `runners` lock threads on the test's clock of which
  // one holds the lock: returns once the holder's pass of the new time has
  // stamped the record and the holder waits for its next pass. The clock is
  // thus never more than a period ahead of the holder's last stamp, however
  // slowly the threads run, and the holder is never taken for dead.
  void StepHolder(Record& record, std::size_t runners) {
    ASSERT_TRUE(clock.await_blocked(runners));
    clock.advance(kPeriod);
    const std::int64_t now = Ms(clock);
    ASSERT_TRUE(testkit::wait_until([&] { return record.Heartbeat() == now; }));
    // Having stamped, the holder left its wait: only its next wait makes the
    // count whole again.
    ASSERT_TRUE(clock.await_blocked(runners));
  }
  // One period on, for one waiting lock thread on the test's clock: returns
  // once its pass of the new time has run (it opened the mutex to try it)
  // and it waits for its next pass.
  void StepWaiter() {
    ASSERT_TRUE(clock.await_blocked(1));
    const int before = attempts.load();
    clock.advance(kPeriod);
    ASSERT_TRUE(testkit::wait_until([&] { return attempts.load() > before; }));
    ASSERT_TRUE(clock.await_blocked(1));
  }

  // The acquired callbacks run as executor tasks, possibly after the lock and
  // the test body are gone: they count into the fixture, which outlives the
  // executor (TearDown runs what is still queued).
  std::atomic<int>& Counter() { return counters_.emplace_back(0); }

  std::deque<std::atomic<int>> counters_;
  std::shared_ptr<CTaskExecutor> executor = CTaskExecutor::GetInstance();
  SafeLogger logger;
  std::string identity;
  // Outlives every lock of a test body; no lock thread waits on it once the
  // locks are gone.
  platform::testing::FakeClock clock;
  // Openings of an existing named mutex: one per acquisition attempt of a
  // lock that waits (and one per lock made).
  std::atomic<int> attempts{0};
  struct CountOpenings {
    explicit CountOpenings(std::atomic<int>& n) {
      CIPCNamedMutex::SetOpenedHookForTesting([&n] { ++n; });
    }
    ~CountOpenings() { CIPCNamedMutex::SetOpenedHookForTesting(nullptr); }
  } count_openings{attempts};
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
  auto first = Make(&first_acquired, Driven(Fast()));
  auto second = Make(&second_acquired, Driven(Fast()));
  EXPECT_FALSE(first->AcquireLock());
  ASSERT_TRUE(clock.await_blocked(1));
  clock.advance(kPeriod);  // the first attempt, one period after the start
  ASSERT_TRUE(testkit::wait_until([&] { return first->IsLockAcquired(); }));
  EXPECT_TRUE(first->AcquireLock());
  EXPECT_FALSE(second->AcquireLock());
  EXPECT_TRUE(second->IsLockedByOther());
  EXPECT_FALSE(first->IsLockedByOther());

  // Far past the staleness limit: the holder stamps every period, so the
  // waiter keeps waiting.
  Record record(identity);
  for (int i = 0; i < 40; ++i) ASSERT_NO_FATAL_FAILURE(StepHolder(record, 2));
  EXPECT_FALSE(second->IsLockAcquired());
  EXPECT_EQ(record.Size(), 16u);
  EXPECT_EQ(record.Heartbeat(), Ms(clock));  // a stamp of the lock's steady clock, in milliseconds

  first->ReleaseLock();
  ASSERT_TRUE(testkit::wait_until(clock, kPeriod, [&] { return second->IsLockAcquired(); }));
  ASSERT_TRUE(testkit::wait_until([&] { return second_acquired.load() == 1; }));
  EXPECT_EQ(first_acquired.load(), 1);
  EXPECT_FALSE(first->IsLockAcquired());
  EXPECT_TRUE(first->IsLockedByOther());
  EXPECT_EQ(logger.Count("Lock acquired process is not alive start recover"), 0);
}

TEST_F(GlobalIPCLockTest, ReleaseWhileWaitingStopsTheThreadAndNeverCallsBack) {
  std::atomic<int>& holder_acquired = Counter();
  std::atomic<int>& waiter_acquired = Counter();
  auto holder = Make(&holder_acquired, Driven(NoRecovery()));
  holder->AcquireLock();
  ASSERT_TRUE(testkit::wait_until(clock, kPeriod, [&] { return holder->IsLockAcquired(); }));
  auto waiter = Make(&waiter_acquired, Driven(NoRecovery()));
  for (int i = 0; i < 5; ++i) EXPECT_FALSE(waiter->AcquireLock());
  waiter->ReleaseLock();
  holder->ReleaseLock();
  // Both lock threads have ended: none waits for a pass any more, and the
  // freed mutex stays free however far time moves on.
  EXPECT_EQ(logger.Count("[GlobalLockThread]thread end:" + CGlobalIPCLock::MutexName(identity)), 2);
  EXPECT_EQ(clock.blocked(), 0u);
  clock.advance(std::chrono::hours(1));
  EXPECT_FALSE(waiter->IsLockAcquired());
  EXPECT_FALSE(waiter->IsLockedByOther());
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
  ASSERT_TRUE(testkit::wait_until([&] { return taker->IsLockAcquired(); }));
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
  Record record(identity);
  record.SetHeartbeat(Ms(clock) - 10'000);

  std::vector<std::unique_ptr<CGlobalIPCLock>> waiters;
  for (int i = 0; i < 3; ++i) waiters.push_back(Make(&acquired, Driven(Fast())));
  for (auto& w : waiters) w->AcquireLock();
  auto holders = [&] {
    int n = 0;
    for (auto& w : waiters) n += w->IsLockAcquired();
    return n;
  };
  // All three try in the same period: one of them recovers the mutex.
  ASSERT_TRUE(clock.await_blocked(3));
  clock.advance(kPeriod);
  ASSERT_TRUE(testkit::wait_until([&] { return holders() == 1; }));
  ASSERT_TRUE(testkit::wait_until([&] { return record.Heartbeat() == Ms(clock); }));
  // Several more periods, staleness limits included: still one holder.
  for (int i = 0; i < 40; ++i) {
    ASSERT_NO_FATAL_FAILURE(StepHolder(record, 3));
    ASSERT_EQ(holders(), 1);
  }
  ASSERT_TRUE(testkit::wait_until([&] { return acquired.load() == 1; }));
  // The line follows the acquisition, so it may lag behind it.
  EXPECT_TRUE(testkit::wait_until([&] { return logger.Count("Named mutex recovery done") >= 1; }));
}

// Forks a child that runs `body` with its ends of two pipes, one to reply on
// and one to read commands from, and exits with what `body` returns; the
// parent keeps the other ends. -1 when the pipes or the fork failed.
pid_t ForkWithPipes(platform::UniqueFd& reply, platform::UniqueFd& command,
                    const std::function<int(int reply_fd, int command_fd)>& body) {
  int replies[2], commands[2];
  if (::pipe2(replies, O_CLOEXEC) != 0) return -1;
  if (::pipe2(commands, O_CLOEXEC) != 0) {
    ::close(replies[0]);
    ::close(replies[1]);
    return -1;
  }
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(replies[0]);
    ::close(commands[1]);
    ::_exit(body(replies[1], commands[0]));
  }
  ::close(replies[1]);
  ::close(commands[0]);
  reply.reset(replies[0]);
  command.reset(commands[1]);
  return pid;
}

// A holder in another process that follows the same convention, single-
// threaded: takes the mutex, then stamps the heartbeat that the test sends
// it (the test's clock is not the child's to read), and on "r" releases and
// exits.
class Holder {
 public:
  explicit Holder(const std::string& identity) {
    pid_ = ForkWithPipes(reply_, command_, [&identity](int reply, int command) {
      bip::named_mutex mutex(bip::open_or_create, CGlobalIPCLock::MutexName(identity).c_str());
      bip::shared_memory_object memory(bip::open_or_create, CGlobalIPCLock::MemoryName(identity).c_str(),
                                       bip::read_write);
      memory.truncate(16);
      bip::mapped_region region(memory, bip::read_write);
      auto heartbeat = std::atomic_ref<std::int64_t>(*static_cast<std::int64_t*>(region.get_address()));
      mutex.lock();
      if (::write(reply, "L", 1) != 1) return 3;
      for (;;) {
        char word = 0;
        if (::read(command, &word, 1) != 1 || word != 's') break;
        std::int64_t stamp = 0;
        if (::read(command, &stamp, sizeof stamp) != sizeof stamp) break;
        heartbeat.store(stamp);
        if (::write(reply, "S", 1) != 1) break;
      }
      mutex.unlock();
      return 0;
    });
    held_ = pid_ > 0 && Reply('L');
  }
  ~Holder() {
    command_.reset();  // a holder still running releases and exits
    if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
  }
  bool held() const { return held_; }
  // Returns once the holder has stored `stamp`.
  bool Stamp(std::int64_t stamp) {
    char message[1 + sizeof stamp] = {'s'};
    std::memcpy(message + 1, &stamp, sizeof stamp);
    return ::write(command_.get(), message, sizeof message) == static_cast<ssize_t>(sizeof message) && Reply('S');
  }
  // Releases the mutex and exits; true when it exited cleanly.
  bool Release() {
    if (::write(command_.get(), "r", 1) != 1) return false;
    return Reap() == 0;
  }
  // Dies with the mutex locked.
  void Kill() {
    ::kill(pid_, SIGKILL);
    Reap();
  }

 private:
  bool Reply(char expected) {
    char got = 0;
    return ::read(reply_.get(), &got, 1) == 1 && got == expected;
  }
  int Reap() {
    int status = 0;
    const bool reaped = ::waitpid(pid_, &status, 0) == pid_;
    pid_ = -1;
    return reaped && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  pid_t pid_ = -1;
  platform::UniqueFd reply_;
  platform::UniqueFd command_;
  bool held_ = false;
};

TEST_F(GlobalIPCLockTest, AnotherProcessReleasingHandsTheLockOver) {
  Holder holder(identity);
  ASSERT_TRUE(holder.held());
  ASSERT_TRUE(holder.Stamp(Ms(clock)));
  std::atomic<int>& acquired = Counter();
  auto lock = Make(&acquired, Driven(ForProcesses()));
  lock->AcquireLock();
  EXPECT_TRUE(lock->IsLockedByOther());
  // Beyond the staleness limit, the holder stamping each period.
  for (int i = 0; i < 100; ++i) {
    ASSERT_NO_FATAL_FAILURE(StepWaiter());
    ASSERT_TRUE(holder.Stamp(Ms(clock)));
  }
  EXPECT_FALSE(lock->IsLockAcquired());
  ASSERT_TRUE(holder.Release());
  ASSERT_NO_FATAL_FAILURE(StepWaiter());
  ASSERT_TRUE(testkit::wait_until([&] { return lock->IsLockAcquired(); }));
  ASSERT_TRUE(testkit::wait_until([&] { return acquired.load() == 1; }));
  EXPECT_EQ(logger.Count("Lock acquired process is not alive start recover"), 0);
  EXPECT_EQ(logger.Count("Named mutex recovery done"), 0);
}

TEST_F(GlobalIPCLockTest, AKilledHolderIsRecoveredOnceItsHeartbeatIsStale) {
  Holder holder(identity);
  ASSERT_TRUE(holder.held());
  const std::int64_t last_stamp = Ms(clock);
  ASSERT_TRUE(holder.Stamp(last_stamp));
  std::atomic<int>& acquired = Counter();
  auto lock = Make(&acquired, Driven(ForProcesses()));  // stale past 1500 ms
  lock->AcquireLock();
  ASSERT_NO_FATAL_FAILURE(StepWaiter());
  holder.Kill();
  // Up to the staleness limit the dead holder's stamp still counts.
  while (Ms(clock) - last_stamp < 1500) ASSERT_NO_FATAL_FAILURE(StepWaiter());
  EXPECT_FALSE(lock->IsLockAcquired());
  EXPECT_EQ(logger.Count("Lock acquired process is not alive start recover"), 0);
  // The first pass past it recovers the mutex.
  ASSERT_NO_FATAL_FAILURE(StepWaiter());
  EXPECT_TRUE(lock->IsLockAcquired());
  ASSERT_TRUE(testkit::wait_until([&] { return acquired.load() == 1; }));
  EXPECT_TRUE(testkit::wait_until([&] { return logger.Count("Named mutex recovery done") == 1; }));
  EXPECT_EQ(Record(identity).Heartbeat(), Ms(clock));
}

TEST_F(GlobalIPCLockTest, StalenessReadsTheInjectedClock) {
  // A holder that died stamping the test's clock, which stands far from the
  // machine's steady clock: only a lock that reads the injected clock sees
  // its stamp as fresh, until that clock has moved past the limit.
  {
    Holder holder(identity);
    ASSERT_TRUE(holder.held());
    ASSERT_TRUE(holder.Stamp(Ms(clock)));
    holder.Kill();
  }
  const std::int64_t stamp = Record(identity).Heartbeat();
  std::atomic<int>& acquired = Counter();
  auto lock = Make(&acquired, Driven(Fast()));  // stale past 300 ms
  lock->AcquireLock();
  while (Ms(clock) - stamp < 300) ASSERT_NO_FATAL_FAILURE(StepWaiter());
  EXPECT_FALSE(lock->IsLockAcquired());
  ASSERT_NO_FATAL_FAILURE(StepWaiter());
  EXPECT_TRUE(lock->IsLockAcquired());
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
  ASSERT_TRUE(testkit::wait_until([&] { return first->IsLockAcquired(); }));
  first.reset();
  EXPECT_TRUE(std::filesystem::exists(MutexFile(identity)));
  EXPECT_TRUE(std::filesystem::exists(MemoryFile(identity)));
  second->AcquireLock();
  ASSERT_TRUE(testkit::wait_until([&] { return second->IsLockAcquired(); }));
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
      ASSERT_TRUE(testkit::wait_until([&] { return acquired.load() == 1; }));
      lock->ReleaseLock();
      EXPECT_FALSE(lock->IsLockAcquired());
      EXPECT_TRUE(lock->AcquireLock());
      EXPECT_EQ(logger.Count("Named mutex for global IPC belongs to another user, running without the lock:" +
                             CGlobalIPCLock::MutexName(identity)),
                1);
      squatter.unlock();
    } else {
      EXPECT_FALSE(lock->AcquireLock());
      ASSERT_TRUE(testkit::wait_until([&] { return lock->IsLockAcquired(); }));
      EXPECT_EQ(logger.Count("Shared memory for global IPC belongs to another user, no heartbeat, no recovery from a dead holder:" +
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
    platform::UniqueFd reply;
    pid_ = ForkWithPipes(reply, command_, [&file, uid](int reply_fd, int command_fd) {
      if (!BecomeUser(uid)) return kCouldNotSwitch;
      const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0 || ::flock(fd, LOCK_EX) != 0) return 2;
      if (::write(reply_fd, "L", 1) != 1) return 3;
      char word = 0;
      while (::read(command_fd, &word, 1) < 0 && errno == EINTR) {
      }
      return 0;  // the flock goes with the process
    });
    char ok = 0;
    holding_ = pid_ > 0 && ::read(reply.get(), &ok, 1) == 1 && ok == 'L';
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
      return child_logger.CountPrefix("Shared memory for global IPC unusable, no heartbeat, no recovery from a dead holder:" +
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

// A file of this user linked into an object's name (by another user, where
// the system lets anyone link any file) is not the object, and is never
// written: a mutex leaves the lock unguarded, a record leaves it without a
// heartbeat. A second name that goes again at once (as the C library's
// creators leave one for a moment) is waited out.
TEST_F(GlobalIPCLockTest, AFileWithASecondNameIsNotTheObject) {
  const std::string base = identity;
  const std::string precious = "a file of the user's own, not to be touched";
  for (const bool mutex : {true, false}) {
    SCOPED_TRACE(mutex ? "mutex" : "record");
    identity = base + (mutex ? "-m" : "-r");  // the fixture's TearDown removes the last one
    RemoveNamesOnExit cleanup{identity};
    const std::filesystem::path victim = MemoryFile(identity + "-victim");
    struct RemoveVictim {
      std::filesystem::path file;
      ~RemoveVictim() {
        std::error_code ignored;
        std::filesystem::remove(file, ignored);
      }
    } remove_victim{victim};
    {
      std::ofstream out(victim);
      out << precious << std::string(64, '.');
    }
    ASSERT_EQ(::chmod(victim.c_str(), 0600), 0);
    ASSERT_EQ(::link(victim.c_str(), (mutex ? MutexFile(identity) : MemoryFile(identity)).c_str()), 0);
    std::atomic<int>& acquired = Counter();
    auto lock = Make(&acquired, NoRecovery());
    if (mutex) {
      EXPECT_TRUE(lock->AcquireLock());
      EXPECT_EQ(logger.Count("Named mutex for global IPC unusable, running without the lock:" +
                             CGlobalIPCLock::MutexName(identity) + ":linked under another name"),
                1);
    } else {
      EXPECT_EQ(logger.Count("Shared memory for global IPC unusable, no heartbeat, no recovery from a dead holder:" +
                             CGlobalIPCLock::MemoryName(identity) + ":linked under another name"),
                1);
    }
    lock.reset();
    std::ifstream in(victim);
    std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(content, precious + std::string(64, '.'));
  }

  // A semaphore whose second name goes while the lock looks at it again.
  identity = base + "-brief";
  RemoveNamesOnExit cleanup{identity};
  const std::string made_name = CGlobalIPCLock::MutexName(identity) + "-made";
  const std::filesystem::path made = CIPCNamedMutex::Path(made_name);
  { bip::named_mutex first(bip::create_only, made_name.c_str()); }
  ASSERT_EQ(::link(made.c_str(), MutexFile(identity).c_str()), 0);
  struct ResetHook {
    std::filesystem::path made;
    ~ResetHook() {
      CIPCNamedMutex::SetOpenedHookForTesting(nullptr);
      std::error_code ignored;
      std::filesystem::remove(made, ignored);
    }
  } reset_hook{made};
  // Gone only after the first look, which saw both names.
  std::atomic<int> openings{0};
  CIPCNamedMutex::SetOpenedHookForTesting([&openings, made] {
    if (++openings == 2) {
      std::error_code ignored;
      std::filesystem::remove(made, ignored);
    }
  });
  std::atomic<int>& acquired = Counter();
  auto lock = Make(&acquired, NoRecovery());
  CIPCNamedMutex::SetOpenedHookForTesting(nullptr);
  EXPECT_EQ(logger.CountPrefix("Named mutex for global IPC unusable, running without the lock:" +
                               CGlobalIPCLock::MutexName(identity)),
            0);
  EXPECT_GE(openings.load(), 2);
  EXPECT_FALSE(lock->AcquireLock());  // guarded: the first attempt comes a period later
  ASSERT_TRUE(testkit::wait_until([&] { return lock->IsLockAcquired(); }));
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
