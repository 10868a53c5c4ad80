// Face materials: the sigma rules, the mask they load and own, what each
// draw binds and uploads, what destruction frees; on OpenGL that smoothing
// works only where the mask is set and the textured material shows its
// texture.
#include "velmora_effects/src/materials/facemesh_materials.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "deps/bgfx/testing/dds_writer.h"
#include "velmora_effects/src/scene.h"
#include "velmora_effects/src/tests/stub_shaders.h"
#include "velmora_effects/src/tests/test_support.h"
#include "velmora_effects/src/view.h"

namespace velmora::effects {
namespace {

using bgfx::testing::Event;
using bgfx::testing::EventKind;
using test::events_of;

// Radius and colour variance are used as given only when both are numbers of zero or more; a
// negative or NaN in either discards both. Otherwise the first sigma is (3 + 2 * strength) * width
// / 1920 and the second is 0.05: strength 3 at width 3840 gives 9 * 2 = 18. The out-of-range
// strengths 7 and -1 count as 1, giving 5 at width 1920.
TEST(SmoothingSigma, FromTheGivenValuesOrFromStrengthAndWidth) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    SmoothingParams params;
    std::array<float, 4> want;
  };
  const Case cases[] = {
      {{2, 1280, -1.0f, -1.0f}, {7.0f * 1280.0f / 1920.0f, 0.05f, 0, 0}},
      {{7, 1920, -1.0f, 0.1f}, {5.0f, 0.05f, 0, 0}},
      {{0, 640, 2.5f, 0.2f}, {2.5f, 0.2f, 0, 0}},
      {{0, 1920, -1.0f, -1.0f}, {3.0f, 0.05f, 0, 0}},
      {{1, 1920, 2.0f, -0.5f}, {5.0f, 0.05f, 0, 0}},
      {{3, 3840, -1.0f, -1.0f}, {18.0f, 0.05f, 0, 0}},
      {{4, 960, nan, 0.3f}, {5.5f, 0.05f, 0, 0}},
      {{-1, 1920, 1.0f, nan}, {5.0f, 0.05f, 0, 0}},
      {{4, 1920, 0.0f, 0.0f}, {0.0f, 0.0f, 0, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.params.strength) + " " + std::to_string(c.params.width) + " " +
                 std::to_string(c.params.radius) + " " + std::to_string(c.params.color_variance));
    const auto sigma = smoothing_sigma(c.params);
    for (int i = 0; i < 4; ++i) EXPECT_NEAR(sigma[i], c.want[i], 1e-4f) << i;
  }
}

class FaceTest : public test::NoopTest {
 protected:
  void SetUp() override {
    NoopTest::SetUp();
    // The stubs must exist before a material is made, as materials look up their shaders under the
    // resources directory set next.
    test::write_stub_shaders(tmp_.path(),
                             {"view_space/view_space.vs", "view_space/masked_bilateral.fs", "view_space/textured.fs"});
    set_resources_dir(tmp_.path().string());
  }
  void TearDown() override {
    // Textures go before the base TearDown, while the renderer that holds them is still there.
    // Only those made through texture() are listed, so a handle that a material owns must not be
    // added.
    for (bgfx::TextureHandle t : owned_) bgfx::destroy(t);
    NoopTest::TearDown();
  }
  bgfx::TextureHandle texture() {
    const bgfx::TextureHandle t = bgfx::createTexture2D(4, 4, false, 1, bgfx::TextureFormat::BGRA8, 330);
    owned_.push_back(t);
    return t;
  }
  // Writes a 4x4 mask with every byte 0xff. The folders are created first because ofstream doesn't
  // make them, and the temporary stream closes at the end of its statement, so a material can read
  // the file at once.
  void write_mask() {
    const std::vector<uint8_t> pixels(4 * 4 * 4, 0xff);
    const auto dds = bgfx::testing::encode_dds(bgfx::TextureFormat::BGRA8, 4, 4, pixels);
    const auto path = tmp_.path() / "textures/canonical_face_smooth_mask.png.dds";
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(dds.data()), std::streamsize(dds.size()));
  }
  // Renders the material once through a fresh view and returns just the draws of that pass. The
  // view's scene shares ownership of the material, so the view is released here; otherwise a
  // caller's later reset() would not destroy it. The closing frame flushes the view's own
  // destructions, keeping them out of what the caller records next.
  std::vector<Event> draw(const std::shared_ptr<Material>& material) {
    auto view = std::make_shared<View>(std::make_shared<ViewportQuadScene>(material), "pass", 0, 1, 330, 8, 8);
    bgfx::testing::clear_recorded_events();
    view->render_sync(true);
    auto draws = events_of(EventKind::Draw);
    view.reset();
    frame();
    return draws;
  }
  std::vector<uint16_t> destroyed_textures() {
    std::vector<uint16_t> out;
    for (const auto& e : events_of(EventKind::Destroy, "texture")) out.push_back(e.handle);
    return out;
  }

  test::TempDir tmp_;
  std::vector<bgfx::TextureHandle> owned_;
};

