/*
 * Drives send and receive endpoints, and the channel that pairs one of each, over real rings
 * inside one process. A typical test picks its own topic, attaches a Collector, starts the
 * receiver and then the sender, and polls until the expected packets have arrived, because
 * handlers run on a reader thread. Between them the tests pin what send, start and pipe_status
 * return, how long ids and texts are cut, and what becomes of slots that a handler keeps.
 */
#include "velmora_comms/ipc/endpoint.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "velmora_comms/controller/velmora_packet.h"
#include "velmora_comms/ipc/tests/support.h"

namespace velmora::ipc {
namespace {

using comms::VelmoraPacket;
using testing::unique_topic;

using small_packet = VelmoraPacket<64>;
using sender_t = send_endpoint<small_packet, 3>;
using receiver_t = receive_endpoint<small_packet, 3>;
using channel_t = send_receive_channel<small_packet, 1>;

// A copy of one packet's fields, so a test can look at them after the slot has gone back and been
// reused.
struct Received {
  std::string sender;
  std::int32_t type;
  std::uint64_t size;
  std::string bytes;
};

// Collects what a receive endpoint hands to its payload handler.
class Collector {
 public:
  template <typename Receiver>
  void attach(Receiver& receiver, bool keep = false) {
    // Runs on the receiver's reader thread while the test thread calls count and at, hence the
    // mutex. With keep set it stores the release function and returns false, so the slot stays
    // taken until release_all.
    receiver.handler = [this, keep](const std::string& sender, const small_packet& payload,
                                    const typename Receiver::release_function& release) {
      std::lock_guard lock(mutex_);
      // The size is recorded as received, but the copy stops at the capacity so that a larger
      // value cannot read past data.
      const std::size_t length = std::min<std::size_t>(payload.size, small_packet::capacity);
      items_.push_back({sender, payload.type, payload.size,
                        std::string(reinterpret_cast<const char*>(payload.data), length)});
      if (keep) kept_.push_back(release);
      return !keep;
    };
  }
  std::size_t count() {
    std::lock_guard lock(mutex_);
    return items_.size();
  }
  Received at(std::size_t i) {
    std::lock_guard lock(mutex_);
    return items_.at(i);
  }
  void release_all() {
    std::vector<std::function<void()>> kept;
    {
      std::lock_guard lock(mutex_);
      // Swapped out under the lock and called after it, so the handler can take mutex_ while slots
      // are going back. A second call finds the list empty and releases nothing.
      kept.swap(kept_);
    }
    for (auto& release : kept) release();
  }

