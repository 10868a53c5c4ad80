#include "velmora/settings/settings.h"

#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>

#include "velmora/settings/velmora_settings.h"
#include "velmora_comms/comms/velmora_error.h"

namespace velmora {

using nlohmann::json;

namespace {

// Error codes of the velmora error category used here.
constexpr int kSettingsUnavailable = 1026;
constexpr int kStreamOutOfRange = 1033;

// ---------------------------------------------------------------------------
// Number conversions.
//
// The library's own conversions give the accept and refuse rules we want
// (integers, floating numbers and, except for enumerations, booleans), but
// they cast a floating number straight to the target type, which is undefined
// when the value does not fit. Floating numbers are therefore truncated
// through a 64-bit integer first (70000.9 keeps the low 16 bits of 70000);
// values no 64-bit integer can hold are refused.

[[noreturn]] void refuse_number(const json& j, const char* target) {
  std::string text = j.dump();
  throw json::out_of_range::create(
      406, "number overflow converting " + text + " to " + target, &j);
}

std::int64_t truncate_to_int64(const json& j, const char* target) {
  const double value = j.get<double>();
  // 2^63 is exact in double; the open upper bound keeps the cast defined.
  constexpr double kLimit = 9223372036854775808.0;
  if (!(value > -kLimit - 1024.0 && value < kLimit)) refuse_number(j, target);
  return static_cast<std::int64_t>(value);
}

// A 32-bit enumeration: numbers only, no booleans.
enum class Enum32 : std::int32_t {};

std::int32_t read_enum32(const json& j) {
  if (j.is_number_float()) {
    return static_cast<std::int32_t>(truncate_to_int64(j, "a 32-bit enumeration"));
  }
  // The library's enumeration conversion refuses booleans and non-numbers
  // with type error 302; integers keep their low 32 bits.
  return static_cast<std::int32_t>(j.get<Enum32>());
}

std::int32_t read_int32(const json& j) {
  if (j.is_number_float()) {
    return static_cast<std::int32_t>(truncate_to_int64(j, "a 32-bit integer"));
  }
  return j.get<std::int32_t>();
}

std::uint16_t read_uint16(const json& j) {
  if (j.is_number_float()) {
    return static_cast<std::uint16_t>(truncate_to_int64(j, "a 16-bit integer"));
  }
  return j.get<std::uint16_t>();
}

float read_float(const json& j) {
  if (j.is_number_float()) {
    const double value = j.get<double>();
    // A non-finite value has no text form (it is written as null) and a value
    // beyond float range would become one.
    if (!std::isfinite(value) || std::fabs(value) > std::numeric_limits<float>::max()) {
      refuse_number(j, "a 32-bit float");
    }
    return static_cast<float>(value);
  }
  return j.get<float>();
}

// Field wrappers, so that `value(key, default)` reads each numeric field by the
// rules above while the library keeps deciding presence, defaults and the
// object check.
struct Enum32Field {
  std::int32_t value;
};
struct UInt16Field {
  std::uint16_t value;
};
struct FloatField {
  float value;
};
struct ResolutionField {
  std::pair<std::int32_t, std::int32_t> value;
};

void from_json(const json& j, Enum32Field& f) { f.value = read_enum32(j); }
void from_json(const json& j, UInt16Field& f) { f.value = read_uint16(j); }
void from_json(const json& j, FloatField& f) { f.value = read_float(j); }

// As the library reads a pair: an array, elements 0 and 1, further elements
// ignored; a shorter array fails at the first missing index.
void from_json(const json& j, ResolutionField& f) {
  if (!j.is_array()) {
    throw json::type_error::create(302, std::string("type must be array, but is ") + j.type_name(), &j);
  }
  const std::int32_t width = read_int32(j.at(0));
  const std::int32_t height = read_int32(j.at(1));
  f.value = {width, height};
}

std::int32_t get_enum(const json& obj, const char* key, std::int32_t fallback) {
  return obj.value(key, Enum32Field{fallback}).value;
}
std::uint16_t get_uint16(const json& obj, const char* key, std::uint16_t fallback) {
  return obj.value(key, UInt16Field{fallback}).value;
}
float get_float(const json& obj, const char* key, float fallback) {
  return obj.value(key, FloatField{fallback}).value;
}
bool get_bool(const json& obj, const char* key, bool fallback) { return obj.value(key, fallback); }
std::string get_string(const json& obj, const char* key, const std::string& fallback) {
  return obj.value(key, fallback);
}

// ---------------------------------------------------------------------------
// Effects configuration reader; `depth` is how many levels of `subconfigs` the
// configuration being read sits below the one the caller asked for.

EffectsConfig read_effects(const json& obj, int depth) {
  const EffectsConfig d;
  EffectsConfig r;
  r.enabled = get_bool(obj, "enabled", d.enabled);
  r.preprocess = obj.value("preprocess", d.preprocess);
  r.postprocess = obj.value("postprocess", d.postprocess);
  r.facemesh = obj.value("facemesh", d.facemesh);
  r.brb = obj.value("brb", d.brb);
  r.scene = obj.value("scene", d.scene);
  r.render = obj.value("render", d.render);
  r.weather = obj.value("weather", d.weather);
  if (const auto it = obj.find("subconfigs"); it != obj.end()) {
    const json& members = *it;
    if (!members.is_object()) {
      throw json::type_error::create(
          302, std::string("type must be object, but is ") + members.type_name(), &members);
    }
    if (!members.empty() && depth >= EffectsConfig::kMaxSubconfigDepth) {
      throw json::other_error::create(
          501,
          "subconfigs nest deeper than " + std::to_string(EffectsConfig::kMaxSubconfigDepth) + " levels",
          &members);
    }
    for (const auto& [name, value] : members.items()) {
      r.subconfigs.emplace(name, read_effects(value, depth + 1));
    }
  }
  r.version = get_string(obj, "version", d.version);
  return r;
}

}  // namespace

// ---------------------------------------------------------------------------
// Names.

const char* model_quality_name(ModelQuality quality) {
  switch (quality) {
    case ModelQuality::kLow:
      return "kLow";
    case ModelQuality::kMed:
      return "kMed";
    case ModelQuality::kHigh:
      return "kHigh";
  }
  return "";
}

std::optional<ModelQuality> model_quality_from_name(std::string_view name) {
  for (const ModelQuality q : {ModelQuality::kLow, ModelQuality::kMed, ModelQuality::kHigh}) {
    if (name == model_quality_name(q)) return q;
  }
  return std::nullopt;
}

const char* composite_material_name(CompositeMaterial material) {
  switch (material) {
    case CompositeMaterial::VBR:
      return "VBR";
    case CompositeMaterial::BLUR:
      return "BLUR";
    case CompositeMaterial::FOREGROUND:
      return "FOREGROUND";
    case CompositeMaterial::PASSTHROUGH:
      return "PASSTHROUGH";
  }
  return "";
}

// ---------------------------------------------------------------------------
// EffectsConfig.

bool operator==(const EffectsConfig& a, const EffectsConfig& b) {
  // version and mutex are deliberately left out.
  return a.enabled == b.enabled && a.preprocess == b.preprocess && a.postprocess == b.postprocess &&
         a.facemesh == b.facemesh && a.brb == b.brb && a.scene == b.scene && a.render == b.render &&
         a.weather == b.weather && a.subconfigs == b.subconfigs;
}

// ---------------------------------------------------------------------------
// VelmoraConfig.

std::vector<EffectsConfig> default_effects_channels() {
  std::vector<EffectsConfig> channels(2);
  channels[1].enabled = false;
  return channels;
}

VelmoraConfig::VelmoraConfig() : effects_config_channels(default_effects_channels()) {}

VelmoraConfig::VelmoraConfig(std::weak_ptr<settings::VelmoraSettings> owner_link)
    : owner(std::move(owner_link)), effects_config_channels(default_effects_channels()) {}

VelmoraConfig& VelmoraConfig::operator=(const VelmoraConfig& other) {
  if (this == &other) return *this;
  gesture_mode = other.gesture_mode;
  mask_buffer = other.mask_buffer;
  model_quality = other.model_quality;
  zrk_device = other.zrk_device;
  render_device = other.render_device;
  skip_inference = other.skip_inference;
  render_fps = other.render_fps;
  inference_fps = other.inference_fps;
  fps_overload_threshold = other.fps_overload_threshold;
  resolution_throttle = other.resolution_throttle;
  active_effects_config = other.active_effects_config;
  effects_config_channels = other.effects_config_channels;
  return *this;
}

VelmoraConfig& VelmoraConfig::operator=(VelmoraConfig&& other) noexcept {
  if (this == &other) return *this;
  gesture_mode = other.gesture_mode;
  mask_buffer = other.mask_buffer;
  model_quality = other.model_quality;
  zrk_device = other.zrk_device;
  render_device = other.render_device;
  skip_inference = other.skip_inference;
  render_fps = other.render_fps;
  inference_fps = other.inference_fps;
  fps_overload_threshold = other.fps_overload_threshold;
  resolution_throttle = other.resolution_throttle;
  active_effects_config = other.active_effects_config;
  effects_config_channels = std::move(other.effects_config_channels);
  return *this;
}

EffectsConfig& VelmoraConfig::active_effects() { return effects_config_channels.at(active_effects_config); }

const EffectsConfig& VelmoraConfig::active_effects() const {
  return effects_config_channels.at(active_effects_config);
}

EffectsConfig& VelmoraConfig::effects_for_stream(std::uint16_t stream_id) {
  return effects_config_channels.at(stream_id);
}

void VelmoraConfig::set_active_effects_config(std::uint16_t channel) {
  if (channel >= effects_config_channels.size()) {
    throw std::out_of_range("effects channel " + std::to_string(channel) + " is out of range");
  }
  active_effects_config = channel;
}

bool VelmoraConfig::has_valid_channels() const {
  return effects_config_channels.size() >= 2 && active_effects_config < effects_config_channels.size();
}

std::error_code VelmoraConfig::apply_settings(const VelmoraConfig& other) {
  const std::shared_ptr<settings::VelmoraSettings> settings = owner.lock();
  if (!settings) return comms::errc::make_error_code(kSettingsUnavailable);
  if (!other.has_valid_channels()) return comms::errc::make_error_code(kStreamOutOfRange);
  // Copy assignment keeps our owner link and does nothing for other == *this.
  *this = other;
  return settings->set_gesture_mode(gesture_mode);
}

// ---------------------------------------------------------------------------
// JSON: sections.
//
// Writers assign members one by one: an initializer list would copy every
// nested value once more, which doubles the cost of writing a record.

void to_json(json& j, const BackgroundConfig& v) {
  j = json::object();
  j["material"] = static_cast<std::int32_t>(v.material);
  j["blur_strength"] = v.blur_strength;
  j["blur_brightness"] = v.blur_brightness;
  j["lut_path"] = v.lut_path;
  j["foreground_lut_path"] = v.foreground_lut_path;
  j["background_lut_path"] = v.background_lut_path;
  j["background_path"] = v.background_path;
  j["rain_enabled"] = v.rain_enabled;
  j["rain_intensity"] = v.rain_intensity;
  j["scene_path"] = v.scene_path;
}

void from_json(const json& j, BackgroundConfig& v) {
  const BackgroundConfig d;
  BackgroundConfig r;
  r.material = static_cast<CompositeMaterial>(get_enum(j, "material", static_cast<std::int32_t>(d.material)));
  r.blur_strength = get_enum(j, "blur_strength", d.blur_strength);
  r.blur_brightness = get_float(j, "blur_brightness", d.blur_brightness);
  r.lut_path = get_string(j, "lut_path", d.lut_path);
  r.foreground_lut_path = get_string(j, "foreground_lut_path", d.foreground_lut_path);
  r.background_lut_path = get_string(j, "background_lut_path", d.background_lut_path);
  r.background_path = get_string(j, "background_path", d.background_path);
  r.rain_enabled = get_bool(j, "rain_enabled", d.rain_enabled);
  r.rain_intensity = get_float(j, "rain_intensity", d.rain_intensity);
  r.scene_path = get_string(j, "scene_path", d.scene_path);
  v = std::move(r);
}

void to_json(json& j, const VignetteConfig& v) {
  j = json::object();
  j["vignette"] = v.vignette;
  j["vignette_inner_radius"] = v.vignette_inner_radius;
  j["vignette_outer_radius"] = v.vignette_outer_radius;
}

void from_json(const json& j, VignetteConfig& v) {
  const VignetteConfig d;
  VignetteConfig r;
  r.vignette = get_bool(j, "vignette", d.vignette);
  r.vignette_inner_radius = get_float(j, "vignette_inner_radius", d.vignette_inner_radius);
  r.vignette_outer_radius = get_float(j, "vignette_outer_radius", d.vignette_outer_radius);
  v = r;
}

void to_json(json& j, const FacemeshConfig& v) {
  j = json::object();
  j["material"] = v.material;
  j["texture_path"] = v.texture_path;
  j["smoothing_strength"] = v.smoothing_strength;
  j["smoothing_radius"] = v.smoothing_radius;
  j["smoothing_color_variance"] = v.smoothing_color_variance;
}

void from_json(const json& j, FacemeshConfig& v) {
  const FacemeshConfig d;
  FacemeshConfig r;
  r.material = get_enum(j, "material", d.material);
  r.texture_path = get_string(j, "texture_path", d.texture_path);
  r.smoothing_strength = get_enum(j, "smoothing_strength", d.smoothing_strength);
  r.smoothing_radius = get_float(j, "smoothing_radius", d.smoothing_radius);
  r.smoothing_color_variance = get_float(j, "smoothing_color_variance", d.smoothing_color_variance);
  v = std::move(r);
}

void to_json(json& j, const HysteresisConfig& v) {
  j = json::object();
  j["on_histeresis_max_ms"] = v.on_histeresis_max_ms;
  j["off_histeresis_max_ms"] = v.off_histeresis_max_ms;
  j["update_expected_size_interval_ms"] = v.update_expected_size_interval_ms;
  j["always_on"] = v.always_on;
  j["enabled"] = v.enabled;
  j["reset"] = v.reset;
}

void from_json(const json& j, HysteresisConfig& v) {
  const HysteresisConfig d;
  HysteresisConfig r;
  // "enabled" is read before "always_on": the order decides which failure a
  // document with several wrong values reports.
  r.on_histeresis_max_ms = get_float(j, "on_histeresis_max_ms", d.on_histeresis_max_ms);
  r.off_histeresis_max_ms = get_float(j, "off_histeresis_max_ms", d.off_histeresis_max_ms);
  r.update_expected_size_interval_ms =
      get_float(j, "update_expected_size_interval_ms", d.update_expected_size_interval_ms);
  r.enabled = get_bool(j, "enabled", d.enabled);
  r.always_on = get_bool(j, "always_on", d.always_on);
  r.reset = get_bool(j, "reset", d.reset);
  v = r;
}

void to_json(json& j, const OverlayConfig& v) {
  j = json::object();
  j["unique_id"] = v.unique_id;
  j["video_color"] = v.video_color;
  j["video_alpha"] = v.video_alpha;
  j["loop"] = v.loop;
  j["play_on_start"] = v.play_on_start;
  j["time_trigger"] = v.time_trigger;
  j["min_trigger_s"] = v.min_trigger_s;
  j["max_trigger_s"] = v.max_trigger_s;
  j["gesture_trigger"] = v.gesture_trigger;
}

void from_json(const json& j, OverlayConfig& v) {
  const OverlayConfig d;
  OverlayConfig r;
  r.unique_id = get_string(j, "unique_id", d.unique_id);
  r.video_color = get_string(j, "video_color", d.video_color);
  r.video_alpha = get_string(j, "video_alpha", d.video_alpha);
  r.loop = get_bool(j, "loop", d.loop);
  r.play_on_start = get_bool(j, "play_on_start", d.play_on_start);
  r.time_trigger = get_bool(j, "time_trigger", d.time_trigger);
  r.min_trigger_s = get_float(j, "min_trigger_s", d.min_trigger_s);
  r.max_trigger_s = get_float(j, "max_trigger_s", d.max_trigger_s);
  r.gesture_trigger = get_string(j, "gesture_trigger", d.gesture_trigger);
  v = std::move(r);
}

void to_json(json& j, const SceneConfig& v) {
  j = json::object();
  j["gltf_templates"] = v.gltf_templates;
  j["overlay_groups"] = v.overlay_groups;
}

void from_json(const json& j, SceneConfig& v) {
  const SceneConfig d;
  SceneConfig r;
  r.gltf_templates = j.value("gltf_templates", d.gltf_templates);
  r.overlay_groups = j.value("overlay_groups", d.overlay_groups);
  v = std::move(r);
}

void to_json(json& j, const RenderConfig& v) {
  j = json::object();
  j["depth"] = v.depth;
  j["MSAA"] = v.MSAA;
  j["to_backbuffer"] = v.to_backbuffer;
  j["enabled"] = v.enabled;
}

void from_json(const json& j, RenderConfig& v) {
  const RenderConfig d;
  RenderConfig r;
  r.depth = get_bool(j, "depth", d.depth);
  r.MSAA = get_bool(j, "MSAA", d.MSAA);
  r.to_backbuffer = get_bool(j, "to_backbuffer", d.to_backbuffer);
  r.enabled = get_bool(j, "enabled", d.enabled);
  v = r;
}

void to_json(json& j, const TimeOfDay& v) {
  j = json::object();
  j["hour"] = v.hour;
  j["minute"] = v.minute;
  j["is_valid"] = v.is_valid;
}

void from_json(const json& j, TimeOfDay& v) {
  const TimeOfDay d;
  TimeOfDay r;
  r.hour = get_float(j, "hour", d.hour);
  r.minute = get_float(j, "minute", d.minute);
  r.is_valid = get_bool(j, "is_valid", d.is_valid);
  v = r;
}

void to_json(json& j, const WeatherSubconfig& v) {
  j = json::object();
  j["canonical_names"] = v.canonical_names;
  j["dawn"] = v.dawn;
  j["day"] = v.day;
  j["dusk"] = v.dusk;
  j["night"] = v.night;
  j["subconfig"] = v.subconfig;
}

void from_json(const json& j, WeatherSubconfig& v) {
  const WeatherSubconfig d;
  WeatherSubconfig r;
  r.canonical_names = j.value("canonical_names", d.canonical_names);
  r.dawn = get_bool(j, "dawn", d.dawn);
  r.day = get_bool(j, "day", d.day);
  r.dusk = get_bool(j, "dusk", d.dusk);
  r.night = get_bool(j, "night", d.night);
  r.subconfig = get_string(j, "subconfig", d.subconfig);
  v = std::move(r);
}

void to_json(json& j, const WeatherConfig& v) {
  j = json::object();
  j["canonical_name"] = v.canonical_name;
  j["sunrise"] = v.sunrise;
  j["sunset"] = v.sunset;
  j["time_override"] = v.time_override;
  j["twilight_minutes"] = v.twilight_minutes;
  j["weathers"] = v.weathers;
}

void from_json(const json& j, WeatherConfig& v) {
  const WeatherConfig d;
  WeatherConfig r;
  r.canonical_name = get_string(j, "canonical_name", d.canonical_name);
  r.sunrise = j.value("sunrise", d.sunrise);
  r.sunset = j.value("sunset", d.sunset);
  r.time_override = j.value("time_override", d.time_override);
  r.twilight_minutes = get_float(j, "twilight_minutes", d.twilight_minutes);
  r.weathers = j.value("weathers", d.weathers);
  v = std::move(r);
}

// ---------------------------------------------------------------------------
// JSON: EffectsConfig.

void to_json(json& j, const EffectsConfig& v) {
  json subconfigs = json::object();
  for (const auto& [name, entry] : v.subconfigs) subconfigs[name] = entry;
  j = json::object();
  j["enabled"] = v.enabled;
  j["preprocess"] = v.preprocess;
  j["postprocess"] = v.postprocess;
  j["facemesh"] = v.facemesh;
  j["brb"] = v.brb;
  j["scene"] = v.scene;
  j["render"] = v.render;
  j["weather"] = v.weather;
  j["subconfigs"] = std::move(subconfigs);
  j["version"] = v.version;
}

void from_json(const json& j, EffectsConfig& v) {
  EffectsConfig r = read_effects(j, 0);
  std::shared_ptr<std::recursive_mutex> mutex = std::move(v.mutex);
  v = std::move(r);
  v.mutex = std::move(mutex);
}

// ---------------------------------------------------------------------------
// JSON: VelmoraConfig.

void to_json(json& j, const SkipInferenceConfig& v) {
  j = json::object();
  j["skip_static_frame"] = v.skip_static_frame;
  j["skip_inference_iou_threshold"] = v.skip_inference_iou_threshold;
  j["max_skip_duration_ms"] = v.max_skip_duration_ms;
  j["min_skip_duration_ms"] = v.min_skip_duration_ms;
  j["skip_time_increment_ms"] = v.skip_time_increment_ms;
}

void from_json(const json& j, SkipInferenceConfig& v) {
  const SkipInferenceConfig d;
  SkipInferenceConfig r;
  r.skip_static_frame = get_enum(j, "skip_static_frame", d.skip_static_frame);
  r.skip_inference_iou_threshold = get_float(j, "skip_inference_iou_threshold", d.skip_inference_iou_threshold);
  r.max_skip_duration_ms = get_uint16(j, "max_skip_duration_ms", d.max_skip_duration_ms);
  r.min_skip_duration_ms = get_uint16(j, "min_skip_duration_ms", d.min_skip_duration_ms);
  r.skip_time_increment_ms = get_uint16(j, "skip_time_increment_ms", d.skip_time_increment_ms);
  v = r;
}

void to_json(json& j, const ResolutionThrottleConfig& v) {
  j = json::object();
  j["enabled"] = v.enabled;
  j["overload_duration_ms"] = v.overload_duration_ms;
  j["downscale_factor"] = v.downscale_factor;
  j["minimum_resolution"] = json::array({v.minimum_resolution.first, v.minimum_resolution.second});
}

void from_json(const json& j, ResolutionThrottleConfig& v) {
  const ResolutionThrottleConfig d;
  ResolutionThrottleConfig r;
  r.enabled = get_bool(j, "enabled", d.enabled);
  r.overload_duration_ms = get_float(j, "overload_duration_ms", d.overload_duration_ms);
  r.downscale_factor = get_float(j, "downscale_factor", d.downscale_factor);
  r.minimum_resolution = j.value("minimum_resolution", ResolutionField{d.minimum_resolution}).value;
  v = r;
}

void to_json(json& j, const VelmoraConfig& v) {
  j = json::object();
  j["gesture_mode"] = v.gesture_mode;
  j["mask_buffer"] = v.mask_buffer;
  j["model_quality"] = static_cast<std::int32_t>(v.model_quality);
  j["zrk_device"] = v.zrk_device;
  j["render_device"] = v.render_device;
  j["skip_inference"] = v.skip_inference;
  j["render_fps"] = v.render_fps;
  j["inference_fps"] = v.inference_fps;
  j["fps_overload_threshold"] = v.fps_overload_threshold;
  j["resolution_throttle"] = v.resolution_throttle;
  j["active_effects_config"] = v.active_effects_config;
  j["effects_config_channels"] = v.effects_config_channels;
}

void from_json(const json& j, VelmoraConfig& v) {
  const VelmoraConfig d;
  VelmoraConfig r;
  r.gesture_mode = get_enum(j, "gesture_mode", d.gesture_mode);
  r.mask_buffer = get_enum(j, "mask_buffer", d.mask_buffer);
  r.model_quality =
      static_cast<ModelQuality>(get_enum(j, "model_quality", static_cast<std::int32_t>(d.model_quality)));
  r.zrk_device = get_enum(j, "zrk_device", d.zrk_device);
  r.render_fps = get_float(j, "render_fps", d.render_fps);
  r.render_device = get_enum(j, "render_device", d.render_device);
  r.skip_inference = j.value("skip_inference", d.skip_inference);
  r.inference_fps = get_float(j, "inference_fps", d.inference_fps);
  r.fps_overload_threshold = get_float(j, "fps_overload_threshold", d.fps_overload_threshold);
  r.resolution_throttle = j.value("resolution_throttle", d.resolution_throttle);
  r.active_effects_config = get_uint16(j, "active_effects_config", d.active_effects_config);
  if (const auto it = j.find("effects_config_channels"); it != j.end()) {
    r.effects_config_channels = it->get<std::vector<EffectsConfig>>();
  }

  // Every user of a record indexes its first two channels and its active one:
  // a document that cannot back those indices is refused here, as the library
  // refuses an index beyond an array.
  const std::size_t count = r.effects_config_channels.size();
  if (count < 2) {
    const json& channels = j.at("effects_config_channels");
    throw json::out_of_range::create(401, "array index " + std::to_string(count) + " is out of range",
                                          &channels);
  }
  if (r.active_effects_config >= count) {
    throw json::out_of_range::create(
        401, "array index " + std::to_string(r.active_effects_config) + " is out of range", &j);
  }
  v = std::move(r);  // keeps v's owner link
}

}  // namespace velmora
