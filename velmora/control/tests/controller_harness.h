// Test support for the controller: a fixture that gives every test its own
// temporary folder, runtime folder and topics, builds controllers through the
// factory on the stub processor (or a recording shell script), collects the
// stub's reports, and checks at the end that no shared-memory name of the
// test's topics and no child process is left.
#ifndef VELMORA_CONTROL_TESTS_CONTROLLER_HARNESS_H_
#define VELMORA_CONTROL_TESTS_CONTROLLER_HARNESS_H_

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <unistd.h>

#include "common/task_runner/reaper.h"
#include "platform/testing/fake_clock.h"
#include "testkit/proc/proc.h"
#include "testkit/wait/wait.h"
#include "velmora/control/velmora_controller.h"
#include "velmora/control/velmora_controller_impl.h"
#include "velmora/process/windows_velmora_process_manager.h"
#include "velmora_comms/comms/tests/log_capture.h"
#include "velmora_comms/controller/velmora_error.h"

namespace velmora::control::testing {

using namespace std::chrono_literals;
using Json = nlohmann::json;
using comms::errc::velmora_errc;

// The error code of the effects category named `value`.
inline std::error_code code(velmora_errc value) { return value; }

inline std::string join(const std::vector<std::string>& values) {
  std::string out;
  for (const std::string& v : values) out += v + " ";
  return out;
}

inline std::string read_file(const std::filesystem::path& path) {
  std::ifstream file(path);
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

inline std::vector<std::string> read_lines(const std::filesystem::path& path) {
  std::vector<std::string> lines;
  std::ifstream file(path);
  for (std::string line; std::getline(file, line);) lines.push_back(line);
  return lines;
}

using testkit::proc::children_of;

// The stub's reports (info texts that are JSON objects with "stub_event").
class StubEvents {
 public:
  void add(const std::string& text) {
    const Json event = Json::parse(text, nullptr, false);
    std::lock_guard lock(mutex_);
    if (event.is_object() && event.contains("stub_event")) {
      events_.push_back(event);
    } else {
      plain_.push_back(text);
    }
    cv_.notify_all();
  }
  // The first event of `kind` at or after index `from` that satisfies `match`.
  std::optional<Json> wait_for(const std::string& kind, std::size_t from = 0,
                               const std::function<bool(const Json&)>& match = nullptr,
                               std::chrono::milliseconds limit = 60s) {
    std::unique_lock lock(mutex_);
    std::optional<Json> hit;
    cv_.wait_for(lock, limit, [&] {
      for (std::size_t i = from; i < events_.size(); ++i) {
        if (events_[i]["stub_event"] == kind && (!match || match(events_[i]))) {
          hit = events_[i];
          return true;
        }
      }
      return false;
    });
    return hit;
  }
  std::size_t size() {
    std::lock_guard lock(mutex_);
    return events_.size();
  }
  std::vector<Json> of_kind(const std::string& kind) {
    std::lock_guard lock(mutex_);
    std::vector<Json> out;
    for (const Json& e : events_) {
      if (e["stub_event"] == kind) out.push_back(e);
    }
    return out;
  }
  std::vector<std::string> plain() {
    std::lock_guard lock(mutex_);
    return plain_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<Json> events_;
  std::vector<std::string> plain_;
};

class ControllerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/velmora_control_XXXXXX";
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    std::filesystem::create_directories(dir_ / "runtime");
    std::filesystem::permissions(dir_ / "runtime", std::filesystem::perms::owner_all);
    std::filesystem::create_directories(dir_ / "crash");
    std::filesystem::create_directories(dir_ / "logs");
    ::setenv("PARLUNE_RUNTIME_DIR", (dir_ / "runtime").c_str(), 1);
  }

  void TearDown() override {
    if (HasFailure() && std::getenv("VELMORA_CONTROL_TEST_LOG") != nullptr) {
      for (const std::string& line : log_.lines()) std::cerr << "  log: " << line << "\n";
    }
    controller_.reset();
    // A controller may go on another thread: a hook of the process manager or
    // a heartbeat tick may have held it for a moment when it was let go, and
    // its destruction then runs on the reaper. Every one has
    // finished it before what they left is checked, and before the fixture's
    // members go, which the controllers' threads write to; the joins they
    // handed to the reaper come after. Bounds that only catch hangs.
    EXPECT_TRUE(testkit::wait_until([] { return VelmoraControllerImpl::live_controllers() == 0; }))
        << VelmoraControllerImpl::live_controllers() << " controllers not destroyed";
    parlune::tasks::wait_for_reaper();
    // A clean end: no name of the test's topics in /dev/shm, nothing left
    // running below this process.
    EXPECT_TRUE(testkit::wait_until([&] { return leftover_shm().empty(); })) << join(leftover_shm());
    EXPECT_TRUE(testkit::wait_until([] { return children_of(::getpid()).empty(); }))
        << children_of(::getpid()).size() << " child processes left";
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }

  // Options on the stub, with topics of this test.
  ControllerOptions stub_options() {
    ControllerOptions options;
    options.send_topic = fresh_topic();
    options.recv_topic = fresh_topic();
    options.heartbeat_interval_ms = 50;
    options.heartbeat_timeout_ms = 3000;
    options.log_path = (dir_ / "logs" / "velmora.log").string();
    options.crash_path = (dir_ / "crash" / "velmora_crash.dmp").string();
    options.resource_path = (dir_ / "resources").string();
    options.processor_path = VELMORA_STUB_PROCESSOR;
    return options;
  }

  std::string fresh_topic() {
    std::string topic = "t" + generate_unique_id(11);
    topics_.insert(topic);
    return topic;
  }

  // A processor that records its arguments and environment
  // (launch_<n>.args, launch_<n>.env beside it) and then idles.
  std::string recording_processor() {
    const std::filesystem::path script = dir_ / "recorder" / "record_processor.sh";
    std::filesystem::create_directories(script.parent_path());
    std::ofstream out(script);
    out << "#!/bin/sh\n"
           "dir=$(dirname \"$0\")\n"
           "n=$(ls \"$dir\" | grep -c '\\.args$')\n"
           "for a in \"$@\"; do printf '%s\\n' \"$a\"; done > \"$dir/launch_$n.args.tmp\"\n"
           "env > \"$dir/launch_$n.env\"\n"
           "mv \"$dir/launch_$n.args.tmp\" \"$dir/launch_$n.args\"\n"
           "exec sleep 30\n";
    out.close();
    std::filesystem::permissions(script, std::filesystem::perms::owner_all);
    return script.string();
  }
  std::filesystem::path recorded(int launch, const char* ext) {
    return dir_ / "recorder" / ("launch_" + std::to_string(launch) + ext);
  }

  // Builds the controller through the factory (on `clock` when one is given:
  // the options then need both topics) and hooks the stub's reports.
  std::shared_ptr<VelmoraControllerImpl> make_controller(const ControllerOptions& options,
                                                         platform::Clock* clock = nullptr) {
    topics_.insert(options.send_topic);
    topics_.insert(options.recv_topic);
    controller_ = clock != nullptr
                      ? VelmoraControllerImpl::create_managed(options, *clock)
                      : std::dynamic_pointer_cast<VelmoraControllerImpl>(VelmoraController::create(options));
    controller_->set_info_callback([events = events_](std::string text) { events->add(text); });
    return controller_;
  }

  // init, start and the handshake.
  std::shared_ptr<VelmoraControllerImpl> running_controller(const ControllerOptions& options,
                                                            platform::Clock* clock = nullptr) {
    auto controller = make_controller(options, clock);
    EXPECT_FALSE(controller->init());
    EXPECT_FALSE(controller->start(false));
    EXPECT_FALSE(controller->wait_until_ready(10000));
    return controller;
  }

  // Asks the stub for its command line and returns the report.
  std::optional<Json> stub_command_line(VelmoraControllerImpl& controller) {
    const std::size_t from = events_->size();
    if (controller.exchange_info(R"({"stub":"command_line"})")) return std::nullopt;
    return events_->wait_for("command_line", from);
  }

  // The heartbeats the stub has counted, or -1. Its answer travels on "ctrl"
  // behind what it sent before (the confirmations, say), so that has been
  // handled here by then.
  int stub_heartbeats(VelmoraControllerImpl& controller) {
    const std::optional<Json> report = stub_command_line(controller);
    return report ? report->at("heartbeats").get<int>() : -1;
  }

  // Remembers the current topics (they change at every stop).
  void note_topics(VelmoraControllerImpl& controller) {
    const ControllerOptions current = controller.options();
    topics_.insert(current.send_topic);
    topics_.insert(current.recv_topic);
  }

  std::vector<std::string> leftover_shm() {
    std::vector<std::string> left;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/dev/shm", ec)) {
      const std::string name = entry.path().filename().string();
      for (const std::string& topic : topics_) {
        if (name.find(topic) != std::string::npos) left.push_back(name);
      }
    }
    return left;
  }

