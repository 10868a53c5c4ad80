// The plug-in's test build inside the real host, driven by the fake client:
// the host's events pass the core and the executor into the state machine,
// the fakes' lines show the state bytes and busylight calls, and the scripted
// buttons reach the client as the exact call-control messages.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <cstdio>
#include <chrono>
#include <filesystem>
#include <functional>
#include <thread>

#include "headset/plugin/tests/host_session.h"
#include "headset/plugin/tests/support.h"
#include "platform/message_pipe.h"
#include "platform/registry.h"
#include "testkit/fake_client/fake_client.h"
#include "testkit/wait/wait.h"

namespace {

namespace fs = std::filesystem;
namespace reg = platform::registry;
using namespace plugin_test;

constexpr const char* kAccessoriesKey = "SOFTWARE\\Norvane Systems, Inc.\\Tessaline\\Accessories";
constexpr const char* kDeviceId = "USB\\VID_0A1B&PID_003F\\SN0001";

// A button press of the scripted headset.
class Buttons {
 public:
  explicit Buttons(int hostPid) : name_("headset-buttons-" + std::to_string(hostPid)) {}
  bool Send(std::uint8_t input, bool pressed) {
    std::error_code ec;
    // The pipe exists once the host's scripted headset is up.
    (void)testkit::wait_until([&] {
      if (!pipe_) pipe_ = platform::MessagePipe::connect(name_, 1000, ec);
      return pipe_ != nullptr;
    });
    const std::uint8_t m[2] = {input, static_cast<std::uint8_t>(pressed ? 1 : 0)};
    return pipe_ && pipe_->write(m, sizeof m, ec);
  }

