/*
 * Checks which files ReadPipeKey accepts as the key and what it leaves behind when it refuses one.
 * Each test gets a fresh folder, and the environment variable is pointed at one file after
 * another. A refusal must give the matching error text and a zeroed key buffer.
 */
#include "headset/host/pipe_key.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

namespace {

namespace fs = std::filesystem;

// Digit pair i has the value i, so a correct key satisfies key[i] == i. The last digits mix upper
// and lower case to show that both are read.
const std::string kHex = "000102030405060708090a0b0c0d0e0f101112131415161718191A1B1C1D1E1F";

class PipeKeyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/parlune-pipe-key-test-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    ::unsetenv("PARLUNE_HEADSET_KEY_FILE");
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  fs::path write(const char* name, const std::string& text, fs::perms perms) {
    // The temporary stream closes at the end of this statement, so the text is on disk before the
    // mode changes, possibly to read-only.
    std::ofstream(dir_ / name, std::ios::trunc | std::ios::binary) << text;
    fs::permissions(dir_ / name, perms);
    return dir_ / name;
  }
  fs::path dir_;
};

TEST_F(PipeKeyTest, ReadsOnlyAPrivateRegularFileOfHexDigits) {
  const fs::perms owner = fs::perms::owner_read | fs::perms::owner_write;
  const fs::path good = write("good", kHex + "\r\n", owner);
  write("bare", kHex, fs::perms::owner_read);
  write("group", kHex, owner | fs::perms::group_read);
  // This leaves 62 digits. "letters" keeps the length at 64 but is not all hex, and "long" has 40
  // newlines after valid digits.
  write("short", kHex.substr(2), owner);
  write("letters", "zz" + kHex.substr(2), owner);
  write("long", kHex + std::string(40, '\n'), owner);
  fs::create_symlink(good, dir_ / "link");
  ASSERT_EQ(::mkfifo((dir_ / "fifo").c_str(), 0600), 0);
  const struct {
    const char* name;
    const char* error;  // null: the key is read
  } cases[] = {
      {"good", nullptr},
      {"bare", nullptr},
      {"group", "the key file must be a regular file of the user with mode 0600"},
      {"link", "the key file must be a regular file of the user with mode 0600"},
      {"fifo", "the key file must be a regular file of the user with mode 0600"},  // and no wait for a writer
      {"missing", "the key file cannot be opened"},
      {"short", "the key file must hold 64 hexadecimal digits"},
      {"letters", "the key file must hold 64 hexadecimal digits"},
      {"long", "the key file must hold 64 hexadecimal digits"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ::setenv("PARLUNE_HEADSET_KEY_FILE", (dir_ / c.name).c_str(), 1);
    // Filled with a non-zero pattern so that zeros after a failure prove the call itself cleared
    // the buffer.
    std::uint8_t key[32];
    std::memset(key, 0xAA, sizeof key);
    std::string error;
    ASSERT_EQ(ReadPipeKey(key, &error), c.error == nullptr) << error;
    if (c.error == nullptr) {
      for (int i = 0; i < 32; ++i) EXPECT_EQ(key[i], i) << i;
    } else {
      EXPECT_EQ(error, c.error);
      for (int i = 0; i < 32; ++i) EXPECT_EQ(key[i], 0) << i;  // wiped
    }
  }
  ::unsetenv("PARLUNE_HEADSET_KEY_FILE");
  std::uint8_t key[32];
  std::string error;
  EXPECT_FALSE(ReadPipeKey(key, &error));
  EXPECT_EQ(error, "PARLUNE_HEADSET_KEY_FILE is not set");
}

}  // namespace
