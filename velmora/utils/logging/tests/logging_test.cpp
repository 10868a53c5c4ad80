/*
 * These tests drive the logger from its macros and set-up functions down to the bytes in the files
 * and on standard output. Most install a logger on a path under the fixture's dir_, write a few
 * records and read the file back; others call the formatters or a RollingFileAppender directly.
 * The logger, the flags, the environment and the crash mode belong to the whole process, so a test
 * that depends on one of them sets it first.
 */
#include "velmora/utils/logging/logging.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "absl/flags/flag.h"
#include "deps/mediapipe/framework/port/logging.h"
#include "platform/testing/fake_clock.h"
#include "velmora/utils/logging/appenders.h"
#include "velmora/utils/logging/log.h"
#include "velmora/utils/logging/logging_opts.h"
#include "velmora/utils/logging/tests/logging_test_support.h"

namespace velmora::logging {
namespace {

namespace fs = std::filesystem;
using test_support::LoggingTest;
using test_support::lines_of;
using test_support::read_file;

// Pins the exact layouts. In text the severity is padded to five characters, so "INFO" is followed
// by two spaces and "FATAL" by one, and an empty message still leaves the space before the
// newline. In CSV the severity is not padded, and an empty column sits between the thread id and
// the function.
TEST_F(LoggingTest, GoldenTextAndCsvLines) {
  EXPECT_EQ(format_text_line(sample(Severity::info, "velmora::Foo::bar", 17, "hello")),
            "2026-03-04 05:06:07.089 INFO  [42] [velmora::Foo::bar@17] hello\n");
  EXPECT_EQ(format_text_line(sample(Severity::none, "main", 3, "x")),
            "2026-03-04 05:06:07.089 NONE  [42] [main@3] x\n");
  EXPECT_EQ(format_text_line(sample(Severity::fatal, "f", 1, "")), "2026-03-04 05:06:07.089 FATAL [42] [f@1] \n");
  // A quote in the message is doubled so that the entry stays one column.
  EXPECT_EQ(format_csv_line(sample(Severity::warning, "init_plog", 9, "say \"hi\"; now")),
            "2026-03-04;05:06:07.089;WARN;42;;init_plog@9;\"say \"\"hi\"\"; now\"\n");
}

// The crash path formats without the C library; its lines must be those of
// the normal path for the same record, in both layouts, in and out of UTC.
TEST_F(LoggingTest, CrashLinesHaveTheRecordLayouts) {
  struct Case {
    long long unix_ms;
    Severity severity;
    const char* function;
    int line;
    const char* message;
  };
  // The instants are chosen for the calendar arithmetic. In UTC they are 2026-03-04 05:06:07.089,
  // the epoch, 2024-02-29 23:59:59.999, 2000-02-29 00:00:00 (a leap day in a century year) and
  // 2100-01-01 00:00:00.123.
  const Case cases[] = {
      {1772600767089LL, Severity::none, "stack_trace::VelmoraStackWalker::OnOutput", 61, "/src/a.cpp (3): f()"},
      {0, Severity::info, "main", 1, "epoch"},
      {1709251199999LL, Severity::warning, "f", 7, "leap day, last millisecond"},
      {951782400000LL, Severity::fatal, "g", 100000, "2000-02-29 \"quoted\"; text"},
      {4102444800123LL, Severity::error, "h", 0, ""},
  };
  // POSIX zone signs run backwards: "XST-05:30" is five and a half hours ahead of UTC and "YST+08"
  // eight hours behind. The shifts cross date borders: the epoch becomes 1969-12-31 16:00 in the
  // second, and the 2024 leap day becomes 1 March in the first. tzset makes the C library take up
  // the changed TZ.
  for (const char* zone : {"UTC", "XST-05:30", "YST+08"}) {
    ::setenv("TZ", zone, 1);
    ::tzset();
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(zone) + " " + c.message);
      Record record;
      record.severity = c.severity;
      record.time = std::chrono::system_clock::time_point(std::chrono::milliseconds(c.unix_ms));
      record.thread_id = 4321;
      record.function = c.function;
      record.line = c.line;
      record.message = c.message;
      // Filled with the same values as the normal record, so any difference between the lines
      // comes from the formatters.
      CrashRecord crash;
      crash.severity = c.severity;
      crash.unix_ms = c.unix_ms;
      crash.thread_id = 4321;
      crash.function = c.function;
      crash.line = c.line;
      crash.message = c.message;
      char buffer[kCrashLineBuffer];
      // The normal line first: the crash path takes its offset from UTC.
      const std::string text = format_text_line(record);
      // The call fills the buffer and returns the line's length; both arguments are evaluated
      // before the string copies from the buffer, so the copy sees the finished line.
      EXPECT_EQ(std::string(buffer, format_crash_line(LogFormat::kText, crash, buffer, sizeof buffer)), text);
      const std::string csv = format_csv_line(record);
      EXPECT_EQ(std::string(buffer, format_crash_line(LogFormat::kCsv, crash, buffer, sizeof buffer)), csv);
    }
  }
  // A message longer than the buffer is cut and still ends its line.
  const std::string long_message(2 * kCrashLineBuffer, 'm');
  CrashRecord crash;
  crash.message = long_message.c_str();
  char buffer[kCrashLineBuffer];
  const std::size_t size = format_crash_line(LogFormat::kText, crash, buffer, sizeof buffer);
  // The line takes the whole buffer but one byte, and its last character is still the newline, so
  // the cut falls on the message and not on the line's end.
  EXPECT_EQ(size, kCrashLineBuffer - 1);
  EXPECT_EQ(buffer[size - 1], '\n');
}

