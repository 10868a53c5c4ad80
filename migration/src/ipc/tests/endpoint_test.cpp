/*
 * Checks the sending and receiving ends built on the ring. sendString queues an announcement with
 * the length and a new stream name, then the chunks under that name. The receive thread passes
 * packets through the handler chain, decryption first, and gives what comes out to a callback,
 * which adds a receiver for an announced stream so that the chunks that follow are collected.
 * Tests of the sending side read the ring directly instead.
 */
#include "migration/src/ipc/endpoint.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <vector>

#include "migration/src/ipc/tests/test_support.h"
#include "platform/clock.h"

namespace migration::testing {
namespace {

using namespace std::chrono_literals;

// Every packet queued on a ring, read raw (still enciphered when it was).
std::vector<Packet> drain(Ring& reader) {
  std::vector<Packet> packets;
  // A wait of 0 ends the loop at the first read that finds nothing. Packets are copied because
  // their slots go back to the ring after the read.
  while (reader.read([&](Packet& p) { packets.push_back(p); }, 0)) {
  }
  return packets;
}

struct StreamCase {
  const char* name;
  std::size_t length;
  std::vector<std::size_t> chunks;
};

TEST(EndpointTest, StringsAreSplitIntoChunksOfOneDataAreaLessOne) {
  const StreamCase cases[] = {
      {"empty", 0, {}},
      {"one byte", 1, {1}},
      {"one full chunk", 4095, {4095}},
      {"one byte over", 4096, {4095, 1}},
      {"two full chunks", 8190, {4095, 4095}},
  };
  for (const StreamCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string topic = uniqueTopic("split");
    Sender sender;
    Ring reader(Ring::kReader);
    ASSERT_TRUE(sender.open(topic));
    ASSERT_TRUE(reader.open(topic));
    std::string text(c.length, '\0');
    // The letters hold no zero byte, so a zero after a chunk can only be its ending. As 4095 % 26
    // is 13, the second chunk starts with 'n' and cannot be mistaken for the first.
    for (std::size_t i = 0; i < c.length; ++i) text[i] = static_cast<char>('a' + i % 26);
    ASSERT_TRUE(sender.sendString("7c3e9a52-4b1d-4f06-9d8e-2a6f51c0b3e7", IpcMessage::DataKey, text));
    const std::vector<Packet> packets = drain(reader);
    ASSERT_EQ(packets.size(), 1 + c.chunks.size());
    const IpcMessage& announce = packets[0].message();
    EXPECT_EQ(packets[0].idText(), "7c3e9a52-4b1d-4f06-9d8e-2a6f51c0b3e7");
    EXPECT_EQ(announce.type, IpcMessage::DataKey);
    EXPECT_EQ(announce.value, c.length);
    const std::string stream = announce.nameText();
    EXPECT_TRUE(lumo::isGuidText(stream)) << stream;
    std::size_t offset = 0;
    for (std::size_t i = 0; i < c.chunks.size(); ++i) {
      const Packet& chunk = packets[i + 1];
      EXPECT_EQ(chunk.idText(), stream);
      EXPECT_EQ(std::memcmp(chunk.data, text.data() + offset, c.chunks[i]), 0);
      EXPECT_EQ(chunk.data[c.chunks[i]], 0);
      offset += c.chunks[i];
    }
  }
}

TEST(EndpointTest, StreamNamesComeFromTheGenerator) {
  const std::string topic = uniqueTopic("zeroguid");
  Sender sender;
  Ring reader(Ring::kReader);
  ASSERT_TRUE(sender.open(topic));
  ASSERT_TRUE(reader.open(topic));
  lumo::setGuidGenerator([] { return lumo::guid{}; });  // as when creation fails
  ASSERT_TRUE(sender.sendString("id", IpcMessage::DataPath, "x"));
  lumo::setGuidGenerator(nullptr);
  const auto packets = drain(reader);
  ASSERT_EQ(packets.size(), 2u);
  EXPECT_EQ(packets[0].message().nameText(), "00000000-0000-0000-0000-000000000000");
  EXPECT_EQ(packets[1].idText(), "00000000-0000-0000-0000-000000000000");
}

TEST(EndpointTest, EqualMessagesGiveDifferentDataAreas) {
  const std::string topic = uniqueTopic("iv");
  Sender sender;
  Ring reader(Ring::kReader);
  ASSERT_TRUE(sender.open(topic));
  ASSERT_TRUE(reader.open(topic));
  ASSERT_TRUE(sender.enableEncryption(keyText()));
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(sender.sendMessage("id", [](IpcMessage& m) { m.type = IpcMessage::Ready; }));
  }
  const auto packets = drain(reader);
  ASSERT_EQ(packets.size(), 2u);
  EXPECT_EQ(packets[0].idText(), "id");  // the identifier stays in the clear
  // In counter mode the same key and iv would turn equal messages into equal data, so the iv has
  // to change from packet to packet.
  EXPECT_NE(std::memcmp(packets[0].iv, packets[1].iv, 16), 0);
  EXPECT_NE(std::memcmp(packets[0].data, packets[1].data, 4096), 0);
  ipc::decrypt_handler<Packet> decipher(keyText());
  for (Packet p : packets) {
    bool done = false;
    ASSERT_TRUE(decipher.handle(p, done));
    EXPECT_EQ(p.message().type, IpcMessage::Ready);
    EXPECT_FALSE(done);
  }
}

TEST(EndpointTest, WithoutAThirtyTwoByteKeyNothingIsSent) {
  // The last key is the first 40 characters of a valid text: well formed, but 10 groups of 3 bytes
  // make 30, not 32.
  for (const std::string& key : {std::string(), std::string("short"), keyText().substr(0, 40)}) {
    const std::string topic = uniqueTopic("nokey");
    Sender sender;
    Ring reader(Ring::kReader);
    ASSERT_TRUE(sender.open(topic));
    ASSERT_TRUE(reader.open(topic));
    EXPECT_FALSE(sender.enableEncryption(key));
    // After a refused key the sender must not fall back to sending in the clear, which it does
    // when enableEncryption was not called at all, as in the splitting test.
    EXPECT_FALSE(sender.sendMessage("id", [](IpcMessage& m) { m.type = IpcMessage::Ready; }));
    EXPECT_FALSE(sender.sendString("id", IpcMessage::DataKey, "secret"));
    EXPECT_TRUE(drain(reader).empty());
    ipc::decrypt_handler<Packet> decipher(key);
    EXPECT_FALSE(decipher.hasKey());
    Packet p{};
    bool done = false;
    EXPECT_FALSE(decipher.handle(p, done));
  }
}

// What a receive endpoint's message handler saw.
class Inbox {
 public:
  void add(const std::string& id, const IpcMessage& m) {
    std::lock_guard lock(mutex_);
    items_.push_back({id, m.type, m.value});
    changed_.notify_all();
  }
  void addText(const std::string& text) {
    std::lock_guard lock(mutex_);
    texts_.push_back(text);
    changed_.notify_all();
  }
  // Gives up after 5 seconds and returns false. The count is tested before sleeping, so items
  // added before the call are not missed.
  bool waitItems(std::size_t n) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, 5s, [&] { return items_.size() >= n; });
  }
  bool waitTexts(std::size_t n) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, 5s, [&] { return texts_.size() >= n; });
  }
  struct Item {
    std::string id;
    std::int16_t type;
    std::uint32_t value;
  };
  std::vector<Item> items() {
    std::lock_guard lock(mutex_);
    return items_;
  }
  std::vector<std::string> texts() {
    std::lock_guard lock(mutex_);
    return texts_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Item> items_;
  std::vector<std::string> texts_;
};

