// VignetteMaterial: keeps the input inside the inner radius and darkens it
// smoothly to black at the outer radius. Radii are distances from the centre
// in texture coordinates (0.5 reaches the middle of an edge).
#ifndef VELMORA_EFFECTS_SRC_MATERIALS_VIGNETTE_MATERIAL_H_
#define VELMORA_EFFECTS_SRC_MATERIALS_VIGNETTE_MATERIAL_H_

#include <array>

#include "velmora_effects/src/materials/material.h"

namespace velmora::effects {

class VignetteMaterial : public Material {
 public:
  VignetteMaterial(TextureSource input, float inner_radius, float outer_radius);
  ~VignetteMaterial() override;
  void submit(bgfx::ViewId view, uint32_t depth, uint8_t flags) override;

  std::array<float, 4> vignette_radius;  // inner, outer, 0, 0
  bgfx::UniformHandle u_vignette_radius = BGFX_INVALID_HANDLE;
};

}  // namespace velmora::effects

#endif  // VELMORA_EFFECTS_SRC_MATERIALS_VIGNETTE_MATERIAL_H_
