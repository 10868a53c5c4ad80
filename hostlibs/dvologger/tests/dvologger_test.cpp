/*
 * Tests the logger library through its public functions, reading results either from a testing
 * Capture or from files in temporary folders. Loggers and the output belong to the whole process,
 * so the tests use their own logger names. Captured records never reach a file, so the tests that
 * read files back hold no Capture.
 */
#include "hostlibs/dvologger/dvologger.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "hostlibs/dvologger/testing/capture.h"

namespace {

namespace fs = std::filesystem;
using dvologger::testing::Capture;

// A file that cannot be opened reads as an empty string, which makes the text searches fail
// instead of throwing.
std::string read_file(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(DvoLogger, SameNameGivesSameLogger) {
  EXPECT_EQ(DVOLogger_getLogger("dvo.same"), DVOLogger_getLogger("dvo.same"));
  EXPECT_NE(DVOLogger_getLogger("dvo.same"), DVOLogger_getLogger("dvo.other"));
  EXPECT_EQ(DVOLogger_getLogger(nullptr), nullptr);
  DVOLog(nullptr, DVOLOG_ERROR, "f", 1, "fn", "dropped");  // must not crash
}

TEST(DvoLogger, CaptureSeesExactRecords) {
  // The default all_levels lets the debug record below through, although the usual threshold is
  // info.
  Capture capture;
  DVOLogger* logger = DVOLogger_getLogger("dvo.capture");
  EXPECT_TRUE(DVOLog_isDebugEnabled(logger));
  DVOLog(logger, DVOLOG_DEBUG, "src/a.cpp", 12, "A::run", "first");
  // Null file, function and message must arrive as empty strings.
  DVOLog(logger, DVOLOG_ERROR, nullptr, 0, nullptr, nullptr);
  const auto records = capture.records();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].logger, "dvo.capture");
  EXPECT_EQ(records[0].level, 5);
  EXPECT_EQ(records[0].file, "src/a.cpp");
  EXPECT_EQ(records[0].line, 12);
  EXPECT_EQ(records[0].function, "A::run");
  EXPECT_EQ(records[0].text, "first");
  EXPECT_EQ(records[1].text, "");
  EXPECT_TRUE(capture.contains("firs"));
  EXPECT_EQ(capture.texts("dvo.nobody").size(), 0u);
  capture.clear();
  EXPECT_EQ(capture.size(), 0u);
}

TEST(DvoLogger, ThresholdFiltersByLevel) {
  DVOLogger* logger = DVOLogger_getLogger("dvo.threshold");
  // The level stays set for the rest of the process, so this logger name should not be shared with
  // other tests.
  DVOLog_setLevel(logger, DVOLOG_WARNING);
  EXPECT_EQ(DVOLog_getLevel(logger), 3);
  DVOLog_setLevel(logger, 9);  // out of range: ignored
  EXPECT_EQ(DVOLog_getLevel(logger), 3);
  // With all_levels false the threshold of 3 still applies, so of levels 2 to 5 only "2" and "3"
  // are captured.
  Capture capture(/*all_levels=*/false);
  EXPECT_FALSE(DVOLog_isDebugEnabled(logger));
  for (int level : {2, 3, 4, 5}) DVOLog(logger, level, "f", level, "fn", std::to_string(level).c_str());
  EXPECT_EQ(capture.texts(), (std::vector<std::string>{"2", "3"}));
}

TEST(DvoLogger, RecordsFromManyThreadsAreAllKept) {
  Capture capture;
  DVOLogger* logger = DVOLogger_getLogger("dvo.threads");
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 250; ++i) DVOLog(logger, DVOLOG_INFO, "f", i, "fn", "x");
    });
  }
  for (auto& t : threads) t.join();
  // Four threads with 250 records each make 1000; a lost append would show as a smaller number.
  EXPECT_EQ(capture.size(), 1000u);
}

TEST(DvoLogger, LogControllerWritesMarkersAndLinesToItsFile) {
  char tmpl[] = "/tmp/dvolog-test-XXXXXX";
  // mkdtemp writes the chosen name over the X characters, so tmpl has to be a writable array.
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const fs::path path = fs::path(tmpl) / "zad.log";
  {
    // Files of 10 MiB, 5 files kept and a flush after every record.
    auto config = std::make_shared<DVO::dvologger::Configuration>(path.string(), 10, 5, 1, "\n--begin--\n",
                                                                   "\n--end--\n");
    DVO::dvologger::LogController controller(config);
    controller.log("zad", DVOLOG_ERROR, "host/main.cpp", 7, "wWinMain", "started");
    controller.flush();
    const std::string text = read_file(path);
    EXPECT_NE(text.find("--begin--"), std::string::npos);
    EXPECT_NE(text.find("[zad] host/main.cpp:7 wWinMain - started"), std::string::npos);
  }
  // Read after the block because the controller's destructor writes the end marker.
  EXPECT_NE(read_file(path).find("--end--"), std::string::npos);
  fs::remove_all(tmpl);
}

TEST(DvoLogger, LogControllerRecordsReachTheCapture) {
  Capture capture;
  // The folder does not exist, so opening fails and the controller has no file.
  auto config = std::make_shared<DVO::dvologger::Configuration>("/nonexistent/folder/zad.log", 10, 5, 1, "", "");
  DVO::dvologger::LogController controller(config);  // cannot open its file: records still captured
  controller.log("zad", DVOLOG_DEBUG, "f.cpp", 3, "fn", "hello");
  ASSERT_EQ(capture.size(), 1u);
  EXPECT_EQ(capture.records()[0].logger, "zad");
  EXPECT_EQ(capture.records()[0].text, "hello");
}

TEST(DvoLogger, InitializeSendsOutputToTheFile) {
  char tmpl[] = "/tmp/dvolog-init-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const fs::path path = fs::path(tmpl) / "out.log";
  // Must come before DVOLogger_initialize, which ignores its path while DVOLOG_FILE is set.
  unsetenv("DVOLOG_FILE");
  DVOLogger_initialize(path.c_str());
  DVOLogger* logger = DVOLogger_getLogger("dvo.file");
  // Error records are flushed at once, so the line can be read back without an explicit flush.
  DVOLog(logger, DVOLOG_ERROR, "x.cpp", 99, "X::y", "to the file");
  EXPECT_NE(read_file(path).find("ERROR [dvo.file] x.cpp:99 X::y - to the file"), std::string::npos);
  fs::remove_all(tmpl);
}

}  // namespace
