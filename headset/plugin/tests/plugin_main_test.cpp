// CPluginMain's requests and conversions, and the host callbacks, against a
// scripted host and a recording softphone listener.
#include "headset/plugin/plugin_main.h"

#include <gtest/gtest.h>

#include <cstring>

#include "headset/plugin/plugin_log.h"
#include "headset/plugin/tests/fake_host.h"
#include "headset/plugin/tests/support.h"

namespace {

using plugin_test::Call;
using plugin_test::FakeGetAccessoryAPI;
using plugin_test::FakeHost;

// Turns each callback into one line of text, so a test can compare name, arguments and order at
// once. Every callback answers with the shared result field, which lets a test play a refusing
// listener.
class RecordingSoftphoneListener : public ISoftphoneListener {
 public:
  std::vector<std::string> calls;
  bool result = true;

  // Writes the call as id:state and then just the ids of the list. Call 31 in state 7 with the
  // list 31, 32 becomes "onIncoming 31:7 31 32", and an empty list leaves "onHold 31:7".
  bool Rec(const std::string& name, const SoftphoneCallInfo& call, const Calls& list) {
    std::string s = name + " " + std::to_string(call.callId) + ":" + std::to_string(call.state);
    for (const auto& c : list) s += " " + std::to_string(c.callId);
    calls.push_back(s);
    return result;
  }
  // The comma operator records the call first and then returns result.
  bool onAudioMute() override { return calls.push_back("onAudioMute"), result; }
  bool onAudioUnmute() override { return calls.push_back("onAudioUnmute"), result; }
  bool onOffHook(const SoftphoneCallInfo& c, const Calls& l) override { return Rec("onOffHook", c, l); }
  bool onReorder(const SoftphoneCallInfo& c, const Calls& l) override { return Rec("onReorder", c, l); }
  bool onBusy(const SoftphoneCallInfo& c, const Calls& l) override { return Rec("onBusy", c, l); }
  bool onIncoming(const SoftphoneCallInfo& c, const Calls& l) override { return Rec("onIncoming", c, l); }
  bool onCallWaiting(const SoftphoneCallInfo& c, const Calls& l) override { return Rec("onCallWaiting", c, l); }
  bool onConnected(const SoftphoneCallInfo& c, const Calls& l) override { return Rec("onConnected", c, l); }
  bool onHold(const SoftphoneCallInfo& c, const Calls& l) override { return Rec("onHold", c, l); }
  bool onOnHook(const SoftphoneCallInfo& c, const Calls& l) override { return Rec("onOnHook", c, l); }
  bool onRemoteAlerting(const SoftphoneCallInfo& c, const Calls& l) override { return Rec("onRemoteAlerting", c, l); }
  bool onUnused(const SoftphoneCallInfo& c, const Calls& l) override { return Rec("onUnused", c, l); }
  bool onActiveDeviceChanged(std::int32_t t, const std::string& id, const std::string& name) override {
    calls.push_back("onActiveDeviceChanged " + std::to_string(t) + " " + id + " " + name);
    return result;
  }
  bool onPhoneRegistrationStatusChanged(std::int32_t s) override {
    calls.push_back("onPhoneRegistrationStatusChanged " + std::to_string(s));
    return result;
  }
  bool notifySubscriberInfo(const std::vector<SubscriberInfo>& l) override {
    std::string s = "notifySubscriberInfo";
    // The slash is written even when the second text is empty, so a subscriber with only a login
    // id shows as "alice/".
    for (const auto& i : l) s += " " + i.loginId + "/" + i.secondText;
    calls.push_back(s);
    return result;
  }
};

// Sets up by hand the parts these tests need, without initialize, so no callback table is
// registered with the host and the tests call the slots of their own copy.
class PluginMainTest : public ::testing::Test {
 protected:
  void SetUp() override {
    host.Reset();
    // Opened first because the conversions and requests write log lines that the tests look for.
    ASSERT_EQ(InitPluginLogger(&FakeGetAccessoryAPI), 0);
    AccessoryCallControlApi api{};
    FakeGetAccessoryAPI(AccessoryApiId{ACCESSORY_CALL_CONTROL, 1, 0}, &api);
    // Without this table a request returns -1 and never reaches the host.
    SetHostCallControlApi(api);
    FillPluginCallbacks(callbacks);
    main = CPluginMain::GetInstance();
    main->SetListener(listener);
  }
  void TearDown() override {
    main->ResetListener();
    // The fixture gives up its own reference before DestroyInstance, so that it does not keep the
    // instance alive past that call.
    main.reset();
    CPluginMain::DestroyInstance();
    SetHostCallControlApi(AccessoryCallControlApi{});
    ClearPluginLogger();
    host.Reset();
  }
  FakeHost& host = FakeHost::Get();
  AccessoryCallbacks callbacks{};
  std::shared_ptr<CPluginMain> main;
  std::shared_ptr<RecordingSoftphoneListener> listener = std::make_shared<RecordingSoftphoneListener>();
};

TEST_F(PluginMainTest, CallRecordsKeepOnlyKnownCodesAndReadTextsWithinTheirFields) {
  struct Case {
    std::int32_t kind, state, flag;
    std::int32_t wantKind, wantState;
    bool wantFlag;
  };
  // Kinds 1 and 2 and states 7 and 10 are kept, while kinds 3 and -5 and states 11 and -1 become
  // 0. The flag is true for exactly 1: both 2 and -1 give false, so it is not a test for non-zero.
  const Case cases[] = {{1, 7, 1, 1, 7, true}, {2, 10, 0, 2, 10, false}, {3, 11, 2, 0, 0, false},
                        {0, 0, -1, 0, 0, false}, {-5, -1, 1, 0, 0, true}};
  for (const auto& c : cases) {
    AccessoryCallInfo r = Call(4, c.state);
    r.kindCode = c.kind;
    r.flagValue = c.flag;
    const auto info = ConvertCallInfo(&r);
    EXPECT_EQ(info.kind, c.wantKind);
    EXPECT_EQ(info.state, c.wantState);
    EXPECT_EQ(info.flag, c.wantFlag);
  }
  // Texts that fill their field without a NUL are read up to its end.
  AccessoryCallInfo r{};
  std::memset(r.remotePartyNumber, '5', sizeof r.remotePartyNumber);
  std::memset(r.extraText, 'x', sizeof r.extraText);
  const auto info = ConvertCallInfo(&r);
  EXPECT_EQ(info.remotePartyNumber, std::string(33, '5'));
  EXPECT_EQ(info.detailText, std::string(63, 'x'));
  AccessorySubscriberInfo sub{};
  // Fills the whole record, so the bytes after loginId are 'l' as well. Only the field's size can
  // end the read at 33; a search for a NUL would run on into the next bytes.
  std::memset(&sub, 'l', sizeof sub);
  const auto s = ConvertSubscriberInfo(&sub);
  EXPECT_EQ(s.loginId, std::string(33, 'l'));
  EXPECT_EQ(s.secondText, std::string(50, 'l'));
  // A null record gives an empty call with id 0 and a log line instead of a crash.
  EXPECT_EQ(ConvertCallInfo(nullptr).callId, 0);
  EXPECT_TRUE(host.Logged("Call information is empty"));
}

TEST_F(PluginMainTest, CallListsSkipNullEntriesAndBoundTheCount) {
  AccessoryCallInfo a = Call(1, 7), c = Call(3, 9);
  AccessoryCallInfo* list[] = {&a, nullptr, &c};
  const auto calls = ConvertCallList(list, 3);
  ASSERT_EQ(calls.size(), 2u);
  // The null in the middle is skipped and does not end the list, so the third entry moves up to
  // index 1.
  EXPECT_EQ(calls[1].callId, 3);
  EXPECT_TRUE(host.Logged("CallInfoList[1] contains nullptr"));
  EXPECT_TRUE(ConvertCallList(list, -4).empty());
  // A count beyond the host's 20 records is not followed past them.
  std::vector<AccessoryCallInfo> records(20, Call(9, 7));
  std::vector<AccessoryCallInfo*> full;
  for (auto& r : records) full.push_back(&r);
  // The array really holds 20 pointers, so following the claimed 1000 would read beyond it.
  EXPECT_EQ(ConvertCallList(full.data(), 1000).size(), 20u);
  EXPECT_TRUE(ConvertCallList(nullptr, 3).empty());
}

TEST_F(PluginMainTest, GetAllCallInfoTakesAtMostThreeCalls) {
  // Five calls against room for three: the first three are kept in the host's order, and the
  // warning names both numbers.
  host.script.calls = {Call(1, 7), Call(2, 9), Call(3, 10), Call(4, 6), Call(5, 6)};
  std::vector<SoftphoneCallInfo> calls;
  main->getAllCallInfo(calls);
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[2].callId, 3);
  EXPECT_EQ(host.Lines(3), std::vector<std::string>{
                               "[OstrelPlugin]Found more calls (5) in SP, than allocated (3) to get call info."});
  // The vector still holds three calls from before. A count of 0 must empty it, not leave the old
  // calls standing.
  host.script.callCountAnswer = 0;
  main->getAllCallInfo(calls);
  EXPECT_TRUE(calls.empty());
}

