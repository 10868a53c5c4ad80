/*
 * Each setter that edits the record writes one field and then stores a full copy of the record in
 * a history, so a test can read back what a call applied. Effects setters act on the active
 * channel, so the channel last selected decides where they write. Both preset loaders meet in one
 * reader, which replaces the active effects configuration only once the whole text has been read.
 * Background images are kept beside the record and bypass the history. Index and input checks come
 * before the first write.
 */
#include "velmora/settings/testing/in_memory_settings.h"

#include <fstream>
#include <iterator>

#include <nlohmann/json.hpp>

#include "platform/checked_parse.h"
#include "velmora_comms/controller/velmora_error.h"

namespace velmora::settings::testing {

using comms::errc::velmora_errc;

std::shared_ptr<InMemorySettings> InMemorySettings::create() {
  // The constructor is private, so std::make_shared cannot reach it and the object is created with
  // new.
  std::shared_ptr<InMemorySettings> settings(new InMemorySettings());
  // The owner link needs a shared_ptr that already owns the object, so this step cannot move into
  // the constructor.
  settings->config_.owner = settings;
  return settings;
}

std::error_code InMemorySettings::apply() {
  // The copy is stored before the injected error is returned, so a failing apply still adds a
  // record and the setter's write is not rolled back.
  applied_.push_back(config_);
  return apply_error_;
}

std::error_code InMemorySettings::set_gesture_mode(std::int32_t mode) {
  config_.gesture_mode = mode;
  return apply();
}

std::error_code InMemorySettings::set_vbr_mode(std::int32_t material) {
  config_.active_effects().preprocess.material = static_cast<CompositeMaterial>(material);
  return apply();
}

std::error_code InMemorySettings::set_blur_strength(std::int32_t level) {
  config_.active_effects().preprocess.blur_strength = level;
  return apply();
}

std::error_code InMemorySettings::set_background_image(std::shared_ptr<BackgroundImage> image) {
  // The null check must stay first, because the other two tests dereference the image.
  if (!image || !image->data || !image->details.num_elems()) return velmora_errc::kInvalidImage;
  // Index 0 maps to slot 0 and every other index to slot 1, so at() stays within the two slots. A
  // second image for the same stream replaces the first.
  backgrounds_.at(config_.active_effects_config == 0 ? 0 : 1) = std::move(image);
  return {};
}

std::shared_ptr<BackgroundImage> InMemorySettings::background(std::uint16_t stream_id) const {
  return stream_id < backgrounds_.size() ? backgrounds_[stream_id] : nullptr;
}

std::error_code InMemorySettings::set_background_path(const std::string& path) {
  config_.active_effects().preprocess.background_path = path;
  return apply();
}

std::error_code InMemorySettings::read_preset(const std::string& text) {
  // Read into a copy so that a refused preset leaves the configuration as it
  // was; the reader keeps the target's mutex handle.
  EffectsConfig preset = config_.active_effects();
  // Nesting is bounded before anything is parsed: the typed read and the
  // copies of a preset recurse once per level.
  const nlohmann::json document = parlune::json::parse(text);
  // Bad syntax shows up as a discarded value. This is tested before the typed read, which expects
  // a real document.
  if (document.is_discarded()) return velmora_errc::kPresetParseFailed;
  try {
    // Well-formed JSON with a wrong type, such as {"preprocess": 5}, passes the check above and is
    // refused here with the same code.
    document.get_to(preset);
  } catch (const nlohmann::json::exception&) {
    return velmora_errc::kPresetParseFailed;
  }
  // From here on the preset is accepted; an error from apply no longer undoes it.
  config_.active_effects() = std::move(preset);
  return apply();
}

std::error_code InMemorySettings::load_preset_from_file(const std::string& path) {
  if (path.empty()) return velmora_errc::kEmptyPresetPath;
  std::ifstream file(path, std::ios::binary);
  if (!file) return velmora_errc::kPresetParseFailed;
  // The stream buffer iterators take every byte, whitespace included. An empty file yields an
  // empty text that still goes to read_preset, since kEmptyPresetJson is returned only by
  // load_preset_from_json.
  const std::string text{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
  if (file.bad()) return velmora_errc::kPresetParseFailed;
  return read_preset(text);
}

std::error_code InMemorySettings::load_preset_from_json(const std::string& json_text) {
  if (json_text.empty()) return velmora_errc::kEmptyPresetJson;
  return read_preset(json_text);
}

// Publishes edits made directly through the references from get_effects_config or get_config,
// which add nothing to the history themselves.
std::error_code InMemorySettings::update_effects() { return apply(); }

std::error_code InMemorySettings::set_model_quality(std::int32_t quality) {
  config_.model_quality = static_cast<ModelQuality>(quality);
  return apply();
}

std::int32_t InMemorySettings::get_model_quality() { return static_cast<std::int32_t>(config_.model_quality); }

std::error_code InMemorySettings::set_skip_frame(std::int32_t skip) {
  config_.skip_inference.skip_static_frame = skip;
  return apply();
}

std::error_code InMemorySettings::set_mask_buffer(std::int32_t mask_buffer) {
  config_.mask_buffer = mask_buffer;
  return apply();
}

std::error_code InMemorySettings::set_inference_fps(float fps) {
  config_.inference_fps = fps;
  return apply();
}

std::error_code InMemorySettings::set_render_fps(float fps) {
  config_.render_fps = fps;
  return apply();
}

std::error_code InMemorySettings::set_zrk_device(std::int32_t device) {
  config_.zrk_device = device;
  return apply();
}

std::error_code InMemorySettings::set_render_device(std::int32_t device) {
  config_.render_device = device;
  return apply();
}

// The reference stays with the channel that was active at the time of the call; a later
// set_effects_stream does not redirect it.
EffectsConfig& InMemorySettings::get_effects_config() { return config_.active_effects(); }

std::error_code InMemorySettings::set_effects_stream(std::uint16_t channel) {
  // With two channels, 0 and 1 pass and 2 is refused before the record is touched.
  if (channel >= config_.effects_config_channels.size()) return velmora_errc::kStreamOutOfRange;
  config_.set_active_effects_config(channel);
  return apply();
}

std::error_code InMemorySettings::enable_effect_stream(std::uint16_t stream_id, bool enabled) {
  if (stream_id >= config_.effects_config_channels.size()) return velmora_errc::kStreamOutOfRange;
  // The stream is addressed by its own index, so this can change a channel that is not the active
  // one.
  config_.effects_for_stream(stream_id).enabled = enabled;
  return apply();
}

std::error_code InMemorySettings::enable_render_for_stream(std::uint16_t stream_id, bool enabled) {
  if (stream_id >= config_.effects_config_channels.size()) return velmora_errc::kStreamOutOfRange;
  config_.effects_for_stream(stream_id).render.enabled = enabled;
  return apply();
}

std::error_code InMemorySettings::update_all_settings(const VelmoraConfig& config) {
  // There is no direct apply call here: apply_settings does the work and depends on the owner link
  // set in create().
  return config_.apply_settings(config);
}

std::int32_t InMemorySettings::get_gesture_mode() { return config_.gesture_mode; }

std::int32_t InMemorySettings::get_vbr_mode() {
  return static_cast<std::int32_t>(config_.active_effects().preprocess.material);
}

std::int32_t InMemorySettings::get_zrk_device() { return config_.zrk_device; }

std::int32_t InMemorySettings::get_render_device() { return config_.render_device; }

VelmoraConfig& InMemorySettings::get_config() { return config_; }

}  // namespace velmora::settings::testing
