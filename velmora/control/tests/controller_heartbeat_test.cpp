#include <gtest/gtest.h>

#include <signal.h>

#include "platform/testing/fake_clock.h"
#include "velmora/control/tests/controller_harness.h"

namespace velmora::control::testing {
namespace {

using ControllerHeartbeat = ControllerTest;

TEST(HeartbeatPeriods, FollowTheIntervalWithATenMillisecondFloor) {
  struct Case {
    std::int64_t interval;
    std::int64_t sender;
    std::int64_t watchdog;
  };
  const Case cases[] = {
      {100, 100, 105}, {10, 10, 15}, {11, 11, 16}, {5, 10, 10}, {0, 10, 10}, {-5, 10, 10}, {-1000, 10, 10},
      {INT64_MAX, INT64_MAX, INT64_MAX},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.interval);
    EXPECT_EQ(VelmoraControllerImpl::sender_period_ms(c.interval), c.sender);
    EXPECT_EQ(VelmoraControllerImpl::watchdog_period_ms(c.interval), c.watchdog);
  }
}

TEST_F(ControllerHeartbeat, HeartbeatsFollowTheIntervalAndConfirmationsKeepTheWatchdogQuiet) {
  struct Case {
    std::int64_t interval;
    int at_least;  // heartbeats within the window, with slack for a busy machine
    int at_most;
  };
  for (const Case c : {Case{100, 3, 12}, Case{-20, 15, 130}}) {
    SCOPED_TRACE(c.interval);
    ControllerOptions options = stub_options();
    options.heartbeat_interval_ms = c.interval;
    options.heartbeat_timeout_ms = 2000;
    auto controller = running_controller(options);
    auto first = stub_command_line(*controller);
    ASSERT_TRUE(first);
    // Real time on purpose: the heartbeats of a real-time second are counted.
    std::this_thread::sleep_for(1000ms);
    auto second = stub_command_line(*controller);
    ASSERT_TRUE(second);
    const int beats = second->at("heartbeats").get<int>() - first->at("heartbeats").get<int>();
    EXPECT_GE(beats, c.at_least);
    EXPECT_LE(beats, c.at_most);
    EXPECT_FALSE(has_line_starting(log_, "VelmoraController heartbeat timeout"));
    EXPECT_EQ(VelmoraControllerImpl::live_timer_threads(), 2);
    ASSERT_TRUE(shut_down(*controller));
    note_topics(*controller);
    controller_.reset();
    controller.reset();
  }
}

TEST_F(ControllerHeartbeat, SilentChildTimesOutAndIsRelaunched) {
  ControllerOptions options = stub_options();
  options.heartbeat_interval_ms = 20;
  options.heartbeat_timeout_ms = 300;
  auto controller = running_controller(options);
  ASSERT_FALSE(controller->exchange_info(R"({"stub":"stop_confirming"})"));
  ASSERT_TRUE(eventually([&] { return has_line_starting(log_, "VelmoraController heartbeat timeout, elapsed time : "); }));
  const std::vector<std::string> lines = log_.lines();
  const std::size_t timeout = index_of_line(log_, "VelmoraController heartbeat timeout, elapsed time : ");
  const std::string line = lines[timeout];
  const std::string prefix = "VelmoraController heartbeat timeout, elapsed time : ";
  ASSERT_EQ(line.substr(line.size() - 2), "ms");
  EXPECT_GT(std::stoll(line.substr(prefix.size())), 300);
  EXPECT_TRUE(eventually([&] { return index_of_line(log_, "Stopping comms", timeout) != std::string::npos; }));
  // The next instance comes up on new topics and shakes hands. On a slow
  // machine (a sanitizer build under load) that instance may itself miss the
  // 300 ms and be replaced in turn: any later instance will do.
  ASSERT_TRUE(eventually([&] { return controller->process_manager()->instance_id() >= 2; }, 30s));
  // The relaunch names its cause in one line.
  EXPECT_TRUE(eventually([&] {
    return has_line_starting(log_, "Relaunching the process after instance 1: heartbeat time-out: no confirmation for ");
  }));
  note_topics(*controller);
  // Ready once the new handshake has been handled (settings re-sent).
  EXPECT_FALSE(controller->wait_until_ready(10000));
  EXPECT_NE(controller->options().send_topic, options.send_topic);
  ASSERT_TRUE(shut_down(*controller));
  note_topics(*controller);
}

TEST_F(ControllerHeartbeat, KilledChildIsRelaunched) {
  auto controller = running_controller(stub_options());
  auto command_line = stub_command_line(*controller);
  ASSERT_TRUE(command_line);
  const pid_t pid = command_line->at("pid").get<pid_t>();
  ASSERT_EQ(::kill(pid, SIGKILL), 0);
  ASSERT_TRUE(eventually([&] { return controller->process_manager()->instance_id() == 2; }));
  note_topics(*controller);
  ASSERT_FALSE(controller->wait_until_ready(10000));
  EXPECT_TRUE(has_line_starting(log_, "VelmoraController::on_process_stopped with error : "));
  EXPECT_TRUE(has_line_starting(log_, "Relaunching the process after instance 1: the process died of signal 9"));
  auto relaunched = stub_command_line(*controller);
  ASSERT_TRUE(relaunched);
  EXPECT_NE(relaunched->at("pid").get<pid_t>(), pid);
  ASSERT_TRUE(shut_down(*controller));
  note_topics(*controller);
}

TEST_F(ControllerHeartbeat, ElapsedEqualToTheTimeoutIsInTime) {
  platform::testing::FakeClock clock;
  ControllerOptions options = stub_options();
  options.heartbeat_timeout_ms = 1000;
  auto controller = VelmoraControllerImpl::create_managed(options, clock);
  controller->on_heartbeat_confirmed();
  clock.advance(1000ms);
  controller->check_heartbeat();
  EXPECT_FALSE(has_line_starting(log_, "VelmoraController heartbeat timeout"));
  clock.advance(999us);
  controller->check_heartbeat();
  EXPECT_FALSE(has_line_starting(log_, "VelmoraController heartbeat timeout"));
  clock.advance(1us);
  controller->check_heartbeat();
  EXPECT_TRUE(has_line(log_, "VelmoraController heartbeat timeout, elapsed time : 1001ms"));
  EXPECT_EQ(controller->state(), comms::ControllerState::STOPPED);
}

TEST_F(ControllerHeartbeat, NoTimersAfterShutdownAndNoExtraOnes) {
  ControllerOptions options = stub_options();
  options.heartbeat_interval_ms = 30;
  auto controller = running_controller(options);
  ASSERT_TRUE(eventually([] { return VelmoraControllerImpl::live_timer_threads() == 2; }));
  // A second HANDSHAKE replaces the timers instead of adding two.
  ASSERT_FALSE(controller->exchange_info(
      R"({"stub":"ipc_control","text":"{\"process_management\":\"HANDSHAKE\"}"})"));
  ASSERT_TRUE(eventually([&] { return log_.count("VelmoraController::start_heartbeat()") == 2; }));
  ASSERT_TRUE(eventually([] { return VelmoraControllerImpl::live_timer_threads() == 2; }));
  // Real time on purpose: an extra timer would have started within this window.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(VelmoraControllerImpl::live_timer_threads(), 2);
  // A quick stop and start leaves two as well.
  (void)controller->stop_heartbeat();
  controller->start_heartbeat();
  ASSERT_TRUE(eventually([] { return VelmoraControllerImpl::live_timer_threads() == 2; }));

  ASSERT_TRUE(shut_down(*controller));
  note_topics(*controller);
  ASSERT_TRUE(eventually([] { return VelmoraControllerImpl::live_timer_threads() == 0; }));
  log_.clear();
  // Real time on purpose: a timer left running would send and time out within
  // this window (its period is a few milliseconds).
  std::this_thread::sleep_for(150ms);
  EXPECT_FALSE(has_line_starting(log_, "IPC connection not available. Control message not sent."));
  EXPECT_FALSE(has_line_starting(log_, "VelmoraController heartbeat timeout"));
}

TEST_F(ControllerHeartbeat, TimersOutliveNoController) {
  ControllerOptions options = stub_options();
  options.heartbeat_interval_ms = 10;
  auto controller = running_controller(options);
  note_topics(*controller);
  controller_.reset();
  controller.reset();
  ASSERT_TRUE(eventually([] { return VelmoraControllerImpl::live_timer_threads() == 0; }));
}

}  // namespace
}  // namespace velmora::control::testing
