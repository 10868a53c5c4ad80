// The host as a program with the two test plug-ins, driven by the fake client:
// loading by vendor, client events reaching the plug-ins, the plug-ins' calls
// reaching the client as exact pipe messages, HTTP reassembly, and "EOF"
// unloading every plug-in.
#include <stdlib.h>

#include <algorithm>
#include <filesystem>

#include "headset/host/pluginloader.h"
#include "headset/host/tests/test_support.h"
#include "platform/registry.h"
#include "testkit/fake_client/fake_client.h"

// A namespace of its own keeps the using-directive below out of the test
// files compiled in one batch with this one.
namespace host_plugins_test {
namespace {

namespace fs = std::filesystem;
using namespace headset_test;
namespace reg = platform::registry;

std::string LogReport(const std::string& plain) {
  const auto f = SplitFields(plain);
  if (f.size() != 3 || f[0] != T("logMessage")) return {};
  std::vector<std::uint8_t> text;
  dvo::base64Decode(f[2], text);
  return {text.begin(), text.end()};
}

TEST(HeadsetHostPlugins, EventsReachPluginsAndTheirCallsReachTheClient) {
  testkit::FakeClient client;
  ::setenv("PARLUNE_REGISTRY_ROOT", client.registryRoot().c_str(), 1);
  for (const auto& [name, file] : {std::pair{"AcmePlain", "libheadset_test_plugin_plain.so"},
                                   std::pair{"AcmeVersioned", "libheadset_test_plugin_versioned.so"}}) {
    long status = -1;
    std::string path = CPluginLoader::kAccessoriesKey;  // appended step by step: g++ 12 warns wrongly on a + chain
    path += '\\';
    path += name;
    auto key = reg::Key::create(reg::Hive::kLocalMachine, path, status);
    ASSERT_NE(key, nullptr);
    ASSERT_EQ(key->set_string("", (kPluginDir / file).string()), reg::kOk);
  }
  ::unsetenv("PARLUNE_REGISTRY_ROOT");

  ASSERT_TRUE(client.Start(PARLUNE_HEADSET_BINARY));
  ASSERT_TRUE(client.AcceptHost(10000));
  ASSERT_TRUE(client.SendPlain(Msg("SetLocale", {T("en-GB")})));
  ASSERT_TRUE(client.SendPlain(Msg("loadlib", {T("Acme")})));
  ASSERT_TRUE(client.SendPlain(Msg("Incoming", {CallRecord(31), CallRecord(32), CallRecord(33), I(2)})));
  ASSERT_TRUE(client.SendPlain(Msg("DialDigitsEntered", {T("run-calls")})));
  for (int index : {1, 2, 0}) {
    ASSERT_TRUE(client.SendPlain(Msg("HttpResponse", {T(std::string(1, static_cast<char>('A' + index))), I(200), I(9),
                                                      I(3), I(index)})));
  }
  ASSERT_TRUE(client.SendPlain(Msg("GetHeadsetCapabilityByDeviceId", {T("hs"), I(2)})));
  ASSERT_TRUE(client.SendRaw("EOF"));

  std::vector<std::string> plain;
  for (;;) {
    const auto m = client.ReadRaw(10000);
    ASSERT_TRUE(m.has_value()) << "no EOF from the host";
    if (*m == "EOF") break;
    plain.push_back(client.Decipher(*m));
  }
  ASSERT_EQ(client.WaitHost(10000), std::optional<int>(0));
  std::vector<std::string> reports;
  for (const auto& p : plain) reports.push_back(LogReport(p));
  auto count = [&](const std::vector<std::string>& v, const std::string& x) { return std::count(v.begin(), v.end(), x); };

  EXPECT_EQ(count(reports, "initialized plain"), 1);
  EXPECT_EQ(count(reports, "initialized versioned"), 1);
  EXPECT_EQ(count(reports, "cb versioned setLocale en-GB"), 1);  // the replay, to the last registered
  EXPECT_EQ(count(reports, "cb plain setLocale en-GB"), 0);
  EXPECT_EQ(count(reports, "cb plain onIncoming current=31 count=2 32 33"), 1);
  EXPECT_EQ(count(reports, "cb versioned onIncoming current=31 count=2 32 33"), 1);
  // Each plug-in's own thread made its calls; the client got the exact messages.
  EXPECT_EQ(count(plain, Msg("makeCall", {T("dev"), T("5551234")})), 2);
  EXPECT_EQ(count(plain, Msg("sendDigit", {T("dev"), Byte('7')})), 2);
  EXPECT_EQ(count(plain, Msg("microphoneAudioMute", {T("dev")})), 2);
  EXPECT_EQ(count(plain, Msg("onDeviceSpeakerVolumeChanged", {T("dev"), I(40)})), 2);
  EXPECT_EQ(count(plain, Msg("sendHttpRequest", {I(2), T("https://example.invalid/a"), T("body"), I(9)})), 1);
  EXPECT_EQ(count(reports, "muted 1"), 2);
  // Reassembled once, for the plug-in whose version allows it.
  EXPECT_EQ(count(reports, "cb versioned onHttpResponse ABC 200 9"), 1);
  EXPECT_EQ(count(reports, "cb plain onHttpResponse ABC 200 9"), 0);
  // The versioned plug-in claims 1000 entries for the 2 it was given.
  EXPECT_EQ(count(plain, Msg("returnHeadsetCapabilityByDeviceId", {S(5), I(11), I(22)})), 1);

  const std::string log = client.LogText();
  EXPECT_NE(log.find("lib is removed:libheadset_test_plugin_plain.so"), std::string::npos);
  EXPECT_NE(log.find("lib is removed:libheadset_test_plugin_versioned.so"), std::string::npos);
  std::size_t uninit = 0;
  for (auto pos = log.find("Calling uninitialize() on the library..."); pos != std::string::npos;
       pos = log.find("Calling uninitialize() on the library...", pos + 1)) {
    ++uninit;
  }
  EXPECT_EQ(uninit, 2u);
  EXPECT_EQ(log.find("5551234"), std::string::npos);  // the dialled number never reaches the host log
}

}  // namespace
}  // namespace host_plugins_test
