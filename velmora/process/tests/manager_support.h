// Shared pieces of the process manager tests: a shell-script stand-in for the
// processor that records each launch, and a recorder of the callbacks.
#ifndef VELMORA_PROCESS_TESTS_MANAGER_SUPPORT_H_
#define VELMORA_PROCESS_TESTS_MANAGER_SUPPORT_H_

#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <system_error>
#include <vector>

#include "platform/clock.h"
#include "velmora/process/general_process_manager.h"
#include "velmora/process/tests/test_support.h"

namespace velmora::testing {

// Launch n writes "count" = n, its arguments to "args_<n>" (one a line) and
// its environment to "env_<n>", then acts by "mode_<n>" (else "mode"): exit0,
// fail (stderr text, exit 3), silentfail (exit 3), leaver (starts a process
// that leaves its group but keeps the output pipes, writing its pid to
// "leaver_pid") or sleep (the default).
inline std::filesystem::path write_processor_script(const TempDir& dir) {
  return dir.script("processor",
                    "dir=$(dirname \"$0\")\n"
                    "n=$(cat \"$dir/count\" 2>/dev/null || echo 0); n=$((n+1))\n"
                    ": > \"$dir/args_$n\"; for a in \"$@\"; do printf '%s\\n' \"$a\" >> \"$dir/args_$n\"; done\n"
                    "env > \"$dir/env_$n\"\n"
                    "echo $$ > \"$dir/pid_$n\"\n"
                    "echo $n > \"$dir/count.tmp\"; mv \"$dir/count.tmp\" \"$dir/count\"\n"
                    "mode=$(cat \"$dir/mode_$n\" 2>/dev/null || cat \"$dir/mode\" 2>/dev/null || echo sleep)\n"
                    "case \"$mode\" in\n"
                    "  exit0) exit 0;;\n"
                    "  fail) printf 'boom on stderr' >&2; exit 3;;\n"
                    "  silentfail) exit 3;;\n"
                    "  leaver) setsid sh -c 'echo $$ > \"$0/leaver_pid\"; exec sleep 30' \"$dir\" & exec sleep 30;;\n"
                    "  *) exec sleep 30;;\n"
                    "esac\n");
}

inline int launch_count(const TempDir& dir) {
  const std::string text = dir.read("count");
  return text.empty() ? 0 : std::stoi(text);
}

// Records every callback as a line of text, with the time of the launches as
// the manager's clock tells it.
class Recorder {
 public:
  void use_clock(const platform::Clock& clock) { clock_ = &clock; }
  void attach(GeneralProcessManager& manager) {
    manager.set_started_callback([this] { add("started"); });
    manager.set_stopped_callback([this](std::int32_t instance, std::error_code error) {
      add("stopped " + std::to_string(instance) + " " + std::to_string(error.value()) +
          (error ? std::string(" ") + error.category().name() + ": " + error.message() : std::string()));
    });
    manager.set_restarted_callback([this](std::int32_t instance, std::error_code error) {
      add("restarted " + std::to_string(instance) + " " + std::to_string(error.value()));
    });
  }
  void add(const std::string& event) {
    std::lock_guard<std::mutex> lock(mutex_);
    events_.push_back(event);
    if (event.rfind("started", 0) == 0 || event.rfind("restarted", 0) == 0) {
      launches_.push_back(clock_->steady_now());
    }
  }
  std::vector<std::string> events() {
    std::lock_guard<std::mutex> lock(mutex_);
    return events_;
  }
  std::size_t size() { return events().size(); }
  std::vector<std::chrono::steady_clock::time_point> launches() {
    std::lock_guard<std::mutex> lock(mutex_);
    return launches_;
  }

 private:
  const platform::Clock* clock_ = &platform::Clock::real();
  std::mutex mutex_;
  std::vector<std::string> events_;
  std::vector<std::chrono::steady_clock::time_point> launches_;
};

}  // namespace velmora::testing

#endif  // VELMORA_PROCESS_TESTS_MANAGER_SUPPORT_H_
