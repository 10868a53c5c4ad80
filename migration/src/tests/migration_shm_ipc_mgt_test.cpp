/*
 * Runs MigrationShmIpcMgt over real shared memory, with the other side of the channel played by
 * Peer in the same process. A typical test sets an id, starts the manager with a key and builds a
 * Peer with the same two values. What the manager receives ends up in a RecordingCallback and what
 * it sends in the peer's event list; both fill asynchronously, so tests wait for a count before
 * they compare. To show that something is dropped, a test sends Finished after it and expects
 * nothing else that was sent before. Tests that exchange messages take a unique id, so their
 * topics do not mix.
 */
#include "migration/src/migration_shm_ipc_mgt.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>

#include "hostlibs/dvologger/testing/capture.h"
#include "migration/src/ipc/tests/test_support.h"
#include "migration/src/tests/test_env.h"
#include "platform/shared_memory.h"

namespace migration::testing {
namespace {

using namespace std::chrono_literals;

// Gives the same 32 bytes for the same seed, so both sides can build the key on their own. Seed 1
// starts 7, 20, 33 and seed 9 starts 63, 76, 89; sums above 255 wrap when cut to a byte.
std::string testKey(char seed = 1) {
  std::string key(32, '\0');
  for (std::size_t i = 0; i < 32; ++i) key[i] = static_cast<char>(seed * 7 + i * 13);
  return key;
}

// The team-messaging client's side, in this process: writes "O2P_" + id and
// reads "P2O_" + id under the same key.
class Peer {
 public:
  // The prefixes are crossed on purpose: the peer writes where the manager reads and reads where
  // the manager writes. A failed open is only remembered, for the test to check with opened().
  Peer(const std::string& id, const std::string& key) {
    opened_ = channel_.sender().open(kReceiveTopicPrefix + id) && channel_.receiver().open(kSendTopicPrefix + id);
    const std::string keyText = crypto::encodeKeyText(key);
    channel_.sender().enableEncryption(keyText);
    auto& receiver = channel_.receiver();
    // Added before the receiver starts, because packets may already be waiting in the topic; the
    // manager's ready message is sent before most peers exist.
    receiver.addHandler(std::make_shared<ipc::decrypt_handler<IpcPacket>>(keyText));
    receiver.start(receiver.chainCallback([this](const std::string& packetId, IpcMessage& m) {
      if (m.type == IpcMessage::DataKey || m.type == IpcMessage::DataPath) {
        const std::string label = m.type == IpcMessage::DataKey ? "key " : "path ";
        // An empty text has no chunks to follow, so it is recorded at once; a receiver for it
        // would have nothing to complete it.
        if (m.value == 0) return add(packetId, label);
        // A key or path message only announces a text: value is its length and the name is the id
        // its chunks will carry. The text is recorded when it is complete, under the id of the
        // announcement, which is why packetId is copied into the callback.
        channel_.receiver().addHandler(std::make_shared<ipc::string_data_receiver<IpcPacket>>(
            m.nameText(), m.value, [this, packetId, label](const std::string& text) { add(packetId, label + text); }));
        return;
      }
      add(packetId, m.type == IpcMessage::Ready      ? "ready"
                    : m.type == IpcMessage::Finished ? "finished"
                                                     : "type " + std::to_string(m.type));
    }));
  }
  ~Peer() {
    // Closed by hand, receiver first, because channel_ is declared before the lock and the lists
    // and so would be destroyed after them. A packet handled in between would reach members that
    // are gone.
    channel_.receiver().close();
    channel_.sender().close();
  }
  bool opened() const { return opened_; }
  IpcChannel::sender_type& sender() { return channel_.sender(); }

  // Takes a plain int so that tests can send types the manager does not know. The id can be
  // replaced to pose as another sender or as a chunk of a stream.
  bool send(int type, std::uint32_t value = 0, const std::string& id = kTestHandlerId) {
    return sender().sendMessage(id, [&](IpcMessage& m) {
      m.type = static_cast<std::int16_t>(type);
      m.value = value;
    });
  }
  // Sends only the announcement of a stream and none of its chunks, so the length can be one that
  // no text here has.
  bool announce(int type, std::uint32_t length, const std::string& name) {
    return sender().sendMessage(kTestHandlerId, [&](IpcMessage& m) {
      m.type = static_cast<std::int16_t>(type);
      m.value = length;
      m.setName(name);
    });
  }

  bool waitFor(std::size_t n) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, 5s, [&] { return events_.size() >= n; });
  }
  std::vector<std::string> events() {
    std::lock_guard lock(mutex_);
    return events_;
  }
  std::vector<std::string> ids() {
    std::lock_guard lock(mutex_);
    return ids_;
  }