// Crash records go to the file (the active one after rolls) and the console
// in order with the records before them, and records of other threads
// written in crash mode are all kept.
TEST_F(LoggingTest, CrashRecordsFollowEveryRecordBeforeThem) {
  // Adds the console and also turns the file into CSV despite its ".log" name, which is why the
  // file checks below look for semicolons and the console checks for the text layout.
  absl::SetFlag(&FLAGS_log_to_terminal, true);
  const fs::path path = dir_ / "crash.log";
  ::testing::internal::CaptureStdout();
  init_logging(path.string(), Severity::info, 0, 3);  // 1000-byte files: rolls on the way
  for (int i = 0; i < 40; ++i) VELMORA_PLOG(info) << "before " << i;
  // The mode cannot be left again, so tests that run later in the same process run with it set.
  enter_crash_mode();
  std::vector<std::thread> writers;
  for (int t = 0; t < 4; ++t) {
    // Captures t by value, because the loop changes it while the threads run.
    writers.emplace_back([t] {
      for (int i = 0; i < 50; ++i) VELMORA_PLOG(info) << "thread " << t << " record " << i;
    });
  }
  // Joining first makes the crash record the last one written, which the ends_with checks rely on.
  for (std::thread& w : writers) w.join();
  write_crash_record(Severity::none, "stack_trace::VelmoraStackWalker::OnOutput", 61, "crash frame");
  // debug (5) is above the installed maximum info (4), so this returns before any appender is
  // called.
  write_crash_record(Severity::debug, "f", 1, "above the maximum");
  const std::string out = ::testing::internal::GetCapturedStdout();

  std::string all;
  // Oldest file first, so the joined text is in the order of writing.
  for (const char* name : {"crash.2.log", "crash.1.log", "crash.log"}) all += read_file(dir_ / name);
  const std::string active = read_file(path);
  EXPECT_NE(active.find(";NONE;"), std::string::npos) << active;
  EXPECT_TRUE(active.ends_with(";;stack_trace::VelmoraStackWalker::OnOutput@61;\"crash frame\"\n")) << active;
  EXPECT_EQ(all.find("above the maximum"), std::string::npos);
  EXPECT_NE(out.find(" NONE  ["), std::string::npos);
  EXPECT_TRUE(out.ends_with("] [stack_trace::VelmoraStackWalker::OnOutput@61] crash frame\n")) << out;
  // Every record of the threads is on standard output (the files roll over).
  for (int t = 0; t < 4; ++t) {
    for (int i = 0; i < 50; ++i) {
      // The newline in the searched text keeps "record 1" from being found inside "record 10".
      EXPECT_NE(out.find("thread " + std::to_string(t) + " record " + std::to_string(i) + "\n"), std::string::npos)
          << t << " " << i;
    }
  }
}

