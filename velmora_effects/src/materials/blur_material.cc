#include "velmora_effects/src/materials/blur_material.h"

#include <atomic>
#include <cmath>
#include <filesystem>
#include <iostream>
#include <utility>

#include "velmora_effects/src/loader.h"
#include "velmora_effects/src/resource_path.h"
#include "velmora_effects/src/scene.h"
#include "velmora_effects/src/view.h"

namespace velmora::effects {
namespace {

constexpr const char* kViewSpaceVertex = "view_space/view_space.vs";
// Clamped, linearly filtered: the taps between texel centres of the even
// kernels read the average of their two neighbours.
constexpr uint64_t kHorizontalTextureFlags = BGFX_SAMPLER_U_CLAMP | BGFX_SAMPLER_V_CLAMP;

std::atomic<bool> specialised_programs{true};

bool check(bool ok, const char* text, int line) {
  if (!ok) std::cerr << "velmora_effects/src/materials/blur:" << line << ": " << text << std::endl;
  return ok;
}

// The brightness a kernel is built with: the given one when inside (0, 1],
// else 1.0 after the report (NaN fails the first test).
float usable_brightness(float brightness) {
  if (!check(brightness > 0.0f, "brightness > 0.0", 72) || !check(brightness <= 1.0f, "brightness <= 1.0", 73)) {
    return 1.0f;
  }
  return brightness;
}

// The inputs are made before the kernel part exists: a strength without a
// row fails here, before their samplers are.
std::vector<MaterialInput> image_input(int strength, TextureSource input) {
  (void)blur_kernel_params.at(strength);
  std::vector<MaterialInput> list;
  list.push_back(make_input(std::move(input), "s_image"));
  return list;
}

std::vector<MaterialInput> image_and_mask(int strength, TextureSource input, TextureSource mask) {
  (void)blur_kernel_params.at(strength);
  std::vector<MaterialInput> list;
  list.push_back(make_input(std::move(input), "s_image"));
  list.push_back(make_input(std::move(mask), "s_mask"));
  return list;
}

}  // namespace

std::string blur_fragment_shader(const std::string& shader, size_t taps) {
  if (!specialised_programs.load()) return shader;
  // "view_space/blur/vertical.fs" -> "view_space/blur/vertical_24.fs"
  const size_t stage = shader.ends_with(".fs") ? shader.size() - 3 : shader.size();
  const std::string variant = shader.substr(0, stage) + "_" + std::to_string(taps) + shader.substr(stage);
  std::error_code ec;
  const std::string path = get_resource_path(shader_dir(bgfx::getRendererType()) + variant + ".bin", true);
  return std::filesystem::is_regular_file(path, ec) ? variant : shader;
}

void set_specialised_blur_programs_for_testing(bool enabled) { specialised_programs = enabled; }

std::vector<std::array<float, 4>> compute_kernel(int strength, float brightness) {
  const BlurKernelParams& params = blur_kernel_params.at(strength);
  const int taps = int(params.taps);
  const double sigma = params.sigma;
  const double centre = (taps - 1) * 0.5;
  std::vector<std::array<float, 4>> kernel;
  kernel.reserve(size_t(taps));
  float sum = 0.0f;
  for (int i = 0; i < taps; ++i) {
    const float offset = float(2.0 * (i - centre));  // 2i - taps + 1, exact
    const float weight = float(std::exp(-double(offset) * offset / (sigma * sigma)));
    kernel.push_back({weight, offset, 0.0f, 0.0f});
    sum += weight;
  }
  const float scale = (1.0f / brightness) * sum;
  for (auto& tap : kernel) tap[0] = tap[0] / scale;
  return kernel;
}

BlurCommon::BlurCommon(int strength, float brightness) : kernel(compute_kernel(strength, 1.0f)) {
  u_kernel = bgfx::createUniform("u_kernel", bgfx::UniformType::Vec4, uint16_t(kernel.size()));
  kernel_size = {float(kernel.size()), 0.0f, 0.0f, 0.0f};
  u_kernel_size = bgfx::createUniform("u_kernel_size", bgfx::UniformType::Vec4, 1);
  const float used = usable_brightness(brightness);
  if (used != 1.0f) kernel = compute_kernel(strength, used);
}

BlurCommon::~BlurCommon() {
  if (bgfx::isValid(u_kernel_size)) bgfx::destroy(u_kernel_size);
  if (bgfx::isValid(u_kernel)) bgfx::destroy(u_kernel);
}

void BlurCommon::upload_kernel() const {
  bgfx::setUniform(u_kernel_size, kernel_size.data(), 1);
  bgfx::setUniform(u_kernel, kernel.data(), uint16_t(kernel.size()));
}

HorizontalBlurPass::HorizontalBlurPass(std::vector<MaterialInput> inputs, int strength, float brightness,
                                       const std::string& fragment_shader)
    : BlurCommon(strength, brightness),
      Material(kViewSpaceVertex, blur_fragment_shader(fragment_shader, kernel.size()), std::move(inputs),
               "horizontal_blur_pass", true) {}

void HorizontalBlurPass::submit(bgfx::ViewId view, uint32_t depth, uint8_t flags) {
  upload_kernel();
  Material::submit(view, depth, flags);
}

BlurMaterial::BlurMaterial(TextureSource input, int strength, float brightness)
    : BlurMaterial(image_input(strength, std::move(input)), strength, brightness, "view_space/blur/vertical.fs",
                   "view_space/blur/horizontal.fs", "blur_material") {}

BlurMaterial::BlurMaterial(std::vector<MaterialInput> inputs_in, int strength, float brightness,
                           const std::string& vertical_shader, const std::string& horizontal_shader,
                           const std::string& name_in)
    : BlurCommon(strength, brightness),
      Material(kViewSpaceVertex, blur_fragment_shader(vertical_shader, kernel.size()), std::move(inputs_in), name_in) {
  // The horizontal pass reads the same textures through the same samplers;
  // this material owns them.
  auto pass = std::make_shared<HorizontalBlurPass>(inputs, strength, brightness, horizontal_shader);
  horizontal_view = std::make_shared<View>(std::make_shared<ViewportQuadScene>(std::move(pass)),
                                           "horizontal_blur_pass", 0, 1, kHorizontalTextureFlags, 0, 0,
                                           bgfx::TextureFormat::BGRA8);
  inputs.push_back(make_input(horizontal_view, "s_blur"));
}

BlurMaterial::~BlurMaterial() { horizontal_view.reset(); }

void BlurMaterial::prepare(bgfx::ViewId, const float*) { horizontal_view->render_sync(true); }

void BlurMaterial::submit(bgfx::ViewId view, uint32_t depth, uint8_t flags) {
  upload_kernel();
  Material::submit(view, depth, flags);
}

MaskedBlurMaterial::MaskedBlurMaterial(TextureSource input, TextureSource mask, int strength, float brightness)
    : BlurMaterial(image_and_mask(strength, std::move(input), std::move(mask)), strength, brightness,
                   "view_space/masked_blur/vertical.fs", "view_space/masked_blur/horizontal.fs",
                   "masked_blur_material") {}

}  // namespace velmora::effects