TEST_F(PluginMainTest, RequestsLogThenCallTheHostWithMappedTypes) {
  // Drops the requests made by SetUp, so that the full comparison below sees only this test's. The
  // logger and the table stay in place.
  host.Reset();
  // Device type 7 reaches the host as 0, while the log line keeps the 7 the caller gave. Type 2 in
  // the next call passes unchanged.
  EXPECT_EQ(main->answerCallWithDeviceType(7), 0);
  EXPECT_EQ(main->setDefaultDeviceType(2), 0);
  EXPECT_EQ(main->hold("dev-1"), 0);
  EXPECT_EQ(main->isMicrophoneMuted(), 0);
  EXPECT_EQ(main->makeCall("dev-1", "555"), -1);  // the slot is empty
  const std::vector<std::string> want = {"answerCallWithDeviceType 0", "setDefaultAudioPath 2", "hold dev-1",
                                         "isMicrophoneMuted"};
  EXPECT_EQ(host.Requests(), want);
  EXPECT_TRUE(host.Logged("Plugin accepted a call with device id 7"));
  EXPECT_TRUE(host.Logged("Plugin is holding active call with device id dev-1"));
  // Logged although makeCall returned -1 and made no request, which shows that the line is written
  // before the slot is looked at.
  EXPECT_TRUE(host.Logged("Plugin is initiating a call to 555, with device id dev-1"));
}

