// The product plug-in inside the real host in vendor-app mode, driven by the
// fake client, talking to the simulated desktop application over the shared
// area: the handshake, the enciphered login, call events going out, headset
// messages coming back as host requests, link drops, a version 1.0 server,
// and the host's clean exit.
//
// The area's and the lock segment's names are fixed and machine-wide: this
// program runs under a CTest resource lock and removes both afterwards.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "headset/plugin/CallControlPluginLibrary/secure_ipc/json_message_util.h"
#include "headset/plugin/CallControlPluginLibrary/secure_ipc/shared_mem_layout.h"
#include "headset/plugin/tests/host_session.h"
#include "headset/plugin/tests/support.h"
#include "platform/registry.h"
#include "platform/shared_memory.h"
#include "testkit/machine_lock/machine_lock.h"
#include "testkit/fake_client/fake_client.h"
#include "testkit/fake_ulkora_connect/fake_ulkora_client.h"

namespace {

namespace reg = platform::registry;
namespace sipc = ostrel_sdk::internal::secure_ipc;
using namespace plugin_test;

constexpr const char* kAmbrelKey = "SOFTWARE\\Norvane Systems, Inc.\\Tessaline\\Accessories\\Ambrel";
constexpr const char* kAppKey = "Software\\Ulkora\\Ulkora Connect\\Configs";

std::string CallEvent(const std::string& name, std::int32_t id, std::int32_t state) {
  return T(name) + "|" + CallRecord(id, state) + "|" + CallRecord(id, state) + "|" + I(1);
}

std::string Login() {
  return "{\n    \"MessageId\": \"MSG_SP_LOGIN\",\n    \"SoftphoneName\": \"Norvane Parlune\",\n"
         "    \"OffhookSupport\": \"true\",\n    \"RedialSupport\": \"true\"\n}\n";
}

std::string Json(std::int32_t id, const std::function<void(sipc::CIPCMessage&)>& fill = {}) {
  sipc::CIPCMessage m;
  m.messageId = id;
  if (fill) fill(m);
  return sipc::CJsonMessageUtil(nullptr).MessageToJsonStr(m);
}

long CountOf(const std::vector<std::string>& messages, const std::string& text) {
  return std::count(messages.begin(), messages.end(), text);
}

class VendorAppEndToEndTest : public ::testing::Test {
 protected:
  // First in and last out: no other run of the machine uses the application's fixed area and lock names
  // from before SetUp until TearDown has removed them.
  testkit::MachineLock machine_lock_{"ulkora_vendor_link"};
  void SetUp() override {
    sipcFolder_ = client_.registryRoot().parent_path() / "vendor-link";
    std::filesystem::create_directories(sipcFolder_);
    settings_ = sipcFolder_ / "headset-vendor-link.properties";
    {
      std::ofstream out(settings_);
      out << "server_id=E2eServerId00016\n"
          << "key_constant_a=0f1e2d3c4b5a69788796a5b4c3d2e1f0\n"
          << "key_constant_b=00112233445566778899aabbccddeeff\n";
    }
    ::chmod(settings_.c_str(), 0600);
    ::setenv("PARLUNE_HEADSET_VENDOR_LINK_FILE", settings_.c_str(), 1);
    client_.AddHostVariable("PARLUNE_HEADSET_VENDOR_LINK_FILE", settings_.string());

    ::setenv("PARLUNE_REGISTRY_ROOT", client_.registryRoot().c_str(), 1);
    long status = -1;
    auto plugin = reg::Key::create(reg::Hive::kLocalMachine, kAmbrelKey, status);
    ASSERT_TRUE(plugin);
    plugin->set_string("", AMBREL_PRODUCT_PLUGIN);
    auto app = reg::Key::create(reg::Hive::kLocalMachine, kAppKey, status);
    ASSERT_TRUE(app);
    app->set_string("Version", "4.6.0.123");
    ::unsetenv("PARLUNE_REGISTRY_ROOT");
  }
  void TearDown() override {
    ::unsetenv("PARLUNE_HEADSET_VENDOR_LINK_FILE");
    platform::remove_shared_memory(sipc::layout::kAreaName);
    platform::remove_shared_memory(sipc::layout::kLockName);
  }
  bool StartHost() {
    return client_.Start(PARLUNE_HEADSET_BINARY) && client_.AcceptHost(10000) &&
           client_.SendPlain(Msg("loadlib", {T("Ambrel")})) && session_.WaitLine("NP Plugin initialized successfully");
  }
  std::optional<int> StopHost() {
    if (!client_.SendRaw("EOF")) return std::nullopt;
    session_.ReadUntil([&] { return session_.eof(); }, 20000);
    return client_.WaitHost(20000);
  }

