// Stop requests by signal: SIGTERM and SIGINT (a kill, Ctrl-C) taken as a
// request for an orderly end instead of the default end of the process, so
// that the program can release what it holds (shared memory, locks) first.
//
// Thread safety: block on the main thread before any other thread exists;
// a Watch may be made and destroyed on any thread (one at a time).
#ifndef PLATFORM_STOP_SIGNALS_H_
#define PLATFORM_STOP_SIGNALS_H_

#include <functional>
#include <thread>

#include "platform/unique_fd.h"

namespace platform::stop_signals {

// Blocks SIGTERM and SIGINT on the calling thread; threads started from it
// afterwards inherit the block. A thread started before would still end the
// process on the signal. Until a Watch runs, the signals stay pending.
void block();

// While it lives, takes SIGTERM and SIGINT on a thread of its own and calls
// `on_signal` there with the signal's number, once per signal taken (one
// that is already pending is taken at once). REQUIRES: the signals are
// blocked in every thread of the process (block). The destructor ends and
// joins the thread; signals that come after it stay pending.
class Watch {
 public:
  explicit Watch(std::function<void(int)> on_signal);
  ~Watch();
  Watch(const Watch&) = delete;
  Watch& operator=(const Watch&) = delete;

  // False when the watch could not be set up (no descriptors left); no
  // signal is then taken.
  bool ok() const { return thread_.joinable(); }

 private:
  void run();

  std::function<void(int)> on_signal_;
  UniqueFd signals_;
  UniqueFd wake_;
  std::thread thread_;
};

}  // namespace platform::stop_signals

#endif  // PLATFORM_STOP_SIGNALS_H_
