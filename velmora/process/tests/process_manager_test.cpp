#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "common/task_runner/reaper.h"
#include "platform/testing/fake_clock.h"
#include "testkit/proc/proc.h"
#include "velmora/process/process_error.h"
#include "velmora/process/tests/manager_support.h"
#include "velmora/process/velmora_process_manager.h"

namespace velmora {
namespace {

using namespace std::chrono_literals;
using velmora::testing::launch_count;
using velmora::testing::LogCapture;
using velmora::testing::Recorder;
using velmora::testing::TempDir;

// The processor's manager without crash handling, which its subclass adds.
class TestManager : public VelmoraProcessManager {
 public:
  using VelmoraProcessManager::VelmoraProcessManager;
  ~TestManager() override {
    if (on_destroyed) on_destroyed();
  }
  // Runs at the start of the destruction, on the thread that destroys.
  std::function<void()> on_destroyed;
  void handle_crash(const std::wstring&) override {}
  void set_executable(const std::string& path) { executable_path_ = path; }
};

ControllerOptions options_in(const TempDir& dir) {
  ControllerOptions options;
  options.send_topic = "sendtopic";
  options.recv_topic = "recvtopic";
  options.heartbeat_interval_ms = 1000;
  options.heartbeat_timeout_ms = 12345;
  options.log_path = dir.str() + "/logs/velmora.log";
  options.crash_path = dir.str() + "/crashes/crash.dmp";
  options.resource_path = dir.str() + "/resources";
  options.processor_path = dir.str() + "/processor";
  return options;
}

class ProcessManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    script_ = velmora::testing::write_processor_script(dir_);
    manager_ = GeneralProcessManager::create_managed<TestManager>(options_in(dir_));
    manager_->set_restart_backoff(10ms, 40ms);
    recorder_.attach(*manager_);
  }
  void TearDown() override {
    if (manager_) manager_->stop();
  }
  std::error_code start() { return manager_->start_process(script_.string(), dir_.str()); }
  bool events_are(const std::vector<std::string>& expected) {
    return testkit::wait_until([&] { return recorder_.events() == expected; }, 5000ms);
  }

  TempDir dir_;
  std::filesystem::path script_;
  std::shared_ptr<TestManager> manager_;
  Recorder recorder_;
};

// The same with the manager on a fake clock: relaunch delays pass only when
// the test advances the clock.
class FakeTimeManagerTest : public ProcessManagerTest {
 protected:
  void SetUp() override {
    ProcessManagerTest::SetUp();
    manager_ = GeneralProcessManager::create_managed<TestManager>(options_in(dir_), clock_);
    manager_->set_restart_backoff(10ms, 40ms);
    recorder_.use_clock(clock_);
    recorder_.attach(*manager_);
  }
  // Advances the clock in one step once the restart worker waits out a delay.
  void pass(std::chrono::milliseconds delay) {
    ASSERT_TRUE(clock_.await_blocked(1)) << "no relaunch is waiting";
    clock_.advance(delay);
  }
  std::size_t launches() { return recorder_.launches().size(); }
  void TearDown() override {
    // The clock is a member of this class, so it would go before the base's
    // manager: the manager goes first, with whatever it handed the reaper.
    ProcessManagerTest::TearDown();
    manager_.reset();
    parlune::tasks::wait_for_reaper();
  }

  platform::testing::FakeClock clock_;
};

TEST_F(ProcessManagerTest, CommandLineHasFifteenElementsWithTheTopicsSwapped) {
  int calls = 0;
  manager_->set_executable("/opt/velmora/velmora_processor");
  const std::vector<std::string> expected = {
      "/opt/velmora/velmora_processor", "--heartbeat_timeout", "12",
      "--crash_dump_path", dir_.str() + "/crashes/crash_0.dmp",
      "--log_path", dir_.str() + "/logs/velmora_0.log",
      "--config", "",
      "--resource_path", dir_.str() + "/resources",
      "--ipc_send_topic", "recvtopic",
      "--ipc_recv_topic", "sendtopic"};
  EXPECT_EQ(manager_->build_command_line(), expected);  // no provider: empty text
  manager_->config_provider = [&calls] { return "{\"n\":" + std::to_string(++calls) + "}"; };
  EXPECT_EQ(manager_->build_command_line()[8], "{\"n\":1}");
  EXPECT_EQ(manager_->build_command_line()[8], "{\"n\":2}");  // asked anew every time

  const std::pair<std::int64_t, const char*> timeouts[] = {
      {3000, "5"}, {5000, "5"}, {5999, "5"}, {10000, "10"}, {12345, "12"}, {-1, "5"}};
  for (const auto& [ms, text] : timeouts) {
    ControllerOptions options = options_in(dir_);
    options.heartbeat_timeout_ms = ms;
    manager_->set_options(options);
    EXPECT_EQ(manager_->build_command_line()[2], text) << ms;
  }
}

