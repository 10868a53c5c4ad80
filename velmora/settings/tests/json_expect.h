// Helpers shared by the settings tests: reading a document and checking the
// exception a refused one raises.
#ifndef VELMORA_SETTINGS_TESTS_JSON_EXPECT_H_
#define VELMORA_SETTINGS_TESTS_JSON_EXPECT_H_

#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace velmora::settings::tests {

// One document the reader must refuse: the exception's id and its message
// after the "[json.exception.<kind>.<id>] " prefix.
struct Refusal {
  const char* document;
  int id;
  const char* message;
};

template <typename T>
void expect_refused(const Refusal& r) {
  SCOPED_TRACE(r.document);
  try {
    (void)nlohmann::json::parse(r.document).get<T>();
    ADD_FAILURE() << "the document was accepted";
  } catch (const nlohmann::json::exception& e) {
    EXPECT_EQ(e.id, r.id);
    const std::string what = e.what();
    const std::size_t end = what.find("] ");
    ASSERT_NE(end, std::string::npos) << what;
    EXPECT_EQ(what.substr(end + 2), r.message);
  }
}

// The written form of a default effects configuration.
inline constexpr const char* kDefaultEffectsText =
    R"({"brb":{"always_on":false,"enabled":false,"off_histeresis_max_ms":2000.0,"on_histeresis_max_ms":5000.0,)"
    R"("reset":false,"update_expected_size_interval_ms":5000.0},"enabled":true,)"
    R"("facemesh":{"material":0,"smoothing_color_variance":-1.0,"smoothing_radius":-1.0,"smoothing_strength":4,)"
    R"("texture_path":""},)"
    R"("postprocess":{"vignette":false,"vignette_inner_radius":0.25,"vignette_outer_radius":0.800000011920929},)"
    R"("preprocess":{"background_lut_path":"","background_path":"","blur_brightness":1.0,"blur_strength":2,)"
    R"("foreground_lut_path":"","lut_path":"","material":3,"rain_enabled":false,"rain_intensity":0.5,)"
    R"("scene_path":""},)"
    R"("render":{"MSAA":false,"depth":true,"enabled":true,"to_backbuffer":false},)"
    R"("scene":{"gltf_templates":[],"overlay_groups":[]},"subconfigs":{},"version":"2.0",)"
    R"("weather":{"canonical_name":"","sunrise":{"hour":0.0,"is_valid":false,"minute":0.0},)"
    R"("sunset":{"hour":0.0,"is_valid":false,"minute":0.0},)"
    R"("time_override":{"hour":0.0,"is_valid":false,"minute":0.0},"twilight_minutes":0.0,"weathers":[]}})";

}  // namespace velmora::settings::tests

#endif  // VELMORA_SETTINGS_TESTS_JSON_EXPECT_H_
