// The conformance suite of VelmoraSettings: the typed tests every
// implementation of the interface must pass.
//
// To run it against an implementation, write a harness type and instantiate
// the suite with it in a test source:
//
//   struct MyHarness {
//     MyHarness();                           // a fresh object at default
//                                            // settings, ready to apply
//     velmora::settings::VelmoraSettings& settings();
//     // Every record that reached the far side (sent, pushed into a graph,
//     // stored) since construction, oldest first.
//     std::vector<velmora::VelmoraConfig> applied();
//     static velmora::settings::testing::SettingsBehaviour behaviour();
//   };
//   namespace velmora::settings::testing {  // the macro needs the suite's namespace
//   using MyHarnesses = ::testing::Types<MyHarness>;
//   INSTANTIATE_TYPED_TEST_SUITE_P(Mine, VelmoraSettingsConformance, MyHarnesses);
//   }
//
// Link the test with velmora_settings_testing.
//
// The harness's applied() may include records applied during construction;
// the suite only looks at what each call adds.
#ifndef VELMORA_SETTINGS_TESTING_SETTINGS_CONFORMANCE_H_
#define VELMORA_SETTINGS_TESTING_SETTINGS_CONFORMANCE_H_

#include <cstdint>
#include <functional>
#include <ostream>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include <gtest/gtest.h>

#include "velmora/settings/settings.h"
#include "testkit/temp_dir/temp_dir.h"
#include "velmora/settings/velmora_settings.h"

namespace velmora {
// Readable failure output: the value as its JSON text.
void PrintTo(const EffectsConfig& value, std::ostream* os);
void PrintTo(const VelmoraConfig& value, std::ostream* os);
}  // namespace velmora

namespace velmora::settings::testing {

// Where an implementation departs from the common contract.
struct SettingsBehaviour {
  // true: set_model_quality writes the record and applies it; false: it hands
  // the value on by another road and leaves the record (and what is applied)
  // unchanged.
  bool model_quality_in_record = true;
  // Whether set_skip_frame applies the record after writing it.
  bool skip_frame_applies = true;
  // Whether set_effects_stream applies the record after selecting the channel.
  bool effects_stream_applies = true;
  // Expected errors; a default (empty) code accepts any error.
  std::error_code preset_parse_error;  // a preset text or file that is not JSON
  std::error_code index_error;         // a channel or stream index out of range
  std::error_code missing_image_error; // set_background_image(nullptr)
};

// Compares every field of two records (the owner link aside), the effects
// configurations with their versions, with gtest expectations.
void expect_same_settings(const VelmoraConfig& actual, const VelmoraConfig& expected);

// A record in which every field differs from its default, with valid channels
// (two, the second active, one with subconfigs and lists).
VelmoraConfig sample_settings();

// Writes `text` to `path`; returns false when it cannot.
bool write_text_file(const std::string& path, std::string_view text);

// An effects-configuration document whose "subconfigs" nest `levels` deep.
std::string nested_subconfigs_preset(int levels);

template <typename Harness>
class VelmoraSettingsConformance : public ::testing::Test {
 protected:
  VelmoraSettings& settings() { return harness_.settings(); }
  VelmoraConfig& record() { return harness_.settings().get_config(); }
  std::size_t applied_count() { return harness_.applied().size(); }
  VelmoraConfig last_applied() {
    std::vector<VelmoraConfig> all = harness_.applied();
    if (all.empty()) {
      ADD_FAILURE() << "nothing was applied";
      return VelmoraConfig();
    }
    return all.back();
  }
  static SettingsBehaviour behaviour() { return Harness::behaviour(); }

  static void expect_error(std::error_code actual, std::error_code expected) {
    EXPECT_TRUE(actual) << "the call succeeded";
    if (expected) {
      EXPECT_EQ(actual, expected) << actual.message();
    }
  }

  // Runs `call`, expecting it to succeed, to leave the record as `expected`
  // and, when `applies`, to apply exactly once a record equal to `expected`.
  void expect_write(const std::function<std::error_code(VelmoraSettings&)>& call, const VelmoraConfig& expected,
                    bool applies) {
    const std::size_t before = applied_count();
    EXPECT_FALSE(call(settings())) << "the call failed";
    expect_same_settings(record(), expected);
    if (applies) {
      ASSERT_EQ(applied_count(), before + 1);
      expect_same_settings(last_applied(), expected);
    } else {
      EXPECT_EQ(applied_count(), before);
    }
  }

  // Runs `call`, expecting `error`, no change and nothing applied.
  void expect_refused(const std::function<std::error_code(VelmoraSettings&)>& call, std::error_code error) {
    const VelmoraConfig before = record();
    const std::size_t count = applied_count();
    expect_error(call(settings()), error);
    expect_same_settings(record(), before);
    EXPECT_EQ(applied_count(), count);
  }

