// Shared helpers of the effects IPC tests: unique object names, peer
// programs started and stopped by the test, and a look at /dev/shm.
#ifndef VELMORA_COMMS_IPC_TESTS_SUPPORT_H_
#define VELMORA_COMMS_IPC_TESTS_SUPPORT_H_

#include <dirent.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/process.h"
#include "testkit/wait/wait.h"

namespace velmora::testing {

// A topic no other test or run uses (short: ring names carry it).
inline std::string unique_topic(const std::string& stem) {
  static int counter = 0;
  // The closing "z" keeps one topic from being a prefix of another.
  return "vt" + stem + std::to_string(::getpid()) + "x" + std::to_string(++counter) + "z";
}

// Names of /dev/shm objects that start with `prefix`.
inline std::vector<std::string> shm_objects(const std::string& prefix) {
  std::vector<std::string> found;
  if (DIR* dir = ::opendir("/dev/shm")) {
    while (dirent* entry = ::readdir(dir)) {
      const std::string name = entry->d_name;
      if (name.rfind(prefix, 0) == 0) found.push_back(name);
    }
    ::closedir(dir);
  }
  return found;
}

// A peer program started by a test; killed and reaped when dropped.
class PeerProcess {
 public:
  // A peer ended by kill_now() reports this exit code.
  static constexpr int kKilled = platform::process::kKilledExitCode;

  PeerProcess(const std::string& program, const std::vector<std::string>& args) {
    platform::process::LaunchOptions options;
    options.program = program;
    options.argv = {program};
    options.argv.insert(options.argv.end(), args.begin(), args.end());
    std::error_code ec;
    child_ = platform::process::Child::launch(options, ec);
  }

  bool started() const { return child_ != nullptr; }
  void kill_now() {
    if (child_) child_->kill();
  }
  // Exit code, or -1 when it never started.
  int wait() {
    if (!child_) return -1;
    return child_->wait(-1).value_or(-1);
  }
  // Waits at most `timeout`; -2 when still running.
  int wait_for(std::chrono::milliseconds timeout) {
    if (!child_) return -1;
    return child_->wait(static_cast<int>(timeout.count())).value_or(-2);
  }

 private:
  std::unique_ptr<platform::process::Child> child_;
};

}  // namespace velmora::testing

#endif  // VELMORA_COMMS_IPC_TESTS_SUPPORT_H_
