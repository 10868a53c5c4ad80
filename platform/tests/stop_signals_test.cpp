// SIGTERM and SIGINT taken as stop requests by a program of their own
// (tests/helpers/stop_signals_helper): sent while the watch runs, or before
// it starts (then pending), each reaches the watch and the program ends by
// itself with exit code 0.
#include "platform/stop_signals.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <system_error>

#include "platform/process.h"

namespace stop_signals_test {
namespace {

namespace fs = std::filesystem;

// Reads the child's output until it holds `text` or the stream ends.
bool read_until(platform::process::PipeReader& out, std::string& seen, const std::string& text) {
  char buffer[256];
  while (seen.find(text) == std::string::npos) {
    const long n = out.read(buffer, sizeof buffer);
    if (n <= 0) return false;
    seen.append(buffer, static_cast<std::size_t>(n));
  }
  return true;
}

struct SignalCase {
  int signo;
  bool before_watch;  // sent while blocked, before the watch starts
  const char* name;
};

TEST(StopSignals, SignalReachesTheWatchAndTheProgramEndsByItself) {
  const SignalCase cases[] = {{SIGTERM, false, "term"},
                              {SIGINT, false, "int"},
                              {SIGTERM, true, "term pending"},
                              {SIGINT, true, "int pending"}};
  for (const SignalCase& c : cases) {
    SCOPED_TRACE(c.name);
    platform::process::LaunchOptions options;
    options.program = fs::path(std::getenv("PARLUNE_TEST_BINARY_DIR")) / "stop_signals_helper";
    options.argv = {"stop_signals_helper"};
    options.pipe_stdin = true;
    options.pipe_stdout = true;
    std::error_code ec;
    auto child = platform::process::Child::launch(options, ec);
    ASSERT_NE(child, nullptr) << ec.message();
    std::unique_ptr<platform::process::PipeWriter> in = child->take_stdin();
    std::unique_ptr<platform::process::PipeReader> out = child->take_stdout();
    std::string seen;
    ASSERT_TRUE(read_until(*out, seen, "blocked\n")) << seen;
    if (c.before_watch) {
      ASSERT_EQ(::kill(child->pid(), c.signo), 0);
    }
    ASSERT_EQ(in->write("go\n", 3), 3);
    ASSERT_TRUE(read_until(*out, seen, "watching\n")) << seen;
    if (!c.before_watch) {
      ASSERT_EQ(::kill(child->pid(), c.signo), 0);
    }
    const std::string expected = "signal " + std::to_string(c.signo) + "\n";
    EXPECT_TRUE(read_until(*out, seen, expected)) << seen;
    const std::optional<int> code = child->wait(60000);
    ASSERT_TRUE(code.has_value());
    EXPECT_EQ(*code, 0);
  }
}

}  // namespace
}  // namespace stop_signals_test
