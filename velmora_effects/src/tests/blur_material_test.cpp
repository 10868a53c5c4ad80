// Blur materials: the kernel rules, what each pass binds and uploads on the
// recording backend, what destruction frees, and on OpenGL that the blur is
// centred and that the programs built per tap count draw what the plain
// programs draw.
#include "velmora_effects/src/materials/blur_material.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "velmora_effects/src/scene.h"
#include "velmora_effects/src/tests/stub_shaders.h"
#include "velmora_effects/src/tests/test_support.h"
#include "velmora_effects/src/view.h"

namespace velmora::effects {
namespace {

using bgfx::testing::Event;
using bgfx::testing::EventKind;
using test::events_of;

// Element 0 of a tap is its weight and element 1 its offset in texels; elements 2 and 3 are zero
// padding that fills the four floats of a uniform vector.
float weight_sum(const std::vector<std::array<float, 4>>& kernel) {
  float sum = 0.0f;
  for (const auto& tap : kernel) sum += tap[0];
  return sum;
}

// Taps sit two texels apart around zero: five taps give offsets -4, -2, 0, 2, 4, while fourteen
// give the odd offsets -13 to 13 and no tap on the centre. A weight is exp(-offset^2 / sigma^2),
// without the usual factor 2 in the divisor, then divided by the sum over all taps.
TEST(BlurKernel, TapsOffsetsAndSymmetricWeightsPerStrength) {
  struct Case {
    int strength;
    int taps;
    double sigma;
  };
  // Repeats the tap counts and sigmas of blur_kernel_params on purpose, so a changed row in that
  // table fails here until both agree.
  const Case cases[] = {{0, 5, 5.0}, {1, 9, 10.0}, {2, 14, 13.0}, {3, 18, 17.0}, {4, 24, 21.0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.strength);
    const auto kernel = compute_kernel(c.strength, 1.0f);
    ASSERT_EQ(kernel.size(), size_t(c.taps));
    double norm = 0.0;
    for (int i = 0; i < c.taps; ++i) norm += std::exp(-std::pow(2 * i - c.taps + 1, 2) / (c.sigma * c.sigma));
    for (int i = 0; i < c.taps; ++i) {
      const float offset = float(2 * i - c.taps + 1);
      EXPECT_EQ(kernel[i][1], offset) << i;
      EXPECT_EQ(kernel[i][2], 0.0f);
      EXPECT_EQ(kernel[i][3], 0.0f);
      EXPECT_NEAR(kernel[i][0], std::exp(-double(offset) * offset / (c.sigma * c.sigma)) / norm, 1e-6) << i;
      EXPECT_FLOAT_EQ(kernel[i][0], kernel[c.taps - 1 - i][0]) << "symmetric about the centre texel, tap " << i;
    }
    EXPECT_NEAR(weight_sum(kernel), 1.0f, 1e-5f);
    // Brightness scales every weight alike, so the sum of the weights equals the brightness and
    // the shape of the kernel stays the same.
    const auto half = compute_kernel(c.strength, 0.5f);
    EXPECT_NEAR(weight_sum(half), 0.5f, 1e-5f);
    for (int i = 0; i < c.taps; ++i) EXPECT_NEAR(half[i][0], kernel[i][0] * 0.5f, 1e-7f) << i;
  }
  const auto weakest = compute_kernel(0, 1.0f);
  // With sigma 5 the unscaled weights are exp(-16/25) = 0.5273, exp(-4/25) = 0.8521 and 1. The
  // five add up to 3.7589, and dividing by that gives 0.14028, 0.22670 and 0.26604.
  const float want[] = {0.14028f, 0.22670f, 0.26604f, 0.22670f, 0.14028f};
  for (int i = 0; i < 5; ++i) EXPECT_NEAR(weakest[i][0], want[i], 1e-4f) << i;
}

// The masked blur's reduced kernel: one read per pair of reduced texels,
// symmetric, adding up to the brightness, and spreading as far as the
// full-size kernel of its strength does, so that the strengths stay apart.
TEST(BlurKernel, ReducedKernelPerStrength) {
  struct Case {
    int strength;
    int reduction;
    size_t reads;
  };
  const Case cases[] = {{0, 2, 3}, {1, 2, 5}, {2, 4, 5}, {3, 4, 5}, {4, 4, 7}};
  double previous_variance = 0.0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.strength);
    EXPECT_EQ(masked_blur_reduction(c.strength), c.reduction);
    const auto reduced = compute_reduced_kernel(c.strength, 0.8f);
    ASSERT_EQ(reduced.size(), c.reads);
    ASSERT_LE(reduced.size(), kMaxReducedTaps);
    EXPECT_NEAR(weight_sum(reduced), 0.8f, 1e-5f);
    double variance = 0.0;  // in full-size texels; the reads between texels add their pair's own spread
    for (size_t i = 0; i < reduced.size(); ++i) {
      EXPECT_FLOAT_EQ(reduced[i][0], reduced[reduced.size() - 1 - i][0]) << i;
      EXPECT_FLOAT_EQ(reduced[i][1], -reduced[reduced.size() - 1 - i][1]) << i;
      EXPECT_EQ(reduced[i][2], 0.0f);
      EXPECT_EQ(reduced[i][3], 0.0f);
      const double o = reduced[i][1];
      // A read at a fraction f between two texels mixes them by 1 - f and f, which adds f * (1 -
      // f) to the squared offset. For offset 1.25 that is 1.5625 + 0.1875 = 1.75, the same as 0.75
      // * 1 + 0.25 * 4 from the two texels.
      const double frac = std::abs(o) - std::floor(std::abs(o));
      // Dividing by 0.8 removes the brightness from the weight, and the squared reduction turns
      // reduced texels into full-size ones, so the sum can be compared with the full kernel's
      // variance.
      variance += reduced[i][0] / 0.8 * (o * o + frac * (1.0 - frac)) * c.reduction * c.reduction;
    }
    // Each read count in the table is odd, so the integer division picks the middle read, for
    // example index 2 of 5.
    EXPECT_EQ(reduced[c.reads / 2][1], 0.0f) << "centred";
    const auto full = compute_kernel(c.strength, 1.0f);
    double full_variance = 0.0;
    // Needs no division by the brightness, since this kernel was computed with 1 and its weights
    // add up to 1.
    for (const auto& tap : full) full_variance += tap[0] * tap[1] * tap[1];
    EXPECT_NEAR(variance / full_variance, 1.0, 0.12) << variance << " against " << full_variance;
    EXPECT_GT(variance, previous_variance * 1.3) << "each strength blurs more than the one below";
    previous_variance = variance;
  }
  EXPECT_THROW(compute_reduced_kernel(5, 1.0f), std::out_of_range);
  EXPECT_THROW(masked_blur_reduction(-1), std::out_of_range);
}

