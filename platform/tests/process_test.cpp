/*
 * Runs real shell scripts and system programs through Child::launch and checks what the child
 * receives, what its pipes carry back and which exit code wait reports. Most tests write a script
 * into a TempDir, describe the launch in a LaunchOptions and hand that to the launch helper. Pipe
 * ends are taken out of the child as objects of their own; read_all drains one to its end before
 * wait(-1) collects the code. Long sleepers are ended by kill or by destroying the Child, so no
 * test sits out their thirty seconds.
 */
#include "platform/process.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "platform/tests/thread_state.h"
#include "testkit/proc/proc.h"
#include "testkit/wait/wait.h"

namespace platform::process {
namespace {

using namespace std::chrono_literals;

// A private temporary folder, removed with the object.
class TempDir {
 public:
  TempDir() {
    // mkdtemp writes the final name over the X characters, so this has to be a writable array and
    // not a pointer to a literal.
    char pattern[] = "/tmp/ptest_process_XXXXXX";
    path_ = ::mkdtemp(pattern);
  }
  ~TempDir() {
    // With an error_code, remove_all reports a failed removal there instead of throwing out of a
    // destructor.
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }

  // Writes an executable shell script and returns its path.
  std::filesystem::path script(const std::string& name, const std::string& body) const {
    const auto file = path_ / name;
    // The unnamed stream closes at the end of this statement. Linux refuses to execute a file that
    // is still open for writing, so it must be closed before a launch. A second script of the same
    // name replaces the first, which ExitCodes uses.
    std::ofstream(file) << "#!/bin/sh\n" << body;
    std::filesystem::permissions(file, std::filesystem::perms::owner_all);
    return file;
  }

