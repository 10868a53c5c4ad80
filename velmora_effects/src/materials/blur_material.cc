/*
 * Builds Gaussian kernels and the chains of private views that blur an image, either whole at full
 * size or just its background on a reduced grid. A draw needs prepare first, which renders the
 * private views, then submit, which uploads the uniforms and binds the inputs. The link between
 * the two is the "s_blur" input, which samples the last private view. It is appended after the
 * first pass has copied the input list, so that pass never samples the result that depends on it.
 * The position of an input in its list is its texture stage, so the order of the push_back calls
 * matters.
 */
#include "velmora_effects/src/materials/blur_material.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <filesystem>
#include <iostream>
#include <utility>

#include "velmora_effects/src/compositor.h"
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

// Reports and hands the result back instead of throwing, so the caller picks the fallback. The
// line is a number the caller passes, not the place of the call.
bool check(bool ok, const char* text, int line) {
  if (!ok) std::cerr << "velmora_effects/src/materials/blur:" << line << ": " << text << std::endl;
  return ok;
}

// The brightness a kernel is built with: the given one when inside (0, 1],
// else 1.0 after the report (NaN fails the first test).
float usable_brightness(float brightness) {
  // The || stops at the first failed test, so one bad value gives one report: 0 fails the first,
  // 1.5 the second.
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
  // The image takes stage 0 and the mask stage 1; "s_blur" later lands on stage 2.
  list.push_back(make_input(std::move(input), "s_image"));
  list.push_back(make_input(std::move(mask), "s_mask"));
  return list;
}

// The reduced passes read between texels (the paired taps) and the
// composite reads the reduced result between texels: linear filtering.
constexpr uint64_t kReducedTextureFlags = BGFX_SAMPLER_U_CLAMP | BGFX_SAMPLER_V_CLAMP;

// A reduced view of its scene, `reduction` times smaller than the
// compositor's size along each axis (at least one texel).
std::shared_ptr<View> reduced_view(std::shared_ptr<Material> pass, const char* name, int reduction) {
  // The local copy keeps the compositor alive while its size is read, and the null test covers the
  // same object.
  const std::shared_ptr<Compositor> compositor = compositor_singleton;
  if (!compositor) throw IntializationError("Compositor must be created prior to views");
  const uint32_t r = uint32_t(reduction);
  // Rounds up, so a partly covered last column still gets a texel: width 1082 at reduction 4 gives
  // (1082 + 3) / 4 = 271, where plain division would give 270.
  const uint32_t width = std::max<uint32_t>(1, (compositor->width() + r - 1) / r);
  const uint32_t height = std::max<uint32_t>(1, (compositor->height() + r - 1) / r);
  return std::make_shared<View>(std::make_shared<ViewportQuadScene>(std::move(pass)), name, 0, 1,
                                kReducedTextureFlags, width, height, bgfx::TextureFormat::RGBA16F);
}

}  // namespace

// The result is a shader name without folder or ".bin", as load_shader expects. The lookup uses
// the current renderer, so a variant may be taken for one renderer and not for another.
std::string blur_fragment_shader(const std::string& shader, size_t taps) {
  if (!specialised_programs.load()) return shader;
  // "view_space/blur/vertical.fs" -> "view_space/blur/vertical_24.fs"
  const size_t stage = shader.ends_with(".fs") ? shader.size() - 3 : shader.size();
  const std::string variant = shader.substr(0, stage) + "_" + std::to_string(taps) + shader.substr(stage);
  std::error_code ec;
  const std::string path = get_resource_path(shader_dir(bgfx::getRendererType()) + variant + ".bin", true);
  // With the error_code overload a file system error counts as "no such file" and yields the plain
  // shader instead of an exception.
  return std::filesystem::is_regular_file(path, ec) ? variant : shader;
}

void set_specialised_blur_programs_for_testing(bool enabled) { specialised_programs = enabled; }

// The number of taps depends on the strength alone; BlurCommon relies on this when it rebuilds the
// kernel for another brightness.
std::vector<std::array<float, 4>> compute_kernel(int strength, float brightness) {
  const BlurKernelParams& params = blur_kernel_params.at(strength);
  const int taps = int(params.taps);
  const double sigma = params.sigma;
  const double centre = (taps - 1) * 0.5;
  std::vector<std::array<float, 4>> kernel;
  kernel.reserve(size_t(taps));
  float sum = 0.0f;
  for (int i = 0; i < taps; ++i) {
    // Neighbouring taps lie two texels apart: 5 taps have centre 2 and offsets -4, -2, 0, 2, 4. An
    // even count has no tap at 0; its innermost offsets are -1 and 1.
    const float offset = float(2.0 * (i - centre));  // 2i - taps + 1, exact
    const float weight = float(std::exp(-double(offset) * offset / (sigma * sigma)));
    kernel.push_back({weight, offset, 0.0f, 0.0f});
    sum += weight;
  }
  // Dividing by sum / brightness normalises and dims in one step: with sum 2 and brightness 0.5
  // the scale is 4, and the weights add up to 2 / 4 = 0.5. A brightness of 0 would make the scale
  // infinite.
  const float scale = (1.0f / brightness) * sum;
  for (auto& tap : kernel) tap[0] = tap[0] / scale;
  return kernel;
}

