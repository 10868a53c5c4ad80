/*
 * Checks files meant for their owner alone: opening them for reads and writes at offsets, creating
 * them empty, and reading a whole one into a string. Much of it concerns refusals, where links,
 * pipes, directories, and files open to or owned by others must give a definite error and stay
 * unchanged. One test runs a second thread that keeps swapping a name while the main thread reads
 * it. Cases that need a file of another user depend on running as root.
 */
#include "platform/private_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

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

  // Written out of order on purpose: the first write leaves a gap at bytes 0 to 3 that the second
  // one fills, for a size of 8. Reading from offset 2 then finds 8 - 2 = 6 bytes.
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
  // The last case has no parent folder, and open is expected to report that rather than create it.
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
  // The refused open through the link must have left the target's content as it was.
  std::ifstream in(dir_ / "target");
  std::string text;
  in >> text;
  EXPECT_EQ(text, "keep");
}

TEST_F(PrivateFileTest, ReadsWholePrivateFilesOfTheEffectiveUserOnly) {
  auto write = [this](const char* name, const std::string& text, fs::perms perms) {
    std::ofstream(dir_ / name, std::ios::trunc) << text;
    // Set after the text is written, so that a file can end up read-only, and set explicitly, so
    // that the process's umask has no say in the mode.
    fs::permissions(dir_ / name, perms);
  };
  using fs::perms;
  write("private", "secret\n", perms::owner_read | perms::owner_write);
  write("read-only", "ro", perms::owner_read);
  write("empty", "", perms::owner_read | perms::owner_write);
  write("group", "g", perms::owner_read | perms::owner_write | perms::group_read);
  write("others", "o", perms::owner_read | perms::owner_write | perms::others_write);
  write("public", "public", perms::owner_read | perms::owner_write | perms::group_read | perms::others_read);
  fs::create_symlink(dir_ / "private", dir_ / "link");
  ASSERT_EQ(mkfifo((dir_ / "fifo").c_str(), 0600), 0);
  fs::create_directory(dir_ / "sub");
  // Mode 0700 gives nothing to group or others, so the refusal expected below must come from its
  // being a directory.
  fs::permissions(dir_ / "sub", perms::owner_all);
  write("foreign", "f", perms::owner_read | perms::owner_write);
  // Only root can give a file away; others leave that case out.
  const bool foreign = ::geteuid() == 0 && ::chown((dir_ / "foreign").c_str(), 4242, 4242) == 0;

  // The size limit is inclusive: "secret\n" has 7 bytes, so it is read with a limit of 7 and
  // refused as too large with 6. When the file couldn't be given away, the last row repeats the
  // public case, which expects the same error.
  const struct {
    const char* name;
    std::errc expected;  // errc{} for a read
    const char* content;
    std::size_t max_size;
  } cases[] = {
      {"private", std::errc{}, "secret\n", 1 << 20},
      {"private", std::errc{}, "secret\n", 7},
      {"private", std::errc::file_too_large, "", 6},
      {"read-only", std::errc{}, "ro", 1 << 20},
      {"empty", std::errc{}, "", 1 << 20},
      {"group", std::errc::permission_denied, "", 1 << 20},
      {"others", std::errc::permission_denied, "", 1 << 20},
      {"public", std::errc::permission_denied, "", 1 << 20},
      {"link", std::errc::too_many_symbolic_link_levels, "", 1 << 20},
      {"fifo", std::errc::permission_denied, "", 1 << 20},  // and no wait for a writer
      {"sub", std::errc::permission_denied, "", 1 << 20},
      {"missing", std::errc::no_such_file_or_directory, "", 1 << 20},
      {foreign ? "foreign" : "public", std::errc::permission_denied, "", 1 << 20},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code ec;
    // Filled beforehand to show that the call replaces old text, and that a refused read leaves
    // the string empty instead of keeping it.
    std::string content = "left over";
    EXPECT_EQ(platform::read_private_file(dir_ / c.name, content, ec, c.max_size), c.expected == std::errc{});
    EXPECT_EQ(ec, c.expected == std::errc{} ? std::error_code() : std::make_error_code(c.expected)) << ec.message();
    EXPECT_EQ(content, c.content);
  }
}

