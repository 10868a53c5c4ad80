/*
 * Runs CSecureIPCClient against the fixture's server over a real shared area, on a clock that the
 * tests move by hand. The client connects through its transport, picks its cipher key once the
 * server's answer has named a version, and from then on turns messages into JSON and enciphers
 * them; records from the server take the reverse path to the listener. ServerStep and ClientCycle
 * have to alternate, since each side sees only what the other has already put into the area. There
 * is one client instance at a time, so each test must destroy its own before the next one starts.
 */
#include "headset/plugin/CallControlPluginLibrary/secure_ipc/secure_ipc_client.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "headset/plugin/CallControlPluginLibrary/secure_ipc/cryptor.h"
#include "headset/plugin/CallControlPluginLibrary/secure_ipc/json_message_util.h"
#include "headset/plugin/CallControlPluginLibrary/secure_ipc/tests/transport_fixture.h"

// A namespace of its own keeps the using-directives below out of the test
// files compiled in one batch with this one.
namespace secure_ipc_test::client_test {
namespace {

using namespace ostrel_sdk::internal::secure_ipc;
using namespace ostrel_sdk::internal::secure_ipc_client;

// The lock lets callbacks arrive on another thread than the test's. States and Messages return
// copies, so the test can inspect them while more callbacks come in.
class RecordListener : public ISecureIPCClientListener {
 public:
  void OnConnectionStateChanged(bool connected) override {
    std::lock_guard<std::mutex> lock(mutex_);
    states.push_back(connected);
  }
  void OnMessageReceived(const CIPCMessage& message) override {
    std::lock_guard<std::mutex> lock(mutex_);
    messages.push_back(message);
  }
  std::vector<bool> States() {
    std::lock_guard<std::mutex> lock(mutex_);
    return states;
  }
  std::vector<CIPCMessage> Messages() {
    std::lock_guard<std::mutex> lock(mutex_);
    return messages;
  }
  void Clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    states.clear();
    messages.clear();
  }

 private:
  std::mutex mutex_;
  std::vector<bool> states;
  std::vector<CIPCMessage> messages;
};

class SecureIPCClientTest : public TransportTest {
 protected:
  ~SecureIPCClientTest() override {
    // GetInstance hands out the same object until it is destroyed. An instance left over would go
    // to the next test with pointers to this test's listener, log and clock, so it must go before
    // those members do.
    if (client_) client_->DestroyInstance();
  }
  // An empty `b` stands for an installation without the second key constant, which a version 1.0
  // server needs.
  SecureIPCClientConfig Config(const std::string& b = kKeyB) {
    SecureIPCClientConfig c;
    c.settings.serverId = kServerId;
    c.settings.keyConstantA = kKeyA;
    c.settings.keyConstantB = b;
    c.areaName = area_;
    c.lockName = lock_;
    c.clock = &clock_;
    return c;
  }
  void MakeClient(const SecureIPCClientConfig& c) {
    client_ = CSecureIPCClient::GetInstance(&listener_, &log_, &executor_, c);
    // A failed ASSERT in a helper leaves the helper but not the calling test, which then goes on
    // with a client that is not connected.
    ASSERT_TRUE(client_->Connect());
  }
  // The cast is unchecked and the pointer is not owned. It may be used after Connect has made the
  // transport and before DestroyInstance drops it.
  sm::CSharedMemIPCClient* Raw() { return static_cast<sm::CSharedMemIPCClient*>(client_->Transport().get()); }
  // Lets the transport run one cycle. The count is read first; the clock then moves only when the
  // transport is waiting on it, because time that passes before the wait begins would not wake it.
  // Waiting for done + 1 makes sure the cycle has finished: from a count of 3, the helper returns
  // when it reaches 4.
  void ClientCycle() {
    const std::uint64_t done = Raw()->Cycles();
    ASSERT_TRUE(clock_.await_blocked(1));
    clock_.advance(std::chrono::milliseconds(800));
    ASSERT_TRUE(Raw()->WaitCycles(done + 1));
  }
  // The first step lets the server put its heartbeat and waiting records into the area, the cycle
  // reads them and writes the client's own, and the second step lets the server read those.
  void ClientRound() {
    ServerStep();
    ClientCycle();
    ServerStep();
  }
  // The round carries the request to the server and leaves the answer in the area; the extra cycle
  // reads that answer.
  void ClientConnect() {
    ClientRound();
    ClientCycle();
  }
  static CIPCMessage Incoming(const std::string& id) {
    CIPCMessage m;
    m.messageId = MSG_INCOMING_CALL;
    m.callId = id;
    return m;
  }

