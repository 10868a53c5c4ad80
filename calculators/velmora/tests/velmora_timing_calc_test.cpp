/*
 * Drives TimingCalculator through CalculatorRunner to check that it ticks its named frame-rate
 * counter once for each timestamp, not once per packet, and that an empty counter name stops the
 * run with an error.
 */
#include <gtest/gtest.h>

#include <string>

#include "calculators/velmora/tests/pacing_test_support.h"
#include "deps/mediapipe/framework/calculator_runner.h"

namespace mediapipe {
namespace {

using velmora::test::frame;
using velmora::test::ScopedFakeClock;

// The name is pasted into the text proto unescaped, so it must hold no quote or backslash.
std::string node(const std::string& name) {
  return "calculator: \"TimingCalculator\" input_stream: \"a\" input_stream: \"TAG:b\" "
         "options { [mediapipe.TimingCalculatorOptions.ext] { fps_counter_name: \"" +
         name + "\" } }";
}

TEST(TimingCalculatorTest, OneTickPerTimestampOverTwoInputs) {
  ScopedFakeClock clock;
  CalculatorRunner runner(node("timing_test_two_inputs"));
  ASSERT_TRUE(runner.StartRun().ok());
  // Timestamps 1..5; both inputs carry 1, 3 and 5, only one the others.
  for (int t = 1; t <= 5; ++t) {
    if (t % 2 == 1 || t == 2) {
      ASSERT_TRUE(runner.AddPacket("", frame(t)).ok());
    }
    if (t % 2 == 1 || t == 4) {
      ASSERT_TRUE(runner.AddPacket("TAG", frame(t)).ok());
    }
    // The node has to handle timestamp t before the clock moves, or the ticks would not lie 10 ms
    // apart.
    ASSERT_TRUE(runner.WaitUntilIdle().ok());
    clock.advance_ms(10);
  }
  ASSERT_TRUE(runner.Finish().ok());
  auto counter = perf::PerfManager::instance().find_counter("timing_test_two_inputs");
  ASSERT_NE(counter, nullptr);
  // Five timestamps, four intervals.
  EXPECT_EQ(counter->stats().count(), 4);
  // Four intervals over 40 ms give 100 frames per second.
  EXPECT_DOUBLE_EQ(counter->fps(), 100.0);
}

TEST(TimingCalculatorTest, EmptyNameFailsOpen) {
  CalculatorRunner runner(node(""));
  const absl::Status status = runner.Run();
  EXPECT_EQ(status.code(), absl::StatusCode::kInternal);
  EXPECT_NE(status.message().find("fps_counter_name must be set"), std::string::npos) << status;
  EXPECT_NE(status.message().find("!fps_counter_name.empty()"), std::string::npos) << status;
}

}  // namespace
}  // namespace mediapipe
