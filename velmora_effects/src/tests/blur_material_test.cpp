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

float weight_sum(const std::vector<std::array<float, 4>>& kernel) {
  float sum = 0.0f;
  for (const auto& tap : kernel) sum += tap[0];
  return sum;
}

TEST(BlurKernel, TapsOffsetsAndSymmetricWeightsPerStrength) {
  struct Case {
    int strength;
    int taps;
    double sigma;
  };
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
    const auto half = compute_kernel(c.strength, 0.5f);
    EXPECT_NEAR(weight_sum(half), 0.5f, 1e-5f);
    for (int i = 0; i < c.taps; ++i) EXPECT_NEAR(half[i][0], kernel[i][0] * 0.5f, 1e-7f) << i;
  }
  const auto weakest = compute_kernel(0, 1.0f);
  const float want[] = {0.14028f, 0.22670f, 0.26604f, 0.22670f, 0.14028f};
  for (int i = 0; i < 5; ++i) EXPECT_NEAR(weakest[i][0], want[i], 1e-4f) << i;
}

class BlurTest : public test::NoopTest {
 protected:
  void SetUp() override {
    NoopTest::SetUp();
    test::write_stub_shaders(tmp_.path(), {"view_space/view_space.vs", "view_space/blur/vertical.fs",
                                           "view_space/blur/horizontal.fs", "view_space/masked_blur/vertical.fs",
                                           "view_space/masked_blur/horizontal.fs"});
    set_resources_dir(tmp_.path().string());
  }
  void TearDown() override {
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
    bgfx::testing::clear_recorded_events();
    view->render_sync(true);
    auto draws = events_of(EventKind::Draw);
    view.reset();
    frame();
    return draws;
  }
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
  frame();
  for (int strength : {5, -1}) {
    SCOPED_TRACE(strength);
    bgfx::testing::clear_recorded_events();
    EXPECT_THROW(std::make_shared<BlurMaterial>(input, strength, 1.0f), std::out_of_range);
    EXPECT_THROW(std::make_shared<MaskedBlurMaterial>(input, input, strength, 1.0f), std::out_of_range);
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
    EXPECT_EQ(common.kernel_size, (std::array<float, 4>{14.0f, 0.0f, 0.0f, 0.0f}));
  }
}

TEST_F(BlurTest, MaskedBlurStagesAndKernelUploadOfBothPasses) {
  const bgfx::TextureHandle input = texture();
  const bgfx::TextureHandle mask = texture();
  auto material = std::make_shared<MaskedBlurMaterial>(input, mask, 1, 1.0f);
  EXPECT_EQ(material->name, "masked_blur_material");
  const auto draws = draw(std::make_shared<ViewportQuadScene>(material));
  ASSERT_EQ(draws.size(), 2u);
  const Event& horizontal = draws[0];
  const Event& vertical = draws[1];
  EXPECT_EQ(horizontal.view, material->horizontal_view->view_id());
  EXPECT_EQ(stages(horizontal), (std::vector<std::pair<uint8_t, std::string>>{{0, "s_image"}, {1, "s_mask"}}));
  EXPECT_EQ(stages(vertical),
            (std::vector<std::pair<uint8_t, std::string>>{{0, "s_image"}, {1, "s_mask"}, {2, "s_blur"}}));
  EXPECT_EQ(vertical.draw.textures[0].texture, input.idx);
  EXPECT_EQ(vertical.draw.textures[1].texture, mask.idx);
  EXPECT_EQ(vertical.draw.textures[2].texture, material->horizontal_view->get_texture().idx);
  EXPECT_EQ(vertical.draw.program, material->program.idx);
  EXPECT_NE(horizontal.draw.program, vertical.draw.program);
  for (const Event* d : {&horizontal, &vertical}) {
    ASSERT_EQ(d->draw.uniform_updates.size(), 2u);
    EXPECT_EQ(d->draw.uniform_updates[0].name, "u_kernel_size");
    EXPECT_EQ(d->draw.uniform_updates[0].values, (std::vector<float>{9, 0, 0, 0}));
    EXPECT_EQ(d->draw.uniform_updates[1].name, "u_kernel");
    EXPECT_EQ(d->draw.uniform_updates[1].values.size(), 9u * 4u);
    EXPECT_EQ(d->draw.uniform_updates[1].values[1], -8.0f);
  }
  const std::shared_ptr<BlurMaterial> plain = std::make_shared<BlurMaterial>(input, 0, 1.0f);
  EXPECT_EQ(plain->name, "blur_material");
  const auto plain_draws = draw(std::make_shared<ViewportQuadScene>(plain));
  ASSERT_EQ(plain_draws.size(), 2u);
  EXPECT_EQ(stages(plain_draws[0]), (std::vector<std::pair<uint8_t, std::string>>{{0, "s_image"}}));
  EXPECT_EQ(stages(plain_draws[1]), (std::vector<std::pair<uint8_t, std::string>>{{0, "s_image"}, {1, "s_blur"}}));
}