 private:
  // Both lists grow under one lock, so entry n of ids_ belongs to entry n of events_.
  void add(const std::string& id, const std::string& event) {
    std::lock_guard lock(mutex_);
    ids_.push_back(id);
    events_.push_back(event);
    changed_.notify_all();
  }
  IpcChannel channel_;
  bool opened_ = false;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> events_;
  std::vector<std::string> ids_;
};

class MigrationShmIpcMgtTest : public ::testing::Test {
 protected:
  // The manager gets a bare pointer to callback_. This holds because managers are locals of the
  // test body and go before the fixture does.
  std::shared_ptr<MigrationShmIpcMgt> make() { return std::make_shared<MigrationShmIpcMgt>(&callback_, kTestHandlerId); }
  RecordingCallback callback_;
};

TEST_F(MigrationShmIpcMgtTest, OpensBothTopicsAndAnnouncesItself) {
  const std::string id = uniqueTopic("mgt");
  auto manager = make();
  manager->setIpcId(id);
  ASSERT_TRUE(manager->startIpc(testKey()));
  EXPECT_TRUE(manager->started());
  EXPECT_EQ(manager->sendTopic(), "P2O_" + id);
  EXPECT_EQ(manager->receiveTopic(), "O2P_" + id);
  EXPECT_TRUE(platform::shared_memory_exists("P2O_" + id + "_shm"));
  EXPECT_TRUE(platform::shared_memory_exists("O2P_" + id + "_shm"));
  // Built after the manager has started and announced itself, and still expected to see that ready
  // message first: it waits in the shared memory until someone reads it.
  Peer peer(id, testKey());
  ASSERT_TRUE(peer.opened());
  // Texts of 0, 4095 and 4096 bytes, and one with zero bytes inside.
  const std::string path(4095, 'p');
  const std::string key(4096, 'k');
  // Put together piece by piece, since a string made from a literal would end at the zero byte.
  std::string zeros = "a";
  zeros += '\0';
  zeros += "b";
  EXPECT_TRUE(manager->sendData(IpcMessage::DataKey, ""));
  EXPECT_TRUE(manager->sendData(IpcMessage::DataPath, path));
  EXPECT_TRUE(manager->sendData(IpcMessage::DataKey, key));
  EXPECT_TRUE(manager->sendData(IpcMessage::DataPath, zeros));
  EXPECT_TRUE(manager->sendFinished());
  ASSERT_TRUE(peer.waitFor(6));
  EXPECT_EQ(peer.events(), (std::vector<std::string>{"ready", "key ", "path " + path, "key " + key, "path " + zeros,
                                                     "finished"}));
  // The chunks travel under their stream's name, but each text is reported with the id of its
  // announcement, so the manager's own id is the only one seen.
  for (const std::string& packetId : peer.ids()) EXPECT_EQ(packetId, kTestHandlerId);
  manager->stopIpc();
  EXPECT_FALSE(manager->started());
  manager->stopIpc();  // a second stop does nothing
  EXPECT_FALSE(manager->sendFinished());
}

TEST_F(MigrationShmIpcMgtTest, AnEmptyIdUsesTheDefaultTopics) {
  auto manager = make();
  manager->setIpcId("");
  ASSERT_TRUE(manager->startIpc(testKey()));
  // These names are fixed, unlike those from uniqueTopic, so another run with an empty id would
  // use the same two topics.
  EXPECT_EQ(manager->sendTopic(), "P2O_shm");
  EXPECT_EQ(manager->receiveTopic(), "O2P_shm");
}

TEST_F(MigrationShmIpcMgtTest, StopWithoutAStartDoesNothing) {
  auto manager = make();
  manager->stopIpc();
  manager->stopIpc();
  EXPECT_FALSE(manager->started());
  EXPECT_FALSE(manager->sendData(IpcMessage::DataKey, "x"));
}

TEST_F(MigrationShmIpcMgtTest, RefusesAKeyThatIsNotThirtyTwoBytes) {
  // The lengths are none at all and one byte to either side of 32. A refused key must also leave
  // no send segment behind, which the last check of the loop looks for.
  for (const std::string& key : {std::string(), std::string(31, 'k'), std::string(33, 'k')}) {
    const std::string id = uniqueTopic("nokey");
    auto manager = make();
    manager->setIpcId(id);
    dvologger::testing::Capture capture;
    EXPECT_FALSE(manager->startIpc(key));
    EXPECT_TRUE(capture.contains("Migration open IPC channel failed!"));
    EXPECT_FALSE(platform::shared_memory_exists("P2O_" + id + "_shm"));
  }
}