// Runs the materials on the recording backend with stub shaders, so tests can compare recorded
// draws, bindings and handle lifetimes without looking at pixels. Input textures belong to the
// fixture, because the materials leave them alone when destroyed.
class BlurTest : public test::NoopTest {
 protected:
  void SetUp() override {
    NoopTest::SetUp();
    // Only the plain blur programs are written, none for a particular tap count, so materials fall
    // back to these unless a test adds a variant.
    test::write_stub_shaders(tmp_.path(), {"view_space/view_space.vs", "view_space/blur/vertical.fs",
                                           "view_space/blur/horizontal.fs", "view_space/masked_blur/downsample.fs",
                                           "view_space/masked_blur/horizontal.fs", "view_space/masked_blur/vertical.fs",
                                           "view_space/masked_blur/composite.fs"});
    set_resources_dir(tmp_.path().string());
  }
  void TearDown() override {
    // Goes before the base teardown, because the handles have to be released while bgfx is still
    // running.
    for (bgfx::TextureHandle t : owned_) bgfx::destroy(t);
    NoopTest::TearDown();
  }
  bgfx::TextureHandle texture() {
    const bgfx::TextureHandle t = bgfx::createTexture2D(4, 4, false, 1, bgfx::TextureFormat::BGRA8, 330);
    owned_.push_back(t);
    return t;
  }
  // The draws of one render of `scene`.
  std::vector<Event> draw(const std::shared_ptr<Scene>& scene) {
    auto view = std::make_shared<View>(scene, "pass", 0, 1, 330, 8, 8);
    // Cleared after the view is built, so what is recorded from here on belongs to the render. The
    // draws are copied out before the view is dropped, and the closing frame() lets bgfx carry out
    // the destruction, which it defers, before the next render.
    bgfx::testing::clear_recorded_events();
    view->render_sync(true);
    auto draws = events_of(EventKind::Draw);
    view.reset();
    frame();
    return draws;
  }
  // Keeps the order in which the draw recorded its textures, so comparisons check order as well as
  // stage and sampler name.
  static std::vector<std::pair<uint8_t, std::string>> stages(const Event& draw) {
    std::vector<std::pair<uint8_t, std::string>> out;
    for (const auto& t : draw.draw.textures) out.emplace_back(t.stage, t.sampler);
    return out;
  }

  test::TempDir tmp_;
  std::vector<bgfx::TextureHandle> owned_;
};

TEST_F(BlurTest, OutOfRangeStrengthFailsBeforeAnyHandle) {
  const bgfx::TextureHandle input = texture();
  // Pushes the creation of the input texture through before the events are cleared; otherwise it
  // could be counted against the constructors below.
  frame();
  for (int strength : {5, -1}) {
    SCOPED_TRACE(strength);
    bgfx::testing::clear_recorded_events();
    EXPECT_THROW(std::make_shared<BlurMaterial>(input, strength, 1.0f), std::out_of_range);
    EXPECT_THROW(std::make_shared<MaskedBlurMaterial>(input, input, strength, 1.0f), std::out_of_range);
    // Creations and destructions reach the backend with a frame, so the lists are looked at only
    // after one. Both being empty shows that the strength is checked before any handle is made,
    // not that handles are made and then released.
    frame();
    EXPECT_TRUE(events_of(EventKind::Create).empty());
    EXPECT_TRUE(events_of(EventKind::Destroy).empty());
  }
}