  // Shuts the controller down and expects its child to end, with the log
  // line that goes with the result. The stop's stages (500, 150 and 100 ms)
  // run on the real clock here, so which of them, if any, sees the exit
  // depends on how soon this machine reaps a killed child and drains its
  // pipes (ProcessLibraryTest drives the stages on a fake clock): here only
  // the end of the child counts, and a result of the stop's own.
  ::testing::AssertionResult shut_down(VelmoraControllerImpl& controller) {
    const std::error_code stopped = controller.shutdown();
    std::string line = "VelmoraController::shutdown, velmora process stopped with exit code : ";
    if (stopped) {
      if (stopped != code(velmora_errc::kExitNotNice) && stopped != code(velmora_errc::kExitNotNiceOnCommand) &&
          stopped != code(velmora_errc::kExitFailed)) {
        return ::testing::AssertionFailure() << "shutdown failed: " << stopped.message();
      }
      line = "VelmoraController::shutdown, error stopping velmora process: " + stopped.message() + ", exit code: ";
    }
    const std::vector<std::string> lines = log_.lines();
    if (std::none_of(lines.begin(), lines.end(), [&](const std::string& l) { return l.rfind(line, 0) == 0; })) {
      return ::testing::AssertionFailure() << "no log line starting \"" << line << "\"";
    }
    if (!testkit::wait_until([&] { return !controller.process_manager()->is_process_running(); })) {
      return ::testing::AssertionFailure() << "the child did not end";
    }
    return ::testing::AssertionSuccess();
  }

