/*
 * Checks events that are shared by name, between two objects in one process and between this
 * process and a helper program. Auto-reset events are used up by one successful wait, manual-reset
 * ones stay set until reset. Tests that wake a blocked waiter first watch until it sleeps, because
 * a set made earlier would be remembered and the wait would return without blocking.
 */
#include "platform/named_event.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "platform/clock.h"
#include "platform/shared_memory.h"
#include "platform/tests/peer_process.h"
#include "platform/tests/thread_state.h"
#include "testkit/wait/wait.h"

namespace platform {
namespace {

using platform::testing::run_helper;
using platform::testing::start_helper;
using platform::testing::unique_name;
using platform::testing::wait_helper;

// A failed expectation here doesn't stop the test, so callers that go on to use the event assert
// on the pointer themselves.
std::unique_ptr<NamedEvent> make(const std::string& name, NamedEvent::Reset reset, bool initially_set = false) {
  std::error_code ec;
  auto event = NamedEvent::create_or_open(name, reset, initially_set, ec);
  EXPECT_TRUE(event) << ec.message();
  return event;
}

TEST(NamedEvent, AutoResetReleasesOneWaitPerSet) {
  auto event = make(unique_name("auto"), NamedEvent::Reset::kAuto);
  ASSERT_TRUE(event);
  EXPECT_FALSE(event->existed());
  EXPECT_FALSE(event->wait(0));
  event->set();
  event->set();  // merges with the first
  EXPECT_TRUE(event->wait(0));
  EXPECT_FALSE(event->wait(0));

  const auto start = platform::Clock::real().steady_now();
  EXPECT_FALSE(event->wait(50));
  // Slightly less than the 50 ms asked for, to leave room for rounding in the timing.
  EXPECT_GE(platform::Clock::real().steady_now() - start, std::chrono::milliseconds(45));
}

TEST(NamedEvent, ManualResetStaysSetUntilReset) {
  auto event = make(unique_name("manual"), NamedEvent::Reset::kManual, true);
  ASSERT_TRUE(event);
  EXPECT_TRUE(event->wait(0));
  EXPECT_TRUE(event->wait(10));
  event->reset();
  EXPECT_FALSE(event->wait(0));
}

TEST(NamedEvent, SecondOpenerSharesTheEventAndWakesAWaitingThread) {
  const std::string name = unique_name("share");
  auto first = make(name, NamedEvent::Reset::kAuto);
  auto second = make(name, NamedEvent::Reset::kAuto);
  ASSERT_TRUE(first && second);
  EXPECT_TRUE(second->existed());
  bool woken = false;
  std::atomic<pid_t> waiter_tid{0};
  std::thread waiter([&] {
    // Published before the wait starts, so the main thread can tell when this thread is asleep.
    waiter_tid = testing::current_tid();
    woken = first->wait(10000);
  });
  EXPECT_TRUE(testkit::wait_until([&] { return testing::sleeping(waiter_tid); }));  // inside the wait
  second->set();
  waiter.join();
  // Read after the join, which makes the plain bool safe to share between the two threads.
  EXPECT_TRUE(woken);
}

TEST(NamedEvent, SignalsCrossProcesses) {
  const std::string name = unique_name("xproc");
  auto event = make(name, NamedEvent::Reset::kAuto);
  ASSERT_TRUE(event);
  // The helper has already exited when the wait below starts, so the set must be kept in the
  // shared state until this process consumes it.
  ASSERT_EQ(run_helper("platform_ipc_peer", {"event-set", name}), 0);
  EXPECT_TRUE(event->wait(2000));

  // The helper removed the name when it closed (either side does); the event
  // itself lives on for this process.
  EXPECT_FALSE(shared_memory_exists(name));

  const std::string second_name = unique_name("xproc");
  auto second = make(second_name, NamedEvent::Reset::kAuto);
  ASSERT_TRUE(second);
  // Started without waiting for its exit, unlike the helper above, since the set has to happen
  // while it is still running.
  const pid_t waiter = start_helper("platform_ipc_peer", {"event-wait", second_name, "5000"});
  ASSERT_GT(waiter, 0);
  // Asleep: in its wait, unless something before it slept.
  EXPECT_TRUE(testkit::wait_until([&] { return testing::sleeping(waiter, waiter); }));
  second->set();
  EXPECT_EQ(wait_helper(waiter), 0);

  const std::string third_name = unique_name("xproc");
  auto third = make(third_name, NamedEvent::Reset::kAuto);
  // Nobody sets this event, so the helper's wait runs out and it exits with 1 instead of 0.
  EXPECT_EQ(run_helper("platform_ipc_peer", {"event-wait", third_name, "20"}), 1);
}

TEST(NamedEvent, NameIsGoneOnceBothSidesClosed) {
  const std::string name = unique_name("gone");
  auto a = make(name, NamedEvent::Reset::kAuto);
  auto b = make(name, NamedEvent::Reset::kAuto);
  EXPECT_TRUE(shared_memory_exists(name));
  // This is the reset of the unique_ptr, which destroys the object and closes its side; it doesn't
  // clear the event's signal.
  a.reset();
  b.reset();
  EXPECT_FALSE(shared_memory_exists(name));
}

}  // namespace
}  // namespace platform
