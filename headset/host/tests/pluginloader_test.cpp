// The plug-in loader against a registry of the test's own, with the test
// plug-ins built beside the host.
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "headset/host/pluginloader.h"
#include "headset/host/tests/test_support.h"
#include "hostlibs/dvologger/testing/capture.h"
#include "platform/registry.h"

// A namespace of its own keeps the using-directive below out of the test
// files compiled in one batch with this one.
namespace pluginloader_test {
namespace {

namespace fs = std::filesystem;
using namespace headset_test;
namespace reg = platform::registry;

const std::string kPlain = "libheadset_test_plugin_plain.so";
const std::string kVersioned = "libheadset_test_plugin_versioned.so";
const std::string kNoInit = "libheadset_test_plugin_noinit.so";

bool Mapped(const std::string& fileName) {
  std::ifstream maps("/proc/self/maps");
  std::stringstream s;
  s << maps.rdbuf();
  return s.str().find(fileName) != std::string::npos;
}

// The texts of the "logMessage" events among the messages sent.
std::vector<std::string> Reports(const std::vector<std::string>& sent) {
  std::vector<std::string> out;
  for (const auto& m : sent) {
    const auto f = SplitFields(m);
    if (f.size() != 3 || f[0] != T("logMessage")) continue;
    std::vector<std::uint8_t> text;
    dvo::base64Decode(f[2], text);
    out.emplace_back(text.begin(), text.end());
  }
  return out;
}

TEST(PluginLoader, VendorFilterAndSpecialSubKeys) {
  CPluginLoader loader;
  loader.SetMakerVendorId("0A1b");
  const struct {
    const char* key;
    const char* vendor;
    bool loads;
  } cases[] = {
      {"LogiUCPlugin", "Logitech", true},       {"LogiUCPlugin", "Logi", false},
      {"LogiUCPlugin", "logitech", false},      {"LogitechExtraPlugin", "Logitech", true},
      {"NorvaneHIDPlugin", "VID_0A1B", true},   {"NorvaneHIDPlugin", "0a1b", true},
      {"NorvaneHIDPlugin", "0A1B", false},      {"NorvaneHIDPlugin", "VID_0a1b", false},
      {"NorvaneHIDPlugin", "Norvane", false},   {"AcmeAudioPlugin", "Acme", true},
      {"AcmeAudioPlugin", "acme", false},       {"AcmeAudioPlugin", "AudioPlugin", true},
      {"AcmeAudioPlugin", "", false},           {"LogiUCPlugin", "", false},
      {"NorvaneHIDPlugin", "", false},
  };
  for (const auto& c : cases) EXPECT_EQ(loader.VendorMatches(c.key, c.vendor), c.loads) << c.key << " / " << c.vendor;
}

class Loader : public HostFixture {
 protected:
  void SetUp() override {
    HostFixture::SetUp();
    char tmpl[] = "/tmp/headset-registry-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    ::setenv("PARLUNE_REGISTRY_ROOT", (root_ / "registry").c_str(), 1);
  }
  void TearDown() override {
    router_->pluginLoader().UnloadPlugins();
    HostFixture::TearDown();
    ::unsetenv("PARLUNE_REGISTRY_ROOT");
    fs::remove_all(root_);
  }
  void Add(reg::Hive hive, const std::string& subKey, const fs::path& library) {
    long status = -1;
    std::string path = CPluginLoader::kAccessoriesKey;  // appended step by step: g++ 12 warns wrongly on a + chain
    path += '\\';
    path += subKey;
    auto key = reg::Key::create(hive, path, status);
    ASSERT_NE(key, nullptr) << status;
    ASSERT_EQ(key->set_string("", library.string()), reg::kOk);
  }
  fs::path root_;
};

TEST_F(Loader, LoadsTheVendorsLibrariesOnceFromTheMachineHiveAndInstallFolder) {
  fs::create_directories(root_ / "elsewhere");
  fs::copy_file(kPluginDir / kPlain, root_ / "elsewhere" / "libheadset_test_plugin_copy.so");
  Add(reg::Hive::kLocalMachine, "AcmeAudio", kPluginDir / kPlain);
  Add(reg::Hive::kLocalMachine, "AcmeDuplicate", kPluginDir / kPlain);
  Add(reg::Hive::kLocalMachine, "AcmeMissing", kPluginDir / "libmissing.so");
  Add(reg::Hive::kLocalMachine, "AcmeNoInit", kPluginDir / kNoInit);
  Add(reg::Hive::kLocalMachine, "AcmeOutside", root_ / "elsewhere" / "libheadset_test_plugin_copy.so");
  Add(reg::Hive::kLocalMachine, "AcmeVideo", kPluginDir / kVersioned);
  Add(reg::Hive::kLocalMachine, "OtherVendor", kPluginDir / kVersioned);
  Add(reg::Hive::kCurrentUser, "ZedPlugin", kPluginDir / kPlain);
  // The state the replay hands to the vendor's plug-in.
  Deliver(Msg("SetLocale", {T("it-IT")}));
  Deliver(Msg("Voicemail", {I(3)}));
  Deliver(Msg("ActiveDeviceChanged", {I(2), T("hs9"), T("Desk")}));
  Deliver(Msg("PhoneRegistrationStatusChanged", {I(1)}));
  Deliver(Msg("NotifySubscriberNumbers", {SubscriberRecord("user1"), I(1)}));
  Sent();

  dvologger::testing::Capture capture;
  Deliver(Msg("loadlib", {T("Zed")}));  // listed in the user's hive only
  EXPECT_EQ(router_->pluginLoader().LoadedCount(), 0u);
  Deliver(Msg("loadlib", {T("")}));
  EXPECT_EQ(router_->pluginLoader().LoadedCount(), 0u);
  EXPECT_TRUE(capture.contains("No vendor text given: no plug-in is loaded"));

  Deliver(Msg("loadlib", {T("Acme")}));
  auto& loader = router_->pluginLoader();
  EXPECT_TRUE(loader.IsLoaded(kPlain));
  EXPECT_TRUE(loader.IsLoaded(kVersioned));
  EXPECT_EQ(loader.LoadedCount(), 2u);
  EXPECT_EQ(router_->RegisteredCount(), 2u);
  EXPECT_FALSE(Mapped(kNoInit));  // freed at once
  EXPECT_FALSE(Mapped("libheadset_test_plugin_copy.so"));
  EXPECT_TRUE(capture.contains("Not loading " + kPlain + "because it was already loaded and initialised"));
  EXPECT_TRUE(capture.contains("Initialize entry point not found in library: " + (kPluginDir / kNoInit).string()));
  EXPECT_TRUE(capture.contains("Found AM registry key in the 32-bit local machine section of the registry"));
  // The second view shows the same tree: the library without initialize is not mapped again.
  EXPECT_TRUE(capture.contains("Not loading " + kNoInit + ": it has no initialize entry point"));
  EXPECT_TRUE(capture.contains("load result: 1"));
  // Both initialised; the replay reaches the table registered last for the
  // vendor (AcmeVideo is the last sub-key in name order).
  EXPECT_EQ(Reports(Sent()), (std::vector<std::string>{
                                 "initialized plain", "initialized versioned", "cb versioned setLocale it-IT",
                                 "cb versioned notifySubscriberInfo 1 user1", "cb versioned onVoicemail 3",
                                 "cb versioned onActiveDeviceChanged 2 hs9 Desk",
                                 "cb versioned onPhoneRegistrationStatusChanged 1"}));

  // A second loadlib initialises nothing again but replays again.
  Deliver(Msg("loadlib", {T("Acme")}));
  EXPECT_EQ(Reports(Sent()).size(), 5u);
  EXPECT_EQ(loader.LoadedCount(), 2u);

  // Both receive base callbacks; only the versioned one the optional ones.
  Deliver(Msg("Incoming", {CallRecord(4), CallRecord(5), I(1)}));
  Deliver(Msg("GetHeadsetConfig", {I(2)}));
  const auto sent = Sent();
  const auto reports = Reports(sent);
  EXPECT_EQ(std::count(reports.begin(), reports.end(), "cb plain onIncoming current=4 count=1 5"), 1);
  EXPECT_EQ(std::count(reports.begin(), reports.end(), "cb versioned onIncoming current=4 count=1 5"), 1);
  EXPECT_EQ(std::count(reports.begin(), reports.end(), "cb versioned onGetHeadsetConfig 2"), 1);
  EXPECT_EQ(std::count(sent.begin(), sent.end(), Msg("returnHeadsetConfig", {I(20)})), 1);

  // Unloading calls uninitialize (which unregisters) and frees every library.
  loader.UnloadPlugins();
  EXPECT_EQ(router_->RegisteredCount(), 0u);
  EXPECT_EQ(loader.LoadedCount(), 0u);
  EXPECT_FALSE(Mapped(kPlain));
  EXPECT_FALSE(Mapped(kVersioned));
  EXPECT_TRUE(capture.contains("lib is removed:" + kPlain));
}

TEST_F(Loader, MissingKeyAndUnreadableValuesAreLoggedAndSkipped) {
  dvologger::testing::Capture capture;
  Deliver(Msg("loadlib", {T("Acme")}));
  EXPECT_TRUE(capture.contains("Accessories plug-in key not found"));
  long status = -1;
  auto key = reg::Key::create(reg::Hive::kLocalMachine, std::string(CPluginLoader::kAccessoriesKey) + "\\AcmeEmpty", status);
  ASSERT_NE(key, nullptr);
  const std::uint32_t dword = 1;
  key->set_value("", reg::kDword, &dword, 4);  // not a path text
  Add(reg::Hive::kLocalMachine, "AcmeRelative", "libheadset_test_plugin_plain.so");
  Deliver(Msg("loadlib", {T("Acme")}));
  EXPECT_TRUE(capture.contains("Could not read the key, or the size is inaccurate, the WinError reason is: "));
  EXPECT_EQ(router_->pluginLoader().LoadedCount(), 0u);  // a relative path is never searched for
}

}  // namespace
}  // namespace pluginloader_test
