// The stock calculators the processor's graphs name.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "deps/mediapipe/framework/calculator_runner.h"
#include "deps/mediapipe/framework/formats/image.h"
#include "deps/mediapipe/framework/formats/image_frame.h"
#include "deps/mediapipe/framework/tests/test_calculators.h"

namespace mediapipe {
namespace {

using ::testing::ElementsAre;
using ::testing::Pair;
using test::Int;

// Runs single calculators through CalculatorRunner, and the loopback node in a small graph through
// GraphRunner, then compares the values and timestamps that come out. Int and Bool take the value
// first and the timestamp second. Most tests fill the inputs and call Run once. Tests that depend
// on arrival order or on bounds call StartRun, add packets one at a time with WaitUntilIdle
// between them, and read the outputs after Finish or between steps.
Packet Bool(bool v, int64_t t) { return MakePacket<bool>(v).At(Timestamp(t)); }

TEST(PassThroughCalculatorTest, ForwardsEveryTagAndSidePacket) {
  CalculatorRunner runner(R"pb(
    calculator: "PassThroughCalculator"
    input_stream: "a"
    input_stream: "IMAGE:b"
    output_stream: "a_out"
    output_stream: "IMAGE:b_out"
    input_side_packet: "SIDE:s"
    output_side_packet: "SIDE:s_out"
  )pb");
  // The untagged stream has a packet at 1 where IMAGE has none, so one Process call sees an empty
  // input; IMAGE must then come out at 2 only.
  runner.MutableInputs()->Index(0).packets = {Int(1, 1), Int(2, 2)};
  runner.MutableInputs()->Tag("IMAGE").packets = {Int(5, 2)};
  runner.MutableSidePackets()->Tag("SIDE") = MakePacket<std::string>("x");
  ASSERT_TRUE(runner.Run().ok());
  EXPECT_THAT(test::Values<int>(runner.Outputs().Index(0).packets), ElementsAre(1, 2));
  EXPECT_THAT(test::Timestamps(runner.Outputs().Tag("IMAGE").packets), ElementsAre(2));
  EXPECT_EQ(runner.OutputSidePackets().Tag("SIDE").Get<std::string>(), "x");
}

// One run of the gate over the data values 1, 2, 3 at timestamps 1, 2, 3. The control packets go
// to whichever control stream the extra node text declares, and expected lists the data values
// that get through.
struct GateCase {
  const char* name;
  const char* control;   // extra node text
  std::vector<Packet> control_packets;
  std::vector<int> expected;
};

class GateCalculatorTest : public ::testing::TestWithParam<GateCase> {};

TEST_P(GateCalculatorTest, PassesOnlyWhileOpen) {
  std::string node = std::string(R"pb(calculator: "GateCalculator" input_stream: "data" output_stream: "out" )pb") +
                     GetParam().control;
  CalculatorRunner runner(node);
  // The node text is glued together from two pieces, so a configuration error is caught here
  // before the inputs are touched.
  ASSERT_TRUE(runner.InitStatus().ok());
  runner.MutableInputs()->Index(0).packets = {Int(1, 1), Int(2, 2), Int(3, 3)};
  // Cases declare different control ports, or none, so each tag is looked for before it is used.
  if (runner.MutableInputs()->HasTag("ALLOW")) runner.MutableInputs()->Tag("ALLOW").packets = GetParam().control_packets;
  if (runner.MutableInputs()->HasTag("DISALLOW")) {
    runner.MutableInputs()->Tag("DISALLOW").packets = GetParam().control_packets;
  }
  // The side packet is true in each case that has one, which is why AllowSidePacket expects all
  // three values.
  if (runner.MutableSidePackets()->HasTag("ALLOW")) runner.MutableSidePackets()->Tag("ALLOW") = MakePacket<bool>(true);
  ASSERT_TRUE(runner.Run().ok());
  EXPECT_EQ(test::Values<int>(runner.Outputs().Index(0).packets), GetParam().expected);
}

// The two cases with missing control packets are opposites. EmptyAllowCloses has control only at
// 1, so 2 and 3 are blocked; EmptyAsAllow has only a false at 2, so 1 and 3 pass. DisallowStream
// turns the meaning round: true at 1 blocks, false at 2 and 3 lets through. The last case has no
// control at all and expects nothing.
INSTANTIATE_TEST_SUITE_P(
    Cases, GateCalculatorTest,
    ::testing::Values(GateCase{"AllowStream", R"pb(input_stream: "ALLOW:allow")pb",
                               {Bool(true, 1), Bool(false, 2), Bool(true, 3)}, {1, 3}},
                      GateCase{"EmptyAllowCloses", R"pb(input_stream: "ALLOW:allow")pb", {Bool(true, 1)}, {1}},
                      GateCase{"EmptyAsAllow",
                               R"pb(input_stream: "ALLOW:allow"
                                    options { [mediapipe.GateCalculatorOptions.ext] { empty_packets_as_allow: true } })pb",
                               {Bool(false, 2)}, {1, 3}},
                      GateCase{"DisallowStream", R"pb(input_stream: "DISALLOW:no")pb",
                               {Bool(true, 1), Bool(false, 2), Bool(false, 3)}, {2, 3}},
                      GateCase{"AllowSidePacket", R"pb(input_side_packet: "ALLOW:allow")pb", {}, {1, 2, 3}},
                      GateCase{"OptionDefaultCloses", "", {}, {}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(GateCalculatorTest, GatesAStreamWithItselfAndReportsStateChanges) {
  CalculatorRunner runner(R"pb(
    calculator: "GateCalculator"
    input_stream: "ALLOW:need"
    input_stream: "need"
    output_stream: "gated"
    output_stream: "STATE_CHANGE:changes"
  )pb");
  runner.MutableInputs()->Tag("ALLOW").packets = {Bool(true, 1), Bool(false, 2), Bool(false, 3), Bool(true, 4)};
  // The same packets act as data and as control, so the false ones at 2 and 3 shut themselves out
  // and 1 and 4 remain.
  runner.MutableInputs()->Index(0).packets = runner.MutableInputs()->Tag("ALLOW").packets;
  ASSERT_TRUE(runner.Run().ok());
  EXPECT_THAT(test::Timestamps(runner.Outputs().Index(0).packets), ElementsAre(1, 4));
  // Four timestamps give three reports: the opening at 1 counts as a change, 2 closes the gate, 3
  // leaves it closed and is silent, and 4 opens it again.
  EXPECT_THAT(test::Values<bool>(runner.Outputs().Tag("STATE_CHANGE").packets), ElementsAre(true, false, true));
}

TEST(ImmediateMuxCalculatorTest, ForwardsOnArrivalAndDropsOlderPackets) {
  CalculatorRunner runner(R"pb(calculator: "ImmediateMuxCalculator" input_stream: "a" input_stream: "b" output_stream: "out")pb");
  ASSERT_TRUE(runner.StartRun().ok());
  ASSERT_TRUE(runner.AddPacket("", 0, Int(1, 10)).ok());
  // Waiting fixes the order of arrival: timestamp 10 has to be sent before 5 reaches the other
  // input, or 5 could go out first and the test would depend on scheduling.
  ASSERT_TRUE(runner.WaitUntilIdle().ok());
  ASSERT_TRUE(runner.AddPacket("", 1, Int(2, 5)).ok());  // older than the last sent: dropped
  ASSERT_TRUE(runner.WaitUntilIdle().ok());
  ASSERT_TRUE(runner.AddPacket("", 1, Int(3, 20)).ok());
  ASSERT_TRUE(runner.Finish().ok());
  EXPECT_THAT(test::Values<int>(runner.Outputs().Index(0).packets), ElementsAre(1, 3));
}

TEST(MakePairCalculatorTest, PairsPacketsIncludingEmptyOnes) {
  CalculatorRunner runner(R"pb(calculator: "MakePairCalculator" input_stream: "a" input_stream: "b" output_stream: "pair")pb");
  runner.MutableInputs()->Index(0).packets = {Int(1, 1), Int(2, 2)};
  runner.MutableInputs()->Index(1).packets = {Bool(true, 2)};
  ASSERT_TRUE(runner.Run().ok());
  const auto& out = runner.Outputs().Index(0).packets;
  ASSERT_EQ(out.size(), 2u);
  const auto& first = out[0].Get<std::pair<Packet, Packet>>();
  EXPECT_EQ(first.first.Get<int>(), 1);
  // Input b has nothing at 1, yet the pair is still sent, with an empty packet in b's place.
  EXPECT_TRUE(first.second.IsEmpty());
  const auto& second = out[1].Get<std::pair<Packet, Packet>>();
  EXPECT_TRUE(second.second.Get<bool>());
}

TEST(MergeCalculatorTest, TakesTheFirstInputThatHasAPacket) {
  CalculatorRunner runner(R"pb(
    calculator: "MergeCalculator" input_stream: "a" input_stream: "b" input_stream: "c" output_stream: "out"
  )pb");
  runner.MutableInputs()->Index(0).packets = {Int(1, 1)};
  runner.MutableInputs()->Index(1).packets = {Int(20, 1), Int(21, 2)};
  runner.MutableInputs()->Index(2).packets = {Int(31, 2), Int(32, 3)};
  ASSERT_TRUE(runner.Run().ok());
  // At 1 both a and b have a packet and a wins; at 2 a is empty, so 21 from b beats 31 from c; at
  // 3 only c is left.
  EXPECT_THAT(test::Values<int>(runner.Outputs().Index(0).packets), ElementsAre(1, 21, 32));
}

TEST(PacketClonerCalculatorTest, RepeatsLatestPacketsAtTicks) {
  for (bool all_required : {false, true}) {
    CalculatorRunner runner(std::string(R"pb(
                              calculator: "PacketClonerCalculator"
                              input_stream: "a"
                              input_stream: "b"
                              input_stream: "TICK:tick"
                              output_stream: "a_out"
                              output_stream: "b_out")pb") +
                            (all_required ? R"pb(options { [mediapipe.PacketClonerCalculatorOptions.ext] {
                                               output_only_when_all_inputs_received: true } })pb"
                                          : ""));
    runner.MutableInputs()->Index(0).packets = {Int(1, 1)};
    // The packet of b comes one tick later than the first tick, which is what separates the two
    // modes.
    runner.MutableInputs()->Index(1).packets = {Int(9, 3)};
    runner.MutableInputs()->Tag("TICK").packets = {Int(0, 2), Int(0, 3), Int(0, 4)};
    ASSERT_TRUE(runner.Run().ok());
    if (all_required) {
      // At tick 2 b has delivered nothing yet, so a is held back as well and starts at 3.
      EXPECT_THAT(test::Timestamps(runner.Outputs().Index(0).packets), ElementsAre(3, 4));
    } else {
      EXPECT_THAT(test::Timestamps(runner.Outputs().Index(0).packets), ElementsAre(2, 3, 4));
    }
    // The same in both modes: b has a packet to repeat only at ticks 3 and 4.
    EXPECT_THAT(test::Values<int>(runner.Outputs().Index(1).packets), ElementsAre(9, 9));
  }
}

TEST(PacketPresenceCalculatorTest, TrueForPacketsFalseForPassedBounds) {
  CalculatorRunner runner(R"pb(calculator: "PacketPresenceCalculator" input_stream: "PACKET:p" output_stream: "PRESENCE:out")pb");
  ASSERT_TRUE(runner.StartRun().ok());
  // Waiting between steps: a bound that is overtaken by the next packet
  // before the node runs is not reported on its own.
  ASSERT_TRUE(runner.AddPacket("PACKET", Int(1, 1)).ok());
  ASSERT_TRUE(runner.WaitUntilIdle().ok());
  // An empty packet with a timestamp only moves the stream's bound: 2 is settled without data, and
  // the node has to answer false for it.
  ASSERT_TRUE(runner.AddPacket("PACKET", Packet().At(Timestamp(2))).ok());
  ASSERT_TRUE(runner.WaitUntilIdle().ok());
  ASSERT_TRUE(runner.AddPacket("PACKET", Int(1, 3)).ok());
  ASSERT_TRUE(runner.Finish().ok());
  EXPECT_THAT(test::Values<bool>(runner.Outputs().Tag("PRESENCE").packets), ElementsAre(true, false, true));
}

// A sum of the input that loops back to the loopback node.
constexpr char kSumLoopGraph[] = R"pb(
    input_stream: "in"
    output_stream: "prev"
    node {
      calculator: "PreviousLoopbackCalculator"
      input_stream: "MAIN:in"
      input_stream: "LOOP:result"
      input_stream_info { tag_index: "LOOP" back_edge: true }
      output_stream: "PREV_LOOP:prev"
    }
    node { calculator: "SumCalculator" input_stream: "in" output_stream: "result" }
)pb";