TEST_F(BlurTest, BrightnessOutsideTheRangeIsReportedAndOneIsUsed) {
  struct Case {
    float brightness;
    const char* text;  // null: accepted
    float sum;
  };
  // NaN fails the comparison with 0.0 and so takes the same path as zero and negative values. The
  // message is compared in full, including the numbers in its prefix, so moving the checks within
  // their source file changes the expected text.
  const Case cases[] = {
      {1.0f, nullptr, 1.0f},
      {0.5f, nullptr, 0.5f},
      {0.0f, "velmora_effects/src/materials/blur:72: brightness > 0.0\n", 1.0f},
      {-2.0f, "velmora_effects/src/materials/blur:72: brightness > 0.0\n", 1.0f},
      {std::numeric_limits<float>::quiet_NaN(), "velmora_effects/src/materials/blur:72: brightness > 0.0\n", 1.0f},
      {1.5f, "velmora_effects/src/materials/blur:73: brightness <= 1.0\n", 1.0f},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.brightness);
    ::testing::internal::CaptureStderr();
    BlurCommon common(2, c.brightness);
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(err, c.text ? c.text : "");
    EXPECT_NEAR(weight_sum(common.kernel), c.sum, 1e-5f);
    // The first component carries the tap count as a float, 14 for strength 2; a rejected
    // brightness must not affect it.
    EXPECT_EQ(common.kernel_size, (std::array<float, 4>{14.0f, 0.0f, 0.0f, 0.0f}));
  }
}

// Follows the chain of textures: the downsample reads camera and mask, the horizontal pass reads
// the downsample's output, the vertical pass reads the horizontal's, and the composite reads
// camera, mask and the vertical's output. A pass that ran early would read its input before that
// input is drawn, so the order of the draws is checked too.
TEST_F(BlurTest, MaskedBlurPassesInOrderWithTheirStagesAndUploads) {
  const bgfx::TextureHandle input = texture();
  const bgfx::TextureHandle mask = texture();
  auto material = std::make_shared<MaskedBlurMaterial>(input, mask, 2, 0.5f);
  EXPECT_EQ(material->name, "masked_blur_material");
  // Strength 2 draws on a grid four times smaller than the compositor's.
  for (const auto& view : {material->downsample_view, material->horizontal_view, material->vertical_view}) {
    EXPECT_EQ(view->width(), int32_t(compositor_->width() / 4));
    EXPECT_EQ(view->height(), int32_t(compositor_->height() / 4));
  }
  const auto draws = draw(std::make_shared<ViewportQuadScene>(material));
  ASSERT_EQ(draws.size(), 4u);
  const Event& downsample = draws[0];
  const Event& horizontal = draws[1];
  const Event& vertical = draws[2];
  const Event& composite = draws[3];
  EXPECT_EQ(downsample.view, material->downsample_view->view_id());
  EXPECT_EQ(horizontal.view, material->horizontal_view->view_id());
  EXPECT_EQ(vertical.view, material->vertical_view->view_id());
  using Stages = std::vector<std::pair<uint8_t, std::string>>;
  EXPECT_EQ(stages(downsample), (Stages{{0, "s_image"}, {1, "s_mask"}}));
  EXPECT_EQ(downsample.draw.textures[0].texture, input.idx);
  EXPECT_EQ(downsample.draw.textures[1].texture, mask.idx);
  EXPECT_EQ(stages(horizontal), (Stages{{0, "s_image"}}));
  EXPECT_EQ(horizontal.draw.textures[0].texture, material->downsample_view->get_texture().idx);
  EXPECT_EQ(stages(vertical), (Stages{{0, "s_image"}}));
  EXPECT_EQ(vertical.draw.textures[0].texture, material->horizontal_view->get_texture().idx);
  EXPECT_EQ(stages(composite), (Stages{{0, "s_image"}, {1, "s_mask"}, {2, "s_blur"}}));
  EXPECT_EQ(composite.draw.textures[0].texture, input.idx);
  EXPECT_EQ(composite.draw.textures[1].texture, mask.idx);
  EXPECT_EQ(composite.draw.textures[2].texture, material->vertical_view->get_texture().idx);
  EXPECT_EQ(composite.draw.program, material->program.idx);
  // A set drops duplicates, so a size of four means that no two passes share a program.
  EXPECT_EQ(std::set<uint16_t>({downsample.draw.program, horizontal.draw.program, vertical.draw.program,
                                composite.draw.program})
                .size(),
            4u);
  // Both blur passes upload the reduced kernel, padded with weightless taps.
  std::vector<float> taps;
  for (const auto& tap : compute_reduced_kernel(2, 0.5f)) taps.insert(taps.end(), tap.begin(), tap.end());
  // Strength 2 has five reads, so 20 floats are filled and the rest up to kMaxReducedTaps * 4 are
  // zero. A padded tap weighs nothing and leaves the sum unchanged, which lets one array size
  // serve every strength.
  taps.resize(kMaxReducedTaps * 4, 0.0f);
  for (const Event* d : {&horizontal, &vertical}) {
    ASSERT_EQ(d->draw.uniform_updates.size(), 1u);
    EXPECT_EQ(d->draw.uniform_updates[0].name, "u_blur_taps");
    EXPECT_EQ(d->draw.uniform_updates[0].values, taps);
  }
  // The composite applies the brightness of both passes.
  ASSERT_EQ(composite.draw.uniform_updates.size(), 1u);
  EXPECT_EQ(composite.draw.uniform_updates[0].name, "u_blur_gain");
  // Each of the two blur passes scales by 0.5, which makes 0.5 * 0.5 = 0.25. Dividing the blurred
  // colour by the blurred background weight cancels that factor, so the composite has to multiply
  // it back in.
  EXPECT_EQ(composite.draw.uniform_updates[0].values, (std::vector<float>{0.25f, 0, 0, 0}));

  const std::shared_ptr<BlurMaterial> plain = std::make_shared<BlurMaterial>(input, 0, 1.0f);
  EXPECT_EQ(plain->name, "blur_material");
  const auto plain_draws = draw(std::make_shared<ViewportQuadScene>(plain));
  // The plain blur needs two draws: a horizontal pass into its own view, then a final pass that
  // binds that result as s_blur next to the input.
  ASSERT_EQ(plain_draws.size(), 2u);
  EXPECT_EQ(stages(plain_draws[0]), (std::vector<std::pair<uint8_t, std::string>>{{0, "s_image"}}));
  EXPECT_EQ(stages(plain_draws[1]), (std::vector<std::pair<uint8_t, std::string>>{{0, "s_image"}, {1, "s_blur"}}));
}

