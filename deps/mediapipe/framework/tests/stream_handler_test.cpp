// Input stream handlers, bound propagation and back edges.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <mutex>

#include "deps/mediapipe/framework/api2/node.h"
#include "deps/mediapipe/framework/calculator_runner.h"
#include "deps/mediapipe/framework/tests/test_calculators.h"

namespace mediapipe {
namespace {

using ::testing::ElementsAre;

// Tests when a node's Process runs, depending on its input stream handler, and how timestamp
// bounds and back edges keep a graph moving. The recorder graphs turn each call into a string such
// as "A@10", so the order and grouping of inputs can be compared directly. Later graphs use nodes
// that drop packets and check that bounds still travel downstream. The last ones close a loop in
// which an acknowledgement admits the next frame, and idle waits between batches give the loop a
// known state.
std::vector<std::string> Strings(const GraphRunner::StreamContents& c) { return test::Values<std::string>(c.packets); }

// This is a printf format: the %s inside the node takes the text of an input stream handler, or
// nothing for the default one.
constexpr char kRecorderGraph[] = R"pb(
  input_stream: "a"
  input_stream: "b"
  output_stream: "calls"
  node {
    calculator: "RecordingCalculator"
    input_stream: "A:a"
    input_stream: "B:b"
    output_stream: "calls"
    %s
  }
)pb";

// The result must fit in 1024 bytes including the terminator; snprintf would cut a longer graph
// short, and it would no longer parse.
std::string RecorderGraph(const std::string& handler) {
  char buf[1024];
  std::snprintf(buf, sizeof(buf), kRecorderGraph, handler.c_str());
  return buf;
}

TEST(StreamHandlerTest, DefaultHandlerWaitsUntilEveryInputSettles) {
  GraphRunner runner(RecorderGraph(""));
  ASSERT_TRUE(runner.StartRun().ok());
  ASSERT_TRUE(runner.AddPacket("a", MakePacket<int>(1).At(Timestamp(10))).ok());
  ASSERT_TRUE(runner.WaitUntilIdle().ok());
  EXPECT_TRUE(runner.Output("calls").packets.empty());  // b has not reached 10
  // The packet at 20 tells that b can bring nothing earlier, so time 10 is settled and runs with A
  // alone. B@20 itself is held back until a reaches 20 as well.
  ASSERT_TRUE(runner.AddPacket("b", MakePacket<int>(1).At(Timestamp(20))).ok());
  ASSERT_TRUE(runner.WaitUntilIdle().ok());
  EXPECT_THAT(Strings(runner.Output("calls")), ElementsAre("A@10"));
  ASSERT_TRUE(runner.AddPacket("a", MakePacket<int>(1).At(Timestamp(20))).ok());
  ASSERT_TRUE(runner.Finish().ok());
  EXPECT_THAT(Strings(runner.Output("calls")), ElementsAre("A@10", "A@20+B@20"));
}

TEST(StreamHandlerTest, ImmediateHandlerProcessesEachPacketOnArrival) {
  GraphRunner runner(RecorderGraph(R"(input_stream_handler { input_stream_handler: "ImmediateInputStreamHandler" })"));
  ASSERT_TRUE(runner.StartRun().ok());
  ASSERT_TRUE(runner.AddPacket("a", MakePacket<int>(1).At(Timestamp(10))).ok());
  ASSERT_TRUE(runner.WaitUntilIdle().ok());
  EXPECT_THAT(Strings(runner.Output("calls")), ElementsAre("A@10"));
  // Time 5 is earlier than the 10 already processed. That is allowed because timestamps must rise
  // within a stream, not across streams, and this handler does not align them.
  ASSERT_TRUE(runner.AddPacket("b", MakePacket<int>(1).At(Timestamp(5))).ok());
  ASSERT_TRUE(runner.Finish().ok());
  EXPECT_THAT(Strings(runner.Output("calls")), ElementsAre("A@10", "B@5"));
}

TEST(StreamHandlerTest, SyncSetNodeIsFedOnTwoSetsIndependently) {
  GraphRunner runner(R"pb(
    input_stream: "a"
    input_stream: "b"
    input_stream: "c"
    output_stream: "calls"
    node {
      calculator: "RecordingCalculator"
      input_stream: "A:a"
      input_stream: "B:b"
      input_stream: "C:c"
      output_stream: "calls"
      input_stream_handler {
        input_stream_handler: "SyncSetInputStreamHandler"
        options {
          [mediapipe.SyncSetInputStreamHandlerOptions.ext] {
            sync_set { tag_index: "A" tag_index: "B" }
            sync_set { tag_index: "C:0" }
          }
        }
      }
    }
  )pb");
  ASSERT_TRUE(runner.StartRun().ok());
  // C runs alone although A and B are not settled.
  ASSERT_TRUE(runner.AddPacket("c", MakePacket<int>(1).At(Timestamp(7))).ok());
  ASSERT_TRUE(runner.AddPacket("a", MakePacket<int>(1).At(Timestamp(3))).ok());
  ASSERT_TRUE(runner.WaitUntilIdle().ok());
  // A@3 is missing because its partner B has not settled at 3, but this does not hold up the set
  // that contains C.
  EXPECT_THAT(Strings(runner.Output("calls")), ElementsAre("C@7"));
  // A and B are aligned with each other.
  ASSERT_TRUE(runner.AddPacket("b", MakePacket<int>(1).At(Timestamp(3))).ok());
  ASSERT_TRUE(runner.AddPacket("c", MakePacket<int>(1).At(Timestamp(8))).ok());
  ASSERT_TRUE(runner.Finish().ok());
  auto calls = Strings(runner.Output("calls"));
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0], "C@7");
  // C@7 was seen before the last packets were added, so its place is fixed. The two remaining
  // calls belong to different sets and may come in either order.
  EXPECT_THAT(std::vector<std::string>(calls.begin() + 1, calls.end()),
              ::testing::UnorderedElementsAre("A@3+B@3", "C@8"));
}