TEST_F(LoggingTest, SeverityNamesAndTheMaximum) {
  const std::pair<Severity, const char*> names[] = {
      {Severity::none, "NONE"},  {Severity::fatal, "FATAL"}, {Severity::error, "ERROR"}, {Severity::warning, "WARN"},
      {Severity::info, "INFO"},  {Severity::debug, "DEBUG"}, {Severity::verbose, "VERB"},
  };
  for (const auto& [severity, name] : names) EXPECT_EQ(severity_name(severity), name);
  // Never installed: enabled() depends only on the maximum given here. none is 0 and passes any
  // maximum in the enumeration.
  Logger logger(Severity::info);
  EXPECT_TRUE(logger.enabled(Severity::none));
  EXPECT_TRUE(logger.enabled(Severity::info));
  EXPECT_FALSE(logger.enabled(Severity::debug));
  EXPECT_FALSE(logger.enabled(Severity::verbose));
}

TEST_F(LoggingTest, RecordsBeforeSetUpAreDropped) {
  set_logger(nullptr);
  bool built = false;
  auto touch = [&] {
    built = true;
    return "x";
  };
  // none would pass any logger's maximum, so only the absent logger can stop this record. The
  // macro's conditional then skips the whole stream expression, and touch() is not called.
  VELMORA_PLOG(none) << touch();
  EXPECT_FALSE(built);
}

TEST_F(LoggingTest, TextFileByDefaultCsvOnlyForLowerCaseCsv) {
  struct Case {
    const char* name;
    bool csv;
  };
  // The extension is compared exactly, so "run.CSV" and a name without an extension both get the
  // text layout.
  const Case cases[] = {{"run.log", false}, {"run.csv", true}, {"run.CSV", false}, {"run", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path path = dir_ / c.name;
    // Each pass replaces the logger, so the records that follow go to this case's file alone.
    init_logging(path.string(), Severity::info, 50, 3);
    VELMORA_PLOG(info) << "progress";
    VELMORA_PLOG(debug) << "never";
    const std::string text = read_file(path);
    ASSERT_EQ(text.substr(0, 3), kUtf8Bom);
    // Skips the three bytes of the byte order mark, which would otherwise be part of the first
    // line.
    const std::vector<std::string> lines = lines_of(text.substr(3));
    EXPECT_EQ(text.find('\r'), std::string::npos);
    EXPECT_EQ(text.find("never"), std::string::npos);
    if (c.csv) {
      // The header, the record init_plog writes itself, and "progress". The text layout has no
      // header, hence two lines in the other branch.
      ASSERT_EQ(lines.size(), 3u);
      EXPECT_EQ(lines[0] + "\n", kCsvHeader);
      EXPECT_NE(lines[1].find(";INFO;"), std::string::npos);
      EXPECT_NE(lines[1].find(";init_plog@"), std::string::npos);
      EXPECT_NE(lines[1].find(";\"Initialized logging with plog.\""), std::string::npos);
      // The macro passes __PRETTY_FUNCTION__, which is shortened to the qualified name; here that
      // is the TestBody of the class gtest generates for this test.
      EXPECT_NE(lines[2].find("TextFileByDefaultCsvOnlyForLowerCaseCsv_Test::TestBody@"), std::string::npos);
    } else {
      ASSERT_EQ(lines.size(), 2u);
      EXPECT_NE(lines[0].find(" INFO  ["), std::string::npos);
      EXPECT_NE(lines[0].find("] [init_plog@"), std::string::npos);
      EXPECT_TRUE(lines[0].ends_with("] Initialized logging with plog."));
      EXPECT_TRUE(lines[1].ends_with("] progress"));
    }
  }
}

TEST_F(LoggingTest, TerminalGivesCsvFileAndTextOnStandardOutput) {
  struct Case {
    bool flag;
    const char* env;  // nullptr: unset
    bool terminal;
  };
  // Only the exact values "true" and "1" count, so the other spellings and the empty value leave
  // the terminal off. The last row also leaves the flag false and the variable unset.
  const Case cases[] = {
      {true, nullptr, true}, {false, "1", true},   {false, "true", true},  {false, "TRUE", false},
      {false, "True", false}, {false, "yes", false}, {false, "", false}, {false, nullptr, false},
  };
  int index = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(index);
    absl::SetFlag(&FLAGS_log_to_terminal, c.flag);
    if (c.env != nullptr) {
      ::setenv("GLOG_logtostderr", c.env, 1);
    } else {
      ::unsetenv("GLOG_logtostderr");
    }
    // The one row with the flag set has no variable, so the function must return false there; in
    // the other rows the variable alone decides.
    EXPECT_EQ(logtostderr_from_env(), !c.flag && c.terminal);
    // A new file for each row, since an appender adds to a file that already exists and would mix
    // the layouts.
    const fs::path path = dir_ / ("t" + std::to_string(index++) + ".log");
    ::testing::internal::CaptureStdout();
    init_logging(path.string(), Severity::info, 50, 3);
    VELMORA_PLOG(info) << "both ways";
    const std::string out = ::testing::internal::GetCapturedStdout();
    const std::string file = read_file(path);
    if (c.terminal) {
      // The CSV header comes straight after the three-byte mark.
      EXPECT_EQ(file.substr(3, kCsvHeader.size()), kCsvHeader);
      EXPECT_NE(file.find(";\"both ways\""), std::string::npos);
      EXPECT_NE(out.find(" INFO  ["), std::string::npos);
      EXPECT_NE(out.find("] both ways\n"), std::string::npos);
    } else {
      EXPECT_EQ(file.find("Date;Time"), std::string::npos);
      EXPECT_NE(file.find("] both ways\n"), std::string::npos);
      EXPECT_EQ(out, "");
    }
  }
}

