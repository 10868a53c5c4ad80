/*
 * Checks how settings are looked up by section and key in conf/sarnet.cfg below the current
 * directory, both through the free getters and through a CCmConfigInitFile object. The fixture
 * gives a test its own empty folder, the test writes the complete file there, and the getters then
 * read it. Several tests rewrite the file in a loop and expect the new content at once, so a
 * look-up must not answer from an earlier file. The last test works on the stored home variable
 * and file names, which are shared by the process and stay changed after it.
 */
#include "commkit/core/cm_config_init_file.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "hostlibs/dvologger/testing/capture.h"

namespace {

namespace fs = std::filesystem;

// Runs each test in a fresh temporary folder as the current directory.
class ConfigFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name over the X characters, so this has to be a writable array and
    // not a pointer to a literal.
    char pattern[] = "/tmp/commkit-config-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
    old_ = fs::current_path();
    fs::current_path(dir_);
  }
  void TearDown() override {
    // Leaves the folder before deleting it. Otherwise the process would stand in a removed
    // directory and the next SetUp could not read its current path.
    fs::current_path(old_);
    fs::remove_all(dir_);
  }
  // Can be called repeatedly in one test: an existing folder is no error and opening the stream
  // truncates the old file. The temporary stream closes at the end of the statement, so the text
  // is on disk before a getter runs. Binary mode keeps "\r" as written.
  void WriteConfig(const std::string& text) {
    fs::create_directory(dir_ / "conf");
    std::ofstream(dir_ / "conf" / "sarnet.cfg", std::ios::binary) << text;
  }
  fs::path dir_;
  fs::path old_;
};

struct ValueCase {
  const char* line;
  const char* want;  // nullptr: not found
};

TEST_F(ConfigFileTest, EntryTrimmingQuotesAndSemicolon) {
  // Quotes come off only if the value ends with the one it starts with, and this is decided before
  // a final semicolon is dropped. So "TRUE"; loses its semicolon but keeps its quotes. Blanks
  // inside removed quotes are trimmed too, the first "=" ends the key, and an empty value counts
  // as not found.
  const ValueCase cases[] = {
      {"enable = TRUE", "TRUE"},
      {"enable = \"TRUE\"", "TRUE"},
      {"enable = TRUE;", "TRUE"},
      {"enable = \"TRUE\";", "\"TRUE\""},  // does not end with its quote: keeps them
      {"enable='  spaced  '", "spaced"},
      {"ENABLE\t=\tx=y\r", "x=y"},
      {"enable = 'mixed\"", "'mixed\""},
      {"enable =", nullptr},
      {"enable = \"\"", nullptr},
      {"  # enable = TRUE", nullptr},
  };
  for (const auto& c : cases) {
    WriteConfig(std::string("[Trace]\n") + c.line + "\n");
    // Left unset on purpose of the check below: a failed look-up must still write an empty string
    // into it.
    char out[64];
    const int found = get_string_param("Trace", "Enable", out, sizeof(out));
    if (c.want) {
      EXPECT_EQ(found, 1) << c.line;
      EXPECT_STREQ(out, c.want) << c.line;
    } else {
      EXPECT_EQ(found, 0) << c.line;
      EXPECT_STREQ(out, "") << c.line;
    }
  }
}

TEST_F(ConfigFileTest, TraceEnableSettings) {
  const struct {
    const char* line;
    // The default of 7 is neither 0 nor 1, so getting 7 back proves the key was missing. A value
    // that is present but not "true" in any case, such as yes or a still quoted "TRUE", gives 0
    // and not the default.
    unsigned char want;
  } cases[] = {{"enable = TRUE", 1}, {"enable = \"TRUE\"", 1}, {"enable = TRUE;", 1}, {"enable = \"TRUE\";", 0},
               {"enable = true", 1}, {"enable = yes", 0},      {"other = 1", 7}};
  for (const auto& c : cases) {
    WriteConfig(std::string("[Trace]\n") + c.line + "\n");
    EXPECT_EQ(get_bool_param("Trace", "Enable", 7), c.want) << c.line;
    CCmConfigInitFile file;
    EXPECT_EQ(file.GetBoolParam("Trace", "Enable", 7), c.want == 7 ? 7 : c.want) << c.line;
  }
}

