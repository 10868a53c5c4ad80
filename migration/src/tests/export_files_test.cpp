// Export files and data key: names, contents, the folder and what may be
// planted in its place.
#include "migration/src/export_files.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <set>

#include "common/encoding/encoding.h"
#include "hostlibs/dvologger/testing/capture.h"
#include "migration/src/data_collection.h"
#include "migration/src/tests/service_test_env.h"

namespace migration::testing {
namespace {

namespace fs = std::filesystem;

// The reader's side, written here with OpenSSL: nonce, ciphertext, tag.
bool decipher(const std::string& keyText, const std::string& sealed, std::string& plain) {
  std::vector<std::uint8_t> key;
  // 28 is the 12-byte nonce plus the 16-byte tag, the size of a sealed empty text. Anything
  // shorter cannot be split and is refused before the pointer arithmetic below.
  if (dvo::base64Decode(keyText, key) != dvo::kDecodeOk || key.size() != 32 || sealed.size() < 28) return false;
  // Additional data is authenticated but not stored in the file, so the reader must rebuild it
  // byte for byte, context first and binding second.
  const std::string aad = std::string(kCipherContext) + std::string(kCipherBinding.begin(), kCipherBinding.end());
  const std::size_t length = sealed.size() - 28;
  std::string out(length + 16, '\0');
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  int n = 0, total = 0;
  const auto* bytes = reinterpret_cast<const unsigned char*>(sealed.data());
  // The order is fixed by OpenSSL: choose the cipher, set the nonce length, then give key and
  // nonce, and pass the additional data (null output) before any ciphertext.
  bool ok = EVP_DecryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_IVLEN, 12, nullptr) == 1 &&
            EVP_DecryptInit_ex(ctx, nullptr, nullptr, key.data(), bytes) == 1 &&
            EVP_DecryptUpdate(ctx, nullptr, &n, reinterpret_cast<const unsigned char*>(aad.data()),
                              static_cast<int>(aad.size())) == 1;
  // An empty photo has no ciphertext, so this step is skipped and the tag alone is checked.
  if (ok && length) {
    ok = EVP_DecryptUpdate(ctx, reinterpret_cast<unsigned char*>(out.data()), &n, bytes + 12,
                           static_cast<int>(length)) == 1;
    total = n;
  }
  // The expected tag has to be set before the final call, which compares it. A wrong key, other
  // additional data or one changed byte makes that call fail.
  ok = ok && EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, 16, const_cast<unsigned char*>(bytes + 12 + length)) == 1 &&
       EVP_DecryptFinal_ex(ctx, reinterpret_cast<unsigned char*>(out.data()) + total, &n) == 1;
  EVP_CIPHER_CTX_free(ctx);
  // Cuts off the 16 spare bytes that were added to the buffer.
  out.resize(length);
  plain = out;
  return ok;
}

// Returned as a set, because a directory is listed in no fixed order; comparing it also reveals
// files that should not be there.
std::set<std::string> names(const fs::path& folder) {
  std::set<std::string> out;
  for (const auto& entry : fs::directory_iterator(folder)) out.insert(entry.path().filename().string());
  return out;
}

// Reads the entry itself and does not follow a link, so a link cannot pass with its target's mode.
fs::perms mode(const fs::path& path) { return fs::symlink_status(path).permissions() & fs::perms::all; }

class ExportFilesTest : public ::testing::Test {
 protected:
  // The relative path may contain folders, which lets two photos share a stem.
  fs::path photo(const std::string& relative, const std::string& bytes) {
    const fs::path path = env_.root() / "photos" / relative;
    fs::create_directories(path.parent_path());
    writeAll(path, bytes);
    return path;
  }
  // The document text is fixed, so a test can compare the decrypted migration.dat with it.
  std::shared_ptr<DataSource> source(std::vector<std::string> photos) {
    auto s = std::make_shared<DataSource>();
    s->xmlContent = "<migration description=\"d\" version=\"1.0\"><sourceApp>Parlune</sourceApp></migration>";
    s->avatarFiles = std::move(photos);
    return s;
  }
  std::string open(const std::string& key, const std::string& name) {
    std::string plain;
    EXPECT_TRUE(decipher(key, readAll(env_.exportFolder() / name), plain)) << name;
    return plain;
  }

  // gtest builds a new fixture for each test, so each test has its own environment object.
  PrivateEnvironment env_;
};

