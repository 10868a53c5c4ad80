// Separable Gaussian blur. BlurMaterial: two passes at full size, a
// horizontal pass drawn into a private view and the vertical pass the material
// draws itself into whatever view its primitive belongs to.
//
// BlurMaterial blurs the whole input; MaskedBlurMaterial blurs the
// background only, so the person stays sharp and does not bleed into the
// blurred background (see MaskedBlurMaterial for its reduced-size passes).
//
// The kernel comes from a fixed table of five strengths (0 to 4): tap i has
// weight exp(-o^2 / sigma^2) at offset o (in texels, symmetric about the
// centre texel), and the weights are scaled to add up to the brightness.
//
// Each pass of BlurMaterial takes the program built for its kernel's tap
// count ("view_space/blur/vertical_24.fs" for "view_space/blur/vertical.fs")
// when the resources hold it, else the plain program, which reads the tap
// count from "u_kernel_size"; both draw the same pixels.
//
// Thread rules: as every material (material.h). prepare renders the private
// views synchronously, which runs inline on the compositor's worker.
#ifndef VELMORA_EFFECTS_SRC_MATERIALS_BLUR_MATERIAL_H_
#define VELMORA_EFFECTS_SRC_MATERIALS_BLUR_MATERIAL_H_

#include <array>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "velmora_effects/src/materials/material.h"
#include "velmora_effects/src/static_tables.h"

namespace velmora::effects {

class View;

// Strength -> kernel row (taps and sigma are what the blur reads); the
// processor's constant table.
using tables::BlurKernelParams;
using tables::blur_kernel_params;

// The fragment shader a blur pass of `taps` taps loads: `shader` with "_" +
// taps before its ".fs" when that program is among the resources and the specialised programs
// are not turned off for testing, else `shader`.
std::string blur_fragment_shader(const std::string& shader, size_t taps);
// Tests compare the specialised programs with the plain ones; not for use
// while materials are being built on another thread.
void set_specialised_blur_programs_for_testing(bool enabled);

// One tap per element: (weight, offset in texels, 0, 0). Raises
// std::out_of_range for a strength without a row. REQUIRES: brightness > 0.
std::vector<std::array<float, 4>> compute_kernel(int strength, float brightness);

// The kernel and its two uniforms ("u_kernel", count = taps; "u_kernel_size").
// A brightness outside (0, 1] comes from the settings: it is reported on
// stderr and 1.0 is used, so a bad preset cannot stop the effects.
class BlurCommon {
 public:
  BlurCommon(int strength, float brightness);
  virtual ~BlurCommon();
  BlurCommon(const BlurCommon&) = delete;
  BlurCommon& operator=(const BlurCommon&) = delete;

  // Sets "u_kernel_size" then "u_kernel" for the next submit.
  void upload_kernel() const;

  std::vector<std::array<float, 4>> kernel;
  bgfx::UniformHandle u_kernel = BGFX_INVALID_HANDLE;
  std::array<float, 4> kernel_size{};
  bgfx::UniformHandle u_kernel_size = BGFX_INVALID_HANDLE;
};

// The horizontal pass; its inputs are copies of its parent's (borrowed), so it
// destroys only its program and its own kernel uniforms.
class HorizontalBlurPass : public BlurCommon, public Material {
 public:
  HorizontalBlurPass(std::vector<MaterialInput> inputs, int strength, float brightness,
                     const std::string& fragment_shader);
  void submit(bgfx::ViewId view, uint32_t depth, uint8_t flags) override;
};

class BlurMaterial : public BlurCommon, public Material {
 public:
  // Raises std::out_of_range (before any handle exists) for a strength outside
  // 0 to 4, and IntializationError when the private view cannot be made.
  BlurMaterial(TextureSource input, int strength, float brightness);
  ~BlurMaterial() override;

  // Draws the horizontal pass into horizontal_view (once per draw).
  void prepare(bgfx::ViewId view, const float* transform) override;
  void submit(bgfx::ViewId view, uint32_t depth, uint8_t flags) override;

  std::shared_ptr<View> horizontal_view;

