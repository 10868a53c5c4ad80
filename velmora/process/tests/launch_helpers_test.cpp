/*
 * Checks the helpers that prepare a launch: the PATH search, splitting text at a separator, strict
 * conversion between UTF-8 and wide strings, and reading the environment. PATH, the working folder
 * and the variables belong to the whole process, so changes made here would reach later tests.
 * PATH is therefore restored by a scoped object, while the working folder and the added variables
 * are put back by hand at the end of their tests.
 */
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <optional>
#include <stdexcept>
#include <string>

#include "velmora/process/details/process_mgr_impl.h"
#include "velmora/process/tests/test_support.h"

namespace velmora {
namespace {

using velmora::testing::TempDir;

// Sets PATH (or unsets it with nullopt) for the lifetime of the object.
class PathOverride {
 public:
  explicit PathOverride(const std::optional<std::string>& value) {
    // Copied at once, because the setenv or unsetenv below may invalidate the pointer from getenv.
    // An old_ without a value means PATH was unset, which is not the same as set but empty.
    if (const char* old = std::getenv("PATH")) old_ = old;
    if (value) {
      ::setenv("PATH", value->c_str(), 1);
    } else {
      ::unsetenv("PATH");
    }
  }
  ~PathOverride() {
    if (old_) {
      ::setenv("PATH", old_->c_str(), 1);
    } else {
      ::unsetenv("PATH");
    }
  }

 private:
  std::optional<std::string> old_;
};

TEST(LaunchHelpers, FindInPathLooksForExecutableFilesOnly) {
  TempDir dir;
  for (const char* sub : {"a", "b", "c"}) std::filesystem::create_directory(dir.path() / sub);
  const auto a = dir.str() + "/a";
  const auto b = dir.str() + "/b";
  const auto c = dir.str() + "/c";
  dir.script("b/tool", "exit 0\n");
  dir.script("c/tool", "exit 0\n");
  dir.write("a/plain", "not executable");
  dir.script("b/plain", "exit 0\n");
  std::filesystem::create_directory(dir.path() / "a" / "folder");
  dir.script("c/folder", "exit 0\n");
  dir.script("c/tool.exe", "exit 0\n");

  struct Case {
    std::optional<std::string> path;
    std::string name;
    std::string expected;
  } cases[] = {
      {std::nullopt, "tool", ""},
      {a + ":" + b + ":" + c, "tool", b + "/tool"},          // the first match wins
      {a + ":" + b, "plain", b + "/plain"},                   // no execute bit: not a match
      {a + ":" + c, "folder", c + "/folder"},                 // a folder is not a match
      {a + ":" + c, "tool", c + "/tool"},                     // no extension is added
      {a + "::" + b + ":", "tool", b + "/tool"},              // empty and trailing pieces
      {c, "missing", ""},
  };
  for (const Case& t : cases) {
    SCOPED_TRACE(t.path.value_or("<unset>") + " " + t.name);
    PathOverride path(t.path);
    EXPECT_EQ(find_in_path(t.name).string(), t.expected);
  }
}

TEST(LaunchHelpers, FindInPathNeverSearchesTheCurrentFolder) {
  TempDir dir;
  dir.script("here_only", "exit 0\n");
  char old[4096];
  ASSERT_NE(::getcwd(old, sizeof old), nullptr);
  ASSERT_EQ(::chdir(dir.path().c_str()), 0);
  // By convention an empty PATH piece means the current folder. here_only exists there, so a
  // search that followed the convention would find it and fail the check.
  for (const char* value : {"", ":", "::"}) {
    PathOverride path(std::string{value});
    EXPECT_EQ(find_in_path("here_only"), std::filesystem::path()) << "PATH=" << value;
  }
  {
    // A relative PATH folder is resolved, and the result is absolute.
    PathOverride path(std::string("."));
    // The expected path is computed while the working folder is still dir; after the chdir back it
    // would name another place.
    EXPECT_EQ(find_in_path("here_only"), std::filesystem::absolute("./here_only"));
  }
  ASSERT_EQ(::chdir(old), 0);
}

TEST(LaunchHelpers, SplitReadsPiecesAsGetlineDoes) {
  // A separator ends a piece but does not open a new one at the end of the text: "a:" gives one
  // piece, "::" gives two empty ones and "" gives none.
  struct Case {
    std::string text;
    std::vector<std::string> pieces;
  } cases[] = {
      {"", {}},
      {"a", {"a"}},
      {"a:", {"a"}},
      {"a::b", {"a", "", "b"}},
      {":a", {"", "a"}},
      {"::", {"", ""}},
  };
  for (const Case& c : cases) EXPECT_EQ(split(c.text, ':'), c.pieces) << c.text;
}

TEST(LaunchHelpers, StrictConversions) {
  EXPECT_EQ(to_wide("caf\xc3\xa9 \xf0\x9f\x98\x80"), L"caf\u00e9 \U0001F600");
  EXPECT_EQ(to_utf8(L"caf\u00e9 \U0001F600"), "caf\xc3\xa9 \xf0\x9f\x98\x80");
  // In order: a byte that cannot occur in UTF-8, a lead byte with nothing after it, an overlong
  // form, and an encoded surrogate.
  for (const std::string bad : {"\xff", "\xc3", "\xe0\x80\x80", "\xed\xa0\x80"}) {
    try {
      to_wide(bad);
      ADD_FAILURE() << "accepted invalid UTF-8";
    } catch (const std::range_error& e) {
      EXPECT_STREQ(e.what(), "bad conversion");
    }
  }
  // A lone surrogate and the first value past the last code point, 0x10FFFF, have no UTF-8 form.
  EXPECT_THROW(to_utf8(std::wstring(1, static_cast<wchar_t>(0xD800))), std::range_error);
  EXPECT_THROW(to_utf8(std::wstring(1, static_cast<wchar_t>(0x110000))), std::range_error);
}

TEST(LaunchHelpers, CurrentEnvironmentReadsEveryEntryWhole) {
  ::setenv("VTEST_ENV_ASCII", "plain=value", 1);
  ::setenv("VTEST_ENV_WIDE", "\xc3\xa9t\xc3\xa9", 1);
  ::setenv("vtest_env_ascii", "lower", 1);  // names differ by case: two names
  const auto environment = current_environment();
  // The value holds an equals sign itself, so an entry must be cut at the first one only.
  EXPECT_EQ(environment.at(L"VTEST_ENV_ASCII"), L"plain=value");
  EXPECT_EQ(environment.at(L"VTEST_ENV_WIDE"), L"\u00e9t\u00e9");
  EXPECT_EQ(environment.at(L"vtest_env_ascii"), L"lower");
  ::setenv("VTEST_ENV_BAD", "\xff", 1);
  // One invalid value fails the whole read instead of being skipped, so this variable is set only
  // after the good entries are checked, and must be unset below.
  EXPECT_THROW(current_environment(), std::range_error);
  for (const char* name : {"VTEST_ENV_ASCII", "VTEST_ENV_WIDE", "vtest_env_ascii", "VTEST_ENV_BAD"}) ::unsetenv(name);
}

}  // namespace
}  // namespace velmora
