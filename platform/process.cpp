/*
 * Starts child processes with posix_spawn, talks to them over optional pipes and collects their
 * exit codes. Child::launch makes the pipes, describes the child's streams, signals and group,
 * spawns it and opens a pidfd; the parent's pipe ends become PipeWriter and PipeReader objects
 * that the caller takes out. Afterwards wait, kill and the destructor share the reaped and killed
 * flags under mutex_, so no signal goes to a process number after this object has reaped its
 * child. Destroying a Child that still runs kills it and waits for it.
 */
#include "platform/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <ctime>

#include "platform/clock.h"
#include "platform/unique_fd.h"

extern char** environ;

namespace platform::process {
namespace {

#ifndef P_PIDFD
// wait() hands this to waitid so that the pidfd, not a process number, selects the child.
constexpr idtype_t P_PIDFD = static_cast<idtype_t>(3);
#endif

std::error_code errno_code(int e) { return std::error_code(e, std::generic_category()); }

using Fd = platform::UniqueFd;

// A close-on-exec pipe whose ends are above the standard streams, so that the
// child's dup2 onto 0, 1 or 2 never meets an end that already has that number.
bool make_pipe(Fd& read_end, Fd& write_end, std::error_code& ec) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    ec = errno_code(errno);
    return false;
  }
  Fd ends[2] = {Fd(fds[0]), Fd(fds[1])};
  for (Fd& end : ends) {
    // When the parent runs with 0 and 1 closed, pipe2 may return just those; they are then
    // duplicated to the lowest free numbers from 3 up, and the originals are closed.
    if (end.get() < 3) {
      const int moved = ::fcntl(end.get(), F_DUPFD_CLOEXEC, 3);
      // Saved before reset() closes the old descriptor, which may change errno.
      const int e = errno;
      end.reset(moved);
      if (!end.valid()) {
        ec = errno_code(e);
        return false;
      }
    }
  }
  read_end = std::move(ends[0]);
  write_end = std::move(ends[1]);
  return true;
}

// May hold -1: a reader without one cannot be interrupted.
Fd make_wakefd() { return Fd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)); }

// Ties the spawn structures to a scope, so that every return from launch() destroys them.
class SpawnSetup {
 public:
  SpawnSetup() {
    ::posix_spawn_file_actions_init(&actions_);
    ::posix_spawnattr_init(&attr_);
  }
  ~SpawnSetup() {
    ::posix_spawn_file_actions_destroy(&actions_);
    ::posix_spawnattr_destroy(&attr_);
  }
  posix_spawn_file_actions_t actions_;
  posix_spawnattr_t attr_;
};

}  // namespace

std::vector<std::string> environment_entries() {
  std::vector<std::string> entries;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) entries.emplace_back(*entry);
  return entries;
}

bool is_executable_file(const std::filesystem::path& path) {
  struct stat st {};
  // Directories often carry execute bits too, so the type is tested first. stat follows symbolic
  // links: a link to a program counts.
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  // AT_EACCESS tests with the effective ids, which also decide at exec; the default would use the
  // real ones.
  return ::faccessat(AT_FDCWD, path.c_str(), X_OK, AT_EACCESS) == 0;
}

// --- PipeReader / PipeWriter ---

PipeReader::~PipeReader() = default;

