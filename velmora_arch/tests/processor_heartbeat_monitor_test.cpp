// The heartbeat monitor on the real clock: time-outs of one second, so a
// loss comes within a few of the monitor's 2-second wakes.
#include "testkit/wait/wait.h"
#include "velmora_arch/heartbeat_monitor.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "velmora_arch/tests/processor_log_capture.h"

namespace velmora {
namespace {

using namespace std::chrono_literals;
using log_capture::capture;
using log_capture::matching;

const std::vector<std::string> kMonitorLines = {"Heartbeat Lost.",
                                                "Heartbeat monitoring thread shut down velmora_processor.",
                                                "Heartbeat monitoring thread exiting."};

// Polls `done` for up to 60 seconds (a hang guard, not a speed bound).
template <typename Done>
bool eventually(Done done) {
  return testkit::wait_until(done, 60s);
}

TEST(ProcessorHeartbeatMonitor, SilenceLongerThanTheTimeoutStopsTheProcessorOnce) {
  log_capture::CaptureAppender& log = capture();
  log.clear();
  ProcessorShutdown shutdown;
  HeartbeatWatch watch(HeartbeatWatch::Clock::now());
  watch.set_timeout(1);
  std::atomic<int> stops{0};
  std::atomic<bool> running_during_stop{true};
  HeartbeatMonitor monitor(watch, shutdown, [&] {
    running_during_stop = shutdown.running();
    ++stops;
  });
  monitor.start();
  ASSERT_TRUE(eventually([&] { return matching(log.lines(), kMonitorLines).size() == 3; }));
  EXPECT_EQ(matching(log.lines(), kMonitorLines), kMonitorLines);
  EXPECT_EQ(stops.load(), 1);
  EXPECT_FALSE(running_during_stop.load());
  EXPECT_FALSE(shutdown.running());
  EXPECT_EQ(shutdown.cause(), "Heartbeat Lost: none for more than 1 s");
}

TEST(ProcessorHeartbeatMonitor, HeartbeatsKeepItRunningUntilTheyStop) {
  log_capture::CaptureAppender& log = capture();
  log.clear();
  ProcessorShutdown shutdown;
  HeartbeatWatch watch(HeartbeatWatch::Clock::now());
  watch.set_timeout(1);
  std::atomic<int> stops{0};
  HeartbeatMonitor monitor(watch, shutdown, [&] { ++stops; });
  monitor.start();
  // Past two monitor wakes, each more than a second after the start. The
  // monitor reads the real clock, so the beats must span real time: elapsed
  // time is what this test is about.
  const auto until = std::chrono::steady_clock::now() + 4500ms;
  while (std::chrono::steady_clock::now() < until) {
    watch.beat(HeartbeatWatch::Clock::now());
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_EQ(stops.load(), 0);
  EXPECT_TRUE(shutdown.running());
  ASSERT_TRUE(eventually([&] { return stops.load() == 1; }));
}

TEST(ProcessorHeartbeatMonitor, ZeroTimeoutNeverLosesAndAnotherShutdownEndsIt) {
  log_capture::CaptureAppender& log = capture();
  log.clear();
  ProcessorShutdown shutdown;
  HeartbeatWatch watch(HeartbeatWatch::Clock::time_point{});  // long ago
  std::atomic<int> stops{0};
  HeartbeatMonitor monitor(watch, shutdown, [&] { ++stops; });
  monitor.start();
  std::this_thread::sleep_for(100ms);
  shutdown.clear_running_and_stop(nullptr);
  ASSERT_TRUE(eventually([&] { return !matching(log.lines(), {"Heartbeat monitoring thread exiting."}).empty(); }));
  EXPECT_EQ(stops.load(), 0);
  EXPECT_TRUE(matching(log.lines(), {"Heartbeat Lost."}).empty());
}

}  // namespace
}  // namespace velmora