TEST_F(LoggingTest, RollingKeepsAtMostThreeFiles) {
  const fs::path path = dir_ / "roll.log";
  // 0 MB: raised to the smallest size, 1000 bytes.
  init_logging(path.string(), Severity::info, 0, 3);
  // Makes the records long enough to roll several times: the filler alone comes to 12000 bytes
  // over 200 records, against at most 3000 in three files.
  const std::string filler(60, 'x');
  std::size_t most_files = 0;
  for (int i = 0; i < 200; ++i) {
    VELMORA_PLOG(info) << "record " << i << " " << filler;
    std::size_t files = 0;
    for (const auto& entry : fs::directory_iterator(dir_)) {
      (void)entry;
      ++files;
    }
    // Counted after each record and kept as a peak, so a fourth file that existed only between two
    // records would show up too.
    most_files = std::max(most_files, files);
  }
  EXPECT_EQ(most_files, 3u);
  ASSERT_TRUE(fs::exists(dir_ / "roll.1.log"));
  ASSERT_TRUE(fs::exists(dir_ / "roll.2.log"));
  EXPECT_FALSE(fs::exists(dir_ / "roll.3.log"));
  for (const char* name : {"roll.log", "roll.1.log", "roll.2.log"}) {
    const std::string text = read_file(dir_ / name);
    // The limit covers the whole file, mark included: a roll has to happen before the record that
    // would pass 1000 bytes, not after it.
    EXPECT_LE(text.size(), kMinimumFileSize) << name;
    EXPECT_EQ(text.substr(0, 3), kUtf8Bom) << name;
  }
  // The newest record is in the active file; the files hold consecutive records, oldest in ".2".
  EXPECT_NE(read_file(path).find("record 199 "), std::string::npos);
  const auto first_number = [](const std::string& text) {
    const std::size_t at = text.find("record ");
    // "record " is seven characters long, and stoi stops at the space after the number, so "record
    // 12 xxx" gives 12.
    return std::stoi(text.substr(at + 7));
  };
  EXPECT_LT(first_number(read_file(dir_ / "roll.2.log")), first_number(read_file(dir_ / "roll.1.log")));
  EXPECT_LT(first_number(read_file(dir_ / "roll.1.log")), first_number(read_file(path)));
}

TEST_F(LoggingTest, SizeInMegabytesAndAnUnwritableFile) {
  RollingFileAppender big(LogFormat::kText, dir_ / "a.log", 1024 * kBytesPerMegabyte, 3);
  // 1024 megabytes of 1048576 bytes each.
  EXPECT_EQ(big.max_file_size(), 1073741824u);
  // A folder that does not exist: the text is dropped, nothing throws.
  RollingFileAppender lost(LogFormat::kText, dir_ / "missing" / "b.log", 1000, 3);
  lost.write(sample(Severity::none, "main", 1, "gone"));
  // The appender does not create the missing folder either.
  EXPECT_FALSE(fs::exists(dir_ / "missing"));
}

TEST_F(LoggingTest, AppendsToAnExistingFileWithoutANewHeader) {
  const fs::path path = dir_ / "again.csv";
  {
    // The inner block ends this appender's life before the second one opens the same path, as when
    // a program is started again.
    RollingFileAppender first(LogFormat::kCsv, path, 100000, 3);
    first.write(sample(Severity::info, "a", 1, "one"));
  }
  RollingFileAppender second(LogFormat::kCsv, path, 100000, 3);
  second.write(sample(Severity::info, "b", 2, "two"));
  const std::vector<std::string> lines = lines_of(read_file(path).substr(3));
  // One header and two records; a second header would make four lines.
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0] + "\n", kCsvHeader);
  EXPECT_TRUE(lines[2].ends_with("\"two\""));
}

