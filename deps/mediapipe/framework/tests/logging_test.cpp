// LOG/CHECK through a replaceable sink, RET_CHECK and the status macros.
#include "deps/mediapipe/framework/port/logging.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <mutex>

#include "deps/mediapipe/framework/calculator.pb.h"
#include "deps/mediapipe/framework/port/parse_text_proto.h"
#include "deps/mediapipe/framework/port/ret_check.h"
#include "deps/mediapipe/framework/port/status.h"
#include "deps/mediapipe/testing/expect_fatal.h"

namespace mediapipe {
namespace {

using ::testing::HasSubstr;

// Catches log records in a sink so that logging, checks and status macros can be tested by their
// text. A CaptureSink puts itself in place of the current sink while it lives, and LOG, VLOG and
// failed CHECKs arrive in its Send. The RET_CHECK tests need no sink, because those macros return
// their failure as a status that the helper functions pass upwards.
class CaptureSink : public LogSink {
 public:
  // The replaced sink is kept and put back by the destructor, so nested sinks must be destroyed in
  // reverse order of their creation.
  CaptureSink() { previous_ = SetLogSink(this); }
  ~CaptureSink() override { SetLogSink(previous_); }
  void Send(const LogRecord& r) override {
    // Send may be called from whichever thread logs, so appending takes the lock.
    std::lock_guard<std::mutex> lock(mu);
    records.push_back(r);
  }
  std::mutex mu;
  std::vector<LogRecord> records;

 private:
  LogSink* previous_;
};

namespace ns {
struct Widget {
  void Work() { LOG(WARNING) << "working " << 42; }
};
}  // namespace ns

TEST(LoggingTest, RecordsCarrySeverityFunctionAndText) {
  CaptureSink sink;
  ns::Widget().Work();
  LOG(INFO) << "plain";
  ASSERT_EQ(sink.records.size(), 2u);
  EXPECT_EQ(sink.records[0].severity, WARNING);
  EXPECT_EQ(sink.records[0].message, "working 42");
  // The function name is qualified with its namespaces and class but has no return type or
  // parameter list.
  EXPECT_EQ(sink.records[0].function, "mediapipe::{anonymous}::ns::Widget::Work");
  EXPECT_GT(sink.records[0].line, 0);
  EXPECT_EQ(sink.records[1].severity, INFO);
}

TEST(LoggingTest, FailedChecksLogAtFatalAndGoOn) {
  ScopedExpectFatal expect_fatal;
  CaptureSink sink;
  int x = 2;
  // Of these four checks, x == 1 and x == 3 fail with x being 2, which gives two records.
  // Execution goes on after a failure, so the later checks still run.
  CHECK(x == 1) << "x was " << x;
  CHECK(x == 2) << "not written";
  CHECK_EQ(x, 3);
  CHECK_LT(x, 5);
  ASSERT_EQ(sink.records.size(), 2u);
  EXPECT_EQ(sink.records[0].severity, FATAL);
  EXPECT_EQ(sink.records[0].message, "Check failed: x == 1 x was 2");
  // The comparison form adds both operand values, while a plain CHECK shows just the condition and
  // the streamed text.
  EXPECT_THAT(sink.records[1].message, HasSubstr("Check failed: x == 3 (2 vs. 3)"));
}

TEST(LoggingTest, ParseTextProtoOrDieLogsTheCheckAndReturns) {
  ScopedExpectFatal expect_fatal;
  CaptureSink sink;
  // The node is complete before the bad text starts, so it survives in the returned config
  // although parsing fails.
  CalculatorGraphConfig config = ParseTextProtoOrDie<CalculatorGraphConfig>("node { calculator: \"X\" } garbage {");
  bool found = false;
  for (const LogRecord& r : sink.records) {
    if (r.severity == FATAL) {
      found = true;
      // The trailing space stands before the streamed text, which is empty here.
      EXPECT_EQ(r.message, "Check failed: ParseTextProto(input, &result) ");
      EXPECT_EQ(r.function, "mediapipe::ParseTextProtoOrDie");
    }
  }
  EXPECT_TRUE(found);
  EXPECT_EQ(config.node_size(), 1);  // what was parsed before the error
}

TEST(LoggingTest, VlogFollowsLevel) {
  CaptureSink sink;
  VLOG(1) << "hidden";
  SetVLogLevel(2);
  VLOG(1) << "shown";
  VLOG(3) << "hidden too";
  // The level outlives this test, so it is set back to 0 for those that run after it.
  SetVLogLevel(0);
  ASSERT_EQ(sink.records.size(), 1u);
  EXPECT_EQ(sink.records[0].message, "shown");
  EXPECT_EQ(sink.records[0].verbosity, 1);
}

// The first failing condition returns: -1 stops at v > 0, while 3 passes it and fails the second
// with 3 % 2 = 1.
absl::Status CheckPositive(int v) {
  RET_CHECK(v > 0) << "value must be positive";
  RET_CHECK_EQ(v % 2, 0);
  return absl::OkStatus();
}

absl::StatusOr<int> Half(int v) {
  MP_RETURN_IF_ERROR(CheckPositive(v));
  return v / 2;
}

// Both steps can return early: 8 gives 4 and then 2, whereas 6 gives 3, which the second Half
// refuses as odd.
absl::StatusOr<int> Quarter(int v) {
  MP_ASSIGN_OR_RETURN(int h, Half(v));
  MP_ASSIGN_OR_RETURN(int q, Half(h));
  return q;
}

TEST(RetCheckTest, FailureTextCarriesConditionAndFile) {
  absl::Status s = CheckPositive(-1);
  EXPECT_EQ(s.code(), absl::StatusCode::kInternal);
  EXPECT_THAT(std::string(s.message()), HasSubstr("RET_CHECK failure (deps/mediapipe/framework/tests/logging_test.cpp:"));
  EXPECT_THAT(std::string(s.message()), HasSubstr("v > 0 value must be positive"));
  EXPECT_THAT(std::string(CheckPositive(3).message()), HasSubstr("(v % 2)==(0)"));
  EXPECT_TRUE(CheckPositive(4).ok());
  EXPECT_EQ(*Quarter(8), 2);
  EXPECT_FALSE(Quarter(6).ok());  // 3 is odd
  EXPECT_FALSE(Half(0).ok());
}

}  // namespace
}  // namespace mediapipe