// Both quads share one material, and each draw of it brings its own horizontal pass. The four
// expected draws would drop to three if the horizontal result were reused within the frame.
TEST_F(BlurTest, DrawnTwiceInOneFrameRendersItsHorizontalViewTwice) {
  auto material = std::make_shared<BlurMaterial>(texture(), 0, 1.0f);
  auto second = std::make_shared<Quad>(material, "second", BGFX_STATE_WRITE_RGB | BGFX_STATE_WRITE_A);
  const auto draws = draw(std::make_shared<ViewportQuadScene>(material, std::vector<std::shared_ptr<Object>>{second}));
  int horizontal = 0;
  int vertical = 0;
  for (const Event& d : draws) {
    // Horizontal draws are recognised by the material's own view. Vertical draws land in the view
    // under test, so they are recognised by the material's program.
    if (d.view == material->horizontal_view->view_id()) {
      ++horizontal;
    } else if (d.draw.program == material->program.idx) {
      ++vertical;
    }
  }
  EXPECT_EQ(horizontal, 2);
  EXPECT_EQ(vertical, 2);
}

TEST_F(BlurTest, DestructionFreesBothProgramsAndNoInput) {
  const bgfx::TextureHandle input = texture();
  const bgfx::TextureHandle mask = texture();
  for (bool masked : {false, true}) {
    SCOPED_TRACE(masked);
    std::shared_ptr<BlurMaterial> material =
        masked ? std::make_shared<MaskedBlurMaterial>(input, mask, 4, 1.0f) : std::make_shared<BlurMaterial>(input, 4, 1.0f);
    // Flushes the creations first, so that only events caused by the reset remain after the clear.
    // The frame after the reset is needed because bgfx defers destruction.
    frame();
    bgfx::testing::clear_recorded_events();
    material.reset();
    frame();
    // The masked blur owns a program for each of its downsample, horizontal, vertical and
    // composite passes; the plain blur owns one for each of its two passes.
    EXPECT_EQ(events_of(EventKind::Destroy, "program").size(), masked ? 4u : 2u);
    // The material's own view textures may appear in this list, so the check is that neither input
    // is among them and not that the list is empty.
    for (const auto& e : events_of(EventKind::Destroy, "texture")) {
      EXPECT_NE(e.handle, input.idx);
      EXPECT_NE(e.handle, mask.idx);
    }
    // The samplers (the first pass borrows them; the others share them by
    // name), the two kernel uniforms, and the masked blur's reduced taps and
    // gain: each goes once its last reference does.
    EXPECT_EQ(events_of(EventKind::Destroy, "uniform").size(), size_t(masked ? 3 + 2 + 2 : 2 + 2));
  }
}

