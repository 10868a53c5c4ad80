// The calculator test runner.
#include "deps/mediapipe/framework/calculator_runner.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "deps/mediapipe/framework/tests/test_calculators.h"

namespace mediapipe {
namespace {

using ::testing::ElementsAre;

// Runs single calculators from a text node config and checks what comes out. Two ways of driving
// the runner appear: fill the inputs and side packets and then call Run once, or call StartRun,
// AddPacket, WaitUntilIdle and Finish to look at the outputs between packets. Outputs hold packets
// and, separately, timestamp bounds that moved without a packet. Failures in the config or in the
// calculator come back as statuses.
TEST(CalculatorRunnerTest, FeedsTaggedStreamsAndSidePacketsAndReadsBounds) {
  CalculatorRunner runner(R"pb(
    calculator: "AddSidePacketCalculator"
    input_stream: "IN:numbers"
    input_side_packet: "OFFSET:offset"
    output_stream: "OUT:sums"
  )pb");
  ASSERT_TRUE(runner.InitStatus().ok());
  for (int i = 0; i < 3; ++i) runner.MutableInputs()->Tag("IN").packets.push_back(MakePacket<int>(i).At(Timestamp(i * 10)));
  runner.MutableSidePackets()->Tag("OFFSET") = MakePacket<int>(100);
  ASSERT_TRUE(runner.Run().ok());
  EXPECT_THAT(test::Values<int>(runner.Outputs().Tag("OUT").packets), ElementsAre(100, 101, 102));
  EXPECT_THAT(test::Timestamps(runner.Outputs().Tag("OUT").packets), ElementsAre(0, 10, 20));
}

TEST(CalculatorRunnerTest, StepByStepShowsBoundsWithoutPackets) {
  CalculatorRunner runner(R"pb(calculator: "EvenFilterCalculator" input_stream: "in" output_stream: "out")pb");
  ASSERT_TRUE(runner.StartRun().ok());
  ASSERT_TRUE(runner.AddPacket("", MakePacket<int>(1).At(Timestamp(5))).ok());
  // AddPacket does not promise that the calculator has run, so the outputs are read after the
  // graph goes idle.
  ASSERT_TRUE(runner.WaitUntilIdle().ok());
  EXPECT_TRUE(runner.Outputs().Index(0).packets.empty());
  // The odd value 1 is filtered out, yet the output still settles at 5, which is recorded as a
  // bound.
  EXPECT_THAT(runner.Outputs().Index(0).bounds, ElementsAre(Timestamp(5)));
  ASSERT_TRUE(runner.AddPacket("", MakePacket<int>(2).At(Timestamp(6))).ok());
  ASSERT_TRUE(runner.Finish().ok());
  EXPECT_THAT(test::Values<int>(runner.Outputs().Index(0).packets), ElementsAre(2));
  EXPECT_FALSE(runner.AddPacket("NOPE", MakePacket<int>(2).At(Timestamp(7))).ok());
}

TEST(CalculatorRunnerTest, ReportsErrorsAndOutputSidePackets) {
  CalculatorRunner failing(R"pb(calculator: "FailOnValueCalculator" input_stream: "in" output_stream: "out")pb");
  failing.MutableInputs()->Index(0).packets.push_back(MakePacket<int>(7).At(Timestamp(1)));
  EXPECT_FALSE(failing.Run().ok());

  CalculatorRunner side(R"pb(
    calculator: "DoubleSidePacketCalculator" input_side_packet: "IN:a" output_side_packet: "OUT:b"
  )pb");
  side.MutableSidePackets()->Tag("IN") = MakePacket<int>(4);
  ASSERT_TRUE(side.Run().ok());
  EXPECT_EQ(side.OutputSidePackets().Tag("OUT").Get<int>(), 8);

  // The config text breaks off after the field name, so parsing fails, and Run reports an error as
  // well as InitStatus.
  CalculatorRunner bad("calculator: ");
  EXPECT_FALSE(bad.InitStatus().ok());
  EXPECT_FALSE(bad.Run().ok());
}

}  // namespace
}  // namespace mediapipe
