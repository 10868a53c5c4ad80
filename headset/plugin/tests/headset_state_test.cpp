// Composition of the headset's output state byte.
#include "headset/plugin/CallControlPluginLibrary/headset_state.h"

#include <gtest/gtest.h>

#include "headset/devices/dci/call_control.h"

namespace {

using ccpluginlibrary::ComposeHeadsetState;

// The rows set each flag alone and then in combinations, so a bit shared or lost between flags
// shows up. Off hook with ringer, for example, is 0x82 | 0x09 = 0x8B.
TEST(HeadsetState, ComposedFromTheFourFlags) {
  struct Case {
    bool offHook, hold, ringer, mute;
    int expected;
  };
  const Case cases[] = {
      {false, false, false, false, 0x80}, {false, false, true, false, 0x89}, {true, false, false, false, 0x82},
      {true, false, false, true, 0x96},   {false, true, false, false, 0xC0}, {true, false, true, false, 0x8B},
      {false, false, false, true, 0x94},  {true, true, false, false, 0xC2},  {true, true, true, true, 0xDF},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ComposeHeadsetState(c.offHook, c.hold, c.ringer, c.mute), c.expected)
        << c.offHook << c.hold << c.ringer << c.mute;
  }
  // The constant has to equal the composed row with mute alone, 0x80 | 0x14.
  EXPECT_EQ(ccpluginlibrary::kHeadsetStateMuteOnly, 0x94);
}

// Each input is a single bit, so one value can carry several buttons: 0x0A is Mute 0x08 together
// with Flash 0x02.
TEST(HeadsetState, InputValuesAreTheInputByteMasks) {
  using ulkora::dci::CallControl;
  EXPECT_EQ(CallControl::HookSwitch, 0x01);
  EXPECT_EQ(CallControl::Flash, 0x02);
  EXPECT_EQ(CallControl::Redial, 0x04);
  EXPECT_EQ(CallControl::Mute, 0x08);
  EXPECT_EQ(CallControl::Drop, 0x10);
}

}  // namespace
