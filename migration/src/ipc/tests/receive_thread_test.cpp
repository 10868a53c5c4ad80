// Lifetimes of the receive thread and the waits that a stop ends.
#include <gtest/gtest.h>
#include <sys/syscall.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include "migration/src/ipc/endpoint.h"
#include "migration/src/ipc/tests/test_support.h"
#include "testkit/wait/wait.h"

namespace migration::testing {
namespace {

using namespace std::chrono_literals;

bool writeValue(Ring& ring, std::uint32_t n, int wait_ms) {
  return ring.write(
      [n](Packet& packet) {
        packet.message().value = n;
        return true;
      },
      false, wait_ms);
}

// A callback that stops its own endpoint must not deadlock, and the owner
// that then drops the endpoint must wait for the callback, which may still
// use the owner.
TEST(ReceiveThreadTest, ReceiverStoppedFromItsCallbackWaitsForItWhenDropped) {
  struct Owner {
    std::string state = std::string(64, 's');
    Receiver receiver;
  };
  const std::string topic = uniqueTopic("selfstop");
  auto owner = std::make_unique<Owner>();
  ASSERT_TRUE(owner->receiver.open(topic));
  Sender sender;
  ASSERT_TRUE(sender.open(topic));
  std::promise<void> stopped;
  std::atomic<bool> finished{false};
  std::atomic<pid_t> dropping{0};  // the test's thread, once it lets the owner go
  Owner* self = owner.get();
  self->receiver.start([self, &stopped, &finished, &dropping](Packet&) {
    self->receiver.stop();
    stopped.set_value();
    // The owner goes meanwhile: its thread waits in the join.
    EXPECT_TRUE(testkit::wait_until([&] { return testkit::blocked_in_syscall(dropping.load(), {SYS_futex}); }));
    EXPECT_EQ(self->state, std::string(64, 's'));
    finished = true;
  });
  ASSERT_TRUE(sender.sendMessage("id", [](IpcMessage& m) { m.type = IpcMessage::Ready; }));
  ASSERT_EQ(stopped.get_future().wait_for(10s), std::future_status::ready);
  dropping = testkit::current_thread_id();
  owner.reset();
  EXPECT_TRUE(finished.load());
}

// One signal of an auto-reset event releases one wait: a stop must still end
// the wait of every writer of this side, however many there are.
TEST(ReceiveThreadTest, StopEndsTheWaitOfEveryBlockedWriter) {
  const std::string topic = uniqueTopic("stopall");
  Ring writer(Ring::kWriter);
  ASSERT_TRUE(writer.open(topic));
  for (std::uint32_t i = 0; i < 50; ++i) ASSERT_TRUE(writeValue(writer, i, 0));
  auto first = std::async(std::launch::async, [&] { return writeValue(writer, 50, Ring::kWaitForever); });
  auto second = std::async(std::launch::async, [&] { return writeValue(writer, 51, Ring::kWaitForever); });
  EXPECT_EQ(first.wait_for(30ms), std::future_status::timeout);
  writer.stop();
  const bool bothEnded =
      first.wait_for(10s) == std::future_status::ready && second.wait_for(10s) == std::future_status::ready;
  writer.close();  // ends a wait that the stop missed, so a failure does not hang
  EXPECT_TRUE(bothEnded);
  EXPECT_FALSE(first.get());
  EXPECT_FALSE(second.get());
}

}  // namespace
}  // namespace migration::testing