  Harness harness_;
};

TYPED_TEST_SUITE_P(VelmoraSettingsConformance);

TYPED_TEST_P(VelmoraSettingsConformance, StartsAtDefaults) {
  VelmoraSettings& s = this->settings();
  EXPECT_EQ(s.get_gesture_mode(), 1);
  EXPECT_EQ(s.get_vbr_mode(), 3);
  EXPECT_EQ(s.get_zrk_device(), 0);
  EXPECT_EQ(s.get_render_device(), 0);
  EXPECT_EQ(s.get_model_quality(), 1);
  expect_same_settings(s.get_config(), VelmoraConfig());
}

TYPED_TEST_P(VelmoraSettingsConformance, GettersHaveNoEffect) {
  VelmoraSettings& s = this->settings();
  const VelmoraConfig before = this->record();
  const std::size_t count = this->applied_count();
  (void)s.get_gesture_mode();
  (void)s.get_vbr_mode();
  (void)s.get_zrk_device();
  (void)s.get_render_device();
  (void)s.get_model_quality();
  (void)s.get_effects_config();
  (void)s.get_config();
  expect_same_settings(this->record(), before);
  EXPECT_EQ(this->applied_count(), count);
}

TYPED_TEST_P(VelmoraSettingsConformance, SettersWriteTheirFieldAndApply) {
  using Call = std::function<std::error_code(VelmoraSettings&)>;
  using Change = std::function<void(VelmoraConfig&)>;
  const SettingsBehaviour b = TestFixture::behaviour();
  struct Case {
    const char* name;
    Call call;
    Change change;  // what the call does to the record
    bool applies;
  };
  const Case cases[] = {
      {"set_gesture_mode", [](VelmoraSettings& s) { return s.set_gesture_mode(0); },
       [](VelmoraConfig& c) { c.gesture_mode = 0; }, true},
      {"set_vbr_mode", [](VelmoraSettings& s) { return s.set_vbr_mode(1); },
       [](VelmoraConfig& c) { c.active_effects().preprocess.material = CompositeMaterial::BLUR; }, true},
      {"set_blur_strength", [](VelmoraSettings& s) { return s.set_blur_strength(4); },
       [](VelmoraConfig& c) { c.active_effects().preprocess.blur_strength = 4; }, true},
      {"set_background_path", [](VelmoraSettings& s) { return s.set_background_path("/srv/backgrounds/beach.png"); },
       [](VelmoraConfig& c) { c.active_effects().preprocess.background_path = "/srv/backgrounds/beach.png"; },
       true},
      {"set_model_quality", [](VelmoraSettings& s) { return s.set_model_quality(2); },
       [&b](VelmoraConfig& c) {
         if (b.model_quality_in_record) c.model_quality = ModelQuality::kHigh;
       },
       b.model_quality_in_record},
      {"set_skip_frame", [](VelmoraSettings& s) { return s.set_skip_frame(1); },
       [](VelmoraConfig& c) { c.skip_inference.skip_static_frame = 1; }, b.skip_frame_applies},
      {"set_mask_buffer", [](VelmoraSettings& s) { return s.set_mask_buffer(1); },
       [](VelmoraConfig& c) { c.mask_buffer = 1; }, true},
      {"set_inference_fps", [](VelmoraSettings& s) { return s.set_inference_fps(15.5f); },
       [](VelmoraConfig& c) { c.inference_fps = 15.5f; }, true},
      {"set_render_fps", [](VelmoraSettings& s) { return s.set_render_fps(24.0f); },
       [](VelmoraConfig& c) { c.render_fps = 24.0f; }, true},
      {"set_zrk_device", [](VelmoraSettings& s) { return s.set_zrk_device(2); },
       [](VelmoraConfig& c) { c.zrk_device = 2; }, true},
      {"set_render_device", [](VelmoraSettings& s) { return s.set_render_device(1); },
       [](VelmoraConfig& c) { c.render_device = 1; }, true},
      {"enable_effect_stream", [](VelmoraSettings& s) { return s.enable_effect_stream(1, true); },
       [](VelmoraConfig& c) { c.effects_config_channels[1].enabled = true; }, true},
      {"enable_render_for_stream", [](VelmoraSettings& s) { return s.enable_render_for_stream(0, false); },
       [](VelmoraConfig& c) { c.effects_config_channels[0].render.enabled = false; }, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    VelmoraConfig expected = this->record();
    c.change(expected);
    this->expect_write(c.call, expected, c.applies);
  }
  VelmoraSettings& s = this->settings();
  EXPECT_EQ(s.get_gesture_mode(), 0);
  EXPECT_EQ(s.get_vbr_mode(), 1);
  EXPECT_EQ(s.get_zrk_device(), 2);
  EXPECT_EQ(s.get_render_device(), 1);
  EXPECT_EQ(s.get_model_quality(), b.model_quality_in_record ? 2 : 1);
}

TYPED_TEST_P(VelmoraSettingsConformance, VbrModeReadsBackFromTheActiveConfiguration) {
  VelmoraSettings& s = this->settings();
  ASSERT_FALSE(s.set_vbr_mode(1));
  EXPECT_EQ(s.get_vbr_mode(), 1);
  EXPECT_EQ(s.get_config().active_effects().preprocess.material, CompositeMaterial::BLUR);
  EXPECT_EQ(&s.get_effects_config(), &s.get_config().active_effects());
}

TYPED_TEST_P(VelmoraSettingsConformance, EditsInPlaceApplyOnlyOnUpdateEffects) {
  VelmoraSettings& s = this->settings();
  const std::size_t count = this->applied_count();
  s.get_effects_config().postprocess.vignette = true;
  EXPECT_EQ(this->applied_count(), count);
  ASSERT_FALSE(s.update_effects());
  ASSERT_EQ(this->applied_count(), count + 1);
  EXPECT_TRUE(this->last_applied().active_effects().postprocess.vignette);
}

TYPED_TEST_P(VelmoraSettingsConformance, EffectsStreamSelectsTheChannelSettersEdit) {
  VelmoraSettings& s = this->settings();
  VelmoraConfig expected = this->record();
  expected.active_effects_config = 1;
  this->expect_write([](VelmoraSettings& v) { return v.set_effects_stream(1); }, expected,
                     TestFixture::behaviour().effects_stream_applies);
  ASSERT_FALSE(s.set_blur_strength(4));
  EXPECT_EQ(this->record().effects_config_channels[1].preprocess.blur_strength, 4);
  EXPECT_EQ(this->record().effects_config_channels[0].preprocess.blur_strength, 2);
  EXPECT_EQ(this->last_applied().effects_config_channels[1].preprocess.blur_strength, 4);
  EXPECT_EQ(s.get_vbr_mode(), 3);
  ASSERT_FALSE(s.set_effects_stream(0));
  EXPECT_EQ(this->record().active_effects_config, 0);
}

TYPED_TEST_P(VelmoraSettingsConformance, ChannelIndexBeyondTheChannelsIsRefused) {
  const std::error_code error = TestFixture::behaviour().index_error;
  for (const std::uint16_t index : {std::uint16_t{2}, std::uint16_t{7}, std::uint16_t{65535}}) {
    SCOPED_TRACE(index);
    this->expect_refused([index](VelmoraSettings& s) { return s.set_effects_stream(index); }, error);
    this->expect_refused([index](VelmoraSettings& s) { return s.enable_effect_stream(index, false); }, error);
    this->expect_refused([index](VelmoraSettings& s) { return s.enable_render_for_stream(index, false); }, error);
  }
}

TYPED_TEST_P(VelmoraSettingsConformance, PresetResetsEverySectionItLeavesOut) {
  VelmoraSettings& s = this->settings();
  ASSERT_FALSE(s.set_gesture_mode(0));
  ASSERT_FALSE(s.set_vbr_mode(0));
  ASSERT_FALSE(s.set_background_path("/srv/backgrounds/beach.png"));
  ASSERT_FALSE(s.enable_render_for_stream(1, false));
  EffectsConfig& active = s.get_effects_config();
  active.postprocess.vignette = true;
  active.facemesh.material = 3;
  active.enabled = false;
  ASSERT_FALSE(s.update_effects());

  VelmoraConfig expected = this->record();
  EffectsConfig preset;
  preset.preprocess.blur_strength = 4;
  expected.active_effects() = preset;
  this->expect_write([](VelmoraSettings& v) { return v.load_preset_from_json(R"({"preprocess": {"blur_strength": 4}})"); },
                     expected, true);
  EXPECT_EQ(s.get_vbr_mode(), 3);
  EXPECT_EQ(s.get_gesture_mode(), 0);
}

TYPED_TEST_P(VelmoraSettingsConformance, PresetThatDoesNotParseIsRefused) {
  const std::error_code error = TestFixture::behaviour().preset_parse_error;
  for (const char* text : {"{", "not json", R"({"preprocess": })", R"({"enabled": true} trailing)"}) {
    SCOPED_TRACE(text);
    this->expect_refused([text](VelmoraSettings& s) { return s.load_preset_from_json(text); }, error);
  }
  // Nested past any settings document (in a key the reader would ignore):
  // refused as a whole before it is read.
  const std::string deep = R"({"enabled": false, "unknown": )" + std::string(100000, '[') +
                           std::string(100000, ']') + "}";
  this->expect_refused([&deep](VelmoraSettings& s) { return s.load_preset_from_json(deep); }, error);
  // Empty input is refused too; implementations may give it its own code.
  this->expect_refused([](VelmoraSettings& s) { return s.load_preset_from_json(""); }, {});
}

TYPED_TEST_P(VelmoraSettingsConformance, PresetWithAWrongValueLeavesTheSettingsUsable) {
  VelmoraSettings& s = this->settings();
  const std::string deep = nested_subconfigs_preset(EffectsConfig::kMaxSubconfigDepth + 1);
  const std::string presets[] = {
      R"({"preprocess": {"material": true}})",
      R"({"preprocess": 5})",
      R"([])",
      R"({"subconfigs": []})",
      R"({"scene": {"overlay_groups": [{"max_trigger_s": "long"}]}})",
      R"({"postprocess": {"vignette_inner_radius": null}})",
      deep,
  };
  for (const std::string& text : presets) {
    SCOPED_TRACE(text);
    const std::size_t count = this->applied_count();
    EXPECT_TRUE(s.load_preset_from_json(text));
    EXPECT_EQ(this->applied_count(), count);
    ASSERT_TRUE(this->record().has_valid_channels());
    EXPECT_FALSE(s.set_blur_strength(1));
    EXPECT_EQ(this->record().active_effects().preprocess.blur_strength, 1);
  }
}

TYPED_TEST_P(VelmoraSettingsConformance, PresetFromFile) {
  const testkit::TempDir dir("velmora_settings");
  const std::string path = (dir.path() / "preset.json").string();
  ASSERT_TRUE(write_text_file(path, R"({"postprocess": {"vignette": true}, "render": {"MSAA": true}})"));
  VelmoraConfig expected = this->record();
  EffectsConfig preset;
  preset.postprocess.vignette = true;
  preset.render.MSAA = true;
  expected.active_effects() = preset;
  this->expect_write([&path](VelmoraSettings& v) { return v.load_preset_from_file(path); }, expected, true);

  this->expect_refused([&path](VelmoraSettings& v) { return v.load_preset_from_file(path + ".missing"); }, {});
  const std::string broken = (dir.path() / "broken.json").string();
  ASSERT_TRUE(write_text_file(broken, R"({"postprocess": )"));
  this->expect_refused([&broken](VelmoraSettings& v) { return v.load_preset_from_file(broken); },
                       TestFixture::behaviour().preset_parse_error);
}

TYPED_TEST_P(VelmoraSettingsConformance, UpdateAllSettingsReplacesEveryField) {
  VelmoraSettings& s = this->settings();
  const VelmoraConfig target = sample_settings();
  const auto owner_before = this->record().owner;
  ASSERT_FALSE(s.update_all_settings(target));
  expect_same_settings(this->record(), target);
  const auto& owner_after = this->record().owner;
  EXPECT_FALSE(owner_before.owner_before(owner_after) || owner_after.owner_before(owner_before))
      << "the record's owner link changed";
  expect_same_settings(this->last_applied(), target);
  EXPECT_EQ(s.get_gesture_mode(), target.gesture_mode);
  EXPECT_EQ(s.get_zrk_device(), target.zrk_device);
  EXPECT_EQ(s.get_render_device(), target.render_device);
  EXPECT_EQ(s.get_model_quality(), static_cast<std::int32_t>(target.model_quality));
  EXPECT_EQ(s.get_vbr_mode(), static_cast<std::int32_t>(target.active_effects().preprocess.material));
  EXPECT_EQ(&s.get_effects_config(), &this->record().effects_config_channels[target.active_effects_config]);
}

TYPED_TEST_P(VelmoraSettingsConformance, MissingBackgroundImageIsRefused) {
  this->expect_refused([](VelmoraSettings& s) { return s.set_background_image(nullptr); },
                       TestFixture::behaviour().missing_image_error);
}

REGISTER_TYPED_TEST_SUITE_P(VelmoraSettingsConformance, StartsAtDefaults, GettersHaveNoEffect,
                            SettersWriteTheirFieldAndApply, VbrModeReadsBackFromTheActiveConfiguration,
                            EditsInPlaceApplyOnlyOnUpdateEffects, EffectsStreamSelectsTheChannelSettersEdit,
                            ChannelIndexBeyondTheChannelsIsRefused, PresetResetsEverySectionItLeavesOut,
                            PresetThatDoesNotParseIsRefused, PresetWithAWrongValueLeavesTheSettingsUsable,
                            PresetFromFile, UpdateAllSettingsReplacesEveryField, MissingBackgroundImageIsRefused);

}  // namespace velmora::settings::testing

#endif  // VELMORA_SETTINGS_TESTING_SETTINGS_CONFORMANCE_H_
