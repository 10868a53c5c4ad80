// The heartbeat monitor on a fake clock: the test moves time through the
// monitor's 2-second wakes and looks at what each wake did.
#include "velmora_arch/heartbeat_monitor.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <vector>

#include "platform/testing/fake_clock.h"
#include "testkit/wait/wait.h"
#include "velmora_arch/tests/processor_log_capture.h"

namespace velmora::processor_heartbeat_monitor_test {
namespace {

using namespace std::chrono_literals;
using log_capture::capture;
using log_capture::matching;

const std::vector<std::string> kMonitorLines = {"Heartbeat Lost.",
                                                "Heartbeat monitoring thread shut down velmora_processor.",
                                                "Heartbeat monitoring thread exiting."};

// A monitor on a fake clock that counts its wakes (through the rate line,
// which every wake while running calls) and the stops it makes.
struct Rig {
  platform::testing::FakeClock clock;
  ProcessorShutdown shutdown;
  HeartbeatWatch watch{clock.steady_now()};
  std::atomic<int> wakes{0};
  std::atomic<int> stops{0};
  std::atomic<bool> running_during_stop{true};
  HeartbeatMonitor monitor{watch, shutdown,
                           [this] {
                             running_during_stop = shutdown.running();
                             ++stops;
                           },
                           clock};

  explicit Rig(std::int64_t timeout) {
    watch.set_timeout(timeout);
    monitor.set_rate_line([this](std::int64_t) { ++wakes; });
  }
  // Lets the wake that is waiting come due, and waits until it ran.
  void next_wake() {
    const int before = wakes.load();
    ASSERT_TRUE(clock.await_blocked(1));
    clock.advance(HeartbeatWatch::monitor_period(watch.timeout()));
    ASSERT_TRUE(testkit::wait_until([&] { return wakes.load() > before || !shutdown.running(); }));
  }
};

TEST(ProcessorHeartbeatMonitor, SilenceLongerThanTheTimeoutStopsTheProcessorOnce) {
  log_capture::CaptureAppender& log = capture();
  log.clear();
  Rig rig(1);
  rig.monitor.start();
  ASSERT_TRUE(testkit::wait_until([&] { return rig.wakes.load() == 1; }));
  // One second is no more than the time-out: the first wake finds nothing.
  ASSERT_TRUE(rig.clock.await_blocked(1));
  EXPECT_EQ(rig.stops.load(), 0);
  EXPECT_TRUE(matching(log.lines(), kMonitorLines).empty());
  rig.clock.advance(2s);  // the next wake, two whole seconds on
  ASSERT_TRUE(testkit::wait_until([&] { return rig.stops.load() == 1; }));
  ASSERT_TRUE(testkit::wait_until(rig.clock, 2s, [&] { return matching(log.lines(), kMonitorLines).size() == 3; }));
  EXPECT_EQ(matching(log.lines(), kMonitorLines), kMonitorLines);
  EXPECT_EQ(rig.stops.load(), 1);
  EXPECT_FALSE(rig.running_during_stop.load());
  EXPECT_FALSE(rig.shutdown.running());
  EXPECT_EQ(rig.shutdown.cause(), "Heartbeat Lost: none for more than 1 s");
}

TEST(ProcessorHeartbeatMonitor, HeartbeatsKeepItRunningUntilTheyStop) {
  log_capture::CaptureAppender& log = capture();
  log.clear();
  Rig rig(3);  // wakes every 2 seconds; lost after more than 3
  rig.monitor.start();
  ASSERT_TRUE(testkit::wait_until([&] { return rig.wakes.load() == 1; }));
  for (int i = 0; i < 5; ++i) {
    rig.watch.beat(rig.clock.steady_now());
    rig.next_wake();
    EXPECT_EQ(rig.stops.load(), 0) << "wake " << i + 2;
  }
  EXPECT_TRUE(rig.shutdown.running());
  // Without beats the next wake comes 4 seconds after the last one.
  rig.next_wake();
  ASSERT_TRUE(testkit::wait_until([&] { return rig.stops.load() == 1; }));
  EXPECT_FALSE(rig.shutdown.running());
  EXPECT_EQ(matching(log.lines(), {"Heartbeat Lost."}).size(), 1u);
}

TEST(ProcessorHeartbeatMonitor, ZeroTimeoutNeverLosesAndAnotherShutdownEndsIt) {
  log_capture::CaptureAppender& log = capture();
  log.clear();
  platform::testing::FakeClock clock;
  ProcessorShutdown shutdown;
  HeartbeatWatch watch(HeartbeatWatch::Clock::time_point{});  // long ago
  std::atomic<int> wakes{0};
  std::atomic<int> stops{0};
  HeartbeatMonitor monitor(watch, shutdown, [&] { ++stops; }, clock);
  monitor.set_rate_line([&](std::int64_t) { ++wakes; });
  monitor.start();
  ASSERT_TRUE(testkit::wait_until(clock, 2s, [&] { return wakes.load() >= 10; }));
  EXPECT_EQ(stops.load(), 0);
  shutdown.clear_running_and_stop(nullptr);
  ASSERT_TRUE(testkit::wait_until(
      clock, 2s, [&] { return !matching(log.lines(), {"Heartbeat monitoring thread exiting."}).empty(); }));
  EXPECT_EQ(stops.load(), 0);
  EXPECT_TRUE(matching(log.lines(), {"Heartbeat Lost."}).empty());
}

}  // namespace
}  // namespace velmora::processor_heartbeat_monitor_test
