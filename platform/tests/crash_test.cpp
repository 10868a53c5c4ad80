#include "platform/crash.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "platform/process.h"

namespace crash_test {
namespace {

namespace fs = std::filesystem;

std::string read_all(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Where the test's helper programs and libraries are built.
fs::path helpers() { return fs::path(std::getenv("PARLUNE_TEST_BINARY_DIR")); }

// Runs crash_helper with `args` and returns its exit code; nothing (and the
// helper is killed) when it has not ended within 30 s.
std::optional<int> run_crash_helper(const std::vector<std::string>& args,
                                    const fs::path& program = helpers() / "crash_helper") {
  platform::process::LaunchOptions options;
  options.program = program;
  options.argv = {"crash_helper"};
  options.argv.insert(options.argv.end(), args.begin(), args.end());
  options.pipe_stderr = true;
  std::error_code ec;
  auto child = platform::process::Child::launch(options, ec);
  EXPECT_NE(child, nullptr) << ec.message();
  if (child == nullptr) return std::nullopt;
  const auto code = child->wait(30000);
  if (!code) child->kill();
  return code;
}

class CrashTest : public ::testing::TestWithParam<std::pair<const char*, int>> {};

TEST_P(CrashTest, ReportIsWrittenAndTheProcessStillDies) {
  const auto [how, signo] = GetParam();
#if defined(PARLUNE_SANITIZER_ASAN)
  if (signo == SIGSEGV) GTEST_SKIP() << "the address sanitizer reports invalid accesses itself";
#endif
  char tmpl[] = "/tmp/crash-test-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const fs::path report = fs::path(tmpl) / "zad.dmp";
  { std::ofstream old(report); old << "older report"; }
  fs::permissions(report, fs::perms::all);

  const auto code = run_crash_helper({report.string(), how});
  ASSERT_TRUE(code.has_value());
  EXPECT_EQ(*code, 128 + signo);

  const std::string text = read_all(report);
  EXPECT_EQ(text.rfind("signal: " + std::to_string(signo), 0), 0u) << text;
  EXPECT_NE(text.find("frames:\n#0 "), std::string::npos);
  EXPECT_NE(text.find("modules:\n"), std::string::npos);
  EXPECT_NE(text.find("crash_helper"), std::string::npos);
  EXPECT_EQ(text.find("older report"), std::string::npos);
  struct stat st {};
  ASSERT_EQ(::stat(report.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  fs::remove_all(tmpl);
}

INSTANTIATE_TEST_SUITE_P(Kinds, CrashTest,
                         ::testing::Values(std::make_pair("segv", SIGSEGV), std::make_pair("abort", SIGABRT),
                                           std::make_pair("throw", SIGABRT)),
                         [](const auto& info) { return std::string(info.param.first); });

// A crash while other threads hold the loader's locks (one inside dlopen,
// one inside dl_iterate_phdr) is still reported, with the frames' modules
// and names, and the process still ends.
TEST(CrashReport, WrittenWhileOtherThreadsHoldTheLoader) {
  char tmpl[] = "/tmp/crash-test-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  for (const bool callbacks : {false, true}) {
    SCOPED_TRACE(callbacks ? "callbacks" : "report");
    const fs::path report = fs::path(tmpl) / (callbacks ? "held.dmp" : "held.txt");
    std::vector<std::string> args = {report.string(), "abort", (helpers() / "libcrash_loader_hold.so").string()};
    if (callbacks) args.push_back("callbacks");
    const auto code = run_crash_helper(args);
    ASSERT_TRUE(code.has_value()) << "the crashed process did not end";
    EXPECT_EQ(*code, 128 + SIGABRT);
    const std::string text = read_all(callbacks ? fs::path(report.string() + ".frames") : report);
    // Frames name their modules; in the report, the C library's abort is
    // named by its symbol (the callbacks get the line tables' names first).
    const std::string helper = (helpers() / "crash_helper").string();
    if (callbacks) {
      EXPECT_NE(text.find("frame " + helper + " "), std::string::npos) << text;
      EXPECT_NE(text.find("/libc.so.6 "), std::string::npos) << text;
      EXPECT_NE(text.find("end dumped\n"), std::string::npos) << text;
      EXPECT_EQ(read_all(report).rfind("velmora crash dump\nsignal: 6 (SIGABRT)\n", 0), 0u);
    } else {
      EXPECT_EQ(text.rfind("signal: 6 (SIGABRT)\n", 0), 0u) << text;
      EXPECT_NE(text.find(" " + helper + "+0x"), std::string::npos) << text;
      EXPECT_NE(text.find(" abort\n"), std::string::npos) << text;
      EXPECT_NE(text.find("modules:\n"), std::string::npos) << text;
    }
  }
  fs::remove_all(tmpl);
}

// A library opened after install (through platform::module) is known to
// the handler: the frame inside it is named by module and symbol.
TEST(CrashReport, NamesFramesInALibraryOpenedAfterInstall) {
  char tmpl[] = "/tmp/crash-test-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const fs::path report = fs::path(tmpl) / "through.txt";
  const fs::path library = helpers() / "libcrash_loader_hold.so";
  const auto code = run_crash_helper({report.string(), "abort", library.string(), "through"});
  ASSERT_TRUE(code.has_value());
  EXPECT_EQ(*code, 128 + SIGABRT);
  const std::string text = read_all(report);
  EXPECT_NE(text.find(" " + library.string() + "+0x"), std::string::npos) << text;
  EXPECT_NE(text.find(" crash_loader_call\n"), std::string::npos) << text;
  fs::remove_all(tmpl);
}

// Refreshes of the module list while the handler runs (two of them, as
// dlopen and dlclose on other threads would make) never rewrite the table it
// reads: the names it handed out stay as they were, and every frame keeps
// the program's name from before its file was moved.
TEST(CrashReport, ModuleTableStaysWhileTheHandlerRuns) {
  char tmpl[] = "/tmp/crash-test-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const fs::path program = fs::path(tmpl) / "crash_helper";
  const fs::path moved = fs::path(tmpl) / "crash_helper_moved_elsewhere";
  fs::copy_file(helpers() / "crash_helper", program);
  const fs::path report = fs::path(tmpl) / "refresh.dmp";
  const auto code = run_crash_helper({report.string(), "abort", moved.string(), "refresh"}, program);
  ASSERT_TRUE(code.has_value());
  EXPECT_EQ(*code, 128 + SIGABRT);
  ASSERT_TRUE(fs::exists(moved));  // the helper did move its file
  const std::string text = read_all(report.string() + ".frames");
  EXPECT_NE(text.find("first kept\n"), std::string::npos) << text;
  EXPECT_NE(text.find("frame " + program.string() + " "), std::string::npos) << text;
  EXPECT_EQ(text.find("moved_elsewhere"), std::string::npos) << text;
  fs::remove_all(tmpl);
}

// A symbol's name is read only within the module's string table: a table
// that ends inside the name gives the frame no name rather than one read
// past its end.
TEST(CrashReport, SymbolNamesEndInsideTheStringTable) {
  char tmpl[] = "/tmp/crash-test-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const fs::path report = fs::path(tmpl) / "cut.txt";
  const fs::path library = helpers() / "libcrash_loader_hold.so";
  const auto code = run_crash_helper({report.string(), "abort", library.string(), "cut"});
  ASSERT_TRUE(code.has_value());
  EXPECT_EQ(*code, 128 + SIGABRT);
  const std::string text = read_all(report);
  EXPECT_NE(text.find(" " + library.string() + "+0x"), std::string::npos) << text;
  EXPECT_EQ(text.find("crash_loader_call"), std::string::npos) << text;
  fs::remove_all(tmpl);
}

TEST(CrashReport, NoFolderNoReport) {
  EXPECT_FALSE(platform::crash::write_report("/nonexistent-folder/zad.dmp", SIGSEGV, nullptr));
  EXPECT_FALSE(platform::crash::write_report("", SIGSEGV, nullptr));
}

}  // namespace
}  // namespace crash_test
