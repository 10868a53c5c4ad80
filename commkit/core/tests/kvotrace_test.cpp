/*
 * Checks what a trace macro hands to the logger: level, logger name, text and source position.
 * Each test opens a Capture, traces, and compares the records or texts it collected. The plain
 * Capture also takes debug lines, while the tests that pass all_levels=false let the logger's own
 * level filter, so they set that level first. They put it back afterwards, because the logger is
 * looked up by name and shared with the other tests.
 */
#include "commkit/core/kvotrace.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "hostlibs/dvologger/dvologger.h"
#include "hostlibs/dvologger/testing/capture.h"

namespace {

using dvologger::testing::Capture;
using dvologger::testing::Record;

struct LevelCase {
  int trace_level;
  int logger_level;
};

// GoogleTest finds this by argument-dependent lookup and uses it to show the parameter, for
// example as trace4_logger3, in place of raw bytes.
void PrintTo(const LevelCase& c, std::ostream* os) { *os << "trace" << c.trace_level << "_logger" << c.logger_level; }

class TraceLevelTest : public ::testing::TestWithParam<LevelCase> {};

TEST_P(TraceLevelTest, MapsTraceLevelToLoggerLevel) {
  Capture capture;
  CM_TRACE_EX(GetParam().trace_level, "CCmTest::Level, value=" << 7);
  const auto records = capture.records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].logger, "dvo.tlcpp");
  EXPECT_EQ(records[0].level, GetParam().logger_level);
  EXPECT_EQ(records[0].text, "@QIRN: CCmTest::Level, value=7");
  EXPECT_NE(records[0].file.find("kvotrace_test.cpp"), std::string::npos);
  // TestBody is the member function that the TEST macros generate around a test, so it is the
  // function name the trace sees.
  EXPECT_EQ(records[0].function, "TestBody");
  EXPECT_GT(records[0].line, 0);
}

// Trace levels 1, 2, 4 and 8 map to logger levels 5, 4, 3 and 2. Anything else falls back to 5,
// the debug level: 3 is not read as 1 and 2 combined.
INSTANTIATE_TEST_SUITE_P(Levels, TraceLevelTest,
                         ::testing::Values(LevelCase{1, 5}, LevelCase{2, 4}, LevelCase{4, 3}, LevelCase{8, 2},
                                           LevelCase{0, 5}, LevelCase{3, 5}, LevelCase{16, 5}));

TEST(TraceTest, LineWithoutSourcePositionIsFiledUnderTheTraceHeader) {
  // A line is emitted by the stream's destructor, so each one below sits in its own braces and is
  // complete before the next begins. Null and empty positions are treated alike.
  Capture capture;
  { logstream<char> line(nullptr, 0, nullptr, CM_TRACE_LEVEL_WARNING, CM_TRACE_MODULE_NAME); line << "bare"; }
  { logstream<char> line("", 0, "", CM_TRACE_LEVEL_INFO, CM_TRACE_MODULE_NAME); line << "bare2"; }
  const auto records = capture.records();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].level, 3);
  EXPECT_NE(records[0].file.find("kvotrace.h"), std::string::npos);
  EXPECT_EQ(records[0].function, "logstream<char>::~logstream");
  EXPECT_EQ(records[0].text, "@QIRN: bare");
  EXPECT_EQ(records[1].level, 4);
  EXPECT_NE(records[1].line, records[0].line);  // one source line per level
}

TEST(TraceTest, NullTextInsertsNothingAndThisIsAppended) {
  Capture capture;
  const char* none = nullptr;
  char* none2 = nullptr;
  // The macro needs a this pointer, hence a member function, and a local struct cannot use the
  // locals of the enclosing function, hence the copies of both pointers. The "x" after them shows
  // that the line goes on after a null.
  struct Obj {
    void Trace() { CM_INFO_TRACE_THIS("CCmObj::Trace, name=" << none << none2 << std::string("x")); }
    const char* none;
    char* none2;
  } obj{none, none2};
  obj.Trace();
  const auto texts = capture.texts("dvo.tlcpp");
  ASSERT_EQ(texts.size(), 1u);
  // Only the start is compared, since the object's address differs from run to run.
  EXPECT_EQ(texts[0].rfind("@QIRN: CCmObj::Trace, name=x this=0x", 0), 0u) << texts[0];
}

TEST(TraceTest, AssertionTraceNamesFileLineAndExpression) {
  Capture capture;
  // The macro returns from the function it stands in, so it is wrapped in a lambda to keep the
  // test itself running.
  auto f = [](int* p) -> CmResult {
    CM_ASSERTE_RETURN(p, CM_ERROR_INVALID_ARG);
    return CM_OK;
  };
  EXPECT_EQ(f(nullptr), CM_ERROR_INVALID_ARG);
  const auto records = capture.records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].level, 2);
  const std::string& text = records[0].text;
  EXPECT_EQ(text.rfind("@QIRN: ", 0), 0u);
  EXPECT_NE(text.find("kvotrace_test.cpp:"), std::string::npos);
  EXPECT_NE(text.find(" Assert failed: p"), std::string::npos);
}

TEST(TraceTest, DebugLineIsDroppedWhileLoggerHasDebugOff) {
  DVOLogger* logger = DVOLogger_getLogger("dvo.tlcpp");
  const int before = DVOLog_getLevel(logger);
  DVOLog_setLevel(logger, DVOLOG_INFO);
  {
    Capture capture(/*all_levels=*/false);
    CM_DEBUG_TRACE("not wanted");
    // Trace level 0 is no known level and maps to debug, so it is dropped along with the debug
    // line.
    CM_TRACE_EX(0, "not wanted either");
    CM_INFO_TRACE("wanted");
    EXPECT_EQ(capture.texts(), std::vector<std::string>{"@QIRN: wanted"});
  }
  DVOLog_setLevel(logger, before);
}

TEST(TraceTest, TracingNeverChangesTheLoggerLevel) {
  DVOLogger* logger = DVOLogger_getLogger("dvo.tlcpp");
  const int before = DVOLog_getLevel(logger);
  DVOLog_setLevel(logger, DVOLOG_WARNING);
  {
    Capture capture(/*all_levels=*/false);
    CM_WARNING_TRACE("one");
    CM_INFO_TRACE("two");
    CM_ERROR_TRACE("three");
    // The level is read while the capture is still open and after lines were both taken and
    // dropped, so a change made by any of them would show.
    EXPECT_EQ(DVOLog_getLevel(logger), DVOLOG_WARNING);
    EXPECT_EQ(DVOLog_isDebugEnabled(logger), 0);
    EXPECT_EQ(capture.texts(), (std::vector<std::string>{"@QIRN: one", "@QIRN: three"}));
  }
  DVOLog_setLevel(logger, before);
}

}  // namespace