TEST_F(FaceTest, SmoothingLoadsOwnsAndBindsTheFaceMask) {
  write_mask();
  const bgfx::TextureHandle input = texture();
  // Flushes the creation of the input texture, so the single creation expected below is the
  // mask's.
  frame();
  bgfx::testing::clear_recorded_events();
  auto material = std::make_shared<FacemeshSmoothingMaterial>(input, SmoothingParams{2, 1280, -1.0f, -1.0f});
  frame();
  const auto created = events_of(EventKind::Create, "texture");
  ASSERT_EQ(created.size(), 1u);
  EXPECT_NE(created[0].detail.find("flags 0xa"), std::string::npos) << created[0].detail;
  EXPECT_EQ(material->name, "facemesh_smoothing_material");
  ASSERT_EQ(material->inputs.size(), 2u);
  EXPECT_TRUE(material->inputs[1].owns_texture);
  EXPECT_FALSE(material->inputs[0].owns_texture);

  const auto draws = draw(material);
  ASSERT_EQ(draws.size(), 1u);
  ASSERT_EQ(draws[0].draw.textures.size(), 2u);
  EXPECT_EQ(draws[0].draw.textures[0].sampler, "s_input");
  EXPECT_EQ(draws[0].draw.textures[0].texture, input.idx);
  EXPECT_EQ(draws[0].draw.textures[1].sampler, "s_mask");
  EXPECT_EQ(draws[0].draw.textures[1].texture, created[0].handle);
  ASSERT_EQ(draws[0].draw.uniform_updates.size(), 1u);
  EXPECT_EQ(draws[0].draw.uniform_updates[0].name, "u_sigma");
  // Strength 2 at width 1280 gives 7 * 1280 / 1920 = 4.6667.
  EXPECT_NEAR(draws[0].draw.uniform_updates[0].values[0], 4.6667f, 1e-4f);

  bgfx::testing::clear_recorded_events();
  // This is the last reference, since draw() has already let go of its view and scene. The frame
  // after it is needed for the destruction to be recorded.
  material.reset();
  frame();
  EXPECT_EQ(destroyed_textures(), std::vector<uint16_t>{created[0].handle}) << "the mask, not the input";
}

TEST_F(FaceTest, MissingFaceMaskIsReportedAndLeavesItsStageUnbound) {
  ::testing::internal::CaptureStdout();
  // No mask was written to the temporary resources, so loading fails. Construction still succeeds,
  // and the draw binds the input at stage 0 and nothing for the mask.
  auto material = std::make_shared<FacemeshSmoothingMaterial>(texture(), SmoothingParams{});
  const std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("textures/canonical_face_smooth_mask.png.dds"), std::string::npos) << out;
  const auto draws = draw(material);
  ASSERT_EQ(draws.size(), 1u);
  ASSERT_EQ(draws[0].draw.textures.size(), 1u);
  EXPECT_EQ(draws[0].draw.textures[0].stage, 0);
}

