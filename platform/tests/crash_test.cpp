#include "platform/crash.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/process.h"

namespace {

namespace fs = std::filesystem;

std::string read_all(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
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

  platform::process::LaunchOptions options;
  options.program = fs::path(std::getenv("PARLUNE_TEST_BINARY_DIR")) / "crash_helper";
  options.argv = {"crash_helper", report.string(), how};
  options.pipe_stderr = true;
  std::error_code ec;
  auto child = platform::process::Child::launch(options, ec);
  ASSERT_NE(child, nullptr) << ec.message();
  const auto code = child->wait(20000);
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

TEST(CrashReport, NoFolderNoReport) {
  EXPECT_FALSE(platform::crash::write_report("/nonexistent-folder/zad.dmp", SIGSEGV, nullptr));
  EXPECT_FALSE(platform::crash::write_report("", SIGSEGV, nullptr));
}

}  // namespace