// No input has the tag Z, so the mistake is reported by Initialize, before the graph runs.
TEST(StreamHandlerTest, SyncSetNamingUnknownStreamFails) {
  CalculatorGraph graph;
  absl::Status s = graph.Initialize(test::ParseGraph(R"pb(
    input_stream: "a"
    node {
      calculator: "RecordingCalculator"
      input_stream: "A:a"
      output_stream: "calls"
      input_stream_handler {
        input_stream_handler: "SyncSetInputStreamHandler"
        options { [mediapipe.SyncSetInputStreamHandlerOptions.ext] { sync_set { tag_index: "Z" } } }
      }
    }
  )pb"));
  EXPECT_FALSE(s.ok());
}

TEST(StreamHandlerTest, OffsetMovesBoundsThroughNodesWithoutPackets) {
  // even filter -> pass through: the odd packet only moves bounds, and the
  // sum at the end still runs at every timestamp.
  GraphRunner runner(R"pb(
    input_stream: "in"
    output_stream: "sum"
    node { calculator: "EvenFilterCalculator" input_stream: "in" output_stream: "even" }
    node { calculator: "PassThroughCalculator" input_stream: "even" output_stream: "even2" }
    node { calculator: "SumCalculator" input_stream: "in" input_stream: "even2" output_stream: "sum" }
  )pb");
  ASSERT_TRUE(runner.StartRun().ok());
  for (int i = 1; i <= 4; ++i) ASSERT_TRUE(runner.AddPacket("in", MakePacket<int>(i).At(Timestamp(i))).ok());
  ASSERT_TRUE(runner.WaitUntilIdle().ok());
  // The filter passes 2 and 4, so the sums are 1, 2 + 2 = 4, 3 and 4 + 4 = 8. At 1 and 3 the sum
  // node runs because the bound of "even2" has moved past those times; without that it would wait
  // for the next even packet.
  EXPECT_THAT(test::Values<int>(runner.Output("sum").packets), ElementsAre(1, 4, 3, 8));
  ASSERT_TRUE(runner.Finish().ok());
}

TEST(StreamHandlerTest, ProcessTimestampBoundsReportsSettledTimestamps) {
  GraphRunner runner(R"pb(
    input_stream: "in"
    output_stream: "present"
    node { calculator: "EvenFilterCalculator" input_stream: "in" output_stream: "even" }
    node { calculator: "PacketPresenceCalculator" input_stream: "PACKET:even" output_stream: "PRESENCE:present" }
  )pb");
  ASSERT_TRUE(runner.StartRun().ok());
  for (int i = 1; i <= 4; ++i) {
    ASSERT_TRUE(runner.AddPacket("in", MakePacket<int>(i).At(Timestamp(i * 10))).ok());
    // Waiting after each packet lets the bound at 10 and at 30 be handled on its own, before the
    // next packet can move it further.
    ASSERT_TRUE(runner.WaitUntilIdle().ok());
  }
  ASSERT_TRUE(runner.Finish().ok());
  auto out = runner.Output("present");
  // The odd values leave "even" settled without a packet and give false; the even ones give true.
  EXPECT_THAT(test::Values<bool>(out.packets), ElementsAre(false, true, false, true));
  EXPECT_THAT(test::Timestamps(out.packets), ElementsAre(10, 20, 30, 40));
}

// A pacer of the processor's kind: admits a frame when nothing is in flight;
// the acknowledgement comes back on a back edge in its own sync set.
class TestPacerCalculator : public api2::Node {
 public:
  // AnyType keeps the pacer independent of the payload. The frame is forwarded as the packet it
  // came in, with its timestamp, and an acknowledgement counts by its presence, whatever value it
  // holds.
  static constexpr api2::Input<api2::AnyType> kClock{"CLOCK"};
  static constexpr api2::Input<api2::AnyType> kLoopback{"LOOPBACK"};
  static constexpr api2::Output<api2::AnyType> kThrottled{"THROTTLED"};
  MEDIAPIPE_NODE_CONTRACT(kClock, kLoopback, kThrottled);

  absl::Status Process(CalculatorContext* cc) override {
    // The acknowledgement is looked at before the clock, so a call that carried both would free
    // the slot and admit the frame at once.
    if (!kLoopback(cc).IsEmpty()) in_flight_ = false;
    // A frame that arrives while another is in flight is dropped, not queued. The sender has to
    // offer a later one.
    if (!kClock(cc).IsEmpty() && !in_flight_) {
      in_flight_ = true;
      kThrottled(cc).Send(kClock(cc).packet());
    }
    return absl::OkStatus();
  }

 private:
  // Carries over from one Process call to the next. It starts as false so that the first frame
  // gets in without an acknowledgement.
  bool in_flight_ = false;
};
// Graph text finds the class by this registered name; the graph in pipeline_test.cpp uses it too.
MEDIAPIPE_REGISTER_NODE(TestPacerCalculator);

// An admitted frame passes through "work" and comes back as "done" on LOOPBACK. The two inputs
// need separate sync sets: aligned in one set, a frame would wait for "done" to settle at its own
// time, which cannot happen before the frame is admitted. The back_edge mark declares the cycle as
// intended.
constexpr char kPacedLoop[] = R"pb(
  input_stream: "frames"
  output_stream: "done"
  node {
    calculator: "TestPacerCalculator"
    input_stream: "CLOCK:frames"
    input_stream: "LOOPBACK:done"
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
  node { calculator: "PassThroughCalculator" input_stream: "admitted" output_stream: "work" }
  node { calculator: "PacketPresenceCalculator" input_stream: "PACKET:work" output_stream: "PRESENCE:done" }
)pb";

TEST(BackEdgeTest, PacedLoopRunsThousandsOfFramesWithoutStalling) {
  GraphRunner runner(kPacedLoop);
  ASSERT_TRUE(runner.StartRun().ok());
  constexpr int kFrames = 3000;
  for (int i = 0; i < kFrames; ++i) {
    ASSERT_TRUE(runner.AddPacket("frames", MakePacket<int>(i).At(Timestamp(i))).ok());
    // Once the graph is idle, the pacer has its acknowledgement, so the first frame of the next
    // batch is admitted. How many more get through depends on timing.
    if (i % 100 == 99) {
      ASSERT_TRUE(runner.WaitUntilIdle().ok());
    }
  }
  ASSERT_TRUE(runner.Finish().ok());
  auto done = runner.Output("done");
  // Frames were admitted and acknowledged all along; the last batch always
  // gets through once the loop is idle.
  EXPECT_GE(done.packets.size(), static_cast<size_t>(kFrames / 100));
  // Starts below the first possible timestamp, 0, so the same strict comparison works for the
  // first packet.
  int64_t last = -1;
  for (const Packet& p : done.packets) {
    EXPECT_GT(p.Timestamp().Value(), last);
    last = p.Timestamp().Value();
  }
  // The last batch begins at 2900, and its first frame finds the loop free.
  EXPECT_GE(last, kFrames - 100);
}

TEST(BackEdgeTest, FlowLimiterPacesFramesThroughLoop) {
  GraphRunner runner(R"pb(
    input_stream: "frames"
    output_stream: "out"
    node {
      calculator: "FlowLimiterCalculator"
      input_stream: "frames"
      input_stream: "FINISHED:out"
      input_stream_info { tag_index: "FINISHED" back_edge: true }
      output_stream: "limited"
      output_stream: "ALLOW:allowed"
    }
    node { calculator: "PassThroughCalculator" input_stream: "limited" output_stream: "out" }
  )pb");
  // The stream "allowed" is not an output of the graph, so it must be observed explicitly, before
  // the run starts, for its packets to be collected.
  runner.ObserveStream("allowed");
  ASSERT_TRUE(runner.StartRun().ok());
  constexpr int kFrames = 2000;
  for (int i = 0; i < kFrames; ++i) {
    ASSERT_TRUE(runner.AddPacket("frames", MakePacket<int>(i).At(Timestamp(i))).ok());
    if (i % 50 == 49) {
      ASSERT_TRUE(runner.WaitUntilIdle().ok());
    }
  }
  ASSERT_TRUE(runner.WaitUntilIdle().ok());
  ASSERT_TRUE(runner.Finish().ok());
  auto out = runner.Output("out");
  auto allowed = runner.Output("allowed");
  // The idle wait after every 50 frames lets at least one through per batch, so 2000 / 50 = 40 is
  // the lower limit.
  EXPECT_GE(out.packets.size(), static_cast<size_t>(kFrames / 50));
  size_t admitted = 0;
  for (const Packet& p : allowed.packets) admitted += p.Get<bool>() ? 1 : 0;
  // ALLOW carries one decision for each incoming frame, true or false. The true ones must match
  // the packets that left the loop, so no admitted frame was lost on the way.
  EXPECT_EQ(admitted, out.packets.size());
  EXPECT_EQ(allowed.packets.size(), static_cast<size_t>(kFrames));
}

}  // namespace
}  // namespace mediapipe
