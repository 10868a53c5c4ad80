// The headset event handler: which call each button acts on, as listener calls
// and headset writes in their order.
#include "headset/plugin/CallControlPluginLibrary/headset_event_handler.h"

#include <gtest/gtest.h>

#include <memory>

#include "headset/plugin/tests/library_fakes.h"

// A namespace of its own keeps the using-directive below out of the test
// files compiled in one batch with this one.
namespace headset_handler_test {
namespace {

using namespace library_test;
using ccpluginlibrary::CallState;
using ccpluginlibrary::CCallContext;
using ccpluginlibrary::CHeadsetEventHandler;
using ccpluginlibrary::HeadsetEvent;

// One row is a fresh set of calls, one button event, and the complete journal it must leave. An
// empty expected list means that the button must do nothing.
struct ButtonCase {
  const char* name;
  std::vector<std::pair<std::string, CallState>> calls;
  bool muted;
  std::string headset;  // the button's headset; the active one is "hs"
  HeadsetEvent event;
  bool pressed;
  Journal expected;
};

TEST(HeadsetEventHandler, ButtonsChooseTheirCall) {
  using S = CallState;
  // Rows with several calls pin the preference: on hook takes the active call before the outgoing
  // one, and flash with a call both waiting and held answers the waiting one. The mute rows expect
  // two writes before the listener is told: first the requested mute state, then the present one.
  // For an active call that is 0x82 | 0x14 = 0x96, then 0x82. Unmuting with one call held and one
  // ringing gives 0x80 | 0x40 | 0x09 = 0xC9, then 0xC9 | 0x14 = 0xDD.
  const ButtonCase cases[] = {
      {"off hook answers", {{"3", S::Incoming}}, false, "hs", HeadsetEvent::HookSwitch, true, {"AcceptCall 3"}},
      {"off hook without a call", {}, false, "hs", HeadsetEvent::HookSwitch, true, {"OffHook hs"}},
      {"on hook ends the active call", {{"1", S::Active}, {"2", S::Outgoing}}, false, "hs", HeadsetEvent::HookSwitch,
       false, {"EndCall 1"}},
      {"on hook ends the outgoing call", {{"2", S::Outgoing}}, false, "hs", HeadsetEvent::HookSwitch, false,
       {"EndCall 2"}},
      {"drop never ends a connected call", {{"1", S::Active}}, false, "hs", HeadsetEvent::Drop, false, {}},
      {"drop rejects", {{"1", S::Active}, {"4", S::Incoming}}, false, "hs", HeadsetEvent::Drop, false,
       {"RejectCall 4"}},
      {"flash holds and resumes", {{"1", S::Active}, {"2", S::Held}}, false, "hs", HeadsetEvent::Flash, false,
       {"HoldCall 1", "ResumeCall 2"}},
      {"flash holds and answers", {{"1", S::Active}, {"3", S::Incoming}, {"2", S::Held}}, false, "hs",
       HeadsetEvent::Flash, false, {"HoldCall 1", "AcceptCall 3"}},
      {"flash never answers without an active call", {{"3", S::Incoming}}, false, "hs", HeadsetEvent::Flash, false,
       {}},
      {"mute acknowledged twice", {{"1", S::Active}}, false, "hs", HeadsetEvent::Mute, false,
       {"state 0x96 by listener", "state 0x82 by listener", "SetMuteStatus 1"}},
      {"unmute acknowledged twice", {{"1", S::Held}, {"2", S::Incoming}}, true, "hs", HeadsetEvent::Mute, false,
       {"state 0xC9 by listener", "state 0xDD by listener", "SetMuteStatus 0"}},
      {"redial", {}, false, "hs", HeadsetEvent::Redial, false, {"Redial"}},
      {"off hook on another headset", {{"3", S::Incoming}}, false, "other", HeadsetEvent::HookSwitch, true,
       {"OffHook other"}},
      {"flash on another headset", {{"1", S::Active}}, false, "other", HeadsetEvent::Flash, false, {}},
      {"unknown event", {{"1", S::Active}}, false, "hs", HeadsetEvent::None, false, {}},
  };
  for (const auto& c : cases) {
    // Names the row in a failure message, since all rows share the same assertion.
    SCOPED_TRACE(c.name);
    Journal j;
    RecordingLogger log;
    // Context, controller and handler are built anew for each row, so no call or mute flag carries
    // over to the next.
    auto context = std::make_shared<CCallContext>();
    for (const auto& [id, state] : c.calls) context->GetCalls().push_back({id, state});
    context->SetMuted(c.muted);
    // Controller and listener write into the same journal, which is what lets a row check headset
    // writes against listener calls in order.
    auto controller = std::make_shared<RecordingHeadsetController>(j);
    // Rows with the headset "other" differ from this id. Off hook there is reported as OffHook
    // even while a call is ringing, and flash does nothing.
    controller->activeDevice = "hs";
    RecordingListener listener(j);
    CHeadsetEventHandler handler(context, &log, &listener, controller);
    handler.HeadsetInputEvent(c.headset, c.event, c.pressed);
    EXPECT_EQ(j, c.expected);
  }
}

TEST(HeadsetEventHandler, ConnectionsAndActiveDevicesReachTheListener) {
  Journal j;
  RecordingLogger log;
  auto controller = std::make_shared<RecordingHeadsetController>(j);
  RecordingListener listener(j);
  CHeadsetEventHandler handler(std::make_shared<CCallContext>(), &log, &listener, controller);
  // The numbers are pid, then vid, as the expected log text shows; swapping them would still
  // compile. They are logged in decimal.
  const zoduzozud::HeadsetInfo hs{"hs", "Pro 30", "SN", 63, 2587};
  handler.HeadsetConnectEvent(hs, true);
  handler.ActiveDeviceEvent("hs", true);
  handler.ActiveDeviceEvent("hs", false);
  handler.HeadsetConnectEvent(hs, false);
  // Connect and active events are passed on one for one, with the flag choosing between the two
  // listener calls of each pair.
  EXPECT_EQ(j, (Journal{"HeadsetAdded hs", "HeadsetActive hs", "HeadsetInactive hs", "HeadsetRemoved hs"}));
  EXPECT_TRUE(log.Has(1, "[HeadsetConnectEvent]Headset connected InstanceId:[hs], DeviceName:[Pro 30], "
                         "SerialNo:[SN], PID:[63], VID:[2587]"));
  // "x" was never made active, so the flash is dropped and only logged. The logged event is its
  // number, 2, after two spaces that the match needs.
  handler.HeadsetInputEvent("x", HeadsetEvent::Flash, false);
  EXPECT_TRUE(log.Has(1, "Device is not active device hence ignoring the event  2"));
}

}  // namespace
}  // namespace headset_handler_test