int masked_blur_reduction(int strength) { return blur_kernel_params.at(strength).taps < 12 ? 2 : 4; }

// Works in doubles and narrows at the end. With 24 taps the reduction is 4 and the reach lround(23
// / 4) = 6, which gives three pairs a side and 7 reads with the centre.
std::vector<std::array<float, 4>> compute_reduced_kernel(int strength, float brightness) {
  const BlurKernelParams& params = blur_kernel_params.at(strength);
  const int reduction = masked_blur_reduction(strength);
  const double sigma = params.sigma;
  // The full-size kernel reaches taps - 1 texels either side.
  const int reach = std::max(1, int(std::lround(double(params.taps - 1) / reduction)));
  auto weight = [&](int k) {
    const double o = double(k) * reduction;
    return std::exp(-o * o / (sigma * sigma));
  };
  // One side, outwards from the centre: single taps or pairs (k, k + 1) read
  // at k + w(k + 1) / (w(k) + w(k + 1)).
  std::vector<std::array<double, 2>> side;
  // A reach of 6 is the largest that fits kMaxReducedTaps; 7 would give four reads a side, 9 in
  // total. At reduction 4 that limits a table row to 26 taps.
  for (int k = 1; k <= reach; k += 2) {
    if (k + 1 <= reach) {
      const double a = weight(k);
      const double b = weight(k + 1);
      // Linear filtering splits the read by its distance to the two texels. For k = 1, a = 3, b =
      // 1 the offset is 1.25, so the filter returns 0.75 and 0.25 of them, and the weight 4
      // restores 3 and 1.
      side.push_back({a + b, k + b / (a + b)});
    } else {
      // An odd reach leaves the outermost texel without a partner; it is read at its centre.
      side.push_back({weight(k), double(k)});
    }
  }
  std::vector<std::array<double, 2>> taps;
  // Mirrors the side outermost first, so the list runs from the most negative offset to the most
  // positive.
  for (auto it = side.rbegin(); it != side.rend(); ++it) taps.push_back({(*it)[0], -(*it)[1]});
  taps.push_back({weight(0), 0.0});
  taps.insert(taps.end(), side.begin(), side.end());
  double sum = 0.0;
  for (const auto& tap : taps) sum += tap[0];
  std::vector<std::array<float, 4>> kernel;
  kernel.reserve(taps.size());
  for (const auto& tap : taps) kernel.push_back({float(tap[0] / sum * brightness), float(tap[1]), 0.0f, 0.0f});
  return kernel;
}

// The kernel is built before the uniforms, so a strength without a row throws while there is no
// handle to release. It starts at brightness 1.0 because the given value is not yet checked.
BlurCommon::BlurCommon(int strength, float brightness) : kernel(compute_kernel(strength, 1.0f)) {
  u_kernel = bgfx::createUniform("u_kernel", bgfx::UniformType::Vec4, uint16_t(kernel.size()));
  kernel_size = {float(kernel.size()), 0.0f, 0.0f, 0.0f};
  u_kernel_size = bgfx::createUniform("u_kernel_size", bgfx::UniformType::Vec4, 1);
  const float used = usable_brightness(brightness);
  // Replaces the weights but not the count, so the size of u_kernel and kernel_size stay right.
  if (used != 1.0f) kernel = compute_kernel(strength, used);
}

BlurCommon::~BlurCommon() {
  if (bgfx::isValid(u_kernel_size)) bgfx::destroy(u_kernel_size);
  if (bgfx::isValid(u_kernel)) bgfx::destroy(u_kernel);
}

// bgfx shares one uniform among creators of the same name, so another pass may have set these
// values; each pass therefore uploads its own before it submits.
void BlurCommon::upload_kernel() const {
  bgfx::setUniform(u_kernel_size, kernel_size.data(), 1);
  bgfx::setUniform(u_kernel, kernel.data(), uint16_t(kernel.size()));
}

// BlurCommon is the first base and so is built before Material, which lets kernel.size() choose
// the program here. Swapping the bases would read an unbuilt vector.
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
  // The pass was given the member `inputs`, since inputs_in has already been moved from.
  horizontal_view = std::make_shared<View>(std::make_shared<ViewportQuadScene>(std::move(pass)),
                                           "horizontal_blur_pass", 0, 1, kHorizontalTextureFlags, 0, 0,
                                           bgfx::TextureFormat::BGRA8);
  // Must follow the copy made for the horizontal pass, which would otherwise sample the view it
  // draws into.
  inputs.push_back(make_input(horizontal_view, "s_blur"));
}

// Leaves horizontal_view null, and BlurMaterial::prepare dereferences it: a derived class must set
// it or override prepare.
BlurMaterial::BlurMaterial(std::vector<MaterialInput> inputs_in, int strength, float brightness,
                           const std::string& shader, const std::string& name_in)
    : BlurCommon(strength, brightness),
      Material(kViewSpaceVertex, shader, std::move(inputs_in), name_in) {}

