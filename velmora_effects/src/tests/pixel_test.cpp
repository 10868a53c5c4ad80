// What the programs draw, on OpenGL (Mesa's software rasteriser) through the
// real chain: a view with a full-screen pass or a mesh scene, rendered and
// read back on the compositor's own thread. Exact where nothing filters,
// within the stated bound elsewhere.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <vector>

#include "velmora_effects/src/camera.h"
#include "velmora_effects/src/materials/center_crop_material.h"
#include "velmora_effects/src/materials/unlit_material.h"
#include "velmora_effects/src/materials/view_space_materials.h"
#include "velmora_effects/src/materials/vignette_material.h"
#include "velmora_effects/src/scene.h"
#include "velmora_effects/src/tests/test_support.h"
#include "velmora_effects/src/texture.h"
#include "velmora_effects/src/view.h"

namespace velmora::effects {
namespace {

using test::kPointClamp;
using Bgra = std::array<uint8_t, 4>;

// Pixels are packed four bytes each with no gap between rows, so comparing bytes is enough to
// compare two pictures of the same size.
struct Image {
  int width = 0;
  int height = 0;
  std::vector<uint8_t> bytes;  // BGRA, rows top first
  Bgra at(int x, int y) const {
    // In an image 12 pixels wide, (3, 2) starts at byte (2 * 12 + 3) * 4 = 108. x and y must lie
    // inside the image.
    const size_t i = (size_t(y) * width + x) * 4;
    return {bytes[i], bytes[i + 1], bytes[i + 2], bytes[i + 3]};
  }
};

// pixel is a plain function pointer, so a lambda passed here must capture nothing.
Image image(int w, int h, Bgra (*pixel)(int, int)) {
  Image img{w, h, {}};
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      const Bgra p = pixel(x, y);
      img.bytes.insert(img.bytes.end(), p.begin(), p.end());
    }
  }
  return img;
}

Image solid(int w, int h, Bgra colour) {
  Image img{w, h, {}};
  for (int i = 0; i < w * h; ++i) img.bytes.insert(img.bytes.end(), colour.begin(), colour.end());
  return img;
}

// The 32-cube strip: texel (b * 32 + r, g) holds f((r, g, b) * 255 / 31).
Image lut(bool invert) {
  Image img{1024, 32, {}};
  // Green is constant along a row, red runs through each block of 32 columns and blue steps from
  // block to block: texel (70, 5) has b 2, r 6, g 5.
  for (int g = 0; g < 32; ++g) {
    for (int x = 0; x < 1024; ++x) {
      const int b = x / 32;
      const int r = x % 32;
      // Adding 15 before dividing by 31 rounds to the nearest level: step 16 gives 4095 / 31 =
      // 132, where the exact value is 131.6. Steps 0 and 31 give 0 and 255; inverted, 132 becomes
      // 123.
      auto level = [invert](int i) { return uint8_t(invert ? 255 - (i * 255 + 15) / 31 : (i * 255 + 15) / 31); };
      const Bgra p = {level(b), level(g), level(r), 255};
      img.bytes.insert(img.bytes.end(), p.begin(), p.end());
    }
  }
  return img;
}

int max_difference(const Bgra& a, const Bgra& b) {
  int d = 0;
  for (int i = 0; i < 4; ++i) d = std::max(d, std::abs(int(a[i]) - int(b[i])));
  return d;
}