TEST_F(ProcessManagerTest, PerInstancePaths) {
  struct Case {
    std::string path;
    int instance;
    std::string expected;
  } cases[] = {
      {"/dumps/crash.dmp", 3, "/dumps/crash_3.dmp"},
      {"/c/dump", 2, "/c/dump_2"},
      {"dump.dmp", 2, "dump_2.dmp"},
      {"", 3, "_3"},
      {"/logs/archive.tar.gz", 1, "/logs/archive.tar_1.gz"},
      {"/logs/.profile", 4, "/logs/.profile_4"},
  };
  for (const Case& c : cases) EXPECT_EQ(per_instance_path(c.path, c.instance), c.expected) << c.path;
  EXPECT_EQ(manager_->log_path_for(7), dir_.str() + "/logs/velmora_7.log");
  EXPECT_EQ(manager_->crash_dump_path_for(), dir_.str() + "/crashes/crash_0.dmp");
}

TEST_F(ProcessManagerTest, StartAndRestartRefusals) {
  EXPECT_EQ(manager_->manual_restart().error, make_process_error(process_error::not_started));
  const std::error_code no_program = manager_->start_process("", dir_.str());
  EXPECT_EQ(no_program, make_process_error(process_error::no_executable));
  EXPECT_EQ(no_program.message(), "No executable specified");
  EXPECT_FALSE(manager_->is_started());

  dir_.write("mode", "sleep");
  ASSERT_FALSE(start());
  const std::error_code again = manager_->start_process(script_.string(), dir_.str());
  EXPECT_EQ(again.value(), 500);
  EXPECT_STREQ(again.category().name(), "ProcessError");
  EXPECT_EQ(again.message(), "Velmora process manager already has a running instance");
  EXPECT_TRUE(testkit::wait_until([&] { return launch_count(dir_) == 1; }));
  // Launch reports come from within start itself: one launch, one report.
  EXPECT_EQ(recorder_.events(), std::vector<std::string>{"started"});
}

TEST_F(ProcessManagerTest, FirstLaunchThenRelaunchAfterANormalEnd) {
  manager_->config_provider = [] { return std::string("{\"cfg\":true}"); };
  dir_.write("mode_1", "exit0");
  ASSERT_FALSE(start());
  ASSERT_TRUE(events_are({"started", "stopped 1 0", "restarted 2 0"}));
  EXPECT_EQ(manager_->instance_id(), 2);
  EXPECT_TRUE(manager_->is_process_running());
  ASSERT_TRUE(testkit::wait_until([&] { return launch_count(dir_) == 2; }));
  const auto first = dir_.lines("args_1");
  ASSERT_EQ(first.size(), 14u);  // the shell's $@ holds all but the program
  EXPECT_EQ(first[3], dir_.str() + "/crashes/crash_1.dmp");
  EXPECT_EQ(first[5], dir_.str() + "/logs/velmora_1.log");
  EXPECT_EQ(first[7], "{\"cfg\":true}");
  EXPECT_EQ(first[11], "recvtopic");
  EXPECT_EQ(first[13], "sendtopic");
  EXPECT_EQ(dir_.lines("args_2")[3], dir_.str() + "/crashes/crash_2.dmp");

  // A stop of the running child starts the numbering again.
  // On the real clock which stage of the stop, if any, sees the exit is the
  // machine's speed (ProcessLibraryTest drives the stages on a fake one):
  // the end report below carries the kill code.
  (void)manager_->stop();
  EXPECT_EQ(manager_->instance_id(), 0);
  EXPECT_FALSE(manager_->is_started());
  ASSERT_FALSE(start());
  EXPECT_TRUE(events_are({"started", "stopped 1 0", "restarted 2 0", "stopped 2 2 ProcessError: Unknown process related error",
                          "started"}));
}