TEST_F(BlurTest, DrawnTwiceInOneFrameRendersItsHorizontalViewTwice) {
  auto material = std::make_shared<BlurMaterial>(texture(), 0, 1.0f);
  auto second = std::make_shared<Quad>(material, "second", BGFX_STATE_WRITE_RGB | BGFX_STATE_WRITE_A);
  const auto draws = draw(std::make_shared<ViewportQuadScene>(material, std::vector<std::shared_ptr<Object>>{second}));
  int horizontal = 0;
  int vertical = 0;
  for (const Event& d : draws) {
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
    frame();
    bgfx::testing::clear_recorded_events();
    material.reset();
    frame();
    EXPECT_EQ(events_of(EventKind::Destroy, "program").size(), 2u);
    for (const auto& e : events_of(EventKind::Destroy, "texture")) {
      EXPECT_NE(e.handle, input.idx);
      EXPECT_NE(e.handle, mask.idx);
    }
    // The samplers (the horizontal pass borrows them) and the two kernel
    // uniforms, which both passes share by name: each goes once its last
    // reference does.
    EXPECT_EQ(events_of(EventKind::Destroy, "uniform").size(), size_t(masked ? 3 + 2 : 2 + 2));
  }
}

TEST_F(BlurTest, PassesTakeTheProgramOfTheirTapCountWhenItIsThere) {
  test::write_stub_shaders(tmp_.path(), {"view_space/masked_blur/horizontal_24.fs"});
  struct Case {
    std::string shader;
    size_t taps;
    bool specialised;
    std::string want;
  };
  const Case cases[] = {
      {"view_space/masked_blur/horizontal.fs", 24, true, "view_space/masked_blur/horizontal_24.fs"},
      {"view_space/masked_blur/horizontal.fs", 24, false, "view_space/masked_blur/horizontal.fs"},
      {"view_space/masked_blur/horizontal.fs", 9, true, "view_space/masked_blur/horizontal.fs"},
      {"view_space/masked_blur/vertical.fs", 24, true, "view_space/masked_blur/vertical.fs"},
  };
  for (const Case& c : cases) {
    set_specialised_blur_programs_for_testing(c.specialised);
    EXPECT_EQ(blur_fragment_shader(c.shader, c.taps), c.want) << c.shader << " " << c.taps << " " << c.specialised;
  }
  set_specialised_blur_programs_for_testing(true);
  // A material whose variant is missing still builds on the plain program.
  auto material = std::make_shared<MaskedBlurMaterial>(texture(), texture(), 3, 1.0f);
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
    for (size_t i = 1; i < bytes.size(); i += 4) out.push_back(bytes[i]);
    return out;
  }

  std::vector<bgfx::TextureHandle> textures_;
};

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
      EXPECT_LE(std::abs(value - out[(kCentre - dy) * kSize + kCentre - dx]), 1) << "symmetric";
      const bool on_tap = dx % 2 == 0 && dy % 2 == 0 && std::abs(dx) <= 4 && std::abs(dy) <= 4;
      if (!on_tap) {
        EXPECT_EQ(value, 0);
        continue;
      }
      const double want = 255.0 * kernel[(dx + 4) / 2][0] * kernel[(dy + 4) / 2][0];
      EXPECT_NEAR(value, want, 2.0);
    }
  }
  EXPECT_EQ(*std::max_element(out.begin(), out.end()), out[kCentre * kSize + kCentre]) << "peak stays in place";

  // A picture symmetric about the middle of the view stays so.
  std::vector<uint8_t> bars(kSize * kSize, 0);
  for (int y = 0; y < kSize; ++y) {
    for (int x = 0; x < kSize; ++x) {
      const int fx = std::min(x, kSize - 1 - x);
      const int fy = std::min(y, kSize - 1 - y);
      bars[y * kSize + x] = uint8_t((fx / 5 + fy / 7) % 2 ? 230 : 20);
    }
  }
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
      grey[y * kSize + x] = person ? uint8_t(200 + (x + y) % 2 * 50) : uint8_t((x / 2 + y / 2) % 2 ? 90 : 10);
      mask[y * kSize + x] = person ? 255 : 0;
    }
  }
  const auto out =
      render(std::make_shared<MaskedBlurMaterial>(upload(grey, kSize), upload(mask, kSize), 1, 1.0f), kSize);
  for (int y = 0; y < kSize; ++y) {
    for (int x = 0; x < kEdge; ++x) ASSERT_EQ(out[y * kSize + x], grey[y * kSize + x]) << x << "," << y;
  }
  // Beside the person the background is its own blur (about 50), not lit by
  // the bright person; away from the edges it is smooth.
  for (int y = 12; y < kSize - 12; ++y) {
    for (int x = kEdge; x < kSize - 12; ++x) {
      SCOPED_TRACE(std::to_string(x) + "," + std::to_string(y));
      EXPECT_NEAR(out[y * kSize + x], 50, 12);
    }
  }
}

