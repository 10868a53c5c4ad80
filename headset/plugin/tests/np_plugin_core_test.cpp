// The plug-in core between a scripted host and a recording softphone event
// handler.
#include "headset/plugin/np_plugin_core.h"

#include <gtest/gtest.h>

#include "headset/plugin/plugin_log.h"
#include "headset/plugin/plugin_main.h"
#include "headset/plugin/tests/fake_host.h"
#include "headset/plugin/tests/support.h"

namespace {

using plugin_test::Call;
using plugin_test::FakeGetAccessoryAPI;
using plugin_test::FakeHost;
using plugin_test::RecordingHandler;
using Calls = std::vector<std::string>;

// Calls the core's event methods as the host would and compares what reaches the softphone event
// handler, as text lines in order. The fixture wires the fake host in as logger and call-control
// interface, and MakeCore then builds the core on top. Tests script the host's calls and mute
// state before an event, because the core asks the host for them while handling it. Take hands
// over the recorded lines and empties the recorder, so each check sees only what was sent since
// the last.
SoftphoneCallInfo Info(std::int32_t id, std::int32_t state = 9) {
  SoftphoneCallInfo i;
  i.callId = id;
  i.state = state;
  return i;
}

class PluginCoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The fake host is one object shared by all tests, so it is reset before and after each.
    host.Reset();
    ASSERT_EQ(InitPluginLogger(&FakeGetAccessoryAPI), 0);
    AccessoryCallControlApi api{};
    FakeGetAccessoryAPI(AccessoryApiId{ACCESSORY_CALL_CONTROL, 1, 0}, &api);
    SetHostCallControlApi(api);
    control = CPluginMain::GetInstance();
  }
  void TearDown() override {
    // The core goes first and the logger is cleared only later, since the core's destructor still
    // writes a line. The fixture's own reference to the main object is dropped before
    // DestroyInstance.
    core.reset();
    control.reset();
    CPluginMain::DestroyInstance();
    // An empty table replaces the fake one, so the next test does not inherit it.
    SetHostCallControlApi(AccessoryCallControlApi{});
    ClearPluginLogger();
    host.Reset();
  }
  void MakeCore(bool withHandler = true) {
    auto handler = withHandler ? recorder : nullptr;
    // Must be set before the core is built, as the core asks for its library interface and event
    // handler during construction.
    host.create = [handler](auto*, auto*) { return new plugin_test::StubInterface(handler); };
    core = std::make_shared<CNPPluginCore>(control);
    // Throws away whatever construction sent, so a test starts from an empty record.
    recorder->Take();
  }
  FakeHost& host = FakeHost::Get();
  std::shared_ptr<CPluginMain> control;
  std::shared_ptr<RecordingHandler> recorder = std::make_shared<RecordingHandler>();
  std::shared_ptr<CNPPluginCore> core;
};

TEST_F(PluginCoreTest, ConnectedCallsAreSentOnceUntilHeldOrEnded) {
  MakeCore();
  core->onConnected(Info(5), {});
  core->onConnected(Info(5), {});
  EXPECT_TRUE(host.Logged("Ignoring connectCall(5) as it duplicate"));
  core->onHold(Info(5), {});
  core->onConnected(Info(5), {});
  host.script.calls = {Call(6, 10)};
  // Ending call 5 also sends the calls the host still lists: held call 6 (state 10) and the mute
  // state follow SendEndCall 5. The end also clears the duplicate check, so call 5 can be sent as
  // active again.
  core->onOnHook(Info(5), {});
  core->onConnected(Info(5), {});
  core->onRemoteAlerting(Info(8, 6), {});
  core->onCallWaiting(Info(9, 7), {});
  core->onIncoming(Info(-2, 7), {});
  EXPECT_EQ(recorder->Take(), (Calls{"SendActiveCall 5", "SendHoldCall 5", "SendActiveCall 5", "SendEndCall 5",
                                     "SendHoldCall 6", "SendMuteStatus 0", "SendActiveCall 5", "SendOutgoingCall 8",
                                     "SendIncomingCall 9", "SendIncomingCall -2"}));
}

