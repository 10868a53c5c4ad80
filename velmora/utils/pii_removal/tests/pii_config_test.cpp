/*
 * Checks the masking of a whole settings record. One helper writes user paths and a few other
 * values into an effects configuration and a second states how each must read afterwards, so the
 * two have to change together. The first test puts the filled configuration into two channels and
 * two levels of nesting; the other masks a default record.
 */
#include "velmora/utils/pii_removal/pii_config.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <string>

namespace velmora::utils::pii_removal {
namespace {

// Every path field set to a user path; a few other values changed so that
// the copy can be checked for them.
void fill(EffectsConfig& effects, const std::string& home) {
  effects.preprocess.lut_path = home + "/luts/warm.cube";
  effects.preprocess.foreground_lut_path = home + "/luts/fg.cube";
  effects.preprocess.background_lut_path = "";  // empty: redacted too
  effects.preprocess.background_path = home + "/Pictures/beach.png";
  // The dot belongs to a folder and the last component has none, so this path must come out as the
  // marker alone.
  effects.preprocess.scene_path = home + ".dir/scenes/forest";
  effects.preprocess.blur_strength = 7;
  effects.facemesh.texture_path = home + "/face.jpg";
  effects.scene.gltf_templates = {home + "/a.gltf", home + "/b.glb"};
  OverlayConfig overlay;
  // An id is not a path: it has to survive the masking even though it contains the same name as
  // the paths.
  overlay.unique_id = "anna-overlay";
  overlay.video_color = home + "/color.mp4";
  overlay.video_alpha = home + "/alpha.webm";
  effects.scene.overlay_groups = {overlay};
}

void expect_redacted(const EffectsConfig& effects) {
  EXPECT_EQ(effects.preprocess.lut_path, "{filepath}.cube");
  EXPECT_EQ(effects.preprocess.foreground_lut_path, "{filepath}.cube");
  EXPECT_EQ(effects.preprocess.background_lut_path, "{filepath}");
  EXPECT_EQ(effects.preprocess.background_path, "{filepath}.png");
  EXPECT_EQ(effects.preprocess.scene_path, "{filepath}");
  EXPECT_EQ(effects.preprocess.blur_strength, 7);
  EXPECT_EQ(effects.facemesh.texture_path, "{filepath}.jpg");
  EXPECT_EQ(effects.scene.gltf_templates, (std::vector<std::string>{"{filepath}.gltf", "{filepath}.glb"}));
  ASSERT_EQ(effects.scene.overlay_groups.size(), 1u);
  EXPECT_EQ(effects.scene.overlay_groups[0].unique_id, "anna-overlay");
  EXPECT_EQ(effects.scene.overlay_groups[0].video_color, "{filepath}.mp4");
  EXPECT_EQ(effects.scene.overlay_groups[0].video_alpha, "{filepath}.webm");
}

TEST(PiiConfig, RedactsEveryPathOfEveryChannelAndSubconfigAndCopiesTheRest) {
  VelmoraConfig config;
  ASSERT_GE(config.effects_config_channels.size(), 2u);
  config.gesture_mode = 0;
  config.render_fps = 12.5f;
  fill(config.effects_config_channels[0], "/home/anna");
  fill(config.effects_config_channels[1], "/home/anna");
  EffectsConfig nested;
  fill(nested, "/home/anna");
  EffectsConfig inner;
  fill(inner, "/home/anna");
  // These assignments copy, so the inner configuration must be in place before the nested one is
  // stored in the channel.
  nested.subconfigs["inner"] = inner;
  config.effects_config_channels[1].subconfigs["rain"] = nested;
  // Taken before the call, so that the comparison at the end would show masking that wrote into
  // its argument.
  const VelmoraConfig before = config;

  const VelmoraConfig redacted = remove_pii_from_config(config);

  EXPECT_EQ(redacted.gesture_mode, 0);
  EXPECT_EQ(redacted.render_fps, 12.5f);
  ASSERT_EQ(redacted.effects_config_channels.size(), config.effects_config_channels.size());
  // This expects the filled values in every channel, so a channel added to the record must be
  // filled above as well.
  for (const EffectsConfig& effects : redacted.effects_config_channels) expect_redacted(effects);
  const EffectsConfig& rain = redacted.effects_config_channels[1].subconfigs.at("rain");
  expect_redacted(rain);
  expect_redacted(rain.subconfigs.at("inner"));
  // The record itself is untouched, and no user text is left in the log form.
  EXPECT_EQ(config.effects_config_channels, before.effects_config_channels);
  // The slash in the search is needed: the overlay ids rightly keep the bare name, while a path
  // that escaped masking would have the slash after it.
  EXPECT_EQ(nlohmann::json(redacted).dump().find("anna/"), std::string::npos);
}

TEST(PiiConfig, DefaultRecordHasItsEmptyPathsRedacted) {
  const VelmoraConfig redacted = remove_pii_from_config(VelmoraConfig());
  for (const EffectsConfig& effects : redacted.effects_config_channels) {
    EXPECT_EQ(effects.preprocess.background_path, "{filepath}");
    EXPECT_EQ(effects.facemesh.texture_path, "{filepath}");
    // A list without paths stays empty; no marker is added for it.
    EXPECT_TRUE(effects.scene.gltf_templates.empty());
  }
}

}  // namespace
}  // namespace velmora::utils::pii_removal