class PixelTest : public test::GlTest {
 protected:
  // The handles are released before the base teardown runs; views and materials are locals of the
  // test bodies and are gone by then.
  void TearDown() override {
    for (bgfx::TextureHandle t : textures_) bgfx::destroy(t);
    GlTest::TearDown();
  }
  // Keeps the handle for TearDown, so tests need not destroy it. bgfx::copy takes its own copy of
  // the bytes, which lets callers pass a temporary Image. The default flags read texels
  // unfiltered; 0 asks bgfx for linear filtering.
  bgfx::TextureHandle upload(const Image& img, uint64_t flags = kPointClamp) {
    const bgfx::TextureHandle t =
        bgfx::createTexture2D(uint16_t(img.width), uint16_t(img.height), false, 1, bgfx::TextureFormat::BGRA8,
                              flags, bgfx::copy(img.bytes.data(), uint32_t(img.bytes.size())));
    textures_.push_back(t);
    return t;
  }
  static Image read(View& view) {
    // Filling with 0xAB first makes a read-back that writes nothing fail, even in the test that
    // expects zeros.
    Image out{view.width(), view.height(), std::vector<uint8_t>(view.get_output_size(), 0xAB)};
    view.read_back(out.bytes.data(), true);
    return out;
  }
  static Image render(const std::shared_ptr<Scene>& scene, int w, int h) {
    // Buffering 0 makes the following read return the image just rendered; with 1 it would be the
    // previous one.
    View view(scene, "pixels", View::kReadback, 0, kPointClamp, uint32_t(w), uint32_t(h));
    view.render_sync(true);
    return read(view);
  }
  static Image pass(const std::shared_ptr<Material>& material, int w, int h) {
    return render(std::make_shared<ViewportQuadScene>(material), w, h);
  }

  std::vector<bgfx::TextureHandle> textures_;
};

// Up to 16 by 8 pixels no two results are equal, so a shift, flip or swapped axis shows. Blue
// separates the columns and green the rows, even where y 7 gives 283 and wraps to 27.
Bgra distinct(int x, int y) { return {uint8_t(x * 16 + 1), uint8_t(y * 40 + 3), uint8_t(200 - x * 10 - y), 255}; }

TEST_F(PixelTest, PassthroughIsByteExactAndNotFlipped) {
  const Image in = image(12, 6, distinct);
  const Image out = pass(std::make_shared<PassthroughMaterial>(upload(in)), 12, 6);
  EXPECT_EQ(out.bytes, in.bytes);
  EXPECT_EQ(out.at(0, 0), distinct(0, 0)) << "the first row stays on top";
}

TEST_F(PixelTest, ViewportQuadCoversEveryPixelAtAnyAspectRatio) {
  const Bgra colour = {10, 200, 30, 255};
  auto material = std::make_shared<PassthroughMaterial>(upload(solid(2, 2, colour)));
  for (auto [w, h] : {std::pair{16, 4}, std::pair{4, 16}, std::pair{9, 9}, std::pair{1, 1}}) {
    SCOPED_TRACE(std::to_string(w) + "x" + std::to_string(h));
    EXPECT_EQ(pass(material, w, h).bytes, solid(w, h, colour).bytes);
  }
}

// With buffering 1 a read-back queues the current image and hands out the one queued before. Red
// is drawn and the first read gives zeros; green is drawn and the second read gives red; the third
// read gives green with no render in between.
TEST_F(PixelTest, ReadBackDeliversThePreviousImageWithBufferingOne) {
  const Bgra red = {0, 0, 255, 255};
  const Bgra green = {0, 255, 0, 255};
  auto scene = std::make_shared<ViewportQuadScene>(std::make_shared<PassthroughMaterial>(upload(solid(4, 4, red))));
  auto quad = std::dynamic_pointer_cast<PrimitiveObject>(scene->find("preprocess"));
  ASSERT_NE(quad, nullptr);
  View buffered(scene, "buffered", View::kReadback, 1, kPointClamp, 4, 4);
  buffered.render_sync(true);
  EXPECT_EQ(read(buffered).bytes, std::vector<uint8_t>(64, 0)) << "a fresh ring reads zeros";
  // Swapping the material on the quad inside the scene changes what the same view draws, while the
  // view keeps its ring of earlier images.
  quad->primitives[0]->material = std::make_shared<PassthroughMaterial>(upload(solid(4, 4, green)));
  buffered.render_sync(true);
  EXPECT_EQ(read(buffered).bytes, solid(4, 4, red).bytes) << "the image blitted by the previous read-back";
  EXPECT_EQ(read(buffered).bytes, solid(4, 4, green).bytes);

  View direct(scene, "direct", View::kReadback, 0, kPointClamp, 4, 4);
  direct.render_sync(true);
  EXPECT_EQ(read(direct).bytes, solid(4, 4, green).bytes) << "buffering 0 reads the image just drawn";
}

