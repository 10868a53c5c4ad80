/*
 * Turns two aspect ratios into a texture scale and bias, once at construction, and uploads them at
 * each submit so that the shader samples a centred part of the input.
 */
#include "velmora_effects/src/materials/center_crop_material.h"

#include <iostream>
#include <utility>

namespace velmora::effects {
namespace {

std::vector<MaterialInput> center_crop_inputs(TextureSource input) {
  std::vector<MaterialInput> list;
  list.push_back(make_input(std::move(input), "s_input"));
  return list;
}

bool check_center_crop(bool ok, const char* text, int line) {
  if (!ok) std::cerr << "velmora_effects/src/materials/center_crop:" << line << ": " << text << std::endl;
  return ok;
}

}  // namespace

CenterCropMaterial::CenterCropMaterial(TextureSource input, float source_aspect_ratio, float target_aspect_ratio)
    : Material("view_space/view_space.vs", "view_space/scale.fs", center_crop_inputs(std::move(input)),
               "center_crop_material") {
  // Created before the checks, because submit sets it even when the constructor returns early with
  // the default scale_bias.
  u_scale_bias = bgfx::createUniform("u_scale_bias", bgfx::UniformType::Vec4, 1);
  // NaN fails the > 0 tests too, so it never reaches the divisions below.
  if (!check_center_crop(source_aspect_ratio > 0.0f, "source_aspect_ratio > 0.0f", 26) ||
      !check_center_crop(target_aspect_ratio > 0.0f, "target_aspect_ratio > 0.0f", 27) ||
      !check_center_crop(source_aspect_ratio != target_aspect_ratio, "source_aspect_ratio != target_aspect_ratio", 28)) {
    return;
  }
  if (source_aspect_ratio > target_aspect_ratio) {
    // Source wider than target: ratios 2.0 and 1.0 give r = 0.5 and bias 0.25, so x runs from 0.25
    // to 0.75.
    const float r = target_aspect_ratio / source_aspect_ratio;
    scale_bias = {r, 1.0f, (1.0f - r) * 0.5f, 0.0f};
  } else {
    // Source narrower: 1.0 and 2.0 crop y in the same way.
    const float r = source_aspect_ratio / target_aspect_ratio;
    scale_bias = {1.0f, r, 0.0f, (1.0f - r) * 0.5f};
  }
}

CenterCropMaterial::~CenterCropMaterial() {
  if (bgfx::isValid(u_scale_bias)) bgfx::destroy(u_scale_bias);
}

void CenterCropMaterial::submit(bgfx::ViewId view, uint32_t depth, uint8_t flags) {
  bgfx::setUniform(u_scale_bias, scale_bias.data(), 1);
  Material::submit(view, depth, flags);
}

}  // namespace velmora::effects
