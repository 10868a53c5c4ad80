// One settings stream and 30 fps frames through the settings nodes of the
// main graph, one effects stream and its compositor subgraph's selectors.
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "deps/mediapipe/framework/calculator_runner.h"
#include "velmora/settings/settings.h"

namespace {

using mediapipe::GraphRunner;
using mediapipe::Packet;
using mediapipe::Timestamp;
using velmora::EffectsConfig;
using velmora::VelmoraConfig;

// Each settings record passes the streaming node, then the channel switch. Its first output goes
// through the weather switch and becomes stream_settings, which the enabled, path and compositor
// nodes read; the select node sees only the extracted path. settings_two leaves right after the
// channel switch, so the weather switch has no part in it. The weather and select nodes have no
// CLOCK input and depend on what the nodes before them send.
const char kGraph[] = R"pb(
  input_stream: "input_video"
  input_stream: "velmora_config"
  output_stream: "enabled"
  output_stream: "disabled"
  output_stream: "path"
  output_stream: "select"
  output_stream: "compositor"
  output_stream: "rebuild"
  output_stream: "settings_two"
  node {
    calculator: "VelmoraConfigStreamingCalculator"
    name: "StreamVelmoraConfig"
    input_stream: "CLOCK:input_video"
    input_stream: "VELMORA_CONFIG:velmora_config"
    output_stream: "OUTPUT:cached_config"
  }
  node {
    calculator: "SettingsChannelSwitchCalculator"
    name: "SettingsChannel"
    input_stream: "CLOCK:input_video"
    input_stream: "INPUT:cached_config"
    output_stream: "STREAM_ONE:settings_one"
    output_stream: "STREAM_TWO:settings_two"
  }
  node {
    calculator: "WeatherConfigSwitchCalculator"
    name: "WeatherFilter"
    input_stream: "VELMORA_CONFIG:settings_one"
    output_stream: "VELMORA_CONFIG:stream_settings"
  }
  node {
    calculator: "EffectsEnabledCalculator"
    input_stream: "CLOCK:input_video"
    input_stream: "VELMORA_CONFIG:stream_settings"
    output_stream: "ENABLED:enabled"
    output_stream: "DISABLED:disabled"
    options { [mediapipe.EffectsEnabledCalculatorOptions.ext] { flag: "stream" } }
  }
  node {
    calculator: "VelmoraPathExtractCalculator"
    input_stream: "CLOCK:input_video"
    input_stream: "VELMORA_CONFIG:stream_settings"
    output_stream: "PATH:path"
    options { [mediapipe.VelmoraPathExtractCalculatorOptions.ext] { binding: "background_path" } }
  }
  node {
    calculator: "VelmoraImageVideoSelectCalculator"
    name: "GetBackgroundSelect"
    input_stream: "PATH:path"
    output_stream: "SELECT:select"
  }
  node {
    calculator: "CompositorSelectCalculator"
    input_stream: "CLOCK:input_video"
    input_stream: "VELMORA_CONFIG:stream_settings"
    output_stream: "SELECTED_COMPOSITOR:compositor"
    output_stream: "REBUILD_COMPOSITOR:rebuild"
  }
)pb";

// Frame spacing in microseconds: 1000000 / 30, truncated. row() divides by it to turn timestamps
// back into frame numbers.
constexpr int64_t kFrameUs = 33333;

// Rain by day on channel 0 switches its background to a video.
VelmoraConfig rainy_day() {
  VelmoraConfig c;
  c.render_device = 1;
  EffectsConfig& e = c.effects_config_channels.at(0);
  e.preprocess.background_path = "C:\\media\\beach.jpg";
  e.weather.canonical_name = "rain";
  e.weather.sunrise = {6, 0, true};
  e.weather.sunset = {18, 0, true};
  // The overridden time 12 lies between 6 and 18, so the day rule below can match whatever the
  // hour of the test run.
  e.weather.time_override = {12, 0, true};
  velmora::WeatherSubconfig rule;
  rule.canonical_names = {"rain"};
  rule.day = true;
  rule.subconfig = "rainy";
  e.weather.weathers = {rule};
  // The key has to equal rule.subconfig. Its .mp4 path, not beach.jpg, is what the path output is
  // expected to carry, which shows that the weather switch acted before the path was extracted.
  e.subconfigs["rainy"].preprocess.background_path = "/media/rain.mp4";
  // A path of its own on channel 1 lets the test tell which channel reached settings_two.
  c.effects_config_channels.at(1).preprocess.background_path = "two.png";
  c.active_effects_config = 1;  // the channel switch gives stream one channel 0 whatever the record selects
  return c;
}