TEST_F(PixelTest, CenterCropShowsTheMiddle) {
  const Image in = image(16, 8, distinct);
  // The source is 2:1 and the output 1:1, so half of the width remains: 8 of 16 columns, starting
  // at (16 - 8) / 2 = 4. One texel then falls on one pixel, which allows an exact comparison.
  const Image out = pass(std::make_shared<CenterCropMaterial>(upload(in), 2.0f, 1.0f), 8, 8);
  for (int y = 0; y < 8; ++y) {
    for (int x = 0; x < 8; ++x) ASSERT_EQ(out.at(x, y), in.at(x + 4, y)) << x << "," << y;
  }
}

// Valid for x from 0 to 7. The channel values are levels of the 32-step table except in {128, 64,
// 200, 255}, whose colours fall between two levels, such as 128 between 123 and 132, and so need
// interpolation.
Bgra colours(int x, int) {
  static const Bgra kColours[] = {{0, 0, 0, 255},      {255, 255, 255, 255}, {0, 0, 255, 255}, {33, 99, 165, 255},
                                  {128, 64, 200, 255}, {247, 8, 16, 255},    {74, 74, 74, 255}, {181, 222, 41, 255}};
  return kColours[x];
}

TEST_F(PixelTest, LookupTablesGradeKnownColours) {
  const Image in = image(8, 1, colours);
  const Image same = pass(std::make_shared<LUTMaterial>(upload(in), upload(lut(false), 0)), 8, 1);
  const Image inverted = pass(std::make_shared<LUTMaterial>(upload(in), upload(lut(true), 0)), 8, 1);
  for (int x = 0; x < 8; ++x) {
    SCOPED_TRACE(x);
    const Bgra c = colours(x, 0);
    EXPECT_LE(max_difference(same.at(x, 0), c), 1);
    EXPECT_LE(max_difference(inverted.at(x, 0), {uint8_t(255 - c[0]), uint8_t(255 - c[1]), uint8_t(255 - c[2]), 255}),
              1);
  }
}

// Alpha is 255 on both sides, so the test can pass only if the material takes the mask from a
// colour channel.
Bgra left_half_mask(int x, int) { return x < 4 ? Bgra{255, 255, 255, 255} : Bgra{0, 0, 0, 255}; }

TEST_F(PixelTest, MaskedLookupTablesGradeOnlyTheirSide) {
  const Image in = image(8, 1, colours);
  for (bool unmasked : {false, true}) {
    SCOPED_TRACE(unmasked);
    const Image out = pass(std::make_shared<MaskedLUTMaterial>(upload(in), upload(image(8, 1, left_half_mask)),
                                                               upload(lut(true), 0), unmasked),
                           8, 1);
    for (int x = 0; x < 8; ++x) {
      SCOPED_TRACE(x);
      const Bgra c = colours(x, 0);
      // The flag swaps the graded side: x 2 is graded when unmasked is false, x 6 when it is true.
      const bool graded = (x < 4) != unmasked;
      const Bgra want = graded ? Bgra{uint8_t(255 - c[0]), uint8_t(255 - c[1]), uint8_t(255 - c[2]), 255} : c;
      EXPECT_LE(max_difference(out.at(x, 0), want), 1);
    }
  }
}

// Neighbours alternate between full and nothing, so a mask read one column off or blended with a
// neighbour gives a wrong pixel.
Bgra checker_mask(int x, int y) { return (x + y) % 2 == 0 ? Bgra{255, 255, 255, 255} : Bgra{0, 0, 0, 0}; }