// The "s_blur" input holds a second reference, so the view lives until Material's inputs are
// destroyed.
BlurMaterial::~BlurMaterial() { horizontal_view.reset(); }

void BlurMaterial::prepare(bgfx::ViewId, const float*) { horizontal_view->render_sync(true); }

void BlurMaterial::submit(bgfx::ViewId view, uint32_t depth, uint8_t flags) {
  upload_kernel();
  Material::submit(view, depth, flags);
}

ReducedBlurPass::ReducedBlurPass(std::vector<MaterialInput> inputs_in, std::vector<std::array<float, 4>> taps_in,
                                 const std::string& fragment_shader, const std::string& name_in, bool borrowed)
    : Material(kViewSpaceVertex, fragment_shader, std::move(inputs_in), name_in, borrowed), taps(std::move(taps_in)) {
  // Padding to a fixed length lets submit upload the full uniform, so no values of an earlier pass
  // remain in the unused elements.
  taps.resize(kMaxReducedTaps, {0.0f, 0.0f, 0.0f, 0.0f});
  u_blur_taps = bgfx::createUniform("u_blur_taps", bgfx::UniformType::Vec4, uint16_t(kMaxReducedTaps));
}

ReducedBlurPass::~ReducedBlurPass() {
  if (bgfx::isValid(u_blur_taps)) bgfx::destroy(u_blur_taps);
}

void ReducedBlurPass::submit(bgfx::ViewId view, uint32_t depth, uint8_t flags) {
  bgfx::setUniform(u_blur_taps, taps.data(), uint16_t(taps.size()));
  Material::submit(view, depth, flags);
}

MaskedBlurMaterial::MaskedBlurMaterial(TextureSource input, TextureSource mask, int strength, float brightness)
    : BlurMaterial(image_and_mask(strength, std::move(input), std::move(mask)), strength, brightness,
                   "view_space/masked_blur/composite.fs", "masked_blur_material") {
  const int reduction = masked_blur_reduction(strength);
  // The brightness the kernel was built with (1.0 after a bad one, which
  // BlurCommon has reported).
  const float used = brightness > 0.0f && brightness <= 1.0f ? brightness : 1.0f;
  const std::vector<std::array<float, 4>> taps = compute_reduced_kernel(strength, used);
  // Each reduced pass scales colour and share alike, so the composite's division cancels the
  // brightness and the gain puts it back. At 0.5, two passes leave both at 0.25 of their value,
  // the quotient is undimmed, and the gain of 0.25 dims it.
  gain = {used * used, 0.0f, 0.0f, 0.0f};

  // The downsample pass reads the material's own textures through its
  // samplers (borrowed); each later pass owns the sampler of its input.
  auto downsample = std::make_shared<Material>(kViewSpaceVertex, "view_space/masked_blur/downsample.fs", inputs,
                                               "blur_downsample_pass", true);
  downsample_view = reduced_view(std::move(downsample), "blur_downsample_pass", reduction);
  std::vector<MaterialInput> rows;
  rows.push_back(make_input(downsample_view, "s_image"));
  horizontal_view = reduced_view(std::make_shared<ReducedBlurPass>(std::move(rows), taps,
                                                                   "view_space/masked_blur/horizontal.fs",
                                                                   "horizontal_blur_pass", false),
                                 "horizontal_blur_pass", reduction);
  std::vector<MaterialInput> columns;
  columns.push_back(make_input(horizontal_view, "s_image"));
  vertical_view = reduced_view(std::make_shared<ReducedBlurPass>(std::move(columns), taps,
                                                                 "view_space/masked_blur/vertical.fs",
                                                                 "vertical_blur_pass", false),
                               "vertical_blur_pass", reduction);
  // Added after the downsample pass copied the image and mask, so that pass does not depend on the
  // end of its own chain.
  inputs.push_back(make_input(vertical_view, "s_blur"));
  // Last, so that a failed view leaves no uniform behind.
  u_blur_gain = bgfx::createUniform("u_blur_gain", bgfx::UniformType::Vec4, 1);
}

MaskedBlurMaterial::~MaskedBlurMaterial() {
  vertical_view.reset();
  horizontal_view.reset();
  downsample_view.reset();
  if (bgfx::isValid(u_blur_gain)) bgfx::destroy(u_blur_gain);
}

// The order is fixed by the data: each view samples the one rendered before it, and another order
// would blur the previous draw's image.
void MaskedBlurMaterial::prepare(bgfx::ViewId, const float*) {
  downsample_view->render_sync(true);
  horizontal_view->render_sync(true);
  vertical_view->render_sync(true);
}

// Calls Material::submit and not BlurMaterial's, because the composite takes the gain and the
// reduced passes carry their own taps; the full-size kernel is not uploaded.
void MaskedBlurMaterial::submit(bgfx::ViewId view, uint32_t depth, uint8_t flags) {
  bgfx::setUniform(u_blur_gain, gain.data(), 1);
  Material::submit(view, depth, flags);
}

}  // namespace velmora::effects