// The value at timestamp i is 10 times i, so each output value tells which timestamp it was looped
// back from.
TEST(PreviousLoopbackCalculatorTest, GivesTheLoopPacketOfThePreviousTimestamp) {
  GraphRunner runner(kSumLoopGraph);
  ASSERT_TRUE(runner.StartRun().ok());
  for (int i = 1; i <= 4; ++i) {
    ASSERT_TRUE(runner.AddPacket("in", Int(i * 10, i)).ok());
    ASSERT_TRUE(runner.WaitUntilIdle().ok());
  }
  ASSERT_TRUE(runner.Finish().ok());
  auto prev = runner.Output("prev");
  // Four inputs give three outputs: MAIN at 2 receives 10 from timestamp 1, and so on to 30 at 4.
  // The loop result 40 stays unused, as no MAIN packet follows it.
  EXPECT_THAT(test::Values<int>(prev.packets), ElementsAre(10, 20, 30));
  EXPECT_THAT(test::Timestamps(prev.packets), ElementsAre(2, 3, 4));
  ASSERT_FALSE(prev.bounds.empty());
  // The calculator sets 2 as the next allowed timestamp after MAIN at 1, while the bound expected
  // here is the last settled timestamp, 1.
  EXPECT_EQ(prev.bounds.front(), Timestamp(1));  // the first frame has no previous result
}