 private:
  std::filesystem::path path_;
};

std::string read_all(PipeReader& reader) {
  std::string text;
  char buffer[256];
  // Stops at any count that is not positive, so a failed read ends the text just as the end of the
  // stream does.
  for (long n; (n = reader.read(buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<std::size_t>(n));
  return text;
}

// The hang limit only catches a hang.
bool eventually_ended(int pid) {
  // The pid is that of a grandchild, which this process cannot wait for as its parent, so its end
  // has to be looked up by pid.
  return testkit::wait_until([pid] { return testkit::proc::ended(pid); });
}

LaunchOptions opts(const std::filesystem::path& program, std::vector<std::string> argv,
                   const std::filesystem::path& working_directory = {}) {
  LaunchOptions options;
  options.program = program;
  options.argv = std::move(argv);
  options.working_directory = working_directory;
  return options;
}

std::unique_ptr<Child> launch(LaunchOptions options) {
  std::error_code ec;
  auto child = Child::launch(options, ec);
  // ASSERT_TRUE needs a function returning void, so this only records the failure. Callers must
  // check the pointer themselves before they use it.
  EXPECT_TRUE(child) << ec.message();
  return child;
}

TEST(Process, ArgumentsEnvironmentAndWorkingFolderReachTheChildUnchanged) {
  TempDir dir;
  const auto work = dir.path() / "work dir";
  std::filesystem::create_directory(work);
  // printf repeats its format for each argument, so every argument ends in a bar and an empty one
  // still shows, as the "||" after "a b".
  const auto script = dir.script("show", "printf '%s|' \"$0\" \"$@\"; printf '%s|%s|%s' \"$(pwd)\" \"$ONLY\" \"$HOME\"\n");
  LaunchOptions options;
  options.program = script;
  options.argv = {"name-as-given", "a b", "", "x\"y", "back\\"};
  options.working_directory = work;
  // This list is the child's whole environment. HOME is not in it, so the expected text has
  // nothing after its last bar.
  options.environment = std::vector<std::string>{"ONLY=one value"};
  options.pipe_stdout = true;
  auto child = launch(options);
  ASSERT_TRUE(child);
  auto out = child->take_stdout();
  ASSERT_TRUE(out);
  // A script's $0 is its path (the kernel hands it to the interpreter).
  EXPECT_EQ(read_all(*out), script.string() + "|a b||x\"y|back\\|" + work.string() + "|one value|");
  EXPECT_EQ(child->wait(-1), 0);

  // argv[0] itself reaches the program as given, whatever the program path.
  options.program = "/bin/sh";
  // $$ is the shell's own pid, and its cmdline file holds each argument followed by a NUL, which
  // tr turns into a bar. The stdout pipe, folder and environment set for the first launch still
  // apply.
  options.argv = {"name-as-given", "-c", "tr '\\0' '|' < /proc/$$/cmdline"};
  child = launch(options);
  ASSERT_TRUE(child);
  out = child->take_stdout();
  EXPECT_EQ(read_all(*out), "name-as-given|-c|tr '\\0' '|' < /proc/$$/cmdline|");
  EXPECT_EQ(child->wait(-1), 0);
}

TEST(Process, StdinAndStderrPipesAndUnpipedStreamsOnDevNull) {
  TempDir dir;
  const auto script = dir.script("echo", "cat; echo err >&2\n");
  LaunchOptions options;
  options.program = script;
  options.argv = {script.string()};
  options.pipe_stdin = true;
  options.pipe_stdout = true;
  options.pipe_stderr = true;
  auto child = launch(options);
  ASSERT_TRUE(child);
  auto in = child->take_stdin();
  auto out = child->take_stdout();
  auto err = child->take_stderr();
  ASSERT_TRUE(in && out && err);
  EXPECT_EQ(in->write("hello\n", 6), 6);
  // cat runs until its input ends. With this write end still open, the read of stdout below would
  // never finish.
  in.reset();  // the child sees the end of its input
  // Draining stdout before stderr works because the script writes only a few bytes to stderr. A
  // child that filled the stderr pipe meanwhile would block, and so would this read.
  EXPECT_EQ(read_all(*out), "hello\n");
  EXPECT_EQ(read_all(*err), "err\n");
  EXPECT_EQ(child->wait(-1), 0);

  // stdin not piped while stdout is: the child reads /dev/null, not ours.
  options.pipe_stdin = false;
  options.pipe_stderr = false;
  child = launch(options);
  ASSERT_TRUE(child);
  out = child->take_stdout();
  EXPECT_EQ(read_all(*out), "");
  EXPECT_EQ(child->wait(-1), 0);
}

TEST(Process, ExitCodes) {
  TempDir dir;
  // A child ended by a signal of its own reports 128 plus the signal number, so SIGTERM, which is
  // 15, gives 143. A child ended through kill() reports kKilledExitCode instead.
  struct Case {
    const char* body;
    bool kill;
    int expected;
  } cases[] = {
      {"exit 0\n", false, 0},
      {"exit 7\n", false, 7},
      {"exit 255\n", false, 255},
      {"kill -TERM $$\n", false, 128 + SIGTERM},
      {"exec sleep 30\n", true, kKilledExitCode},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    const auto script = dir.script("exit", c.body);
    auto child = launch(opts(script, {script.string()}));
    ASSERT_TRUE(child);
    if (c.kill) {
      EXPECT_EQ(child->wait(20), std::nullopt);  // still running
      child->kill();
    }
    EXPECT_EQ(child->wait(-1), c.expected);
    // The system hands out an exit status once, so a second wait can only answer from the code
    // kept by the first.
    EXPECT_EQ(child->wait(0), c.expected);  // stored
    child->kill();                           // reaped: nothing happens
  }
}

TEST(Process, KillEndsTheChildrenItStarted) {
  TempDir dir;
  // The shell prints the pid of its background sleep and then waits, so both processes are alive
  // when kill is called.
  const auto script = dir.script("parent", "sleep 30 &\necho $!\nwait\n");
  LaunchOptions options = opts(script, {script.string()});
  options.pipe_stdout = true;
  auto child = launch(options);
  ASSERT_TRUE(child);
  auto out = child->take_stdout();
  std::string line;
  // Read byte by byte up to the newline. The sleep holds the same stdout open, so reading to the
  // end would block until it is gone.
  char c;
  while (out->read(&c, 1) == 1 && c != '\n') line += c;
  const int grandchild = std::stoi(line);
  child->kill();
  EXPECT_EQ(child->wait(-1), kKilledExitCode);
  EXPECT_TRUE(eventually_ended(grandchild));
}

TEST(Process, DestroyingARunningChildKillsAndReapsIt) {
  TempDir dir;
  const auto script = dir.script("sleeper", "exec sleep 30\n");
  auto child = launch(opts(script, {script.string()}));
  ASSERT_TRUE(child);
  const int pid = child->pid();
  child.reset();
  // Reaped by us, so not even a zombie is left.
  EXPECT_FALSE(std::filesystem::exists("/proc/" + std::to_string(pid)));
}

TEST(Process, LaunchFailuresAreReported) {
  TempDir dir;
  const auto script = dir.script("ok", "exit 0\n");
  const auto plain = dir.path() / "plain";
  // Written without the execute bit, so the launch finds the file but may not run it.
  std::ofstream(plain) << "#!/bin/sh\n";
  struct Case {
    std::filesystem::path program;
    std::filesystem::path working_directory;
    std::errc expected;
  } cases[] = {
      {dir.path() / "missing", {}, std::errc::no_such_file_or_directory},
      {plain, {}, std::errc::permission_denied},
      {script, dir.path() / "no such folder", std::errc::no_such_file_or_directory},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.program.string());
    LaunchOptions options = opts(c.program, {"x"}, c.working_directory);
    std::error_code ec;
    EXPECT_EQ(Child::launch(options, ec), nullptr);
    EXPECT_EQ(ec, c.expected);
  }
  std::error_code ec;
  // An empty argv is refused even though the program itself could run.
  EXPECT_EQ(Child::launch(opts(script, {}), ec), nullptr);
  EXPECT_EQ(ec, std::errc::invalid_argument);
}

TEST(Process, WritingToAChildThatClosedItsInputFailsWithoutSignal) {
  TempDir dir;
  const auto script = dir.script("closer", "exec 0<&-; exit 0\n");
  LaunchOptions options = opts(script, {script.string()});
  options.pipe_stdin = true;
  auto child = launch(options);
  ASSERT_TRUE(child);
  auto in = child->take_stdin();
  // Waiting first makes sure the read end is closed. Otherwise the byte could still fit into the
  // pipe and the write would succeed.
  EXPECT_EQ(child->wait(-1), 0);
  EXPECT_EQ(in->write("x", 1), -1);  // EPIPE, and this test process lives on
}

TEST(Process, InterruptEndsABlockedRead) {
  TempDir dir;
  const auto script = dir.script("quiet", "exec sleep 30\n");
  LaunchOptions options = opts(script, {script.string()});
  options.pipe_stdout = true;
  auto child = launch(options);
  ASSERT_TRUE(child);
  auto out = child->take_stdout();
  std::atomic<pid_t> reader_tid{0};
  std::thread reader([&] {
    char buffer[16];
    reader_tid = platform::testing::current_tid();
    // The child is alive and holds the write end, so this 0 comes from interrupt and not from the
    // end of the stream.
    EXPECT_EQ(out->read(buffer, sizeof buffer), 0);
  });
  EXPECT_TRUE(testkit::wait_until([&] { return platform::testing::sleeping(reader_tid); }));  // inside the read
  out->interrupt();
  reader.join();
  child->kill();
  EXPECT_EQ(child->wait(-1), kKilledExitCode);
}

TEST(Process, ExecutableCheckAndEnvironmentSnapshot) {
  TempDir dir;
  const auto script = dir.script("tool", "exit 0\n");
  const auto plain = dir.path() / "plain";
  std::ofstream(plain) << "data";
  EXPECT_TRUE(is_executable_file(script));
  EXPECT_FALSE(is_executable_file(plain));
  // A folder carries execute bits too, so permissions alone do not make an executable file.
  EXPECT_FALSE(is_executable_file(dir.path()));
  EXPECT_FALSE(is_executable_file(dir.path() / "missing"));

  ::setenv("PTEST_PROCESS_SNAPSHOT", "v=1", 1);
  // Entries have the form NAME=value. The value here contains an equals sign itself, so only the
  // first one separates the two.
  const auto entries = environment_entries();
  EXPECT_NE(std::find(entries.begin(), entries.end(), "PTEST_PROCESS_SNAPSHOT=v=1"), entries.end());
  ::unsetenv("PTEST_PROCESS_SNAPSHOT");
}

}  // namespace
}  // namespace platform::process
