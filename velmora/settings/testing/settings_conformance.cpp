/*
 * These helpers supply the typed suite with data and comparisons. The comparison goes from the
 * record to its channels and on into nested subconfigs, adding a trace at each step so that a
 * failure names its place. The sample record exercises that whole path, while the text and file
 * helpers produce input for the preset loaders.
 */
#include "velmora/settings/testing/settings_conformance.h"

#include <fstream>

#include <nlohmann/json.hpp>

namespace velmora {

// gtest finds this overload through the argument's namespace, so it must stay in velmora. The text
// is a single line, and invalid UTF-8 in a string is replaced, because the default handler would
// throw while a failure is being printed.
void PrintTo(const EffectsConfig& value, std::ostream* os) {
  *os << nlohmann::json(value).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

void PrintTo(const VelmoraConfig& value, std::ostream* os) {
  *os << nlohmann::json(value).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace velmora

namespace velmora::settings::testing {

namespace {

void expect_same_effects(const EffectsConfig& actual, const EffectsConfig& expected) {
  EXPECT_EQ(actual, expected);
  // Compared separately so that a version mismatch is reported under its own name.
  EXPECT_EQ(actual.version, expected.version);
  // A size mismatch must return here: the loop tests only the first iterator against its end, so
  // the second could run past its own.
  ASSERT_EQ(actual.subconfigs.size(), expected.subconfigs.size());
  for (auto a = actual.subconfigs.begin(), e = expected.subconfigs.begin(); a != actual.subconfigs.end(); ++a, ++e) {
    SCOPED_TRACE("subconfig " + a->first);
    // The recursion ends at a configuration without subconfigs, where the loop body does not run.
    expect_same_effects(a->second, e->second);
  }
}

}  // namespace

void expect_same_settings(const VelmoraConfig& actual, const VelmoraConfig& expected) {
  EXPECT_EQ(actual.gesture_mode, expected.gesture_mode);
  EXPECT_EQ(actual.mask_buffer, expected.mask_buffer);
  EXPECT_EQ(actual.model_quality, expected.model_quality);
  EXPECT_EQ(actual.zrk_device, expected.zrk_device);
  EXPECT_EQ(actual.render_device, expected.render_device);
  EXPECT_EQ(actual.skip_inference, expected.skip_inference);
  // Floats are compared exactly, which suits values that are copied rather than computed.
  EXPECT_EQ(actual.render_fps, expected.render_fps);
  EXPECT_EQ(actual.inference_fps, expected.inference_fps);
  EXPECT_EQ(actual.fps_overload_threshold, expected.fps_overload_threshold);
  EXPECT_EQ(actual.resolution_throttle, expected.resolution_throttle);
  EXPECT_EQ(actual.active_effects_config, expected.active_effects_config);
  // ASSERT leaves only this helper, so the calling test continues; it keeps the indexing below
  // within both channel lists.
  ASSERT_EQ(actual.effects_config_channels.size(), expected.effects_config_channels.size());
  for (std::size_t i = 0; i < actual.effects_config_channels.size(); ++i) {
    SCOPED_TRACE("channel " + std::to_string(i));
    expect_same_effects(actual.effects_config_channels[i], expected.effects_config_channels[i]);
  }
}

// A field left at its default would hide a copy that misses it, so a new field needs a different
// value here.
VelmoraConfig sample_settings() {
  VelmoraConfig c;
  // Zero is the distinguishing value here, as the suite expects a default of 1.
  c.gesture_mode = 0;
  c.mask_buffer = 2;
  c.model_quality = ModelQuality::kHigh;
  c.zrk_device = 3;
  c.render_device = 1;
  // Braced values are matched by position, so their order must follow the members of the type.
  c.skip_inference = {1, 0.5f, 300, 20, 25};
  c.render_fps = 24.0f;
  c.inference_fps = 12.5f;
  c.fps_overload_threshold = 0.6f;
  c.resolution_throttle = {true, 1500.0f, 0.5f, {640, 360}};
  // Makes active_effects() return the second channel, the one filled in most fully below.
  c.active_effects_config = 1;

  EffectsConfig& second = c.effects_config_channels[1];
  second.enabled = true;
  second.version = "2.1";
  second.preprocess.material = CompositeMaterial::VBR;
  second.preprocess.blur_strength = 4;
  second.preprocess.blur_brightness = 0.75f;
  second.preprocess.lut_path = "luts/warm.png";
  second.preprocess.foreground_lut_path = "luts/fg.png";
  second.preprocess.background_lut_path = "luts/bg.png";
  second.preprocess.background_path = "backgrounds/office.jpg";
  second.preprocess.rain_enabled = true;
  second.preprocess.rain_intensity = 0.9f;
  second.preprocess.scene_path = "scenes/room.gltf";
  second.postprocess = {true, 0.3f, 0.7f};
  second.facemesh = {3, "textures/face.png", 2, 5.5f, 0.125f};
  second.brb = {4000.0f, 1000.0f, 3000.0f, true, true, true};
  second.scene.gltf_templates = {"templates/a.gltf", "templates/b.gltf"};
  OverlayConfig overlay;
  overlay.unique_id = "confetti";
  overlay.video_color = "overlays/confetti.mp4";
  overlay.video_alpha = "overlays/confetti_alpha.mp4";
  overlay.loop = true;
  overlay.play_on_start = true;
  overlay.time_trigger = true;
  overlay.min_trigger_s = 10.0f;
  overlay.max_trigger_s = 20.0f;
  overlay.gesture_trigger = "thumbs_up";
  second.scene.overlay_groups = {overlay};
  second.render = {false, true, true, false};
  second.weather.canonical_name = "rain";
  second.weather.sunrise = {6.5f, 15.0f, true};
  second.weather.sunset = {20.0f, 45.0f, true};
  second.weather.time_override = {12.0f, 0.0f, true};
  second.weather.twilight_minutes = 30.0f;
  WeatherSubconfig rule;
  rule.canonical_names = {"rain", "drizzle"};
  rule.dawn = rule.day = rule.dusk = rule.night = true;
  // This name matches the key under which the rainy configuration is added below.
  rule.subconfig = "rainy";
  second.weather.weathers = {rule};
  EffectsConfig rainy;
  rainy.preprocess.rain_enabled = true;
  rainy.version = "1.0";
  EffectsConfig inner;
  inner.enabled = false;
  // The subconfig is copied in, so inner must be complete before it enters rainy, and rainy before
  // it enters the channel. The result is two levels of nesting.
  rainy.subconfigs.emplace("inner", inner);
  second.subconfigs.emplace("rainy", rainy);

  // The inactive channel is changed too, so that an update which copies only the active one is
  // noticed.
  c.effects_config_channels[0].enabled = false;
  c.effects_config_channels[0].preprocess.material = CompositeMaterial::FOREGROUND;
  return c;
}

bool write_text_file(const std::string& path, std::string_view text) {
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  // If the open failed, this write does nothing and the stream state yields false. The explicit
  // length means the view needs no terminating null.
  file.write(text.data(), static_cast<std::streamsize>(text.size()));
  return static_cast<bool>(file);
}

std::string nested_subconfigs_preset(int levels) {
  std::string text = "{}";
  // Builds from the inside out: 0 levels give {}, and 1 level gives {"subconfigs": {"level": {}}}.
  // Each round wraps the previous text in two more objects.
  for (int i = 0; i < levels; ++i) text = R"({"subconfigs": {"level": )" + text + "}}";
  return text;
}

}  // namespace velmora::settings::testing