// A frame dropped before MAIN (only MAIN's bound moves) must not leave
// PREV_LOOP's bound behind until the next MAIN packet: nodes that join
// PREV_LOOP with the frame's other streams would wait for a later frame.
TEST(PreviousLoopbackCalculatorTest, MainBoundWithoutPacketMovesThePreviousLoopBound) {
  GraphRunner runner(kSumLoopGraph);
  ASSERT_TRUE(runner.StartRun().ok());
  ASSERT_TRUE(runner.AddPacket("in", Int(10, 1)).ok());
  ASSERT_TRUE(runner.WaitUntilIdle().ok());
  // Two drops in a row show that the bound follows each one in its turn, and not just the first
  // after a packet.
  for (int64_t dropped : {2, 3}) {
    ASSERT_TRUE(runner.AddPacket("in", Packet().At(Timestamp(dropped))).ok());
    ASSERT_TRUE(runner.WaitUntilIdle().ok());
    // The output is read again on each pass, since the check is about the bound before any later
    // MAIN packet arrives.
    auto prev = runner.Output("prev");
    ASSERT_FALSE(prev.bounds.empty());
    EXPECT_EQ(prev.bounds.back(), Timestamp(dropped)) << "PREV_LOOP is not settled at " << dropped;
  }
  // The next MAIN packet still gets the loop packet of the last MAIN packet.
  ASSERT_TRUE(runner.AddPacket("in", Int(40, 4)).ok());
  ASSERT_TRUE(runner.Finish().ok());
  auto prev = runner.Output("prev");
  // Drops at 2 and 3 do not change which MAIN packet counts as the previous one, so MAIN at 4 is
  // paired with timestamp 1 and gets 10, stamped 4.
  EXPECT_THAT(test::Values<int>(prev.packets), ElementsAre(10));
  EXPECT_THAT(test::Timestamps(prev.packets), ElementsAre(4));
}

