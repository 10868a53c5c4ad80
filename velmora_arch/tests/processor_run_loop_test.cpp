// The run loop's shutdown machinery: the processor loop's wait, the shutdown
// request through the shutdown runner, and the stop that the processor loop
// waits for before it ends the compositor's loop.
#include "velmora_arch/run_loop.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/testing/fake_clock.h"
#include "velmora_arch/tests/processor_log_capture.h"

namespace velmora {
namespace {

using namespace std::chrono_literals;

using log_capture::capture;
using log_capture::CaptureAppender;
using log_capture::matching;

TEST(ProcessorRunLoop, WaitIsTheHeartbeatTimeoutClampedToFiveToTenSeconds) {
  const std::pair<std::int32_t, std::int64_t> cases[] = {{0, 5}, {-3, 5}, {4, 5}, {5, 5},
                                                         {7, 7}, {10, 10}, {11, 10}, {30, 10}};
  for (const auto& [timeout, seconds] : cases) {
    EXPECT_EQ(processor_loop_wait(timeout).count(), seconds) << "time-out " << timeout;
  }
}

TEST(ProcessorRunLoop, ShutdownRequestStopsTheControllerThenWakesTheLoop) {
  CaptureAppender& log = capture();
  log.clear();
  ProcessorShutdown shutdown;
  std::atomic<int> controller_stops{0};
  std::atomic<bool> compositor_stopped{false};
  std::atomic<bool> stopped_before_controller{false};
  shutdown.set_stop([&] {
    stopped_before_controller = compositor_stopped.load();
    ++controller_stops;
  });
  shutdown.start_runner();

  // A wait far longer than the test: only the notification can end it. The
  // wait is read under the loop's lock right before waiting, so a request
  // made after the first read finds the loop waiting.
  std::promise<void> waiting;
  std::thread loop([&] {
    bool first = true;
    shutdown.run_processor_loop(
        [&] {
          if (std::exchange(first, false)) waiting.set_value();
          return 3600000ms;
        },
        [&] { compositor_stopped = true; });
  });
  waiting.get_future().wait();
  EXPECT_TRUE(shutdown.running());
  shutdown.request_shutdown("Shuttind down velmora due to IPC freeze");
  loop.join();
  shutdown.stop_runner();

  EXPECT_FALSE(shutdown.running());
  EXPECT_TRUE(compositor_stopped.load());
  EXPECT_FALSE(stopped_before_controller.load());
  EXPECT_EQ(controller_stops.load(), 1);
  const std::vector<std::string> wanted = {
      "Begin processor loop.", "Shutting down velmora due to: Shuttind down velmora due to IPC freeze",
      "Running the shutdown lambda callback", "Processor loop woken up."};
  EXPECT_EQ(matching(log.lines(), wanted), wanted);
}

TEST(ProcessorRunLoop, RepeatedRequestsRunTheTaskAgainInOrderAndEndTheLoopOnce) {
  capture();
  ProcessorShutdown shutdown;
  std::atomic<int> controller_stops{0};
  std::atomic<int> compositor_stops{0};
  shutdown.set_stop([&] { ++controller_stops; });
  shutdown.start_runner();
  std::thread loop([&] { shutdown.run_processor_loop([] { return 3600000ms; }, [&] { ++compositor_stops; }); });
  EXPECT_EQ(shutdown.cause(), "");
  shutdown.request_shutdown("first");
  shutdown.request_shutdown("second");
  loop.join();
  // Stopping the runner runs what was requested before it.
  shutdown.stop_runner();
  EXPECT_EQ(controller_stops.load(), 2);
  EXPECT_EQ(compositor_stops.load(), 1);
  // The first cause is the one kept.
  EXPECT_EQ(shutdown.cause(), "first");
}

// The heartbeat monitor clears the flag and stops the controller itself,
// without a notification: the loop's timed wakes find the flag clear while
// that stop still runs and must wait for it before ending the compositor's
// loop, on which the draining graph may depend.
TEST(ProcessorRunLoop, TimedWakeWaitsForARunningStopBeforeEndingTheCompositorLoop) {
  CaptureAppender& log = capture();
  log.clear();
  platform::testing::FakeClock clock;
  ProcessorShutdown shutdown(clock);
  std::atomic<bool> compositor_stopped{false};
  std::atomic<bool> stopped_during_stop{false};
  std::promise<void> in_stop;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();

  std::thread loop([&] { shutdown.run_processor_loop([] { return 5ms; }, [&] { compositor_stopped = true; }); });
  ASSERT_TRUE(clock.await_blocked(1));  // the loop's first timed wait
  std::thread monitor([&] {
    shutdown.clear_running_and_stop([&] {
      in_stop.set_value();
      released.wait();
      stopped_during_stop = compositor_stopped.load();
    });
  });
  in_stop.get_future().wait();
  EXPECT_FALSE(shutdown.running());
  // The timed wake finds the flag clear and leaves its timed waits for good,
  // while the stop is held.
  clock.advance(5ms);
  ASSERT_TRUE(clock.await_blocked_at_most(0));
  EXPECT_FALSE(compositor_stopped.load());
  release.set_value();
  monitor.join();
  loop.join();
  EXPECT_TRUE(compositor_stopped.load());
  EXPECT_FALSE(stopped_during_stop.load());
  EXPECT_TRUE(matching(log.lines(), {"Processor loop woken up."}).empty());
}

TEST(ProcessorRunLoop, LoopStartedAfterTheFlagIsClearEndsAtOnce) {
  capture();
  ProcessorShutdown shutdown;
  shutdown.clear_running_and_stop(nullptr);
  bool compositor_stopped = false;
  shutdown.run_processor_loop([] { return 3600000ms; }, [&] { compositor_stopped = true; });
  EXPECT_TRUE(compositor_stopped);
}

// A shutdown that comes right after start-up (a SHUTDOWN answering the
// handshake) can end the processor loop before the main thread has entered
// the compositor's loop: the loop it then enters must still end, after the
// tasks queued before the stop (the renderer's initialisation).
TEST(ProcessorRunLoop, CompositorLoopEndedBeforeItStartsStillEnds) {
  capture();
  ProcessorShutdown shutdown;
  shutdown.start_runner();
  parlune::tasks::TaskRunner compositor_loop;
  std::atomic<int> ran_before_stop{0};
  compositor_loop.post([&] { ++ran_before_stop; });
  shutdown.request_shutdown("Shutting down velmora on the client's shutdown command");
  std::thread loop(
      [&] { shutdown.run_processor_loop([] { return 3600000ms; }, [&] { end_task_loop(compositor_loop); }); });
  loop.join();

  auto main_loop = std::async(std::launch::async, [&] { compositor_loop.start(false); });
  const bool ended = main_loop.wait_for(60s) == std::future_status::ready;
  if (!ended) compositor_loop.stop();  // let the thread go before failing
  main_loop.wait();
  shutdown.stop_runner();
  EXPECT_TRUE(ended) << "the compositor's loop never ended";
  EXPECT_EQ(ran_before_stop.load(), 1);
  EXPECT_FALSE(compositor_loop.is_running());
}

// Ended while it runs, the loop finishes the tasks queued before the stop.
TEST(ProcessorRunLoop, EndTaskLoopWhileRunningEndsAfterTheQueuedTasks) {
  parlune::tasks::TaskRunner compositor_loop;
  std::promise<void> entered;
  std::atomic<int> ran{0};
  compositor_loop.post([&] { entered.set_value(); });
  auto main_loop = std::async(std::launch::async, [&] { compositor_loop.start(false); });
  entered.get_future().wait();
  compositor_loop.post([&] { ++ran; });
  end_task_loop(compositor_loop);
  const bool ended = main_loop.wait_for(60s) == std::future_status::ready;
  if (!ended) compositor_loop.stop();
  main_loop.wait();
  EXPECT_TRUE(ended);
  EXPECT_EQ(ran.load(), 1);
}

TEST(ProcessorRunLoop, StopThatThrowsStillLetsTheLoopEnd) {
  capture();
  ProcessorShutdown shutdown;
  EXPECT_THROW(shutdown.clear_running_and_stop([] { throw std::runtime_error("stop failed"); }),
               std::runtime_error);
  bool compositor_stopped = false;
  shutdown.run_processor_loop([] { return 5ms; }, [&] { compositor_stopped = true; });
  EXPECT_TRUE(compositor_stopped);
}

}  // namespace
}  // namespace velmora
