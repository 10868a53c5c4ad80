// Waiting for another process to end, by its pid.
//
// The process is held through a pidfd (pidfd_open), so the watch keeps naming
// the same process even after its pid is reused; `wait` polls the pidfd and an
// eventfd that `wake` signals, so another thread can end a wait early.
//
// Any process may be watched, not only children; nothing is reaped.
//
// Thread safety: `wake` may be called from any thread while one thread waits.
#ifndef PLATFORM_PROCESS_WATCH_H_
#define PLATFORM_PROCESS_WATCH_H_

#include <memory>
#include <system_error>
#include <utility>

#include "platform/clock.h"
#include "platform/unique_fd.h"

namespace platform {

class ProcessWatch {
 public:
  enum class WaitResult { kEnded, kTimeout, kWoken, kError };

  // Fails with errc::no_such_process when no process has that pid (an ended
  // child that is not reaped yet still opens, and its wait ends at once), and
  // with errc::invalid_argument for a pid <= 0.
  static std::unique_ptr<ProcessWatch> open(int pid, std::error_code& ec);

  ~ProcessWatch();
  ProcessWatch(const ProcessWatch&) = delete;
  ProcessWatch& operator=(const ProcessWatch&) = delete;

  // Waits until the process ends, `wake` is called, or `timeout_ms` passes
  // (negative: no limit). A wake that came before the wait ends it at once;
  // each wake ends one wait. The limit is measured on `clock`.
  WaitResult wait(int timeout_ms, const Clock& clock = Clock::real());
  bool ended() { return wait(0) == WaitResult::kEnded; }
  void wake();

  int pid() const { return pid_; }

 private:
  ProcessWatch(int pid, UniqueFd pidfd, UniqueFd wakefd)
      : pid_(pid), pidfd_(std::move(pidfd)), wakefd_(std::move(wakefd)) {}
  int pid_;
  UniqueFd pidfd_;
  UniqueFd wakefd_;
};

}  // namespace platform

#endif  // PLATFORM_PROCESS_WATCH_H_