// Back to the GPU compositor, no background, stream one off.
VelmoraConfig plain_off() {
  // Everything except channel 0's enabled flag keeps the record's defaults; the test expects these
  // to give an empty path and compositor 0.
  VelmoraConfig c;
  c.effects_config_channels.at(0).enabled = false;
  return c;
}

// Prints one entry per packet, frame number then value, and picks the format from the packet's
// type, so one helper serves string, integer and boolean streams. An empty string leaves just "4:
// ". The division truncates: timestamps 99999 and 100004 both print as frame 3.
std::string row(GraphRunner& runner, const std::string& stream) {
  std::string out;
  for (const auto& p : runner.Output(stream).packets) {
    out += std::to_string(p.Timestamp().Value() / kFrameUs) + ":";
    if (p.ValidateAsType<std::string>().ok()) out += p.Get<std::string>();
    if (p.ValidateAsType<int32_t>().ok()) out += std::to_string(p.Get<int32_t>());
    if (p.ValidateAsType<bool>().ok()) out += p.Get<bool>() ? "T" : "F";
    out += " ";
  }
  return out;
}

TEST(EffectsSettingsGraphTest, SettingsReachEverySelectorAtFrameTimestamps) {
  std::map<std::string, std::vector<Packet>> inputs;
  inputs["velmora_config"].push_back(mediapipe::MakePacket<VelmoraConfig>(rainy_day()).At(Timestamp(0)));
  // Stamped 100004, just after frame 3 at 99999: frame 3 still uses the first record and frame 4
  // is the first to use this one.
  inputs["velmora_config"].push_back(mediapipe::MakePacket<VelmoraConfig>(plain_off()).At(Timestamp(3 * kFrameUs + 5)));
  // Frames start at 1, so the record at timestamp 0 is already there for the first of them.
  for (int i = 1; i <= 5; ++i) inputs["input_video"].push_back(mediapipe::MakePacket<int>(i).At(Timestamp(i * kFrameUs)));
  GraphRunner runner(kGraph);
  ASSERT_TRUE(runner.Run(inputs).ok());

  EXPECT_EQ(row(runner, "path"), "1:/media/rain.mp4 2:/media/rain.mp4 3:/media/rain.mp4 4: 5: ");
  // The video path gives 1 and the empty path gives 2, so an absent background still sends a
  // selection.
  EXPECT_EQ(row(runner, "select"), "1:1 2:1 3:1 4:2 5:2 ");
  EXPECT_EQ(row(runner, "compositor"), "1:1 2:1 3:1 4:0 5:0 ");
  // True only where the index differs from the one before: at frame 1 against the initial 0, and
  // at frame 4 when it returns from 1 to 0.
  EXPECT_EQ(row(runner, "rebuild"), "1:T 2:F 3:F 4:T 5:F ");
  // ENABLED and DISABLED take turns: each frame appears in exactly one of the two rows, and
  // neither stream carries a false.
  EXPECT_EQ(row(runner, "enabled"), "1:T 2:T 3:T ");
  EXPECT_EQ(row(runner, "disabled"), "4:T 5:T ");
  // Stream two gets channel 1 of each record, once, at the frame after it.
  const auto two = runner.Output("settings_two").packets;
  ASSERT_EQ(two.size(), 2u);
  EXPECT_EQ(two[0].Timestamp(), Timestamp(kFrameUs));
  EXPECT_EQ(two[0].Get<VelmoraConfig>().active_effects().preprocess.background_path, "two.png");
  EXPECT_EQ(two[1].Timestamp(), Timestamp(4 * kFrameUs));
}

}  // namespace
