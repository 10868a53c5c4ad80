/*
 * Converts the settings records to and from JSON and holds VelmoraConfig's rules for assignment,
 * channels and applying. Each record type has a constexpr table whose rows tie a key to a member
 * and a codec; write_fields and read_fields walk the same table, so both directions agree on the
 * keys. Nested records return through the library to their own from_json, except subconfigs, which
 * go through read_effects so that their depth is counted. A read fills a fresh record and assigns
 * it last, so a refused document leaves the target as it was.
 */
#include "velmora/settings/settings.h"

#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>

#include "velmora/settings/velmora_settings.h"
#include "velmora_comms/controller/velmora_error.h"

namespace velmora {

using nlohmann::json;

namespace {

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
  // Thrown as the library's own out_of_range with its number-overflow id 406, so a caller handles
  // this like a failure raised by the library itself.
  std::string text = j.dump();
  throw json::out_of_range::create(
      406, "number overflow converting " + text + " to " + target, &j);
}

std::int64_t truncate_to_int64(const json& j, const char* target) {
  const double value = j.get<double>();
  // 2^63 is exact in double; the open upper bound keeps the cast defined.
  constexpr double kLimit = 9223372036854775808.0;
  // Written as a negated test so that NaN, for which both comparisons are false, is refused too.
  // 1e19 fails the upper bound.
  if (!(value > -kLimit - 1024.0 && value < kLimit)) refuse_number(j, target);
  // The cast drops the fraction towards zero: 2.9 gives 2 and -1.9 gives -1.
  return static_cast<std::int64_t>(value);
}

// A 32-bit enumeration: numbers only, no booleans.
enum class Enum32 : std::int32_t {};

// Whether the number names a known enumerator is not checked: 99 passes and is stored as it is.
// The caller's enumeration type is put back on in AsEnum::read.
std::int32_t read_enum32(const json& j) {
  if (j.is_number_float()) {
    return static_cast<std::int32_t>(truncate_to_int64(j, "a 32-bit enumeration"));
  }
  // The library's enumeration conversion refuses booleans and non-numbers
  // with type error 302; integers keep their low 32 bits.
  return static_cast<std::int32_t>(j.get<Enum32>());
}

// Differs from read_enum32 in that the library's integer conversion also takes booleans, so true
// reads as 1.
std::int32_t read_int32(const json& j) {
  if (j.is_number_float()) {
    return static_cast<std::int32_t>(truncate_to_int64(j, "a 32-bit integer"));
  }
  return j.get<std::int32_t>();
}

// Values outside 0 to 65535 wrap instead of being refused: 70000.9 is truncated to 70000 and
// stored as 70000 - 65536 = 4464, and -1 becomes 65535.
std::uint16_t read_uint16(const json& j) {
  if (j.is_number_float()) {
    return static_cast<std::uint16_t>(truncate_to_int64(j, "a 16-bit integer"));
  }
  return j.get<std::uint16_t>();
}

float read_float(const json& j) {
  if (j.is_number_float()) {
    // Range is checked while the value is still a double, since converting one beyond float range
    // is undefined: 1e39 is refused here, while 0.1 goes on and is rounded to a float.
    const double value = j.get<double>();
    // A non-finite value has no text form (it is written as null) and a value
    // beyond float range would become one.
    if (!std::isfinite(value) || std::fabs(value) > std::numeric_limits<float>::max()) {
      refuse_number(j, "a 32-bit float");
    }
    return static_cast<float>(value);
  }
  // Integers need no range check: the largest 64-bit one, about 1.8e19, is far below the float
  // maximum.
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

// The library finds these overloads by argument-dependent lookup, so they have to stay in the same
// namespace as the wrapper types. It default-constructs a wrapper and then fills it here.
void from_json(const json& j, Enum32Field& f) { f.value = read_enum32(j); }
void from_json(const json& j, UInt16Field& f) { f.value = read_uint16(j); }
void from_json(const json& j, FloatField& f) { f.value = read_float(j); }

// As the library reads a pair: an array, elements 0 and 1, further elements
// ignored; a shorter array fails at the first missing index.
void from_json(const json& j, ResolutionField& f) {
  // Checked first, so that a wrong type is reported as type error 302 and not as a failed index
  // access by at().
  if (!j.is_array()) {
    throw json::type_error::create(302, std::string("type must be array, but is ") + j.type_name(), &j);
  }
  // [1280, 720, 5] reads as 1280 by 720; [1280] throws when index 1 is asked for. The elements
  // follow read_int32, so fractions are truncated.
  const std::int32_t width = read_int32(j.at(0));
  const std::int32_t height = read_int32(j.at(1));
  f.value = {width, height};
}

// The fallback applies only when the key is absent. A key that is present with null is not absent:
// it reaches from_json and is refused. value() itself throws when obj is not an object.
std::int32_t get_enum(const json& obj, const char* key, std::int32_t fallback) {
  return obj.value(key, Enum32Field{fallback}).value;
}
std::uint16_t get_uint16(const json& obj, const char* key, std::uint16_t fallback) {
  return obj.value(key, UInt16Field{fallback}).value;
}
float get_float(const json& obj, const char* key, float fallback) {
  return obj.value(key, FloatField{fallback}).value;
}
// Booleans are strict: a 1 or a "true" in the document is a type error, not a conversion.
bool get_bool(const json& obj, const char* key, bool fallback) { return obj.value(key, fallback); }
std::string get_string(const json& obj, const char* key, const std::string& fallback) {
  return obj.value(key, fallback);
}

// ---------------------------------------------------------------------------
// Field tables: each record is read and written through one table of its
// fields, in reading order (the order decides which failure a document with
// several wrong values reports; the written object's keys are sorted anyway).
// A codec says how one field is read (with its default when the key is
// absent) and written.

struct AsEnum {  // a 32-bit enumeration or an integer read as one
  template <typename T>
  static T read(const json& j, const char* key, const T& fallback) {
    // Goes through a 32-bit integer in both directions, which lets one codec serve the enumeration
    // members and the plain integer ones.
    return static_cast<T>(get_enum(j, key, static_cast<std::int32_t>(fallback)));
  }
  template <typename T>
  static void write(json& j, const char* key, const T& value) {
    // The number is written, not the enumerator's name, which matches what read accepts.
    j[key] = static_cast<std::int32_t>(value);
  }
};
struct AsPlain {  // written as is
  template <typename T>
  static void write(json& j, const char* key, const T& value) {
    // The assignment converts by the value's own type: a nested record runs its to_json and a
    // container becomes an array or object of converted elements.
    j[key] = value;
  }
};
// Inherits write and adds read; together these two static functions are all that field() asks of a
// codec.
struct AsFloat : AsPlain {
  static float read(const json& j, const char* key, float fallback) { return get_float(j, key, fallback); }
};
struct AsUInt16 : AsPlain {
  static std::uint16_t read(const json& j, const char* key, std::uint16_t fallback) {
    return get_uint16(j, key, fallback);
  }
};
struct AsBool : AsPlain {
  static bool read(const json& j, const char* key, bool fallback) { return get_bool(j, key, fallback); }
};
struct AsString : AsPlain {
  static std::string read(const json& j, const char* key, const std::string& fallback) {
    return get_string(j, key, fallback);
  }
};
struct AsValue : AsPlain {  // records and containers, by the library's own rules
  template <typename T>
  static T read(const json& j, const char* key, const T& fallback) {
    // When the key is present, the nested from_json starts from that type's own defaults. A nested
    // record given in part therefore takes its missing fields from there and not from `fallback`,
    // which is used only as a whole when the key is absent.
    return j.value(key, fallback);
  }
};
struct AsResolution {  // a (width, height) pair as a two-element array
  static std::pair<std::int32_t, std::int32_t> read(const json& j, const char* key,
                                                    const std::pair<std::int32_t, std::int32_t>& fallback) {
    // Wrapped so that the elements follow read_int32; the library's own pair conversion would cast
    // floating numbers directly.
    return j.value(key, ResolutionField{fallback}).value;
  }
  static void write(json& j, const char* key, const std::pair<std::int32_t, std::int32_t>& value) {
    j[key] = json::array({value.first, value.second});
  }
};

// One field of record R. `depth` is how many levels of `subconfigs` the record
// being read sits below the one the caller asked for (only EffectsConfig's
// subconfigs use it).
template <typename R>
struct Field {
  const char* key;
  // `defaults` is an untouched default record that supplies the value for an absent key, while
  // `record` is the one being filled. Plain function pointers keep the tables constexpr.
  void (*read)(const json& j, const char* key, const R& defaults, R& record, int depth);
  void (*write)(json& j, const char* key, const R& record);
};

template <auto Member>
struct MemberOf;
// Takes a pointer to member apart to recover its record type, so that a table row names the member
// alone and the type follows from it.
template <typename R, typename T, T R::*Member>
struct MemberOf<Member> {
  using Record = R;
};

template <auto Member, typename Codec>
constexpr Field<typename MemberOf<Member>::Record> field(const char* key) {
  using R = typename MemberOf<Member>::Record;
  // Member and Codec are template arguments, so the lambdas capture nothing and convert to the
  // function pointers that Field stores. The unnamed int is the depth, which ordinary fields
  // ignore.
  return {key, [](const json& j, const char* k, const R& d, R& r, int) { r.*Member = Codec::read(j, k, d.*Member); },
          [](json& j, const char* k, const R& v) { Codec::write(j, k, v.*Member); }};
}

// Members are assigned one by one: an initializer list would copy every nested
// value once more, which doubles the cost of writing a record.
template <typename R, std::size_t N>
void write_fields(json& j, const R& record, const Field<R> (&fields)[N]) {
  // Whatever j held before is dropped, and a record is an object even if its table wrote nothing.
  j = json::object();
  for (const Field<R>& f : fields) f.write(j, f.key, record);
}

template <typename R, std::size_t N>
R read_fields(const json& j, const Field<R> (&fields)[N], int depth = 0) {
  // Starting from defaults means that a read replaces and does not merge: a field missing from the
  // document comes back as its default, not as the value the target had before.
  const R defaults;
  R record;
  // The first row that throws ends the read, and the half-filled record is discarded with it.
  for (const Field<R>& f : fields) f.read(j, f.key, defaults, record, depth);
  return record;
}

// The strings are the keys of the stored and sent documents, so renaming one makes older documents
// fall back to the default for that field without an error. A member without a row is neither read
// nor written; EffectsConfig's mutex and VelmoraConfig's owner rely on that.
constexpr Field<BackgroundConfig> kBackgroundFields[] = {
    field<&BackgroundConfig::material, AsEnum>("material"),
    field<&BackgroundConfig::blur_strength, AsEnum>("blur_strength"),
    field<&BackgroundConfig::blur_brightness, AsFloat>("blur_brightness"),
    field<&BackgroundConfig::lut_path, AsString>("lut_path"),
    field<&BackgroundConfig::foreground_lut_path, AsString>("foreground_lut_path"),
    field<&BackgroundConfig::background_lut_path, AsString>("background_lut_path"),
    field<&BackgroundConfig::background_path, AsString>("background_path"),
    field<&BackgroundConfig::rain_enabled, AsBool>("rain_enabled"),
    field<&BackgroundConfig::rain_intensity, AsFloat>("rain_intensity"),
    field<&BackgroundConfig::scene_path, AsString>("scene_path"),
};

constexpr Field<VignetteConfig> kVignetteFields[] = {
    field<&VignetteConfig::vignette, AsBool>("vignette"),
    field<&VignetteConfig::vignette_inner_radius, AsFloat>("vignette_inner_radius"),
    field<&VignetteConfig::vignette_outer_radius, AsFloat>("vignette_outer_radius"),
};

// The strength goes through AsEnum, so a boolean is refused and 2.7 reads as 2, while the radius
// and the variance keep their fractions.
constexpr Field<FacemeshConfig> kFacemeshFields[] = {
    field<&FacemeshConfig::material, AsEnum>("material"),
    field<&FacemeshConfig::texture_path, AsString>("texture_path"),
    field<&FacemeshConfig::smoothing_strength, AsEnum>("smoothing_strength"),
    field<&FacemeshConfig::smoothing_radius, AsFloat>("smoothing_radius"),
    field<&FacemeshConfig::smoothing_color_variance, AsFloat>("smoothing_color_variance"),
};

// "enabled" is read before "always_on".
constexpr Field<HysteresisConfig> kHysteresisFields[] = {
    field<&HysteresisConfig::on_histeresis_max_ms, AsFloat>("on_histeresis_max_ms"),
    field<&HysteresisConfig::off_histeresis_max_ms, AsFloat>("off_histeresis_max_ms"),
    field<&HysteresisConfig::update_expected_size_interval_ms, AsFloat>("update_expected_size_interval_ms"),
    field<&HysteresisConfig::enabled, AsBool>("enabled"),
    field<&HysteresisConfig::always_on, AsBool>("always_on"),
    field<&HysteresisConfig::reset, AsBool>("reset"),
};

constexpr Field<OverlayConfig> kOverlayFields[] = {
    field<&OverlayConfig::unique_id, AsString>("unique_id"),
    field<&OverlayConfig::video_color, AsString>("video_color"),
    field<&OverlayConfig::video_alpha, AsString>("video_alpha"),
    field<&OverlayConfig::loop, AsBool>("loop"),
    field<&OverlayConfig::play_on_start, AsBool>("play_on_start"),
    field<&OverlayConfig::time_trigger, AsBool>("time_trigger"),
    field<&OverlayConfig::min_trigger_s, AsFloat>("min_trigger_s"),
    field<&OverlayConfig::max_trigger_s, AsFloat>("max_trigger_s"),
    field<&OverlayConfig::gesture_trigger, AsString>("gesture_trigger"),
};

// The overlays are converted one by one through OverlayConfig's from_json; a single bad overlay
// fails the whole document.
constexpr Field<SceneConfig> kSceneFields[] = {
    field<&SceneConfig::gltf_templates, AsValue>("gltf_templates"),
    field<&SceneConfig::overlay_groups, AsValue>("overlay_groups"),
};

constexpr Field<RenderConfig> kRenderFields[] = {
    field<&RenderConfig::depth, AsBool>("depth"),
    field<&RenderConfig::MSAA, AsBool>("MSAA"),
    field<&RenderConfig::to_backbuffer, AsBool>("to_backbuffer"),
    field<&RenderConfig::enabled, AsBool>("enabled"),
};

constexpr Field<TimeOfDay> kTimeOfDayFields[] = {
    field<&TimeOfDay::hour, AsFloat>("hour"),
    field<&TimeOfDay::minute, AsFloat>("minute"),
    field<&TimeOfDay::is_valid, AsBool>("is_valid"),
};

constexpr Field<WeatherSubconfig> kWeatherSubconfigFields[] = {
    field<&WeatherSubconfig::canonical_names, AsValue>("canonical_names"),
    field<&WeatherSubconfig::dawn, AsBool>("dawn"),
    field<&WeatherSubconfig::day, AsBool>("day"),
    field<&WeatherSubconfig::dusk, AsBool>("dusk"),
    field<&WeatherSubconfig::night, AsBool>("night"),
    field<&WeatherSubconfig::subconfig, AsString>("subconfig"),
};

constexpr Field<WeatherConfig> kWeatherFields[] = {
    field<&WeatherConfig::canonical_name, AsString>("canonical_name"),
    field<&WeatherConfig::sunrise, AsValue>("sunrise"),
    field<&WeatherConfig::sunset, AsValue>("sunset"),
    field<&WeatherConfig::time_override, AsValue>("time_override"),
    field<&WeatherConfig::twilight_minutes, AsFloat>("twilight_minutes"),
    field<&WeatherConfig::weathers, AsValue>("weathers"),
};

// Declared ahead because the calls form a circle: the effects table points to read_subconfigs,
// which needs read_effects, which needs the table.
EffectsConfig read_effects(const json& obj, int depth);

// Named subconfigs, each a whole configuration, nested at most
// kMaxSubconfigDepth levels.
void read_subconfigs(const json& obj, const char* key, const EffectsConfig&, EffectsConfig& r, int depth) {
  // An absent key leaves the map as the default record has it, so the defaults parameter is not
  // needed.
  if (const auto it = obj.find(key); it != obj.end()) {
    const json& members = *it;
    // An array or null is refused here, because items() would otherwise also walk an array and
    // take its indices as names.
    if (!members.is_object()) {
      throw json::type_error::create(
          302, std::string("type must be object, but is ") + members.type_name(), &members);
    }
    // The caller's record has depth 0, so with a limit of N records exist down to depth N. An
    // empty object at the deepest level is accepted, as it adds no further one. Testing before the
    // loop stops the recursion before it goes a level too deep.
    if (!members.empty() && depth >= EffectsConfig::kMaxSubconfigDepth) {
      throw json::other_error::create(
          501,
          "subconfigs nest deeper than " + std::to_string(EffectsConfig::kMaxSubconfigDepth) + " levels",
          &members);
    }
    for (const auto& [name, value] : members.items()) {
      // Calls read_effects directly to carry the depth on. Reading the value with
      // get<EffectsConfig>() would go through from_json, which starts again at 0, and the limit
      // would never be reached.
      r.subconfigs.emplace(name, read_effects(value, depth + 1));
    }
  }
}

void write_subconfigs(json& j, const char* key, const EffectsConfig& v) {
  json subconfigs = json::object();
  // The assignment runs to_json for EffectsConfig, which comes back here for the entry's own
  // subconfigs. A record without any writes an empty object, which reads back as none.
  for (const auto& [name, entry] : v.subconfigs) subconfigs[name] = entry;
  j[key] = std::move(subconfigs);
}

constexpr Field<EffectsConfig> kEffectsFields[] = {
    field<&EffectsConfig::enabled, AsBool>("enabled"),
    field<&EffectsConfig::preprocess, AsValue>("preprocess"),
    field<&EffectsConfig::postprocess, AsValue>("postprocess"),
    field<&EffectsConfig::facemesh, AsValue>("facemesh"),
    field<&EffectsConfig::brb, AsValue>("brb"),
    field<&EffectsConfig::scene, AsValue>("scene"),
    field<&EffectsConfig::render, AsValue>("render"),
    field<&EffectsConfig::weather, AsValue>("weather"),
    {"subconfigs", read_subconfigs, write_subconfigs},
    field<&EffectsConfig::version, AsString>("version"),
};

// Defined after the table it uses. from_json enters with depth 0, read_subconfigs with one more
// than its own.
EffectsConfig read_effects(const json& obj, int depth) { return read_fields(obj, kEffectsFields, depth); }

constexpr Field<SkipInferenceConfig> kSkipInferenceFields[] = {
    field<&SkipInferenceConfig::skip_static_frame, AsEnum>("skip_static_frame"),
    field<&SkipInferenceConfig::skip_inference_iou_threshold, AsFloat>("skip_inference_iou_threshold"),
    field<&SkipInferenceConfig::max_skip_duration_ms, AsUInt16>("max_skip_duration_ms"),
    field<&SkipInferenceConfig::min_skip_duration_ms, AsUInt16>("min_skip_duration_ms"),
    field<&SkipInferenceConfig::skip_time_increment_ms, AsUInt16>("skip_time_increment_ms"),
};

constexpr Field<ResolutionThrottleConfig> kResolutionThrottleFields[] = {
    field<&ResolutionThrottleConfig::enabled, AsBool>("enabled"),
    field<&ResolutionThrottleConfig::overload_duration_ms, AsFloat>("overload_duration_ms"),
    field<&ResolutionThrottleConfig::downscale_factor, AsFloat>("downscale_factor"),
    field<&ResolutionThrottleConfig::minimum_resolution, AsResolution>("minimum_resolution"),
};

// The channels are read only when present (a default record's channels stay
// otherwise); from_json checks their count.
void read_channels(const json& obj, const char* key, const VelmoraConfig&, VelmoraConfig& r, int) {
  if (const auto it = obj.find(key); it != obj.end()) {
    // Replaces both default channels and does not fill up to them: an array with one element
    // leaves one channel, which from_json then refuses.
    r.effects_config_channels = it->get<std::vector<EffectsConfig>>();
  }
}

void write_channels(json& j, const char* key, const VelmoraConfig& v) { j[key] = v.effects_config_channels; }

// "render_fps" is read before "render_device".
constexpr Field<VelmoraConfig> kVelmoraFields[] = {
    field<&VelmoraConfig::gesture_mode, AsEnum>("gesture_mode"),
    field<&VelmoraConfig::mask_buffer, AsEnum>("mask_buffer"),
    field<&VelmoraConfig::model_quality, AsEnum>("model_quality"),
    field<&VelmoraConfig::zrk_device, AsEnum>("zrk_device"),
    field<&VelmoraConfig::render_fps, AsFloat>("render_fps"),
    field<&VelmoraConfig::render_device, AsEnum>("render_device"),
    field<&VelmoraConfig::skip_inference, AsValue>("skip_inference"),
    field<&VelmoraConfig::inference_fps, AsFloat>("inference_fps"),
    field<&VelmoraConfig::fps_overload_threshold, AsFloat>("fps_overload_threshold"),
    field<&VelmoraConfig::resolution_throttle, AsValue>("resolution_throttle"),
    field<&VelmoraConfig::active_effects_config, AsUInt16>("active_effects_config"),
    {"effects_config_channels", read_channels, write_channels},
};

}  // namespace

// ---------------------------------------------------------------------------
// Names.

const char* model_quality_name(ModelQuality quality) {
  // There is no default case, so a compiler with switch warnings on can point out an enumerator
  // that was added without a name.
  switch (quality) {
    case ModelQuality::kLow:
      return "kLow";
    case ModelQuality::kMed:
      return "kMed";
    case ModelQuality::kHigh:
      return "kHigh";
  }
  // Reached for a value outside the enumerators, which a document can bring in because reading
  // does not check the range.
  return "";
}

// Compares with the names given above, exactly and with case: "kMed" is found, "kmed" is not. A
// new quality has to be added to this list as well as to the switch.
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
  // As with the qualities, a number that names no material yields an empty name and no error.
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
  // Two is the minimum that has_valid_channels and from_json demand, so a default record meets
  // their count. The second channel starts switched off.
  std::vector<EffectsConfig> channels(2);
  channels[1].enabled = false;
  return channels;
}

