/*
 * Checks the two halves of the SDK path together: CSDKEventHandler takes messages and link changes
 * in, and CSoftphoneEventHandlerSDK sends softphone events out through a fake client that stores
 * them. The fixture joins the halves with two callbacks, so a link change or login status fed to
 * one alters what the other will send. Call events need the link up and a login status of true, so
 * the tests raise those first and then break them one at a time. Listener calls land in a journal
 * of strings and log lines in a recorder, and these are compared with the ids of the sent
 * messages. The later tests cover the mapping of incoming ids to listener calls, the parsing of
 * headset ids, and the logger and task adapters.
 */
#include "headset/plugin/CallControlPluginLibrary/sdk_event_handlers.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "headset/plugin/CallControlPluginLibrary/task_executor.h"
#include "headset/plugin/tests/library_fakes.h"

// A namespace of its own keeps the using-directives below out of the test
// files compiled in one batch with this one.
namespace sdk_handlers_test {
namespace {

using namespace library_test;
using namespace ostrel_sdk::internal::secure_ipc;
using zoduzozud::CSDKEventHandler;
using zoduzozud::CSoftphoneEventHandlerSDK;

// Keeps a copy of each outgoing message in sending order. Connect reports success but raises no
// link event; a test raises that itself through events.OnConnectionStateChanged.
class FakeClient : public ostrel_sdk::internal::secure_ipc_client::ISecureIPCClient {
 public:
  bool Connect() override { return true; }
  void SendMessage(const CIPCMessage& m) override { sent.push_back(m); }
  void Disconnect() override {}
  void DestroyInstance() override {}
  // Reduces the stored messages to their ids, so one comparison checks order and count together
  // and an unexpected extra message fails it.
  std::vector<std::int32_t> Ids() const {
    std::vector<std::int32_t> ids;
    for (const auto& m : sent) ids.push_back(m.messageId);
    return ids;
  }
  std::vector<CIPCMessage> sent;
};

// The two handlers wired as the call-control interface wires them.
class SdkHandlersTest : public ::testing::Test {
 protected:
  // The handler has to exist before the lambdas are made, because each captures a copy of the
  // shared_ptr at that moment. Those copies also keep the handler alive as long as events holds
  // the callbacks.
  SdkHandlersTest() {
    handler = std::make_shared<CSoftphoneEventHandlerSDK>(client, &log, &listener);
    events.SetSdkConnectionCallback([h = handler](bool c) { h->OnSdkConnection(c); });
    events.SetServerConnectionCallback([h = handler](bool s) { h->SetLoggedIn(s); });
  }
  // Plays the other side's answer to a login. The status reaches the sending handler through the
  // server callback; in the journal true shows as "LoginStatusChanged 2" and false as
  // "LoginStatusChanged 0".
  void LoginStatus(bool status) {
    CIPCMessage m;
    m.messageId = MSG_SP_LOGIN_STATUS;
    m.status = status;
    events.OnMessageReceived(m);
  }
  // Brings up the link, sends the name and confirms the login, in that order. The sent messages
  // and the journal are then emptied so a test sees just what follows, but the log keeps its login
  // lines.
  void LogIn() {
    events.OnConnectionStateChanged(true);
    handler->SendLoginEvent("Parlune", "brand", "1.0");
    LoginStatus(true);
    client->sent.clear();
    journal.clear();
  }

