// The saved credential store against a registry tree and a secret folder of
// the test's own.
#include "commkit/http/cm_http_auth_saved.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "commkit/http/testing/registry_root.h"
#include "hostlibs/dvologger/testing/capture.h"

namespace {
namespace http_auth_saved_test {

namespace fs = std::filesystem;
using platform::registry::Hive;
using Reg = cmtest::RegistryRoot;
constexpr auto OK = ICmHttpAuthInfoGetter::GETTER_SUCCESS;
constexpr auto FAILED = ICmHttpAuthInfoGetter::GETTER_FAILED;
// The trailing backslash lets a test append the entry name directly. The length of this prefix
// counts toward the 255 characters that PartEdgeCases fills.
const std::string kBase = "Software\\Norvane Systems, Inc.\\TandrelCpp\\Proxy\\";

// Reads a value's bytes straight from the registry, so a test sees what was stored without going
// through the store. A missing key or value comes back as a marker text, which makes a comparison
// fail with a readable reason. The type is written only when the value was read.
std::string RawValue(const std::string& entry, const std::string& name, platform::registry::ValueType* type = nullptr) {
  long status = 0;
  auto key = platform::registry::Key::open(Hive::kCurrentUser, kBase + entry, platform::registry::View::kDefault, status);
  if (!key) return "<no key>";
  std::string bytes(4096, '\0');
  // The size goes in as the room available and comes back as the value's length, to which the
  // string is then cut.
  std::size_t size = bytes.size();
  platform::registry::ValueType t = platform::registry::kNone;
  if (key->query_value(name, &t, bytes.data(), &size) != 0) return "<no value>";
  if (type) *type = t;
  bytes.resize(size);
  return bytes;
}

// SHA-1 gives 20 bytes and AES-128 takes a 16-byte key, so the last four bytes are dropped.
std::string Sha1First16(const std::string& data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), digest, &n, EVP_sha1(), nullptr);
  return std::string(reinterpret_cast<char*>(digest), 16);
}

// AES-128-CBC worked out independently of the store. Key and IV are read as 16 bytes each through
// bare pointers, so neither may be shorter, and the input must be a multiple of 16 bytes because
// padding is off.
std::string Cbc(bool enc, const std::string& key, const std::string& iv, const std::string& in) {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  std::string out(in.size() + 16, '\0');
  int n = 0, t = 0;
  EVP_CipherInit_ex(ctx, EVP_aes_128_cbc(), nullptr, reinterpret_cast<const unsigned char*>(key.data()),
                    reinterpret_cast<const unsigned char*>(iv.data()), enc ? 1 : 0);
  // With padding on, a 16-byte input would come out as 32 bytes and not match the stored value.
  // Callers fill a text up to a whole block with zero bytes themselves.
  EVP_CIPHER_CTX_set_padding(ctx, 0);
  EVP_CipherUpdate(ctx, reinterpret_cast<unsigned char*>(out.data()), &n,
                   reinterpret_cast<const unsigned char*>(in.data()), static_cast<int>(in.size()));
  EVP_CipherFinal_ex(ctx, reinterpret_cast<unsigned char*>(out.data()) + n, &t);
  EVP_CIPHER_CTX_free(ctx);
  out.resize(static_cast<size_t>(n + t));
  return out;
}