TEST_F(BlurTest, PassesTakeTheProgramOfTheirTapCountWhenItIsThere) {
  test::write_stub_shaders(tmp_.path(), {"view_space/blur/horizontal_24.fs"});
  struct Case {
    std::string shader;
    size_t taps;
    bool specialised;
    std::string want;
  };
  // A variant is named by putting the tap count before the extension, so 24 taps turn
  // horizontal.fs into horizontal_24.fs. It is taken when the switch is on and the file exists;
  // the other rows drop one condition each: switch off, no file for 9 taps, no vertical file.
  const Case cases[] = {
      {"view_space/blur/horizontal.fs", 24, true, "view_space/blur/horizontal_24.fs"},
      {"view_space/blur/horizontal.fs", 24, false, "view_space/blur/horizontal.fs"},
      {"view_space/blur/horizontal.fs", 9, true, "view_space/blur/horizontal.fs"},
      {"view_space/blur/vertical.fs", 24, true, "view_space/blur/vertical.fs"},
  };
  for (const Case& c : cases) {
    set_specialised_blur_programs_for_testing(c.specialised);
    EXPECT_EQ(blur_fragment_shader(c.shader, c.taps), c.want) << c.shader << " " << c.taps << " " << c.specialised;
  }
  // The switch is global and outlives this test, so it is set back for the tests after it. The
  // checks above are EXPECT, which carry on after a failure and still reach this line.
  set_specialised_blur_programs_for_testing(true);
  // A material whose variant is missing still builds on the plain program.
  auto material = std::make_shared<BlurMaterial>(texture(), 3, 1.0f);
  const auto draws = draw(std::make_shared<ViewportQuadScene>(material));
  EXPECT_EQ(draws.size(), 2u);
}

// On OpenGL: a one-pixel impulse spreads over exactly the taps along each
// axis, symmetrically, and a symmetric picture stays symmetric.
class BlurPixelTest : public test::GlTest {
 protected:
  void TearDown() override {
    for (bgfx::TextureHandle t : textures_) bgfx::destroy(t);
    GlTest::TearDown();
  }
  // Spreads each grey value over blue, green and red with full alpha. bgfx::copy takes its own
  // copy of the bytes, so the local vector may go out of scope before the upload happens.
  bgfx::TextureHandle upload(const std::vector<uint8_t>& grey, int size, uint64_t flags = 330) {
    std::vector<uint8_t> bgra;
    for (uint8_t g : grey) bgra.insert(bgra.end(), {g, g, g, 255});
    const bgfx::TextureHandle t = bgfx::createTexture2D(uint16_t(size), uint16_t(size), false, 1,
                                                        bgfx::TextureFormat::BGRA8, flags,
                                                        bgfx::copy(bgra.data(), uint32_t(bgra.size())));
    textures_.push_back(t);
    return t;
  }
  // The green channel of a full-screen pass of `material`.
  static std::vector<int> render(const std::shared_ptr<Material>& material, int size) {
    View view(std::make_shared<ViewportQuadScene>(material), "pixels", View::kReadback, 0, 330, uint32_t(size),
              uint32_t(size));
    view.render_sync(true);
    std::vector<uint8_t> bytes(view.get_output_size());
    view.read_back(bytes.data(), true);
    std::vector<int> out;
    // Starts at byte 1 and steps by 4, which picks green from each pixel. Green sits at the same
    // place in BGRA and RGBA order, so the result does not depend on which one is read back.
    for (size_t i = 1; i < bytes.size(); i += 4) out.push_back(bytes[i]);
    return out;
  }

  std::vector<bgfx::TextureHandle> textures_;
};