  // Removes what leftover_shm() finds.
  void remove_leftover_shm() {
    for (const std::string& name : leftover_shm()) std::filesystem::remove(std::filesystem::path("/dev/shm") / name);
  }

  std::filesystem::path dir_;
  std::set<std::string> topics_;
  std::shared_ptr<StubEvents> events_ = std::make_shared<StubEvents>();
  // For the tests that drive the heartbeat's timers; it outlives every
  // controller of the test (TearDown waits for their destruction).
  platform::testing::FakeClock clock_;
  std::shared_ptr<VelmoraControllerImpl> controller_;
  velmora::testing::LogCapture log_;
};

inline ::testing::AssertionResult has_line(const velmora::testing::LogCapture& log, const std::string& line) {
  if (log.contains(line)) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "no log line \"" << line << "\"";
}

inline bool has_line_starting(const velmora::testing::LogCapture& log, const std::string& start) {
  for (const std::string& line : log.lines()) {
    if (line.rfind(start, 0) == 0) return true;
  }
  return false;
}

inline std::size_t index_of_line(const velmora::testing::LogCapture& log, const std::string& start,
                                 std::size_t from = 0) {
  const std::vector<std::string> lines = log.lines();
  for (std::size_t i = from; i < lines.size(); ++i) {
    if (lines[i].rfind(start, 0) == 0) return i;
  }
  return std::string::npos;
}

}  // namespace velmora::control::testing

#endif  // VELMORA_CONTROL_TESTS_CONTROLLER_HARNESS_H_