TEST_F(MigrationShmIpcMgtTest, DispatchesThePeersMessages) {
  const std::string id = uniqueTopic("dispatch");
  auto manager = make();
  manager->setIpcId(id);
  ASSERT_TRUE(manager->startIpc(testKey()));
  Peer peer(id, testKey());
  ASSERT_TRUE(peer.send(IpcMessage::Ready));
  // Only the low 16 bits of a verdict count: 65536 is 0x10000 and arrives as 0, 65538 is 0x10002
  // and arrives as 2.
  for (std::uint32_t verdict : {0u, 1u, 2u, 65536u, 65538u}) ASSERT_TRUE(peer.send(IpcMessage::OrvialState, verdict));
  ASSERT_TRUE(peer.sender().sendString(kTestHandlerId, IpcMessage::DataKey, std::string(5000, 'K')));
  ASSERT_TRUE(peer.sender().sendString(kTestHandlerId, IpcMessage::DataPath, "/tmp/p2o_migration"));
  ASSERT_TRUE(peer.sender().sendString(kTestHandlerId, IpcMessage::DataPath, ""));
  ASSERT_TRUE(peer.send(IpcMessage::Finished));
  // One ready, five verdicts, three texts and one finished make 10. The events are compared in the
  // order of sending, so the long key must not be overtaken by the messages after it.
  ASSERT_TRUE(callback_.waitFor(10));
  EXPECT_EQ(callback_.events(),
            (std::vector<std::string>{"ready", "state 0", "state 1", "state 2", "state 0", "state 2",
                                      "key " + std::string(5000, 'K'), "path /tmp/p2o_migration", "path ",
                                      "finished"}));
}

