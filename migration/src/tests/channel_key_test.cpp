/*
 * Checks the channel key from its arithmetic up to the key built at run time. The first tests feed
 * deriveChannelKey and firstAdapterAddress fixed inputs; the later ones go through
 * MigrationShmIpcMgt and ChannelSettings with settings files, a fixture roster and a replaced
 * adapter source. The adapter source and the environment variable are process-wide, so the tests
 * that set them directly put them back before they end.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <typeinfo>

#include "hostlibs/dvologger/testing/capture.h"
#include "hostlibs/dvounified/roster_service.h"
#include "hostlibs/dvounified/service_factory.h"
#include "migration/src/channel_settings.h"
#include "migration/src/migration_shm_ipc_mgt.h"
#include "migration/src/network_utils.h"
#include "migration/src/tests/test_env.h"

namespace migration::testing {
namespace {

// 32 characters, the length of a key. Neighbouring characters differ, so a mask applied one place
// off would change the result.
const std::string K = "0123456789abcdef0123456789abcdef";

// Expected key whose first bytes are given and whose rest is K unchanged. The prefix must not be
// longer than K, or substr throws.
std::string withPrefix(const std::string& prefix) { return prefix + K.substr(prefix.size()); }

TEST(ChannelKeyTest, DerivationFollowsItsAlgebra) {
  struct Case {
    const char* name;
    std::string E, U, M, N;
    std::string expected;
  };
  // The expected values follow these steps: E' = E ^ M, N' = N ^ E', U' = U ^ N', T = N' U' E',
  // key = K ^ T. A xor changes only as many bytes as the shorter side has, and an empty input
  // leaves the other side as it was. In the "no adapter" case N' = 6E ^ 61 = 0F and U' = 75 ^ 0F =
  // 7A, so T = 0F 7A 61 62 and the key starts with "?KSQ".
  const Case cases[] = {
      // Nothing but the constant.
      {"no inputs", "", "", "", "", K},
      // E' = "ab" ^ "AB" = 20 20; N' = "n" ^ 20 = "N"; U' = "uv" ^ "N" = 3B "v";
      // T = "N" 3B "v" 20 20.
      {"all inputs", "ab", "uv", "AB", "n", withPrefix(std::string{'0' ^ 'N', '1' ^ 0x3B, '2' ^ 'v', '3' ^ 0x20, '4' ^ 0x20})},
      // No e-mail: N unchanged, U' = "uv" ^ "n" = 1B "v"; T = "n" 1B "v".
      {"no e-mail", "", "uv", "AB", "n", withPrefix(std::string{'0' ^ 'n', '1' ^ 0x1B, '2' ^ 'v'})},
      // No channel id: U unchanged; T = "uv" 20 20.
      {"no channel id", "ab", "uv", "AB", "", withPrefix(std::string{'0' ^ 'u', '1' ^ 'v', '2' ^ 0x20, '3' ^ 0x20})},
      // No adapter text: E unchanged; N' = "n" ^ "a"; U' = "u" ^ N'.
      {"no adapter", "ab", "u", "", "n",
       withPrefix(std::string{static_cast<char>('0' ^ ('n' ^ 'a')), static_cast<char>('1' ^ ('u' ^ ('n' ^ 'a'))), '2' ^ 'a', '3' ^ 'b'})},
  };
  for (const Case& c : cases) {
    const std::string key = deriveChannelKey(K, c.E, c.U, c.M, c.N);
    EXPECT_EQ(key.size(), 32u) << c.name;
    EXPECT_EQ(key, c.expected) << c.name;
  }
  // A T longer than the key changes only the key's 32 bytes.
  const std::string longId(50, 'z');
  // With the other inputs empty, T is the 50 characters of longId themselves.
  const std::string key = deriveChannelKey(K, "", "", "", longId);
  ASSERT_EQ(key.size(), 32u);
  // Shows that the 18 bytes of T beyond the key are dropped. Had they wrapped round, the first 18
  // key bytes would be masked twice and read as K again. For i = 0 the byte is 30 ^ 7A = 4A.
  for (std::size_t i = 0; i < 32; ++i) EXPECT_EQ(key[i], static_cast<char>(K[i] ^ 'z'));
}

TEST(ChannelKeyTest, FirstAdapterSkipsLoopbackInIndexOrder) {
  using dvo::AdapterInfo;
  struct Case {
    const char* name;
    std::vector<AdapterInfo> adapters;
    std::string expected;
  };
  // In the index-order case the list starts with index 3 and the lowest index is the loopback, so
  // neither list order nor index alone would pick eth0.
  const Case cases[] = {
      {"none", {}, ""},
      {"loopback only", {{1, true, "lo", {0, 0, 0, 0, 0, 0}}}, ""},
      {"index order, loopback skipped",
       {{3, false, "wlan0", {0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff}},
        {1, true, "lo", {}},
        {2, false, "eth0", {0x00, 0x1a, 0x2b, 0x3c, 0x4d, 0x5e}}},
       "001A2B3C4D5E"},
      {"short address padded", {{4, false, "tun0", {0x12}}}, "120000000000"},
      {"long address cut", {{5, false, "ib0", {1, 2, 3, 4, 5, 6, 7, 8}}}, "010203040506"},
  };
  for (const Case& c : cases) EXPECT_EQ(dvo::PlatfromUtils::firstAdapterAddress(c.adapters), c.expected) << c.name;

  dvologger::testing::Capture capture;
  // From here the system's interfaces no longer matter, which makes the address and the log lines
  // below predictable on any machine.
  dvo::PlatfromUtils::setAdapterSource([](std::vector<AdapterInfo>& list) {
    list = {{2, false, "eth0", {0xde, 0xad, 0xbe, 0xef, 0x00, 0x01}}};
    return true;
  });
  EXPECT_EQ(MigrationShmIpcMgt::getMacAddress(), "DEADBEEF0001");
  // A source that reports failure gives an empty text and the error line, not an exception.
  dvo::PlatfromUtils::setAdapterSource([](std::vector<AdapterInfo>&) { return false; });
  EXPECT_EQ(MigrationShmIpcMgt::getMacAddress(), "");
  // Restores the system's list; otherwise later tests in this process would get the failing
  // source.
  dvo::PlatfromUtils::setAdapterSource(nullptr);
  const auto texts = capture.texts("dvo.network");
  EXPECT_NE(std::find(texts.begin(), texts.end(), "<-- Returning: [DEADBEEF0001]"), texts.end());
  EXPECT_NE(std::find(texts.begin(), texts.end(), "GetAdaptersAddresses() error"), texts.end());
  // The system's own list is readable here.
  std::vector<AdapterInfo> system;
  EXPECT_TRUE(dvo::PlatfromUtils::systemAdapters(system));
}

TEST(ChannelKeyTest, RunTimeKeyUsesTheSelfContactTheUserTheAdapterAndTheId) {
  TempFolder folder;
  SettingsFile settings(folder);
  auto factory = std::make_shared<DVOUnified::ServiceFactory>();
  ASSERT_TRUE(factory->loadFixtureText(R"({"roster": {"self": {"account": "ann@example.com"}}})"));
  dvo::PlatfromUtils::setAdapterSource([](std::vector<dvo::AdapterInfo>& list) {
    list = {{2, false, "eth0", {0x00, 0x1a, 0x2b, 0x3c, 0x4d, 0x5e}}};
    return true;
  });
  // The user name differs between machines, so the expected key is computed with the same
  // systemUserName call instead of being written out.
  std::string user;
  ASSERT_TRUE(systemUserName(user));

  dvologger::testing::Capture capture;
  const std::string key = MigrationShmIpcMgt::generateIpcEncryptKey(factory, "run42");
  // Ties the run-time path to the derivation checked above: the arguments are constant, e-mail,
  // user, adapter text and channel id, and swapping two of them would give another key.
  EXPECT_EQ(key, deriveChannelKey(kTestKeyConstant, "ann@example.com", user, "001A2B3C4D5E", "run42"));
  // Without an e-mail address the key is still built, from the rest.
  factory->loadFixtureText(R"({"roster": {"self": null}})");
  EXPECT_EQ(MigrationShmIpcMgt::generateIpcEncryptKey(factory, "run42"),
            deriveChannelKey(kTestKeyConstant, "", user, "001A2B3C4D5E", "run42"));
  // A null factory counts as a missing e-mail address too, and the key keeps its 32 bytes.
  EXPECT_EQ(MigrationShmIpcMgt::generateIpcEncryptKey(nullptr, "run42").size(), 32u);
  EXPECT_TRUE(capture.contains("fail to get email address"));
  // The key constant is secret, so no captured record may contain it, on the success path or on
  // the one without an e-mail.
  for (const auto& record : capture.records()) {
    EXPECT_EQ(record.text.find(kTestKeyConstant), std::string::npos) << record.text;
  }
  dvo::PlatfromUtils::setAdapterSource(nullptr);
}

TEST(ChannelKeyTest, NoKeyWithoutUsableSettings) {
  TempFolder folder;
  struct Case {
    const char* name;
    std::string text;
    std::filesystem::perms perms;
  };
  const auto privateFile = std::filesystem::perms::owner_read | std::filesystem::perms::owner_write;
  // Each case spoils one thing and keeps the rest valid, so a refusal can be put down to that one
  // thing. The last case has valid text and fails on its file mode alone.
  const Case cases[] = {
      {"no key constant", "handler_id=" + std::string(kTestHandlerId) + "\n", privateFile},
      {"short key constant", settingsText(kTestHandlerId, "short"), privateFile},
      {"bad handler id", settingsText("not-a-uuid", kTestKeyConstant), privateFile},
      {"unknown setting", settingsText() + "colour=blue\n", privateFile},
      {"readable by others", settingsText(), privateFile | std::filesystem::perms::others_read},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto path = writePrivateFile(folder.path() / "settings", c.text, c.perms);
    ChannelSettings read;
    std::string error;
    EXPECT_FALSE(ChannelSettings::loadFile(path.string(), read, &error));
    EXPECT_FALSE(error.empty());
    // The error text may be logged by a caller, so it must not quote the key constant, even when
    // another setting is the bad one.
    EXPECT_EQ(error.find(kTestKeyConstant), std::string::npos);
    ::setenv("PARLUNE_MIGRATION_CHANNEL_FILE", path.c_str(), 1);
    // An unusable file gives an empty key, which callers can tell from a real one by its length,
    // while the handler id falls back to the default.
    EXPECT_EQ(MigrationShmIpcMgt::generateIpcEncryptKey(nullptr, "id"), "");
    EXPECT_EQ(ChannelSettings::handlerIdOrDefault(), kDefaultIpcHandlerId);
  }
  ::setenv("PARLUNE_MIGRATION_CHANNEL_FILE", (folder.path() / "missing").c_str(), 1);
  // A file that does not exist is treated like a rejected one.
  EXPECT_EQ(MigrationShmIpcMgt::generateIpcEncryptKey(nullptr, "id"), "");
  ::unsetenv("PARLUNE_MIGRATION_CHANNEL_FILE");

  // Carriage returns and blank lines around the settings are accepted, and a null error pointer is
  // allowed.
  const auto good = writePrivateFile(folder.path() / "good", "\r\n" + settingsText() + "\r\n", privateFile);
  ChannelSettings read;
  ASSERT_TRUE(ChannelSettings::loadFile(good.string(), read, nullptr));
  EXPECT_EQ(read.handlerId, kTestHandlerId);
  EXPECT_EQ(read.keyConstant, kTestKeyConstant);
}

TEST(ChannelKeyTest, SettingsAreNeverReadThroughANameSwappedForALink) {
  // The name flips between a private settings file and a link to one that
  // others may read (with another key constant). Checked by name and then
  // opened by name, a read would now and then go through the link.
  TempFolder folder;
  // Also 32 characters, so its length does not give it away; a read through the link would show up
  // as this value in keyConstant.
  const std::string other = "0ther-constant-readable-by-all!!";
  const auto publicFile =
      writePrivateFile(folder.path() / "public", settingsText(kTestHandlerId, other),
                       std::filesystem::perms::owner_read | std::filesystem::perms::owner_write |
                           std::filesystem::perms::others_read);
  const auto privateCopy = writePrivateFile(folder.path() / "private", settingsText());
  const auto name = folder.path() / "settings";
  std::atomic<bool> stop{false};
  // Each state is prepared under a side name and renamed over the real one. rename replaces the
  // name in one step, so a reader meets the file or the link, never a half-written file. The
  // error_code overloads matter: an exception leaving this thread would end the test program.
  std::thread swapper([&] {
    std::error_code ec;
    while (!stop.load()) {
      std::filesystem::copy_file(privateCopy, folder.path() / "next", std::filesystem::copy_options::overwrite_existing,
                                 ec);
      std::filesystem::rename(folder.path() / "next", name, ec);
      std::filesystem::create_symlink(publicFile, folder.path() / "next-link", ec);
      std::filesystem::rename(folder.path() / "next-link", name, ec);
    }
  });
  for (int i = 0; i < 20000; ++i) {
    ChannelSettings read;
    // A refused read is fine, since the name may be a link at that moment. What counts is that a
    // successful read holds the private file's constant.
    if (ChannelSettings::loadFile(name.string(), read, nullptr)) {
      ASSERT_EQ(read.keyConstant, kTestKeyConstant);
    }
  }
  // The flag must be set before the join, because the thread's loop has no other end.
  stop.store(true);
  swapper.join();

  std::filesystem::remove(name);
  // With the swapper gone the name stays put. The target here is a private, valid file, so the
  // refusal comes from the link itself and not from what it points to.
  std::filesystem::create_symlink(privateCopy, name);
  ChannelSettings read;
  std::string error;
  EXPECT_FALSE(ChannelSettings::loadFile(name.string(), read, &error));
  EXPECT_NE(error.find("symbolic link"), std::string::npos) << error;
}

}  // namespace
}  // namespace migration::testing
