// InMemorySettings: a VelmoraSettings that applies its record by keeping a
// copy of it. It is the reference implementation the conformance suite is
// tested with, and a stand-in for tests of code written against the interface.
//
// Errors (velmora_errc): a missing, empty or zero-sized background image
// kInvalidImage, an empty preset path kEmptyPresetPath, an empty preset text
// kEmptyPresetJson, a preset that cannot be read (missing file, not JSON, or a
// value of the wrong type) kPresetParseFailed, a channel index beyond the
// channels kStreamOutOfRange. A refused operation changes nothing and applies
// nothing.
//
// Thread safety: none; callers serialise all calls, as for any VelmoraSettings.
#ifndef VELMORA_SETTINGS_TESTING_IN_MEMORY_SETTINGS_H_
#define VELMORA_SETTINGS_TESTING_IN_MEMORY_SETTINGS_H_

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include "velmora/settings/settings.h"
#include "velmora/settings/velmora_settings.h"

namespace velmora::settings::testing {

class InMemorySettings final : public VelmoraSettings, public std::enable_shared_from_this<InMemorySettings> {
 public:
  // The record's owner link points at the new object, so update_all_settings
  // works through VelmoraConfig::apply_settings.
  static std::shared_ptr<InMemorySettings> create();

  std::error_code set_gesture_mode(std::int32_t mode) override;
  std::error_code set_vbr_mode(std::int32_t material) override;
  std::error_code set_blur_strength(std::int32_t level) override;
  // Keeps the image as the background of the active stream; the record is
  // not changed and nothing is applied. A missing image, one without pixels
  // or one whose size gives no byte count is refused.
  std::error_code set_background_image(std::shared_ptr<BackgroundImage> image) override;
  std::error_code set_background_path(const std::string& path) override;
  std::error_code load_preset_from_file(const std::string& path) override;
  std::error_code load_preset_from_json(const std::string& json_text) override;
  std::error_code update_effects() override;
  std::error_code set_model_quality(std::int32_t quality) override;
  std::int32_t get_model_quality() override;
  std::error_code set_skip_frame(std::int32_t skip) override;
  std::error_code set_mask_buffer(std::int32_t mask_buffer) override;
  std::error_code set_inference_fps(float fps) override;
  std::error_code set_render_fps(float fps) override;
  std::error_code set_zrk_device(std::int32_t device) override;
  std::error_code set_render_device(std::int32_t device) override;
  EffectsConfig& get_effects_config() override;
  std::error_code set_effects_stream(std::uint16_t channel) override;
  std::error_code enable_effect_stream(std::uint16_t stream_id, bool enabled) override;
  std::error_code enable_render_for_stream(std::uint16_t stream_id, bool enabled) override;
  std::error_code update_all_settings(const VelmoraConfig& config) override;
  std::int32_t get_gesture_mode() override;
  std::int32_t get_vbr_mode() override;
  std::int32_t get_zrk_device() override;
  std::int32_t get_render_device() override;
  VelmoraConfig& get_config() override;

  // Every record applied so far, oldest first.
  const std::vector<VelmoraConfig>& applied() const { return applied_; }
  // The background image last given for a stream (null when none).
  std::shared_ptr<BackgroundImage> background(std::uint16_t stream_id) const;
  // Makes every later apply step return `error` (the record is still written
  // and kept); a default error code restores success.
  void fail_applies_with(std::error_code error) { apply_error_ = error; }

 private:
  InMemorySettings() = default;

  std::error_code apply();
  std::error_code read_preset(const std::string& text);

  VelmoraConfig config_;
  std::vector<VelmoraConfig> applied_;
  std::array<std::shared_ptr<BackgroundImage>, 2> backgrounds_;
  std::error_code apply_error_;
};

}  // namespace velmora::settings::testing

#endif  // VELMORA_SETTINGS_TESTING_IN_MEMORY_SETTINGS_H_
