#include "platform/private_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace {

namespace fs = std::filesystem;

class PrivateFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/parlune-pfile-test-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  fs::path dir_;
};

TEST_F(PrivateFileTest, CreatesPrivatelyAndReadsAndWritesAtOffsets) {
  std::error_code ec;
  auto file = platform::PrivateFile::open(dir_ / "f", ec);
  ASSERT_TRUE(file) << ec.message();
  struct stat st {};
  ASSERT_EQ(::stat((dir_ / "f").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  ASSERT_TRUE(file->write_at(4, "abcd", 4, ec));
  ASSERT_TRUE(file->write_at(0, "0123", 4, ec));
  EXPECT_EQ(file->size(ec), 8);
  char buf[16] = {};
  EXPECT_EQ(file->read_at(2, buf, sizeof(buf), ec), 6);  // short at the end
  EXPECT_EQ(std::string(buf, 6), "23abcd");
  ASSERT_TRUE(file->lock(ec));
  file->unlock();

  // An existing file is opened as it is, not truncated.
  file.reset();
  file = platform::PrivateFile::open(dir_ / "f", ec);
  ASSERT_TRUE(file);
  EXPECT_EQ(file->size(ec), 8);
}

TEST_F(PrivateFileTest, RefusesLinksAndOtherKindsOfFile) {
  std::ofstream(dir_ / "target") << "keep";
  fs::create_symlink(dir_ / "target", dir_ / "link");
  ASSERT_EQ(mkfifo((dir_ / "fifo").c_str(), 0600), 0);
  fs::create_directory(dir_ / "sub");
  const struct {
    const char* name;
    std::errc expected;
  } cases[] = {{"link", std::errc::too_many_symbolic_link_levels},
               {"fifo", std::errc::permission_denied},
               {"sub", std::errc::is_a_directory},
               {"missing/f", std::errc::no_such_file_or_directory}};
  for (const auto& c : cases) {
    std::error_code ec;
    EXPECT_FALSE(platform::PrivateFile::open(dir_ / c.name, ec)) << c.name;
    EXPECT_EQ(ec, std::make_error_code(c.expected)) << c.name << ": " << ec.message();
  }
  std::ifstream in(dir_ / "target");
  std::string text;
  in >> text;
  EXPECT_EQ(text, "keep");
}

}  // namespace