TEST_F(ExportFilesTest, TheDataKeyIs32RandomBytesInStandardBase64) {
  // ^[A-Za-z0-9+/]{43}=$
  auto wellFormed = [](const std::string& key) {
    // 32 bytes are 256 bits, which take 43 characters of 6 bits and one "=" to fill the last group
    // of four: 44 in all.
    if (key.size() != 44 || key[43] != '=') return false;
    for (std::size_t i = 0; i < 43; ++i) {
      const char c = key[i];
      if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '/') return false;
    }
    return true;
  };
  std::set<std::string> seen;
  for (int i = 0; i < 16; ++i) {
    const std::string key = generateAES256EncrytionKey();
    ASSERT_TRUE(wellFormed(key)) << key;
    std::vector<std::uint8_t> bytes;
    ASSERT_EQ(dvo::base64Decode(key, bytes), dvo::kDecodeOk);
    EXPECT_EQ(bytes.size(), 32u);
    seen.insert(key);
  }
  // 16 calls must give 16 different keys; a fixed or reused key would shrink the set.
  EXPECT_EQ(seen.size(), 16u);
}

TEST_F(ExportFilesTest, OneFilePerDistinctPhotoNamedByItsStemAndNothingOverwritten) {
  const std::string key = generateAES256EncrytionKey();
  fs::create_directories(env_.exportFolder());
  // Left from an earlier run; it must be gone after the export, as the list of names below shows.
  writeAll(env_.exportFolder() / "stale.dat", "old");
  // The length 6 is given because the text contains a null byte, which would otherwise end it
  // after "PNG". The 70000 further bytes make the photo much larger than the others.
  const std::string png(std::string("\x89PNG\0\x01", 6) + std::string(70000, 'p'));
  const auto a = photo("a/dup.png", png);
  const auto b = photo("b/dup.jpg", "second of one stem");
  const auto face = photo("face", "no dot");
  const auto dots = photo("my.photo.png", "two dots");
  const auto doc = photo("migration.png", "would be the document");
  // On Linux a backslash is an ordinary character, so this is one file name. The export still cuts
  // at the last backslash and writes back.dat.
  const auto back = photo("x\\..\\..\\back.png", "backslashes");
  const auto empty = photo("zero.png", "");
  dvologger::testing::Capture capture;
  // b comes before a in the list and a comes twice. Of the eight entries the repeat, b (same stem
  // as a) and doc (the document's name) are dropped, which leaves five photos and the document:
  // six files.
  ASSERT_TRUE(exportDataSource(source({dots.string(), b.string(), a.string(), face.string(), a.string(),
                                       doc.string(), back.string(), empty.string()}),
                               env_.exportFolder().string(), key));
  EXPECT_EQ(names(env_.exportFolder()), (std::set<std::string>{"migration.dat", "dup.dat", "face.dat",
                                                                "my.photo.dat", "back.dat", "zero.dat"}));
  // Written from the collected text, so the photo called migration.png has not replaced it.
  EXPECT_EQ(open(key, "migration.dat"), source({})->xmlContent);
  EXPECT_EQ(open(key, "dup.dat"), png);  // "a/dup.png" sorts first
  EXPECT_EQ(open(key, "face.dat"), "no dot");
  EXPECT_EQ(open(key, "my.photo.dat"), "two dots");
  EXPECT_EQ(open(key, "back.dat"), "backslashes");
  EXPECT_EQ(open(key, "zero.dat"), "");
  // A photo dropped for a taken name is logged with its full path and does not fail the export.
  EXPECT_TRUE(capture.contains("Skipped avatar file " + b.string()));
  EXPECT_TRUE(capture.contains("Skipped avatar file " + doc.string()));
  EXPECT_EQ(mode(env_.exportFolder()), fs::perms(0700));
  for (const auto& name : names(env_.exportFolder())) EXPECT_EQ(mode(env_.exportFolder() / name), fs::perms(0600));
  // Every file has its own nonce: equal plaintexts do not give equal files.
  ASSERT_TRUE(exportDataSource(source({face.string()}), env_.exportFolder().string(), key));
  const std::string first = readAll(env_.exportFolder() / "face.dat");
  ASSERT_TRUE(exportDataSource(source({face.string()}), env_.exportFolder().string(), key));
  // The nonce is the first 12 bytes. Key and photo are the same in both exports, so GCM needs a
  // new nonce each time: a repeat under one key would break its secrecy.
  EXPECT_NE(readAll(env_.exportFolder() / "face.dat").substr(0, 12), first.substr(0, 12));
}

TEST_F(ExportFilesTest, TheFolderIsTheRuntimeFolderJoinedOnce) {
  EXPECT_EQ(getExportDirectory(), env_.runtime().string() + "/p2o_migration");
  ::setenv("PARLUNE_RUNTIME_DIR", (env_.runtime().string() + "/").c_str(), 1);
  // The trailing slash in the variable must not turn into a double slash.
  EXPECT_EQ(getExportDirectory(), env_.runtime().string() + "/p2o_migration");
  // A missing source and an empty folder are both refused. getExportDirectory returns an empty
  // text when it refuses a folder, so that result can be passed straight on.
  EXPECT_FALSE(exportDataSource(nullptr, getExportDirectory(), generateAES256EncrytionKey()));
  EXPECT_FALSE(exportDataSource(source({}), "", generateAES256EncrytionKey()));
}

