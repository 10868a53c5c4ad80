// A small pipeline wired the way the processor's inference loop is: a paced
// admission with its acknowledgement on a back edge in its own sync set, a
// skip decision gating the work, a SwitchContainer doing the work, the
// previous result looped back, and a completion trigger that fires when the
// result settles with or without a packet.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "deps/mediapipe/framework/api2/node.h"
#include "deps/mediapipe/framework/calculator_runner.h"
#include "deps/mediapipe/framework/tests/test_calculators.h"

namespace mediapipe {
namespace {

// Asks for work on every third frame only.
class EveryThirdCalculator : public api2::Node {
 public:
  static constexpr api2::Input<int> kClock{"CLOCK"};
  static constexpr api2::Output<bool> kNeed{"NEED"};
  static constexpr api2::Output<bool> kSkip{"SKIP"};
  MEDIAPIPE_NODE_CONTRACT(kClock, kNeed, kSkip);
  absl::Status Process(CalculatorContext* cc) override {
    bool need = (*kClock(cc) % 3) == 0;
    kNeed(cc).Send(need);
    kSkip(cc).Send(!need);
    return absl::OkStatus();
  }
};
MEDIAPIPE_REGISTER_NODE(EveryThirdCalculator);

// Produces a result only where NEED is true; adds the previous result's value.
class WorkCalculator : public api2::Node {
 public:
  static constexpr api2::Input<int> kIn{"IN"};
  static constexpr api2::Input<bool> kNeed{"NEED"};
  static constexpr api2::Input<int>::Optional kPrevious{"PREVIOUS"};
  static constexpr api2::Output<int> kOut{"OUT"};
  MEDIAPIPE_NODE_CONTRACT(kIn, kNeed, kPrevious, kOut);
  absl::Status Process(CalculatorContext* cc) override {
    if (kIn(cc).IsEmpty() || kNeed(cc).IsEmpty() || !*kNeed(cc)) return absl::OkStatus();
    int previous = kPrevious(cc).IsEmpty() ? 0 : *kPrevious(cc);
    kOut(cc).Send(*kIn(cc) + (previous > 0 ? 1 : 0));
    return absl::OkStatus();
  }
};
MEDIAPIPE_REGISTER_NODE(WorkCalculator);

constexpr char kPipeline[] = R"pb(
  input_stream: "frames"
  input_stream: "quality"
  output_stream: "result"
  output_stream: "trigger"
  node {
    name: "Pacer"
    calculator: "TestPacerCalculator"
    input_stream: "CLOCK:frames"
    input_stream: "LOOPBACK:trigger"
    output_stream: "THROTTLED:admitted"
    input_stream_info { tag_index: "LOOPBACK" back_edge: true }
    input_stream_handler {
      input_stream_handler: "SyncSetInputStreamHandler"
      options {
        [mediapipe.SyncSetInputStreamHandlerOptions.ext] {
          sync_set { tag_index: "CLOCK" }
          sync_set { tag_index: "LOOPBACK" }
        }
      }
    }
  }
  node {
    calculator: "PreviousLoopbackCalculator"
    input_stream: "MAIN:admitted"
    input_stream: "LOOP:result"
    input_stream_info { tag_index: "LOOP" back_edge: true }
    output_stream: "PREV_LOOP:previous"
  }
  node { calculator: "EveryThirdCalculator" input_stream: "CLOCK:admitted" output_stream: "NEED:need" output_stream: "SKIP:skip" }
  node { calculator: "GateCalculator" input_stream: "ALLOW:skip" input_stream: "skip" output_stream: "gated_skip" }
  node {
    name: "Network"
    calculator: "SwitchContainer"
    input_stream: "SELECT:quality"
    input_stream: "IN:admitted"
    input_stream: "NEED:need"
    input_stream: "PREVIOUS:previous"
    output_stream: "OUT:result"
    node_options {
      [type.googleapis.com/mediapipe.SwitchContainerOptions] {
        contained_node { name: "Low" calculator: "WorkCalculator" }
        contained_node { name: "High" calculator: "WorkCalculator" }
      }
    }
  }
  node { calculator: "PacketPresenceCalculator" input_stream: "PACKET:result" output_stream: "PRESENCE:finished" }
  node {
    calculator: "ImmediateMuxCalculator"
    input_stream: "gated_skip"
    input_stream: "finished"
    output_stream: "trigger"
    input_stream_handler { input_stream_handler: "ImmediateInputStreamHandler" }
  }
)pb";

TEST(PipelineTest, PacedInferenceLoopKeepsRunning) {
  GraphRunner runner(kPipeline);
  absl::Status start = runner.StartRun();
  ASSERT_TRUE(start.ok()) << start;
  constexpr int kFrames = 1500;
  for (int i = 0; i < kFrames; ++i) {
    if (i % 500 == 250) {
      ASSERT_TRUE(runner.AddPacket("quality", MakePacket<int>((i / 500) % 2).At(Timestamp(i * 10))).ok());
    }
    ASSERT_TRUE(runner.AddPacket("frames", MakePacket<int>(i).At(Timestamp(i * 10 + 1))).ok());
    if (i % 10 == 9) {
      ASSERT_TRUE(runner.WaitUntilIdle().ok());
    }
  }
  ASSERT_TRUE(runner.WaitUntilIdle().ok());
  auto trigger = runner.Output("trigger");
  auto result = runner.Output("result");
  // Each batch of ten frames gets at least its first frame through, and
  // every admitted frame is acknowledged (by the skip path or the result).
  EXPECT_GE(trigger.packets.size(), static_cast<size_t>(kFrames / 10));
  EXPECT_FALSE(result.packets.empty());
  int64_t last = -1;
  for (const Packet& p : trigger.packets) {
    EXPECT_GT(p.Timestamp().Value(), last);
    last = p.Timestamp().Value();
  }
  EXPECT_GE(last, (kFrames - 10) * 10);
  absl::Status finish = runner.Finish();
  EXPECT_TRUE(finish.ok()) << finish;
}

}  // namespace
}  // namespace mediapipe