TEST_F(ConfigFileTest, SectionRules) {
  WriteConfig(
      "key = before any section\n"
      "# [Trace]\n"
      "[ other ]\n"
      "a = 1\n"
      "[trace]\n"
      "first = 1\n"
      "first = 2\n"
      "[Trace]\n"
      "second = 3\n"
      "[Other2]\n"
      "key=[x]\n"
      "inx = 9\n"
      "[x]\n"
      "inx = 10\n");
  char out[32];
  EXPECT_EQ(get_string_param("Trace", "key", out, sizeof(out)), 0);  // before the first header
  EXPECT_EQ(get_int_param("TRACE", "FIRST"), 1);                      // first entry wins, any case
  // The int getter takes no default and gives 0 for a key it cannot find.
  EXPECT_EQ(get_int_param("Trace", "second"), 0);  // only in a second section of the same name
  EXPECT_EQ(get_int_param("Other", "a"), 1);       // trimmed header name
  // The line key=[x] opens the first section x, which holds inx = 9. The later [x] with inx = 10
  // is a second section of that name and is not searched.
  EXPECT_EQ(get_int_param("x", "inx"), 9);         // key=[x] is a header named x
}

// A "]" before the first "[" makes no header: the line neither ends the
// section it stands in nor opens a nameless one.
TEST_F(ConfigFileTest, CloseBracketBeforeOpenIsNoHeader) {
  WriteConfig(
      "[Trace]\n"
      "path = ]x[\n"
      "after = 2\n"
      "] stray [\n"
      "last = 3\n"
      "[Next]\n"
      "n = 4\n");
  char out[16];
  EXPECT_EQ(get_string_param("Trace", "path", out, sizeof(out)), 1);
  EXPECT_STREQ(out, "]x[");
  EXPECT_EQ(get_int_param("Trace", "after"), 2);
  EXPECT_EQ(get_int_param("Trace", "last"), 3);
  EXPECT_EQ(get_int_param("Next", "n"), 4);
  // No section is nameless: a look-up of "" finds nothing.
  EXPECT_EQ(get_string_param("", "last", out, sizeof(out)), 0);
  EXPECT_EQ(get_string_param("", "", out, sizeof(out)), 0);
}

TEST_F(ConfigFileTest, NumbersAndDefaults) {
  WriteConfig(
      "[Trace]\n"
      "n = 12abc\n"
      "s = abc\n"
      "neg = -1\n"
      "big = 70000\n"
      "word = 65537\n");
  CCmConfigInitFile file;
  // Leading digits are enough, so 12abc reads as 12. Text without a leading number gives the
  // default of 5 here, while the free getter below gives 0.
  EXPECT_EQ(file.GetIntParam("Trace", "n", 5), 12);
  EXPECT_EQ(file.GetIntParam("Trace", "s", 5), 5);
  EXPECT_EQ(file.GetIntParam("Trace", "missing", 5), 5);
  // Values wrap to the width of the result: -1 becomes 4294967295 in 32 bits, and 65537 becomes
  // 65537 - 65536 = 1 in 16 bits.
  EXPECT_EQ(file.GetDwordParam("Trace", "neg", 5), 4294967295u);
  EXPECT_EQ(file.GetWordParam("Trace", "word", 5), 1);
  EXPECT_EQ(file.GetStringParam("Trace", "s", "d"), "abc");
  EXPECT_EQ(file.GetStringParam("Trace", "none", "d"), "d");
  EXPECT_EQ(get_int_param("Trace", "s"), 0);
  EXPECT_EQ(get_uint16_param("Trace", "big"), 70000 - 65536);
  EXPECT_EQ(get_uint32_param("Trace", "n"), 12u);
}