TEST_F(ProcessManagerTest, WithoutAStartedCallbackTheFirstLaunchGoesToTheRestartedCallback) {
  manager_->set_started_callback({});
  ASSERT_FALSE(start());
  EXPECT_TRUE(events_are({"restarted 1 0"}));
}

TEST_F(ProcessManagerTest, ErrorEndCarriesTheChildsStderrAsItsMessage) {
  dir_.write("mode_1", "fail");
  dir_.write("mode_2", "silentfail");
  ASSERT_FALSE(start());
  EXPECT_TRUE(events_are({"started", "stopped 1 3 ProcessError: boom on stderr", "restarted 2 0",
                          "stopped 2 3 ProcessError: Unknown process related error", "restarted 3 0"}));
}

// One line per relaunch says why: the child's end (exit code and the last
// line of its standard error), or the cause given to a manual restart.
TEST_F(ProcessManagerTest, EveryRelaunchLogsItsCause) {
  LogCapture log;
  dir_.write("mode_1", "exit0");
  dir_.write("mode_2", "fail");
  ASSERT_FALSE(start());
  ASSERT_TRUE(events_are({"started", "stopped 1 0", "restarted 2 0", "stopped 2 3 ProcessError: boom on stderr",
                          "restarted 3 0"}));
  ASSERT_TRUE(testkit::wait_until([&] { return manager_->is_process_running(); }));
  manager_->set_relaunch_cause("heartbeat time-out: no confirmation for 10100 ms (limit 10000 ms)");
  (void)manager_->manual_restart();
  ASSERT_TRUE(events_are({"started", "stopped 1 0", "restarted 2 0", "stopped 2 3 ProcessError: boom on stderr",
                          "restarted 3 0", "stopped 3 2 ProcessError: Unknown process related error",
                          "restarted 4 0"}));
  EXPECT_TRUE(log.contains("Relaunching the process after instance 1: the process ended by itself with exit code 0"));
  EXPECT_TRUE(log.contains(
      "Relaunching the process after instance 2: the process ended with exit code 3; its last words: boom on stderr"));
  EXPECT_TRUE(log.contains(
      "Relaunching the process after instance 3: heartbeat time-out: no confirmation for 10100 ms (limit 10000 ms)"));
}

TEST_F(ProcessManagerTest, ChildEnvironmentGetsTheThreeDefaultsUnlessTheParentHasThem) {
  ::setenv("MTL_DEBUG_LAYER", "7", 1);
  ASSERT_FALSE(start());
  ::unsetenv("MTL_DEBUG_LAYER");
  ASSERT_TRUE(testkit::wait_until([&] { return launch_count(dir_) == 1; }));
  const auto env = dir_.lines("env_1");
  auto has = [&env](const std::string& entry) { return std::find(env.begin(), env.end(), entry) != env.end(); };
  EXPECT_TRUE(has("MTL_DEBUG_LAYER=7"));
  EXPECT_TRUE(has("MTL_DEBUG_LAYER_ERROR_MODE=nslog"));
  EXPECT_TRUE(has("MTL_SHADER_VALIDATION=0"));
  EXPECT_TRUE(has("PARLUNE_RUNTIME_DIR=" + dir_.str()));  // inherited
}

TEST_F(FakeTimeManagerTest, ManualRestartRelaunchesExactlyOnce) {
  ASSERT_FALSE(start());
  ASSERT_TRUE(testkit::wait_until([&] { return launch_count(dir_) == 1; }));
  LogCapture log;
  const ProcessResult result = manager_->manual_restart();
  EXPECT_EQ(result.exit_code, 2);
  EXPECT_FALSE(result.error);
  ASSERT_TRUE(events_are({"started", "stopped 1 2 ProcessError: Unknown process related error", "restarted 2 0"}));
  ASSERT_TRUE(testkit::wait_until([&] { return launch_count(dir_) == 2; }));
  // No back-off relaunch of the ended child is waiting either: past every
  // back-off step nothing more launches.
  EXPECT_EQ(clock_.blocked(), 0u);
  clock_.advance(1min);
  manager_->stop();
  manager_.reset();  // joins the restart worker
  EXPECT_EQ(launch_count(dir_), 2);
  EXPECT_EQ(recorder_.events(), (std::vector<std::string>{
                                    "started", "stopped 1 2 ProcessError: Unknown process related error",
                                    "restarted 2 0", "stopped 2 2 ProcessError: Unknown process related error"}));
  EXPECT_TRUE(log.contains("Starting manual restart"));
  EXPECT_TRUE(log.contains("Handling destruction of instance 1"));
}