TEST_F(FaceTest, TexturedOwnsItsFaceTextureOnlyWhenTold) {
  const bgfx::TextureHandle input = texture();
  for (bool owns : {false, true}) {
    SCOPED_TRACE(owns);
    // Made directly rather than through texture(), because TearDown would destroy it a second time
    // when the material owns it.
    const bgfx::TextureHandle face = bgfx::createTexture2D(4, 4, false, 1, bgfx::TextureFormat::BGRA8, 330);
    auto material = std::make_shared<FacemeshTexturedMaterial>(input, face, owns);
    EXPECT_EQ(material->name, "facemesh_textured_material");
    const auto draws = draw(material);
    ASSERT_EQ(draws.size(), 1u);
    ASSERT_EQ(draws[0].draw.textures.size(), 2u);
    EXPECT_EQ(draws[0].draw.textures[1].sampler, "s_texture");
    EXPECT_EQ(draws[0].draw.textures[1].texture, face.idx);
    // Cleared after the draw, so that only the material's own destructions are compared.
    bgfx::testing::clear_recorded_events();
    material.reset();
    frame();
    EXPECT_EQ(destroyed_textures(), owns ? std::vector<uint16_t>{face.idx} : std::vector<uint16_t>{});
    // The material left the texture alone in this case, so the test frees it; in the other case
    // the handle is already gone.
    if (!owns) bgfx::destroy(face);
  }
}

using Bgra = std::array<uint8_t, 4>;

class FacePixelTest : public test::GlTest {
 protected:
  void TearDown() override {
    for (bgfx::TextureHandle t : textures_) bgfx::destroy(t);
    GlTest::TearDown();
  }
  // Kept by the test unless `owned` (then the material destroys it).
  bgfx::TextureHandle upload(const std::vector<uint8_t>& bgra, int w, int h, bool owned = false) {
    // bgfx::copy takes its own copy of the pixels, so the vector may be changed or freed as soon
    // as this returns.
    const bgfx::TextureHandle t = bgfx::createTexture2D(uint16_t(w), uint16_t(h), false, 1,
                                                        bgfx::TextureFormat::BGRA8, 330,
                                                        bgfx::copy(bgra.data(), uint32_t(bgra.size())));
    if (!owned) textures_.push_back(t);
    return t;
  }
  // Draws the material into a read-back view of w by h and returns its bytes. Callers index them
  // as rows of w pixels with four bytes each, in the same order as the uploaded images, so input
  // and output compare directly.
  static std::vector<uint8_t> render(const std::shared_ptr<Material>& material, int w, int h) {
    View view(std::make_shared<ViewportQuadScene>(material), "pixels", View::kReadback, 0, 330, uint32_t(w),
              uint32_t(h));
    view.render_sync(true);
    std::vector<uint8_t> bytes(view.get_output_size());
    view.read_back(bytes.data(), true);
    return bytes;
  }

  std::vector<bgfx::TextureHandle> textures_;
};

// Standard deviation of the green byte over columns x0 up to but not including x1, leaving out two
// rows at the top and bottom. It needs h above 4 and x1 above x0, or the count is zero and the
// division has no meaning.
double spread(const std::vector<uint8_t>& bgra, int w, int x0, int x1, int h) {
  double sum = 0, sq = 0;
  int n = 0;
  for (int y = 2; y < h - 2; ++y) {
    for (int x = x0; x < x1; ++x) {
      const double v = bgra[(size_t(y) * w + x) * 4 + 1];
      sum += v;
      sq += v * v;
      ++n;
    }
  }
  const double mean = sum / n;
  // The mean of the squares less the square of the mean: values 118 and 122 give 14404 - 14400 =
  // 4, a spread of 2.
  return std::sqrt(sq / n - mean * mean);
}