// Blocks until there are bytes, the end of the stream or an interrupt. Returns the number of
// bytes, 0 for both end of stream and interrupt, and -1 with errno set on failure.
long PipeReader::read(void* buffer, std::size_t size) {
  for (;;) {
    pollfd fds[2] = {{fd_.get(), POLLIN, 0}, {wakefd_.get(), POLLIN, 0}};
    const int n = ::poll(fds, wakefd_.get() >= 0 ? 2 : 1, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    // Bytes already in the pipe are delivered first, also after an interrupt.
    if (fds[0].revents == 0 && wakefd_.get() >= 0 && fds[1].revents != 0) return 0;  // interrupted: stays readable
    // Also reached on a hang-up without data, where read returns 0 once every write end is closed.
    const ssize_t got = ::read(fd_.get(), buffer, size);
    if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    return static_cast<long>(got);
  }
}

// May be called while another thread sleeps in read(). Nothing reads the counter back, so the
// interrupt is permanent: later reads drain what the pipe holds and then return 0. Without a wake
// descriptor the write fails and nothing happens.
void PipeReader::interrupt() {
  const std::uint64_t one = 1;
  [[maybe_unused]] const ssize_t n = ::write(wakefd_.get(), &one, sizeof one);
}

PipeWriter::~PipeWriter() = default;

long PipeWriter::write(const void* data, std::size_t size) {
  // A closed reader would raise SIGPIPE: block it on this thread for the
  // write and take a pending one away before unblocking.
  sigset_t pipe_set, old_set;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  sigset_t pending;
  sigpending(&pending);
  // A SIGPIPE that was already pending belongs to someone else and must not be consumed below.
  const bool was_pending = sigismember(&pending, SIGPIPE) == 1;
  pthread_sigmask(SIG_BLOCK, &pipe_set, &old_set);
  ssize_t written;
  do {
    written = ::write(fd_.get(), data, size);
  } while (written < 0 && errno == EINTR);
  const int e = errno;
  if (written < 0 && e == EPIPE && !was_pending) {
    // A zero timeout takes the signal if it is there and never waits for one.
    const timespec zero{0, 0};
    while (sigtimedwait(&pipe_set, nullptr, &zero) < 0 && errno == EINTR) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &old_set, nullptr);
  // The signal calls above may have changed errno, and the caller needs the one from write.
  errno = e;
  return static_cast<long>(written);
}

// --- Child ---

std::unique_ptr<Child> Child::launch(const LaunchOptions& options, std::error_code& ec) {
  ec.clear();
  if (options.program.empty() || options.argv.empty()) {
    ec = std::make_error_code(std::errc::invalid_argument);
    return nullptr;
  }
  Fd in_read, in_write, out_read, out_write, err_read, err_write;
  if (options.pipe_stdin && !make_pipe(in_read, in_write, ec)) return nullptr;
  if (options.pipe_stdout && !make_pipe(out_read, out_write, ec)) return nullptr;
  if (options.pipe_stderr && !make_pipe(err_read, err_write, ec)) return nullptr;
  const bool any_pipe = options.pipe_stdin || options.pipe_stdout || options.pipe_stderr;

  SpawnSetup setup;
  auto* actions = &setup.actions_;
  auto* attr = &setup.attr_;
  const Fd* child_ends[3] = {&in_read, &out_write, &err_write};
  const bool piped[3] = {options.pipe_stdin, options.pipe_stdout, options.pipe_stderr};
  // Without any pipe the child keeps our three streams. With at least one, the others go to
  // /dev/null: with only pipe_stdout, 1 is the pipe while 0 and 2 are /dev/null.
  for (int stream = 0; stream < 3; ++stream) {
    if (piped[stream]) {
      ::posix_spawn_file_actions_adddup2(actions, child_ends[stream]->get(), stream);
    } else if (any_pipe) {
      ::posix_spawn_file_actions_addopen(actions, stream, "/dev/null", stream == 0 ? O_RDONLY : O_WRONLY, 0);
    }
  }
  // The child carries out the actions in the order they were added, so this must follow the dup2
  // actions, whose sources are numbered 3 or higher.
  if (!options.inherit_descriptors) ::posix_spawn_file_actions_addclosefrom_np(actions, 3);
  if (!options.working_directory.empty()) {
    ::posix_spawn_file_actions_addchdir_np(actions, options.working_directory.c_str());
  }

  // Own process group, default signal dispositions, nothing blocked: the child
  // does not inherit an ignored SIGPIPE or a blocked signal of ours.
  sigset_t all, none;
  sigfillset(&all);
  // The dispositions of SIGKILL and SIGSTOP cannot be changed.
  sigdelset(&all, SIGKILL);
  sigdelset(&all, SIGSTOP);
  sigemptyset(&none);
  ::posix_spawnattr_setflags(attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  ::posix_spawnattr_setpgroup(attr, 0);
  ::posix_spawnattr_setsigdefault(attr, &all);
  ::posix_spawnattr_setsigmask(attr, &none);

  // posix_spawn wants mutable char pointers, so the strings are copied. The copies must stay
  // unchanged until the spawn, because argv points into them.
  std::vector<std::string> args = options.argv;
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_copy;
  std::vector<char*> envp;
  char** env = environ;
  // An environment that is given but empty yields a list with just the null pointer: the child
  // starts with no variables instead of inheriting ours.
  if (options.environment) {
    env_copy = *options.environment;
    for (std::string& e : env_copy) envp.push_back(e.data());
    envp.push_back(nullptr);
    env = envp.data();
  }

  pid_t pid = 0;
  // The program is used as a path, with no search through PATH. The error is the return value, not
  // errno.
  const int rc = ::posix_spawn(&pid, options.program.c_str(), actions, attr, argv.data(), env);
  if (rc != 0) {
    ec = errno_code(rc);
    return nullptr;
  }
  // Unless SIGCHLD is ignored, a child that has already exited stays a zombie until it is waited
  // for, so pid still names it here.
  Fd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  if (!pidfd.valid()) {
    ec = errno_code(errno);
    ::kill(-pid, SIGKILL);
    ::kill(pid, SIGKILL);
    // Without a pidfd no Child can manage the process, so it is killed and reaped here instead of
    // being left running.
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return nullptr;
  }

  std::unique_ptr<Child> child(new Child());
  child->pid_ = pid;
  child->pidfd_ = std::move(pidfd);
  // Only the parent's ends are handed on. A copy of the child's output end kept open here would
  // stop the reader from ever seeing the end of the stream.
  if (options.pipe_stdin) child->stdin_.reset(new PipeWriter(std::move(in_write)));
  if (options.pipe_stdout) child->stdout_.reset(new PipeReader(std::move(out_read), make_wakefd()));
  if (options.pipe_stderr) child->stderr_.reset(new PipeReader(std::move(err_read), make_wakefd()));
  return child;  // the child's ends close with their Fd holders
}

Child::~Child() {
  if (!pidfd_.valid()) return;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!reaped_) {
      ::kill(-pid_, SIGKILL);
      ::syscall(SYS_pidfd_send_signal, pidfd_.get(), SIGKILL, nullptr, 0);
      killed_ = true;
    }
  }
  // Called after the lock is released, since wait() takes mutex_ itself. It reaps the child, so no
  // zombie is left.
  wait(-1);
}

