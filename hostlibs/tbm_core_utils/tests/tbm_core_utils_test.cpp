/*
 * Exercises the property reader, folder lookup, AES-256-GCM encryption and the file helpers
 * through their public calls. The tests work on real temporary files and on the process
 * environment, so the order of the setenv and unsetenv calls decides which lookup rule each
 * expectation sees. Encryption is checked by a separate decryptor written directly on OpenSSL,
 * which pins the byte layout and the associated data as well as the round trip.
 */
#include "hostlibs/tbm_core_utils/tbm_core_utils.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <vector>

#include "common/encoding/encoding.h"
#include "common/encoding/secure_string.h"

#include "hostlibs/parlune_utils/parlune_utils.h"

namespace {

TEST(PropertyFile, ReadsKeysValuesAndComments) {
  char path[] = "/tmp/props-XXXXXX";
  const int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  // mkstemp is used for its unique name and leaves an open descriptor; the stream below opens the
  // file again by path.
  close(fd);
  {
    // The inner scope closes the stream, so the text is flushed before the reader opens the file.
    std::ofstream f(path);
    // Each line pins one parsing rule: blanks around key and value are trimmed, a final backslash
    // is kept and does not join the next line, # and ! start comments, and the second A replaces
    // the first.
    f << "# comment\n  ParluneLogDirectory =  /var/log/parlune\\  \n!other\nnoequals\nEmpty=\nA=1\nA=2\n";
  }
  TBMCoreUtils::PropertyFileUtil props(path);
  std::string v;
  ASSERT_TRUE(props.getValue("ParluneLogDirectory", v));
  EXPECT_EQ(v, "/var/log/parlune\\");
  // A key with nothing after the equals sign is present with an empty value, unlike a line without
  // the sign, which defines no key.
  ASSERT_TRUE(props.getValue("Empty", v));
  EXPECT_EQ(v, "");
  ASSERT_TRUE(props.getValue("A", v));
  EXPECT_EQ(v, "2");
  EXPECT_FALSE(props.getValue("noequals", v));
  EXPECT_FALSE(props.getValue("missing", v));
  unlink(path);
  // A file that cannot be opened acts as one without keys.
  EXPECT_FALSE(TBMCoreUtils::PropertyFileUtil("/nonexistent/file").getValue("A", v));
}

TEST(Folders, EnvironmentOverridesAndDefaults) {
  setenv("PARLUNE_BOOTSTRAP_FILE", "/x/boot.properties", 1);
  EXPECT_EQ(TBMCoreUtils::FileUtils::getBootstrapFilePath(), "/x/boot.properties");
  unsetenv("PARLUNE_BOOTSTRAP_FILE");
  setenv("XDG_CONFIG_HOME", "/cfg", 1);
  EXPECT_EQ(TBMCoreUtils::FileUtils::getBootstrapFilePath(), "/cfg/parlune/bootstrap.properties");
  // Neither a settings home nor a home: no file at all.
  const char* home = std::getenv("HOME");
  // The text is copied because unsetenv may invalidate what getenv returned; afterwards the old
  // pointer is only compared with null.
  const std::string saved_home = home != nullptr ? home : "";
  unsetenv("XDG_CONFIG_HOME");
  unsetenv("HOME");
  EXPECT_EQ(TBMCoreUtils::FileUtils::getBootstrapFilePath(), "");
  if (home != nullptr) setenv("HOME", saved_home.c_str(), 1);
  setenv("XDG_CONFIG_HOME", "/cfg", 1);
  setenv("PARLUNE_LOG_DIR", "/logs", 1);
  EXPECT_EQ(parluneutils::FileUtils::getLogDirectory(), "/logs");
  unsetenv("PARLUNE_LOG_DIR");
  // With the direct override gone, the state home is used, with parlune/logs appended.
  setenv("XDG_STATE_HOME", "/state", 1);
  EXPECT_EQ(parluneutils::FileUtils::getLogDirectory(), "/state/parlune/logs");
}

}  // namespace