TEST_F(PluginCoreTest, CallStatesSentByStateAndMuteFromTheHost) {
  MakeCore();
  struct Case {
    std::vector<AccessoryCallInfo> calls;
    std::int32_t muted;
    Calls sent;
  };
  // State 6 is sent as outgoing, 7 as incoming, 9 as active and 10 as held; call 4 in state 8
  // sends nothing. The mute state closes each round, and an unknown one (-1) is sent as 0 here.
  const Case cases[] = {
      {{Call(1, 6), Call(2, 7), Call(3, 9)}, 1, {"SendOutgoingCall 1", "SendIncomingCall 2", "SendActiveCall 3",
                                               "SendMuteStatus 1"}},
      {{Call(4, 8), Call(5, 10)}, 0, {"SendHoldCall 5", "SendMuteStatus 0"}},
      {{}, -1, {"SendMuteStatus 0"}},
  };
  for (const auto& c : cases) {
    host.script.calls = c.calls;
    host.script.microphoneMuted = c.muted;
    core->sendCallStatesToSDK();
    EXPECT_EQ(recorder->Take(), c.sent);
  }
  // An unknown mute state moves nothing.
  host.script.microphoneMuted = -1;
  core->onAudioMute();
  core->onAudioUnmute();
  host.script.microphoneMuted = 1;
  // With the host muted, the unmute and mute events together send a single line.
  core->onAudioUnmute();
  core->onAudioMute();
  EXPECT_EQ(recorder->Take(), Calls{"SendMuteStatus 1"});
}

TEST_F(PluginCoreTest, RegistrationStatusSendsLoginOnceAndLogoutAtZero) {
  MakeCore();
  const std::string login = "SendLoginEvent Norvane Parlune Norvane 4.4.0.2206";
  // The first 2 logs in and the repeated one is ignored; 1, 3, 4 and 9 send nothing; 0 logs out,
  // which lets the last 2 log in again.
  for (int status : {2, 2, 1, 3, 4, 9, 0, 2}) core->onPhoneRegistrationStatusChanged(status);
  EXPECT_EQ(recorder->Take(), (Calls{login, "SendLogoutEvent", login}));
  EXPECT_TRUE(host.Logged("ACCESSORY_PHONE_RECOVERY_PENDING."));
}

TEST_F(PluginCoreTest, ActiveDeviceOutsideTheLibraryIsReportedUnsupported) {
  MakeCore();
  // Not a headset of the library: stored, the library told "unsupported".
  EXPECT_TRUE(core->onActiveDeviceChanged(1, "USB\\VID_0A1B&PID_003F\\X", "Headset Pro 30 Stereo"));
  // The blank at the end belongs to the expected text: no device id follows it.
  EXPECT_EQ(recorder->Take(), Calls{"SendActiveDeviceChanged 0 "});
  EXPECT_TRUE(host.Logged("Supported Device Not found"));
  // No headset listed yet: a resync changes nothing.
  core->SyncActiveDevice();
  EXPECT_TRUE(recorder->Take().empty());
  // An empty device id makes the call return false, yet the library is still told.
  EXPECT_FALSE(core->onActiveDeviceChanged(1, "", "x"));
  EXPECT_EQ(recorder->Take(), Calls{"SendActiveDeviceChanged 0 "});
}

TEST_F(PluginCoreTest, WithoutAnEventHandlerEveryEventIsDroppedWithALine) {
  MakeCore(false);
  EXPECT_TRUE(host.Logged("Could not get softphone event handler instance"));
  host.script.calls = {Call(1, 7)};
  // The events return true although they are dropped, so the host sees them as handled.
  EXPECT_TRUE(core->onIncoming(Info(1, 7), {}));
  EXPECT_TRUE(core->onConnected(Info(1), {}));
  EXPECT_TRUE(core->onOnHook(Info(1), {}));
  EXPECT_TRUE(core->onPhoneRegistrationStatusChanged(2));
  EXPECT_TRUE(core->onActiveDeviceChanged(1, "dev", "name"));
  EXPECT_TRUE(host.Logged("No softphone event handler, dropping incomingCall"));
  EXPECT_TRUE(host.Logged("No softphone event handler, dropping SendLoginEvent"));
}

TEST_F(PluginCoreTest, WithoutALibraryTheCoreStillAnswersTheHost) {
  // Here the library itself is absent, not just its event handler.
  host.create = nullptr;
  core = std::make_shared<CNPPluginCore>(control);
  EXPECT_TRUE(host.Logged("Could not get ZoduzoZUD instance"));
  EXPECT_TRUE(core->onIncoming(Info(1, 7), {}));
  core.reset();
  EXPECT_TRUE(host.Logged("PluginCore destructor"));
}

TEST_F(PluginCoreTest, LibraryLevelsMapToHostLevels) {
  // Levels 0, 1 and 2 become 3, 4 and 5; 3 and values outside the range, such as 4 and -1, become
  // 2.
  const std::pair<int, int> cases[] = {{0, 3}, {1, 4}, {2, 5}, {3, 2}, {4, 2}, {-1, 2}};
  CCallControlLogger logger;
  for (const auto& [library, hostLevel] : cases) {
    host.Reset();
    // The percent signs must arrive unchanged, which shows that the text is not used as a format
    // string.
    logger.Log(library, "50% %s");
    ASSERT_EQ(host.Lines().size(), 1u);
    EXPECT_EQ(host.Lines()[0], (plugin_test::LogLine{hostLevel, "[OstrelPlugin]50% %s"}));
  }
}

}  // namespace
