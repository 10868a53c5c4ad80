/*
 * Runs small shell scripts as real child processes through ProcessRunner and checks what the
 * parent sees: quoting, environment, piped input and output, exit codes, killing and cleanup. Two
 * tests need no child and compare the command line and environment block as text. The others share
 * a pattern: write a script into a temporary folder, construct the runner, which launches at once,
 * then collect the result with exit_status. Where a script reports a pid through a file, the test
 * polls for the trailing newline first, since a file without it may still be incomplete.
 */
#include "velmora/process/details/process_runner.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>

#include "testkit/proc/proc.h"
#include "velmora/process/tests/test_support.h"

namespace velmora {
namespace {

using namespace std::chrono_literals;
using velmora::testing::TempDir;

// Collects what one handler receives.
struct Sink {
  // Lets the test read the text while a handler call on another thread appends to it.
  std::mutex mutex;
  std::string text;
  // The handler keeps a pointer to this Sink, so the Sink must outlive the runner; declaring it
  // first in the test ensures that.
  ProcessRunner::OutputHandler handler() {
    return [this](const char* bytes, std::size_t count) {
      std::lock_guard<std::mutex> lock(mutex);
      text.append(bytes, count);
    };
  }
  std::string get() {
    std::lock_guard<std::mutex> lock(mutex);
    return text;
  }
};

// Backslashes count only in front of a quote. The trailing one in the second case is doubled so
// that it does not escape the closing quote, while a\\b stays as it is. In the fourth case a
// backslash plus a quote becomes three backslashes plus a quote: two for the backslash, one for
// the quote.
TEST(ProcessRunner, CommandLineQuotingOfTheWindowsParser) {
  struct Case {
    std::vector<std::wstring> arguments;
    std::wstring expected;
  } cases[] = {
      {{L"prog", L"a b", L"", L"x\"y"}, L"prog \"a b\" \"\" \"x\\\"y\""},
      {{L"C:\\dir with space\\"}, L"\"C:\\dir with space\\\\\""},
      {{L"a\\\\b", L"tab\there"}, L"a\\\\b \"tab\there\""},
      {{L"say \\\"hi\\\""}, L"\"say \\\\\\\"hi\\\\\\\"\""},
      {{L"", L"x"}, L"\"\" x"},
      {{L"line\nfeed", L"v\vt"}, L"\"line\nfeed\" \"v\vt\""},
  };
  for (const Case& c : cases) EXPECT_EQ(ProcessRunner::command_line(c.arguments), c.expected);
}

TEST(ProcessRunner, EnvironmentBlockInMapOrder) {
  ProcessRunner::Environment environment{{L"A", L"1"}, {L"B", L"2"}};
  std::wstring expected;
  // The explicit one-character string is needed because appending L"\0" as a literal would add
  // nothing. Two entries give A=1, NUL, B=2, NUL, and the line below adds the final NUL.
  for (const auto& [name, value] : environment) expected += name + L"=" + value + std::wstring(1, L'\0');
  expected += L'\0';
  EXPECT_EQ(ProcessRunner::environment_block(environment), expected);
  EXPECT_EQ(ProcessRunner::environment_block({}), L"");
}

TEST(ProcessRunner, RunsTheChildWithItsEnvironmentFolderOutputAndInput) {
  TempDir dir;
  std::filesystem::create_directory(dir.path() / "work");
  const auto script = dir.script("child", "echo \"$1|$(pwd)|$ONLY|${HOME:-nohome}\"; cat; echo problem >&2; exit 4\n");
  ProcessRunner::Environment environment{{L"ONLY", L"\u00e9t\u00e9"}};
  Sink out, err;
  std::atomic<int> closed{0};
  ProcessRunnerConfig config;
  config.buffer_size = 7;  // output arrives in several chunks
  config.on_stdout_closed = [&] { ++closed; };
  config.on_stderr_closed = [&] { ++closed; };
  ProcessRunner runner(script, {script.wstring(), L"first arg"}, (dir.path() / "work").wstring(), &environment,
                       out.handler(), err.handler(), true, config);
  ASSERT_NE(runner.pid(), 0u) << runner.launch_error().message();
  std::int32_t status = 0;
  // The script's cat blocks until its input ends, so the child cannot have exited yet.
  EXPECT_FALSE(runner.poll_exit(status));  // waits for its input
  EXPECT_TRUE(runner.write_input(std::string("from parent\n")));
  // Gives cat its end of file; without it the child would not reach exit 4. A later write returns
  // false instead of throwing.
  runner.close_input();
  EXPECT_FALSE(runner.write_input(std::string("late")));
  // The output and both close callbacks are checked right after this without polling, so
  // exit_status must return only once they have been delivered.
  EXPECT_EQ(runner.exit_status(), 4);
  EXPECT_EQ(out.get(), "first arg|" + (dir.path() / "work").string() + "|\u00e9t\u00e9|nohome\nfrom parent\n");
  EXPECT_EQ(err.get(), "problem\n");
  EXPECT_EQ(closed.load(), 2);
  EXPECT_TRUE(runner.poll_exit(status));
  EXPECT_EQ(status, 4);
}

TEST(ProcessRunner, WritingWithoutAnInputPipeThrows) {
  TempDir dir;
  const auto script = dir.script("quiet", "exit 0\n");
  ProcessRunner runner(script, {script.wstring()}, L"", nullptr, {}, {}, false, {});
  try {
    runner.write_input(std::string("x"));
    ADD_FAILURE() << "no exception";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(),
                 "Can't write to an unopened stdin pipe. Please set open_stdin=true when constructing the process.");
  }
  EXPECT_EQ(runner.exit_status(), 0);
}

TEST(ProcessRunner, KillEndsTheChildAndTheChildrenItStarted) {
  TempDir dir;
  const auto script = dir.script("parent", "sleep 30 &\necho $! > \"$1\"\nwait\n");
  const auto pid_file = dir.path() / "grandchild";
  ProcessRunner runner(script, {script.wstring(), pid_file.wstring()}, L"", nullptr, [](const char*, std::size_t) {},
                       {}, false, {});
  ASSERT_NE(runner.pid(), 0u);
  ASSERT_TRUE(testkit::wait_until([&] { return dir.read("grandchild").find('\n') != std::string::npos; }));
  const int grandchild = std::stoi(dir.read("grandchild"));
  runner.kill(false);
  // 2 is the code that kill reports for the child, not a signal number.
  EXPECT_EQ(runner.exit_status(), 2);
  EXPECT_TRUE(testkit::wait_until([&] { return testkit::proc::ended(grandchild); }));
  runner.kill(false);  // after the status was collected: nothing
}

TEST(ProcessRunner, DestructionKillsAndReapsAChildWhoseStatusWasNeverCollected) {
  TempDir dir;
  const auto script = dir.script("sleeper", "exec sleep 30\n");
  int pid;
  {
    ProcessRunner runner(script, {script.wstring()}, L"", nullptr, [](const char*, std::size_t) {},
                         [](const char*, std::size_t) {}, false, {});
    pid = static_cast<int>(runner.pid());
    ASSERT_NE(pid, 0);
  }
  // A zombie keeps its /proc entry, so its absence proves that the destructor reaped the child as
  // well as killing it.
  EXPECT_FALSE(std::filesystem::exists("/proc/" + std::to_string(pid)));
}

TEST(ProcessRunner, FailedLaunchLeavesNoChild) {
  TempDir dir;
  ProcessRunner runner(dir.path() / "missing", {L"missing"}, L"", nullptr, {}, {}, false, {});
  EXPECT_EQ(runner.pid(), 0u);
  EXPECT_EQ(runner.launch_error(), std::errc::no_such_file_or_directory);
  // With no child there is nothing to wait for: both ways of asking for the status answer -1 at
  // once, so a polling loop ends too.
  EXPECT_EQ(runner.exit_status(), -1);
  std::int32_t status = 0;
  EXPECT_TRUE(runner.poll_exit(status));
  EXPECT_EQ(status, -1);
  runner.kill(true);
}

TEST(ProcessRunner, ExitStatusDoesNotWaitForAProcessThatKeepsTheOutputOpen) {
  TempDir dir;
  // The grandchild leaves the child's process group but keeps its stdout.
  const auto script = dir.script("leaver", "setsid sh -c 'echo $$ > \"$0\"; exec sleep 30' \"$1\" &\nsleep 0.05\nexit 0\n");
  const auto pid_file = dir.path() / "leaver_pid";
  ProcessRunner runner(script, {script.wstring(), pid_file.wstring()}, L"", nullptr,
                       [](const char*, std::size_t) {}, {}, false, {});
  ASSERT_NE(runner.pid(), 0u);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(runner.exit_status(), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);  // not the grandchild's 30 s
  // The grandchild is in its own session, so the test ends it itself. If its pid never appears,
  // the kill is skipped, as stoi would throw on empty text.
  if (testkit::wait_until([&] { return dir.read("leaver_pid").find('\n') != std::string::npos; })) {
    ::kill(std::stoi(dir.read("leaver_pid")), SIGKILL);
  }
}

}  // namespace
}  // namespace velmora
