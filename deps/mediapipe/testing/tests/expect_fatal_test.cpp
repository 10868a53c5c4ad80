// A fatal record fails the running test unless a ScopedExpectFatal expects it.
#include "deps/mediapipe/testing/expect_fatal.h"

#include <gmock/gmock.h>
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <string>

#include "deps/mediapipe/framework/calculator_framework.h"
#include "deps/mediapipe/framework/calculator_graph.h"
#include "deps/mediapipe/framework/tests/test_calculators.h"

namespace mediapipe {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Declares an int input and reads it as a string: the broken contract that
// the framework only logs.
class ReadsTheWrongTypeCalculator : public CalculatorBase {
 public:
  static absl::Status GetContract(CalculatorContract* cc) {
    cc->Inputs().Index(0).Set<int>();
    return absl::OkStatus();
  }
  // The mismatched Get writes a fatal record and returns an empty string, so Process still reports
  // success. The graph's status alone would hide the mistake.
  absl::Status Process(CalculatorContext* cc) override {
    const std::string& text = cc->Inputs().Index(0).Get<std::string>();
    return text.empty() ? absl::OkStatus() : absl::InternalError("unexpected text");
  }
};
REGISTER_CALCULATOR(ReadsTheWrongTypeCalculator);

// Sends one packet, hence one Process call and one fatal record. Every status is expected to be
// OK, so the record is the only sign of trouble.
void RunWrongTypeGraph() {
  CalculatorGraph graph;
  ASSERT_TRUE(graph.Initialize(test::ParseGraph(R"pb(
                input_stream: "in"
                node { calculator: "ReadsTheWrongTypeCalculator" input_stream: "in" }
              )pb"))
                  .ok());
  ASSERT_TRUE(graph.StartRun({}).ok());
  ASSERT_TRUE(graph.AddPacketToInputStream("in", MakePacket<int>(5).At(Timestamp(1))).ok());
  ASSERT_TRUE(graph.CloseAllInputStreams().ok());
  EXPECT_TRUE(graph.WaitUntilDone().ok());
}

TEST(ExpectFatalTest, FailedCheckFailsTheTestAtItsLine) {
  // The macro swallows the failure it expects and demands exactly one that contains the given
  // text, so these tests can pass while the hook reports failures.
  EXPECT_NONFATAL_FAILURE(
      {
        int x = 2;
        CHECK_EQ(x, 3) << "x is off";
      },
      "Check failed: x == 3 (2 vs. 3) x is off");
  EXPECT_NONFATAL_FAILURE(LOG(FATAL) << "stop", "stop");

  ::testing::TestPartResultArray failures;
  int line = 0;
  {
    ::testing::ScopedFakeTestPartResultReporter reporter(&failures);
    // Must stay directly above the CHECK, since it works out the line number that the failure has
    // to carry.
    line = __LINE__ + 1;
    CHECK(1 + 1 == 3);
  }
  ASSERT_EQ(failures.size(), 1);
  EXPECT_TRUE(failures.GetTestPartResult(0).nonfatally_failed());
  EXPECT_THAT(failures.GetTestPartResult(0).file_name(), HasSubstr("testing/tests/expect_fatal_test.cpp"));
  EXPECT_EQ(failures.GetTestPartResult(0).line_number(), line);
}

TEST(ExpectFatalTest, WrongTypeAndEmptyPacketGetFailTheTest) {
  Packet p = MakePacket<int>(1);
  // The default value makes the inner comparison hold, so the single failure caught is the one
  // from the fatal record.
  EXPECT_NONFATAL_FAILURE(EXPECT_EQ(p.Get<std::string>(), ""), "holds \"int\" but");
  EXPECT_NONFATAL_FAILURE(EXPECT_EQ(Packet().Get<int>(), 0), "is empty");
}

TEST(ExpectFatalTest, WrongTypeGetInACalculatorOnAGraphThreadFailsTheTest) {
  // The calculator runs on a scheduler thread, and the plain macro would catch failures of the
  // calling thread only.
  EXPECT_NONFATAL_FAILURE_ON_ALL_THREADS(RunWrongTypeGraph(), "Packet::Get() failed");
}

TEST(ExpectFatalTest, ExpectedRecordsAreKeptFromEveryThreadAndNothingFails) {
  {
    ScopedExpectFatal expect;
    CHECK(false) << "on purpose";
    RunWrongTypeGraph();
    // One record from the CHECK on this thread and one from the graph. The graph starts after the
    // CHECK, so their order is fixed.
    ASSERT_EQ(expect.count(), 2);
    EXPECT_EQ(expect.messages()[0], "Check failed: false on purpose");
    EXPECT_THAT(expect.messages()[1], HasSubstr("Packet::Get() failed"));
  }
  // Once the guard is gone, fatal records fail the test again.
  EXPECT_NONFATAL_FAILURE(CHECK(false), "Check failed: false");
}

// Both guards need a record of their own, as either would fail the test if it ended without one.
TEST(ExpectFatalTest, NestedGuardsKeepRecordsInTheInnermost) {
  ScopedExpectFatal outer;
  LOG(FATAL) << "outer one";
  {
    ScopedExpectFatal inner;
    LOG(FATAL) << "inner one";
    EXPECT_THAT(inner.messages(), ElementsAre("inner one"));
  }
  EXPECT_THAT(outer.messages(), ElementsAre("outer one"));
}

TEST(ExpectFatalTest, GuardThatSeesNoFatalRecordFailsTheTest) {
  // The braces end the guard's life inside the macro, where the failure from its destructor can be
  // caught.
  EXPECT_NONFATAL_FAILURE({ ScopedExpectFatal expect; }, "no fatal record came");
}

}  // namespace
}  // namespace mediapipe
