// Lifetimes of the reader thread behind a receive endpoint.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include <sys/syscall.h>
#include <sys/types.h>

#include "velmora_comms/controller/velmora_packet.h"
#include "velmora_comms/ipc/endpoint.h"
#include "testkit/wait/wait.h"
#include "velmora_comms/ipc/tests/support.h"

namespace velmora::ipc {
namespace {

using namespace std::chrono_literals;
using comms::VelmoraPacket;
using testing::unique_topic;

// Waits until the thread `tid` (published by the owner right before its
// call) is blocked inside that call (a join or a lock).
bool owner_blocked(const std::atomic<pid_t>& tid) {
  return testkit::wait_until([&] { return testkit::blocked_in_syscall(tid.load(), {SYS_futex}); });
}

using small_packet = VelmoraPacket<64>;
using sender_t = send_endpoint<small_packet, 3>;
using receiver_t = receive_endpoint<small_packet, 3>;

// A handler that stops its own endpoint must not deadlock, and the owner that
// then drops the endpoint must wait for the handler: the handler runs on the
// endpoint's members (its own captures among them) until it returns.
TEST(Listener, EndpointStoppedFromItsHandlerWaitsForTheHandlerWhenDropped) {
  const std::string name = unique_topic("selfstop");
  auto receiver = std::make_unique<receiver_t>();
  std::promise<void> stopped;
  std::atomic<bool> finished{false};
  std::atomic<pid_t> owner{0};
  const std::string tag(64, 'h');  // lives in the handler's own storage
  receiver->handler = [&, tag](const std::string&, const small_packet&, const receiver_t::release_function&) {
    receiver->stop();
    stopped.set_value();
    EXPECT_TRUE(owner_blocked(owner));  // the owner drops the endpoint meanwhile
    EXPECT_EQ(tag, std::string(64, 'h'));
    finished = true;
    return true;
  };
  ASSERT_TRUE(receiver->start(name));
  sender_t sender;
  ASSERT_TRUE(sender.start(name, false));
  ASSERT_TRUE(sender.send("id", 0, std::string("x"), nullptr, 1000));
  ASSERT_EQ(stopped.get_future().wait_for(10s), std::future_status::ready);
  owner = testkit::current_thread_id();
  receiver.reset();
  EXPECT_TRUE(finished.load());
}

// The same listener stopped from its handler and then again from the owner's
// thread: the second stop joins the thread.
TEST(Listener, SecondStopFromTheOwnerJoinsAThreadThatStoppedItself) {
  const std::string name = unique_topic("restop");
  using pipe_t = receiver_t::pipe_type;
  auto ring = std::make_shared<pipe_t>(0);
  ASSERT_TRUE(ring->open(name));
  std::shared_ptr<pipe_t::listener_interface> reader = ring->create_listener();
  std::promise<void> stopped;
  std::atomic<int> calls{0};
  std::atomic<bool> finished{false};
  std::atomic<pid_t> owner{0};
  reader->start([&](receiver_t::slot_type&, const pipe_t::release_function&) {
    if (calls.fetch_add(1) == 0) {
      reader->stop();
      stopped.set_value();
      EXPECT_TRUE(owner_blocked(owner));  // the owner's stop waits for this handler
      finished = true;
    }
    return true;
  });
  auto writer = std::make_shared<pipe_t>(1);
  ASSERT_TRUE(writer->open(name));
  ASSERT_TRUE(writer->write([](receiver_t::slot_type&) {}, false, 1000));
  ASSERT_EQ(stopped.get_future().wait_for(10s), std::future_status::ready);
  owner = testkit::current_thread_id();
  reader->stop();
  EXPECT_TRUE(finished.load());
  EXPECT_EQ(calls.load(), 1);
  reader.reset();
}

}  // namespace
}  // namespace velmora::ipc