 private:
  std::mutex mutex_;
  std::vector<Received> items_;
  std::vector<std::function<void()>> kept_;
};

TEST(Endpoint, ClosedEndpointsDoNothingAndReportIt) {
  sender_t sender;
  EXPECT_FALSE(sender.is_open());
  EXPECT_EQ(sender.pipe_status(), -1);
  EXPECT_FALSE(sender.send("id", 0, std::string("x"), nullptr, 10));
  receiver_t receiver;
  receiver.stop();  // not started: nothing happens
  EXPECT_EQ(receiver.pipe_status(), -1);
  // Modes 0 and 1 are reader and writer; 2 is neither, so no pipe is made and the sender stays
  // closed.
  EXPECT_FALSE(factory::make_pipe(sender, unique_topic("mode"), 2));
  EXPECT_FALSE(sender.is_open());
}

TEST(Endpoint, SenderIdsAreCutAndPayloadsArriveInOrder) {
  const std::string name = unique_topic("ep");
  receiver_t receiver;
  Collector collected;
  collected.attach(receiver);
  ASSERT_TRUE(receiver.start(name));
  sender_t sender;
  ASSERT_TRUE(sender.start(name, false));
  EXPECT_EQ(sender.pipe_status(), 0);

  // Forty characters are sent and 36 arrive. The empty id and the empty text further down are
  // valid and still count as packets.
  const std::string long_id(40, 'a');
  const unsigned char bytes[3] = {1, 2, 3};
  EXPECT_TRUE(sender.send(long_id, 3, bytes, 3, nullptr, 500));
  EXPECT_TRUE(sender.send("", 5, std::string("wave"), nullptr, 500));
  EXPECT_TRUE(sender.send("s", 5, std::string(), nullptr, 500));
  ASSERT_TRUE(testkit::wait_until([&] { return collected.count() == 3; }));
  EXPECT_EQ(collected.at(0).sender, std::string(36, 'a'));
  EXPECT_EQ(collected.at(0).type, 3);
  EXPECT_EQ(collected.at(0).bytes, std::string("\x01\x02\x03", 3));
  EXPECT_EQ(collected.at(1).sender, "");
  EXPECT_EQ(collected.at(1).bytes, "wave");
  EXPECT_EQ(collected.at(2).size, 0u);
}

TEST(Endpoint, OversizedDataIsRefusedAndLongTextsAreCut) {
  const std::string name = unique_topic("big");
  receiver_t receiver;
  Collector collected;
  collected.attach(receiver);
  ASSERT_TRUE(receiver.start(name));
  sender_t sender;
  ASSERT_TRUE(sender.start(name, false));
  // One byte over the capacity of 64 refuses binary data outright, while exactly 64 passes. The
  // 100-character text is cut to 63, one below the capacity, and its send still returns true.
  std::vector<unsigned char> too_big(65, 7);
  EXPECT_FALSE(sender.send("id", 0, too_big.data(), too_big.size(), nullptr, 100));
  EXPECT_TRUE(sender.send("id", 0, too_big.data(), 64, nullptr, 100));
  EXPECT_TRUE(sender.send("id", 2, std::string(100, 't'), nullptr, 100));
  ASSERT_TRUE(testkit::wait_until([&] { return collected.count() == 2; }));
  EXPECT_EQ(collected.at(0).size, 64u);
  EXPECT_EQ(collected.at(1).size, 63u);
  EXPECT_EQ(collected.at(1).bytes, std::string(63, 't'));
}

TEST(Endpoint, FullRingMakesTheSendFailAndKeptSlotsShowInPipeStatus) {
  const std::string name = unique_topic("keep");
  receiver_t receiver;
  Collector collected;
  collected.attach(receiver, /*keep=*/true);
  ASSERT_TRUE(receiver.start(name));
  sender_t sender;
  ASSERT_TRUE(sender.start(name, false));
  // Three kept packets use up the depth of 3, so the next send finds no slot and gives up after 30
  // ms.
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(sender.send("id", 0, std::string("k"), nullptr, 500));
  ASSERT_TRUE(testkit::wait_until([&] { return receiver.pipe_status() == 3; }));
  EXPECT_FALSE(sender.send("id", 0, std::string("lost"), nullptr, 30));
  collected.release_all();
  EXPECT_EQ(receiver.pipe_status(), 0);
  EXPECT_TRUE(sender.send("id", 0, std::string("again"), nullptr, 500));
  ASSERT_TRUE(testkit::wait_until([&] { return collected.count() == 4; }));
  EXPECT_EQ(collected.at(3).bytes, "again");
  collected.release_all();
}

TEST(Endpoint, ReceiverWithoutHandlerReturnsEverySlot) {
  const std::string name = unique_topic("nohandler");
  receiver_t receiver;
  ASSERT_TRUE(receiver.start(name));
  sender_t sender;
  ASSERT_TRUE(sender.start(name, false));
  // Six sends through three slots can succeed only if slots come back without a handler.
  for (int i = 0; i < 6; ++i) EXPECT_TRUE(sender.send("id", 0, std::string("x"), nullptr, 1000));
  EXPECT_TRUE(testkit::wait_until([&] { return receiver.pipe_status() == 0; }));
}

TEST(Endpoint, ChannelStartsItsReceivePartOnlyAfterItsSendPart) {
  const std::string a = unique_topic("cha");
  const std::string b = unique_topic("chb");
  channel_t left;
  channel_t right;
  Collector left_got;
  Collector right_got;
  left_got.attach(left.receiver);
  right_got.attach(right.receiver);
  // The names are crossed: left sends on a and receives on b, right does the reverse.
  ASSERT_TRUE(left.start(a + "_ctrl", b + "_ctrl", false));
  ASSERT_TRUE(right.start(b + "_ctrl", a + "_ctrl", false));
  EXPECT_TRUE(left.is_open());
  EXPECT_TRUE(left.sender.send("L", 6, std::string("ping"), nullptr, 500));
  EXPECT_TRUE(right.sender.send("R", 6, std::string("pong"), nullptr, 500));
  ASSERT_TRUE(testkit::wait_until([&] { return left_got.count() == 1 && right_got.count() == 1; }));
  EXPECT_EQ(right_got.at(0).bytes, "ping");
  EXPECT_EQ(left_got.at(0).bytes, "pong");

  // A send name that cannot be opened: nothing is started.
  channel_t broken;
  EXPECT_FALSE(broken.start("bad/name", a + "_x", false));
  EXPECT_FALSE(broken.sender.is_open());
  EXPECT_FALSE(broken.receiver.is_open());
  // Only the receive part fails: the send part stays open.
  EXPECT_FALSE(broken.start(unique_topic("ok") + "_ctrl", "bad/name", false));
  EXPECT_TRUE(broken.sender.is_open());
  // is_open needs both parts, so an open sender alone is not enough.
  EXPECT_FALSE(broken.is_open());
}

}  // namespace
}  // namespace velmora::ipc
