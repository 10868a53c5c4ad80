// The call-control listener: headset matching, the list, and the requests it
// sends to the host (always with the host's active device id).
#include "headset/plugin/call_control_listener.h"

#include <gtest/gtest.h>

#include "headset/plugin/plugin_log.h"
#include "headset/plugin/plugin_main.h"
#include "headset/plugin/tests/fake_host.h"
#include "headset/plugin/tests/support.h"

namespace {

using plugin_test::Call;
using plugin_test::FakeGetAccessoryAPI;
using plugin_test::FakeHost;
using zoduzozud::HeadsetInfo;
using Requests = std::vector<std::string>;

// Counts the resync requests that the listener makes through its ISDKListenerSync pointer. The
// tests compare the totals, so a missing or a doubled request both show up.
class RecordingSync : public ISDKListenerSync {
 public:
  int activeDevice = 0, callStates = 0;
  void SyncActiveDevice() override { ++activeDevice; }
  void SyncCallStates() override { ++callStates; }
};

class CallControlListenerTest : public ::testing::Test {
 protected:
  // The logger comes first, then the call-control table, then the controller that is handed to the
  // listener. The first Reset matters too: FakeHost outlives each test, and a leftover
  // refuseCallControl or emptyCallControl would leave `api` without its functions.
  void SetUp() override {
    host.Reset();
    ASSERT_EQ(InitPluginLogger(&FakeGetAccessoryAPI), 0);
    AccessoryCallControlApi api{};
    FakeGetAccessoryAPI(AccessoryApiId{ACCESSORY_CALL_CONTROL, 1, 0}, &api);
    SetHostCallControlApi(api);
    control = CPluginMain::GetInstance();
    listener.SetSoftphoneControl(control);
    host.Reset();  // the set-up's own requests
  }
  void TearDown() override {
    // The fixture lets go of its own reference before DestroyInstance, so it does not keep the
    // controller alive past that call. The empty table then replaces the fake's functions for
    // whatever runs next.
    control.reset();
    CPluginMain::DestroyInstance();
    SetHostCallControlApi(AccessoryCallControlApi{});
    ClearPluginLogger();
    host.Reset();
  }
  // Host requests other than the call-list reads.
  Requests Sent() {
    Requests out;
    for (const auto& r : host.Requests()) {
      // rfind with position 0 is a prefix test: "getAllCallInfo 2" is dropped, while "answerCall
      // dev-9" is kept.
      if (r.rfind("getAllCallInfo", 0) != 0) out.push_back(r);
    }
    return out;
  }
  FakeHost& host = FakeHost::Get();
  std::shared_ptr<CPluginMain> control;
  // Declared before `listener`, which takes its address: members are destroyed in reverse order,
  // so the listener goes first.
  RecordingSync sync;
  CCallControlListener listener{&sync};
};

TEST_F(CallControlListenerTest, HostDeviceIdOfAHeadset) {
  // HeadsetInfo lists the product id before the vendor id, but the text has the vendor first. The
  // vendor is not padded (0x0A1B gives "a1b"), the product is padded to four digits (0x3F gives
  // "003f"), and a longer product such as 0x12345 is not cut.
  EXPECT_EQ(BuildHostDeviceId(HeadsetInfo{"i", "n", "s", 0x3F, 0x0A1B}), "VID_a1b&PID_003f");
  EXPECT_EQ(BuildHostDeviceId(HeadsetInfo{"i", "n", "s", 0x12345, 0x0B0E}), "VID_b0e&PID_12345");
}

TEST_F(CallControlListenerTest, FindsByNameThenIdsThenSerial) {
  struct Case {
    const char* name;
    HeadsetInfo listed;
    std::string deviceName, deviceId;
    bool found;
    const char* line;
  };
  // `line` tells which rule matched, so a row must fail the rules before its own. The "ids" row
  // has a name that is not in "Speakers", and the "serial" row also has ids that are not in
  // "usb\\abc9", which leaves AbC9 to match without regard to case.
  const Case cases[] = {
      {"name in other case", {"a", "PRO 30", "S1", 1, 2}, "Headset Pro 30 Stereo", "x", true,
       "Device Name Matching Logic Satisfied"},
      {"ids", {"b", "Other", "S2", 0x3F, 0x0A1B}, "Speakers", "USB\\VID_0A1B&PID_003F\\7", true,
       "PID and VID Matching Logic Satisfied"},
      {"serial", {"c", "Other", "AbC9", 0x77, 0x99}, "Speakers", "usb\\abc9", true,
       "SerialNumber Matching Logic Satisfied"},
      {"nothing", {"d", "Other", "S4", 0x77, 0x99}, "Speakers", "usb\\vid_1&pid_2", false, nullptr},
      {"empty name matches all", {"e", "", "S5", 0x77, 0x99}, "Speakers", "x", true,
       "Device Name Matching Logic Satisfied"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    host.Reset();
    // A new listener for each row, so that a headset listed by an earlier row cannot produce the
    // match.
    CCallControlListener l(&sync);
    l.HeadsetAdded(c.listed);
    HeadsetInfo out;
    // A marker value: a failed search must leave the caller's HeadsetInfo as it was.
    out.instanceId = "untouched";
    EXPECT_EQ(l.FindSupportedHeadset(c.deviceName, c.deviceId, out), c.found);
    EXPECT_EQ(out.instanceId, c.found ? c.listed.instanceId : "untouched");
    if (c.line) {
      EXPECT_TRUE(host.Logged(c.line));
    }
  }
}

TEST_F(CallControlListenerTest, HeadsetListKeepsOneEntryPerInstanceAndResyncs) {
  const HeadsetInfo hs{"inst", "PRO 30", "S", 1, 2};
  listener.HeadsetAdded(hs);
  listener.HeadsetAdded(hs);
  // Adding the same instance again still asks for a sync, although the list does not grow.
  EXPECT_EQ(sync.activeDevice, 2);
  listener.HeadsetRemoved(hs);
  EXPECT_EQ(sync.activeDevice, 3);
  HeadsetInfo out;
  // One removal after two additions empties the list, which shows that the second addition made no
  // second entry.
  EXPECT_FALSE(listener.FindSupportedHeadset("PRO 30", "", out));
  listener.HeadsetAdded(hs);
  listener.SetActiveDeviceId("dev");
  // Status 0 must drop both the active device id and the listed headsets. Both are set again just
  // above so that the two checks below can fail.
  listener.LoginStatusChanged(0);  // the library's service went away
  EXPECT_EQ(listener.GetActiveDeviceId(), "");
  EXPECT_FALSE(listener.FindSupportedHeadset("PRO 30", "", out));
  listener.LoginStatusChanged(2);
  listener.LoginStatusChanged(4);
  // A total over the statuses 0, 2 and 4: together they ask for the call states once.
  EXPECT_EQ(sync.callStates, 1);
  EXPECT_TRUE(host.Logged("Unsupported login status"));
}

TEST_F(CallControlListenerTest, ActionsNameTheActiveDeviceOrAreRefused) {
  // Run twice, first without and then with an active device id, so the two outcomes differ by that
  // id alone.
  const auto actions = [&] {
    listener.AcceptCall("3");
    listener.HoldCall("3");
    listener.ResumeCall("3");
    listener.EndCall("3");
    listener.RejectCall("3");
    listener.SetMuteStatus(true);
    listener.SetMuteStatus(false);
    listener.Redial();
  };
  actions();
  EXPECT_TRUE(Sent().empty());
  // Redial is in the lambda and must send nothing either, but its log line is not checked here.
  for (const char* refusal : {"AcceptCall", "HoldCall", "ResumeCall", "EndCall", "RejectCall", "SetMuteStatus"}) {
    EXPECT_TRUE(host.Logged(std::string(refusal) + ": Active device is not set")) << refusal;
  }
  listener.SetActiveDeviceId("dev-9");
  actions();
  // The call id "3" is not part of a request; it only appears in the log line. The requests carry
  // the active device id, and true and false become audioMute and audioUnmute.
  EXPECT_EQ(Sent(), (Requests{"answerCall dev-9", "hold dev-9", "resume dev-9", "endCall dev-9", "rejectCall dev-9",
                              "audioMute dev-9", "audioUnmute dev-9", "redial dev-9"}));
  EXPECT_TRUE(host.Logged("Sending AcceptCall to AM ->[3]"));
  EXPECT_TRUE(host.Logged("Sending MuteStatus to AM -> [1] "));
}

TEST_F(CallControlListenerTest, OffHookOutcomes) {
  // Both headsets share a vendor and differ in product, 0x3F and 0x40, so the expected requests
  // show which one was named.
  const HeadsetInfo active{"hs-a", "A", "SA", 0x3F, 0x0A1B};
  const HeadsetInfo other{"hs-b", "B", "SB", 0x40, 0x0A1B};
  struct Case {
    const char* name;
    std::vector<AccessoryCallInfo> calls;
    std::string instance;
    Requests sent;
    const char* line;
  };
  // `sent` is compared in order: when the other headset answers, the call is answered before the
  // host is told of the device change. `line` is null where no log text is checked.
  const Case cases[] = {
      {"active headset answers the incoming call", {Call(1, 7), Call(2, 10)}, "hs-a", {"answerCall VID_a1b&PID_003f"},
       "Answer call is successfull"},
      {"active headset, nothing to answer", {Call(2, 10)}, "hs-a", {}, "No incoming calls to answer, ignoring Offhook"},
      {"other headset, no call", {}, "hs-b", {"activeDeviceChanged VID_a1b&PID_0040"}, nullptr},
      {"other headset answers and becomes active", {Call(1, 7)}, "hs-b",
       {"answerCall VID_a1b&PID_0040", "activeDeviceChanged VID_a1b&PID_0040"},
       "Offhook request from non-active device, hence changing the active device"},
      {"unknown headset", {Call(1, 7)}, "hs-z", {}, "Offhook event received from unknown device (hs-z)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    host.Reset();
    // The listener lives through all rows. Adding a listed headset again is harmless, and the
    // active ids are set anew because an earlier row may have changed them.
    listener.HeadsetAdded(active);
    listener.HeadsetAdded(other);
    listener.SetActiveDeviceId(BuildHostDeviceId(active));
    listener.SetActiveInstanceId("hs-a");
    // Has to follow host.Reset, which clears the script and the calls in it.
    host.script.calls = c.calls;
    listener.OffHook(c.instance);
    EXPECT_EQ(Sent(), c.sent);
    if (c.line) {
      EXPECT_TRUE(host.Logged(c.line));
    }
  }
  // With the test's reference gone and the instance destroyed, the listener finds no controller
  // and must stop after one line. Lines(2) returns the text with its prefix, unlike Logged, which
  // adds it.
  control.reset();
  CPluginMain::DestroyInstance();
  host.Reset();
  listener.OffHook("hs-a");
  EXPECT_EQ(host.Lines(2), std::vector<std::string>{"[OstrelPlugin]Invalid SP Controller, Ignored OffHook event"});
}

TEST_F(CallControlListenerTest, HeadsetActiveAsksTheHostOnlyForAListedNewHeadset) {
  listener.HeadsetAdded(HeadsetInfo{"hs-a", "A", "SA", 0x3F, 0x0A1B});
  // An unlisted instance is ignored, a listed one that is not active yet causes the single
  // request, and the same one is ignored once it is the active instance.
  listener.HeadsetActive("hs-x");
  listener.HeadsetActive("hs-a");
  listener.SetActiveInstanceId("hs-a");
  listener.HeadsetActive("hs-a");
  EXPECT_EQ(Sent(), Requests{"activeDeviceChanged VID_a1b&PID_003f"});
}

}  // namespace
