/*
 * Waits on two descriptors at once: one turns readable when the process ends, the other when
 * wake() adds to its counter. open() obtains both or reports an error, so a finished object has
 * two valid descriptors. wait() loops around poll() until one of them, the time limit or an error
 * decides the result.
 */
#include "platform/process_watch.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>

#include "platform/clock.h"
#include "platform/unique_fd.h"

namespace platform {

std::unique_ptr<ProcessWatch> ProcessWatch::open(int pid, std::error_code& ec) {
  ec.clear();
  if (pid <= 0) {
    ec = std::make_error_code(std::errc::invalid_argument);
    return nullptr;
  }
  UniqueFd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  if (!pidfd.valid()) {
    ec = errno == ESRCH ? std::make_error_code(std::errc::no_such_process)
                        : std::error_code(errno, std::generic_category());
    return nullptr;
  }
  // Semaphore mode makes each read take one from the counter, so two wakes end two waits.
  // Non-blocking mode keeps a waiter that lost the race for a wake from hanging in read().
  UniqueFd wakefd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK | EFD_SEMAPHORE));
  if (!wakefd.valid()) {
    ec = std::error_code(errno, std::generic_category());
    return nullptr;
  }
  return std::unique_ptr<ProcessWatch>(new ProcessWatch(pid, std::move(pidfd), std::move(wakefd)));
}

ProcessWatch::~ProcessWatch() = default;

ProcessWatch::WaitResult ProcessWatch::wait(int timeout_ms, const Clock& clock) {
  const auto deadline = clock.steady_now() + std::chrono::milliseconds(timeout_ms < 0 ? 0 : timeout_ms);
  for (;;) {
    pollfd fds[2] = {{pidfd_.get(), POLLIN, 0}, {wakefd_.get(), POLLIN, 0}};
    int wait_ms = -1;
    if (timeout_ms >= 0) {
      // Recomputed on each pass, so a signal or a lost wake does not restart the full time-out.
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock.steady_now()).count();
      wait_ms = left < 0 ? 0 : static_cast<int>(left);
    }
    const int n = ::poll(fds, 2, wait_ms);
    if (n < 0) {
      if (errno == EINTR) continue;
      return WaitResult::kError;
    }
    // Checked before the wake: when both are ready the result is kEnded and the wake stays
    // counted.
    if (fds[0].revents != 0) return WaitResult::kEnded;
    if (fds[1].revents != 0) {
      std::uint64_t count = 0;
      if (::read(wakefd_.get(), &count, sizeof count) == sizeof count) return WaitResult::kWoken;
      continue;  // another waiter took the wake
    }
    if (n == 0) return WaitResult::kTimeout;
  }
}

void ProcessWatch::wake() {
  const std::uint64_t one = 1;
  [[maybe_unused]] const ssize_t n = ::write(wakefd_.get(), &one, sizeof one);
}

}  // namespace platform