// Strength 0 reads at offsets -4, -2, 0, 2 and 4 on each axis, so one bright pixel should appear
// at 25 places on a grid with gaps of one pixel. The gaps have to stay black, which shows that the
// taps hit texel centres and do not mix neighbours.
TEST_F(BlurPixelTest, ImpulseSpreadsSymmetricallyOverTheTaps) {
  constexpr int kSize = 64;  // the compositor's size, so both passes share one texel grid
  constexpr int kCentre = 32;
  std::vector<uint8_t> grey(kSize * kSize, 0);
  grey[kCentre * kSize + kCentre] = 255;
  const auto out = render(std::make_shared<BlurMaterial>(upload(grey, kSize), 0, 1.0f), kSize);
  const auto kernel = compute_kernel(0, 1.0f);
  for (int dy = -6; dy <= 6; ++dy) {
    for (int dx = -6; dx <= 6; ++dx) {
      SCOPED_TRACE(std::to_string(dx) + "," + std::to_string(dy));
      const int value = out[(kCentre + dy) * kSize + kCentre + dx];
      // Compares each pixel with the one opposite through the centre; a blur shifted by half a
      // texel would break this.
      EXPECT_LE(std::abs(value - out[(kCentre - dy) * kSize + kCentre - dx]), 1) << "symmetric";
      const bool on_tap = dx % 2 == 0 && dy % 2 == 0 && std::abs(dx) <= 4 && std::abs(dy) <= 4;
      if (!on_tap) {
        EXPECT_EQ(value, 0);
        continue;
      }
      // Adding 4 and halving turns an offset into a tap index: -4 gives 0, 0 gives 2, 4 gives 4.
      // The two passes multiply, so the centre is about 255 * 0.266 * 0.266 = 18. The tolerance
      // leaves room for rounding to 8 bits.
      const double want = 255.0 * kernel[(dx + 4) / 2][0] * kernel[(dy + 4) / 2][0];
      EXPECT_NEAR(value, want, 2.0);
    }
  }
  EXPECT_EQ(*std::max_element(out.begin(), out.end()), out[kCentre * kSize + kCentre]) << "peak stays in place";

  // A picture symmetric about the middle of the view stays so.
  std::vector<uint8_t> bars(kSize * kSize, 0);
  for (int y = 0; y < kSize; ++y) {
    for (int x = 0; x < kSize; ++x) {
      // Distance to the nearer edge, so columns 0 and 63 both give 0 and the pattern is mirrored
      // about the middle on both axes.
      const int fx = std::min(x, kSize - 1 - x);
      const int fy = std::min(y, kSize - 1 - y);
      bars[y * kSize + x] = uint8_t((fx / 5 + fy / 7) % 2 ? 230 : 20);
    }
  }
  // Strength 2 has an even tap count and so no tap on the centre, the case in which a blur is most
  // easily off by a texel.
  const auto blurred = render(std::make_shared<BlurMaterial>(upload(bars, kSize), 2, 1.0f), kSize);
  int worst = 0;
  for (int y = 0; y < kSize; ++y) {
    for (int x = 0; x < kSize; ++x) {
      worst = std::max(worst, std::abs(blurred[y * kSize + x] - blurred[(kSize - 1 - y) * kSize + kSize - 1 - x]));
    }
  }
  EXPECT_LE(worst, 1);
}

TEST_F(BlurPixelTest, MaskedBlurKeepsThePersonSharpAndOutOfTheBackground) {
  constexpr int kSize = 64;
  constexpr int kEdge = 32;  // the person: columns left of it
  std::vector<uint8_t> grey(kSize * kSize);
  std::vector<uint8_t> mask(kSize * kSize);
  for (int y = 0; y < kSize; ++y) {
    for (int x = 0; x < kSize; ++x) {
      const bool person = x < kEdge;
      // The person alternates between 200 and 250 at every pixel, so even a slight blur would
      // change it. The background is a checker of 2 x 2 blocks of 10 and 90, whose mean is the 50
      // expected below.
      grey[y * kSize + x] = person ? uint8_t(200 + (x + y) % 2 * 50) : uint8_t((x / 2 + y / 2) % 2 ? 90 : 10);
      mask[y * kSize + x] = person ? 255 : 0;
    }
  }
  const auto out =
      render(std::make_shared<MaskedBlurMaterial>(upload(grey, kSize), upload(mask, kSize), 1, 1.0f), kSize);
  for (int y = 0; y < kSize; ++y) {
    // Exact equality: where the mask is 255 the composite must return the camera value, even in
    // the column next to the background.
    for (int x = 0; x < kEdge; ++x) ASSERT_EQ(out[y * kSize + x], grey[y * kSize + x]) << x << "," << y;
  }
  // Beside the person the background is its own blur (about 50), not lit by
  // the bright person; away from the edges it is smooth.
  for (int y = 12; y < kSize - 12; ++y) {
    // Starts right at the person's edge, where light from values of 200 and more would push the
    // result far above 62. The 12 pixels left out at the other borders avoid places where reads
    // past the edge repeat the border texel.
    for (int x = kEdge; x < kSize - 12; ++x) {
      SCOPED_TRACE(std::to_string(x) + "," + std::to_string(y));
      EXPECT_NEAR(out[y * kSize + x], 50, 12);
    }
  }
}