TEST_F(FacePixelTest, SmoothingLowersNoiseOnlyWhereTheMaskIsSet) {
  constexpr int kW = 32, kH = 16;
  // A fixed seed gives the same noise on every run, as the standard prescribes this generator's
  // output.
  std::mt19937 noise(7);
  std::vector<uint8_t> image;
  std::vector<uint8_t> mask;
  for (int y = 0; y < kH; ++y) {
    for (int x = 0; x < kW; ++x) {
      // The remainder runs from 0 to 16, so grey values lie between 112 and 128.
      const uint8_t v = uint8_t(120 + int(noise() % 17) - 8);
      image.insert(image.end(), {v, v, v, 255});
      // With a width of 32 the mask covers columns 0 to 11.
      const uint8_t m = x < kW / 2 - 4 ? 255 : 0;  // the face: the left part
      mask.insert(mask.end(), {m, m, m, 255});
    }
  }
  ::testing::internal::CaptureStdout();
  // Radius and variance are both given, so they are used directly and strength and width play no
  // part. Output is captured because a missing mask file is reported on stdout.
  auto material = std::make_shared<FacemeshSmoothingMaterial>(upload(image, kW, kH), SmoothingParams{0, kW, 2.0f, 0.1f});
  ::testing::internal::GetCapturedStdout();
  // The build's resources may hold the real face mask: the test's own mask takes its place.
  const bgfx::TextureHandle loaded = std::get<bgfx::TextureHandle>(material->inputs[1].source);
  // Replacing the source below drops the handle to the loaded mask, so it is freed here. It is
  // invalid when no file was found.
  if (bgfx::isValid(loaded)) bgfx::destroy(loaded);
  // Uploaded as owned: this input is still marked as owning its texture, so the material destroys
  // the replacement and the test must not.
  material->inputs[1].source = upload(mask, kW, kH, true);
  const auto out = render(material, kW, kH);
  // Measures columns 2 to 9, staying clear of both the image border and the mask's edge at column
  // 12.
  EXPECT_LT(spread(out, kW, 2, kW / 2 - 6, kH), 0.5 * spread(image, kW, 2, kW / 2 - 6, kH));
  for (int y = 0; y < kH; ++y) {
    for (int x = kW / 2 - 4; x < kW; ++x) {
      const size_t i = (size_t(y) * kW + x) * 4;
      ASSERT_EQ(out[i + 1], image[i + 1]) << x << "," << y << ": unchanged outside the mask";
    }
  }
}

TEST_F(FacePixelTest, TexturedShowsTheFaceTextureByItsAlpha) {
  constexpr int kW = 8, kH = 4;
  std::vector<uint8_t> image, face;
  for (int y = 0; y < kH; ++y) {
    for (int x = 0; x < kW; ++x) {
      image.insert(image.end(), {uint8_t(x * 20), uint8_t(y * 50), 90, 255});
      // Alpha is 255 in the left four columns and 0 in the right four, so each half should show
      // exactly one of the two images.
      face.insert(face.end(), {200, 30, uint8_t(x * 30), uint8_t(x < kW / 2 ? 255 : 0)});
    }
  }
  const auto out = render(std::make_shared<FacemeshTexturedMaterial>(upload(image, kW, kH), upload(face, kW, kH), false),
                          kW, kH);
  for (int y = 0; y < kH; ++y) {
    for (int x = 0; x < kW; ++x) {
      const size_t i = (size_t(y) * kW + x) * 4;
      const auto& want = x < kW / 2 ? face : image;
      // Compares the colour channels and leaves alpha out. At row 2, column 1 expects the face's
      // 200, 30, 30 and column 5 the image's 100, 100, 90; values that vary by position also
      // reveal a shifted or mirrored result.
      for (int c = 0; c < 3; ++c) EXPECT_EQ(out[i + c], want[i + c]) << x << "," << y << " channel " << c;
    }
  }
}

}  // namespace
}  // namespace velmora::effects