// Each test has its own registry root and key folder, but the store comes from Instance() and is
// not deleted here. Tests are kept apart by the two folders, not by a new store object.
class SavedStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The key folder is a sibling of the registry root: a root of /tmp/abc gives /tmp/abc-key. It
    // is not created here, so the first save has to make it.
    keyDir = root.path().parent_path() / (root.path().filename().string() + "-key");
    ::setenv("PARLUNE_CREDENTIAL_KEY_DIR", keyDir.c_str(), 1);
    store = CHttpAuthInfoGetterFromSaved::Instance();
    ASSERT_NE(store, nullptr);
  }
  void TearDown() override {
    ::unsetenv("PARLUNE_CREDENTIAL_KEY_DIR");
    // With an error code, a failed removal does not throw out of TearDown.
    std::error_code ec;
    fs::remove_all(keyDir, ec);
  }
  ICmHttpAuthInfoGetter::GETTER_RESULT Get(const std::string& show, int type, CCmString& user, CCmString& pw) {
    return store->GetAuthInfoBlocked(show, type, user, pw, nullptr);
  }
  // Reads the whole file as it is now; a missing file gives an empty string, which the size check
  // in the first test would catch.
  std::string Secret() {
    std::ifstream in(CHttpAuthInfoGetterFromSaved::SecretPath(), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  Reg root;
  fs::path keyDir;
  CHttpAuthInfoGetterFromSaved* store = nullptr;
  dvologger::testing::Capture capture;
};

TEST_F(SavedStoreTest, EntriesAreTheFiveValuesUnderAPerUserSecret) {
  ASSERT_EQ(store->SaveAuthInfo("proxy:3128", 0, "alice", "pa55word"), 0);
  CCmString user, pw;
  ASSERT_EQ(Get("proxy:3128", 0, user, pw), OK);
  EXPECT_EQ(user, "alice");
  EXPECT_EQ(pw, "pa55word");
  EXPECT_EQ(store->DialogPopup(), 1);
  // The secret: a private file outside the registry tree.
  const fs::path secretPath = CHttpAuthInfoGetterFromSaved::SecretPath();
  struct stat st {};
  // lstat looks at the path itself, so a symbolic link would show up here instead of being
  // followed to its target.
  ASSERT_EQ(::lstat(secretPath.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(st.st_uid, ::geteuid());
  // The slash matters: the key folder's name begins with the root's name, so a search for /tmp/abc
  // alone would match inside /tmp/abc-key.
  EXPECT_EQ(secretPath.string().find(root.path().string() + "/"), std::string::npos);
  const std::string secret = Secret();
  ASSERT_EQ(secret.size(), 144u);
  // The 144 bytes are 64 hashed into each entry key, 64 from which the wrapping key is made, and a
  // 16-byte IV, at offsets 0, 64 and 128.
  const std::string hardUser = secret.substr(0, 64), hardKey = secret.substr(64, 64), iv = secret.substr(128, 16);
  // The values as bytes, checked against the cipher directly.
  platform::registry::ValueType type{};
  EXPECT_EQ(RawValue("proxy:3128", "TYPE", &type), std::string(4, '\0'));
  EXPECT_EQ(type, platform::registry::kDword);
  // The number 1 is stored low byte first. The explicit length keeps the three zero bytes, which
  // would otherwise end the literal.
  EXPECT_EQ(RawValue("proxy:3128", "SAVED"), std::string("\x01\x00\x00\x00", 4));
  const std::string entryKey = Sha1First16(std::string("alice") + "pa55word" + hardUser);
  const std::string wrapKey = Sha1First16(hardKey);
  // KV holds the entry's own key enciphered under the wrapping key. A reader has to open KV first
  // and then use the result on UID and AU. At 16 bytes the key is exactly one block.
  EXPECT_EQ(RawValue("proxy:3128", "KV", &type), Cbc(true, wrapKey, iv, entryKey));
  EXPECT_EQ(type, platform::registry::kBinary);
  // Names and passwords are filled with zero bytes to a whole block: alice is 5 + 11 = 16 bytes,
  // and the password below is 8 + 8.
  EXPECT_EQ(RawValue("proxy:3128", "UID"), Cbc(true, entryKey, iv, std::string("alice") + std::string(11, '\0')));
  EXPECT_EQ(RawValue("proxy:3128", "AU"), Cbc(true, entryKey, iv, std::string("pa55word") + std::string(8, '\0')));
  // A new password changes all three enciphered values.
  const std::string kv = RawValue("proxy:3128", "KV"), uid = RawValue("proxy:3128", "UID"),
                    au = RawValue("proxy:3128", "AU");
  // The user name stays the same, yet UID must change too, because the entry key is hashed from
  // name and password together.
  ASSERT_EQ(store->SaveAuthInfo("proxy:3128", 0, "alice", "other"), 0);
  EXPECT_NE(RawValue("proxy:3128", "KV"), kv);
  EXPECT_NE(RawValue("proxy:3128", "UID"), uid);
  EXPECT_NE(RawValue("proxy:3128", "AU"), au);
  EXPECT_EQ(Secret(), secret);  // made once
  for (const auto& line : capture.texts()) {
    EXPECT_EQ(line.find("pa55word"), std::string::npos) << line;
    EXPECT_EQ(line.find("other"), std::string::npos) << line;
  }
}

TEST_F(SavedStoreTest, RegistryCopyWithoutTheSecretRevealsNothing) {
  ASSERT_EQ(store->SaveAuthInfo("p:1", 0, "bob", "hunter2"), 0);
  // Another user's secret (a fresh folder): the same registry no longer opens.
  const fs::path other = keyDir.string() + "-other";
  ::setenv("PARLUNE_CREDENTIAL_KEY_DIR", other.c_str(), 1);
  CCmString user, pw;
  // The other folder's secret unwraps KV to a different key, so neither name nor password can be
  // recovered, and both outputs stay empty.
  EXPECT_EQ(Get("p:1", 0, user, pw), FAILED);
  EXPECT_TRUE(user.empty() && pw.empty());
  EXPECT_TRUE(capture.contains("entry does not match its key"));
  ::setenv("PARLUNE_CREDENTIAL_KEY_DIR", keyDir.c_str(), 1);
  // The same store object succeeds again once the variable points back, so the secret is looked up
  // per call and the failed attempt left the entry intact.
  EXPECT_EQ(Get("p:1", 0, user, pw), OK);
  // TearDown removes keyDir alone, so this second folder has to go here.
  fs::remove_all(other);
}

// Three faults are tried in turn: wrong mode, a link, and wrong size. Between them the others are
// put right, so that each refusal has a single cause.
TEST_F(SavedStoreTest, SecretFileThatIsNotPrivateIsRefused) {
  ASSERT_EQ(store->SaveAuthInfo("p:1", 0, "bob", "x"), 0);
  const fs::path path = CHttpAuthInfoGetterFromSaved::SecretPath();
  CCmString user, pw;
  ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
  EXPECT_EQ(Get("p:1", 0, user, pw), FAILED);
  // Saving is refused as well. Replacing the secret instead would leave the entries already saved
  // unreadable.
  EXPECT_NE(store->SaveAuthInfo("p:2", 0, "bob", "x"), 0);
  ASSERT_EQ(::chmod(path.c_str(), 0600), 0);
  const fs::path moved = path.string() + ".real";
  fs::rename(path, moved);
  // The link leads to the real secret, still with mode 0600 and 144 bytes, so being a link is all
  // that is wrong.
  fs::create_symlink(moved, path);
  EXPECT_EQ(Get("p:1", 0, user, pw), FAILED);
  // This removes the link, not its target, so the next line creates a new file at the path.
  fs::remove(path);
  // The temporary stream closes at the end of the statement, so the five bytes are on file before
  // the store reads it.
  std::ofstream(path, std::ios::binary) << "short";
  ::chmod(path.c_str(), 0600);
  EXPECT_EQ(Get("p:1", 0, user, pw), FAILED);
  EXPECT_TRUE(capture.contains("secret file refused"));
}

TEST_F(SavedStoreTest, PartEdgeCases) {
  CCmString user, pw;
  // 127 characters is the longest part accepted. With at least one zero byte it fills 128 bytes,
  // or eight blocks; 128 characters are refused for name and password alike.
  const std::string u127(127, 'u'), u128(128, 'u');
  ASSERT_EQ(store->SaveAuthInfo("p:1", 0, u127, "pw"), 0);
  ASSERT_EQ(Get("p:1", 0, user, pw), OK);
  EXPECT_EQ(user, u127);
  EXPECT_EQ(RawValue("p:1", "UID").size(), 128u);
  EXPECT_EQ(store->SaveAuthInfo("p:1", 0, u128, "pw"), CM_ERROR_FAILURE);
  EXPECT_EQ(store->SaveAuthInfo("p:1", 0, "u", std::string(128, 'p')), CM_ERROR_FAILURE);
  // Both refused saves must leave the earlier entry whole.
  ASSERT_EQ(Get("p:1", 0, user, pw), OK);
  EXPECT_EQ(user, u127);
  EXPECT_EQ(Get("p:1", 1, user, pw), FAILED);
  EXPECT_TRUE(capture.contains("proxy type is not match"));
  // Empty password: one block, and the exported form gives no password.
  ASSERT_EQ(store->SaveAuthInfo("e:1", 1, "u", ""), 0);
  EXPECT_EQ(RawValue("e:1", "AU").size(), 16u);
  ASSERT_EQ(Get("e:1", 1, user, pw), OK);
  EXPECT_TRUE(pw.empty());
  char* name = nullptr;
  // A non-null start value shows that the call itself sets the pointer to null.
  char* secret = reinterpret_cast<char*>(1);
  ASSERT_EQ(GetAuthInfo("e:1", 1, name, secret), 1);
  EXPECT_STREQ(name, "u");
  EXPECT_EQ(secret, nullptr);
  // The exported function hands out arrays that the caller frees with delete[].
  delete[] name;
  // The exported functions return 1 for success and 0 for failure, while the store's own
  // SaveAuthInfo returns 0 for success.
  ASSERT_EQ(::SaveAuthInfo("x:1", 0, "xu", "xp"), 1);
  ASSERT_EQ(GetAuthInfo("x:1", 0, name, secret), 1);
  EXPECT_STREQ(name, "xu");
  EXPECT_STREQ(secret, "xp");
  delete[] name;
  delete[] secret;
  EXPECT_EQ(::SaveAuthInfo("x:1", 0, nullptr, nullptr), 1);  // deletes
  EXPECT_EQ(GetAuthInfo("x:1", 0, name, secret), 0);
  EXPECT_EQ(::SaveAuthInfo("x:1", 0, nullptr, nullptr), 0);  // nothing left to delete
  // SAVED 0 disables an entry that is otherwise whole.
  ASSERT_EQ(Reg::SetDword(Hive::kCurrentUser, kBase + "p:1", "SAVED", 0), 0);
  EXPECT_EQ(Get("p:1", 0, user, pw), FAILED);
  EXPECT_TRUE(capture.contains("that proxy save flag be disable"));
  // Empty user name deletes the entry.
  ASSERT_EQ(store->SaveAuthInfo("p:1", 0, "", ""), 0);
  // Earlier traces are dropped so that the message below can come only from the next lookup.
  capture.clear();
  EXPECT_EQ(Get("p:1", 0, user, pw), FAILED);
  EXPECT_TRUE(capture.contains("RegGet open proxy item failed"));
  EXPECT_EQ(store->DialogPopup(), 0);
  // Names that differ after the 255th character of the full path share one.
  const std::string longName(255 - kBase.size(), 'n');
  // The prefix and longName together make exactly 255 characters, so A and B are each the 256th
  // and are cut off.
  ASSERT_EQ(store->SaveAuthInfo(longName + "A", 0, "shared", "s"), 0);
  ASSERT_EQ(Get(longName + "B", 0, user, pw), OK);
  EXPECT_EQ(user, "shared");
}

TEST_F(SavedStoreTest, BadStoredValuesTable) {
  // The sizes sit around the limits: 15 is one byte short of a block, 17 is no multiple of 16, and
  // 257 is one byte over the 256 that UID may take.
  struct Case {
    const char* what;
    const char* name;
    platform::registry::ValueType type;
    std::string bytes;  // empty: flip the first byte of the value instead
  } cases[] = {
      {"KV cut", "KV", platform::registry::kBinary, std::string(15, 'k')},
      {"KV too long", "KV", platform::registry::kBinary, std::string(300, 'k')},
      {"KV as text", "KV", platform::registry::kString, "sixteen bytes..."},
      {"UID cut", "UID", platform::registry::kBinary, std::string(17, 'u')},
      {"UID too long", "UID", platform::registry::kBinary, std::string(257, 'u')},
      {"UID empty", "UID", platform::registry::kBinary, std::string()},
      {"AU as DWORD", "AU", platform::registry::kDword, std::string(4, '\1')},
      {"TYPE as text", "TYPE", platform::registry::kString, "0"},
      {"SAVED 2 bytes", "SAVED", platform::registry::kBinary, std::string("\1\0", 2)},
      {"UID altered", "UID", platform::registry::kNone, ""},
      {"AU altered", "AU", platform::registry::kNone, ""},
      {"KV altered", "KV", platform::registry::kNone, ""},
  };
  for (const Case& c : cases) {
    // Saving afresh repairs the previous row's damage, so each row tests one bad value in an
    // otherwise good entry.
    ASSERT_EQ(store->SaveAuthInfo("bad:1", 0, "user", "password"), 0);
    // The type kNone selects the altered rows. The UID empty row has no bytes either, but its type
    // is binary, so it writes a value of length zero.
    if (c.type == platform::registry::kNone) {
      std::string bytes = RawValue("bad:1", c.name);
      // One bit changes while type and length stay right, so the fault can be found only from the
      // deciphered content.
      bytes[0] = static_cast<char>(bytes[0] ^ 0x40);
      ASSERT_EQ(Reg::SetValue(Hive::kCurrentUser, kBase + "bad:1", c.name, platform::registry::kBinary, bytes), 0);
    } else {
      ASSERT_EQ(Reg::SetValue(Hive::kCurrentUser, kBase + "bad:1", c.name, c.type, c.bytes), 0);
    }
    // Preset texts show whether a failed lookup writes to its outputs; the name is the one
    // compared.
    CCmString user = "keep", pw = "keep";
    EXPECT_EQ(Get("bad:1", 0, user, pw), FAILED) << c.what;
    EXPECT_EQ(user, "keep") << c.what;
  }
  // A whole 256-byte UID is shortened at its first run of four zero bytes.
  ASSERT_EQ(store->SaveAuthInfo("bad:1", 0, "user", "password"), 0);
  // 16 + 240 = 256 bytes, the largest size accepted. Cutting at the zero bytes brings back the
  // original single block.
  std::string uid = RawValue("bad:1", "UID") + std::string(240, '\0');
  ASSERT_EQ(Reg::SetValue(Hive::kCurrentUser, kBase + "bad:1", "UID", platform::registry::kBinary, uid), 0);
  CCmString user, pw;
  EXPECT_EQ(Get("bad:1", 0, user, pw), OK);
  EXPECT_EQ(user, "user");
}

}  // namespace http_auth_saved_test
}  // namespace