// The build's programs per tap count against the plain ones, every strength,
// bit for bit: a picture with fine detail.
TEST_F(BlurPixelTest, ProgramsPerTapCountDrawThePlainProgramsPixels) {
  constexpr int kSize = 64;  // the compositor's size
  std::vector<uint8_t> picture(kSize * kSize);
  // The multiplier makes neighbouring pixels differ strongly, and the remainder keeps values
  // within 0 to 250. The largest product, 4095 * 7919, fits an int.
  for (int i = 0; i < kSize * kSize; ++i) picture[i] = uint8_t((i * 7919 + (i / kSize) * 31) % 251);
  // Linearly filtered, as the upload node gives the camera image.
  constexpr uint64_t kLinear = BGFX_SAMPLER_U_CLAMP | BGFX_SAMPLER_V_CLAMP;
  const bgfx::TextureHandle image = upload(picture, kSize, kLinear);
  auto pixels = [&](int strength, bool specialised) {
    // The switch is set only while the material is built, since that is when its programs have to
    // be chosen. It is back on before the render and before the next call to blur_fragment_shader.
    set_specialised_blur_programs_for_testing(specialised);
    std::shared_ptr<Material> material = std::make_shared<BlurMaterial>(image, strength, 0.8f);
    set_specialised_blur_programs_for_testing(true);
    View view(std::make_shared<ViewportQuadScene>(material), "pixels", View::kReadback, 0, 330, kSize, kSize);
    view.render_sync(true);
    std::vector<uint8_t> bytes(view.get_output_size());
    view.read_back(bytes.data(), true);
    return bytes;
  };
  for (int strength = 0; strength <= 4; ++strength) {
    SCOPED_TRACE("strength " + std::to_string(strength));
    const std::string taps = std::to_string(blur_kernel_params.at(strength).taps);
    const std::string pass = "view_space/blur/horizontal";
    // Requires that the horizontal variant for this tap count exists. Without it both renders
    // would use the plain program and agree trivially.
    ASSERT_EQ(blur_fragment_shader(pass + ".fs", blur_kernel_params.at(strength).taps), pass + "_" + taps + ".fs");
    const auto plain = pixels(strength, false);
    const auto specialised = pixels(strength, true);
    ASSERT_EQ(specialised.size(), plain.size());
    size_t differing = 0;
    for (size_t i = 0; i < plain.size(); ++i) differing += plain[i] != specialised[i];
    EXPECT_EQ(differing, 0u);
    EXPECT_NE(std::set<uint8_t>(plain.begin(), plain.end()).size(), 1u) << "a blank picture proves nothing";
  }
}

// A grey texture of kSize x kSize read as the sampler does with linear
// filtering and clamping, at (u, v) in 0..1.
double bilinear(const std::vector<double>& plane, int size, double u, double v) {
  // Texel centres lie at half-integers, hence the shift by 0.5. With size 4 and u = 0.5, x is 1.5,
  // so texels 1 and 2 count half each.
  const double x = u * size - 0.5;
  const double y = v * size - 0.5;
  // Rounds down before the conversion, because a bare cast rounds towards zero. At u = 0, x is
  // -0.5: floor gives texel -1 and a fraction of 0.5, where a cast would give texel 0 and a
  // negative fraction.
  const int x0 = int(std::floor(x));
  const int y0 = int(std::floor(y));
  const double tx = x - x0;
  const double ty = y - y0;
  auto at = [&](int xi, int yi) {
    // Clamping repeats the border texel for reads outside the plane, as the clamp flags do on the
    // sampler.
    return plane[size_t(std::clamp(yi, 0, size - 1) * size + std::clamp(xi, 0, size - 1))];
  };
  return (at(x0, y0) * (1 - tx) + at(x0 + 1, y0) * tx) * (1 - ty) +
         (at(x0, y0 + 1) * (1 - tx) + at(x0 + 1, y0 + 1) * tx) * ty;
}

// The masked blur's pixels as its passes define them, in double precision:
// the camera premultiplied by the share of background and averaged on the
// reduced grid, the reduced kernel along rows then columns, then the
// normalised background blur mixed with the camera by the mask.
std::vector<int> masked_blur_reference(const std::vector<uint8_t>& picture, const std::vector<uint8_t>& mask,
                                       int size, int strength, float brightness) {
  const int reduction = masked_blur_reduction(strength);
  // Expects a size that the reduction divides evenly: 64 gives a grid of 32 for reduction 2 and of
  // 16 for reduction 4.
  const int n = size / reduction;
  const auto taps = compute_reduced_kernel(strength, brightness);
  std::vector<double> image(picture.begin(), picture.end());
  std::vector<double> share(mask.size());
  for (size_t i = 0; i < mask.size(); ++i) share[i] = mask[i] / 255.0;
  std::vector<double> colour(size_t(n) * n);
  std::vector<double> weight(size_t(n) * n);
  // A quarter of a reduced texel. For reduction 4 that is one full-size texel, so each of the four
  // reads falls on the corner shared by a 2 x 2 block and together they average all 16 texels. For
  // reduction 2 it is half a texel, and each read hits one texel centre.
  const double q = 0.25 / n;
  for (int j = 0; j < n; ++j) {
    for (int i = 0; i < n; ++i) {
      double c = 0;
      double w = 0;
      for (int k = 0; k < 4; ++k) {
        const double u = (i + 0.5) / n + q * (k % 2 == 0 ? -1 : 1);
        const double v = (j + 0.5) / n + q * (k < 2 ? -1 : 1);
        const double background = 1.0 - bilinear(share, size, u, v);
        // Weighting by the background share before blurring keeps the person's colour from
        // spreading into the background. The share is summed alongside so that the composite can
        // divide it out again.
        c += bilinear(image, size, u, v) / 255.0 * background;
        w += background;
      }
      colour[size_t(j) * n + i] = c / 4;
      weight[size_t(j) * n + i] = w / 4;
    }
  }
  for (bool rows : {true, false}) {
    // Fresh zeroed planes for each direction, since the loop below adds into them. The swap
    // afterwards makes the row result the input of the column pass.
    std::vector<double> next_colour(colour.size());
    std::vector<double> next_weight(weight.size());
    for (int j = 0; j < n; ++j) {
      for (int i = 0; i < n; ++i) {
        for (const auto& tap : taps) {
          // Tap offsets count reduced texels, so they are added before dividing by n. Only the
          // axis being blurred is shifted.
          const double u = (i + 0.5 + (rows ? tap[1] : 0.0)) / n;
          const double v = (j + 0.5 + (rows ? 0.0 : tap[1])) / n;
          next_colour[size_t(j) * n + i] += tap[0] * bilinear(colour, n, u, v);
          next_weight[size_t(j) * n + i] += tap[0] * bilinear(weight, n, u, v);
        }
      }
    }
    colour.swap(next_colour);
    weight.swap(next_weight);
  }
  std::vector<int> out;
  for (int y = 0; y < size; ++y) {
    for (int x = 0; x < size; ++x) {
      const double u = (x + 0.5) / size;
      const double v = (y + 0.5) / size;
      const double camera = image[size_t(y) * size + x] / 255.0;
      const double b = bilinear(weight, n, u, v);
      // Colour and weight both carry the brightness of two passes, so their quotient is free of it
      // and it is applied once here, 0.64 for 0.8. Where hardly any background is in reach the
      // weight nears zero, and the camera value stands in for the quotient.
      const double blurred = (b > 1e-5 ? bilinear(colour, n, u, v) / b : camera) * brightness * brightness;
      const double m = share[size_t(y) * size + x];
      out.push_back(int(std::lround(std::clamp(blurred * (1 - m) + camera * m, 0.0, 1.0) * 255.0)));
    }
  }
  return out;
}

