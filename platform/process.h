// Child processes: launch with an explicit program, argument vector,
// environment and working folder, optional pipes for the standard streams,
// waiting with a time-out, and termination of the child together with the
// processes it started.
//
// Each child runs in a process group of its own (its pid is the group id), so
// `kill` ends the children it started as well (unless they left the group).
// Nothing goes through a shell and nothing is quoted: `argv` reaches the
// child's main as it is, and `program` is executed as given (no PATH search).
//
// Exit codes: a normal exit gives the child's status (0-255); a child ended by
// `kill` reports 2; a child ended by another signal s reports 128 + s.
#ifndef PLATFORM_PROCESS_H_
#define PLATFORM_PROCESS_H_

#include <cstddef>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "platform/clock.h"
#include "platform/unique_fd.h"

namespace platform::process {

inline constexpr int kKilledExitCode = 2;

// The calling process's environment as "NAME=value" entries, in its order.
std::vector<std::string> environment_entries();

// True when `path` names a regular file (after links) that the caller may
// execute.
bool is_executable_file(const std::filesystem::path& path);

// The parent's read end of a child's output pipe.
//
// Thread safety: one thread reads; `interrupt` may be called from any thread.
class PipeReader {
 public:
  ~PipeReader();
  PipeReader(const PipeReader&) = delete;
  PipeReader& operator=(const PipeReader&) = delete;

  // Blocks until bytes arrive. Returns the count read, 0 at the end of the
  // stream or, once `interrupt` was called, when no byte is waiting; -1 on a
  // read error.
  long read(void* buffer, std::size_t size);
  // Ends a blocked read and every later one that finds the pipe empty.
  void interrupt();

 private:
  friend class Child;
  PipeReader(UniqueFd fd, UniqueFd wakefd) : fd_(std::move(fd)), wakefd_(std::move(wakefd)) {}
  UniqueFd fd_;
  UniqueFd wakefd_;  // may hold -1: then reads cannot be interrupted
};

// The parent's write end of a child's input pipe.
//
// Thread safety: one thread at a time.
class PipeWriter {
 public:
  ~PipeWriter();
  PipeWriter(const PipeWriter&) = delete;
  PipeWriter& operator=(const PipeWriter&) = delete;

  // One write; returns the count written (may be partial), -1 on error, also
  // when the child closed its end (no SIGPIPE is raised).
  long write(const void* data, std::size_t size);

 private:
  friend class Child;
  explicit PipeWriter(UniqueFd fd) : fd_(std::move(fd)) {}
  UniqueFd fd_;
};

struct LaunchOptions {
  std::filesystem::path program;                       // executed as given
  std::vector<std::string> argv;                       // argv[0] included
  std::filesystem::path working_directory;             // empty: the caller's
  std::optional<std::vector<std::string>> environment; // "NAME=value"; none: the caller's
  bool pipe_stdin = false;
  bool pipe_stdout = false;
  bool pipe_stderr = false;
  // Let the child inherit the caller's descriptors that are not close-on-exec.
  // Off: the child gets only its three standard streams.
  bool inherit_descriptors = false;
};

// One launched child. When any stream is piped, the streams that are not get
// /dev/null; when none is, the child shares the caller's three streams.
//
// Thread safety: `wait`, `kill` and the accessors may be called from several
// threads; kill never signals a child that has been reaped (whose pid may be
// reused).
class Child {
 public:
  // Launches the child. On failure returns nullptr and sets ec (errno codes of
  // the generic category: no_such_file_or_directory, permission_denied, ...;
  // a working folder that cannot be entered fails the launch too).
  static std::unique_ptr<Child> launch(const LaunchOptions& options, std::error_code& ec);

  // A child that was never reaped is killed and reaped here.
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  int pid() const { return pid_; }

  // Waits until the child ends, at most `timeout_ms` (negative: no limit), and
  // reaps it. Returns its exit code, or nothing while it still runs. Once
  // reaped, returns the stored code at once. The limit is measured on `clock`.
  std::optional<int> wait(int timeout_ms, const Clock& clock = Clock::real());

  // Ends the child and its process group with SIGKILL. Nothing once reaped.
  void kill();

  // The parent's pipe ends (nullptr for a stream that is not piped, or once
  // taken). The caller owns what it takes.
  std::unique_ptr<PipeWriter> take_stdin();
  std::unique_ptr<PipeReader> take_stdout();
  std::unique_ptr<PipeReader> take_stderr();

 private:
  Child() = default;

  int pid_ = 0;
  UniqueFd pidfd_;
  std::mutex mutex_;  // guards reaping against kill
  bool reaped_ = false;
  bool killed_ = false;
  int exit_code_ = -1;
  std::unique_ptr<PipeWriter> stdin_;
  std::unique_ptr<PipeReader> stdout_;
  std::unique_ptr<PipeReader> stderr_;
};

}  // namespace platform::process

#endif  // PLATFORM_PROCESS_H_
