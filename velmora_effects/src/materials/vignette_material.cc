/*
 * Darkens its input towards the edges with a shader driven by two radii. The constructor stores
 * them in one vector, and each submit uploads it before the base class binds the input and draws.
 */
#include "velmora_effects/src/materials/vignette_material.h"

#include <utility>

namespace velmora::effects {
namespace {

std::vector<MaterialInput> vignette_inputs(TextureSource input) {
  std::vector<MaterialInput> list;
  list.push_back(make_input(std::move(input), "s_input"));
  return list;
}

}  // namespace

VignetteMaterial::VignetteMaterial(TextureSource input, float inner_radius, float outer_radius)
    : Material("view_space/view_space.vs", "view_space/vignette.fs", vignette_inputs(std::move(input)),
               "vignette_material"),
      vignette_radius{inner_radius, outer_radius, 0.0f, 0.0f} {
  u_vignette_radius = bgfx::createUniform("u_vignette_radius", bgfx::UniformType::Vec4, 1);
}

VignetteMaterial::~VignetteMaterial() {
  if (bgfx::isValid(u_vignette_radius)) bgfx::destroy(u_vignette_radius);
}

void VignetteMaterial::submit(bgfx::ViewId view, uint32_t depth, uint8_t flags) {
  // The vector is read at each submit, so a changed radius takes effect at the next draw without a
  // new material.
  bgfx::setUniform(u_vignette_radius, vignette_radius.data(), 1);
  Material::submit(view, depth, flags);
}

}  // namespace velmora::effects