TEST(ImagePropertiesCalculatorTest, SizeOfImageFramesAndImages) {
  CalculatorRunner runner(R"pb(calculator: "ImagePropertiesCalculator" input_stream: "IMAGE:img" output_stream: "SIZE:size")pb");
  // One stream carries both payload types, so the two branches of Process run in one test; the
  // differing sizes show which packet each result came from.
  runner.MutableInputs()->Tag("IMAGE").packets = {
      Adopt(new ImageFrame(ImageFormat::SBGRA, 320, 180, 16)).At(Timestamp(1)),
      MakePacket<Image>(std::make_shared<ImageFrame>(ImageFormat::GRAY8, 64, 36, 1)).At(Timestamp(2))};
  ASSERT_TRUE(runner.Run().ok());
  const auto& out = runner.Outputs().Tag("SIZE").packets;
  ASSERT_EQ(out.size(), 2u);
  EXPECT_THAT((out[0].Get<std::pair<int, int>>()), Pair(320, 180));
  EXPECT_THAT((out[1].Get<std::pair<int, int>>()), Pair(64, 36));
}

TEST(PacketThinnerCalculatorTest, AsyncAndSyncPeriods) {
  struct Case {
    const char* type;
    std::vector<int64_t> expected;
  };
  // The modes part at 20. ASYNC sent 12, so nothing passes before 22 and 25 is next; in SYNC 20
  // opens the window from 20 to 29, and 25 then falls into that same window.
  for (const Case& c : {Case{"ASYNC", {0, 12, 25}}, Case{"SYNC", {0, 12, 20}}}) {
    CalculatorRunner runner(std::string(R"pb(calculator: "PacketThinnerCalculator" input_stream: "in" output_stream: "out"
                                             options { [mediapipe.PacketThinnerCalculatorOptions.ext] { period: 10 thinner_type: )pb") +
                            c.type + " } }");
    for (int64_t t : {0, 5, 9, 12, 18, 20, 25}) runner.MutableInputs()->Index(0).packets.push_back(Int(1, t));
    ASSERT_TRUE(runner.Run().ok());
    // The mode name is added to the failure message because both cases share this line.
    EXPECT_EQ(test::Timestamps(runner.Outputs().Index(0).packets), c.expected) << c.type;
  }
}

TEST(ToImageCalculatorTest, WrapsFrameWithoutCopy) {
  CalculatorRunner runner(R"pb(calculator: "ToImageCalculator" input_stream: "IMAGE_CPU:f" output_stream: "IMAGE:i")pb");
  auto* frame = new ImageFrame(ImageFormat::SRGB, 6, 4, 1);
  // The address is taken before Adopt gives the frame to the packet, and serves only for the
  // comparison at the end.
  const uint8_t* pixels = frame->PixelData();
  runner.MutableInputs()->Tag("IMAGE_CPU").packets = {Adopt(frame).At(Timestamp(1))};
  ASSERT_TRUE(runner.Run().ok());
  ASSERT_EQ(runner.Outputs().Tag("IMAGE").packets.size(), 1u);
  const Image& image = runner.Outputs().Tag("IMAGE").packets[0].Get<Image>();
  EXPECT_EQ(image.width(), 6);
  // Equal addresses show that the image wraps the adopted frame itself; a copy would have its own
  // buffer.
  EXPECT_EQ(image.GetImageFrameSharedPtr()->PixelData(), pixels);
}

}  // namespace
}  // namespace mediapipe
