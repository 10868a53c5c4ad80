// Log capture, the fake clock installed as the counters' clock, settings
// packets and step-by-step runs, shared by the settings and pacing calculator
// tests.
#ifndef CALCULATORS_VELMORA_TESTS_PACING_TEST_SUPPORT_H_
#define CALCULATORS_VELMORA_TESTS_PACING_TEST_SUPPORT_H_

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "deps/mediapipe/framework/calculator_runner.h"
#include "deps/mediapipe/framework/packet.h"
#include "deps/mediapipe/framework/port/logging.h"
#include "deps/mediapipe/testing/log_capture.h"
#include "platform/testing/fake_clock.h"
#include "velmora/settings/settings.h"
#include "velmora/utils/perf/testing/scoped_fake_clock.h"

namespace velmora::test {

using LogCapture = mediapipe::testing::LogCapture;

using ScopedFakeClock = perf::testing::ScopedFakeClock;

inline mediapipe::Packet config_packet(const VelmoraConfig& config, int64_t ts) {
  return mediapipe::MakePacket<VelmoraConfig>(config).At(mediapipe::Timestamp(ts));
}

inline mediapipe::Packet frame(int64_t ts, int value = 0) {
  return mediapipe::MakePacket<int>(value).At(mediapipe::Timestamp(ts));
}

// One packet for the input stream of tag `tag`.
struct Step {
  const char* tag;
  mediapipe::Packet packet;
};

// Runs `node`, feeding the steps one at a time and waiting for the node to
// go idle after each, so that arrival order, not only timestamps, decides
// (for nodes whose inputs are immediate); returns what reached OUTPUT.
inline mediapipe::CalculatorRunner::StreamContents run_steps(const std::string& node, const std::vector<Step>& steps) {
  mediapipe::CalculatorRunner runner(node);
  EXPECT_TRUE(runner.StartRun().ok());
  for (const Step& s : steps) {
    EXPECT_TRUE(runner.AddPacket(s.tag, s.packet).ok());
    EXPECT_TRUE(runner.WaitUntilIdle().ok());
  }
  EXPECT_TRUE(runner.Finish().ok());
  return runner.Outputs().Tag("OUTPUT");
}

}  // namespace velmora::test

#endif  // CALCULATORS_VELMORA_TESTS_PACING_TEST_SUPPORT_H_
