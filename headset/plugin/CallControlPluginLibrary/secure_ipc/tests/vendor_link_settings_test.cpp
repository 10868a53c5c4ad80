/*
 * Checks the link settings in two steps: first the parser alone on texts in memory, then the whole
 * path from environment variable to file on disk. The second test changes the environment of the
 * process and removes its variables and its temporary directory at the end.
 */
#include "headset/plugin/CallControlPluginLibrary/secure_ipc/vendor_link_settings.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

using ostrel_sdk::internal::secure_ipc::VendorLinkSettings;

// Has digits in both lower and upper case, so the tests also show that either is accepted and that
// the text is kept as written.
const std::string kKeyA = "0123456789abcdef0123456789ABCDEF";

TEST(VendorLinkSettings, ParsesTheThreeKeysAndRefusesMalformedValues) {
  // Each row holds a text, the three expected settings and the expected number of problems. The
  // fifth row yields 3: a constant of 33 digits, an unknown key and a line without an equals sign.
  const struct {
    std::string text;
    std::string serverId, a, b;
    std::size_t problems;
  } cases[] = {
      {"server_id=ServerIdentity16\nkey_constant_a=" + kKeyA + "\nkey_constant_b=" + kKeyA + "\n", "ServerIdentity16",
       kKeyA, kKeyA, 0},
      {"# comment\n\n  key_constant_a = " + kKeyA + "  \r\n", VendorLinkSettings::kDefaultServerId, kKeyA, "", 0},
      {"server_id=short\nkey_constant_a=xyz\n", VendorLinkSettings::kDefaultServerId, "", "", 2},
      {"server_id=sixteen chars ok\n", VendorLinkSettings::kDefaultServerId, "", "", 1},  // blank inside
      {"key_constant_b=" + kKeyA + "0\nunknown=1\nnoequals\n", VendorLinkSettings::kDefaultServerId, "", "", 3},
      {"", VendorLinkSettings::kDefaultServerId, "", "", 0},
  };
  for (const auto& c : cases) {
    std::vector<std::string> problems;
    const VendorLinkSettings s = VendorLinkSettings::Parse(c.text, problems);
    EXPECT_EQ(s.serverId, c.serverId) << c.text;
    EXPECT_EQ(s.keyConstantA, c.a) << c.text;
    EXPECT_EQ(s.keyConstantB, c.b) << c.text;
    EXPECT_EQ(problems.size(), c.problems) << c.text;
    // The malformed constant of the third row is xyz, so finding it in a message would mean that a
    // value had leaked into the problems.
    for (const auto& p : problems) EXPECT_EQ(p.find("xyz"), std::string::npos) << "values are never named";
  }
}

TEST(VendorLinkSettings, ReadsOnlyAPrivateFileOfTheUser) {
  // mkdtemp writes the chosen name over the X characters, so this must be a writable array.
  char tmpl[] = "/tmp/vendorlinkXXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::filesystem::path dir = tmpl;
  const std::filesystem::path file = dir / "link.properties";
  {
    std::ofstream out(file);
    out << "key_constant_a=" << kKeyA << "\n";
  }
  ::setenv("PARLUNE_HEADSET_VENDOR_LINK_FILE", file.c_str(), 1);
  EXPECT_EQ(VendorLinkSettings::DefaultPath(), file);

  // Read permission for the owner is enough, and a single read bit for group (0640) or others
  // (0604) is enough for refusal.
  const struct {
    mode_t mode;
    bool read;
  } modes[] = {{0600, true}, {0400, true}, {0640, false}, {0604, false}};
  for (const auto& m : modes) {
    ASSERT_EQ(::chmod(file.c_str(), m.mode), 0);
    std::vector<std::string> problems;
    const VendorLinkSettings s = VendorLinkSettings::Load(problems);
    EXPECT_EQ(s.keyConstantA, m.read ? kKeyA : "") << std::oct << m.mode;
    EXPECT_EQ(problems.empty(), m.read);
  }
  // A missing file is reported once and leaves the key constant empty.
  std::filesystem::remove(file);
  std::vector<std::string> problems;
  EXPECT_EQ(VendorLinkSettings::Load(problems).keyConstantA, "");
  EXPECT_EQ(problems.size(), 1u);

  ::unsetenv("PARLUNE_HEADSET_VENDOR_LINK_FILE");
  ::setenv("XDG_CONFIG_HOME", dir.c_str(), 1);
  // With the file variable gone, the path is built from the configuration directory. Nothing is
  // opened here, so the file need not exist.
  EXPECT_EQ(VendorLinkSettings::DefaultPath(), dir / "parlune" / "headset-vendor-link.properties");
  ::unsetenv("XDG_CONFIG_HOME");
  std::filesystem::remove_all(dir);
}

}  // namespace