// What the peer might send that must not reach the run: each case is followed
// by a Finished message, which must be the only thing that arrives.
TEST_F(MigrationShmIpcMgtTest, DropsWhatIsNotAWellFormedMessageOfTheAgreedSender) {
  // A well-formed stream name that no announcement has opened, so a case fails only for the reason
  // in its label.
  const std::string name = "11111111-2222-4333-8444-555555555555";
  struct Case {
    const char* name;
    std::function<bool(Peer&)> send;
  };
  const Case cases[] = {
      {"another sender", [](Peer& p) { return p.send(IpcMessage::OrvialState, 0, "99999999-8888-4777-8666-555555555555"); }},
      {"chunk of no open stream", [&](Peer& p) { return p.send(IpcMessage::OrvialState, 0, name); }},
      {"stream over the cap",
       [&](Peer& p) { return p.announce(IpcMessage::DataKey, MigrationShmIpcMgt::kMaxStreamLength + 1, name); }},
      {"stream of 4 GiB", [&](Peer& p) { return p.announce(IpcMessage::DataKey, 0xFFFFFFFFu, name); }},
      {"stream name not a uuid", [](Peer& p) { return p.announce(IpcMessage::DataPath, 3, "short"); }},
      {"stream named like the handler", [](Peer& p) { return p.announce(IpcMessage::DataPath, 3, kTestHandlerId); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case has its own callback, so nothing carries over. It is declared before the manager,
    // which points to it, and is therefore destroyed after it.
    RecordingCallback callback;
    const std::string id = uniqueTopic("drop");
    auto manager = std::make_shared<MigrationShmIpcMgt>(&callback, kTestHandlerId);
    manager->setIpcId(id);
    ASSERT_TRUE(manager->startIpc(testKey()));
    Peer peer(id, testKey());
    ASSERT_TRUE(c.send(peer));
    ASSERT_TRUE(peer.send(IpcMessage::Finished));
    // Waiting for one event is enough: a bad message that got through would come before Finished
    // and be the first entry, and the comparison would fail.
    ASSERT_TRUE(callback.waitFor(1));
    EXPECT_EQ(callback.events(), std::vector<std::string>{"finished"});
  }
}

TEST_F(MigrationShmIpcMgtTest, AMessageOfUnknownTypeFromTheAgreedSenderIsReported) {
  // A negative type, a small one and 32767, the largest the 16-bit field holds. Unlike the dropped
  // messages above, these come under the agreed id and are passed on as unknown, so two events are
  // expected.
  for (const std::int16_t type : {std::int16_t{-1}, std::int16_t{5}, std::int16_t{0x7FFF}}) {
    SCOPED_TRACE(type);
    RecordingCallback callback;
    const std::string id = uniqueTopic("unknown");
    auto manager = std::make_shared<MigrationShmIpcMgt>(&callback, kTestHandlerId);
    manager->setIpcId(id);
    ASSERT_TRUE(manager->startIpc(testKey()));
    Peer peer(id, testKey());
    ASSERT_TRUE(peer.send(type));
    ASSERT_TRUE(peer.send(IpcMessage::Finished));
    ASSERT_TRUE(callback.waitFor(2));
    EXPECT_EQ(callback.events(), (std::vector<std::string>{"unknown", "finished"}));
  }
}

// A verdict enciphered under another key (a peer of another account) does not
// decipher into a known message: it is no verdict, only an unknown message.
TEST_F(MigrationShmIpcMgtTest, AVerdictUnderAnotherKeyIsNoVerdict) {
  RecordingCallback callback;
  const std::string id = uniqueTopic("otherkey");
  auto manager = std::make_shared<MigrationShmIpcMgt>(&callback, kTestHandlerId);
  manager->setIpcId(id);
  ASSERT_TRUE(manager->startIpc(testKey()));
  Peer peer(id, testKey());
  // A second sender on the peer's topic, because the peer's own one already enciphers with the
  // right key. It uses the agreed id, so its message is reported as unknown and not dropped like
  // one from another sender.
  ipc::send_endpoint<IpcMessage, 50, 4096> other;
  ASSERT_TRUE(other.open(peer.sender().topic()) && other.enableEncryption(crypto::encodeKeyText(testKey(9))) &&
              other.sendMessage(kTestHandlerId, [](IpcMessage& m) { m.type = IpcMessage::OrvialState; }));
  ASSERT_TRUE(peer.send(IpcMessage::Finished));
  ASSERT_TRUE(callback.waitFor(2));
  EXPECT_EQ(callback.events(), (std::vector<std::string>{"unknown", "finished"}));
}

TEST_F(MigrationShmIpcMgtTest, StreamsAreOpenOnceAndAtMostAFew) {
  const std::string id = uniqueTopic("streams");
  auto manager = make();
  manager->setIpcId(id);
  ASSERT_TRUE(manager->startIpc(testKey()));
  Peer peer(id, testKey());
  const std::string name = "11111111-2222-4333-8444-555555555555";
  ASSERT_TRUE(peer.announce(IpcMessage::DataKey, 2, name));
  ASSERT_TRUE(peer.announce(IpcMessage::DataPath, 2, name));  // same name again: refused
  // Ten more streams with names of their own, ending in 10 to 19 so that each keeps the length of
  // a uuid. No chunk is sent for them, so whether accepted or refused they add no event.
  for (int i = 0; i < 10; ++i) {
    ASSERT_TRUE(peer.announce(IpcMessage::DataPath, 1, "11111111-2222-4333-8444-5555555555" + std::to_string(10 + i)));
  }
  // The first stream completes as a key; the refused second one changes nothing.
  ASSERT_TRUE(peer.sender().sendMessage(name, [](IpcMessage& m) {
    // A chunk is raw text laid over the message from its first byte. Three bytes are copied, "ok"
    // and its closing zero, while the announced length of 2 makes the text end after "ok".
    std::memcpy(&m, "ok", 3);
  }));
  ASSERT_TRUE(peer.send(IpcMessage::Finished));
  ASSERT_TRUE(callback_.waitFor(2));
  // The label shows which announcement holds the name: had the refused second one replaced the
  // first, the text would have arrived as a path.
  EXPECT_EQ(callback_.events(), (std::vector<std::string>{"key ok", "finished"}));
}

TEST_F(MigrationShmIpcMgtTest, APacketWaitingBeforeTheStartIsDeciphered) {
  const std::string id = uniqueTopic("early");
  // The peer comes first here, so its verdict lies in the topic before the manager exists. The
  // manager must have its deciphering in place before it reads the first packet, or this would
  // arrive as unknown.
  Peer peer(id, testKey());
  ASSERT_TRUE(peer.send(IpcMessage::OrvialState, IpcMessage::VerifyDataFail));
  auto manager = make();
  manager->setIpcId(id);
  ASSERT_TRUE(manager->startIpc(testKey()));
  ASSERT_TRUE(callback_.waitFor(1));
  EXPECT_EQ(callback_.events(), std::vector<std::string>{"state 2"});
}

TEST_F(MigrationShmIpcMgtTest, TheKeyIsNeverLogged) {
  const std::string id = uniqueTopic("nolog");
  dvologger::testing::Capture capture;
  {
    // Manager and peer live in an inner block, so lines written while they shut down are captured
    // and searched as well.
    auto manager = make();
    manager->setIpcId(id);
    ASSERT_TRUE(manager->startIpc(testKey()));
    Peer peer(id, testKey());
    ASSERT_TRUE(manager->sendData(IpcMessage::DataKey, "data key text"));
    // Two events, ready and the key, show that the data has gone all the way through, so the lines
    // logged while sending it are among those searched.
    ASSERT_TRUE(peer.waitFor(2));
  }
  const std::string keyText = crypto::encodeKeyText(testKey());
  for (const auto& record : capture.records()) {
    EXPECT_EQ(record.text.find(keyText), std::string::npos);
    EXPECT_EQ(record.text.find("data key text"), std::string::npos);
  }
}

}  // namespace
}  // namespace migration::testing