// The build's programs per tap count against the plain ones, every strength,
// both materials, bit for bit: a picture with fine detail and a soft mask of
// another size, so that the mask's filtered reads matter.
TEST_F(BlurPixelTest, ProgramsPerTapCountDrawThePlainProgramsPixels) {
  constexpr int kSize = 64;  // the compositor's size
  constexpr int kMaskSize = 24;
  std::vector<uint8_t> picture(kSize * kSize);
  for (int i = 0; i < kSize * kSize; ++i) picture[i] = uint8_t((i * 7919 + (i / kSize) * 31) % 251);
  std::vector<uint8_t> mask(kMaskSize * kMaskSize);
  for (int y = 0; y < kMaskSize; ++y) {
    for (int x = 0; x < kMaskSize; ++x) mask[y * kMaskSize + x] = uint8_t(std::clamp((x - 8) * 40 + y, 0, 255));
  }
  // Linearly filtered, as the upload node gives the camera image and the mask.
  constexpr uint64_t kLinear = BGFX_SAMPLER_U_CLAMP | BGFX_SAMPLER_V_CLAMP;
  const bgfx::TextureHandle image = upload(picture, kSize, kLinear);
  const bgfx::TextureHandle soft_mask = upload(mask, kMaskSize, kLinear);
  auto pixels = [&](bool masked, int strength, bool specialised) {
    set_specialised_blur_programs_for_testing(specialised);
    std::shared_ptr<Material> material =
        masked ? std::make_shared<MaskedBlurMaterial>(image, soft_mask, strength, 0.8f)
               : std::make_shared<BlurMaterial>(image, strength, 0.8f);
    set_specialised_blur_programs_for_testing(true);
    View view(std::make_shared<ViewportQuadScene>(material), "pixels", View::kReadback, 0, 330, kSize, kSize);
    view.render_sync(true);
    std::vector<uint8_t> bytes(view.get_output_size());
    view.read_back(bytes.data(), true);
    return bytes;
  };
  for (bool masked : {false, true}) {
    for (int strength = 0; strength <= 4; ++strength) {
      SCOPED_TRACE(std::string(masked ? "masked" : "plain") + " strength " + std::to_string(strength));
      const std::string taps = std::to_string(blur_kernel_params.at(strength).taps);
      const std::string pass = masked ? "view_space/masked_blur/horizontal" : "view_space/blur/horizontal";
      ASSERT_EQ(blur_fragment_shader(pass + ".fs", blur_kernel_params.at(strength).taps), pass + "_" + taps + ".fs");
      const auto plain = pixels(masked, strength, false);
      const auto specialised = pixels(masked, strength, true);
      ASSERT_EQ(specialised.size(), plain.size());
      size_t differing = 0;
      for (size_t i = 0; i < plain.size(); ++i) differing += plain[i] != specialised[i];
      EXPECT_EQ(differing, 0u);
      EXPECT_NE(std::set<uint8_t>(plain.begin(), plain.end()).size(), 1u) << "a blank picture proves nothing";
    }
  }
}

}  // namespace
}  // namespace velmora::effects
