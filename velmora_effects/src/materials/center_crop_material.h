// CenterCropMaterial: shows the middle of the input that has the target's
// aspect ratio (width / height), the whole of the other dimension.
#ifndef VELMORA_EFFECTS_SRC_MATERIALS_CENTER_CROP_MATERIAL_H_
#define VELMORA_EFFECTS_SRC_MATERIALS_CENTER_CROP_MATERIAL_H_

#include <array>

#include "velmora_effects/src/materials/material.h"

namespace velmora::effects {

class CenterCropMaterial : public Material {
 public:
  // REQUIRES: both ratios > 0 and unequal. A broken requirement is reported
  // on stderr and the input is shown whole (scale_bias (1, 1, 0, 0)).
  CenterCropMaterial(TextureSource input, float source_aspect_ratio, float target_aspect_ratio);
  ~CenterCropMaterial() override;
  void submit(bgfx::ViewId view, uint32_t depth, uint8_t flags) override;

  bgfx::UniformHandle u_scale_bias = BGFX_INVALID_HANDLE;
  std::array<float, 4> scale_bias = {1.0f, 1.0f, 0.0f, 0.0f};  // scale x, scale y, bias x, bias y
};

}  // namespace velmora::effects

#endif  // VELMORA_EFFECTS_SRC_MATERIALS_CENTER_CROP_MATERIAL_H_