TEST_F(FakeTimeManagerTest, RelaunchesBackOff) {
  manager_->set_restart_backoff(20ms, 80ms);
  dir_.write("mode", "exit0");
  ASSERT_FALSE(start());
  const std::chrono::milliseconds gaps[] = {20ms, 40ms, 80ms, 80ms, 80ms};
  for (std::size_t i = 0; i < 5; ++i) {
    // Short of the delay the relaunch goes on waiting; the rest releases it.
    // A relaunch at the wrong time shows as a gap other than the delay.
    pass(gaps[i] - 1ms);
    pass(1ms);
    ASSERT_TRUE(testkit::wait_until([&] { return launches() == i + 2; })) << "gap " << i;
  }
  manager_->stop();
  const auto launched = recorder_.launches();
  for (std::size_t i = 0; i < 5; ++i) EXPECT_EQ(launched[i + 1] - launched[i], gaps[i]) << "gap " << i;
}

TEST_F(FakeTimeManagerTest, AChildThatRanForTheLongestDelayStartsTheBackOffAgain) {
  manager_->set_restart_backoff(20ms, 80ms);
  dir_.write("mode_1", "exit0");
  dir_.write("mode_2", "exit0");  // the third sleeps until the test ends it
  ASSERT_FALSE(start());
  pass(20ms);
  ASSERT_TRUE(testkit::wait_until([&] { return launches() == 2; }));
  pass(40ms);
  ASSERT_TRUE(testkit::wait_until([&] { return launches() == 3; }));
  ASSERT_TRUE(testkit::wait_until([&] { return launch_count(dir_) == 3; }));
  clock_.advance(80ms);  // up for the longest delay
  ::kill(std::stoi(dir_.lines("pid_3").at(0)), SIGTERM);
  pass(19ms);
  pass(1ms);
  ASSERT_TRUE(testkit::wait_until([&] { return launches() == 4; }));
  const auto launched = recorder_.launches();
  EXPECT_EQ(launched[3] - launched[2], 100ms);  // 80 up, then the first delay again
}

TEST_F(ProcessManagerTest, FailedRelaunchIsReportedAndRetriedUntilItWorks) {
  ASSERT_FALSE(start());
  ASSERT_TRUE(testkit::wait_until([&] { return launch_count(dir_) == 1; }));
  LogCapture log;
  std::filesystem::rename(script_, dir_.path() / "away");
  manager_->manual_restart();
  ASSERT_TRUE(testkit::wait_until([&] {
    const auto events = recorder_.events();
    return std::count(events.begin(), events.end(), "restarted 2 2") + std::count(events.begin(), events.end(), "restarted 3 2") >= 2;
  }));
  EXPECT_TRUE(log.contains("Failed to start the process during restart: No such file or directory"));
  std::filesystem::rename(dir_.path() / "away", script_);
  ASSERT_TRUE(testkit::wait_until([&] {
    const auto events = recorder_.events();
    return !events.empty() && events.back().find("restarted") == 0 && events.back().substr(events.back().size() - 2) == " 0";
  }));
  EXPECT_TRUE(manager_->is_process_running());
  EXPECT_TRUE(testkit::wait_until([&] { return launch_count(dir_) == 2; }));
}

TEST_F(FakeTimeManagerTest, ARelaunchRequestedBeforeStopNeverLaunches) {
  manager_->set_restart_backoff(3000ms, 3000ms);
  dir_.write("mode_1", "exit0");
  ASSERT_FALSE(start());
  ASSERT_TRUE(events_are({"started", "stopped 1 0"}));
  ASSERT_TRUE(clock_.await_blocked(1));  // the relaunch waits out its delay
  manager_->stop();
  // The stop ends that wait without any time passing.
  EXPECT_TRUE(clock_.await_blocked_at_most(0));
  clock_.advance(1min);
  manager_.reset();  // joins the restart worker
  EXPECT_EQ(launch_count(dir_), 1);
  EXPECT_EQ(recorder_.events(), (std::vector<std::string>{"started", "stopped 1 0"}));
}

