/*
 * Checks that SettingsChannelSwitchCalculator turns one settings record into two, one per output
 * stream, that differ just in the active channel index. distinctive() builds a record whose two
 * channels can be told apart, and each test feeds such records beside a CLOCK stream in a one-node
 * runner. Further tests cover records that are dropped with a logged error and contracts with one
 * port missing.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "calculators/velmora/tests/pacing_test_support.h"
#include "deps/mediapipe/framework/calculator_runner.h"

namespace velmora {
namespace {

using mediapipe::CalculatorRunner;
using mediapipe::Timestamp;
using test::config_packet;
using test::frame;

const char kChannelSwitchNode[] =
    "calculator: \"SettingsChannelSwitchCalculator\" input_stream: \"CLOCK:f\" input_stream: \"INPUT:c\" "
    "output_stream: \"STREAM_ONE:one\" output_stream: \"STREAM_TWO:two\"";

// Each channel has its own background path, so active_effects() shows which one an index selects.
// The [0] and [1] accesses rely on a default record holding at least two channels.
VelmoraConfig distinctive(std::uint16_t active) {
  VelmoraConfig c;
  c.render_fps = 24;
  c.inference_fps = 12;
  c.gesture_mode = 0;
  c.resolution_throttle.enabled = true;
  c.effects_config_channels[0].preprocess.background_path = "zero.png";
  c.effects_config_channels[1].preprocess.background_path = "one.png";
  c.effects_config_channels[1].enabled = true;
  c.active_effects_config = active;
  return c;
}

TEST(SettingsChannelSwitchCalculatorTest, EachStreamGetsItsChannel) {
  // The incoming index must not matter: STREAM_ONE gets 0 and STREAM_TWO gets 1 whichever channel
  // was active.
  for (std::uint16_t active : {0, 1}) {
    SCOPED_TRACE(active);
    CalculatorRunner runner(kChannelSwitchNode);
    const VelmoraConfig in = distinctive(active);
    // Packet copies share one payload, so this handle still reaches the very object the node
    // received, for the checks at the end of the loop.
    mediapipe::Packet in_packet = config_packet(in, 2);
    runner.MutableInputs()->Tag("INPUT").packets.push_back(in_packet);
    // Frames come at 1, 2 and 3 but settings just at 2. One packet per output shows that a tick
    // without settings sends nothing.
    for (int t : {1, 2, 3}) runner.MutableInputs()->Tag("CLOCK").packets.push_back(frame(t));
    ASSERT_TRUE(runner.Run().ok());
    const auto& one = runner.Outputs().Tag("STREAM_ONE");
    const auto& two = runner.Outputs().Tag("STREAM_TWO");
    ASSERT_EQ(one.packets.size(), 1u);
    ASSERT_EQ(two.packets.size(), 1u);
    EXPECT_EQ(one.packets[0].Timestamp(), Timestamp(2));
    EXPECT_EQ(two.packets[0].Timestamp(), Timestamp(2));
    const VelmoraConfig& a = one.packets[0].Get<VelmoraConfig>();
    const VelmoraConfig& b = two.packets[0].Get<VelmoraConfig>();
    EXPECT_EQ(a.active_effects_config, 0);
    EXPECT_EQ(b.active_effects_config, 1);
    EXPECT_EQ(a.active_effects().preprocess.background_path, "zero.png");
    EXPECT_EQ(b.active_effects().preprocess.background_path, "one.png");
    // Every other field is the input's; the input itself is untouched.
    for (const VelmoraConfig* out : {&a, &b}) {
      EXPECT_EQ(out->render_fps, in.render_fps);
      EXPECT_EQ(out->inference_fps, in.inference_fps);
      EXPECT_EQ(out->gesture_mode, in.gesture_mode);
      EXPECT_EQ(out->resolution_throttle, in.resolution_throttle);
      EXPECT_EQ(out->skip_inference, in.skip_inference);
      // Both outputs carry the full channel list; a stream's channel is chosen by index, not by
      // removing the other one.
      EXPECT_EQ(out->effects_config_channels, in.effects_config_channels);
      // Compares addresses: each output must be a new object, because a payload shared with other
      // packet holders must not be changed in place.
      EXPECT_NE(out, &in_packet.Get<VelmoraConfig>());
    }
    EXPECT_EQ(in_packet.Get<VelmoraConfig>().active_effects_config, active);
  }
}

TEST(SettingsChannelSwitchCalculatorTest, RecordsThatCannotFeedTwoStreamsAreDropped) {
  VelmoraConfig one_channel;
  // One channel leaves STREAM_TWO's index 1 with nothing to select.
  one_channel.effects_config_channels.resize(1);
  VelmoraConfig bad_index;
  // Index 7 lies past the channel list. Such a record is dropped whole, although both outputs
  // would get an index of their own.
  bad_index.active_effects_config = 7;
  test::LogCapture logs;
  CalculatorRunner runner(kChannelSwitchNode);
  runner.MutableInputs()->Tag("INPUT").packets.push_back(config_packet(one_channel, 1));
  runner.MutableInputs()->Tag("INPUT").packets.push_back(config_packet(bad_index, 2));
  runner.MutableInputs()->Tag("INPUT").packets.push_back(config_packet(distinctive(0), 3));
  for (int t : {1, 2, 3}) runner.MutableInputs()->Tag("CLOCK").packets.push_back(frame(t));
  ASSERT_TRUE(runner.Run().ok());
  ASSERT_EQ(runner.Outputs().Tag("STREAM_ONE").packets.size(), 1u);
  ASSERT_EQ(runner.Outputs().Tag("STREAM_TWO").packets.size(), 1u);
  // The packet at 3 comes from the valid record, so the two dropped ones neither stop the graph
  // nor block later settings.
  EXPECT_EQ(runner.Outputs().Tag("STREAM_ONE").packets[0].Timestamp(), Timestamp(3));
  EXPECT_EQ(logs.count(mediapipe::ERROR, "dropped"), 2);
}

TEST(SettingsChannelSwitchCalculatorTest, ContractNamesTheMissingPort) {
  // Each entry leaves out one of the four ports and names the condition that must fail for it.
  const struct {
    const char* node;
    const char* text;
  } cases[] = {
      {"calculator: \"SettingsChannelSwitchCalculator\" input_stream: \"INPUT:c\" output_stream: \"STREAM_ONE:a\" "
       "output_stream: \"STREAM_TWO:b\"",
       "clock(cc).IsConnected()"},
      {"calculator: \"SettingsChannelSwitchCalculator\" input_stream: \"CLOCK:f\" output_stream: \"STREAM_ONE:a\" "
       "output_stream: \"STREAM_TWO:b\"",
       "velmora_config(cc).IsConnected()"},
      {"calculator: \"SettingsChannelSwitchCalculator\" input_stream: \"CLOCK:f\" input_stream: \"INPUT:c\" "
       "output_stream: \"STREAM_TWO:b\"",
       "output_one(cc).IsConnected()"},
      {"calculator: \"SettingsChannelSwitchCalculator\" input_stream: \"CLOCK:f\" input_stream: \"INPUT:c\" "
       "output_stream: \"STREAM_ONE:a\"",
       "output_two(cc).IsConnected()"},
  };
  for (const auto& c : cases) {
    CalculatorRunner runner(c.node);
    const absl::Status status = runner.Run();
    EXPECT_EQ(status.code(), absl::StatusCode::kInternal) << status;
    // The status code is the same for each missing port, so the quoted condition is what tells
    // them apart.
    EXPECT_NE(status.message().find(c.text), std::string::npos) << status;
  }
}

}  // namespace
}  // namespace velmora
