// SwitchContainer: selection by stream, side packet and options.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "deps/mediapipe/framework/calculator_runner.h"
#include "deps/mediapipe/framework/tests/test_calculators.h"

namespace mediapipe {
namespace {

using ::testing::ElementsAre;
using test::Int;

// Channel 0 (Low) adds 100 and channel 1 (High) adds 200, so each output value shows which node
// produced it. The options set no initial channel.
constexpr char kSwitchGraph[] = R"pb(
  input_stream: "select"
  input_stream: "in"
  output_stream: "out"
  node {
    name: "Network"
    calculator: "SwitchContainer"
    input_stream: "SELECT:select"
    input_stream: "in"
    output_stream: "out"
    node_options {
      [type.googleapis.com/mediapipe.SwitchContainerOptions] {
        contained_node {
          name: "Low"
          calculator: "AddOptionCalculator"
          options { [mediapipe.TestCalculatorOptions.ext] { value: 100 } }
        }
        contained_node {
          name: "High"
          calculator: "AddOptionCalculator"
          options { [mediapipe.TestCalculatorOptions.ext] { value: 200 } }
        }
      }
    }
  }
)pb";

// Sends values through the container while the selection goes from the default to 1 and back to 0,
// then checks the results, their timestamps and the expanded graph.
TEST(SwitchContainerTest, SwitchesBetweenTwoContainedNodes) {
  // The counters are set to 0 first so that the checks below see only this run. Their keys join
  // the container's name and the contained node's name with two underscores.
  test::OpenCount("Network__Low") = 0;
  test::OpenCount("Network__High") = 0;
  GraphRunner runner(kSwitchGraph);
  absl::Status start = runner.StartRun();
  ASSERT_TRUE(start.ok()) << start;
  // Both contained nodes are opened whatever is selected.
  EXPECT_EQ(test::OpenCount("Network__Low"), 1);
  EXPECT_EQ(test::OpenCount("Network__High"), 1);
  ASSERT_TRUE(runner.AddPacket("in", Int(1, 1)).ok());  // channel 0 by default
  // The two streams are not synchronized with each other, so waiting for idle after each packet
  // fixes the order in which data and selection take effect.
  ASSERT_TRUE(runner.WaitUntilIdle().ok());
  ASSERT_TRUE(runner.AddPacket("select", Int(1, 2)).ok());
  ASSERT_TRUE(runner.WaitUntilIdle().ok());
  ASSERT_TRUE(runner.AddPacket("in", Int(2, 3)).ok());
  ASSERT_TRUE(runner.WaitUntilIdle().ok());
  ASSERT_TRUE(runner.AddPacket("select", Int(0, 4)).ok());
  ASSERT_TRUE(runner.WaitUntilIdle().ok());
  ASSERT_TRUE(runner.AddPacket("in", Int(3, 5)).ok());
  ASSERT_TRUE(runner.Finish().ok());
  // Value 1 at timestamp 1 takes channel 0 and gives 101, value 2 at 3 takes channel 1 and gives
  // 202, and value 3 at 5 takes channel 0 again and gives 103. The selection packets at 2 and 4
  // produce no output of their own.
  EXPECT_THAT(test::Values<int>(runner.Output("out").packets), ElementsAre(101, 202, 103));
  EXPECT_THAT(test::Timestamps(runner.Output("out").packets), ElementsAre(1, 3, 5));
  // The expansion holds the demultiplexer, both nodes and the multiplexer.
  std::vector<std::string> calculators;
  for (const auto& n : runner.graph()->Config().node()) calculators.push_back(n.calculator());
  // The multiplexer comes second because the container adds both switch nodes before it loops over
  // the contained nodes.
  EXPECT_THAT(calculators, ElementsAre("SwitchDemuxCalculator", "SwitchMuxCalculator", "AddOptionCalculator",
                                       "AddOptionCalculator"));
}

// No selection is sent, so channel 0 handles each input while channel 1 gets only bounds. The
// filter drops odd sums, so the presence node can report false for them only if the bound at that
// timestamp reaches it through the container and the filter.
TEST(SwitchContainerTest, UnselectedChannelStillMovesOutputBound) {
  // A presence check after the container settles at every input timestamp.
  GraphRunner runner(std::string(kSwitchGraph) + R"pb(
    output_stream: "present"
    node { calculator: "EvenFilterCalculator" input_stream: "out" output_stream: "even" }
    node { calculator: "PacketPresenceCalculator" input_stream: "PACKET:even" output_stream: "PRESENCE:present" }
  )pb");
  ASSERT_TRUE(runner.StartRun().ok());
  for (int i = 1; i <= 4; ++i) {
    ASSERT_TRUE(runner.AddPacket("in", Int(i, i)).ok());
    ASSERT_TRUE(runner.WaitUntilIdle().ok());
  }
  ASSERT_TRUE(runner.Finish().ok());
  // 101 odd, 102 even, 103 odd, 104 even.
  EXPECT_THAT(test::Values<bool>(runner.Output("present").packets), ElementsAre(false, true, false, true));
}

// Runs one graph of three channels twice, with and without the side packet connected to SELECT, to
// show that the side packet overrides the `select` option.
TEST(SwitchContainerTest, SelectFromSidePacketOrOptions) {
  for (bool by_side_packet : {true, false}) {
    std::string graph = R"pb(
      input_stream: "in"
      input_side_packet: "which"
      output_stream: "out"
      node {
        calculator: "SwitchContainer"
        input_stream: "in"
        output_stream: "out"
        )pb";
    // The graph declares "which" and the run supplies it in both cases; only this line connects it
    // to the container.
    graph += by_side_packet ? R"pb(input_side_packet: "SELECT:which")pb" : "";
    graph += R"pb(
        node_options {
          [type.googleapis.com/mediapipe.SwitchContainerOptions] {
            select: 1
            contained_node { calculator: "AddOptionCalculator" options { [mediapipe.TestCalculatorOptions.ext] { value: 1 } } }
            contained_node { calculator: "AddOptionCalculator" options { [mediapipe.TestCalculatorOptions.ext] { value: 2 } } }
            contained_node { calculator: "AddOptionCalculator" options { [mediapipe.TestCalculatorOptions.ext] { value: 3 } } }
          }
        }
      }
    )pb";
    GraphRunner runner(graph);
    ASSERT_TRUE(runner.Run({{"in", {Int(10, 1)}}}, {{"which", MakePacket<int>(2)}}).ok());
    // Side packet value 2 picks the third node, 10 + 3 = 13; otherwise option value 1 picks the
    // second, 10 + 2 = 12.
    EXPECT_THAT(test::Values<int>(runner.Output("out").packets), ElementsAre(by_side_packet ? 13 : 12));
  }
}

// The container reports the empty node list while it is being expanded, so the failure already
// shows in Initialize, before a run is started.
TEST(SwitchContainerTest, NoContainedNodeFails) {
  CalculatorGraph graph;
  absl::Status s = graph.Initialize(test::ParseGraph(R"pb(
    input_stream: "in"
    node { calculator: "SwitchContainer" input_stream: "in" output_stream: "out" }
  )pb"));
  EXPECT_FALSE(s.ok());
}

}  // namespace
}  // namespace mediapipe
