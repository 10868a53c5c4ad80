/*
 * Draws mesh surfaces, either flat or lit. The flat material decides at construction whether it
 * has a texture and tells its shader through a flag uploaded with the colour. The lit one reuses
 * that input, colour and flag, swaps in its own program and uploads its parameters before handing
 * the draw to the flat one.
 */
#include "velmora_effects/src/materials/unlit_material.h"

#include <utility>

#include "velmora_effects/src/loader.h"

namespace velmora::effects {
namespace {

bool invalid_raw(const TextureSource& source) {
  const auto* raw = std::get_if<bgfx::TextureHandle>(&source);
  return raw != nullptr && !bgfx::isValid(*raw);
}

std::vector<MaterialInput> input_list(TextureSource texture) {
  std::vector<MaterialInput> list;
  list.push_back(make_input(std::move(texture), "s_texture"));
  return list;
}

}  // namespace

UnlitMaterial::UnlitMaterial(TextureSource texture, const Vec4& base_color_in, uint32_t depth_in)
    : Material("pos_normal_uv/pos_normal_uv.vs", "pos_normal_uv/unlit.fs",
               input_list(texture),
               "unlit_material"),
      base_color(base_color_in),
      depth(depth_in) {
  u_base_color = bgfx::createUniform("u_base_color", bgfx::UniformType::Vec4, 1);
  u_has_texture = bgfx::createUniform("u_has_texture", bgfx::UniformType::Vec4, 1);
  // The initializer list copies `texture` instead of moving it because it is examined again here.
  // Nothing in this class updates the flag if inputs[0] is replaced later.
  if (invalid_raw(texture)) has_texture[0] = 0.0f;
}

UnlitMaterial::~UnlitMaterial() {
  if (bgfx::isValid(u_base_color)) bgfx::destroy(u_base_color);
  if (bgfx::isValid(u_has_texture)) bgfx::destroy(u_has_texture);
}

void UnlitMaterial::submit(bgfx::ViewId view, uint32_t, uint8_t flags) {
  bgfx::setUniform(u_base_color, base_color.data(), 1);
  bgfx::setUniform(u_has_texture, has_texture.data(), 1);
  // `depth` is the member: Primitive::render passes 0, so this is how a surface gets another sort
  // depth.
  Material::submit(view, depth, flags);
}

BlinnPhongMaterial::BlinnPhongMaterial(TextureSource texture, const Vec4& base_color_in,
                                       const std::array<Vec4, 6>& params_in)
    : UnlitMaterial(std::move(texture), base_color_in, 0), params(params_in) {
  u_params = bgfx::createUniform("u_params", bgfx::UniformType::Vec4, 6);
  name = "blinn_phong_material";
  // The base constructor has already made the unlit program, and overwriting its handle without
  // this would leak it. The base destructor later destroys the replacement.
  if (bgfx::isValid(program)) bgfx::destroy(program);
  program = load_program("pos_normal_uv/pos_normal_uv.vs", "pos_normal_uv/blinn_phong.fs");
}

BlinnPhongMaterial::~BlinnPhongMaterial() {
  if (bgfx::isValid(u_params)) bgfx::destroy(u_params);
}

void BlinnPhongMaterial::submit(bgfx::ViewId view, uint32_t depth_in, uint8_t flags) {
  // The six vectors lie contiguously as 24 floats, matching the count the uniform was created
  // with.
  bgfx::setUniform(u_params, params.data(), 6);
  UnlitMaterial::submit(view, depth_in, flags);
}

}  // namespace velmora::effects
