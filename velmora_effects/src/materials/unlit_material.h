// Scene surface materials for meshes with position, normal and texture
// coordinate, drawn with "pos_normal_uv/pos_normal_uv.vs".
//
// UnlitMaterial: a flat base colour, times the texture when there is one.
// BlinnPhongMaterial: the same surface lit by the six parameter vectors:
//   0 ambient colour (rgb)
//   1 specular colour (rgb), shininess (w)
//   2 direction towards light 0, world space (xyz)
//   3 colour of light 0 (rgb), its intensity (w)
//   4 direction towards light 1, world space (xyz)
//   5 colour of light 1 (rgb), its intensity (w)
// The texture is never owned; the sampler is.
#ifndef VELMORA_EFFECTS_SRC_MATERIALS_UNLIT_MATERIAL_H_
#define VELMORA_EFFECTS_SRC_MATERIALS_UNLIT_MATERIAL_H_

#include <array>

#include "velmora_effects/src/materials/material.h"

namespace velmora::effects {

using Vec4 = std::array<float, 4>;

class UnlitMaterial : public Material {
 public:
  UnlitMaterial(TextureSource texture, const Vec4& base_color, uint32_t depth = 0);
  ~UnlitMaterial() override;
  // Uploads the base colour and has_texture, then submits with the
  // material's own depth in place of `depth`.
  void submit(bgfx::ViewId view, uint32_t depth, uint8_t flags) override;

  Vec4 base_color;
  bgfx::UniformHandle u_base_color = BGFX_INVALID_HANDLE;
  bgfx::UniformHandle u_has_texture = BGFX_INVALID_HANDLE;
  uint32_t depth;
  // x 0 when the texture is an invalid raw handle; y, z, w always 1.
  Vec4 has_texture = {1.0f, 1.0f, 1.0f, 1.0f};
};

class BlinnPhongMaterial : public UnlitMaterial {
 public:
  BlinnPhongMaterial(TextureSource texture, const Vec4& base_color, const std::array<Vec4, 6>& params);
  ~BlinnPhongMaterial() override;
  // Uploads the parameters, then as UnlitMaterial.
  void submit(bgfx::ViewId view, uint32_t depth, uint8_t flags) override;

  bgfx::UniformHandle u_params = BGFX_INVALID_HANDLE;
  std::array<Vec4, 6> params;
};

}  // namespace velmora::effects

#endif  // VELMORA_EFFECTS_SRC_MATERIALS_UNLIT_MATERIAL_H_