VelmoraConfig::VelmoraConfig() : effects_config_channels(default_effects_channels()) {}

VelmoraConfig::VelmoraConfig(std::weak_ptr<settings::VelmoraSettings> owner_link)
    : owner(std::move(owner_link)), effects_config_channels(default_effects_channels()) {}

// Copies member by member in order to leave owner out: the target stays tied to its own settings
// object. A member added to the class must be added here and to the move assignment, or
// assignments would silently keep the old value.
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
  // Only the channels are worth moving. The source must not be used for its channels afterwards,
  // although its active index still has the old value.
  effects_config_channels = std::move(other.effects_config_channels);
  return *this;
}

// at() throws std::out_of_range when the index has no channel, which can happen after the channel
// list was changed directly.
EffectsConfig& VelmoraConfig::active_effects() { return effects_config_channels.at(active_effects_config); }

const EffectsConfig& VelmoraConfig::active_effects() const {
  return effects_config_channels.at(active_effects_config);
}

EffectsConfig& VelmoraConfig::effects_for_stream(std::uint16_t stream_id) {
  // The stream number is used as the channel index as it stands, independently of the active
  // channel.
  return effects_config_channels.at(stream_id);
}

void VelmoraConfig::set_active_effects_config(std::uint16_t channel) {
  // Checked before the assignment, so a refused channel leaves the active one as it was. With two
  // channels, 0 and 1 pass and 2 throws.
  if (channel >= effects_config_channels.size()) {
    throw std::out_of_range("effects channel " + std::to_string(channel) + " is out of range");
  }
  active_effects_config = channel;
}

