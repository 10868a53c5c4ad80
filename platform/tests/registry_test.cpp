#include "platform/registry.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstring>
#include <filesystem>
#include <fstream>

namespace {

namespace fs = std::filesystem;
using namespace platform::registry;

class Registry : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/registry-test-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    ::setenv("PARLUNE_REGISTRY_ROOT", root_.c_str(), 1);
  }
  void TearDown() override {
    ::unsetenv("PARLUNE_REGISTRY_ROOT");
    fs::remove_all(root_);
  }
  fs::path root_;
};

TEST_F(Registry, KeysAreFoldersFoundWithoutRegardToCase) {
  long status = -1;
  auto key = Key::create(Hive::kLocalMachine, "SOFTWARE\\Vendor Inc.\\App", status);
  ASSERT_NE(key, nullptr);
  EXPECT_EQ(status, kOk);
  EXPECT_TRUE(fs::is_directory(root_ / "HKLM" / "SOFTWARE" / "Vendor Inc." / "App"));
  for (const char* path : {"software\\vendor inc.\\APP", "SOFTWARE/Vendor Inc./App", "\\SOFTWARE\\\\Vendor Inc.\\App\\"}) {
    EXPECT_NE(Key::open(Hive::kLocalMachine, path, View::k32, status), nullptr) << path;
    EXPECT_EQ(status, kOk);
  }
  EXPECT_EQ(Key::open(Hive::kCurrentUser, "SOFTWARE\\Vendor Inc.\\App", View::k64, status), nullptr);
  EXPECT_EQ(status, kFileNotFound);
  EXPECT_EQ(Key::open(Hive::kLocalMachine, "SOFTWARE\\..\\..\\etc", View::kDefault, status), nullptr);
  EXPECT_EQ(status, kInvalidParameter);
  // A symbolic link is not a key.
  fs::create_directory_symlink("/tmp", root_ / "HKLM" / "SOFTWARE" / "link");
  EXPECT_EQ(Key::open(Hive::kLocalMachine, "SOFTWARE\\link", View::kDefault, status), nullptr);
  EXPECT_EQ(status, kFileNotFound);
}

TEST_F(Registry, EnumeratesSubKeysInNameOrderAndReportsShortBuffers) {
  long status = -1;
  auto key = Key::create(Hive::kLocalMachine, "A", status);
  ASSERT_NE(key, nullptr);
  for (const char* name : {"beta", "Alpha", "gamma"}) ASSERT_NE(key->create_subkey(name, status), nullptr);
  std::ofstream(key->folder() / "not-a-key.txt") << "x";
  char name[8];
  const char* expected[] = {"Alpha", "beta", "gamma"};
  for (std::uint32_t i = 0; i < 3; ++i) {
    ASSERT_EQ(key->enum_key(i, name, sizeof name), kOk);
    EXPECT_STREQ(name, expected[i]);
  }
  EXPECT_EQ(key->enum_key(3, name, sizeof name), kNoMoreItems);
  EXPECT_EQ(key->enum_key(0, name, 5), kMoreData);  // "Alpha" and its NUL need 6
  EXPECT_EQ(key->enum_key(0, name, 6), kOk);
}

TEST_F(Registry, ValuesRoundTripWithTheBufferTooSmallAnswer) {
  long status = -1;
  auto key = Key::create(Hive::kCurrentUser, "K", status);
  ASSERT_NE(key, nullptr);
  ASSERT_EQ(key->set_string("", "/opt/lib/plugin.so"), kOk);
  const std::uint32_t dword = 0x01020304;
  ASSERT_EQ(key->set_value("Count", kDword, &dword, 4), kOk);
  const std::uint8_t bin[3] = {0, 0xAB, 0xFF};
  ASSERT_EQ(key->set_value("Blob", kBinary, bin, 3), kOk);

  ValueType type = kNone;
  std::size_t size = 0;
  ASSERT_EQ(key->query_value("", &type, nullptr, &size), kOk);
  EXPECT_EQ(type, kString);
  EXPECT_EQ(size, 19u);  // with the NUL
  char small[4];
  size = sizeof small;
  EXPECT_EQ(key->query_value("", &type, small, &size), kMoreData);
  EXPECT_EQ(size, 19u);
  char text[32];
  size = sizeof text;
  ASSERT_EQ(key->query_value("", &type, text, &size), kOk);
  EXPECT_STREQ(text, "/opt/lib/plugin.so");

  std::uint32_t read = 0;
  size = 4;
  ASSERT_EQ(key->query_value("count", &type, &read, &size), kOk);
  EXPECT_EQ(type, kDword);
  EXPECT_EQ(read, dword);
  std::uint8_t blob[3] = {};
  size = 3;
  ASSERT_EQ(key->query_value("BLOB", &type, blob, &size), kOk);
  EXPECT_EQ(std::memcmp(blob, bin, 3), 0);
  EXPECT_EQ(key->query_value("missing", &type, nullptr, &size), kFileNotFound);

  // Replacing keeps one entry; deleting removes it.
  ASSERT_EQ(key->set_string("", "other"), kOk);
  size = sizeof text;
  ASSERT_EQ(key->query_value("", &type, text, &size), kOk);
  EXPECT_STREQ(text, "other");
  EXPECT_EQ(key->delete_value("Count"), kOk);
  EXPECT_EQ(key->query_value("Count", &type, nullptr, &size), kFileNotFound);

  // A damaged values file is reported, not guessed at.
  std::ofstream(key->folder() / "values.json", std::ios::trunc) << "{broken";
  EXPECT_EQ(key->query_value("", &type, nullptr, &size), kInvalidData);
}

}  // namespace
