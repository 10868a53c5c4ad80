// The include check that keeps the library's folders in their layers.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace {

namespace fs = std::filesystem;

struct CheckResult {
  int exitCode;
  std::string output;
};

// Runs the check of `layer` over `dir`, allowing the comma-separated layers.
CheckResult RunCheck(const std::string& layer, const fs::path& dir, const std::string& allowed, const fs::path& out) {
  // Single quotes keep the shell from splitting paths with spaces or dropping an empty allowed
  // list; a path must not itself contain a single quote.
  std::string command = "'";
  command += COMMKIT_CMAKE_COMMAND;
  command += "' -DLAYER=" + layer;
  command += " '-DLAYER_DIR=" + dir.string() + "'";
  command += " '-DALLOWED=" + allowed + "'";
  command += " -P '";
  command += COMMKIT_SOURCE_DIR;
  // Both output streams go to the file, so the messages can be examined whichever stream carries
  // them.
  command += "/check_layering.cmake' > '" + out.string() + "' 2>&1";
  const int status = std::system(command.c_str());
  std::ifstream in(out);
  // An exit code of -1 means the shell did not end normally, which a bare non-zero check would
  // also accept.
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1,
          std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>())};
}

class CheckLayeringTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A writable array, since mkdtemp replaces the X characters in place.
    char pattern[] = "/tmp/commkit-layering-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
    fs::create_directories(dir_ / "core" / "tests");
  }
  void TearDown() override { fs::remove_all(dir_); }
  // The temporary stream closes at the end of the statement, so the text is on disk before a check
  // starts.
  void Write(const fs::path& rel, const std::string& text) { std::ofstream(dir_ / "core" / rel) << text; }
  fs::path dir_;
};

TEST_F(CheckLayeringTest, AnIncludeOfAHigherLayerFailsAnywhereInTheFolder) {
  // The cases vary the form as well as the place: quotes and angle brackets, spaces after the
  // hash, a source, a header and a file in a subfolder.
  const struct {
    const char* file;
    const char* line;
  } cases[] = {
      {"cm_thread_manager.cpp", "#include \"commkit/connsvc/cm_connection_manager.h\""},
      {"cm_reactor_select.h", "#  include <commkit/transport/cm_socket.h>"},
      {"tests/cm_reactor_test.cpp", "#include \"commkit/http/cm_http_channel.h\""},
  };
  for (const auto& c : cases) {
    // Starts each case from an empty folder; otherwise the offender of the previous case could
    // cause the failure.
    fs::remove_all(dir_ / "core");
    fs::create_directories(dir_ / "core" / "tests");
    Write("fine.cpp", "#include \"commkit/core/cm_defines.h\"\n#include \"platform/window.h\"\n");
    Write(c.file, std::string("// a file\n") + c.line + "\n");
    // The output file lies beside the checked folder, not inside it.
    const CheckResult r = RunCheck("core", dir_ / "core", "", dir_ / "out.txt");
    EXPECT_NE(r.exitCode, 0) << c.file;
    EXPECT_NE(r.output.find(std::string("core/") + c.file), std::string::npos) << r.output;
    // The file with only permitted includes must not be reported along with the offender.
    EXPECT_EQ(r.output.find("fine.cpp"), std::string::npos) << r.output;
  }
}

TEST_F(CheckLayeringTest, IncludesOfItsOwnAndLowerLayersPass) {
  Write("a.cpp",
        "#include \"commkit/core/cm_defines.h\"\n#include \"commkit/transport/cm_socket.h\"\n"
        "// #include \"commkit/connsvc/x.h\" in a comment is no include\n");
  EXPECT_EQ(RunCheck("core", dir_ / "core", "transport", dir_ / "out.txt").exitCode, 0);
  // The same file fails once transport is no longer allowed, which shows that the pass above
  // depends on the allowed list.
  EXPECT_EQ(RunCheck("core", dir_ / "core", "", dir_ / "out.txt").exitCode, 1);
}

// The same table as commkit/CMakeLists.txt, whose build runs the same check.
TEST(CheckLayeringShippedTest, EveryFolderOfTheLibraryKeepsItsLayer) {
  const struct {
    const char* layer;
    const char* allowed;
  } layers[] = {{"core", ""}, {"transport", "core"}, {"http", "core,transport"}, {"connsvc", "core,transport,http"}};
  // The process id keeps test processes running at the same time from overwriting each other's
  // output.
  const fs::path out = fs::temp_directory_path() / ("commkit-layering-" + std::to_string(getpid()) + ".txt");
  for (const auto& l : layers) {
    const fs::path dir = fs::path(COMMKIT_SOURCE_DIR) / l.layer;
    // A layer whose folder is absent is skipped, not failed.
    if (!fs::exists(dir)) continue;
    const CheckResult r = RunCheck(l.layer, dir, l.allowed, out);
    EXPECT_EQ(r.exitCode, 0) << r.output;
  }
  fs::remove(out);
}

}  // namespace