TEST_F(PixelTest, ReplacementAndForegroundPickPerPixel) {
  const Image in = image(6, 4, distinct);
  const Image background = solid(6, 4, {255, 0, 0, 255});
  const bgfx::TextureHandle mask = upload(image(6, 4, checker_mask));
  const Image replaced = pass(std::make_shared<ReplacementMaterial>(upload(in), mask, upload(background)), 6, 4);
  const Image foreground = pass(std::make_shared<ForegroundMaterial>(upload(in), mask), 6, 4);
  for (int y = 0; y < 4; ++y) {
    for (int x = 0; x < 6; ++x) {
      SCOPED_TRACE(std::to_string(x) + "," + std::to_string(y));
      const bool person = (x + y) % 2 == 0;
      EXPECT_EQ(replaced.at(x, y), person ? in.at(x, y) : background.at(x, y));
      EXPECT_EQ(foreground.at(x, y), person ? in.at(x, y) : (Bgra{0, 0, 0, 0}));
    }
  }
}

// Pixels that differ from their neighbours everywhere, so that any weight a
// filter gives a neighbour shows.
Bgra scrambled(int x, int y) {
  uint32_t h = uint32_t(x) * 2654435761u ^ uint32_t(y) * 40503u;
  // Folding the high bits down before the second multiplication mixes both coordinates into the
  // low bytes used as colour. Unsigned overflow wraps, so the pattern is the same on each run.
  h ^= h >> 13;
  h *= 0x5bd1e995u;
  return {uint8_t(h), uint8_t(h >> 8), uint8_t(h >> 16), 255};
}

// The compositor reads pictures of the view's own size without the filter:
// at each pixel's centre the filter must give the very texel, or that would
// change the composite.
TEST_F(PixelTest, FilteredReadsOfTheViewsOwnSizeAreTheTexels) {
  constexpr uint64_t kLinearClamp = BGFX_SAMPLER_U_CLAMP | BGFX_SAMPLER_V_CLAMP;
  // None of these sides is a power of two, so texture coordinates such as 0.5 / 333 are rounded
  // and filter weights can drift slightly from zero; the 8-bit result must still be the texel.
  for (auto [w, h] : {std::pair{1280, 720}, std::pair{333, 77}, std::pair{5, 3}}) {
    SCOPED_TRACE(std::to_string(w) + "x" + std::to_string(h));
    const Image in = image(w, h, scrambled);
    EXPECT_EQ(pass(std::make_shared<PassthroughMaterial>(upload(in, kLinearClamp)), w, h).bytes, in.bytes);
  }
}

TEST_F(PixelTest, VignetteKeepsTheCentreAndDarkensPastTheInnerRadius) {
  const Bgra white = {255, 255, 255, 255};
  // Distances are in texture coordinates: pixel (7, 7) lies about 0.04 from the centre, inside the
  // inner radius 0.2, and (0, 0) about 0.66, beyond the outer 0.45.
  const Image out = pass(std::make_shared<VignetteMaterial>(upload(solid(16, 16, white)), 0.2f, 0.45f), 16, 16);
  EXPECT_EQ(out.at(7, 7), white);
  EXPECT_EQ(out.at(8, 8), white);
  const Bgra between = out.at(7, 2);  // about 0.35 from the centre
  EXPECT_LT(between[1], 250);
  EXPECT_GT(between[1], 5);
  EXPECT_EQ(out.at(0, 0), (Bgra{0, 0, 0, 255})) << "past the outer radius";
  EXPECT_GT(out.at(7, 4)[1], between[1]) << "darker further out";
}

