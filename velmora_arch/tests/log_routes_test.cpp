/*
 * Checks that records written through the graph framework's logging macros, and lines written by
 * processor_log, end up in the file given to init_logging. Each test uses its own file in the
 * fixture's directory, installs a single route, writes some records, then reads the whole file
 * back and searches it for fragments. The route is installed before the first record is written.
 */
#include "velmora_arch/log_routes.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "deps/mediapipe/framework/port/logging.h"
#include "velmora/utils/logging/logging.h"
#include "velmora/utils/logging/tests/logging_test_support.h"
#include "velmora_comms/controller/comms_log.h"

namespace velmora::logging {
namespace {

namespace fs = std::filesystem;
using test_support::LoggingTest;
using test_support::read_file;

TEST_F(LoggingTest, FrameworkRecordsAndFailedChecksReachTheLog) {
  const fs::path path = dir_ / "graph.log";
  init_logging(path.string(), Severity::info, 50, 3);
  route_framework_logs();
  // The failed check below must return to the test, so the fatal hook is taken out and put back
  // afterwards.
  const auto hook = mediapipe::SetFatalRecordHook(nullptr);
  LOG(INFO) << "framework info";
  LOG(WARNING) << "framework warning";
  LOG(ERROR) << "framework error";
  // At this verbosity the framework lets the trace through, so its absence from the file comes
  // from the info threshold.
  mediapipe::SetVLogLevel(2);
  VLOG(1) << "framework trace";
  mediapipe::SetVLogLevel(0);
  const int value = 3;
  CHECK(value == 4) << "with a note";
  bool went_on = true;
  mediapipe::SetFatalRecordHook(hook);
  const std::string text = read_file(path);
  EXPECT_TRUE(went_on);
  EXPECT_NE(text.find(" INFO  ["), std::string::npos);
  EXPECT_NE(text.find("FrameworkRecordsAndFailedChecksReachTheLog_Test::TestBody@"), std::string::npos);
  EXPECT_NE(text.find("] framework info\n"), std::string::npos);
  EXPECT_NE(text.find(" WARN  ["), std::string::npos);
  EXPECT_NE(text.find(" ERROR ["), std::string::npos);
  EXPECT_EQ(text.find("framework trace"), std::string::npos);
  EXPECT_NE(text.find(" FATAL ["), std::string::npos);
  EXPECT_NE(text.find("] Check failed: value == 4 with a note\n"), std::string::npos);
}

TEST_F(LoggingTest, CommsProcessorLinesReachTheLogUnderTheirWriter) {
  const fs::path path = dir_ / "comms.log";
  init_logging(path.string(), Severity::info, 50, 3);
  route_comms_logs();
  // The record carries the line of the call that wrote it.
  const int line = __LINE__ + 1;
  velmora::comms::processor_log("velmora::VelmoraCommunicator::on_handshake", "Handshake received ", 7);
  const std::string text = read_file(path);
  EXPECT_NE(text.find(" INFO  ["), std::string::npos);
  const std::string expected =
      "[velmora::VelmoraCommunicator::on_handshake@" + std::to_string(line) + "] Handshake received 7\n";
  EXPECT_NE(text.find(expected), std::string::npos) << text;
}

}  // namespace
}  // namespace velmora::logging