TEST_F(FakeTimeManagerTest, LastOwnerLettingGoInsideAnEndReport) {
  dir_.write("mode_1", "exit0");
  std::weak_ptr<TestManager> watch = manager_;
  std::atomic<bool> released{false};
  std::atomic<bool> destroyed{false};
  const auto report_thread = std::make_shared<std::thread::id>();
  const auto destroying_thread = std::make_shared<std::thread::id>();
  manager_->on_destroyed = [&destroyed, destroying_thread] {
    *destroying_thread = std::this_thread::get_id();
    destroyed = true;
  };
  manager_->set_stopped_callback([this, &released, report_thread](std::int32_t, std::error_code) {
    *report_thread = std::this_thread::get_id();
    manager_.reset();  // the report's own reference is now the last
    released = true;
  });
  ASSERT_FALSE(start());
  ASSERT_TRUE(testkit::wait_until([&] { return released.load(); }));
  EXPECT_TRUE(testkit::wait_until([&] { return watch.expired(); }));
  // The destruction is finished (not left running on a thread of its own
  // past the end of the test), and it did not run on the report's thread.
  ASSERT_TRUE(testkit::wait_until([&] { return destroyed.load(); }));
  parlune::tasks::wait_for_reaper();
  EXPECT_NE(*destroying_thread, *report_thread);
  clock_.advance(1min);
  EXPECT_EQ(recorder_.events(), (std::vector<std::string>{"started"}));  // gone, so nothing relaunched
}

TEST_F(FakeTimeManagerTest, LastOwnerLettingGoInsideARelaunchReport) {
  // The relaunch report runs on the restart worker, which destruction joins.
  dir_.write("mode_1", "exit0");
  std::weak_ptr<TestManager> watch = manager_;
  std::atomic<bool> released{false};
  std::atomic<bool> destroyed{false};
  manager_->on_destroyed = [&destroyed] { destroyed = true; };
  manager_->set_restarted_callback([this, &released](std::int32_t, std::error_code) {
    manager_.reset();
    released = true;
  });
  ASSERT_FALSE(start());
  pass(10ms);
  ASSERT_TRUE(testkit::wait_until([&] { return released.load(); }));
  EXPECT_TRUE(testkit::wait_until([&] { return watch.expired(); }));
  ASSERT_TRUE(testkit::wait_until([&] { return destroyed.load(); }));
  parlune::tasks::wait_for_reaper();  // and finished
  clock_.advance(1min);
  EXPECT_LE(launch_count(dir_), 2);  // the relaunched child went with the manager
  EXPECT_EQ(recorder_.events(), (std::vector<std::string>{"started", "stopped 1 0"}));  // the report was ours
}

TEST_F(ProcessManagerTest, StopDoesNotWaitForAProcessThatKeepsTheChildsPipes) {
  dir_.write("mode", "leaver");
  ASSERT_FALSE(start());
  ASSERT_TRUE(testkit::wait_until([&] { return dir_.read("leaver_pid").find('\n') != std::string::npos; }));
  const auto begin = std::chrono::steady_clock::now();
  (void)manager_->stop();  // which stage sees the exit is the machine's speed
  EXPECT_LT(std::chrono::steady_clock::now() - begin, 10s);  // not the leaver's 30 s
  EXPECT_FALSE(manager_->is_process_running());  // the end was handled, the leaver's pipes notwithstanding
  ::kill(std::stoi(dir_.read("leaver_pid")), SIGKILL);
}

TEST_F(ProcessManagerTest, DestructionStopsTheChild) {
  ASSERT_FALSE(start());
  ASSERT_TRUE(testkit::wait_until([&] { return launch_count(dir_) == 1; }));
  const std::string pid = dir_.lines("pid_1").at(0);
  manager_.reset();
  EXPECT_EQ(testkit::proc::state(std::stoi(pid)), 0);  // killed and reaped: no such process
  // Destruction joined every thread of the manager: nothing relaunched.
  const auto events = recorder_.events();
  EXPECT_EQ(std::count_if(events.begin(), events.end(), [](const std::string& e) { return e.rfind("restarted", 0) == 0; }), 0);
}

}  // namespace
}  // namespace velmora