namespace {

// Opens nonce (12 bytes), ciphertext and tag (16 bytes) laid end to end. The 28 in the length
// check is nonce plus tag, so shorter input leaves ok false and returns no bytes.
std::vector<std::uint8_t> openGcm(const std::vector<std::uint8_t>& key, const std::string& aad,
                                  const std::vector<std::uint8_t>& sealed, bool& ok) {
  ok = false;
  std::vector<std::uint8_t> plain;
  if (sealed.size() < 28) return plain;
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  int n = 0;
  const std::size_t length = sealed.size() - 28;
  plain.resize(length + 16);
  // The chain stops at the first failure and its order matters: cipher, nonce length, key and
  // nonce, associated data (null output), ciphertext, then the expected tag.
  bool good = EVP_DecryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
              EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_IVLEN, 12, nullptr) == 1 &&
              EVP_DecryptInit_ex(ctx, nullptr, nullptr, key.data(), sealed.data()) == 1 &&
              EVP_DecryptUpdate(ctx, nullptr, &n, reinterpret_cast<const unsigned char*>(aad.data()),
                                static_cast<int>(aad.size())) == 1 &&
              EVP_DecryptUpdate(ctx, plain.data(), &n, sealed.data() + 12, static_cast<int>(length)) == 1 &&
              EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, 16,
                                  const_cast<std::uint8_t*>(sealed.data() + 12 + length)) == 1;
  int tail = 0;
  // The tag is compared only here, so the bytes in plain mean nothing unless ok comes back true.
  good = good && EVP_DecryptFinal_ex(ctx, plain.data() + n, &tail) == 1;
  EVP_CIPHER_CTX_free(ctx);
  plain.resize(length);
  ok = good;
  return plain;
}

}  // namespace

TEST(Encryption, GcmWithAFreshNonceUnderTheDecodedKey) {
  std::vector<std::uint8_t> key(32);
  for (int i = 0; i < 32; ++i) key[i] = static_cast<std::uint8_t>(i * 13 + 5);
  const std::string keyText = dvo::base64Encode(key.data(), key.size(), false);
  // 32 bytes make 11 groups of three, the last one padded, hence 44 characters.
  ASSERT_EQ(keyText.size(), 44u);
  const std::vector<std::uint8_t> binding = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  // The explicit length keeps the zero byte and what follows it: 5 + 1 + 5 = 11 bytes.
  const std::string message("plain\0bytes", 11);
  const dvo::SecureString plain(message.data(), message.size());
  std::vector<std::uint8_t> a, b;
  ASSERT_TRUE(TBMCoreUtils::EncryptionUtils::encryptAES256("CTX123456789", dvo::SecureString(keyText), binding,
                                                          plain, a));
  ASSERT_TRUE(TBMCoreUtils::EncryptionUtils::encryptAES256("CTX123456789", dvo::SecureString(keyText), binding,
                                                          plain, b));
  ASSERT_EQ(a.size(), 12 + message.size() + 16);
  // A fresh nonce per call: the same plaintext never gives the same bytes.
  EXPECT_NE(std::vector<std::uint8_t>(a.begin(), a.begin() + 12), std::vector<std::uint8_t>(b.begin(), b.begin() + 12));
  EXPECT_NE(a, b);
  // The associated data is the identifier's text followed directly by the binding bytes, 12 + 16 =
  // 28 bytes with no separator.
  std::string aad = "CTX123456789" + std::string(binding.begin(), binding.end());
  bool ok = false;
  const auto opened = openGcm(key, aad, a, ok);
  ASSERT_TRUE(ok);
  EXPECT_EQ(std::string(opened.begin(), opened.end()), message);
  // Other associated data or a flipped byte do not open.
  openGcm(key, "CTX12345678X" + std::string(binding.begin(), binding.end()), a, ok);
  EXPECT_FALSE(ok);
  // The ciphertext occupies bytes 12 to 22 here, so byte 20 lies inside it, past the nonce and
  // before the tag.
  a[20] ^= 1;
  openGcm(key, aad, a, ok);
  EXPECT_FALSE(ok);

  // Starting with one byte shows that a failed call clears the output.
  std::vector<std::uint8_t> out = {9};
  // The last two keys also have 44 characters, so a length check on the text alone would pass
  // them: one has too much padding, the other decodes to 31 bytes.
  for (const std::string& bad : {std::string(), std::string("abc"), keyText.substr(0, 40) + "====",
                                dvo::base64Encode(key.data(), 31, false)}) {
    EXPECT_FALSE(TBMCoreUtils::EncryptionUtils::encryptAES256("CTX123456789", dvo::SecureString(bad), binding,
                                                             plain, out))
        << bad;
    EXPECT_TRUE(out.empty());
  }
  std::vector<std::uint8_t> empty;
  ASSERT_TRUE(TBMCoreUtils::EncryptionUtils::encryptAES256("CTX123456789", dvo::SecureString(keyText), binding,
                                                          dvo::SecureString(), empty));
  // An empty message is valid and yields just nonce and tag.
  EXPECT_EQ(empty.size(), 28u);
}

