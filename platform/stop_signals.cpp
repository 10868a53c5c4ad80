/*
 * Turns stop signals into callbacks on a thread: block keeps them from ending the process, and
 * Watch reads them from a signalfd. Its thread polls that descriptor together with an eventfd,
 * which the destructor writes to so that the poll returns and the thread can be joined.
 */
#include "platform/stop_signals.h"

#include <errno.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>

#include <cstdint>
#include <utility>

namespace platform::stop_signals {
namespace {

sigset_t stop_set() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  return set;
}

}  // namespace

void block() {
  const sigset_t set = stop_set();
  ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

Watch::Watch(std::function<void(int)> on_signal) : on_signal_(std::move(on_signal)) {
  const sigset_t set = stop_set();
  signals_.reset(::signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK));
  wake_.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (signals_.get() < 0 || wake_.get() < 0) return;
  thread_ = std::thread([this] { run(); });
}

Watch::~Watch() {
  if (!thread_.joinable()) return;
  const std::uint64_t one = 1;
  // A full counter still wakes the poll; nothing else can fail here.
  (void)!::write(wake_.get(), &one, sizeof one);
  thread_.join();
}

void Watch::run() {
  pollfd fds[2] = {{signals_.get(), POLLIN, 0}, {wake_.get(), POLLIN, 0}};
  for (;;) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // Looked at before the signals, so those still unread when the destructor's wake-up is seen
    // stay pending.
    if (fds[1].revents != 0) return;
    signalfd_siginfo info;
    // The descriptor is non-blocking: once no signal is left the read fails and control goes back
    // to poll.
    while (::read(signals_.get(), &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
      if (on_signal_) on_signal_(static_cast<int>(info.ssi_signo));
    }
  }
}

}  // namespace platform::stop_signals