TEST(EndpointTest, ReceiveThreadDeciphersAssemblesAndPassesMessagesOn) {
  const std::string topic = uniqueTopic("recv");
  Sender sender;
  Receiver receiver;
  ASSERT_TRUE(sender.open(topic));
  ASSERT_TRUE(receiver.open(topic));
  ASSERT_TRUE(sender.enableEncryption(keyText()));
  // Has to come before the stream receivers in the chain: the zero byte they look for after a
  // chunk is readable only once the packet is deciphered.
  receiver.addHandler(std::make_shared<ipc::decrypt_handler<Packet>>(keyText()));
  Inbox inbox;
  receiver.start(receiver.chainCallback([&](const std::string& id, IpcMessage& m) {
    inbox.add(id, m);
    // The announcement and its chunks are handled in order on one thread, so the new receiver is
    // in the chain before the first chunk is looked at.
    if (m.type == IpcMessage::DataKey) {
      receiver.addHandler(std::make_shared<ipc::string_data_receiver<Packet>>(
          m.nameText(), m.value, [&](const std::string& text) { inbox.addText(text); }));
    }
  }));
  // A text with zero bytes inside, longer than two chunks, arrives whole.
  std::string text(9000, 'q');
  // The 9000 bytes travel as 4095 + 4095 + 810. The zeros are the first byte of the first chunk,
  // the first of the second and the last of all, where code that stops at a zero would cut the
  // text.
  text[0] = '\0';
  text[4095] = '\0';
  text[8999] = '\0';
  ASSERT_TRUE(sender.sendString("id", IpcMessage::DataKey, text));
  ASSERT_TRUE(sender.sendMessage("id", [](IpcMessage& m) {
    m.type = IpcMessage::OrvialState;
    m.value = 2;
  }));
  ASSERT_TRUE(inbox.waitTexts(1));
  // The second item was sent after the last chunk, so once it is here the string receiver has
  // finished and its place in the chain is gone.
  ASSERT_TRUE(inbox.waitItems(2));
  EXPECT_EQ(inbox.texts()[0], text);
  EXPECT_EQ(inbox.items()[1].type, IpcMessage::OrvialState);
  EXPECT_EQ(inbox.items()[1].value, 2u);
  EXPECT_EQ(receiver.handlerCount(), 1u);  // the finished stream left the chain

  // A chunk whose identifier names no open stream is passed on like a message;
  // a packet under another key does not decipher into the old message.
  Sender otherKey;
  ASSERT_TRUE(otherKey.open(topic));
  ASSERT_TRUE(otherKey.enableEncryption(keyText(1)));
  ASSERT_TRUE(otherKey.sendMessage("id", [](IpcMessage& m) { m.type = IpcMessage::Finished; }));
  ASSERT_TRUE(sender.sendMessage("no-such-stream", [](IpcMessage& m) { m.type = IpcMessage::Ready; }));
  // Counter mode does not notice a wrong key, so that packet comes through as noise and still
  // counts: two items from before, the noise, then the last message.
  ASSERT_TRUE(inbox.waitItems(4));
  EXPECT_NE(inbox.items()[2].type, IpcMessage::Finished);
  EXPECT_EQ(inbox.items()[3].id, "no-such-stream");
  // The callback uses inbox, which is declared after receiver and so destroyed before it; the
  // thread has to end first. The second stop must do nothing.
  receiver.stop();
  receiver.stop();
  receiver.close();
  EXPECT_FALSE(receiver.isOpen());
}