TEST_F(ExportFilesTest, APhotoThatIsNoReadableFileFailsTheExportAfterTheDocument) {
  const std::string key = generateAES256EncrytionKey();
  // A plain open of a pipe for reading waits for a writer. There is none here, so an export that
  // opened it that way would hang the test.
  const fs::path fifo = env_.root() / "photos" / "pipe.png";
  fs::create_directories(fifo.parent_path());
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const fs::path folder = env_.root() / "photos" / "folder.png";
  fs::create_directories(folder);
  const struct {
    const char* name;
    std::string path;
  } cases[] = {{"missing", (env_.root() / "photos" / "none.png").string()},
               {"folder", folder.string()},
               {"fifo", fifo.string()},
               {"dot dot", (env_.root() / "photos" / "..").string()}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    dvologger::testing::Capture capture;
    EXPECT_FALSE(exportDataSource(source({c.path}), getExportDirectory(), key));
    EXPECT_TRUE(capture.contains("Fail to get data from avatar file: " + c.path));
    // The document is written before the photos, so it is left behind when a photo fails. Callers
    // must go by the return value, not by the presence of migration.dat.
    EXPECT_EQ(names(env_.exportFolder()), std::set<std::string>{"migration.dat"});
  }
}

TEST_F(ExportFilesTest, WhatIsPlantedInPlaceOfTheFolderIsReplacedAndItsTargetKept) {
  const std::string key = generateAES256EncrytionKey();
  fs::create_directories(env_.runtime());
  const fs::path elsewhere = env_.root() / "elsewhere";
  fs::create_directories(elsewhere);
  writeAll(elsewhere / "keep.txt", "keep");
  // The export folder's name now leads to someone else's folder. The export has to remove the link
  // itself; clearing or writing through it would touch keep.txt's folder.
  fs::create_directory_symlink(elsewhere, env_.exportFolder());
  ASSERT_TRUE(exportDataSource(source({}), getExportDirectory(), key));
  EXPECT_FALSE(fs::is_symlink(env_.exportFolder()));
  EXPECT_EQ(names(env_.exportFolder()), std::set<std::string>{"migration.dat"});
  // Neither emptied nor added to: the target has exactly the file it had before.
  EXPECT_EQ(names(elsewhere), std::set<std::string>{"keep.txt"});
  EXPECT_EQ(readAll(elsewhere / "keep.txt"), "keep");

  fs::remove_all(env_.exportFolder());
  // A regular file in the folder's place is replaced by a real folder too.
  writeAll(env_.exportFolder(), "a file");
  ASSERT_TRUE(exportDataSource(source({}), getExportDirectory(), key));
  EXPECT_TRUE(fs::is_directory(fs::symlink_status(env_.exportFolder())));

  // A link to a file under the document's name is not written through.
  fs::remove_all(env_.exportFolder());
  fs::create_directories(env_.exportFolder());
  // Shows that the folder and the data are fine, so the refusal two lines on is due to the link.
  EXPECT_TRUE(exportEncryptedDataToFile({1, 2, 3}, (env_.exportFolder() / "a.dat").string()));
  fs::create_symlink(elsewhere / "keep.txt", env_.exportFolder() / "b.dat");
  // The target exists and is writable, so without this refusal its content would be overwritten.
  EXPECT_FALSE(exportEncryptedDataToFile({1, 2, 3}, (env_.exportFolder() / "b.dat").string()));
  EXPECT_EQ(readAll(elsewhere / "keep.txt"), "keep");
}

TEST_F(ExportFilesTest, ARuntimeFolderOfAnotherOwnerIsRefused) {
  // Only root may give a folder to another user, so the test is skipped otherwise.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to hand the folder to nobody";
  fs::create_directories(env_.runtime());
  ASSERT_EQ(::chmod(env_.runtime().c_str(), 0700), 0);
  ASSERT_EQ(::chown(env_.runtime().c_str(), 65534, 65534), 0);
  // The mode is 0700 as it should be, so the owner alone is the reason for the empty result.
  EXPECT_EQ(getExportDirectory(), "");
  EXPECT_FALSE(exportDataSource(source({}), getExportDirectory(), generateAES256EncrytionKey()));
  // The refusal comes before anything is created in the other user's folder.
  EXPECT_TRUE(fs::is_empty(env_.runtime()));
}

}  // namespace
}  // namespace migration::testing