// A square from (-0.5, -0.5) to (0.5, 0.5) at z 0 facing +z (or -z), in
// front of a ViewCamera.
std::shared_ptr<Scene> mesh_scene(std::shared_ptr<Material> material, float normal_z = 1.0f, float x0 = -0.5f,
                                  float x1 = 0.5f) {
  const float n = normal_z;
  // Eight floats per vertex: position, normal, texture coordinate. v is 1 at the bottom and 0 at
  // the top, so the first row of a texture lands on the upper edge.
  const std::vector<float> vertices = {x0, -0.5f, 0, 0, 0, n, 0, 1, x1, -0.5f, 0, 0, 0, n, 1, 1,
                                       x0, 0.5f,  0, 0, 0, n, 0, 0, x1, 0.5f,  0, 0, 0, n, 1, 0};
  // Both triangles wind counter-clockwise seen from +z, whichever way the normal points. Flipping
  // normal_z therefore changes the lighting and not the shape.
  const uint16_t indices[] = {0, 1, 2, 1, 3, 2};
  // The fixture does not track these buffers: the Primitive that receives them destroys them with
  // itself.
  const auto vb = bgfx::createVertexBuffer(bgfx::copy(vertices.data(), uint32_t(vertices.size() * sizeof(float))),
                                           PositionNormalTexcoordVertex::layout);
  const auto ib = bgfx::createIndexBuffer(bgfx::copy(indices, sizeof(indices)));
  auto mesh = std::make_shared<PrimitiveObject>(
      std::vector<std::shared_ptr<Primitive>>{
          std::make_shared<Primitive>(ib, vb, std::move(material), BGFX_STATE_WRITE_RGB | BGFX_STATE_WRITE_A)},
      "mesh", std::vector<std::shared_ptr<Object>>{});
  // The camera comes first and the mesh second; the multisampling test relies on this and fetches
  // the mesh as children[1].
  return std::make_shared<Scene>(std::vector<std::shared_ptr<Object>>{std::make_shared<ViewCamera>(1.0f), mesh});
}

TEST_F(PixelTest, UnlitMeshInItsColourTimesItsTexture) {
  const Image flat = render(mesh_scene(std::make_shared<UnlitMaterial>(bgfx::TextureHandle BGFX_INVALID_HANDLE,
                                                                       Vec4{1.0f, 0.5f, 0.0f, 1.0f})),
                            16, 16);
  // Material colours are RGBA and pixels BGRA, so red 1.0 appears in the third byte. Green is 0.5
  // * 255 = 127.5, which may round either way, hence the bound of 1.
  EXPECT_LE(max_difference(flat.at(8, 8), {0, 128, 255, 255}), 1);
  EXPECT_EQ(flat.at(0, 0), (Bgra{0x30, 0x30, 0x70, 0xff})) << "outside the mesh: the view's clear colour";
  const Image textured = render(
      mesh_scene(std::make_shared<UnlitMaterial>(upload(solid(2, 2, {255, 255, 128, 255})), Vec4{1, 0.5f, 1, 1})),
      16, 16);
  EXPECT_LE(max_difference(textured.at(8, 8), {255, 128, 128, 255}), 1);
}

TEST_F(PixelTest, BlinnPhongIsBrighterFacingTheLight) {
  std::array<Vec4, 6> params{};
  params[0] = {0.1f, 0.1f, 0.1f, 0};
  params[1] = {0, 0, 0, 30};
  params[2] = {0, 0, 1, 0};  // towards the camera's side
  params[3] = {1, 1, 1, 1};
  auto material = [&] { return std::make_shared<BlinnPhongMaterial>(bgfx::TextureHandle BGFX_INVALID_HANDLE, Vec4{1, 1, 1, 1}, params); };
  const Image facing = render(mesh_scene(material(), 1.0f), 16, 16);
  const Image away = render(mesh_scene(material(), -1.0f), 16, 16);
  EXPECT_GT(int(facing.at(8, 8)[1]), 200);
  // With the normal turned away the light's share is clamped to nothing, leaving 0.1 * 255 = 25.5,
  // which rounds to 26.
  EXPECT_LE(max_difference(away.at(8, 8), {26, 26, 26, 255}), 1) << "ambient alone";
}