TEST(EndpointTest, AChunkWithoutItsEndingZeroIsNotTaken) {
  Packet chunk{};
  chunk.setId("stream");
  std::memset(chunk.data, 'z', sizeof chunk.data);
  std::string completed;
  ipc::string_data_receiver<Packet> receiver("stream", 3, [&](const std::string& t) { completed = t; });
  bool done = false;
  ASSERT_TRUE(receiver.accept(chunk));
  // handle returns false whether it takes a chunk or drops it, so done and received() tell the two
  // apart. The piece is 3 bytes long, and data[3] is still 'z'.
  EXPECT_FALSE(receiver.handle(chunk, done));
  EXPECT_FALSE(done);
  EXPECT_EQ(receiver.received(), 0u);
  chunk.data[3] = 0;
  EXPECT_FALSE(receiver.handle(chunk, done));
  EXPECT_TRUE(done);
  EXPECT_EQ(completed, "zzz");
  chunk.setId("other");
  EXPECT_FALSE(receiver.accept(chunk));
}

// Nothing is sent, so the thread sits in a read. close() has to end that wait by itself, with no
// stop() before it.
TEST(EndpointTest, StopEndsAReceiveThreadThatWaits) {
  const std::string topic = uniqueTopic("stopthread");
  Receiver receiver;
  ASSERT_TRUE(receiver.open(topic));
  receiver.start([](Packet&) {});
  const auto began = platform::Clock::real().steady_now();
  receiver.close();
  EXPECT_LT(platform::Clock::real().steady_now() - began, 5s);
  Sender sender;
  EXPECT_FALSE(sender.sendMessage("id", nullptr));  // never opened
}

}  // namespace
}  // namespace migration::testing