  RecordListener listener_;
  std::shared_ptr<CSecureIPCClient> client_;
};

TEST_F(SecureIPCClientTest, OneInstanceUntilDestroyedThenANewIdentity) {
  auto first = CSecureIPCClient::GetInstance(&listener_, &log_, &executor_, Config());
  // The null arguments have no effect, since the existing instance is returned; the log check
  // after DestroyInstance shows that the first logger is still in use.
  auto second = CSecureIPCClient::GetInstance(nullptr, nullptr, nullptr, Config());
  EXPECT_EQ(first, second);
  const std::vector<std::uint8_t> id = first->ClientId();
  ASSERT_EQ(id.size(), 16u);
  // The two masks test the marks of a random (version 4) UUID: the high half of byte 6 is 4, and
  // the top two bits of byte 8 are 10, so that byte lies between 0x80 and 0xBF.
  EXPECT_EQ(id[6] & 0xF0, 0x40);
  EXPECT_EQ(id[8] & 0xC0, 0x80);
  first->DestroyInstance();
  EXPECT_TRUE(log_.Has("[CSecureIPCClient] DestroyInstance completed"));
  first->SendMessage(Incoming("1"));  // no transport: refused, no crash
  EXPECT_FALSE(first->Connect());
  auto third = CSecureIPCClient::GetInstance(&listener_, &log_, &executor_, Config());
  // `first` still holds the old object, so the new one cannot sit at the same address and the
  // pointers can be compared.
  EXPECT_NE(third, first);
  EXPECT_NE(third->ClientId(), id);
  third->DestroyInstance();
}

TEST_F(SecureIPCClientTest, WithoutKeyConstantATheLinkDoesNotStart) {
  auto c = Config();
  c.settings.keyConstantA.clear();
  // MakeClient cannot be used here because it asserts that Connect succeeds.
  client_ = CSecureIPCClient::GetInstance(&listener_, &log_, &executor_, c);
  EXPECT_FALSE(client_->Connect());
  EXPECT_TRUE(log_.Has("[CSecureIPCClient] key_constant_a is not configured: the link is not started"));
}

TEST_F(SecureIPCClientTest, EnciphersWithTheKeyOfTheAnsweringVersion) {
  for (const bool v1 : {false, true}) {
    auto o = ServerOptions();
    o.answerVersion1 = v1;
    StartServer(o);
    MakeClient(Config());
    // Before an answer the version, and with it the key, is unknown. The message is refused rather
    // than kept for later, which is why the server ends up with one message and not two.
    client_->SendMessage(Incoming("early"));
    EXPECT_TRUE(log_.Has("Ignoring message since no valid encryptor engine found"));
    ClientConnect();
    EXPECT_EQ(listener_.States().back(), true);
    client_->SendMessage(Incoming("5"));
    ClientRound();
    // The server deciphers with its own key of that version.
    const auto messages = server_->Messages();
    ASSERT_EQ(messages.size(), 1u) << v1;
    EXPECT_EQ(messages[0], "{\n    \"MessageId\": \"MSG_INCOMING_CALL\",\n    \"CallId\": \"5\"\n}\n");
    // And the record's bytes are the cipher text of that key.
    const auto records = server_->ReceivedRecords();
    // A version 1.0 key comes from the two constants alone, hence the empty input; a version 2.0
    // key mixes the client id into constant A.
    const std::vector<std::uint8_t> input = v1 ? std::vector<std::uint8_t>{} : client_->ClientId();
    CCryptor expected(input, nullptr, kKeyA, kKeyB);
    const std::vector<std::uint8_t> plain(messages[0].begin(), messages[0].end());
    const std::vector<std::uint8_t> sealed = expected.Encrypt(plain);
    // The connection request is among the received records too, so the message is the last one.
    EXPECT_EQ(records.back().data, std::string(sealed.begin(), sealed.end()));

    // A message from the server reaches the listener as a record.
    CJsonMessageUtil util(nullptr);
    CIPCMessage accept;
    accept.messageId = MSG_HS_ACCEPT_CALL;
    accept.callId = "5";
    ASSERT_TRUE(server_->SendJson(util.MessageToJsonStr(accept)));
    ClientRound();
    ClientCycle();
    ASSERT_EQ(listener_.Messages().size(), 1u);
    EXPECT_EQ(listener_.Messages()[0].messageId, MSG_HS_ACCEPT_CALL);
    EXPECT_EQ(listener_.Messages()[0].callId, "5");
    // The instance must be destroyed before the second pass, or GetInstance would return it again
    // with its old key. Clearing the listener lets the message count start from zero.
    client_->DestroyInstance();
    client_.reset();
    server_.reset();
    listener_.Clear();
  }
  // Nothing of the texts or keys reached the log.
  EXPECT_FALSE(log_.Contains("early"));
  EXPECT_FALSE(log_.Contains(kKeyA));
}

TEST_F(SecureIPCClientTest, AVersion1AnswerWithoutConstantBIsRefused) {
  auto o = ServerOptions();
  o.answerVersion1 = true;
  StartServer(o);
  MakeClient(Config(""));
  ClientConnect();
  // The transport did get an answer, but without a key the client reports the link as not
  // connected, and it never reported true before that.
  EXPECT_EQ(listener_.States(), std::vector<bool>{false});
  EXPECT_TRUE(log_.Has("[CSecureIPCClient] version 1.0 server refused: key_constant_b is not configured"));
  client_->SendMessage(Incoming("5"));
  EXPECT_TRUE(log_.Has("Ignoring message since no valid encryptor engine found"));
}

// Deciphering works on any bytes, so garbled data comes out as garbled text and is caught when it
// is read as JSON. The second half checks that a new answer replaces the key: the first link uses
// the client id, the next one the two constants.
TEST_F(SecureIPCClientTest, ANewConnectionReplacesTheCipherAndGarbageIsDropped) {
  StartServer();
  MakeClient(Config());
  ClientConnect();
  // Garbled cipher text and a non-JSON text: id 0, delivered, nothing breaks.
  ASSERT_TRUE(server_->SendRaw("\x01\x02garbage", std::nullopt, std::nullopt, false));
  ASSERT_TRUE(server_->SendRaw("not json at all", std::nullopt, std::nullopt, true));
  ClientRound();
  ClientCycle();
  ASSERT_EQ(listener_.Messages().size(), 2u);
  EXPECT_EQ(listener_.Messages()[0].messageId, 0);
  EXPECT_EQ(listener_.Messages()[1].messageId, 0);
  // The server drops and takes the link again, now as version 1.0.
  server_->SetAnswerVersion1(true);
  ASSERT_TRUE(server_->SendPlain("Connection Disconnected"));
  ClientRound();  // notice read; new request queued
  ClientConnect();
  EXPECT_EQ(listener_.States(), (std::vector<bool>{true, false, true}));
  client_->SendMessage(Incoming("9"));
  ClientRound();
  const auto messages = server_->Messages();
  ASSERT_FALSE(messages.empty());
  // The server deciphers with its version 1.0 key, so the call id is readable only if the client
  // has switched keys as well.
  EXPECT_NE(messages.back().find("\"9\""), std::string::npos);
}

}  // namespace
}  // namespace secure_ipc_test::client_test
