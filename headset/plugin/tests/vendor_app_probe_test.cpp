// The version probe: the application's and the SDK's version values decide
// between the vendor application, the inactive library and standalone mode.
#include "headset/plugin/CallControlPluginLibrary/vendor_app_probe.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include "platform/registry.h"

namespace {

using zoduzozud::DetectVendorApp;
using zoduzozud::ParseVersion;
using zoduzozud::VersionNumbers;

constexpr const char* kAppKey = "Software\\Ulkora\\Ulkora Connect\\Configs";
constexpr const char* kSdkKey = "SOFTWARE\\Ostrel\\Ostrel SDK\\Configs";
constexpr const char* kSdkFallbackKey = "SOFTWARE\\Wow6432Node\\Ostrel\\Ostrel SDK\\Configs";

TEST(ParseVersion, Texts) {
  struct Case {
    const char* text;
    VersionNumbers expected;
  };
  const Case cases[] = {
      {"4.6.0.123", {4, 6}},
      {"v10.4.0.5 (build)", {10, 4}},
      {"4.6", {0, 0}},                 // two groups only: no match
      {"4..1", {0, 0}},                // empty minor
      {".6.1", {0, 0}},                // empty major
      {"4.99999999999.0", {0, 0}},     // does not fit
      {"99999999999.1.0", {0, 0}},
      {"", {0, 0}},
      {"11.0.0.0", {11, 0}},
      {"x14.6.0", {14, 6}},
      {"1a.2.3", {0, 0}},              // the first match starts at ".2.3"
      {"Build 4.6.0.123 beta", {4, 6}},
  };
  for (const Case& c : cases) EXPECT_EQ(ParseVersion(c.text), c.expected) << c.text;
}

class VendorAppProbeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test name keep tests that run at the same time out of each other's
    // registry values.
    root_ = std::filesystem::temp_directory_path() /
            ("plugin2-registry-" + std::to_string(::getpid()) + "-" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(root_);
    std::filesystem::create_directories(root_);
    ::setenv("PARLUNE_REGISTRY_ROOT", root_.c_str(), 1);
  }
  void TearDown() override {
    ::unsetenv("PARLUNE_REGISTRY_ROOT");
    std::filesystem::remove_all(root_);
  }
  // ASSERT_ returns from this helper alone: a failed write marks the test as failed, but the
  // caller carries on with its next line.
  static void Set(const char* key, const char* value, const std::string& text) {
    long status = 0;
    auto k = platform::registry::Key::create(platform::registry::Hive::kLocalMachine, key, status);
    ASSERT_TRUE(k);
    ASSERT_EQ(k->set_string(value, text), platform::registry::kOk);
  }
  std::filesystem::path root_;
};

TEST_F(VendorAppProbeTest, VersionTable) {
  struct Case {
    std::optional<std::string> app, sdk, sdk_fallback;
    bool installed, supported;
  };
  const Case cases[] = {
      {"4.6.0.123", std::nullopt, std::nullopt, true, true},
      {"4.5.2.1", std::nullopt, std::nullopt, true, false},
      {"4.7.0.1", "10.4.0.5", std::nullopt, true, true},
      {"4.7.0.1", std::nullopt, std::nullopt, false, false},
      {"4.6", std::nullopt, std::nullopt, true, false},
      {"4..1", std::nullopt, std::nullopt, true, false},
      {"4.99999999999.0", "11.0.0.0", std::nullopt, true, false},
      {std::string(300, '4'), std::nullopt, std::nullopt, false, false},  // too long: absent
      {std::nullopt, "10.3.9.9", std::nullopt, false, false},
      {std::nullopt, "11.0.0.0", std::nullopt, true, true},
      {std::nullopt, std::nullopt, "10.4.0.0", true, true},
      {std::nullopt, std::nullopt, std::nullopt, false, false},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    std::filesystem::remove_all(root_);
    std::filesystem::create_directories(root_);
    if (c.app) Set(kAppKey, "Version", *c.app);
    if (c.sdk) Set(kSdkKey, "CurrentVersion", *c.sdk);
    if (c.sdk_fallback) Set(kSdkFallbackKey, "CurrentVersion", *c.sdk_fallback);
    // Both start as true so that a row expecting false fails unless the call really writes the
    // flag.
    bool installed = true, supported = true;
    DetectVendorApp(nullptr, installed, supported);
    EXPECT_EQ(installed, c.installed) << "case " << i;
    EXPECT_EQ(supported, c.supported) << "case " << i;
  }
}

TEST_F(VendorAppProbeTest, LongestAcceptedValueIs255Characters) {
  // The version takes 8 characters, so 247 spaces make exactly 255 and the 248 below make 256,
  // which reads as absent.
  Set(kSdkKey, "CurrentVersion", "11.0.0.0" + std::string(247, ' '));
  EXPECT_EQ(zoduzozud::ReadVersionValue(kSdkKey, "CurrentVersion", false)->size(), 255u);
  Set(kSdkKey, "CurrentVersion", "11.0.0.0" + std::string(248, ' '));
  EXPECT_FALSE(zoduzozud::ReadVersionValue(kSdkKey, "CurrentVersion", false));
}

}  // namespace