 protected:
  // `inputs` are the vertical pass's inputs before "s_blur"; the horizontal
  // pass gets a copy of them.
  BlurMaterial(std::vector<MaterialInput> inputs, int strength, float brightness, const std::string& vertical_shader,
               const std::string& horizontal_shader, const std::string& name);
  // Only the kernel and the program: the derived material makes its passes.
  BlurMaterial(std::vector<MaterialInput> inputs, int strength, float brightness, const std::string& shader,
               const std::string& name);
};

// How many times smaller, along each axis, the masked blur's passes draw for
// a strength: 2 for the kernels of 5 and 9 taps, whose blur is too small for
// a coarser grid, else 4. Raises std::out_of_range as compute_kernel does.
int masked_blur_reduction(int strength);

// The most taps of a reduced pass ("u_blur_taps" holds that many; the unused
// ones weigh 0).
inline constexpr size_t kMaxReducedTaps = 8;

// The kernel of a strength on the masked blur's reduced grid, one linearly
// filtered read per element: (weight, offset in reduced texels, 0, 0),
// symmetric about 0. The Gaussian is the one of compute_kernel, over the same
// reach in full-size texels; each pair of neighbouring reduced texels is one
// read between them, weighted so that the filter returns the two taps' sum.
// The weights add up to the brightness. REQUIRES: brightness > 0.
std::vector<std::array<float, 4>> compute_reduced_kernel(int strength, float brightness);

// One pass of the masked blur on the reduced grid: `fragment_shader` over its
// inputs with "u_blur_taps" (kMaxReducedTaps elements, zero-padded) uploaded
// at each submit.
class ReducedBlurPass : public Material {
 public:
  ReducedBlurPass(std::vector<MaterialInput> inputs, std::vector<std::array<float, 4>> taps,
                  const std::string& fragment_shader, const std::string& name, bool borrowed_inputs);
  ~ReducedBlurPass() override;
  void submit(bgfx::ViewId view, uint32_t depth, uint8_t flags) override;

  std::vector<std::array<float, 4>> taps;
  bgfx::UniformHandle u_blur_taps = BGFX_INVALID_HANDLE;
};

// The background blur at a cost a software rasteriser affords: three passes
// on a grid masked_blur_reduction(strength) times smaller, then the composite
// at full size.
//  1. downsample_view: the camera premultiplied by its share of background
//     (1 - mask) and averaged over the full-size texels under each reduced
//     one; the share itself in alpha. Inputs "s_image", "s_mask" (copies of
//     the material's, borrowed).
//  2. horizontal_view, 3. vertical_view: the reduced kernel along the rows,
//     then the columns, of colour and share alike. Input "s_image" (the pass
//     before).
//  4. The material's own program: blurred = colour / share (the kernel's
//     brightness applied once per pass, as the full-size blur does), then the
//     sharp camera where the mask marks the person, blended along its soft
//     edge. Stages "s_image", "s_mask", "s_blur" (vertical_view).
// Dividing the blurred colour by the blurred share is the normalised
// background-only blur: the person never reaches the background, and no pass
// reads the mask per tap. The reduced views are RGBA16F, so that a small
// share keeps its colour's precision.
class MaskedBlurMaterial : public BlurMaterial {
 public:
  MaskedBlurMaterial(TextureSource input, TextureSource mask, int strength, float brightness);
  ~MaskedBlurMaterial() override;

  // Draws the three reduced passes, in order (once per draw).
  void prepare(bgfx::ViewId view, const float* transform) override;
  // Uploads "u_blur_gain" (the brightness squared in x), then the base.
  void submit(bgfx::ViewId view, uint32_t depth, uint8_t flags) override;

  std::shared_ptr<View> downsample_view;
  std::shared_ptr<View> vertical_view;
  std::array<float, 4> gain{};
  bgfx::UniformHandle u_blur_gain = BGFX_INVALID_HANDLE;
};

}  // namespace velmora::effects

#endif  // VELMORA_EFFECTS_SRC_MATERIALS_BLUR_MATERIAL_H_