// The masked blur against its definition, every strength, with a soft mask:
// the person's side, the soft edge and the blurred background all within a
// step of the reference; and each strength smooths the background more.
TEST_F(BlurPixelTest, MaskedBlurDrawsItsDefinition) {
  constexpr int kSize = 64;  // the compositor's size
  std::vector<uint8_t> picture(kSize * kSize);
  std::vector<uint8_t> mask(kSize * kSize);
  for (int y = 0; y < kSize; ++y) {
    for (int x = 0; x < kSize; ++x) {
      picture[y * kSize + x] = uint8_t((x * 7919 + y * 31 + (x / 3) * (y / 5) * 17) % 241);
      // The person on the left, with an edge that softens over 12 columns.
      mask[y * kSize + x] = uint8_t(std::clamp((20 - x) * 21 + 128 + (y % 7), 0, 255));
    }
  }
  constexpr uint64_t kLinear = BGFX_SAMPLER_U_CLAMP | BGFX_SAMPLER_V_CLAMP;
  const bgfx::TextureHandle image = upload(picture, kSize, kLinear);
  // The mask is 128 to 134 in column 20 and changes by 21 per column, so it has reached 255 at
  // column 13 and 0 at column 27. The linear filter matters because the downsample reads between
  // texels.
  const bgfx::TextureHandle soft_mask = upload(mask, kSize, kLinear);
  // Larger than any spread of 8-bit values, so the first strength passes the comparison at the
  // end.
  double previous_spread = 1e9;
  for (int strength = 0; strength <= 4; ++strength) {
    SCOPED_TRACE("strength " + std::to_string(strength));
    // A brightness below 1 makes a missing or doubled gain visible: 0.64 is expected on the
    // background, and none on the person.
    const auto out = render(std::make_shared<MaskedBlurMaterial>(image, soft_mask, strength, 0.8f), kSize);
    const auto want = masked_blur_reference(picture, mask, kSize, strength, 0.8f);
    ASSERT_EQ(out.size(), want.size());
    int worst = 0;
    for (size_t i = 0; i < out.size(); ++i) worst = std::max(worst, std::abs(out[i] - want[i]));
    EXPECT_LE(worst, 2);
    // The spread of the background (columns 40 on, all background) falls as
    // the strength rises.
    double sum = 0;
    double squares = 0;
    int count = 0;
    for (int y = 8; y < kSize - 8; ++y) {
      for (int x = 40; x < kSize - 8; ++x) {
        sum += out[y * kSize + x];
        squares += double(out[y * kSize + x]) * out[y * kSize + x];
        ++count;
      }
    }
    // Standard deviation as the root of the mean square less the squared mean. Brightness is the
    // same for every strength, so a smaller value means more smoothing and not a darker picture.
    const double spread = std::sqrt(squares / count - (sum / count) * (sum / count));
    EXPECT_LT(spread, previous_spread);
    previous_spread = spread;
  }
}

}  // namespace
}  // namespace velmora::effects