TEST_F(LoggingTest, DefaultLogPathInTheTemporaryFolder) {
  ::setenv("TMPDIR", dir_.c_str(), 1);
  // temp_directory_path consults TMPDIR, so the path lands in dir_. This call uses the real clock,
  // so only the shape of the stamp can be checked.
  const std::string path = default_log_path("/opt/parlune/bin/velmora_processor");
  ::unsetenv("TMPDIR");
  const fs::path p(path);
  EXPECT_EQ(p.parent_path(), dir_);
  const std::string name = p.filename().string();
  ASSERT_EQ(name.size(), std::string("velmora_processor_2026-03-04_05-06-07.log").size()) << name;
  EXPECT_TRUE(name.starts_with("velmora_processor_"));
  EXPECT_TRUE(name.ends_with(".log"));
  // "velmora_processor_" fills positions 0 to 17 and the year 18 to 21, which puts the first dash
  // at 22; the ten-character date ends at 27, so the underscore before the time is at 28.
  EXPECT_EQ(name[22], '-');
  EXPECT_EQ(name[28], '_');
  // The stamp is the clock's local time (UTC here).
  platform::testing::FakeClock clock;
  clock.set_system_time(std::chrono::system_clock::time_point(std::chrono::milliseconds(1772600767089LL)));
  ::setenv("TMPDIR", dir_.c_str(), 1);
  const fs::path stamped(default_log_path("velmora_processor", clock));
  ::unsetenv("TMPDIR");
  EXPECT_EQ(stamped.filename().string(), "velmora_processor_2026-03-04_05-06-07.log");
}

// Records are stamped with the installed logger's clock.
TEST_F(LoggingTest, RecordsCarryTheTimeOfTheLoggersClock) {
  // Keeps only the time of each record, which is all this test compares.
  struct Kept : Appender {
    void write(const Record& record) override { times.push_back(record.time); }
    std::vector<std::chrono::system_clock::time_point> times;
  } kept;
  platform::testing::FakeClock clock;
  Logger logger(Severity::info, clock);  // let go below, before it goes; no other thread writes
  logger.add_appender(&kept);
  set_logger(&logger);
  const auto first = clock.system_now();
  VELMORA_PLOG(info) << "one";
  clock.advance(std::chrono::milliseconds(1500));
  VELMORA_PLOG(info) << "two";
  // Uninstalls the logger while it, the appender and the clock are still alive; all three are
  // locals, and a later record would otherwise go through a dangling pointer.
  set_logger(nullptr);
  ASSERT_EQ(kept.times.size(), 2u);
  EXPECT_EQ(kept.times[0], first);
  // Exactly 1500 ms apart, because the fake clock moves only when advanced; a stamp from the
  // system clock would not match.
  EXPECT_EQ(kept.times[1], first + std::chrono::milliseconds(1500));
}

TEST_F(LoggingTest, GlogEntryLogsTheDefaultPath) {
  ::setenv("TMPDIR", dir_.c_str(), 1);
  ::testing::internal::CaptureStdout();
  google::InitGoogleLogging("/usr/bin/velmora_processor");
  const std::string out = ::testing::internal::GetCapturedStdout();
  ::unsetenv("TMPDIR");
  // Standard output starts with the notice itself, so the set-up record has not gone there:
  // without the terminal option it is only in the file.
  EXPECT_TRUE(out.starts_with("Initialized logging with the default path: " + dir_.string() + "/velmora_processor_"));
  EXPECT_TRUE(out.ends_with(".log Prefer direct use of init_logging instead.\n"));
  std::size_t logs = 0;
  for (const auto& entry : fs::directory_iterator(dir_)) {
    ++logs;
    const std::string text = read_file(entry.path());
    // The warning is in the text layout, as the default path ends in ".log", and carries the
    // explicit name given to the macro.
    EXPECT_NE(text.find(" WARN  ["), std::string::npos);
    EXPECT_NE(text.find("[google::InitGoogleLogging@"), std::string::npos);
  }
  // Exactly one file, so the default set-up opened a single log and did not roll.
  EXPECT_EQ(logs, 1u);
}

}  // namespace
}  // namespace velmora::logging