  testkit::FakeClient client_;
  Session session_{client_};
  std::filesystem::path sipcFolder_;
  std::filesystem::path settings_;
};

TEST_F(VendorAppEndToEndTest, TheHostTalksToTheApplicationThroughTheLink) {
  testkit::UlkoraConnectSimulator sim;
  ASSERT_TRUE(StartHost());
  EXPECT_TRUE(session_.WaitLine("Supported version of SDK is installed"));
  ASSERT_TRUE(sim.WaitHandshakes(1));

  // Logged in at the host: the enciphered login reaches the application.
  ASSERT_TRUE(client_.SendPlain(Msg("PhoneRegistrationStatusChanged", {I(2)})));
  ASSERT_TRUE(sim.WaitMessages([](const auto& m) { return CountOf(m, Login()) == 1; }))
      << ::testing::PrintToString(sim.Messages());
  EXPECT_EQ(sim.Messages().front(), Login());
  EXPECT_TRUE(session_.WaitLine("Login Status Changed: 3"));

  // A call before the application's answer is not sent; after the answer
  // the core resends it.
  ASSERT_TRUE(client_.SendPlain(CallEvent("Incoming", 7, 7)));
  ASSERT_TRUE(session_.WaitLine("incomingCall(7)"));
  sim.SendJson(Json(sipc::MSG_SP_LOGIN_STATUS, [](auto& m) { m.status = true; }));
  ASSERT_TRUE(session_.WaitLine("Login Status Changed: 2"));
  const std::string incoming7 = Json(sipc::MSG_INCOMING_CALL, [](auto& m) { m.callId = "7"; });
  ASSERT_TRUE(sim.WaitMessages([&](const auto& m) { return CountOf(m, incoming7) >= 1; }))
      << ::testing::PrintToString(sim.Messages());

  // The application's headset becomes the host's active device.
  sim.SendJson(Json(sipc::MSG_HS_AVAILABLE, [](auto& m) {
    m.deviceDetails = {"inst-1", "SER1", "Pro 40", "path", "1024", "6699"};
  }));
  ASSERT_TRUE(session_.WaitLine("Headset [inst-1] added"));
  const std::string deviceId = "USB\\VID_1A2B&PID_0400\\SER1";
  const std::string dev = T(deviceId);
  ASSERT_TRUE(client_.SendPlain(Msg("ActiveDeviceChanged", {I(1), dev, T("Headset Pro 40 Mono")})));
  ASSERT_TRUE(session_.WaitLine("Setting active device to " + deviceId));
  const std::string active = Json(sipc::MSG_SP_ACTIVE_DEVICE_CHANGED, [](auto& m) {
    m.deviceDetails.deviceInstanceId = "inst-1";
    m.supportedDevice = true;
  });
  ASSERT_TRUE(sim.WaitMessages([&](const auto& m) { return CountOf(m, active) >= 1; }))
      << ::testing::PrintToString(sim.Messages());

  // Headset messages come back as host requests naming the active device.
  sim.SendJson(Json(sipc::MSG_HS_ACCEPT_CALL, [](auto& m) { m.callId = "7"; }));
  ASSERT_TRUE(session_.WaitMessage(Msg("answerCall", {dev})));
  ASSERT_TRUE(client_.SendPlain(CallEvent("Connected", 7, 9)));
  const std::string active7 = Json(sipc::MSG_ACTIVE_CALL, [](auto& m) { m.callId = "7"; });
  ASSERT_TRUE(sim.WaitMessages([&](const auto& m) { return CountOf(m, active7) >= 1; }));
  sim.SendJson(Json(sipc::MSG_HS_CALL_MUTE, [](auto& m) { m.muteStatus = true; }));
  ASSERT_TRUE(session_.WaitMessage(Msg("microphoneAudioMute", {dev})));
  sim.SendJson(Json(sipc::MSG_HS_HOLD_CALL, [](auto& m) { m.callId = "7"; }));
  ASSERT_TRUE(session_.WaitMessage(Msg("hold", {dev})));
  // Garbage and unknown ids from the application change nothing.
  sim.Command("send-raw - - 1 " + testkit::UlkoraConnectSimulator::ToHex("not json"));
  sim.SendJson(Json(sipc::MSG_ACTIVE_CALL, [](auto& m) { m.callId = "7"; }));
  sim.Command("send-raw - 5000 0 " + testkit::UlkoraConnectSimulator::ToHex("oversized"));
  sim.Command("send-raw Intruder16bytes! - 0 " + testkit::UlkoraConnectSimulator::ToHex("Connection Disconnected"));

  // The application drops the link: status 3, events dropped, a new request,
  // then a new login.
  const long before = session_.Count("Login Status Changed: 3");
  sim.SendPlain("Connection Disconnected");
  ASSERT_TRUE(session_.WaitLine("[CSDKEventHandler] Disconnected from server"));
  ASSERT_TRUE(sim.WaitHandshakes(2));
  ASSERT_TRUE(sim.WaitMessages([](const auto& m) { return CountOf(m, Login()) == 2; }));
  // The drop and the new login.
  EXPECT_TRUE(session_.ReadUntil([&] { return session_.Count("Login Status Changed: 3") == before + 2; }));
  ASSERT_TRUE(client_.SendPlain(CallEvent("OnHook", 7, 1)));
  sim.SendJson(Json(sipc::MSG_SP_LOGIN_STATUS, [](auto& m) { m.status = true; }));
  ASSERT_TRUE(session_.ReadUntil([&] { return session_.Count("Login Status Changed: 2") == 2; }));

  // A version 1.0 application: the login is enciphered with the other key
  // and still reads right at the application.
  sim.Command("v1 on");
  sim.SendPlain("Connection Disconnected");
  ASSERT_TRUE(sim.WaitHandshakes(3));
  ASSERT_TRUE(sim.WaitMessages([](const auto& m) { return CountOf(m, Login()) == 3; }))
      << ::testing::PrintToString(sim.Messages());
  sim.SendJson(Json(sipc::MSG_SP_LOGIN_STATUS, [](auto& m) { m.status = true; }));
  ASSERT_TRUE(session_.ReadUntil([&] { return session_.Count("Login Status Changed: 2") == 3; }));

  // A stale heartbeat is a drop too.
  sim.Command("v1 off");
  const long drops = session_.Count("[CSDKEventHandler] Disconnected from server");
  sim.Command("heartbeat off");
  ASSERT_TRUE(session_.ReadUntil(
      [&] { return session_.Count("[CSDKEventHandler] Disconnected from server") == drops + 1; }, 20000));
  sim.Command("heartbeat on");
  ASSERT_TRUE(sim.WaitHandshakes(4, 20000));
  ASSERT_TRUE(sim.WaitMessages([](const auto& m) { return CountOf(m, Login()) == 4; }, 20000));

  // The only requests the host got are the ones the headset messages asked for.
  const auto& requests = session_.requests();
  EXPECT_EQ(std::count(requests.begin(), requests.end(), Msg("answerCall", {dev})), 1);
  ASSERT_EQ(StopHost(), std::optional<int>(0));
  // No key or message text reached the host's log.
  for (const auto& r : session_.reports()) {
    EXPECT_EQ(r.text.find("0f1e2d3c4b5a6978"), std::string::npos);
    EXPECT_EQ(r.text.find("Norvane Parlune\""), std::string::npos);
  }
}

TEST_F(VendorAppEndToEndTest, WithoutTheFirstKeyConstantTheLinkDoesNotStart) {
  {
    std::ofstream out(settings_, std::ios::trunc);
    out << "server_id=E2eServerId00016\n";
  }
  testkit::UlkoraConnectSimulator sim;
  ASSERT_TRUE(StartHost());
  EXPECT_TRUE(session_.WaitLine("[CCallControlInterface] Secure IPC client could not be started"));
  ASSERT_TRUE(client_.SendPlain(Msg("PhoneRegistrationStatusChanged", {I(2)})));
  ASSERT_EQ(StopHost(), std::optional<int>(0));
  EXPECT_EQ(sim.Handshakes(), 0);
}

}  // namespace
