// The processor's constant tables: well-known scene-object names, the
// blur-kernel table and the tables that turn glTF enumeration values into
// renderer values. Filled by static initialisers before main and only read
// afterwards, from any thread.
//
// The library depends on nothing, so renderer values are kept as bgfx's
// numbers (vertex attribute enumerators, sampler flags, texture formats) and
// each reader casts them to bgfx's own types.
#ifndef VELMORA_EFFECTS_SRC_STATIC_TABLES_H_
#define VELMORA_EFFECTS_SRC_STATIC_TABLES_H_

#include <cstdint>
#include <map>
#include <string>
#include <tuple>

namespace velmora::tables {

// Scene-object names.
extern const char* const kFacemeshTemplate;  // "facemesh_template"
extern const char* const kClockHandHour;     // "clock_hand_hour"
extern const char* const kClockHandMinute;   // "clock_hand_minute"
extern const char* const kClockHandSecond;   // "clock_hand_second"
extern const char* const kClockHandOrigin;   // "clock_hand_origin"
extern const char* const kPreprocess;        // "preprocess"

// One row of the Gaussian blur kernel of a blur strength.
struct BlurKernelParams {
  bool paired_sampling;
  float offset_scale;
  float offset_falloff;
  float sigma;
  uint64_t taps;
};

// Blur strength (0 to 4) -> kernel. Readers use at(): a strength without a
// row raises std::out_of_range.
extern const std::map<int, BlurKernelParams> blur_kernel_params;

// glTF attribute name -> bgfx::Attrib value. The indices key is spelled
// "INDICIES"; bgfx's Weight (9) has no key.
extern const std::map<std::string, uint8_t> gltf_attributes;
// Accessor type (tinygltf's codes) -> number of components.
extern const std::map<int, uint8_t> gltf_components;
// Sampler minification filter -> bgfx sampler flags.
extern const std::map<int, uint64_t> gltf_filters;
// Sampler wrapS -> bgfx sampler flags.
extern const std::map<int, uint64_t> gltf_wraps;
// (pixel type, bits per channel, channels) -> bgfx::TextureFormat value.
extern const std::map<std::tuple<int, int, int>, uint8_t> gltf_image_formats;
// Primitive mode -> extra bgfx state.
extern const std::map<int, uint64_t> gltf_primitive_modes;

}  // namespace velmora::tables

#endif  // VELMORA_EFFECTS_SRC_STATIC_TABLES_H_