bool VelmoraConfig::has_valid_channels() const {
  // Covers the two ways an index could miss: too few channels, or an active index at or past the
  // end, such as 2 with two channels.
  return effects_config_channels.size() >= 2 && active_effects_config < effects_config_channels.size();
}

std::error_code VelmoraConfig::apply_settings(const VelmoraConfig& other) {
  // Holding the shared pointer keeps the settings object alive until the call at the end has
  // returned.
  const std::shared_ptr<settings::VelmoraSettings> settings = owner.lock();
  if (!settings) return comms::errc::velmora_errc::kSettingsUnavailable;
  // Both refusals come before the assignment, so this record is unchanged when one of them is
  // returned.
  if (!other.has_valid_channels()) return comms::errc::velmora_errc::kStreamOutOfRange;
  // Copy assignment keeps our owner link and does nothing for other == *this.
  *this = other;
  // Passes on the gesture mode just copied. The new values stay in this record even when this call
  // returns an error.
  return settings->set_gesture_mode(gesture_mode);
}

// ---------------------------------------------------------------------------
// JSON: every record through its field table.

void to_json(json& j, const BackgroundConfig& v) { write_fields(j, v, kBackgroundFields); }
// The read finishes before v is assigned, so an exception leaves v alone. The same holds for the
// other records read this way.
void from_json(const json& j, BackgroundConfig& v) { v = read_fields(j, kBackgroundFields); }

