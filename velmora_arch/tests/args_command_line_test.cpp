// The processor's entry as a program (args_probe: the real entry with a
// scripted run loop): exit codes, log lines and the arguments record for the
// command lines the controller side and people may give it.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/process.h"
#include "velmora_arch/tests/probe_sandbox.h"
#include "velmora_arch/command_line.h"
#include "testkit/wait/wait.h"

namespace velmora {
namespace {

namespace fs = std::filesystem;

using testing::read_file;

// Reads until a read gives 0 or less, which is the end of the stream or an error. The append goes
// by length, so NUL bytes are kept. A null reader gives an empty text.
std::string drain(platform::process::PipeReader* reader) {
  std::string text;
  if (reader == nullptr) return text;
  char buffer[4096];
  for (long n; (n = reader->read(buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<std::size_t>(n));
  return text;
}

// What one finished probe left behind. The exit code stays -1 when the launch failed or the
// process did not end in time, so such a run never passes for a success or for an orderly failure
// with code 1.
struct ProbeRun {
  int exit_code = -1;
  std::string out;
  std::string err;
  std::map<std::string, std::string> args;  // what the run loop received; empty when it never ran
  std::string log;                          // the log file's text
};

// Launches the probe inside the sandbox folder dir_ and gathers its results. Tests go through
// run(), which waits for the end; the lock test also calls start() directly, because it needs one
// processor alive while another one runs.
class ProcessorCommandLine : public testing::ProbeSandbox {
 protected:
  ProcessorCommandLine() : ProbeSandbox("velmora_args_") {}

  // Returns while the probe is still running. `out_name` is the file for the arguments record, so
  // that two probes alive at once do not write to the same one. A failed launch is recorded as a
  // test failure here and gives null, which the caller must check.
  std::unique_ptr<platform::process::Child> start(const std::vector<std::string>& flags,
                                                  const std::vector<std::string>& extra_env,
                                                  const std::string& out_name = "args.txt") {
    platform::process::LaunchOptions options;
    options.program = VELMORA_ARGS_PROBE;
    options.argv.push_back(VELMORA_ARGS_PROBE);
    options.argv.insert(options.argv.end(), flags.begin(), flags.end());
    std::vector<std::string> env = sandbox_environment();
    // The lock wait is set to 300 ms in place of the entry's default of 5000, so a run that finds
    // its topic taken fails quickly.
    env.insert(env.end(), {"ARGS_PROBE_OUT=" + (dir_ / out_name).string(), "ARGS_PROBE_LOCK_TIMEOUT_MS=300", "TZ=UTC"});
    env.insert(env.end(), extra_env.begin(), extra_env.end());
    options.environment = env;
    options.pipe_stdout = true;
    options.pipe_stderr = true;
    std::error_code ec;
    auto child = platform::process::Child::launch(options, ec);
    EXPECT_TRUE(child) << ec.message();
    return child;
  }

  // Runs the probe to its end. The log is the file at `log_path`, or the one
  // file in the temporary folder when that is empty.
  ProbeRun run(const std::vector<std::string>& flags, const std::vector<std::string>& extra_env = {},
          const fs::path& log_path = {}) {
    ProbeRun result;
    auto child = start(flags, extra_env);
    if (!child) return result;
    auto out = child->take_stdout();
    auto err = child->take_stderr();
    // Both pipes are read at the same time. Were standard output read to its end first, a child
    // that filled the standard error pipe would block on its write, never close standard output,
    // and hang the test.
    std::thread err_reader([&] { result.err = drain(err.get()); });
    result.out = drain(out.get());
    // result.err belongs to the reader thread until this join.
    err_reader.join();
    const std::optional<int> code = child->wait(60000);
    EXPECT_TRUE(code.has_value());
    result.exit_code = code.value_or(-1);
    // Each line is split at its first "=", so a value may hold further ones: "config=a=b" gives
    // the key config and the value "a=b". The record has a fixed name and is not deleted here, so
    // a test that runs the probe again and expects no record must remove the old one first.
    std::istringstream args(read_file(dir_ / "args.txt"));
    for (std::string line; std::getline(args, line);) {
      const std::size_t eq = line.find('=');
      if (eq != std::string::npos) result.args[line.substr(0, eq)] = line.substr(eq + 1);
    }
    if (!log_path.empty()) {
      // Older text first, from the rolled files (a tiny size limit rolls at once).
      for (const char* index : {".2", ".1"}) {
        // The index goes between stem and extension: for p.log this reads p.2.log, then p.1.log,
        // and the current p.log follows last, which keeps the text in the order it was written.
        fs::path rolled = log_path.parent_path() / log_path.stem();
        rolled += index;
        rolled += log_path.extension();
        result.log += read_file(rolled);
      }
      result.log += read_file(log_path);
    } else {
      // Joins every file in the folder, in no fixed order. The text is that of one log only while
      // the folder holds a single file.
      for (const auto& entry : fs::directory_iterator(dir_ / "tmp")) result.log += read_file(entry.path());
    }
    return result;
  }

  // Counts all entries, subfolders included, and throws when the folder does not exist.
  std::size_t files_in(const fs::path& folder) {
    return static_cast<std::size_t>(std::distance(fs::directory_iterator(folder), fs::directory_iterator()));
  }

};

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// Without --log_path the log goes to a new file in the sandbox's temporary folder, which run()
// then reads. The expected fragments begin at "[" or "]", so that the time, thread and line
// number, which change between runs or edits, stay out of the comparison.
TEST_F(ProcessorCommandLine, NoArgumentsGiveTheDefaults) {
  const ProbeRun r = run({});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.args.at("ipc_send_topic"), "result");
  EXPECT_EQ(r.args.at("ipc_recv_topic"), "source");
  EXPECT_EQ(r.args.at("model_quality"), "med");
  EXPECT_EQ(r.args.at("heartbeat_timeout"), "0");
  EXPECT_EQ(r.args.at("crash_dump_path"), "");
  EXPECT_EQ(r.args.at("log_path"), "");
  EXPECT_EQ(files_in(dir_ / "tmp"), 1u);
  // The folder was just found to hold one entry, so the first one is the log.
  const std::string name = fs::directory_iterator(dir_ / "tmp")->path().filename().string();
  EXPECT_TRUE(name.starts_with("args_probe_")) << name;
  EXPECT_TRUE(name.ends_with(".log")) << name;
  // Standard output names the real path, while the log line for the same event shows {filepath}.
  EXPECT_TRUE(has(r.out, "No log path specified. Log to default path." + (dir_ / "tmp" / name).string() + "\n"));
  for (const char* line :
       {"[init_plog@", "] Initialized logging with plog.\n", "] No log path specified. Log to default path : {filepath}.log\n",
        "\n\n---------------------- New Velmora Log Begin ---------------------\n\n",
        "[main@", "] Dump file path: {filepath}\n", "] Acquiring lock file with id: source\n",
        "] velmora_processor starting. argc = 1\n", "] arg 0 : {filepath}\n",
        "] velmora_processor absl::ParseCommandLine finished.\n",
        "[try_set_resource_path@", "] No resources path set. Will attempt to locate with fallback methods.\n",
        "] velmora_processor pid : ", "] velmora_processor EXIT_SUCCESS\n"}) {
    EXPECT_TRUE(has(r.log, line)) << line;
  }
  EXPECT_FALSE(has(r.log, "parse_command_line finished"));  // written before the log existed
  // No path below the sandbox folder may reach the log unredacted.
  EXPECT_FALSE(has(r.log, dir_.string()));
}

// One probe run per row. A row names only what it cares about: an empty `lines` or `args` checks
// nothing beyond the exit code.
TEST_F(ProcessorCommandLine, TableOfCommandLines) {
  const std::string log = (dir_ / "p.log").string();
  struct Case {
    const char* what;
    std::vector<std::string> flags;
    std::vector<std::string> env;
    int exit_code;
    std::vector<std::string> lines;  // in the log (or on standard error when the log never started)
    std::map<std::string, std::string> args;
  };
  // The rows that fail before logging starts, such as the unknown flag, have their message looked
  // for on standard error. Rows that succeed name a log file, because their lines are looked for
  // there.
  const std::vector<Case> cases = {
      {"unknown flag", {"--no_such_flag", "1"}, {}, 1, {"no_such_flag"}, {}},
      {"non-numeric time-out", {"--heartbeat_timeout", "soon"}, {}, 1, {"heartbeat_timeout"}, {}},
      {"quality upper case", {"--log_path", log, "--model_quality", "MED"}, {}, 0, {}, {{"model_quality", "MED"}}},
      {"quality mixed case", {"--log_path", log, "--model_quality", "Med"}, {}, 0, {}, {{"model_quality", "Med"}}},
      {"quality empty", {"--log_path", log, "--model_quality", ""}, {}, 0, {}, {{"model_quality", ""}}},
      {"time-out", {"--log_path", log, "--heartbeat_timeout=7"}, {}, 0, {}, {{"heartbeat_timeout", "7"}}},
      {"log size above the maximum",
       {"--log_path", log, "--log_size_mb", "1025"},
       {},
       0,
       {"] Max log size set to : 1024MB\n", "] Max log files set to : 3\n",
        "] Supplied log size is larger than maximum allowed: 1025 > 1024. Reducing it to maximum allowed.\n"},
       {}},
      {"log size 0", {"--log_path", log, "--log_size_mb", "0"}, {}, 0, {"] Max log size set to : 0MB\n"}, {}},
      {"topics and a path flag twice",
       {"--log_path", (dir_ / "first.log").string(), "--ipc_send_topic", "out7", "--ipc_recv_topic=in7", "--log_path",
        log, "--crash_dump_path", (dir_ / "crash").string()},
       {},
       0,
       {"] Acquiring lock file with id: in7\n", "] Dump file path: {filepath}\n"},
       {{"ipc_send_topic", "out7"}, {"ipc_recv_topic", "in7"}, {"log_path", log},
        {"crash_dump_path", (dir_ / "crash").string()}}},
      {"configuration accepted and not read",
       {"--log_path", log, "--config", "{\"x\":1}", "--spdlog_async"},
       {},
       0,
       {"] velmora_processor EXIT_SUCCESS\n"},
       {}},
      {"run loop failure", {"--log_path", log}, {"ARGS_PROBE_RESULT=fail"}, 1, {"NONE  [", "] scripted run loop failure\n"}, {}},
      {"run loop exception", {"--log_path", log}, {"ARGS_PROBE_RESULT=throw"}, 1, {"] scripted run loop exception\n"}, {}},
      {"invalid UTF-8 in a path", {"--log_path", (dir_ / "bad\xff.log").string()}, {}, 1,
       {"The value of --log_path is not valid UTF-8"}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // All rows share these names. A record left by an earlier row would make a run that failed
    // early look as if it had reached the run loop, and old log text could satisfy the wrong row.
    for (const char* name : {"p.log", "p.1.log", "p.2.log", "args.txt"}) fs::remove(dir_ / name);
    const ProbeRun r = run(c.flags, c.env, log);
    EXPECT_EQ(r.exit_code, c.exit_code) << r.err;
    for (const std::string& line : c.lines) {
      // Standard error counts only while the log is empty; once a log exists, the line must be in
      // it.
      EXPECT_TRUE(has(r.log, line) || (r.log.empty() && has(r.err, line))) << line << "\n" << r.log << r.err;
    }
    // Rows with an environment script a failure of the run loop itself, so they may leave a
    // record. Any other failure has to come before the run loop is called.
    if (c.exit_code != 0 && c.env.empty()) {
      EXPECT_TRUE(r.args.empty());
    }
    // at() throws for a field that is not in the record, so a missing field fails the test as a
    // wrong value does.
    for (const auto& [name, value] : c.args) EXPECT_EQ(r.args.at(name), value) << name;
  }
  // Of two --log_path pairs the last one wins, and the losing file is not even created.
  EXPECT_FALSE(fs::exists(dir_ / "first.log"));
}

// The flag library accepts each of these forms, hence exit code 0, but the path is taken only from
// a flag token followed by a separate value token. In the third form the empty last value wins
// over the earlier x.log and does not fall back to it.
TEST_F(ProcessorCommandLine, PathFlagsOnlyInTheTwoTokenForm) {
  // One token with "=", a single dash, or an empty last value: the field stays empty and the default log is used.
  const std::vector<std::vector<std::string>> forms = {
      {"--log_path=" + (dir_ / "x.log").string()},
      {"-log_path", (dir_ / "x.log").string()},
      {"--log_path", (dir_ / "x.log").string(), "--log_path", ""},
  };
  for (const auto& flags : forms) {
    SCOPED_TRACE(flags.front());
    // Each form leaves a default log here; without the clean-up the count of 1 below would fail
    // from the second form on.
    for (const auto& entry : fs::directory_iterator(dir_ / "tmp")) fs::remove(entry.path());
    const ProbeRun r = run(flags);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.args.at("log_path"), "");
    EXPECT_FALSE(fs::exists(dir_ / "x.log"));
    EXPECT_EQ(files_in(dir_ / "tmp"), 1u);
  }
}

// Two things switch the log to CSV: a file name ending in lower-case .csv, or logging to the
// terminal, which changes the file as well. So c.log is written as CSV although its name does not
// ask for it.
TEST_F(ProcessorCommandLine, CsvOnlyForLowerCaseAndForTheTerminal) {
  struct Case {
    const char* name;
    std::vector<std::string> flags;
    std::vector<std::string> env;
    bool csv;
    bool terminal;
  };
  // Each row has a file name of its own, so no log has to be removed between runs. The last row
  // shows that GLOG_logtostderr=TRUE does not turn the terminal on, while 1 does.
  const std::vector<Case> cases = {
      {"a.csv", {}, {}, true, false},
      {"b.CSV", {}, {}, false, false},
      {"c.log", {"--log_to_terminal"}, {}, true, true},
      {"d.log", {}, {"GLOG_logtostderr=1"}, true, true},
      {"e.log", {}, {"GLOG_logtostderr=TRUE"}, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> flags = {"--log_path", (dir_ / c.name).string()};
    flags.insert(flags.end(), c.flags.begin(), c.flags.end());
    const ProbeRun r = run(flags, c.env, dir_ / c.name);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    // The CSV header is 44 characters long and is compared from offset 3, past the first three
    // bytes of the file. A log shorter than that makes substr throw, which fails the test.
    EXPECT_EQ(r.log.substr(3, 44) == "Date;Time;Severity;TID;This;Function;Message", c.csv);
    EXPECT_EQ(has(r.out, "] velmora_processor EXIT_SUCCESS\n"), c.terminal);
    // This line is printed whether or not the log itself goes to the terminal.
    EXPECT_TRUE(has(r.out, "log_path set to : " + (dir_ / c.name).string() + "\n"));
  }
}

TEST_F(ProcessorCommandLine, ArgumentsAreLoggedRedacted) {
  // The folder name has a dot of its own, while the expected lines keep only the ending of the
  // file name, as in {filepath}.dump.
  const fs::path secret = dir_ / "anna.smith" / "private";
  fs::create_directories(secret);
  const ProbeRun r = run({"--ipc_recv_topic", "topic42", "--log_path", (secret / "run.log").string(), "--crash_dump_path",
                     (secret / "crash.dump").string(), "positional.arg"},
                    {}, secret / "run.log");
  EXPECT_EQ(r.exit_code, 0) << r.err;
  // Arguments are redacted whatever they hold: topic42 is argument 2 and shows as {filepath},
  // although the lock line names the topic openly. positional.arg appears twice, as argument 7 and
  // on a line of its own.
  for (const char* line : {"] velmora_processor starting. argc = 8\n", "] arg 0 : {filepath}\n",
                           "] arg 1 : {filepath}\n", "] arg 2 : {filepath}\n", "] arg 4 : {filepath}.log\n",
                           "] arg 6 : {filepath}.dump\n", "] arg 7 : {filepath}.arg\n", "] {filepath}.arg\n",
                           "] Dump file path: {filepath}.dump\n", "] Acquiring lock file with id: topic42\n"}) {
    EXPECT_TRUE(has(r.log, line)) << line;
  }
  EXPECT_FALSE(has(r.log, "anna"));
  EXPECT_FALSE(has(r.log, "private"));
}

TEST_F(ProcessorCommandLine, ResourcesFolderFromFlagOrEnvironment) {
  const fs::path res = dir_ / "res";
  fs::create_directories(res);
  std::string backslashed = res.string() + "/";
  std::replace(backslashed.begin(), backslashed.end(), '/', '\\');
  const std::string log = (dir_ / "r.log").string();

  ProbeRun r = run({"--log_path", log, "--resource_path", backslashed}, {}, log);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  // The record keeps the flag's value as given; only the lookup path uses forward slashes.
  EXPECT_EQ(r.args.at("resource_path"), backslashed);
  EXPECT_TRUE(r.args.at("resource_lookup").starts_with(res.string() + "/")) << r.args.at("resource_lookup");
  EXPECT_EQ(r.args.at("resource_lookup").find('\\'), std::string::npos);
  EXPECT_TRUE(has(r.log, "[try_set_resource_path@"));
  EXPECT_TRUE(has(r.log, "] Setting resources path to : {filepath}\n"));

  // The next run uses the same log name, and lines of the first run would satisfy the checks
  // below.
  fs::remove(log);
  r = run({"--log_path", log}, {"VELMORA_EFFECTS_RESOURCES=" + res.string()}, log);
  EXPECT_TRUE(has(r.log, "] Resources path arg was empty. Retrieving VELMORA_EFFECTS_RESOURCES environment variable.\n"));
  EXPECT_TRUE(has(r.log, "] Setting resources path to : {filepath}\n"));
  EXPECT_TRUE(r.args.at("resource_lookup").starts_with(res.string() + "/"));

  // A folder that does not exist is logged and left to the fallbacks.
  fs::remove(log);
  r = run({"--log_path", log, "--resource_path", (dir_ / "missing").string()}, {}, log);
  // A missing resources folder does not stop the processor; the run loop is still reached.
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_TRUE(has(r.log, "] Resources path does not name a folder : {filepath}. Will attempt to locate with fallback methods.\n"));
  EXPECT_FALSE(has(r.log, "Setting resources path to"));
}

TEST_F(ProcessorCommandLine, SecondProcessorOnOneReceiveTopicFailsAndTheLockIsFreeAfterExit) {
  const fs::path release = dir_ / "release";
  // The lock's id is the receive topic. The process id keeps test runs on the same machine from
  // taking each other's lock.
  const std::string topic = "lock_topic_" + std::to_string(::getpid());
  // The first processor stays in its run loop until the release file appears, and so keeps the
  // lock. Its record goes to first_args.txt, which leaves args.txt to the second one.
  auto first = start({"--ipc_recv_topic", topic, "--log_path", (dir_ / "first.log").string()},
                     {"ARGS_PROBE_RESULT=hold", "ARGS_PROBE_RELEASE=" + release.string()}, "first_args.txt");
  ASSERT_TRUE(first);
  (void)testkit::wait_until([&] { return has(read_file(dir_ / "first.log"), "velmora_processor pid : "); },
                            std::chrono::seconds(30));
  // The result of the wait is dropped above and judged here. Either sign that the first processor
  // is up will do: the record from its run loop or its pid line.
  ASSERT_TRUE(fs::exists(dir_ / "first_args.txt") ||
              has(read_file(dir_ / "first.log"), "velmora_processor pid : "));

  ProbeRun second = run({"--ipc_recv_topic", topic, "--log_path", (dir_ / "second.log").string()}, {}, dir_ / "second.log");
  EXPECT_EQ(second.exit_code, 1);
  EXPECT_TRUE(has(second.log, "NONE  ["));
  EXPECT_TRUE(has(second.log, "] Failed to acquire lock file with id: " + topic));
  // The second processor gives up at the lock, before its run loop could write a record.
  EXPECT_TRUE(second.args.empty());

  // The temporary stream closes at the end of this statement, so the file exists before the wait
  // below.
  std::ofstream(release).put('x');
  // The first processor must be gone before the third starts, or the lock could still be held.
  EXPECT_EQ(first->wait(30000).value_or(-1), 0);

  ProbeRun third = run({"--ipc_recv_topic", topic, "--log_path", (dir_ / "third.log").string()}, {}, dir_ / "third.log");
  EXPECT_EQ(third.exit_code, 0) << third.log;
}

// A help request prints the flags and ends with 0 before the run loop is called, and the
// single-dash form works too, unlike for the path flags.
TEST_F(ProcessorCommandLine, HelpListsTheProgramsFlags) {
  for (const char* help : {"--help", "--helpfull", "-help"}) {
    SCOPED_TRACE(help);
    const ProbeRun result = run({help});
    EXPECT_EQ(result.exit_code, 0) << result.err;
    // Both streams are joined, so it does not matter which of them the help is written to.
    const std::string text = result.out + result.err;
    EXPECT_FALSE(has(text, "No flags matched")) << text;
    for (const char* flag : {"ipc_send_topic", "ipc_recv_topic", "model_quality", "heartbeat_timeout",
                             "crash_dump_path", "log_path", "resource_path", "config", "runfiles_argv0", "log_size_mb",
                             "log_to_terminal", "spdlog_async"}) {
      EXPECT_TRUE(has(text, std::string("--") + flag)) << flag << "\n" << text;
    }
    // Sources are named as the repository names them, not where it was built.
    EXPECT_TRUE(has(text, "Flags from velmora_arch/processor_flags.cpp:")) << text;
    // The build machine's source folder must not show in the help text.
    EXPECT_FALSE(has(text, VELMORA_SOURCE_ROOT)) << text;
    EXPECT_TRUE(result.args.empty()) << "the run loop ran";
  }
  // Help asked for beside a flag that does not exist is still a failure.
  const ProbeRun unknown = run({"--help", "--no_such_flag"});
  // The unknown flag outweighs the help request: exit code 1, with the flag named on standard
  // error.
  EXPECT_EQ(unknown.exit_code, 1);
  EXPECT_TRUE(has(unknown.err, "no_such_flag")) << unknown.err;
  EXPECT_TRUE(unknown.args.empty()) << "the run loop ran";
}

// A file compiled on its own (not in a unity batch, which includes it by
// absolute path) is named from the repository as well.
TEST_F(ProcessorCommandLine, SourcesAreNamedFromTheRepository) {
  const ProbeRun r = run({"--log_path", (dir_ / "p.log").string()});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.args.at("source"), "velmora_arch/tests/helpers/args_probe.cpp");
}

// Checks the search for a flag's value on plain token lists, without a process. A flag counts only
// with a token after it, the last such pair decides, and an empty value counts as none.
TEST(ProcessorCommandLineValues, TokenRules) {
  const std::vector<std::string> tokens = {"prog", "--log_path", "a", "--log_path", "b", "--crash_dump_path",
                                           "", "--resource_path"};
  EXPECT_EQ(command_line_value(tokens, "log_path"), "b");
  EXPECT_EQ(command_line_value(tokens, "crash_dump_path"), std::nullopt);
  EXPECT_EQ(command_line_value(tokens, "resource_path"), std::nullopt);  // no following token
  // A last flag without a value is passed over and does not cancel the earlier pair, whereas an
  // empty value would.
  EXPECT_EQ(command_line_value({"prog", "--log_path", "a", "--log_path"}, "log_path"), "a");
  EXPECT_EQ(command_line_value({"prog", "--log_path", "\xc3\xa9t\xc3\xa9.log"}, "log_path"), "\xc3\xa9t\xc3\xa9.log");
  // The byte C3 opens a two-byte UTF-8 sequence and needs a byte from 80 to BF after it; "(" is
  // 28, so the value is refused. In the line above, C3 A9 is a complete sequence.
  EXPECT_THROW(command_line_value({"prog", "--log_path", "\xc3(.log"}, "log_path"), std::runtime_error);
}

// tm counts years from 1900 and months from 0, so 126 gives 2026 and 11 gives Dec. The weekday
// comes from tm_wday as it stands (4 is Thu) and is not worked out from the date.
TEST(ProcessorCommandLineValues, DefaultCrashPathGetsASafeStamp) {
  std::tm t{};
  t.tm_year = 126;
  t.tm_mon = 11;
  t.tm_mday = 7;
  t.tm_wday = 4;
  t.tm_hour = 9;
  t.tm_min = 5;
  t.tm_sec = 3;
  // Day and time are padded to two digits, and underscores stand between the parts, so the file
  // name has no spaces.
  EXPECT_EQ(crash_dump_file_path_of("/tmp/velmora_crash_dump", t), "/tmp/velmora_crash_dump_Thu_Dec_07_09:05:03_2026");
  // This other path comes back without a stamp.
  EXPECT_EQ(crash_dump_file_path_of("/var/crash/x.txt", t), "/var/crash/x.txt");
}

}  // namespace
}  // namespace velmora
