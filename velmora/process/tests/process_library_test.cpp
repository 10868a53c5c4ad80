#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/testing/fake_clock.h"
#include "velmora/process/details/process_mgr_impl.h"
#include "velmora/process/process.h"
#include "velmora/process/tests/test_support.h"
#include "velmora_comms/controller/velmora_error.h"

namespace velmora {
namespace {

using namespace std::chrono_literals;
using velmora::testing::TempDir;

// What the handlers of one observer saw, in order.
struct Events {
  std::mutex mutex;
  std::vector<std::string> list;
  void add(const std::string& event) {
    std::lock_guard<std::mutex> lock(mutex);
    list.push_back(event);
  }
  std::vector<std::string> get() {
    std::lock_guard<std::mutex> lock(mutex);
    return list;
  }
};

void watch(const std::shared_ptr<ProcessObserver>& observer, Events& events, const std::string& tag = "") {
  observer->set_launched_handler([&events, tag] { events.add(tag + "launched"); });
  observer->set_exit_handler([&events, tag] { events.add(tag + "exit"); });
  observer->set_error_handler(
      [&events, tag](int code, std::string text) { events.add(tag + "error " + std::to_string(code) + " " + text); });
}

class ProcessLibraryTest : public ::testing::Test {
 protected:
  // The owner destroys its processes before letting the manager go.
  void TearDown() override { manager_->destroy_all(false); }
  std::shared_ptr<Process> make(const std::vector<std::string>& arguments) {
    auto process = manager_->create_process(0);
    process->set_arguments(arguments);
    return process;
  }
  TempDir dir_;
  std::shared_ptr<ProcessManager> manager_ = ProcessManager::create();
};

TEST_F(ProcessLibraryTest, StartRefusalsAndTheirCategories) {
  auto empty = manager_->create_process(0);
  EXPECT_EQ(empty->start(), std::errc::invalid_argument);
  EXPECT_FALSE(empty->is_running());

  const auto script = dir_.script("ok", "exit 0\n");
  auto process = make({script.string()});
  ASSERT_FALSE(process->start());
  const std::error_code again = process->start();
  EXPECT_EQ(again.value(), 137);
  EXPECT_STREQ(again.category().name(), "ProcessStarted");
  EXPECT_EQ(again.message(), "Process already started");
  EXPECT_EQ(process->wait_exit_status(), 0);
  EXPECT_EQ(process->start().value(), 137);  // also after the exit

  EXPECT_FALSE(manager_->destroy_process(process));
  const std::error_code destroyed = process->start();
  EXPECT_EQ(destroyed.value(), 138);
  EXPECT_STREQ(destroyed.category().name(), "ProcessDestroyed");
  EXPECT_EQ(destroyed.message(), "Process destroyed");
  EXPECT_EQ(manager_->destroy_process(process), std::errc::no_such_process);
}

TEST_F(ProcessLibraryTest, LaunchFailuresAreReturnedAndNothingIsReported) {
  dir_.write("plain", "#!/bin/sh\nexit 0\n");  // no execute bit
  const auto script = dir_.script("ok", "exit 0\n");
  struct Case {
    std::vector<std::string> arguments;
    std::string working_directory;
    std::errc expected;
  } cases[] = {
      {{dir_.str() + "/missing"}, "", std::errc::no_such_file_or_directory},
      {{"vtest_no_such_program_anywhere"}, "", std::errc::no_such_file_or_directory},
      {{dir_.str()}, "", std::errc::no_such_file_or_directory},  // a folder
      {{dir_.str() + "/plain"}, "", std::errc::permission_denied},
      {{script.string()}, dir_.str() + "/no such folder", std::errc::no_such_file_or_directory},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.arguments[0] + " in " + c.working_directory);
    auto process = make(c.arguments);
    process->set_working_directory(c.working_directory);
    Events events;
    watch(manager_->create_observer(process, capture_both), events);
    EXPECT_EQ(process->start(), c.expected);
    EXPECT_FALSE(process->is_running());
    EXPECT_TRUE(events.get().empty());
    EXPECT_EQ(process->wait_exit_status(), -1);
  }
}

TEST_F(ProcessLibraryTest, TheCheckedFileIsTheLaunchedFile) {
  // The same relative name in our folder and in the child's working folder:
  // the one the check found (ours) runs.
  for (const char* where : {"mine", "theirs"}) std::filesystem::create_directories(dir_.path() / where / "sub");
  dir_.script("mine/sub/tool", "echo mine\n");
  dir_.script("theirs/sub/tool", "echo theirs\n");
  char old[4096];
  ASSERT_NE(::getcwd(old, sizeof old), nullptr);
  ASSERT_EQ(::chdir((dir_.path() / "mine").c_str()), 0);
  auto process = make({"sub/tool"});
  process->set_working_directory(dir_.str() + "/theirs");
  auto observer = manager_->create_observer(process, capture_stdout);
  const std::error_code ec = process->start();
  ASSERT_EQ(::chdir(old), 0);
  ASSERT_FALSE(ec) << ec.message();
  EXPECT_EQ(process->wait_exit_status(), 0);
  EXPECT_EQ(observer->stdout_text(), "mine\n");

  // A bare name runs from PATH, never from our own folder.
  dir_.script("mine/bare_tool", "echo from-cwd\n");
  std::filesystem::create_directory(dir_.path() / "bin");
  dir_.script("bin/bare_tool", "echo from-path\n");
  const std::string old_path = std::getenv("PATH");
  ::setenv("PATH", (dir_.str() + "/bin").c_str(), 1);
  ASSERT_EQ(::chdir((dir_.path() / "mine").c_str()), 0);
  auto bare = make({"bare_tool"});
  auto bare_observer = manager_->create_observer(bare, capture_stdout);
  const std::error_code bare_ec = bare->start();
  ASSERT_EQ(::chdir(old), 0);
  ::setenv("PATH", old_path.c_str(), 1);
  ASSERT_FALSE(bare_ec) << bare_ec.message();
  EXPECT_EQ(bare->wait_exit_status(), 0);
  EXPECT_EQ(bare_observer->stdout_text(), "from-path\n");
}

TEST_F(ProcessLibraryTest, ExitCodesChooseTheHandlers) {
  struct Case {
    const char* body;
    std::vector<std::string> expected;
  } cases[] = {
      {"exit 0\n", {"launched", "exit"}},
      {"exit 3\n", {"launched", "error 3 Process exited with a non-zero code"}},
      {"kill -9 $$\n", {"launched", "error 137 Process exited with a non-zero code"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    const auto script = dir_.script("exit", c.body);
    auto process = make({script.string()});
    Events events;
    watch(manager_->create_observer(process, capture_stderr), events);
    ASSERT_FALSE(process->start());
    EXPECT_TRUE(process->pid().pid > 0);
    process->wait_exit_status();
    EXPECT_EQ(events.get(), c.expected);
    EXPECT_FALSE(process->is_running());
  }
}

TEST_F(ProcessLibraryTest, ObserversAndCaptureModes) {
  // The child ends only once the trigger file exists, so the late observers
  // are surely made before its exit is handled.
  const auto script = dir_.script(
      "talk", "printf out1; printf err1 >&2; while [ ! -e \"$1\" ]; do sleep 0.01; done; printf out2; printf err2 >&2\n");
  const std::string trigger = dir_.str() + "/go";
  auto process = make({script.string(), trigger});
  auto none = manager_->create_observer(process, static_cast<CaptureMode>(0));
  auto out = manager_->create_observer(process, capture_stdout);
  auto err = manager_->create_observer(process, capture_stderr);
  auto both = manager_->create_observer(process, capture_both);
  Events events;
  watch(none, events, "none ");
  watch(both, events, "both ");
  ASSERT_FALSE(process->start());
  // Created after start: gets the streams some observer captured at start.
  auto late = manager_->create_observer(process, capture_both);
  dir_.write("go", "");
  EXPECT_EQ(process->wait_exit_status(), 0);

  EXPECT_EQ(events.get(), (std::vector<std::string>{"none launched", "both launched", "none exit", "both exit"}));
  EXPECT_THROW(none->stdout_text(), ProcessError);
  EXPECT_THROW(none->stderr_text(), ProcessError);
  try {
    out->stderr_text();
    ADD_FAILURE();
  } catch (const ProcessError& e) {
    EXPECT_STREQ(e.what(), "ProcessObserver is not capturing stderr");
  }
  try {
    err->stdout_text();
    ADD_FAILURE();
  } catch (const ProcessError& e) {
    EXPECT_STREQ(e.what(), "ProcessObserver is not capturing stdout");
  }
  EXPECT_EQ(out->stdout_text(), "out1out2");
  EXPECT_EQ(err->stderr_text(), "err1err2");
  EXPECT_EQ(both->stdout_text(), "out1out2");  // each observer has its own copy
  EXPECT_EQ(both->stderr_text(), "err1err2");
  EXPECT_EQ(both->stdout_text(), "");  // emptied by the first read
  EXPECT_EQ(late->stdout_text(), "out1out2");
  EXPECT_EQ(late->stderr_text(), "err1err2");

  // Nothing captured stdout at start: a late observer gets no stdout text.
  std::filesystem::remove(dir_.path() / "go");
  auto quiet = make({script.string(), trigger});
  auto only_err = manager_->create_observer(quiet, capture_stderr);
  ASSERT_FALSE(quiet->start());
  auto late_both = manager_->create_observer(quiet, capture_both);
  dir_.write("go", "");
  quiet->wait_exit_status();
  EXPECT_EQ(late_both->stdout_text(), "");
  EXPECT_EQ(late_both->stderr_text(), "err1err2");
}

// The child runs from the moment it exists, so whatever it does at once (its
// first message to the parent) finds it running, even while start() has not
// returned yet.
TEST_F(ProcessLibraryTest, RunningFromTheMomentTheChildExists) {
  static std::atomic<int> seen{-1};
  seen = -1;
  set_spawn_hook([](Process& started) { seen = started.is_running() ? 1 : 0; });
  const auto script = dir_.script("sleeper", "exec sleep 30\n");
  auto process = make({script.string()});
  const std::error_code started = process->start();
  set_spawn_hook(nullptr);
  ASSERT_FALSE(started);
  EXPECT_EQ(seen.load(), 1);
  EXPECT_TRUE(process->is_running());
  (void)process->stop();  // which stage sees the exit is the machine's speed
  EXPECT_EQ(process->wait_exit_status(), 2);
}

// A fake clock that records the deadline of every wait that begins on it.
class RecordingClock final : public platform::Clock {
 public:
  SteadyTime steady_now() const override { return fake.steady_now(); }
  SystemTime system_now() const override { return fake.system_now(); }
  void sleep_until(SteadyTime deadline) const override { fake.sleep_until(deadline); }
  bool wait_until(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, SteadyTime deadline,
                  const std::function<bool()>& ready) const override {
    {
      std::lock_guard<std::mutex> guard(mutex_);
      deadlines_.push_back(deadline);
    }
    return fake.wait_until(lock, cv, deadline, ready);
  }
  std::vector<SteadyTime> deadlines() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return deadlines_;
  }

  platform::testing::FakeClock fake;

 private:
  mutable std::mutex mutex_;
  mutable std::vector<SteadyTime> deadlines_;  // guarded by mutex_
};

// The stages of a stop, on a fake clock, so that the stage that sees the exit
// is the test's choice and not the machine's speed: the launch is held right
// after the child exists, before its waiter thread is made, so no exit is
// stored until the test lets the launch go on, in the stage it names. The
// first stage has killed the child by then.
TEST_F(ProcessLibraryTest, StopEndsTheChildInTheStageThatSeesItsExit) {
  struct Case {
    const char* name;
    int released_in;  // the stage that sees the exit; 4: none
    int exit_code;
    std::error_code error;  // none: success
  };
  using comms::errc::velmora_errc;
  const Case cases[] = {{"first stage", 1, 2, {}},
                        {"second stage", 2, 2, velmora_errc::kExitNotNice},
                        {"third stage", 3, 2, velmora_errc::kExitNotNiceOnCommand},
                        {"no stage", 4, -1, velmora_errc::kExitFailed}};
  const std::chrono::milliseconds stage_waits[] = {500ms, 150ms, 100ms};
  static std::atomic<bool> held{false};
  static std::atomic<bool> released{false};
  const auto script = dir_.script("sleeper", "exec sleep 30\n");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RecordingClock clock;
    auto manager = ProcessManager::create(clock);
    auto process = manager->create_process(0);
    process->set_arguments({script.string()});
    Events events;
    watch(manager->create_observer(process, capture_stderr), events);
    held = false;
    released = false;
    set_spawn_hook([](Process&) {
      held = true;
      (void)testkit::wait_until([] { return released.load(); });
    });
    std::thread starter([&] { EXPECT_FALSE(process->start()); });
    EXPECT_TRUE(testkit::wait_until([] { return held.load(); }));
    std::future<ProcessResult> stopping = std::async(std::launch::async, [&] { return process->stop(); });
    bool every_stage_passed = false;
    for (std::size_t stage = 1; stage <= 3; ++stage) {
      // The stage waits once it has begun its wait on the clock.
      const bool waiting =
          testkit::wait_until([&] { return clock.deadlines().size() == stage && clock.fake.blocked() >= 1; });
      EXPECT_TRUE(waiting) << "stage " << stage;
      if (!waiting) break;
      EXPECT_EQ(clock.deadlines().back() - clock.steady_now(), stage_waits[stage - 1]) << "stage " << stage;
      if (static_cast<int>(stage) == c.released_in) break;
      clock.fake.advance(stage_waits[stage - 1]);
      every_stage_passed = stage == 3;
    }
    // The waiter thread stores the exit and reports it once released: after
    // the stop has returned when no stage is to see it (the last one looks
    // once more as it wakes from the advance).
    std::optional<ProcessResult> result;
    if (every_stage_passed) result = stopping.get();
    released = true;
    if (!result) result = stopping.get();
    starter.join();
    set_spawn_hook(nullptr);
    EXPECT_EQ(result->exit_code, c.exit_code);
    EXPECT_EQ(result->error, c.error);
    EXPECT_EQ(process->wait_exit_status(), 2);
    EXPECT_FALSE(process->is_running());
    EXPECT_EQ(events.get(), (std::vector<std::string>{"launched", "error 2 Process exited with a non-zero code"}));
    manager->destroy_all(false);
  }
}

TEST_F(ProcessLibraryTest, DestroyAllLeavingRunningWaitsForTheExit) {
  const auto script = dir_.script("slow", "sleep 0.3; exit 0\n");
  auto process = make({script.string()});
  Events events;
  watch(manager_->create_observer(process, capture_stderr), events);
  ASSERT_FALSE(process->start());
  manager_->destroy_all(true);
  EXPECT_FALSE(process->is_running());
  EXPECT_EQ(events.get(), (std::vector<std::string>{"launched", "exit"}));
  EXPECT_EQ(manager_->destroy_process(process), std::errc::no_such_process);
}

TEST_F(ProcessLibraryTest, DestroyOfAChildThatDoesNotEndIsBounded) {
  velmora::testing::LogCapture log;
  std::static_pointer_cast<ProcessManagerImpl>(manager_)->set_waiter_join_timeout(50ms);
  const auto script = dir_.script("sleeper", "exec sleep 30\n");
  auto process = make({script.string()});
  Events events;
  watch(manager_->create_observer(process, capture_stderr), events);
  ASSERT_FALSE(process->start());
  manager_->destroy_all(true);  // returns although the child still runs
  EXPECT_TRUE(process->is_running());
  EXPECT_TRUE(log.contains("did not exit within 50 ms"));
  (void)process->stop();  // ends it, in whichever stage; nobody is told any more
  EXPECT_EQ(process->wait_exit_status(), 2);
  EXPECT_EQ(events.get(), (std::vector<std::string>{"launched"}));
}

TEST_F(ProcessLibraryTest, DestroyFromTheProcessesOwnErrorHandler) {
  const auto script = dir_.script("fail", "exit 1\n");
  auto process = make({script.string()});
  auto observer = manager_->create_observer(process, capture_stderr);
  std::atomic<int> destroy_result{-1};
  std::weak_ptr<Process> weak = process;
  auto manager = manager_;
  observer->set_error_handler([&, manager, weak](int, std::string) {
    destroy_result = manager->destroy_process(weak.lock()).value();
  });
  ASSERT_FALSE(process->start());
  ASSERT_TRUE(testkit::wait_until([&] { return destroy_result.load() != -1; }));
  EXPECT_EQ(destroy_result.load(), 0);
  EXPECT_EQ(process->start().value(), 138);
}

TEST_F(ProcessLibraryTest, Environments) {
  const auto script = dir_.script("env", "printf '%s|%s|%s' \"$VTEST_A\" \"${VTEST_PARENT:-unset}\" \"$MTL_X\"\n");
  ::setenv("VTEST_PARENT", "parent", 1);
  ::setenv("VTEST_A", "from-parent", 1);
  ::unsetenv("MTL_X");
  auto run = [&](const std::function<void(Process&)>& configure) {
    auto process = make({script.string()});
    configure(*process);
    auto observer = manager_->create_observer(process, capture_stdout);
    EXPECT_FALSE(process->start());
    process->wait_exit_status();
    return observer->stdout_text();
  };
  // Never set: the parent's environment.
  EXPECT_EQ(run([](Process&) {}), "from-parent|parent|");
  // inherit: the parent's values win over the given ones; new names are added.
  EXPECT_EQ(run([](Process& p) { p.set_environment(inherit, {{L"VTEST_A", L"given"}, {L"MTL_X", L"added"}}); }),
            "from-parent|parent|added");
  // Another mode on a new process: exactly the given variables.
  EXPECT_EQ(run([](Process& p) { p.set_environment(static_cast<EnvironmentMode>(0), {{L"VTEST_A", L"given"}}); }),
            "given|unset|");
  ::unsetenv("VTEST_PARENT");
  ::unsetenv("VTEST_A");
}

TEST_F(ProcessLibraryTest, QueriesBeforeStart) {
  auto process = make({"anything"});
  EXPECT_FALSE(process->is_running());
  EXPECT_EQ(process->pid().pid, 0);
  EXPECT_EQ(process->wait_exit_status(), -1);
  EXPECT_EQ(process->wait_exit_status_for(0ms), std::nullopt);
  EXPECT_EQ(process->stop().exit_code, -1);
}

}  // namespace
}  // namespace velmora