TEST_F(PluginMainTest, CallbacksRefuseInvalidArgumentsWithoutReachingTheListener) {
  AccessoryCallInfo current = Call(31, 7), other = Call(32, 7);
  AccessoryCallInfo* list[] = {&current, &other};
  AccessorySubscriberInfo sub{};
  std::strcpy(sub.loginId, "alice");
  AccessorySubscriberInfo* subs[] = {&sub};
  // Longer than a log message may be, to show that the log limit does not shorten what the
  // listener gets.
  const std::string longName(5000, 'n');
  struct Case {
    const char* name;
    std::function<AccessoryStatus()> call;
    AccessoryStatus status;
    std::vector<std::string> reached;
  };
  // A null pointer is refused with -1 and the listener hears nothing, but a negative count with a
  // valid list is passed on as an empty list and answers 0. Device type 9 arrives as 0, whereas
  // registration status 77 arrives as it is.
  const Case cases[] = {
      {"incoming", [&] { return callbacks.onIncoming(&current, list, 2); }, 0, {"onIncoming 31:7 31 32"}},
      {"null list", [&] { return callbacks.onIncoming(&current, nullptr, 2); }, -1, {}},
      {"null call", [&] { return callbacks.onConnected(nullptr, list, 2); }, -1, {}},
      {"negative count", [&] { return callbacks.onHold(&current, list, -3); }, 0, {"onHold 31:7"}},
      {"device", [&] { return callbacks.onActiveDeviceChanged(9, "id", "name"); }, 0,
       {"onActiveDeviceChanged 0 id name"}},
      {"null device name", [&] { return callbacks.onActiveDeviceChanged(1, "id", nullptr); }, -1, {}},
      {"very long device name", [&] { return callbacks.onActiveDeviceChanged(2, "id", longName.c_str()); }, 0,
       {"onActiveDeviceChanged 2 id " + longName}},
      {"subscribers", [&] { return callbacks.notifySubscriberInfo(subs, 1); }, 0, {"notifySubscriberInfo alice/"}},
      {"null subscribers", [&] { return callbacks.notifySubscriberInfo(nullptr, 1); }, -1, {}},
      {"status", [&] { return callbacks.onPhoneRegistrationStatusChanged(77); }, 0,
       {"onPhoneRegistrationStatusChanged 77"}},
      {"mute", [&] { return callbacks.onAudioMute(); }, 0, {"onAudioMute"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The listener outlives the row, so its calls are emptied each time. The host's lines are
    // kept, and the checks after the loop search those of all rows together.
    listener->calls.clear();
    EXPECT_EQ(c.call(), c.status);
    EXPECT_EQ(listener->calls, c.reached);
  }
  EXPECT_TRUE(host.Logged("Invalid incomingCallInfo or callInfoList received in onIncoming"));
  EXPECT_TRUE(host.Logged("Invalid incomingCallInfo or callInfoList received onConnected event"));
  EXPECT_TRUE(host.Logged("Invalid deviceId or deviceName in onActiveDeviceChanged"));
  EXPECT_TRUE(host.Logged("Plugin received onIncoming event for call id -> 31"));
  EXPECT_TRUE(host.Logged("Message exceeds length limit"));
  // A listener's false, or no listener at all, is -1.
  listener->result = false;
  EXPECT_EQ(callbacks.onAudioUnmute(), -1);
  main->ResetListener();
  // The same arguments answered 0 in the first row, so the -1 comes from the missing listener
  // alone.
  EXPECT_EQ(callbacks.onIncoming(&current, list, 2), -1);
}

}  // namespace