void to_json(json& j, const VignetteConfig& v) { write_fields(j, v, kVignetteFields); }
void from_json(const json& j, VignetteConfig& v) { v = read_fields(j, kVignetteFields); }

void to_json(json& j, const FacemeshConfig& v) { write_fields(j, v, kFacemeshFields); }
void from_json(const json& j, FacemeshConfig& v) { v = read_fields(j, kFacemeshFields); }

void to_json(json& j, const HysteresisConfig& v) { write_fields(j, v, kHysteresisFields); }
void from_json(const json& j, HysteresisConfig& v) { v = read_fields(j, kHysteresisFields); }

void to_json(json& j, const OverlayConfig& v) { write_fields(j, v, kOverlayFields); }
void from_json(const json& j, OverlayConfig& v) { v = read_fields(j, kOverlayFields); }

void to_json(json& j, const SceneConfig& v) { write_fields(j, v, kSceneFields); }
void from_json(const json& j, SceneConfig& v) { v = read_fields(j, kSceneFields); }

void to_json(json& j, const RenderConfig& v) { write_fields(j, v, kRenderFields); }
void from_json(const json& j, RenderConfig& v) { v = read_fields(j, kRenderFields); }

void to_json(json& j, const TimeOfDay& v) { write_fields(j, v, kTimeOfDayFields); }
void from_json(const json& j, TimeOfDay& v) { v = read_fields(j, kTimeOfDayFields); }