std::optional<int> Child::wait(int timeout_ms, const Clock& clock) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (reaped_) return exit_code_;
  }
  pollfd fd{pidfd_.get(), POLLIN, 0};
  // Fixed once, so that polls restarted after a signal do not lengthen the wait. mutex_ is not
  // held while polling, which lets kill() act during a long wait.
  const auto deadline = clock.steady_now() + std::chrono::milliseconds(timeout_ms < 0 ? 0 : timeout_ms);
  for (;;) {
    int wait_ms = -1;
    if (timeout_ms >= 0) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock.steady_now()).count();
      wait_ms = left < 0 ? 0 : static_cast<int>(left);
    }
    const int n = ::poll(&fd, 1, wait_ms);
    if (n < 0 && errno == EINTR) continue;
    if (n == 0) return std::nullopt;
    break;
  }
  std::lock_guard<std::mutex> lock(mutex_);
  // Another waiter may have woken on the same exit and reaped the child first; its stored code is
  // returned.
  if (reaped_) return exit_code_;
  siginfo_t info{};
  int rc;
  do {
    // Reaping and setting reaped_ happen under one lock, so kill() cannot signal a number freed in
    // between.
    rc = ::waitid(P_PIDFD, static_cast<id_t>(pidfd_.get()), &info, WEXITED);
  } while (rc < 0 && errno == EINTR);
  reaped_ = true;
  if (rc < 0) {
    exit_code_ = -1;  // reaped elsewhere (SIGCHLD ignored): the status is lost
  } else if (info.si_code == CLD_EXITED) {
    exit_code_ = info.si_status;
  } else if (killed_ && info.si_status == SIGKILL) {
    exit_code_ = kKilledExitCode;
  } else {
    // Follows the shell convention: death by SIGTERM (15) gives 143. A SIGKILL not sent through
    // this object gives 137, not kKilledExitCode.
    exit_code_ = 128 + info.si_status;
  }
  return exit_code_;
}

void Child::kill() {
  std::lock_guard<std::mutex> lock(mutex_);
  // Once the child is reaped, its process and group numbers may be in use by others.
  if (reaped_) return;
  killed_ = true;
  ::kill(-pid_, SIGKILL);
  // The child itself, also when it has left its group.
  ::syscall(SYS_pidfd_send_signal, pidfd_.get(), SIGKILL, nullptr, 0);
}

// Moves ownership to the caller; a second call, or a stream that was not piped, gives null.
// Destroying the writer closes the pipe, which the child sees as the end of its input.
std::unique_ptr<PipeWriter> Child::take_stdin() { return std::move(stdin_); }
std::unique_ptr<PipeReader> Child::take_stdout() { return std::move(stdout_); }
std::unique_ptr<PipeReader> Child::take_stderr() { return std::move(stderr_); }

}  // namespace platform::process
