// The settings model of the effects engine: the processor settings record
// (VelmoraConfig), the per-stream effects configuration (EffectsConfig) with its
// sections, and their JSON conversions.
//
// All types are plain values. The JSON reader and writer of each type are the
// conversions nlohmann json uses for it (`json j = config;`,
// `j.get<VelmoraConfig>()`); include <nlohmann/json.hpp> where you convert.
//
// Text from outside (a settings file, a preset) is parsed with
// parlune::json::parse (platform/checked_parse.h), which refuses a document
// nested deeper than any settings document before the recursive steps of the
// reads below can overflow the stack.
//
// Reading a document: key by key, every key the document leaves out takes the
// default of a freshly built value, unknown keys are ignored, and a value of the
// wrong type fails the whole read with the JSON library's exception
// (nlohmann::json::exception). A failed read leaves the target untouched.
// Beyond the plain type rules a read refuses:
//   - a settings document with fewer than two effects configurations, or whose
//     active index is not below the number it brings (out_of_range 401);
//   - "subconfigs" nested more than kMaxSubconfigDepth levels (other_error 501);
//   - a floating value that does not fit the field: a 32-bit float field takes
//     only finite values within float range, an integer field only values whose
//     truncation fits a 64-bit integer (out_of_range 406).
// So every holder of a record read from outside can rely on at least two
// configurations and a valid active index.
//
// Writing: every key, always; nlohmann keeps object keys in ascending byte
// order; floats are widened to double (0.8f is written as 0.800000011920929).
//
// Thread safety: none of these types locks anything; callers serialise access
// to one value. The mutex of an EffectsConfig is carried for its users and is
// never locked here.
#ifndef VELMORA_SETTINGS_SETTINGS_H_
#define VELMORA_SETTINGS_SETTINGS_H_

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace velmora::settings {
class VelmoraSettings;
}  // namespace velmora::settings

namespace velmora {

// Quality of the segmentation model; also the index of the graph's
// "selected_quality" input.
enum class ModelQuality : std::int32_t { kLow = 0, kMed = 1, kHigh = 2 };

// "kLow", "kMed", "kHigh"; "" for any other value.
const char* model_quality_name(ModelQuality quality);
// The value of one of the three names (case-sensitive), else nullopt.
std::optional<ModelQuality> model_quality_from_name(std::string_view name);

// How person and background are composited.
enum class CompositeMaterial : std::int32_t {
  VBR = 0,          // background replaced by the background image or video
  BLUR = 1,         // background blurred
  FOREGROUND = 2,   // person cut out
  PASSTHROUGH = 3,  // picture unchanged
};

// "VBR", "BLUR", "FOREGROUND", "PASSTHROUGH"; "" for any other value.
const char* composite_material_name(CompositeMaterial material);

// The material of the face meshes, as FacemeshConfig::material holds it. The
// field is a plain 32-bit integer, which keeps any value; these are the values
// its readers know.
enum class FacemeshMaterial : std::int32_t {
  NONE = 0,         // no face mesh drawn
  PASSTHROUGH = 1,  // the picture as it is under the mesh
  TEXTURED = 2,     // the mesh with the texture of texture_path
  SMOOTHING = 3,    // face smoothing
};

// Enumerations other than these carry no names: they are plain 32-bit
// integers whose meaning belongs to their consumers, and any value is kept.

// ---------------------------------------------------------------------------
// Effects configuration sections. Equality is field by field.

// JSON key "preprocess".
struct BackgroundConfig {
  CompositeMaterial material = CompositeMaterial::PASSTHROUGH;
  std::int32_t blur_strength = 2;
  float blur_brightness = 1.0f;
  std::string lut_path;
  std::string foreground_lut_path;
  std::string background_lut_path;
  std::string background_path;
  bool rain_enabled = false;
  float rain_intensity = 0.5f;
  std::string scene_path;

  bool operator==(const BackgroundConfig&) const = default;
};

// JSON key "postprocess".
struct VignetteConfig {
  bool vignette = false;
  float vignette_inner_radius = 0.25f;
  float vignette_outer_radius = 0.8f;

  bool operator==(const VignetteConfig&) const = default;
};

// JSON key "facemesh". A negative radius or colour variance lets the renderer
// derive both from the strength.
struct FacemeshConfig {
  std::int32_t material = 0;  // a FacemeshMaterial: 0 none, 1 passthrough, 2 textured mesh, 3 smoothing
  std::string texture_path;
  std::int32_t smoothing_strength = 4;
  float smoothing_radius = -1.0f;
  float smoothing_color_variance = -1.0f;

