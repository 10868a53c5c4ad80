/*
 * Checks that the runtime folder, its subfolders and the temporary folders are made for the
 * calling user alone, and that links, plain files and other users' folders are refused.
 * RuntimeDirTest gives each test a new root below /tmp and puts PARLUNE_RUNTIME_DIR back
 * afterwards, so a test may point it anywhere. A refusal shows as false or an empty path together
 * with an error code.
 */
#include "platform/runtime_dir.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

namespace {

namespace fs = std::filesystem;

class RuntimeDirTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/parlune-rt-test-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    const char* old = std::getenv("PARLUNE_RUNTIME_DIR");
    // Kept apart from the text so that a variable that was set but empty is put back as empty and
    // not removed.
    had_old_ = old != nullptr;
    if (had_old_) old_ = old;
  }
  void TearDown() override {
    if (had_old_) {
      setenv("PARLUNE_RUNTIME_DIR", old_.c_str(), 1);
    } else {
      unsetenv("PARLUNE_RUNTIME_DIR");
    }
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  fs::path root_;
  bool had_old_ = false;
  std::string old_;
};

mode_t mode_of(const fs::path& p) {
  struct stat st {};
  // lstat looks at the entry itself, so a symbolic link cannot pass with the mode of its target.
  EXPECT_EQ(::lstat(p.c_str(), &st), 0);
  return st.st_mode & 0777;
}

TEST_F(RuntimeDirTest, CreatesPrivateFolderAndSubfolders) {
  const fs::path dir = root_ / "rt";
  setenv("PARLUNE_RUNTIME_DIR", dir.c_str(), 1);
  std::error_code ec;
  EXPECT_EQ(platform::runtime_dir(ec), dir);
  ASSERT_FALSE(ec) << ec.message();
  EXPECT_EQ(mode_of(dir), 0700u);
  const fs::path pipes = platform::runtime_subdir("pipes", ec);
  ASSERT_FALSE(ec) << ec.message();
  EXPECT_EQ(pipes, dir / "pipes");
  EXPECT_EQ(mode_of(pipes), 0700u);
  // A second call accepts what the first made.
  EXPECT_EQ(platform::runtime_subdir("pipes", ec), pipes);
  EXPECT_FALSE(ec);
}

TEST_F(RuntimeDirTest, TightensLoosePermissionsOfOwnFolder) {
  const fs::path dir = root_ / "loose";
  ASSERT_EQ(::mkdir(dir.c_str(), 0777), 0);
  // The mode given to mkdir is cut by the umask, so 0777 may become 0755. chmod is not, and makes
  // the folder really open to everyone.
  ASSERT_EQ(::chmod(dir.c_str(), 0777), 0);
  std::error_code ec;
  EXPECT_TRUE(platform::ensure_private_dir(dir, ec)) << ec.message();
  EXPECT_EQ(mode_of(dir), 0700u);
}

TEST_F(RuntimeDirTest, RefusesSymbolicLinkAndFile) {
  const fs::path target = root_ / "target";
  fs::create_directory(target);
  const fs::path link = root_ / "link";
  fs::create_directory_symlink(target, link);
  std::error_code ec;
  // The target is a proper folder of this user, so the link alone is the reason for the refusal.
  EXPECT_FALSE(platform::ensure_private_dir(link, ec));
  EXPECT_EQ(ec, std::make_error_code(std::errc::too_many_symbolic_link_levels));

  setenv("PARLUNE_RUNTIME_DIR", link.c_str(), 1);
  EXPECT_TRUE(platform::runtime_dir(ec).empty());
  EXPECT_TRUE(ec);

  const fs::path file = root_ / "file";
  { FILE* f = std::fopen(file.c_str(), "w"); ASSERT_NE(f, nullptr); std::fclose(f); }
  EXPECT_FALSE(platform::ensure_private_dir(file, ec));
  EXPECT_EQ(ec, std::make_error_code(std::errc::not_a_directory));
}

TEST_F(RuntimeDirTest, RefusesFolderOfAnotherOwner) {
  const fs::path dir = root_ / "theirs";
  // The mode is already 0700, which leaves the owner as the only thing to object to.
  ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
  if (::chown(dir.c_str(), 65534, 65534) != 0) GTEST_SKIP() << "cannot give the folder away (not root)";
  std::error_code ec;
  EXPECT_FALSE(platform::ensure_private_dir(dir, ec));
  EXPECT_EQ(ec, std::make_error_code(std::errc::permission_denied));
}

TEST_F(RuntimeDirTest, SubfolderNameMustBeOneElement) {
  setenv("PARLUNE_RUNTIME_DIR", (root_ / "rt").c_str(), 1);
  // These would name the runtime folder itself, its parent or something deeper. With an absolute
  // name, joining paths drops the left side, so "/abs" would leave the folder altogether.
  for (const char* bad : {"", ".", "..", "a/b", "/abs"}) {
    std::error_code ec;
    EXPECT_TRUE(platform::runtime_subdir(bad, ec).empty()) << bad;
    EXPECT_EQ(ec, std::make_error_code(std::errc::invalid_argument)) << bad;
  }
}

// Private temporary folders: new each time, the caller's alone, below
// TMPDIR; a prefix that is no single element is refused.
TEST_F(RuntimeDirTest, PrivateTempFoldersAreNewAndOurs) {
  const char* old_tmp = std::getenv("TMPDIR");
  // The fixture looks after PARLUNE_RUNTIME_DIR only, so this test saves TMPDIR and restores it at
  // its end.
  const std::string saved = old_tmp != nullptr ? old_tmp : "";
  setenv("TMPDIR", root_.c_str(), 1);
  std::error_code ec;
  const fs::path first = platform::make_private_temp_dir("logs-", ec);
  ASSERT_FALSE(ec) << ec.message();
  const fs::path second = platform::make_private_temp_dir("logs-", ec);
  ASSERT_FALSE(ec) << ec.message();
  EXPECT_NE(first, second);
  for (const fs::path& dir : {first, second}) {
    EXPECT_EQ(dir.parent_path(), root_);
    // Searching backwards from position 0 can match only at the start, so 0 means that the name
    // begins with the prefix.
    EXPECT_EQ(dir.filename().string().rfind("logs-", 0), 0u);
    EXPECT_EQ(mode_of(dir), 0700u);
    struct stat st {};
    ASSERT_EQ(::lstat(dir.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, ::getuid());
  }
  EXPECT_TRUE(platform::make_private_temp_dir("a/b-", ec).empty());
  EXPECT_EQ(ec, std::make_error_code(std::errc::invalid_argument));
  if (old_tmp != nullptr) {
    setenv("TMPDIR", saved.c_str(), 1);
  } else {
    unsetenv("TMPDIR");
  }
}

}  // namespace
