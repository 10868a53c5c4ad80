#include "platform/url_open.h"

#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "testkit/wait/wait.h"

namespace {

namespace fs = std::filesystem;

std::vector<std::string> readLines(const fs::path& path) {
  std::vector<std::string> lines;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The opener runs without being waited for: waits until it wrote `count`
// lines, then returns what is there.
std::vector<std::string> linesOnceWritten(const fs::path& path, std::size_t count) {
  testkit::wait_until([&] { return readLines(path).size() >= count; });
  return readLines(path);
}

class UrlOpenTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps runs at the same time apart, and leftovers under a reused id are
    // removed first.
    root = fs::temp_directory_path() / ("url_open_" + std::to_string(::getpid()));
    fs::remove_all(root);
    fs::create_directories(root / "bin");
    script = root / "bin" / "xdg-open";
    // Each argument becomes a bracketed line of its own, so a URL split in two would show as two
    // lines. The temporary stream closes at the end of the statement, before the script is run; a
    // file still open for writing may refuse to execute.
    std::ofstream(script) << "#!/bin/sh\nfor a in \"$@\"; do printf '[%s]\\n' \"$a\"; done >> '"
                          << (root / "argv").string() << "'\n";
    fs::permissions(script, fs::perms::owner_all);
  }
  void TearDown() override {
    // The opener set by a test outlives the fixture, and the PATH test needs the lookup to run
    // without one.
    platform::url_open::set_opener({});
    fs::remove_all(root);
  }
  fs::path root, script;
};

TEST_F(UrlOpenTest, TheAddressIsOneArgumentAndNoShellSeesIt) {
  platform::url_open::set_opener(script);
  const std::string url = "https://example.invalid/a b?x=1&y=$(touch pwned);`id`";
  ASSERT_TRUE(platform::url_open::open(url));
  EXPECT_EQ(linesOnceWritten(root / "argv", 1), std::vector<std::string>{"[" + url + "]"});
  EXPECT_FALSE(fs::exists(root / "pwned"));
  EXPECT_FALSE(platform::url_open::open(""));
}

TEST_F(UrlOpenTest, TheOpenerIsFoundOnAbsolutePathEntriesOnly) {
  const char* saved = std::getenv("PATH");
  // Copied because setenv may invalidate the pointer that getenv returned.
  const std::string old = saved ? saved : "";
  ::setenv("PATH", ("relative:" + (root / "bin").string()).c_str(), 1);
  EXPECT_EQ(platform::url_open::opener(), script);
  ::setenv("PATH", "relative:", 1);
  // The trailing colon leaves an empty entry, which by PATH convention means the current
  // directory; it is passed over like the relative one.
  EXPECT_TRUE(platform::url_open::opener().empty());
  EXPECT_FALSE(platform::url_open::open("https://example.invalid/"));
  ::setenv("PATH", old.c_str(), 1);
}

}  // namespace
