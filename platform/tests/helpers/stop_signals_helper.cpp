// Takes a stop signal through platform::stop_signals:
// stop_signals_helper. Blocks the signals, starts a thread (which inherits
// the block), prints "blocked", waits for a line on its input, starts the
// watch, prints "watching" and, once the watch reports a signal, prints
// "signal <number>" and exits 0 (3 when none came within a minute).
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>

#include "platform/stop_signals.h"

int main() {
  platform::stop_signals::block();
  std::mutex mutex;
  std::condition_variable changed;
  int taken = 0;  // guarded by mutex
  bool done = false;  // guarded by mutex
  // A thread of the program's own beside the main thread: the signal must
  // not end the process through it.
  std::thread other([&] {
    std::unique_lock lock(mutex);
    changed.wait(lock, [&] { return done; });
  });
  std::printf("blocked\n");
  std::fflush(stdout);
  std::string line;
  std::getline(std::cin, line);
  int code = 3;
  {
    platform::stop_signals::Watch watch([&](int signo) {
      std::lock_guard lock(mutex);
      if (taken == 0) taken = signo;
      changed.notify_all();
    });
    if (!watch.ok()) return 4;
    std::printf("watching\n");
    std::fflush(stdout);
    std::unique_lock lock(mutex);
    if (changed.wait_for(lock, std::chrono::minutes(1), [&] { return taken != 0; })) {
      std::printf("signal %d\n", taken);
      code = 0;
    }
    done = true;
    changed.notify_all();
  }
  other.join();
  return code;
}