void to_json(json& j, const WeatherSubconfig& v) { write_fields(j, v, kWeatherSubconfigFields); }
void from_json(const json& j, WeatherSubconfig& v) { v = read_fields(j, kWeatherSubconfigFields); }

void to_json(json& j, const WeatherConfig& v) { write_fields(j, v, kWeatherFields); }
void from_json(const json& j, WeatherConfig& v) { v = read_fields(j, kWeatherFields); }

void to_json(json& j, const EffectsConfig& v) { write_fields(j, v, kEffectsFields); }

void from_json(const json& j, EffectsConfig& v) {
  // Read first, because this may throw: v still has its mutex and its old values at that point.
  EffectsConfig r = read_effects(j, 0);
  // The mutex belongs to the object and not to the document, and other holders of the shared
  // pointer may be using it. It is set aside so that the assignment cannot exchange it for the
  // fresh record's, then put back.
  std::shared_ptr<std::recursive_mutex> mutex = std::move(v.mutex);
  v = std::move(r);
  v.mutex = std::move(mutex);
}

void to_json(json& j, const SkipInferenceConfig& v) { write_fields(j, v, kSkipInferenceFields); }
void from_json(const json& j, SkipInferenceConfig& v) { v = read_fields(j, kSkipInferenceFields); }

void to_json(json& j, const ResolutionThrottleConfig& v) { write_fields(j, v, kResolutionThrottleFields); }
void from_json(const json& j, ResolutionThrottleConfig& v) { v = read_fields(j, kResolutionThrottleFields); }

void to_json(json& j, const VelmoraConfig& v) { write_fields(j, v, kVelmoraFields); }

void from_json(const json& j, VelmoraConfig& v) {
  // Both checks below work on this separate record, so a document refused by them has not touched
  // v.
  VelmoraConfig r = read_fields(j, kVelmoraFields);

  // Every user of a record indexes its first two channels and its active one:
  // a document that cannot back those indices is refused here, as the library
  // refuses an index beyond an array.
  const std::size_t count = r.effects_config_channels.size();
  if (count < 2) {
    // The key is sure to exist here: without it the record would have kept its two default
    // channels and the count would not be below 2.
    const json& channels = j.at("effects_config_channels");
    // Names the first missing index: an empty array reports index 0, an array with one channel
    // reports index 1.
    throw json::out_of_range::create(401, "array index " + std::to_string(count) + " is out of range",
                                          &channels);
  }
  // With two channels an active index of 2 is refused, and the message names that index. The error
  // refers to the whole document, since the index and the channels are separate fields of it.
  if (r.active_effects_config >= count) {
    throw json::out_of_range::create(
        401, "array index " + std::to_string(r.active_effects_config) + " is out of range", &j);
  }
  v = std::move(r);  // keeps v's owner link
}

}  // namespace velmora
