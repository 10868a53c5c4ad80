// The face stage's materials, drawn over the face mesh:
// FacemeshSmoothingMaterial smooths skin with an edge-preserving (bilateral)
// filter limited by a fixed face mask; FacemeshTexturedMaterial draws a face
// texture over the image.
//
// Thread rules: as every material (material.h).
#ifndef VELMORA_EFFECTS_SRC_MATERIALS_FACEMESH_MATERIALS_H_
#define VELMORA_EFFECTS_SRC_MATERIALS_FACEMESH_MATERIALS_H_

#include <array>
#include <cstdint>

#include "velmora_effects/src/materials/material.h"

namespace velmora::effects {

struct SmoothingParams {
  int32_t strength = 4;
  uint64_t width = 1920;       // frame width in pixels
  float radius = -1.0f;        // negative: derive the sigmas from strength
  float color_variance = -1.0f;  // negative: derive the sigmas from strength
};

// (spatial sigma, range sigma, 0, 0): the given radius and colour variance
// when both are >= 0, else a base of 3, 5, 7, 9, 11 for strengths 0 to 4 (5
// for any other) times width / 1920, with a range sigma of 0.05.
std::array<float, 4> smoothing_sigma(const SmoothingParams& params);

// Stage 0 "s_input" (not owned), stage 1 "s_mask": the texture
// "canonical_face_smooth_mask.png" (clamped), owned. A mask that cannot be
// loaded leaves stage 1 unbound.
class FacemeshSmoothingMaterial : public Material {
 public:
  FacemeshSmoothingMaterial(TextureSource input, const SmoothingParams& params);
  ~FacemeshSmoothingMaterial() override;
  void submit(bgfx::ViewId view, uint32_t depth, uint8_t flags) override;

  std::array<float, 4> sigma{};
  bgfx::UniformHandle u_sigma = BGFX_INVALID_HANDLE;
};

// Stage 0 "s_input" (not owned), stage 1 "s_texture", owned when
// `owns_texture` (a raw handle is then destroyed with the material).
class FacemeshTexturedMaterial : public Material {
 public:
  FacemeshTexturedMaterial(TextureSource input, TextureSource texture, bool owns_texture);
};

}  // namespace velmora::effects

#endif  // VELMORA_EFFECTS_SRC_MATERIALS_FACEMESH_MATERIALS_H_
