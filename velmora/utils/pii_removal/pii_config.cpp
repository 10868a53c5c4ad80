/*
 * Copies a settings record and masks the path fields of the copy in place, leaving the caller's
 * record as it was. One walk serves each effects channel and calls itself for nested
 * configurations. A path field is masked only if the walk names it, so a new one needs its own
 * line there.
 */
#include "velmora/utils/pii_removal/pii_config.h"

#include <string>

#include "velmora/utils/pii_removal/pii_removal.h"

namespace velmora::utils::pii_removal {
namespace {

void redact(std::string& path) { path = remove_pii_from_path(path); }

// The settings reader bounds the nesting of `subconfigs`, so the recursion
// stays shallow for records read from outside.
void redact_effects(EffectsConfig& effects) {
  BackgroundConfig& preprocess = effects.preprocess;
  redact(preprocess.lut_path);
  redact(preprocess.foreground_lut_path);
  redact(preprocess.background_lut_path);
  redact(preprocess.background_path);
  redact(preprocess.scene_path);
  redact(effects.facemesh.texture_path);
  for (std::string& gltf_template : effects.scene.gltf_templates) redact(gltf_template);
  for (OverlayConfig& overlay : effects.scene.overlay_groups) {
    redact(overlay.video_color);
    redact(overlay.video_alpha);
  }
  // Only the nested configurations are masked; their names, the keys of the map, stay as they are.
  for (auto& [name, subconfig] : effects.subconfigs) redact_effects(subconfig);
}

}  // namespace

VelmoraConfig remove_pii_from_config(const VelmoraConfig& config) {
  VelmoraConfig copy(config);
  for (EffectsConfig& effects : copy.effects_config_channels) redact_effects(effects);
  return copy;
}

}  // namespace velmora::utils::pii_removal