TEST_F(PrivateFileTest, ReadNeverFollowsANameSwappedForALink) {
  // The name flips between a private file and a link to a file that others
  // may read; a check by name before the open would now and then let the
  // read go through the link.
  std::ofstream(dir_ / "public") << "public";
  fs::permissions(dir_ / "public", fs::perms::owner_read | fs::perms::owner_write | fs::perms::others_read);
  std::ofstream(dir_ / "private-copy") << "private";
  fs::permissions(dir_ / "private-copy", fs::perms::owner_read | fs::perms::owner_write);
  std::atomic<bool> stop{false};
  std::thread swapper([&] {
    std::error_code ec;
    while (!stop.load()) {
      // Each version is prepared under another name and then renamed over the shared one. A rename
      // replaces the name in one step, and replaces a link itself rather than its target, so a
      // reader meets either the finished private file or the link.
      fs::copy_file(dir_ / "private-copy", dir_ / "next", fs::copy_options::overwrite_existing, ec);
      fs::permissions(dir_ / "next", fs::perms::owner_read | fs::perms::owner_write, ec);
      fs::rename(dir_ / "next", dir_ / "name", ec);
      fs::create_symlink(dir_ / "public", dir_ / "next-link", ec);
      fs::rename(dir_ / "next-link", dir_ / "name", ec);
    }
  });
  // Whether a read falls into a swap is a matter of timing, hence the many rounds.
  for (int i = 0; i < 20000; ++i) {
    std::error_code ec;
    std::string content;
    if (platform::read_private_file(dir_ / "name", content, ec)) {
      // The two files differ in content, so the text shows which one was really opened.
      ASSERT_EQ(content, "private");
    } else {
      // A link must be refused as such. The name can also be missing, as this loop may start
      // before the first rename has made it.
      ASSERT_TRUE(ec == std::errc::too_many_symbolic_link_levels || ec == std::errc::no_such_file_or_directory)
          << ec.message();
    }
  }
  stop.store(true);
  swapper.join();
}

}  // namespace

TEST(PrivateFileCreate, EmptiesOwnFilesAndLeavesRefusedOnesAlone) {
  char tmpl[] = "/tmp/parlune-pfile-create-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const fs::path dir = tmpl;
  std::ofstream(dir / "own") << "old content";
  // Starts out readable by others, so the 0600 expected later shows that create tightens the mode
  // of an existing file too.
  fs::permissions(dir / "own", fs::perms(0644));
  std::ofstream(dir / "target") << "keep";
  fs::create_symlink(dir / "target", dir / "link");
  std::ofstream(dir / "foreign") << "keep";
  const bool root = ::geteuid() == 0;
  // Giving a file to another user takes root, so without it the foreign file still belongs to this
  // user and its refusal isn't checked.
  if (root) {
    ASSERT_EQ(::chown((dir / "foreign").c_str(), 65534, 65534), 0);
  }

  std::error_code ec;
  auto file = platform::PrivateFile::create(dir / "own", ec);
  ASSERT_TRUE(file) << ec.message();
  // The 11 bytes of old content are gone, in contrast to open, which keeps what it finds.
  EXPECT_EQ(file->size(ec), 0);
  EXPECT_EQ(fs::status(dir / "own").permissions() & fs::perms::all, fs::perms(0600));
  file = platform::PrivateFile::create(dir / "new", ec);
  ASSERT_TRUE(file) << ec.message();
  EXPECT_EQ(fs::status(dir / "new").permissions() & fs::perms::all, fs::perms(0600));

  EXPECT_FALSE(platform::PrivateFile::create(dir / "link", ec));
  EXPECT_EQ(ec, std::make_error_code(std::errc::too_many_symbolic_link_levels));
  // Still the 4 bytes of "keep": the refusal has to come before anything is emptied, or the link's
  // target would be lost even though the call fails.
  EXPECT_EQ(fs::file_size(dir / "target"), 4u);
  if (root) {
    EXPECT_FALSE(platform::PrivateFile::create(dir / "foreign", ec));
    // The same order matters for ownership, as root would be able to truncate this file.
    EXPECT_EQ(fs::file_size(dir / "foreign"), 4u);
  }
  fs::remove_all(dir, ec);
}