 private:
  std::string name_;
  std::unique_ptr<platform::MessagePipe> pipe_;
};

std::string CallEvent(const std::string& name, std::int32_t id, std::int32_t state,
                      std::vector<std::pair<std::int32_t, std::int32_t>> list) {
  std::string m = T(name) + "|" + CallRecord(id, state);
  for (const auto& [i, s] : list) m += "|" + CallRecord(i, s);
  return m + "|" + I(static_cast<std::int32_t>(list.size()));
}

TEST(AmbrelPluginEndToEnd, HostEventsDriveTheStateMachineAndButtonsReachTheClient) {
  testkit::FakeClient client;
  ::setenv("PARLUNE_REGISTRY_ROOT", client.registryRoot().c_str(), 1);
  {
    long status = -1;
    std::string path = kAccessoriesKey;
    path += "\\Ambrel";
    auto key = reg::Key::create(reg::Hive::kLocalMachine, path, status);
    ASSERT_NE(key, nullptr);
    ASSERT_EQ(key->set_string("", AMBREL_TEST_PLUGIN), reg::kOk);
  }
  ::unsetenv("PARLUNE_REGISTRY_ROOT");

  ASSERT_TRUE(client.Start(PARLUNE_HEADSET_BINARY));
  ASSERT_TRUE(client.AcceptHost(10000));
  Session s(client);
  Buttons buttons(client.HostPid());
  const std::string dev = T(kDeviceId);

  ASSERT_TRUE(client.SendPlain(Msg("loadlib", {T("Ambrel")})));
  ASSERT_TRUE(s.WaitLine("NP Plugin initialized successfully"));
  ASSERT_NE(s.Find("Plugin version : 4.4.0.2206"), nullptr);
  EXPECT_EQ(s.Find("Plugin version : 4.4.0.2206")->level, 4);
  EXPECT_EQ(s.Count("CallBack registered..."), 1);
  ASSERT_TRUE(s.WaitLine("Headset [fake-headset-1] added"));

  ASSERT_TRUE(client.SendPlain(Msg("PhoneRegistrationStatusChanged", {I(2)})));
  ASSERT_TRUE(s.WaitLine("Login success, syncing call states"));

  // The host's active device is the headset (matched by name).
  ASSERT_TRUE(client.SendPlain(Msg("ActiveDeviceChanged", {I(1), dev, T("Headset PRO 30 Stereo")})));
  ASSERT_TRUE(s.WaitLine(std::string("Setting active device to ") + kDeviceId));
  ASSERT_TRUE(s.WaitLine("[SendActiveDeviceChanged]Active Device Changed with SupportedDevice:[1], "
                         "DeviceInstanceId:[fake-headset-1]"));

  // A ringing call: ringer only, red flashing and ringing.
  ASSERT_TRUE(client.SendPlain(CallEvent("Incoming", 7, 7, {{7, 7}})));
  ASSERT_TRUE(s.WaitLine("[FakeBusylight] colour Red flash 1 ring 1"));
  EXPECT_EQ(s.Count("[FakeHeadset] state 0x89"), 1);

  // Off hook answers the ringing call on the host's device.
  ASSERT_TRUE(buttons.Send(0x01, true));
  ASSERT_TRUE(s.WaitMessage(Msg("answerCall", {dev})));
  ASSERT_TRUE(client.SendPlain(CallEvent("Connected", 7, 9, {{7, 9}})));
  ASSERT_TRUE(s.WaitLine("[FakeHeadset] state 0x82"));
  ASSERT_TRUE(s.WaitLine("[FakeBusylight] colour Red flash 0 ring 0"));

  // A new outgoing call holds the connected one, a second ends the first.
  ASSERT_TRUE(client.SendPlain(CallEvent("RemoteAlerting", 8, 6, {{7, 9}, {8, 6}})));
  ASSERT_TRUE(s.WaitMessage(Msg("hold", {dev})));
  ASSERT_TRUE(s.WaitLine("[FakeHeadset] state 0xC2"));
  ASSERT_TRUE(client.SendPlain(CallEvent("RemoteAlerting", 9, 6, {{7, 10}, {8, 6}, {9, 6}})));
  ASSERT_TRUE(s.WaitMessage(Msg("endCall", {dev})));

  // On hook ends the dialling call 9.
  ASSERT_TRUE(buttons.Send(0x01, false));
  ASSERT_TRUE(s.WaitMessage(Msg("endCall", {dev}), 2));
  ASSERT_TRUE(client.SendPlain(CallEvent("OnHook", 9, 1, {{7, 10}})));
  ASSERT_TRUE(s.WaitLine("Send HoldCall:7"));
  ASSERT_TRUE(s.WaitLine("[FakeHeadset] state 0xC0"));

  // Flash with only a held call resumes it.
  ASSERT_TRUE(buttons.Send(0x02, false));
  ASSERT_TRUE(s.WaitMessage(Msg("resume", {dev})));

  // The call is connected again and a second one rings: Flash holds the
  // connected call and answers the ringing one; Drop rejects it; redial; mute
  // is acknowledged with the toggled state, then the actual one, then sent.
  ASSERT_TRUE(client.SendPlain(CallEvent("Hold", 7, 10, {{7, 10}})));
  ASSERT_TRUE(client.SendPlain(CallEvent("Connected", 7, 9, {{7, 9}})));
  ASSERT_TRUE(s.ReadUntil([&] { return s.Count("[FakeHeadset] state 0x82") == 2; }));
  ASSERT_TRUE(client.SendPlain(CallEvent("CallWaiting", 10, 7, {{7, 9}, {10, 7}})));
  ASSERT_TRUE(s.WaitLine("[FakeBusylight] colour Red flash 1 ring 0"));
  EXPECT_EQ(s.Count("[FakeHeadset] state 0x8B"), 1);
  ASSERT_TRUE(buttons.Send(0x02, false));
  ASSERT_TRUE(s.WaitMessage(Msg("answerCall", {dev}), 2));
  ASSERT_TRUE(buttons.Send(0x10, false));
  ASSERT_TRUE(s.WaitMessage(Msg("rejectCall", {dev})));
  ASSERT_TRUE(buttons.Send(0x04, false));
  ASSERT_TRUE(s.WaitMessage(Msg("redial", {dev})));
  ASSERT_TRUE(buttons.Send(0x08, false));
  ASSERT_TRUE(s.WaitMessage(Msg("microphoneAudioMute", {dev})));
  EXPECT_EQ(s.Count("[FakeHeadset] state 0x9F"), 1);
  EXPECT_EQ(s.Count("[FakeHeadset] state 0x8B"), 2);
  ASSERT_TRUE(client.SendPlain(Msg("MicrophoneAudioMute", {})));
  ASSERT_TRUE(s.ReadUntil([&] { return s.Count("[FakeHeadset] state 0x9F") == 2; }));

  // The softphone logs out: the library's list is emptied (mute stays) and the
  // listener forgets the active device; the headset keeps its pair.
  ASSERT_TRUE(client.SendPlain(Msg("PhoneRegistrationStatusChanged", {I(0)})));
  ASSERT_TRUE(s.WaitLine("Clear headset list on sdk disconnection"));
  EXPECT_GE(s.Count("[FakeHeadset] state 0x94"), 1);
  EXPECT_GE(s.Count("[FakeBusylight] colour Green flash 0 ring 0"), 1);
  ASSERT_TRUE(client.SendPlain(CallEvent("Incoming", 11, 7, {{11, 7}})));
  ASSERT_TRUE(s.WaitLine("[FakeHeadset] state 0x9D"));
  const std::size_t before = s.requests().size();
  ASSERT_TRUE(buttons.Send(0x10, false));
  ASSERT_TRUE(s.WaitLine("RejectCall: Active device is not set"));
  ASSERT_TRUE(buttons.Send(0x01, true));
  ASSERT_TRUE(s.WaitLine("AcceptCall: Active device is not set"));
  ASSERT_TRUE(buttons.Send(0x08, false));
  ASSERT_TRUE(s.WaitLine("SetMuteStatus: Active device is not set"));
  EXPECT_EQ(s.requests().size(), before);

  ASSERT_TRUE(client.SendRaw("EOF"));
  ASSERT_TRUE(s.ReadUntil([&] { return s.eof(); }));
  ASSERT_EQ(client.WaitHost(10000), std::optional<int>(0));

  // Every request named the host's device, never a call id, in button order.
  const std::vector<std::string> expected = {
      Msg("answerCall", {dev}), Msg("hold", {dev}),       Msg("endCall", {dev}), Msg("endCall", {dev}),
      Msg("resume", {dev}),     Msg("hold", {dev}),       Msg("answerCall", {dev}), Msg("rejectCall", {dev}),
      Msg("redial", {dev}),     Msg("microphoneAudioMute", {dev})};
  EXPECT_EQ(s.requests(), expected);
  // The pipe closes at "EOF"; the host's own log shows the teardown: the
  // plug-in's lines end before uninitialize returns.
  const std::string log = client.LogText();
  const auto start = log.find("Calling uninitialize() on the library...");
  const auto returned = log.find("uninitialize() returned 0");
  ASSERT_NE(start, std::string::npos);
  ASSERT_NE(returned, std::string::npos);
  const auto initiated = log.find("[OstrelPlugin]Plugin uninitialize initiated", start);
  const auto destroyed = log.find("[OstrelPlugin]CPluginMain destructor", start);
  EXPECT_LT(initiated, destroyed);
  EXPECT_LT(destroyed, returned);
  EXPECT_EQ(log.find("[OstrelPlugin]", returned), std::string::npos);
}

}  // namespace
