// VelmoraSettings: the abstract interface through which every processor setting
// is changed or read, on either side of the shared-memory link. The client-side
// controller implements it by sending its cached record to the processor; the
// processor's graph container by pushing its record into the effects graph.
//
// Contract common to every implementation:
//   - A setter writes its field (set_vbr_mode, set_blur_strength and
//     set_background_path in the active configuration) and then applies the
//     whole record, returning the result of that step.
//   - A getter returns the field's current value and has no other effect.
//   - get_effects_config hands out the active configuration for editing in
//     place; nothing is applied until update_effects (or any setter) runs.
//   - The preset operations read one effects-configuration document into the
//     whole active configuration (keys it leaves out take their defaults) and
//     then apply; they never touch settings outside the active configuration.
//     A document that does not parse, or holds a value of the wrong type,
//     returns an error and leaves the settings usable.
//   - set_effects_stream, enable_effect_stream and enable_render_for_stream
//     refuse an index at or beyond the number of channels with an error.
//   - update_all_settings replaces every field (the owner link stays) and
//     applies.
// Implementations document where they depart from this (for instance an
// implementation may apply the model quality without storing it).
//
// Thread safety: no operation takes a lock; callers serialise the operations
// on one object.
//
// The slot order below is part of the interface: implementations and callers
// rely on it. Do not reorder, insert or remove operations.
#ifndef VELMORA_SETTINGS_VELMORA_SETTINGS_H_
#define VELMORA_SETTINGS_VELMORA_SETTINGS_H_

#include <cstdint>
#include <memory>
#include <string>
#include <system_error>

#include "velmora/settings/settings.h"
#include "velmora_comms/controller/velmora_packet.h"

namespace velmora::settings {

using BackgroundImage = comms::media::BaseImage<unsigned char>;

class VelmoraSettings {
 public:
  virtual std::error_code set_gesture_mode(std::int32_t mode) = 0;                 // 0
  virtual std::error_code set_vbr_mode(std::int32_t material) = 0;                 // 1
  virtual std::error_code set_blur_strength(std::int32_t level) = 0;               // 2
  virtual std::error_code set_background_image(std::shared_ptr<BackgroundImage> image) = 0;  // 3
  virtual std::error_code set_background_path(const std::string& path) = 0;        // 4
  virtual std::error_code load_preset_from_file(const std::string& path) = 0;      // 5
  virtual std::error_code load_preset_from_json(const std::string& json_text) = 0; // 6
  virtual std::error_code update_effects() = 0;                                    // 7
  virtual std::error_code set_model_quality(std::int32_t quality) = 0;             // 8
  virtual std::int32_t get_model_quality() = 0;                                    // 9
  virtual std::error_code set_skip_frame(std::int32_t skip) = 0;                   // 10
  virtual std::error_code set_mask_buffer(std::int32_t mask_buffer) = 0;           // 11
  virtual std::error_code set_inference_fps(float fps) = 0;                        // 12
  virtual std::error_code set_render_fps(float fps) = 0;                           // 13
  virtual std::error_code set_zrk_device(std::int32_t device) = 0;                 // 14
  virtual std::error_code set_render_device(std::int32_t device) = 0;              // 15
  virtual EffectsConfig& get_effects_config() = 0;                                 // 16
  virtual std::error_code set_effects_stream(std::uint16_t channel) = 0;           // 17
  virtual std::error_code enable_effect_stream(std::uint16_t stream_id, bool enabled) = 0;      // 18
  virtual std::error_code enable_render_for_stream(std::uint16_t stream_id, bool enabled) = 0;  // 19
  virtual std::error_code update_all_settings(const VelmoraConfig& config) = 0;   // 20
  virtual std::int32_t get_gesture_mode() = 0;                                     // 21
  virtual std::int32_t get_vbr_mode() = 0;                                         // 22
  virtual std::int32_t get_zrk_device() = 0;                                       // 23
  virtual std::int32_t get_render_device() = 0;                                    // 24
  virtual VelmoraConfig& get_config() = 0;                                         // 25
  virtual ~VelmoraSettings() = default;                                            // 26
};

}  // namespace velmora::settings

#endif  // VELMORA_SETTINGS_VELMORA_SETTINGS_H_
