// Crash reports of the processor's entry (args_probe with a crashing or a
// waiting run loop): the stack text file, the dump beside it, the log lines,
// and the death by the signal.
#include "velmora_arch/crash_report.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/process.h"
#include "velmora_arch/tests/probe_sandbox.h"
#include "velmora_arch/build_info.h"
#include "testkit/wait/wait.h"

namespace velmora {
namespace {

namespace fs = std::filesystem;

#if defined(PARLUNE_SANITIZER_ASAN)
// A constant, and not a conditional block around the test, keeps the skipped test compiled in both
// kinds of build.
constexpr bool kAddressSanitizer = true;
#else
constexpr bool kAddressSanitizer = false;
#endif

using testing::read_file;

// Takes the tag from the build information, so the expected report header follows the build. A
// missing key ends in an exception from get<std::string>().
std::string tag() {
  return nlohmann::json::parse(build_info_versions())["versions"]["velmora_mp"]["git_tag"].get<std::string>();
}

// Runs the probe as a child process, because the process being tested has to die. start() launches
// it with its paths inside the sandbox, and crash() brings it to a SIGSEGV and returns how it
// ended.
class CrashReport : public testing::ProbeSandbox {
 protected:
  CrashReport() : ProbeSandbox("velmora_crash_") {}

  // Returns null after recording a failure when the launch does not succeed, so a caller has to
  // test the pointer before using it.
  std::unique_ptr<platform::process::Child> start(const std::string& dump_path, const std::string& mode) {
    platform::process::LaunchOptions options;
    options.program = VELMORA_ARGS_PROBE;
    options.argv = {VELMORA_ARGS_PROBE, "--crash_dump_path", dump_path, "--log_path", log_path().string(),
                    "--ipc_recv_topic", "crash_" + std::to_string(::getpid())};
    std::vector<std::string> env = sandbox_environment();
    // The release file is one that no test here creates, so a held probe stays until the signal
    // comes. The sanitizer options leave SIGSEGV to the program's own handler.
    env.insert(env.end(), {"ARGS_PROBE_RESULT=" + mode, "ARGS_PROBE_RELEASE=" + (dir_ / "never").string(),
                           "ARGS_PROBE_OUT=" + (dir_ / "args.txt").string(),
                           "ASAN_OPTIONS=handle_segv=0:allow_user_segv_handler=1"});
    options.environment = env;
    std::error_code ec;
    auto child = platform::process::Child::launch(options, ec);
    EXPECT_TRUE(child) << ec.message();
    return child;
  }

  // Runs the probe into a crash: by its own invalid write, or by SIGSEGV sent once it runs.
  int crash(const std::string& dump_path, bool from_outside) {
    auto child = start(dump_path, from_outside ? "hold" : "segv");
    if (!child) return -1;
    if (from_outside) {
      // The probe's output file tells that it is up. A signal sent straight after the launch could
      // hit a process that has not set up its crash handling yet.
      EXPECT_TRUE(testkit::wait_until([&] { return fs::exists(dir_ / "args.txt"); }, std::chrono::seconds(30)));
      // Without this a second crash() in the same test would find the old file and send its signal
      // too early.
      fs::remove(dir_ / "args.txt");
      ::kill(child->pid(), SIGSEGV);
    }
    // A missing result becomes -1, which no test expects. Death by a signal is expected as 128
    // plus its number, so SIGSEGV gives 128 + 11 = 139.
    return child->wait(60000).value_or(-1);
  }

