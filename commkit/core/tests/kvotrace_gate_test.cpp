// A trace line is built only when the logger takes it: the values inserted
// into a line that the logger's level drops are never computed, and every
// line that the logger takes is complete.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "commkit/core/kvotrace.h"
#include "hostlibs/dvologger/dvologger.h"
#include "hostlibs/dvologger/testing/capture.h"

namespace {

using dvologger::testing::Capture;

// Counts how often a line's text was computed.
struct TraceGateCounted {
  int* count;
};
std::ostream& operator<<(std::ostream& os, const TraceGateCounted& c) {
  ++*c.count;
  return os << "v";
}

TEST(TraceGateTest, LineIsBuiltExactlyWhenTheLoggerTakesIt) {
  struct Case {
    int loggerLevel;
    bool allLevels;
    // Lines expected for debug, info, warning and error traces.
    bool debug, info, warning, error;
  };
  const Case cases[] = {
      {DVOLOG_ERROR, false, false, false, false, true},
      {DVOLOG_WARNING, false, false, false, true, true},
      {DVOLOG_INFO, false, false, true, true, true},
      {DVOLOG_DEBUG, false, true, true, true, true},
      // A capture of every level takes every line whatever the level says.
      {DVOLOG_ERROR, true, true, true, true, true},
  };
  DVOLogger* logger = DVOLogger_getLogger("dvo.tlcpp");
  const int before = DVOLog_getLevel(logger);
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "logger level " << c.loggerLevel << " all levels " << c.allLevels);
    DVOLog_setLevel(logger, c.loggerLevel);
    Capture capture(c.allLevels);
    int built[4] = {0, 0, 0, 0};
    CM_DEBUG_TRACE("d=" << TraceGateCounted{&built[0]});
    CM_INFO_TRACE("i=" << TraceGateCounted{&built[1]});
    CM_WARNING_TRACE("w=" << TraceGateCounted{&built[2]});
    CM_ERROR_TRACE("e=" << TraceGateCounted{&built[3]});
    std::vector<std::string> expected;
    if (c.debug) expected.push_back("@QIRN: d=v");
    if (c.info) expected.push_back("@QIRN: i=v");
    if (c.warning) expected.push_back("@QIRN: w=v");
    if (c.error) expected.push_back("@QIRN: e=v");
    EXPECT_EQ(capture.texts(), expected);
    EXPECT_EQ(built[0], c.debug ? 1 : 0);
    EXPECT_EQ(built[1], c.info ? 1 : 0);
    EXPECT_EQ(built[2], c.warning ? 1 : 0);
    EXPECT_EQ(built[3], c.error ? 1 : 0);
  }
  DVOLog_setLevel(logger, before);
}

}  // namespace