  // Declaration order matters: listener is built from journal, and events is given the addresses
  // of log and listener, so these three have to come first.
  Journal journal;
  RecordingLogger log;
  RecordingListener listener{journal};
  std::shared_ptr<FakeClient> client = std::make_shared<FakeClient>();
  std::shared_ptr<CSoftphoneEventHandlerSDK> handler;
  CSDKEventHandler events{&log, &listener};
};

TEST_F(SdkHandlersTest, LoginWaitsForTheLinkAndIsSentWhenItComesUp) {
  handler->SendLoginEvent("Parlune", "brand", "1.0");
  EXPECT_EQ(journal, Journal{"LoginStatusChanged 3"});
  EXPECT_TRUE(log.Has(1, "Ignore login event, waiting for connection with Sdk"));
  EXPECT_TRUE(client->sent.empty());
  // No second SendLoginEvent is made here. The link coming up is enough to send the login that was
  // held back, with the name given earlier.
  events.OnConnectionStateChanged(true);
  ASSERT_EQ(client->Ids(), std::vector<std::int32_t>{MSG_SP_LOGIN});
  EXPECT_EQ(client->sent[0].softphoneName, "Parlune");
  EXPECT_TRUE(client->sent[0].offhookSupport);
  EXPECT_TRUE(client->sent[0].redialSupport);
  EXPECT_TRUE(log.Has(1, "Sdk connection established. So sending login event"));
  EXPECT_TRUE(log.Has(1, "[CSDKEventHandler] SdkConnectionCallback calling"));
}

TEST_F(SdkHandlersTest, CallEventsFlowOnlyWhileLoggedIn) {
  events.OnConnectionStateChanged(true);
  handler->SendLoginEvent("Parlune", "b", "v");
  // The login message is out but no status has come back, so this call is dropped and not queued:
  // after the status arrives, the first call message carries id 5, not 4.
  handler->SendIncomingCall("4");
  EXPECT_EQ(client->Ids(), std::vector<std::int32_t>{MSG_SP_LOGIN}) << "no login status yet";
  LoginStatus(true);
  EXPECT_EQ(journal.back(), "LoginStatusChanged 2");
  handler->SendIncomingCall("5");
  handler->SendOutgoingCall("6");
  handler->SendActiveCall("5");
  handler->SendHoldCall("5");
  handler->SendEndCall("5");
  handler->SendMuteStatus(true);
  handler->SendActiveDeviceChanged(true, "dev-1");
  handler->RequestSystemInformation();
  EXPECT_EQ(client->Ids(), (std::vector<std::int32_t>{MSG_SP_LOGIN, MSG_INCOMING_CALL, MSG_OUTGOING_CALL,
                                                      MSG_ACTIVE_CALL, MSG_HOLD_CALL, MSG_END_CALL, MSG_SP_MUTE,
                                                      MSG_SP_ACTIVE_DEVICE_CHANGED, MSG_SYSTEM_INFO}));
  // Index 0 is the login message, so the events start at 1: the incoming call is 1, the mute is 6
  // and the device change is 7.
  EXPECT_EQ(client->sent[1].callId, "5");
  EXPECT_TRUE(client->sent[6].muteStatus);
  EXPECT_EQ(client->sent[7].deviceDetails.deviceInstanceId, "dev-1");
  EXPECT_TRUE(client->sent[7].supportedDevice);
  handler->SendLoginEvent("again", "", "");
  EXPECT_TRUE(log.Has(3, "SendLoginEvent: Already logged in, so ignoring"));
}

TEST_F(SdkHandlersTest, ALinkDropEndsTheLoginAndTheNameIsSentAgain) {
  LogIn();
  events.OnConnectionStateChanged(false);
  // LogIn emptied the journal, so the exact comparison also shows that the drop causes one
  // listener call and no more.
  EXPECT_EQ(journal, Journal{"LoginStatusChanged 3"});
  handler->SendIncomingCall("7");
  handler->SendActiveDeviceChanged(true, "d");
  handler->RequestSystemInformation();
  EXPECT_TRUE(client->sent.empty());
  EXPECT_TRUE(log.Has(1, "Ignored ActiveDeviceChanged event, waiting for sdk login"));
  EXPECT_TRUE(log.Has(1, "Ignore system info event, waiting for connection with Sdk"));
  // A drop clears the login but keeps the name, so the new link sends the login by itself. The
  // earlier true status does not carry over, which is why the next call is still held back until
  // LoginStatus(true).
  events.OnConnectionStateChanged(true);
  ASSERT_EQ(client->Ids(), std::vector<std::int32_t>{MSG_SP_LOGIN});
  EXPECT_EQ(client->sent[0].softphoneName, "Parlune");
  handler->SendIncomingCall("7");
  EXPECT_EQ(client->sent.size(), 1u) << "until a new login status";
  LoginStatus(true);
  handler->SendIncomingCall("7");
  EXPECT_EQ(client->sent.back().messageId, MSG_INCOMING_CALL);
}

TEST_F(SdkHandlersTest, LogoutAndReset) {
  LogIn();
  handler->SendLogoutEvent();
  // Sending the logout does not yet stop call events: call 8 still goes out after it. The status
  // of false that follows is what stops call 9.
  handler->SendIncomingCall("8");
  EXPECT_EQ(client->Ids(), (std::vector<std::int32_t>{MSG_SP_LOG_OUT, MSG_INCOMING_CALL}));
  LoginStatus(false);
  EXPECT_EQ(journal.back(), "LoginStatusChanged 0");
  handler->SendIncomingCall("9");
  EXPECT_EQ(client->sent.size(), 2u);
  events.OnConnectionStateChanged(false);
  events.OnConnectionStateChanged(true);
  EXPECT_EQ(client->sent.size(), 2u) << "the name was emptied by the logout";
  // Raises the login status again, so that the dropped call 10 below can be put down to the reset
  // and not to the earlier logout.
  LoginStatus(true);
  handler->ResetSoftphoneHandler();
  handler->SendIncomingCall("10");
  EXPECT_EQ(client->sent.size(), 2u);
  EXPECT_TRUE(log.Has(1, "ResetSoftphoneEventHandlerSDK"));
}

TEST_F(SdkHandlersTest, DispatchesEveryIncomingId) {
  // Fills every group of fields whatever the id, so each row shows which one the dispatcher picks:
  // "c1" for call events, "inst" for headset events, and the product name and version for system
  // information.
  auto msg = [](std::int32_t id) {
    CIPCMessage m;
    m.messageId = id;
    m.callId = "c1";
    m.muteStatus = true;
    m.deviceDetails = {"inst", "sn", "Name", "path", "166", "1234"};
    m.productDetails = {"Ulkora Connect", "4.6"};
    return m;
  };
  // An empty call expects an untouched journal, while an empty line just skips the log check, as
  // in the resume row. MSG_ACTIVE_CALL is an id this side sends, so receiving it counts as
  // unknown, like 0 and 99.
  const struct {
    std::int32_t id;
    std::string call;  // "" for none
    std::string line;
  } cases[] = {
      {MSG_HS_ACCEPT_CALL, "AcceptCall c1", "Processing Accept call event"},
      {MSG_HS_END_CALL, "EndCall c1", "Processing End call event"},
      {MSG_HS_RESUME_CALL, "ResumeCall c1", ""},
      {MSG_HS_REJECT_CALL, "RejectCall c1", "Processing Drop event"},
      {MSG_HS_HOLD_CALL, "HoldCall c1", "Processing Hold call event"},
      {MSG_HS_CALL_MUTE, "SetMuteStatus 1", "Processing Mute/Unmute event"},
      {MSG_HS_REDIAL, "Redial", "Processing Redial event"},
      {MSG_HS_AVAILABLE, "HeadsetAdded inst", "Processing HS Available event"},
      {MSG_HS_REMOVED, "HeadsetRemoved inst", "Processing HS Removed event"},
      {MSG_HS_CONNECTED, "HeadsetActive inst", "Processing HS Connected event"},
      {MSG_HS_DISCONNECTED, "HeadsetInactive inst", "Processing HS Disconnected event"},
      {MSG_HS_OFFHOOK, "OffHook inst", "Processing OffHook event"},
      {MSG_SYSTEM_INFO, "ProductInfo Ulkora Connect 4.6", "Processing System Info event"},
      {MSG_ACTIVE_CALL, "", "No known Events"},
      {0, "", "No known Events"},
      {99, "", "No known Events"},
  };
  for (const auto& c : cases) {
    journal.clear();
    log.lines.clear();
    events.OnMessageReceived(msg(c.id));
    EXPECT_EQ(journal, c.call.empty() ? Journal{} : Journal{c.call}) << c.id;
    if (!c.line.empty()) {
      EXPECT_TRUE(log.Has(1, c.line)) << c.id;
    }
  }
}

TEST_F(SdkHandlersTest, HeadsetIdsAreDecimalOrZero) {
  // The journal holds the instance id of an added headset and no more, so this listener keeps the
  // whole HeadsetInfo to let the parsed numbers be checked.
  struct Capture : RecordingListener {
    using RecordingListener::RecordingListener;
    void HeadsetAdded(const zoduzozud::HeadsetInfo& i) override { infos.push_back(i); }
    std::vector<zoduzozud::HeadsetInfo> infos;
  };
  Journal j;
  Capture capture(j);
  RecordingLogger l;
  CSDKEventHandler e(&l, &capture);
  // The whole text has to be a decimal number that fits 32 bits. "-3" gives -3, while "12ab", "
  // 5", "5 ", the empty text and 99999999999 give 0 with a warning. A plain "0" also gives 0, so
  // the warning is what tells bad input from a real zero.
  const struct {
    std::string pid, vid;
    std::int32_t wantPid, wantVid;
    bool warned;
  } cases[] = {
      {"166", "1234", 166, 1234, false}, {"", "1", 0, 1, true},         {"12ab", "7", 0, 7, true},
      {"-3", "0", -3, 0, false},         {"99999999999", "1", 0, 1, true}, {" 5", "5 ", 0, 0, true},
  };
  for (const auto& c : cases) {
    capture.infos.clear();
    l.lines.clear();
    CIPCMessage m;
    m.messageId = MSG_HS_AVAILABLE;
    m.deviceDetails = {"inst", "sn", "Name", "path", c.pid, c.vid};
    e.OnMessageReceived(m);
    ASSERT_EQ(capture.infos.size(), 1u);
    EXPECT_EQ(capture.infos[0].pid, c.wantPid) << c.pid;
    EXPECT_EQ(capture.infos[0].vid, c.wantVid) << c.vid;
    EXPECT_EQ(capture.infos[0].deviceName, "Name");
    EXPECT_EQ(capture.infos[0].serialNo, "sn");
    bool warned = false;
    // A line of level 0 counts as the warning, whichever of the two ids caused it.
    for (const auto& line : l.lines) warned = warned || line.first == 0;
    EXPECT_EQ(warned, c.warned) << c.pid << "/" << c.vid;
  }
}

// Levels outside the known range are logged as 3, so both 7 and -1 arrive as 3, while 2 passes
// unchanged. The second half first removes an executor that may already exist, so that the post
// finds none.
TEST(SecureIPCAdapters, LevelsAndAMissingExecutor) {
  RecordingLogger log;
  zoduzozud::CSecureIPCLogger adapter(&log);
  adapter.Log(7, "seven");
  adapter.Log(2, "two");
  adapter.Log(-1, "minus");
  EXPECT_TRUE(log.Has(3, "seven"));
  EXPECT_TRUE(log.Has(2, "two"));
  EXPECT_TRUE(log.Has(3, "minus"));
  // No executor: the task is dropped, nothing runs, nothing breaks.
  if (auto e = ccpluginlibrary::CTaskExecutor::GetInstance()) e->DestroyInstance();
  bool ran = false;
  zoduzozud::CSecureIPCTaskExecutor().Post([&ran] { ran = true; });
  EXPECT_FALSE(ran);
}

}  // namespace
}  // namespace sdk_handlers_test