  fs::path log_path() const { return dir_ / "processor.log"; }

};

// "<16 upper-case hex digits> (<module>): (filename not available): <name>".
bool is_address_form(const std::string& line) {
  // The length test comes first because the fixed positions 16 and 17, and the digit loop, index
  // without further checks.
  if (line.size() < 18 || line[16] != ' ' || line[17] != '(') return false;
  for (int i = 0; i < 16; ++i) {
    const char c = line[static_cast<size_t>(i)];
    if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'))) return false;
  }
  const std::string marker = "): (filename not available): ";
  // Position 18 is the first character of the module, so `at > 18` demands a module that is not
  // empty; the last comparison demands the same of the name. With module "m" the marker is found
  // at 19.
  const size_t at = line.find(marker, 18);
  return at != std::string::npos && at > 18 && at + marker.size() < line.size();
}

// "<file> (<line number>): <name>".
bool is_source_form(const std::string& line) {
  // A path or name may itself contain " (", so each occurrence is tried until one fits. In
  // "/src/run.cpp (42): f" open is 12 and end stops at 16, on the closing parenthesis.
  for (size_t open = line.find(" ("); open != std::string::npos; open = line.find(" (", open + 1)) {
    size_t end = open + 2;
    while (end < line.size() && line[end] >= '0' && line[end] <= '9') ++end;
    // Asks in turn for a file name, at least one digit, the closing "): " and a name that is not
    // empty.
    if (open > 0 && end > open + 2 && line.compare(end, 3, "): ") == 0 && end + 3 < line.size()) return true;
  }
  return false;
}

// Checks that the text is one complete report, with the header at its very start and the end mark
// as its last characters. A failed ASSERT leaves this helper alone; the calling test goes on.
void expect_one_report(const std::string& text) {
  const std::string header = "Velmora version: " + tag() + "\n\n";
  ASSERT_TRUE(text.starts_with(header)) << text.substr(0, 200);
  ASSERT_TRUE(text.ends_with("End of stack trace")) << text.substr(text.size() > 200 ? text.size() - 200 : 0);
  std::istringstream lines(text.substr(header.size()));
  int source_lines = 0;
  int address_lines = 0;
  std::string line;
  while (std::getline(lines, line)) {
    if (line == "End of stack trace") break;
    if (is_address_form(line)) {
      ++address_lines;
    } else if (is_source_form(line)) {
      ++source_lines;
    } else {
      ADD_FAILURE() << "unexpected line: " << line;
    }
    // getline removed the newline, and kMaxStackLine counts it, hence the + 1.
    EXPECT_LE(line.size() + 1, kMaxStackLine);
  }
  // A report must show both kinds of frame: those resolved to a source line and those known by
  // address and module only.
  EXPECT_GT(source_lines, 0);
  EXPECT_GT(address_lines, 0);
}

TEST_F(CrashReport, InvalidWriteGivesStackFileAndDumpAndTheProcessDiesOfIt) {
  if (kAddressSanitizer) GTEST_SKIP() << "the address sanitizer reports invalid accesses itself";
  const fs::path dump = dir_ / "report.txt";
  EXPECT_EQ(crash(dump.string(), false), 128 + SIGSEGV);
  const std::string text = read_file(dump);
  expect_one_report(text);
  EXPECT_NE(text.find("crash_by_invalid_write"), std::string::npos);
  const std::string dmp = read_file(dir_ / "report.dmp");
  EXPECT_TRUE(dmp.starts_with("velmora crash dump\nsignal: 11 (SIGSEGV)\naddress: 0x0\n")) << dmp.substr(0, 100);
  // The leading newline in these searches makes sure that each heading starts a line of its own.
  EXPECT_NE(dmp.find("\nregisters:\n"), std::string::npos);
  EXPECT_NE(dmp.find("\nmaps:\n"), std::string::npos);
  EXPECT_NE(dmp.find("\nstack: 0x"), std::string::npos);
  const std::string log = read_file(log_path());
  EXPECT_NE(log.find("[stack_trace::VelmoraStackWalker::VelmoraStackWalker@"), std::string::npos);
  // The log is expected to hold the text {filepath} as it stands, in place of the real path.
  EXPECT_NE(log.find("] Printing stack trace to : {filepath}.txt\n"), std::string::npos);
  EXPECT_NE(log.find("NONE  ["), std::string::npos);
  EXPECT_NE(log.find("[stack_trace::VelmoraStackWalker::OnOutput@"), std::string::npos);
  EXPECT_NE(log.find("] Minidump::dumpcallback, Saved dump file to: {filepath}.dmp\n"), std::string::npos);
}

TEST_F(CrashReport, SignalFromOutsideAndTwoCrashesAppend) {
  const fs::path dump = dir_ / "twice";  // no extension: ".txt" and ".dmp" are appended
  EXPECT_EQ(crash(dump.string(), true), 128 + SIGSEGV);
  const std::string first = read_file(dir_ / "twice.txt");
  expect_one_report(first);
  const std::string first_dump = read_file(dir_ / "twice.dmp");
  EXPECT_TRUE(first_dump.starts_with("velmora crash dump\nsignal: 11 (SIGSEGV)\n"));

  EXPECT_EQ(crash(dump.string(), true), 128 + SIGSEGV);
  const std::string both = read_file(dir_ / "twice.txt");
  // Appending means that the first report survives byte for byte as the start of the file.
  ASSERT_TRUE(both.starts_with(first));
  // The second header follows the first report's last line directly.
  EXPECT_TRUE(both.substr(first.size()).starts_with("Velmora version: "));
  expect_one_report(both.substr(first.size()));
  // The dump holds only the second crash.
  const std::string second_dump = read_file(dir_ / "twice.dmp");
  // The search begins at 1 to step over the heading at position 0; a second heading would mean
  // that the dump had been appended to.
  EXPECT_EQ(second_dump.find("velmora crash dump", 1), std::string::npos);
  EXPECT_NE(second_dump, first_dump);
}

// The stack file is the user's alone, and a link in its place is not
// followed: the crash still writes its dump and ends the process.
TEST_F(CrashReport, StackFileIsPrivateAndNeverFollowsALink) {
  const fs::path dump = dir_ / "linked.txt";
  const fs::path target = dir_ / "elsewhere.txt";
  { std::ofstream(target) << "not ours"; }
  fs::create_symlink(target, dump);
  EXPECT_EQ(crash(dump.string(), true), 128 + SIGSEGV);
  EXPECT_EQ(read_file(target), "not ours");
  EXPECT_TRUE(fs::is_symlink(dump));
  EXPECT_NE(read_file(log_path()).find("Cannot write to crash dump file : {filepath}.txt"), std::string::npos);
  EXPECT_GT(fs::file_size(dir_ / "linked.dmp"), 0u);

  // With the link gone the same path is free, so the next crash creates a regular file there,
  // whose mode must be exactly 0600.
  fs::remove(dump);
  EXPECT_EQ(crash(dump.string(), true), 128 + SIGSEGV);
  expect_one_report(read_file(dump));
  EXPECT_EQ(fs::status(dump).permissions(), fs::perms::owner_read | fs::perms::owner_write);
}

// A stack file that is there already is appended to only when it is the
// user's alone: one that others may use, one with a second name, or one of
// another user (made first in a shared folder such as /tmp) is left as it
// is, and the crash still writes its dump and ends the process.
TEST_F(CrashReport, StackFileMadeByAnotherIsNeverWritten) {
  struct Case {
    const char* name;
    // Turns an acceptable file into one that must be refused, by changing a single property of it.
    std::function<bool(const fs::path&)> make;  // false: the case cannot be made here
  };
  const Case cases[] = {
      {"others may write it", [](const fs::path& f) { return ::chmod(f.c_str(), 0666) == 0; }},
      {"group may read it", [](const fs::path& f) { return ::chmod(f.c_str(), 0640) == 0; }},
      {"it has a second name",
       [this](const fs::path& f) { return ::link(f.c_str(), (dir_ / "second-name").c_str()) == 0; }},
      {"another user's", [](const fs::path& f) { return ::geteuid() == 0 && ::chown(f.c_str(), 65534, 65534) == 0; }},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path dump = dir_ / ("made-before-" + std::to_string(++n) + ".txt");
    { std::ofstream(dump) << "not ours"; }
    // Sets the mode to 0600 whatever the umask, so the file would be acceptable but for what
    // make() does next.
    ASSERT_EQ(::chmod(dump.c_str(), 0600), 0);
    if (!c.make(dump)) {
      // Only root makes a file of another user.
      EXPECT_NE(::geteuid(), 0u) << "could not make the case";
      continue;
    }
    EXPECT_EQ(crash(dump.string(), true), 128 + SIGSEGV);
    EXPECT_EQ(read_file(dump), "not ours");
    EXPECT_GT(fs::file_size(fs::path(dump).replace_extension(".dmp")), 0u);
    std::error_code ignored;
    // The second name exists only after the hard link case; in the other cases there is nothing to
    // remove.
    fs::remove(dir_ / "second-name", ignored);
  }
  // Checked once after the loop, so it shows that a refusal was logged but not for which case; the
  // unchanged file text is the evidence for each case.
  EXPECT_NE(read_file(log_path()).find("Cannot write to crash dump file : {filepath}.txt"), std::string::npos);
}

TEST_F(CrashReport, LongDumpPathGoesToTheHomeFolder) {
  // One file name of 520 characters is beyond the 255 bytes that common Linux file systems allow,
  // so no file can be made at this path.
  const std::string long_path = (dir_ / std::string(520, 'x')).string() + ".txt";
  EXPECT_EQ(crash(long_path, true), 128 + SIGSEGV);
  expect_one_report(read_file(dir_ / "home" / "velmora_backup_crash.txt"));
  EXPECT_GT(fs::file_size(dir_ / "home" / "velmora_backup_crash.dmp"), 0u);
}

TEST(CrashReportPaths, ExtensionsAndFrameLines) {
  struct Case {
    const char* dump_path;
    const char* stack_file;
  };
  // An extension is replaced and a missing one added. The dot in "/var/cr.ash/c" belongs to a
  // folder, so it must not be taken for the start of an extension.
  const Case cases[] = {
      {"/var/crash/c.txt", "/var/crash/c.txt"},
      {"/var/crash/c", "/var/crash/c.txt"},
      {"/var/crash/c.dump", "/var/crash/c.txt"},
      {"/var/cr.ash/c", "/var/cr.ash/c.txt"},
  };
  for (const Case& c : cases) {
    // Called here for the path it stores; every further call has to replace the path of the one
    // before.
    install_crash_handler(c.dump_path, nullptr);
    EXPECT_EQ(get_dump_file_path(), c.stack_file);
    // Dropping the four characters of ".txt" and adding ".dmp" turns "/var/crash/c.txt" into
    // "/var/crash/c.dmp".
    EXPECT_EQ(dump_file_for(get_dump_file_path()), std::string(c.stack_file).substr(0, std::string(c.stack_file).size() - 4) + ".dmp");
  }
  EXPECT_EQ(format_stack_frame_line(0x1234abcd, "/usr/lib/libc.so.6", "abort", nullptr, 0),
            "000000001234ABCD (/usr/lib/libc.so.6): (filename not available): abort\n");
  // The text for a missing module brings its own parentheses, which is why they appear doubled.
  EXPECT_EQ(format_stack_frame_line(0x10, nullptr, nullptr, nullptr, 0),
            "0000000000000010 ((module-name not available)): (filename not available): (function-name not available)\n");
  // Once a source file is known, address and module are left out of the line.
  EXPECT_EQ(format_stack_frame_line(0x10, "m", "velmora::run()", "/src/run.cpp", 42), "/src/run.cpp (42): velmora::run()\n");
  // An overlong name is cut so that the line still ends in a newline and fills kMaxStackLine
  // exactly; without that newline the next frame would run on in the same line.
  const std::string cut = format_stack_frame_line(0x10, "m", std::string(3000, 'f').c_str(), "/a.cpp", 1);
  EXPECT_EQ(cut.size(), kMaxStackLine);
  EXPECT_EQ(cut.back(), '\n');
}

}  // namespace
}  // namespace velmora