TEST(FileHelpers, NamesFoldersAndFilesWithoutFollowingLinks) {
  EXPECT_EQ(TBMCoreUtils::FileUtils::getFileName("/a/b/photo.png"), "photo.png");
  EXPECT_EQ(TBMCoreUtils::FileUtils::getFileName("C:\\x\\y.jpg"), "y.jpg");
  EXPECT_EQ(TBMCoreUtils::FileUtils::getFileName("/a/b/"), "");
  EXPECT_EQ(TBMCoreUtils::FileUtils::getFileName("plain"), "plain");
  EXPECT_TRUE(TBMCoreUtils::endsWith("/tmp/x/", "/"));
  // A suffix longer than the text must give false.
  EXPECT_FALSE(TBMCoreUtils::endsWith("/", "//"));
  EXPECT_EQ(TBMCoreUtils::caseInsensitiveStringCompare(L"Orvial", L"oRVIAL"), 0);
  EXPECT_NE(TBMCoreUtils::caseInsensitiveStringCompare(L"Orvial", L"Orvia"), 0);
  EXPECT_TRUE(TBMCoreUtils::toBool(L"TRUE"));
  EXPECT_FALSE(TBMCoreUtils::toBool(L"0"));

  char tmpl[] = "/tmp/tbm-files-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::filesystem::path dir = tmpl;
  std::filesystem::create_directory(dir / "target");
  std::ofstream(dir / "target" / "keep") << "keep";
  std::filesystem::create_directory_symlink(dir / "target", dir / "export");
  // Removing a link to a folder takes away the link alone; the target and its file must survive.
  EXPECT_TRUE(TBMCoreUtils::FileUtils::removeDirectory((dir / "export").string()));
  // symlink_status looks at the link itself, where a plain exists would follow it.
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(dir / "export")));
  EXPECT_TRUE(std::filesystem::exists(dir / "target" / "keep"));
  // A folder that is already absent counts as removed.
  EXPECT_TRUE(TBMCoreUtils::FileUtils::removeDirectory((dir / "missing").string()));
  ASSERT_TRUE(TBMCoreUtils::FileUtils::createDirectory((dir / "export").string()));
  EXPECT_EQ(std::filesystem::status(dir / "export").permissions() & std::filesystem::perms::all,
            std::filesystem::perms(0700));

  std::vector<std::uint8_t> bytes;
  // Opening a FIFO for reading normally waits for a writer, so a helper that did so would hang
  // here.
  ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0600), 0);
  EXPECT_FALSE(TBMCoreUtils::FileUtils::getAllBytesFromFile((dir / "fifo").string(), bytes));
  EXPECT_FALSE(TBMCoreUtils::FileUtils::getAllBytesFromFile((dir / "target").string(), bytes));
  EXPECT_FALSE(TBMCoreUtils::FileUtils::getAllBytesFromFile((dir / "none").string(), bytes));
  ASSERT_TRUE(TBMCoreUtils::FileUtils::getAllBytesFromFile((dir / "target" / "keep").string(), bytes));
  EXPECT_EQ(std::string(bytes.begin(), bytes.end()), "keep");

  ::setenv("PARLUNE_RUNTIME_DIR", (dir / "rt").c_str(), 1);
  EXPECT_EQ(TBMCoreUtils::toString(TBMCoreUtils::FileUtils::getUserTempDirectory()), (dir / "rt").string());
  ::unsetenv("PARLUNE_RUNTIME_DIR");
  std::error_code ec;
  // The error_code form does not throw, so a failed cleanup does not fail the test.
  std::filesystem::remove_all(dir, ec);
}
