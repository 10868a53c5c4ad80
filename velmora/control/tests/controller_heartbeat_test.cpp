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
    std::chrono::milliseconds period;  // of the sender
    int ticks;
  };
  for (const Case c : {Case{100, 100ms, 10}, Case{-20, 10ms, 40}}) {
    SCOPED_TRACE(c.interval);
    ControllerOptions options = stub_options();
    options.heartbeat_interval_ms = c.interval;
    // Far less than the time the ticks span: only the confirmations keep the
    // watchdog quiet.
    options.heartbeat_timeout_ms = 250;
    auto controller = running_controller(options, &clock_);
    const int first = stub_heartbeats(*controller);
    ASSERT_GE(first, 0);
    for (int tick = 1; tick <= c.ticks; ++tick) {
      // The runner waits for the next tick; one period later exactly one
      // more heartbeat has gone out.
      ASSERT_TRUE(clock_.await_blocked(1)) << tick;
      clock_.advance(c.period);
      ASSERT_TRUE(testkit::wait_until([&] { return stub_heartbeats(*controller) >= first + tick; })) << tick;
      ASSERT_EQ(stub_heartbeats(*controller), first + tick);
    }
    EXPECT_FALSE(has_line_starting(log_, "VelmoraController heartbeat timeout"));
    EXPECT_EQ(VelmoraControllerImpl::live_timers(), 2);
    ASSERT_TRUE(shut_down(*controller));
    note_topics(*controller);
    controller_.reset();
    controller.reset();
    ASSERT_TRUE(testkit::wait_until([] { return VelmoraControllerImpl::live_controllers() == 0; }));
    parlune::tasks::wait_for_reaper();
  }
}

TEST_F(ControllerHeartbeat, SilentChildTimesOutAndIsRelaunched) {
  ControllerOptions options = stub_options();
  options.heartbeat_interval_ms = 20;
  options.heartbeat_timeout_ms = 300;
  auto controller = running_controller(options);
  ASSERT_FALSE(controller->exchange_info(R"({"stub":"stop_confirming"})"));
  ASSERT_TRUE(testkit::wait_until(
      [&] { return has_line_starting(log_, "VelmoraController heartbeat timeout, elapsed time : "); }));
  const std::vector<std::string> lines = log_.lines();
  const std::size_t timeout = index_of_line(log_, "VelmoraController heartbeat timeout, elapsed time : ");
  const std::string line = lines[timeout];
  const std::string prefix = "VelmoraController heartbeat timeout, elapsed time : ";
  ASSERT_EQ(line.substr(line.size() - 2), "ms");
  EXPECT_GT(std::stoll(line.substr(prefix.size())), 300);
  EXPECT_TRUE(testkit::wait_until([&] { return index_of_line(log_, "Stopping comms", timeout) != std::string::npos; }));
  // The next instance comes up on new topics and shakes hands. On a slow
  // machine (a sanitizer build under load) that instance may itself miss the
  // 300 ms and be replaced in turn: any later instance will do.
  ASSERT_TRUE(testkit::wait_until([&] { return controller->process_manager()->instance_id() >= 2; }, 30s));
  // The relaunch names its cause in one line.
  EXPECT_TRUE(testkit::wait_until([&] {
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
  ASSERT_TRUE(testkit::wait_until([&] { return controller->process_manager()->instance_id() == 2; }));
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
  auto controller = running_controller(options, &clock_);
  // The stub's answer comes after the handshake was handled; the reaper then
  // holds nothing of an earlier start.
  const int first = stub_heartbeats(*controller);
  ASSERT_GE(first, 0);
  parlune::tasks::wait_for_reaper();
  EXPECT_EQ(VelmoraControllerImpl::live_timers(), 2);
  // A second HANDSHAKE replaces the timers instead of adding two.
  ASSERT_FALSE(controller->exchange_info(
      R"({"stub":"ipc_control","text":"{\"process_management\":\"HANDSHAKE\"}"})"));
  ASSERT_TRUE(testkit::wait_until([&] { return log_.count("VelmoraController::start_heartbeat()") == 2; }));
  ASSERT_GE(stub_heartbeats(*controller), first);
  parlune::tasks::wait_for_reaper();
  EXPECT_EQ(VelmoraControllerImpl::live_timers(), 2);
  // One sender: a period brings one heartbeat, not two.
  ASSERT_TRUE(clock_.await_blocked(1));
  clock_.advance(30ms);
  ASSERT_TRUE(testkit::wait_until([&] { return stub_heartbeats(*controller) >= first + 1; }));
  EXPECT_EQ(stub_heartbeats(*controller), first + 1);
  // A quick stop and start leaves two as well.
  (void)controller->stop_heartbeat();
  controller->start_heartbeat();
  parlune::tasks::wait_for_reaper();
  EXPECT_EQ(VelmoraControllerImpl::live_timers(), 2);

  ASSERT_TRUE(shut_down(*controller));
  note_topics(*controller);
  parlune::tasks::wait_for_reaper();
  EXPECT_EQ(VelmoraControllerImpl::live_timers(), 0);
  // No tick is left to come due: the runner no longer waits on the clock, and
  // time passing sends nothing and times nothing out.
  ASSERT_TRUE(clock_.await_blocked_at_most(0));
  log_.clear();
  clock_.advance(10s);
  EXPECT_EQ(clock_.blocked(), 0u);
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
  ASSERT_TRUE(testkit::wait_until([] { return VelmoraControllerImpl::live_timers() == 0; }));
}

}  // namespace
}  // namespace velmora::control::testing