// The explicit attachments of both kinds reach later stages through the
// output texture: a pass-through of the view shows what its read-back shows.
// Multisampled edges are resolved into blends of the two colours; without
// multisampling every pixel is one of them.
TEST_F(PixelTest, OutputTextureBlitAndMultisampling) {
  const Bgra red = {0, 0, 255, 255};
  const Bgra clear = {0x30, 0x30, 0x70, 0xff};
  auto scene = mesh_scene(
      std::make_shared<UnlitMaterial>(bgfx::TextureHandle BGFX_INVALID_HANDLE, Vec4{1.0f, 0.0f, 0.0f, 1.0f}));
  auto square = std::dynamic_pointer_cast<PrimitiveObject>(scene->children[1]);
  ASSERT_NE(square, nullptr);
  // Tilted edges cut through pixels, which gives multisampling something to blend. The turn
  // happens before the first render, so no mark_dirty is needed.
  square->transform.rotate(Eigen::AngleAxisf(0.5f, Eigen::Vector3f::UnitZ()));
  square->primitives[0]->state |= BGFX_STATE_MSAA;
  for (uint32_t kind : {View::kMultisampled, View::kDepth}) {
    SCOPED_TRACE(kind);
    auto view = std::make_shared<View>(scene, "attachments", kind | View::kReadback, 0, kPointClamp, 16, 16);
    view->render_sync(true);
    const Image direct = read(*view);
    ASSERT_NE(view->output_texture().idx, bgfx::kInvalidHandle);
    EXPECT_EQ(view->get_texture().idx, view->output_texture().idx);
    EXPECT_EQ(direct.at(8, 8), red);
    EXPECT_EQ(direct.at(0, 0), clear);
    int blended = 0;
    for (int y = 0; y < 16; ++y) {
      for (int x = 0; x < 16; ++x) {
        const Bgra p = direct.at(x, y);
        if (p != red && p != clear) ++blended;
      }
    }
    if (kind == View::kMultisampled) {
      EXPECT_GT(blended, 4) << "resolved edge samples";
    } else {
      EXPECT_EQ(blended, 0);
    }
    const Image through = pass(std::make_shared<PassthroughMaterial>(view), 16, 16);
    EXPECT_EQ(through.bytes, direct.bytes) << "the output texture holds the view's image";
  }
}

// A view with an output texture that nothing samples: the read-back shows
// each new image, byte for byte; the output texture keeps the last one
// blitted while it was sampled.
TEST_F(PixelTest, ReadBackOfAViewWhoseOutputIsNotSampled) {
  const Image first = image(12, 6, distinct);
  // Blue differs from the first image at each pixel, as 250 - x never equals x * 16 + 1, so a
  // stale picture cannot pass.
  const Image second = image(12, 6, [](int x, int y) { return Bgra{uint8_t(250 - x), uint8_t(7 * y), 90, 255}; });
  auto scene = std::make_shared<ViewportQuadScene>(std::make_shared<PassthroughMaterial>(upload(first)));
  auto quad = std::dynamic_pointer_cast<PrimitiveObject>(scene->find("preprocess"));
  ASSERT_NE(quad, nullptr);
  for (uint32_t kind : {View::kMultisampled, View::kDepth}) {
    SCOPED_TRACE(kind);
    // The scene is shared by both kinds, and the previous round left the second image in it.
    quad->primitives[0]->material = std::make_shared<PassthroughMaterial>(upload(first));
    auto view = std::make_shared<View>(scene, "read_back_only", kind | View::kReadback, 0, kPointClamp, 12, 6);
    view->render_sync(true);
    EXPECT_EQ(read(*view).bytes, first.bytes);
    // From here on a render leaves the output texture alone, so the read-back must get its pixels
    // without relying on it.
    view->set_output_sampled(false);
    quad->primitives[0]->material = std::make_shared<PassthroughMaterial>(upload(second));
    view->render_sync(true);
    EXPECT_EQ(read(*view).bytes, second.bytes);
    EXPECT_EQ(pass(std::make_shared<PassthroughMaterial>(view), 12, 6).bytes, first.bytes)
        << "the output texture keeps the image blitted while it was sampled";
  }
}

}  // namespace
}  // namespace velmora::effects