TEST_F(ConfigFileTest, OutputIsCutToItsBuffer) {
  WriteConfig("[Trace]\nlong = abcdefghij\n");
  // Five bytes hold four characters and the terminator. A value cut this way still counts as
  // found.
  char out[5];
  EXPECT_EQ(get_string_param("Trace", "long", out, sizeof(out)), 1);
  EXPECT_STREQ(out, "abcd");
  EXPECT_EQ(get_string_param("Trace", "long", nullptr, 5), 0);
}

TEST_F(ConfigFileTest, OverlongLinesAreIgnored) {
  // The long line must be dropped as a whole. If its tail were read as a new line, "[z]" would
  // open another section and key = ok would no longer belong to Trace.
  WriteConfig("[Trace]\nkey = " + std::string(3000, 'x') + "[z]\nkey = ok\n");
  char out[16];
  EXPECT_EQ(get_string_param("Trace", "key", out, sizeof(out)), 1);
  EXPECT_STREQ(out, "ok");
}

TEST_F(ConfigFileTest, WithoutConfFolderEveryGetterGivesItsDefault) {
  CCmConfigInitFile file;
  // Starts non-empty to show that a failed look-up clears the buffer even when there is no file at
  // all.
  char out[8] = "x";
  EXPECT_EQ(get_string_param("Trace", "Enable", out, sizeof(out)), 0);
  EXPECT_STREQ(out, "");
  EXPECT_EQ(get_bool_param("Trace", "Enable", 1), 1);
  EXPECT_EQ(get_int_param("Trace", "FlushPerLines"), 0);
  EXPECT_EQ(file.GetBoolParam("Trace", "Enable", 1), 1);
  EXPECT_EQ(file.GetIntParam("Trace", "FlushPerLines", 1), 1);
  EXPECT_EQ(file.GetDwordParam("Trace", "x", 1048576), 1048576u);
  EXPECT_EQ(file.GetWordParam("Trace", "x", 3), 3);
  EXPECT_EQ(file.GetStringParam("Trace", "x", "dflt"), "dflt");
}

TEST_F(ConfigFileTest, HomeDirAndStoredNames) {
  EXPECT_EQ(fs::path(get_sarnet_home_dir()), fs::current_path());
  EXPECT_EQ(fs::path(std::string(CCmConfigInitFile::GetSarnetHomeDir())), fs::current_path());
  EXPECT_EQ(CmGetSarnetHomeEnvName(), "SARNET_QVR_HOME");
  CCmConfigInitFile::SetSarnetHomeEnv("MY_HOME");
  EXPECT_EQ(CmGetSarnetHomeEnvName(), "MY_HOME");
  init_config(std::string(600, 'n').c_str());  // too long: ignored
  init_config("other.cfg");
  EXPECT_EQ(CmGetSarnetConfigFileName(), "other.cfg");

  dvologger::testing::Capture capture;
  // Static, so the lambda below can count without capturing anything.
  static int hookCalls = 0;
  CmSetConfigChangedHook([] { ++hookCalls; });
  CCmConfigInitFile::SetSarnetConfigFileName("third.cfg");
  // Takes the hook out again so that later name changes do not reach this test's lambda.
  CmSetConfigChangedHook(nullptr);
  EXPECT_EQ(hookCalls, 1);
  EXPECT_EQ(CmGetSarnetConfigFileName(), "third.cfg");
  EXPECT_TRUE(capture.contains("@QIRN: CCmConfigInitFile::SetSarnetConfigFileName, file name third.cfg"));
  CCmConfigInitFile file;
  // Nothing was written to this test's folder, so CM_OK here does not mean that a file named x was
  // found.
  EXPECT_EQ(file.InitWithFileName("x"), CM_OK);
}

}  // namespace