  bool operator==(const FacemeshConfig&) const = default;
};

// JSON key "brb": the be-right-back detection. The keys keep their historic
// spelling: "on_histeresis_max_ms", "off_histeresis_max_ms".
struct HysteresisConfig {
  float on_histeresis_max_ms = 5000.0f;
  float off_histeresis_max_ms = 2000.0f;
  float update_expected_size_interval_ms = 5000.0f;
  bool always_on = false;
  bool enabled = false;
  bool reset = false;

  bool operator==(const HysteresisConfig&) const = default;
};

// One element of "overlay_groups".
struct OverlayConfig {
  std::string unique_id;
  std::string video_color;
  std::string video_alpha;
  bool loop = false;
  bool play_on_start = false;
  bool time_trigger = false;
  float min_trigger_s = 120.0f;
  float max_trigger_s = 600.0f;
  std::string gesture_trigger;

  bool operator==(const OverlayConfig&) const = default;
};

// JSON key "scene".
struct SceneConfig {
  std::vector<std::string> gltf_templates;
  std::vector<OverlayConfig> overlay_groups;

  bool operator==(const SceneConfig&) const = default;
};

// JSON key "render".
struct RenderConfig {
  bool depth = true;
  bool MSAA = false;
  bool to_backbuffer = false;
  bool enabled = true;

  bool operator==(const RenderConfig&) const = default;
};

// A time of day; hour and minute are floats in memory and in JSON.
struct TimeOfDay {
  float hour = 0.0f;
  float minute = 0.0f;
  bool is_valid = false;

  bool operator==(const TimeOfDay&) const = default;
};

// One rule of "weathers": while it applies, the named entry of `subconfigs`
// replaces the stream's configuration.
struct WeatherSubconfig {
  std::vector<std::string> canonical_names;
  bool dawn = false;
  bool day = false;
  bool dusk = false;
  bool night = false;
  std::string subconfig;

  bool operator==(const WeatherSubconfig&) const = default;
};

// JSON key "weather".
struct WeatherConfig {
  std::string canonical_name;  // empty switches the weather rules off
  TimeOfDay sunrise;
  TimeOfDay sunset;
  TimeOfDay time_override;  // used instead of the local clock when valid
  float twilight_minutes = 0.0f;
  std::vector<WeatherSubconfig> weathers;

  bool operator==(const WeatherConfig&) const = default;
};

// ---------------------------------------------------------------------------
// What one output stream draws; also, alone, an effects preset document.
//
// Copying (construction and assignment) copies every field and shares the
// source's mutex handle; moving moves the handle. A default-constructed value
// has a mutex of its own.
struct EffectsConfig {
  // Deepest nesting of `subconfigs` a document may bring: the entries of a
  // configuration read from outside are at most this many levels below it.
  static constexpr int kMaxSubconfigDepth = 8;

  bool enabled = true;
  BackgroundConfig preprocess;
  VignetteConfig postprocess;
  FacemeshConfig facemesh;
  HysteresisConfig brb;
  SceneConfig scene;
  RenderConfig render;
  WeatherConfig weather;
  std::map<std::string, EffectsConfig> subconfigs;  // ordered by name
  std::string version = "2.0";
  std::shared_ptr<std::recursive_mutex> mutex = std::make_shared<std::recursive_mutex>();

  // Equal when every field but `version` and `mutex` is equal; `subconfigs`
  // compare entry by entry in name order, recursively.
  friend bool operator==(const EffectsConfig& a, const EffectsConfig& b);
};

// ---------------------------------------------------------------------------
// Processor settings record sections.

// JSON key "skip_inference": when inference may be skipped on still frames.
struct SkipInferenceConfig {
  std::int32_t skip_static_frame = 0;  // 1: infer every frame
  float skip_inference_iou_threshold = 0.985f;
  std::uint16_t max_skip_duration_ms = 150;
  std::uint16_t min_skip_duration_ms = 0;
  std::uint16_t skip_time_increment_ms = 50;

  bool operator==(const SkipInferenceConfig&) const = default;
};

// JSON key "resolution_throttle": lowering of the processing resolution under
// overload. "minimum_resolution" is an array [width, height].
struct ResolutionThrottleConfig {
  bool enabled = false;
  float overload_duration_ms = 2000.0f;
  float downscale_factor = 0.8f;
  std::pair<std::int32_t, std::int32_t> minimum_resolution{320, 180};

