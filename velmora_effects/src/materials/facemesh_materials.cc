/*
 * Sets up the inputs and the filter sigmas for smoothing a face or drawing a texture over it;
 * binding, drawing and the release of owned textures are left to Material. The sigmas are worked
 * out once at construction, so a change of frame width needs a new material.
 */
#include "velmora_effects/src/materials/facemesh_materials.h"

#include <utility>
#include <vector>

#include "velmora_effects/src/loader.h"

namespace velmora::effects {
namespace {

constexpr const char* kFacemeshViewSpaceVertex = "view_space/view_space.vs";

std::vector<MaterialInput> smoothing_inputs(TextureSource input) {
  std::vector<MaterialInput> list;
  list.push_back(make_input(std::move(input), "s_input"));
  // load_texture appends ".dds", so the file is "canonical_face_smooth_mask.png.dds".
  const bgfx::TextureHandle mask =
      load_texture("canonical_face_smooth_mask.png", BGFX_SAMPLER_U_CLAMP | BGFX_SAMPLER_V_CLAMP, 0, nullptr);
  list.push_back(make_input(mask, "s_mask", true));
  return list;
}

std::vector<MaterialInput> textured_inputs(TextureSource input, TextureSource texture, bool owns_texture) {
  std::vector<MaterialInput> list;
  list.push_back(make_input(std::move(input), "s_input"));
  // Ownership matters for a raw handle; a Texture or View is released through its shared_ptr.
  list.push_back(make_input(std::move(texture), "s_texture", owns_texture));
  return list;
}

}  // namespace

std::array<float, 4> smoothing_sigma(const SmoothingParams& params) {
  // One negative or NaN value discards both, so a radius given alone has no effect.
  if (params.radius >= 0.0f && params.color_variance >= 0.0f) {
    return {params.radius, params.color_variance, 0.0f, 0.0f};
  }
  static constexpr int kBase[] = {3, 5, 7, 9, 11};
  const int base = params.strength >= 0 && params.strength <= 4 ? kBase[params.strength] : 5;
  // Scaling by width keeps the filter's reach in proportion to the frame: strength 2 at width 1280
  // gives 7 * 1280 / 1920, about 4.67.
  return {float(base) * (float(params.width) / 1920.0f), 0.05f, 0.0f, 0.0f};
}

FacemeshSmoothingMaterial::FacemeshSmoothingMaterial(TextureSource input, const SmoothingParams& params)
    : Material(kFacemeshViewSpaceVertex, "view_space/masked_bilateral.fs", smoothing_inputs(std::move(input)),
               "facemesh_smoothing_material") {
  u_sigma = bgfx::createUniform("u_sigma", bgfx::UniformType::Vec4, 1);
  sigma = smoothing_sigma(params);
}

FacemeshSmoothingMaterial::~FacemeshSmoothingMaterial() {
  if (bgfx::isValid(u_sigma)) bgfx::destroy(u_sigma);
}

void FacemeshSmoothingMaterial::submit(bgfx::ViewId view, uint32_t depth, uint8_t flags) {
  bgfx::setUniform(u_sigma, sigma.data(), 1);
  Material::submit(view, depth, flags);
}

FacemeshTexturedMaterial::FacemeshTexturedMaterial(TextureSource input, TextureSource texture, bool owns_texture)
    : Material(kFacemeshViewSpaceVertex, "view_space/textured.fs",
               textured_inputs(std::move(input), std::move(texture), owns_texture), "facemesh_textured_material") {}

}  // namespace velmora::effects