  bool operator==(const ResolutionThrottleConfig&) const = default;
};

// The one record of every processor setting. `owner` is the settings object
// that holds the record; it is never read or written as JSON.
//
// Copy construction copies every field, the owner link included; copy and move
// assignment copy every field but the owner link, which the target keeps.
struct VelmoraConfig {
  std::weak_ptr<settings::VelmoraSettings> owner;
  std::int32_t gesture_mode = 1;
  std::int32_t mask_buffer = 0;
  ModelQuality model_quality = ModelQuality::kMed;
  std::int32_t zrk_device = 0;  // 1 CPU, 2 GPU, 3 NPU; others: the node decides
  std::int32_t render_device = 0;
  SkipInferenceConfig skip_inference;
  float render_fps = 30.0f;
  float inference_fps = 30.0f;
  float fps_overload_threshold = 0.8f;
  ResolutionThrottleConfig resolution_throttle;
  std::uint16_t active_effects_config = 0;
  // Entry 0 drives stream 0 ("cmp1"), entry 1 stream 1 ("cmp2"). By default
  // two default configurations, the second disabled.
  std::vector<EffectsConfig> effects_config_channels;

  VelmoraConfig();
  explicit VelmoraConfig(std::weak_ptr<settings::VelmoraSettings> owner_link);
  VelmoraConfig(const VelmoraConfig& other) = default;
  VelmoraConfig(VelmoraConfig&& other) noexcept = default;
  VelmoraConfig& operator=(const VelmoraConfig& other);
  VelmoraConfig& operator=(VelmoraConfig&& other) noexcept;
  ~VelmoraConfig() = default;

  // The configuration at `active_effects_config`.
  // REQUIRES: active_effects_config < effects_config_channels.size(); throws
  // std::out_of_range otherwise (never reads outside the list).
  EffectsConfig& active_effects();
  const EffectsConfig& active_effects() const;

  // The configuration of `stream_id`, for modification.
  // REQUIRES: stream_id < effects_config_channels.size(); throws
  // std::out_of_range otherwise.
  EffectsConfig& effects_for_stream(std::uint16_t stream_id);

  // REQUIRES: channel < effects_config_channels.size(); throws
  // std::out_of_range otherwise and keeps the current index.
  void set_active_effects_config(std::uint16_t channel);

  // True when the record has at least two configurations and its active index
  // is below their number: what every record read from outside satisfies.
  bool has_valid_channels() const;

  // Replaces every setting but the owner link with those of `other`, then lets
  // the owner apply them through its set_gesture_mode and returns that result.
  // Returns velmora_errc::kSettingsUnavailable and changes nothing when the
  // owner is gone, and kStreamOutOfRange when `other` lacks valid channels.
  std::error_code apply_settings(const VelmoraConfig& other);
};

// The default list of effects configurations: two defaults, the second
// disabled.
std::vector<EffectsConfig> default_effects_channels();

// JSON conversions (nlohmann json's hooks for these types).
void to_json(nlohmann::json& j, const BackgroundConfig& value);
void from_json(const nlohmann::json& j, BackgroundConfig& value);
void to_json(nlohmann::json& j, const VignetteConfig& value);
void from_json(const nlohmann::json& j, VignetteConfig& value);
void to_json(nlohmann::json& j, const FacemeshConfig& value);
void from_json(const nlohmann::json& j, FacemeshConfig& value);
void to_json(nlohmann::json& j, const HysteresisConfig& value);
void from_json(const nlohmann::json& j, HysteresisConfig& value);
void to_json(nlohmann::json& j, const OverlayConfig& value);
void from_json(const nlohmann::json& j, OverlayConfig& value);
void to_json(nlohmann::json& j, const SceneConfig& value);
void from_json(const nlohmann::json& j, SceneConfig& value);
void to_json(nlohmann::json& j, const RenderConfig& value);
void from_json(const nlohmann::json& j, RenderConfig& value);
void to_json(nlohmann::json& j, const TimeOfDay& value);
void from_json(const nlohmann::json& j, TimeOfDay& value);
void to_json(nlohmann::json& j, const WeatherSubconfig& value);
void from_json(const nlohmann::json& j, WeatherSubconfig& value);
void to_json(nlohmann::json& j, const WeatherConfig& value);
void from_json(const nlohmann::json& j, WeatherConfig& value);
// Reading keeps the target's mutex handle.
void to_json(nlohmann::json& j, const EffectsConfig& value);
void from_json(const nlohmann::json& j, EffectsConfig& value);
void to_json(nlohmann::json& j, const SkipInferenceConfig& value);
void from_json(const nlohmann::json& j, SkipInferenceConfig& value);
void to_json(nlohmann::json& j, const ResolutionThrottleConfig& value);
void from_json(const nlohmann::json& j, ResolutionThrottleConfig& value);
// Reading keeps the target's owner link.
void to_json(nlohmann::json& j, const VelmoraConfig& value);
void from_json(const nlohmann::json& j, VelmoraConfig& value);

}  // namespace velmora

#endif  // VELMORA_SETTINGS_SETTINGS_H_
