// Pixel tests on the OpenGL backend (Mesa's software rasteriser, surfaceless).
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <cstring>
#include <thread>

#include "deps/bgfx/bgfx.h"
#include "deps/bgfx/testing/dds_writer.h"
#include "deps/bgfx/testing/log_capture.h"
#include "deps/bgfx/tests/render_helpers.h"

namespace bgfx {
namespace {

using test::draw_quad;
using test::frames_until;
using test::make_program;
using test::make_quad;

// Point sampling with clamping makes each pixel take exactly one texel, which the byte-exact
// comparisons rely on; linear filtering could mix neighbours.
constexpr uint64_t kPoint = BGFX_SAMPLER_U_CLAMP | BGFX_SAMPLER_V_CLAMP | BGFX_SAMPLER_MIN_POINT | BGFX_SAMPLER_MAG_POINT;
constexpr uint64_t kWriteColor = BGFX_STATE_WRITE_RGB | BGFX_STATE_WRITE_A;

// Expands one colour written as 0xRRGGBBAA, the order the clear colours use, into the byte order
// of a BGRA8 read-back. For 0x10203040 each pixel becomes the bytes 30 20 10 40.
std::vector<uint8_t> bgra(uint32_t rgba, size_t pixels) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i < pixels; ++i) {
    out.insert(out.end(), {uint8_t(rgba >> 8), uint8_t(rgba >> 16), uint8_t(rgba >> 24), uint8_t(rgba)});
  }
  return out;
}

// Gives each test a fresh OpenGL renderer and the three steps they share: make a target, point a
// view at it, and read a texture back while driving the frames needed.
class GlRender : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(test::init_renderer(RendererType::OpenGL)); }
  void TearDown() override { shutdown(); }

  // A BGRA8 render target that can also be read back directly.
  FrameBufferHandle target(uint16_t w, uint16_t h, TextureHandle* colour = nullptr, bool depth = false) {
    // The colour texture is handed out through the pointer because the frame buffer handle alone
    // cannot be passed to read().
    TextureHandle tex = createTexture2D(w, h, false, 1, TextureFormat::BGRA8,
                                        kPoint | BGFX_TEXTURE_RT | BGFX_TEXTURE_READ_BACK);
    if (colour) *colour = tex;
    // The last argument gives the textures to the frame buffer, so tests do not destroy them
    // separately.
    if (!depth) return createFrameBuffer(1, &tex, true);
    TextureHandle ds = createTexture2D(w, h, false, 1, TextureFormat::D24S8, BGFX_TEXTURE_RT_WRITE_ONLY);
    TextureHandle both[] = {tex, ds};
    return createFrameBuffer(2, both, true);
  }

  // Binds the target, covers it with the view and clears colour and depth. The default clear is
  // opaque black, so an undrawn pixel reads 00 00 00 ff, and depth 1.0 lets the nearer quads pass
  // a less-than test.
  void view(ViewId id, FrameBufferHandle fb, uint16_t w, uint16_t h, uint32_t clear = 0x000000ff) {
    setViewFrameBuffer(id, fb);
    setViewRect(id, 0, 0, w, h);
    setViewClear(id, BGFX_CLEAR_COLOR | BGFX_CLEAR_DEPTH, clear, 1.0f, 0);
  }

  std::vector<uint8_t> read(TextureHandle tex, size_t bytes) {
    // The filler byte makes data that was never delivered visible as 0xcd instead of a plausible
    // black.
    std::vector<uint8_t> out(bytes, 0xcd);
    // The renderer keeps this pointer until the returned frame, so the vector must outlive the
    // loop below. The frames run there also carry out work queued before the call, which is why
    // some tests call read() without a frame() of their own.
    const uint32_t ready = readTexture(tex, out.data());
    frames_until(ready);
    return out;
  }
};

TEST_F(GlRender, ReportsOpenGlCapabilities) {
  const Caps* caps = getCaps();
  EXPECT_EQ(getRendererType(), RendererType::OpenGL);
  EXPECT_EQ(caps->rendererType, RendererType::OpenGL);
  EXPECT_TRUE(caps->supported & BGFX_CAPS_TEXTURE_READ_BACK);
  EXPECT_TRUE(caps->supported & BGFX_CAPS_TEXTURE_BLIT);
  EXPECT_GE(caps->limits.maxFBAttachments, 2u);
  EXPECT_TRUE(caps->homogeneousDepth);
  ASSERT_EQ(caps->numGPUs, 1);
  EXPECT_EQ(caps->gpu[0].vendorId, BGFX_PCI_ID_SOFTWARE_RASTERIZER);
  // The internal data must expose the very same caps object, not a copy, so the pointers are
  // compared.
  EXPECT_EQ(getInternalData()->caps, caps);
  EXPECT_NE(getInternalData()->context, nullptr);
  // The sample count is clamped when drawing, but validity answers by format.
  EXPECT_TRUE(isTextureValid(0, false, 1, TextureFormat::BGRA8, BGFX_TEXTURE_RT_MSAA_X16));
  EXPECT_TRUE(isTextureValid(0, false, 1, TextureFormat::D16, BGFX_TEXTURE_RT_MSAA_X16 | BGFX_TEXTURE_RT_WRITE_ONLY));
  EXPECT_FALSE(isTextureValid(0, false, 1, TextureFormat::BC1, BGFX_TEXTURE_RT));
}

// Walks through the states before, during and after one renderer lifetime. The first check needs
// the tests before it to have shut their renderer down.
TEST(GlLifecycle, InternalDataClearsAtShutdown) {
  EXPECT_EQ(getInternalData()->caps, nullptr);
  ASSERT_TRUE(test::init_renderer(RendererType::OpenGL));
  EXPECT_NE(getInternalData()->caps, nullptr);
  // A second init is refused and must leave the running renderer alone, so one shutdown is enough
  // afterwards.
  EXPECT_FALSE(test::init_renderer(RendererType::OpenGL));  // already running
  shutdown();
  EXPECT_EQ(getInternalData()->caps, nullptr);
  // With no renderer running, calls must fail quietly: creation gives an invalid handle and
  // frame() returns 0.
  EXPECT_FALSE(isValid(createTexture2D(4, 4, false, 1, TextureFormat::BGRA8)));
  EXPECT_EQ(frame(), 0u);
}

// The running type is compared only when init is expected to succeed; in the refused cases it is a
// filler.
struct TypeCase {
  RendererType::Enum asked;
  bool ok;
  RendererType::Enum running;
};
class GlRendererType : public ::testing::TestWithParam<TypeCase> {};

std::string renderer_case_name(const ::testing::TestParamInfo<TypeCase>& info) {
  // Count is not a backend but the request for an automatic choice, so it gets its own name.
  if (info.param.asked == RendererType::Count) return "Automatic";
  std::string name = getRendererName(info.param.asked);
  // GoogleTest accepts only letters, digits and underscores in names, so the spaces of the
  // renderer's display name are dropped.
  name.erase(std::remove(name.begin(), name.end(), ' '), name.end());
  return name;
}

TEST_P(GlRendererType, InitPicksTheBackend) {
  // The capture has to exist before init, because the refusal is logged during that call.
  testing::LogCapture log;
  EXPECT_EQ(test::init_renderer(GetParam().asked), GetParam().ok);
  if (GetParam().ok) {
    EXPECT_EQ(getRendererType(), GetParam().running);
    shutdown();
  } else {
    EXPECT_TRUE(log.contains("is not available here"));
    // A refused init must leave nothing behind. No shutdown follows in this branch, and the next
    // case starts from an uninitialised state.
    EXPECT_EQ(getInternalData()->caps, nullptr);
  }
}

// Asking for Count must end up with OpenGL here, while the two backends that are not available are
// refused and not silently replaced by another.
INSTANTIATE_TEST_SUITE_P(Types, GlRendererType,
                         ::testing::Values(TypeCase{RendererType::Count, true, RendererType::OpenGL},
                                           TypeCase{RendererType::OpenGL, true, RendererType::OpenGL},
                                           TypeCase{RendererType::Noop, true, RendererType::Noop},
                                           TypeCase{RendererType::Direct3D11, false, RendererType::Noop},
                                           TypeCase{RendererType::Vulkan, false, RendererType::Noop}),
                         renderer_case_name);

// Views without a frame buffer draw into an off-screen back buffer of the
// reset size, multisampled as the reset flags ask.
TEST(GlLifecycle, BackBufferViewsDrawAndFollowResets) {
  renderFrame();
  Init in;
  in.type = RendererType::OpenGL;
  in.resolution.width = 64;
  in.resolution.height = 32;
  in.resolution.reset = BGFX_RESET_MSAA_X16 | BGFX_RESET_FLIP_AFTER_RENDER;
  ASSERT_TRUE(init(in));
  testing::LogCapture log;
  ProgramHandle program = make_program(test::kVertexShader, test::kColorShader);
  UniformHandle u_color = createUniform("u_color", UniformType::Vec4);
  auto quad = make_quad();
  const float white[4] = {1, 1, 1, 1};
  // The first pass draws at 64x32, then resets to 128x64, so the second pass draws into a back
  // buffer that has been rebuilt. The view rectangle keeps its old size on purpose or not makes no
  // difference to the check, which looks at the log.
  for (int i = 0; i < 2; ++i) {
    setViewRect(0, 0, 0, 64, 32);
    setViewClear(0, BGFX_CLEAR_COLOR | BGFX_CLEAR_DEPTH, 0x000000ff);
    setUniform(u_color, white);
    draw_quad(0, quad, program, BGFX_STATE_DEFAULT);
    frame();
    reset(128, 64, BGFX_RESET_MSAA_X16 | BGFX_RESET_FLIP_AFTER_RENDER, TextureFormat::Count);
  }
  // No pixels are read here; the test passes when neither drawing nor resetting produced a
  // diagnostic.
  EXPECT_TRUE(log.lines().empty()) << ::testing::PrintToString(log.lines());
  shutdown();
}

TEST(GlLifecycle, FramesMayRunOnAnotherThreadThanInit) {
  // The initialising thread has ended before the first frame, so the GL context must not stay
  // bound to it: a context can be current on only one thread at a time. A failing assertion inside
  // the lambda leaves only the lambda, not the test.
  std::thread initialiser([] { ASSERT_TRUE(test::init_renderer(RendererType::OpenGL)); });
  initialiser.join();
  // The temporary vector lives until the end of this statement, long enough for copy() to take its
  // 16 bytes.
  TextureHandle tex = createTexture2D(2, 2, false, 1, TextureFormat::BGRA8, BGFX_TEXTURE_READ_BACK,
                                      copy(bgra(0x0a0b0c0d, 4).data(), 16));
  std::vector<uint8_t> got(16, 0);
  frames_until(readTexture(tex, got.data()));
  EXPECT_EQ(got, bgra(0x0a0b0c0d, 4));
  shutdown();
}

TEST_F(GlRender, TexturedQuadIsReadBackByteExact) {
  constexpr uint16_t W = 8, H = 4;
  std::vector<uint8_t> pixels(W * H * 4);
  // Since 7 is odd and there are only 128 bytes, no value repeats. A swapped channel, a flipped
  // row or a shifted pixel therefore changes the result.
  for (size_t i = 0; i < pixels.size(); ++i) pixels[i] = uint8_t(i * 7 + 3);
  TextureHandle tex = createTexture2D(W, H, false, 1, TextureFormat::BGRA8, kPoint,
                                      copy(pixels.data(), uint32_t(pixels.size())));
  FrameBufferHandle fb = createFrameBuffer(W, H, TextureFormat::BGRA8, kPoint);
  TextureHandle out = createTexture2D(W, H, false, 1, TextureFormat::BGRA8,
                                      BGFX_TEXTURE_BLIT_DST | BGFX_TEXTURE_READ_BACK);
  // The full path is covered: upload, sampling in the shader, drawing, blit and read-back. One
  // texel maps to one pixel, so the bytes must survive unchanged.
  ProgramHandle program = make_program(test::kVertexShader, test::kTextureShader);
  UniformHandle sampler = createUniform("s_tex", UniformType::Sampler);
  auto quad = make_quad();

  view(1, fb, W, H);
  setTexture(0, sampler, tex);
  draw_quad(1, quad, program, kWriteColor);
  frame();
  // As the views do it: blit the colour attachment into a read-back texture.
  blit(2, out, 0, 0, getTexture(fb));
  // The blit above is only queued; it runs in the frames that this read drives, ahead of the
  // delivery of the data.
  EXPECT_EQ(read(out, pixels.size()), pixels);
}

struct ClearCase {
  uint32_t rgba;
};
class GlClear : public GlRender, public ::testing::WithParamInterface<ClearCase> {};

// Nothing is submitted to the view, so the clear alone must produce the colour. The 64 bytes are
// 16 pixels of 4 bytes.
TEST_P(GlClear, ViewWithoutDrawsIsClearedToItsColour) {
  TextureHandle colour;
  FrameBufferHandle fb = target(4, 4, &colour);
  view(3, fb, 4, 4, GetParam().rgba);
  EXPECT_EQ(read(colour, 64), bgra(GetParam().rgba, 16));
}

// The values differ per channel or sit at the extremes, so a wrong channel order or a dropped
// alpha shows.
INSTANTIATE_TEST_SUITE_P(Colours, GlClear,
                         ::testing::Values(ClearCase{0x703030ff}, ClearCase{0x00000000}, ClearCase{0x12345678},
                                           ClearCase{0xffffffff}),
                         [](const auto& info) {
                           // Four letters, eight hex digits and the terminator need 13 characters,
                           // which fit in the buffer.
                           char name[16];
                           std::snprintf(name, sizeof(name), "Rgba%08x", info.param.rgba);
                           return std::string(name);
                         });

// Pins the promise callers depend on: the destination stays untouched until frame() returns the
// number readTexture() gave, and is complete at that point.
TEST_F(GlRender, ReadBackCompletesAtTheReturnedFrame) {
  TextureHandle colour;
  FrameBufferHandle fb = target(2, 2, &colour);
  view(1, fb, 2, 2, 0x10203040);
  const uint32_t first = frame();
  std::vector<uint8_t> data(16, 0xcd);
  const uint32_t ready = readTexture(colour, data.data());
  // The read was requested after the first frame had finished, so the next frame is the earliest
  // that can serve it.
  EXPECT_EQ(ready, first + 1);
  EXPECT_EQ(data[0], 0xcd);  // nothing happens before that frame
  EXPECT_EQ(frame(), ready);
  EXPECT_EQ(data, bgra(0x10203040, 4));
}

// Checks two things at once: a blit runs before its own view's clear, and a region reaching past
// the edge is cut to what fits.
TEST_F(GlRender, BlitCopiesARegionBeforeTheViewDraws) {
  TextureHandle colour;
  FrameBufferHandle fb = target(4, 4, &colour);
  TextureHandle out = createTexture2D(4, 4, false, 1, TextureFormat::BGRA8,
                                      BGFX_TEXTURE_BLIT_DST | BGFX_TEXTURE_READ_BACK,
                                      copy(bgra(0x000000ff, 16).data(), 64));
  // This first frame fills the source with red, which the blit has to pick up later.
  view(1, fb, 4, 4, 0xff0000ff);
  frame();
  // Recorded on view 1, whose clear to green runs after the blit.
  blit(1, out, 2, 2, colour, 0, 0, 5, 5);
  setViewClear(1, BGFX_CLEAR_COLOR, 0x00ff00ff);
  // The view gets no draws in this frame; touching it makes sure that it is processed and its
  // green clear happens.
  touch(1);
  const auto got = read(out, 64);
  for (int y = 0; y < 4; ++y) {
    for (int x = 0; x < 4; ++x) {
      // The request is 5x5 from the origin to (2, 2), but only 2x2 pixels fit in the 4x4
      // destination. The rest keeps the opaque black it was created with.
      const uint32_t expected = (x >= 2 && y >= 2) ? 0xff0000ff : 0x000000ff;
      EXPECT_EQ(std::vector<uint8_t>(got.begin() + (y * 4 + x) * 4, got.begin() + (y * 4 + x) * 4 + 4),
                bgra(expected, 1))
          << x << "," << y;
    }
  }
  // Green in the source proves that the clear did run, so the red in the copy can only come from
  // the order of the two steps.
  EXPECT_EQ(read(colour, 64), bgra(0x00ff00ff, 16));
}

// The near quad is red and the far one green, so the expected colour names the surface that must
// stay visible.
struct DepthCase {
  bool near_first;
  bool depth_test;
  uint32_t expected;
};
class GlDepth : public GlRender, public ::testing::WithParamInterface<DepthCase> {};

TEST_P(GlDepth, NearestSurfaceWinsWithTheDepthTest) {
  TextureHandle colour;
  FrameBufferHandle fb = target(4, 4, &colour, true);
  ProgramHandle program = make_program(test::kVertexShader, test::kColorShader);
  UniformHandle u_color = createUniform("u_color", UniformType::Vec4);
  auto near_quad = make_quad(-1, 1, 1, -1, 0.2f);
  auto far_quad = make_quad(-1, 1, 1, -1, 0.8f);
  const float red[4] = {1, 0, 0, 1};
  const float green[4] = {0, 1, 0, 1};
  const uint64_t state =
      kWriteColor | BGFX_STATE_WRITE_Z | (GetParam().depth_test ? BGFX_STATE_DEPTH_TEST_LESS : 0);
  view(1, fb, 4, 4);
  // Sequential mode keeps the submission order. If draws were sorted instead, the near-first and
  // far-first cases could turn into the same one.
  setViewMode(1, ViewMode::Sequential);
  for (int i = 0; i < 2; ++i) {
    // With near_first false, the first pass compares true with false and picks the far quad, and
    // the second compares false with false and picks the near one.
    const bool near = (i == 0) == GetParam().near_first;
    // A uniform value applies to the draws submitted after it, so the colour has to be set again
    // before each quad.
    setUniform(u_color, near ? red : green);
    draw_quad(1, near ? near_quad : far_quad, program, state);
  }
  frame();
  EXPECT_EQ(read(colour, 64), bgra(GetParam().expected, 16));
}

// With the test on, red wins in both orders. The third case is the control: without the test the
// far quad, drawn last, covers the near one.
INSTANTIATE_TEST_SUITE_P(Orders, GlDepth,
                         ::testing::Values(DepthCase{true, true, 0xff0000ff}, DepthCase{false, true, 0xff0000ff},
                                           DepthCase{true, false, 0x00ff00ff}),
                         [](const auto& info) {
                           return std::string(info.param.near_first ? "NearFirst" : "FarFirst") +
                                  (info.param.depth_test ? "WithTest" : "WithoutTest");
                         });

// A cull value of 0 sets no culling bits, which makes the first case the control for the other
// two.
struct CullCase {
  uint64_t cull;
  bool drawn;
};
class GlCull : public GlRender, public ::testing::WithParamInterface<CullCase> {};

// The quad's triangles run counter-clockwise on screen, as glTF front faces do.
TEST_P(GlCull, ClockwiseCullingKeepsCounterClockwiseTriangles) {
  TextureHandle colour;
  FrameBufferHandle fb = target(2, 2, &colour);
  ProgramHandle program = make_program(test::kVertexShader, test::kColorShader);
  UniformHandle u_color = createUniform("u_color", UniformType::Vec4);
  auto quad = make_quad();
  const float white[4] = {1, 1, 1, 1};
  view(1, fb, 2, 2);
  setUniform(u_color, white);
  draw_quad(1, quad, program, kWriteColor | GetParam().cull);
  frame();
  // A culled quad leaves the opaque black clear of the view, so both outcomes have a definite
  // colour.
  EXPECT_EQ(read(colour, 16), bgra(GetParam().drawn ? 0xffffffff : 0x000000ff, 4));
}

INSTANTIATE_TEST_SUITE_P(Modes, GlCull,
                         ::testing::Values(CullCase{0, true}, CullCase{BGFX_STATE_CULL_CW, true},
                                           CullCase{BGFX_STATE_CULL_CCW, false}),
                         [](const auto& info) { return "Cull" + std::to_string(info.index); });

TEST_F(GlRender, BuiltInMatricesPlaceTheGeometry) {
  TextureHandle colour;
  FrameBufferHandle fb = target(4, 4, &colour);
  ProgramHandle program = make_program(test::kVertexShader, test::kColorShader);
  UniformHandle u_color = createUniform("u_color", UniformType::Vec4);
  auto quad = make_quad();
  const float white[4] = {1, 1, 1, 1};
  // The model matrix halves x and y. The view matrix carries its translation in elements 12 to 14,
  // so a transposed upload would move nothing and fail the test.
  const float model[16] = {0.5f, 0, 0, 0, 0, 0.5f, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
  const float view_mtx[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0.5f, 0, 0, 1};
  view(1, fb, 4, 4);
  // With no projection given, the view-space positions are expected to reach clip space as they
  // are.
  setViewTransform(1, view_mtx, nullptr);
  setUniform(u_color, white);
  setTransform(model);
  draw_quad(1, quad, program, kWriteColor);
  frame();
  // Scaled to half and moved right by a quarter of the view: x in [0, 1], y in [-0.5, 0.5].
  const auto got = read(colour, 64);
  for (int y = 0; y < 4; ++y) {
    for (int x = 0; x < 4; ++x) {
      // A pixel of the 4x4 target spans 0.5 units, so x from 0 to 1 covers columns 2 and 3, and y
      // from -0.5 to 0.5 covers rows 1 and 2.
      const bool lit = x >= 2 && y >= 1 && y <= 2;
      // Only the blue byte is compared; white against a black clear makes one channel enough.
      EXPECT_EQ(got[(y * 4 + x) * 4], lit ? 0xff : 0x00) << x << "," << y;
    }
  }
}

class GlDepthFormat : public GlRender, public ::testing::WithParamInterface<TextureFormat::Enum> {};

TEST_P(GlDepthFormat, DepthAttachmentOfEachFormatTests) {
  TextureHandle colour = createTexture2D(4, 4, false, 1, TextureFormat::BGRA8,
                                         kPoint | BGFX_TEXTURE_RT | BGFX_TEXTURE_READ_BACK);
  // Asks first whether the format is supported, so a missing format fails here with a clear
  // message and not later as a wrong colour.
  ASSERT_TRUE(isTextureValid(0, false, 1, GetParam(), BGFX_TEXTURE_RT_WRITE_ONLY));
  TextureHandle depth = createTexture2D(4, 4, false, 1, GetParam(), BGFX_TEXTURE_RT_WRITE_ONLY);
  TextureHandle both[] = {colour, depth};
  FrameBufferHandle fb = createFrameBuffer(2, both, true);
  ProgramHandle program = make_program(test::kVertexShader, test::kColorShader);
  UniformHandle u_color = createUniform("u_color", UniformType::Vec4);
  auto near_quad = make_quad(-1, 1, 1, -1, 0.2f);
  auto far_quad = make_quad(-1, 1, 1, -1, 0.8f);
  const float red[4] = {1, 0, 0, 1};
  const float green[4] = {0, 1, 0, 1};
  // The capture covers the frames that follow, where a frame buffer with an unsuitable depth
  // format would be reported.
  testing::LogCapture log;
  view(1, fb, 4, 4);
  setUniform(u_color, red);
  // The view mode is left alone because the order does not matter: with a working depth buffer the
  // nearer red quad wins either way. If the attachment were missing, the green quad drawn second
  // could cover it.
  draw_quad(1, near_quad, program, kWriteColor | BGFX_STATE_WRITE_Z | BGFX_STATE_DEPTH_TEST_LESS);
  setUniform(u_color, green);
  draw_quad(1, far_quad, program, kWriteColor | BGFX_STATE_WRITE_Z | BGFX_STATE_DEPTH_TEST_LESS);
  frame();
  EXPECT_EQ(read(colour, 64), bgra(0xff0000ff, 16));
  EXPECT_FALSE(log.contains("incomplete"));
}

INSTANTIATE_TEST_SUITE_P(Formats, GlDepthFormat,
                         ::testing::Values(TextureFormat::D16, TextureFormat::D24S8, TextureFormat::D32),
                         [](const auto& info) { return std::string(info.index == 0 ? "D16" : info.index == 1 ? "D24S8" : "D32"); });

class GlFormatRoundTrip : public GlRender, public ::testing::WithParamInterface<TextureFormat::Enum> {};

TEST_P(GlFormatRoundTrip, UploadedTexelsReadBackUnchanged) {
  // An odd width gives rows that are not a multiple of four bytes in the narrow formats, such as 9
  // bytes for RGB8. OpenGL aligns rows to four bytes by default, so a forgotten alignment setting
  // breaks this case.
  constexpr uint16_t W = 3, H = 2;
  TextureInfo info;
  calcTextureSize(info, W, H, 1, false, false, 1, GetParam());
  std::vector<uint8_t> pixels(info.storageSize);
  for (size_t i = 0; i < pixels.size(); ++i) pixels[i] = uint8_t(i * 13 + 5);
  // Arbitrary bytes could form NaNs, whose bits need not survive a trip through the driver, so
  // this format gets ordinary floats, 0 to 1.25 in steps of 0.25.
  if (GetParam() == TextureFormat::R32F) {
    for (size_t i = 0; i < pixels.size() / 4; ++i) {
      const float v = float(i) * 0.25f;
      std::memcpy(pixels.data() + i * 4, &v, 4);
    }
  }
  TextureHandle tex = createTexture2D(W, H, false, 1, GetParam(), BGFX_TEXTURE_READ_BACK,
                                      copy(pixels.data(), uint32_t(pixels.size())));
  EXPECT_EQ(read(tex, pixels.size()), pixels);
}

INSTANTIATE_TEST_SUITE_P(Formats, GlFormatRoundTrip,
                         ::testing::Values(TextureFormat::R8, TextureFormat::R16, TextureFormat::R32F,
                                           TextureFormat::RGB8, TextureFormat::RGBA8, TextureFormat::RGBA16,
                                           TextureFormat::BGRA8),
                         [](const auto& info) { return "Format" + std::to_string(int(info.param)); });

TEST_F(GlRender, AlphaBlendingMixesWithTheTarget) {
  TextureHandle colour;
  FrameBufferHandle fb = target(2, 2, &colour);
  ProgramHandle program = make_program(test::kVertexShader, test::kColorShader);
  UniformHandle u_color = createUniform("u_color", UniformType::Vec4);
  auto quad = make_quad();
  const float half_red[4] = {1, 0, 0, 0.5f};
  // The background is opaque blue, so the two colours land in different channels and each blend
  // factor can be read separately.
  view(1, fb, 2, 2, 0x0000ffff);
  setUniform(u_color, half_red);
  draw_quad(1, quad, program, kWriteColor | BGFX_STATE_BLEND_ALPHA);
  frame();
  const auto got = read(colour, 16);
  // Half of 255 is 127.5, which may be rounded either way, hence the tolerance of one step.
  EXPECT_NEAR(got[0], 0x80, 1);  // blue: 0.5 * 1
  EXPECT_EQ(got[1], 0);
  EXPECT_NEAR(got[2], 0x80, 1);  // red: 0.5 * 1
  EXPECT_NEAR(got[3], 0xbf, 1);  // alpha: 0.5 * 0.5 + 1 * 0.5
}

// Draws a diagonal edge into a multisampled target and resolves it with a blit. Partly covered
// pixels are the proof that more than one sample was used.
TEST_F(GlRender, MultisampledTargetResolvesWithSmoothEdges) {
  constexpr uint16_t W = 8, H = 8;
  TextureHandle msaa = createTexture2D(W, H, false, 1, TextureFormat::BGRA8, kPoint | BGFX_TEXTURE_RT_MSAA_X16);
  TextureHandle depth = createTexture2D(W, H, false, 1, TextureFormat::D24S8,
                                        BGFX_TEXTURE_RT_MSAA_X16 | BGFX_TEXTURE_RT_WRITE_ONLY);
  // The depth texture asks for the same sample count as the colour one, because the attachments of
  // one frame buffer have to match.
  Attachment at[2];
  at[0].init(msaa);
  at[1].init(depth);
  FrameBufferHandle fb = createFrameBuffer(2, at, true);
  ASSERT_TRUE(isValid(fb));
  TextureHandle out = createTexture2D(W, H, false, 1, TextureFormat::BGRA8,
                                      BGFX_TEXTURE_BLIT_DST | BGFX_TEXTURE_READ_BACK);
  ProgramHandle program = make_program(test::kVertexShader, test::kColorShader);
  UniformHandle u_color = createUniform("u_color", UniformType::Vec4);
  // The upper-left half: its edge runs through the centres of the pixels
  // (W - 1 - i, i).
  const float tri[] = {-1, 1, 0, 0, 0, 1, 1, 0, 0, 0, -1, -1, 0, 0, 0};
  VertexBufferHandle vb = createVertexBuffer(copy(tri, sizeof(tri)), test::pos_uv_layout());
  const float white[4] = {1, 1, 1, 1};
  view(1, fb, W, H);
  setUniform(u_color, white);
  // No index buffer is set, so the three vertices are drawn in the order they are stored.
  setVertexBuffer(0, vb);
  setState(kWriteColor | BGFX_STATE_MSAA);
  submit(1, program);
  frame();
  blit(1, out, 0, 0, msaa);
  const auto got = read(out, W * H * 4);
  // Offset 2 is the red byte of a BGRA texel. The two corners lie well away from the edge and must
  // be fully covered and fully empty.
  EXPECT_EQ(got[0 * 4 + 2], 0xff);                 // top-left corner: inside
  EXPECT_EQ(got[(H - 1) * W * 4 + (W - 1) * 4 + 2], 0);  // bottom-right corner: outside
  int partial = 0;
  for (int i = 0; i < W; ++i) {
    // Walks the diagonal from the top right to the bottom left. Without multisampling each of
    // these pixels would be either 0 or 255, so a value clearly between them counts as smoothed.
    const uint8_t red = got[(i * W + (W - 1 - i)) * 4 + 2];
    if (red > 20 && red < 235) ++partial;
  }
  EXPECT_GT(partial, 0) << "the diagonal should be partly covered";
}

TEST_F(GlRender, DynamicBuffersUpdatedBetweenFrames) {
  TextureHandle colour;
  FrameBufferHandle fb = target(4, 2, &colour);
  ProgramHandle program = make_program(test::kVertexShader, test::kColorShader);
  UniformHandle u_color = createUniform("u_color", UniformType::Vec4);
  DynamicVertexBufferHandle vb = createDynamicVertexBuffer(4, test::pos_uv_layout());
  // The indices below are 32-bit, so the buffer needs this flag; without it the same bytes would
  // be taken as 16-bit indices.
  DynamicIndexBufferHandle ib = createDynamicIndexBuffer(6, BGFX_BUFFER_INDEX32);
  const uint32_t indices[] = {0, 2, 1, 1, 2, 3};
  update(ib, 0, copy(indices, sizeof(indices)));
  const float white[4] = {1, 1, 1, 1};
  for (int pass = 0; pass < 2; ++pass) {
    // The quad is one unit wide, which is half the target: columns 0 and 1 in the first pass, 2
    // and 3 in the second.
    const float x0 = pass == 0 ? -1.0f : 0.0f;
    const auto vertices = test::quad_vertices(x0, 1, x0 + 1, -1, 0);
    // The size is in bytes, four for each float.
    update(vb, 0, copy(vertices.data(), uint32_t(vertices.size() * 4)));
    // Setting the view up again includes the clear, so the quad of the first pass cannot remain
    // and hide a missed update.
    view(1, fb, 4, 2);
    setUniform(u_color, white);
    setVertexBuffer(0, vb);
    setIndexBuffer(ib);
    setState(kWriteColor);
    submit(1, program);
    frame();
    const auto got = read(colour, 32);
    for (int x = 0; x < 4; ++x) {
      // In pass 0 the left columns must be lit, in pass 1 the right ones. Reading stale vertices
      // would give the picture of the pass before.
      const bool lit = (x < 2) == (pass == 0);
      EXPECT_EQ(got[x * 4 + 1], lit ? 0xff : 0x00) << "pass " << pass << " x " << x;
    }
  }
}

// Follows a uniform name through sharing, release and renewal, drawing after each stage to see
// that the value still reaches the shader.
TEST_F(GlRender, UniformSharedByNameSurvivesOneUsersDestroy) {
  UniformHandle first = createUniform("u_color", UniformType::Vec4);
  UniformHandle second = createUniform("u_color", UniformType::Vec4);
  // Creating the same name twice returns the same handle, which must then be destroyed as many
  // times as it was created.
  ASSERT_EQ(first.idx, second.idx);
  destroy(first);
  // Deferred destruction runs with the frame, so the check below would prove little without it.
  frame();
  UniformInfo info;
  getUniformInfo(second, info);
  EXPECT_STREQ(info.name, "u_color");

  TextureHandle colour;
  FrameBufferHandle fb = target(2, 2, &colour);
  ProgramHandle program = make_program(test::kVertexShader, test::kColorShader);
  auto quad = make_quad();
  const float blue[4] = {0, 0, 1, 1};
  view(1, fb, 2, 2);
  setUniform(second, blue);
  draw_quad(1, quad, program, kWriteColor);
  frame();
  EXPECT_EQ(read(colour, 16), bgra(0x0000ffff, 4));

  // The last reference goes and the name is made anew within one frame: the
  // new uniform keeps working after the old one's destruction has run.
  destroy(second);
  // Created before a frame has run, while the old handle is still waiting to be destroyed. It must
  // get a different index, or that pending destruction would take the new uniform with it.
  UniformHandle again = createUniform("u_color", UniformType::Vec4);
  ASSERT_TRUE(isValid(again));
  EXPECT_NE(again.idx, second.idx);
  frame();
  const float green[4] = {0, 1, 0, 1};
  view(1, fb, 2, 2);
  // The program was linked before this uniform existed, so the value has to find its place in the
  // shader by name.
  setUniform(again, green);
  draw_quad(1, quad, program, kWriteColor);
  frame();
  EXPECT_EQ(read(colour, 16), bgra(0x00ff00ff, 4));
}

// First lets creation and destruction race against running frames, then creates a complete set of
// resources on a second thread and draws with it from this one.
TEST_F(GlRender, ResourcesFromAnotherThreadAppearAtTheNextFrame) {
  constexpr uint16_t W = 4, H = 4;
  std::vector<uint8_t> pixels(W * H * 4);
  for (size_t i = 0; i < pixels.size(); ++i) pixels[i] = uint8_t(255 - i);
  // Atomic because it is written here while the other thread polls it.
  std::atomic<bool> stop{false};
  // Frames keep running while the other thread creates and drops resources.
  std::thread renderer_load([&] {
    while (!stop) {
      // The memory is left unfilled because its content is never looked at; only the creating and
      // dropping matters.
      TextureHandle t = createTexture2D(16, 16, false, 1, TextureFormat::RGBA8, 0, alloc(16 * 16 * 4));
      destroy(t);
    }
  });
  for (int i = 0; i < 20; ++i) frame();
  stop = true;
  // Joined before the lambda's captures are used any further, and so that no handles are being
  // taken while the next part creates its own.
  renderer_load.join();
  // On a slow machine the load may have used up every texture handle; the
  // ones it destroyed come free with the next frame.
  frame();

  TextureHandle tex;
  ProgramHandle program;
  UniformHandle sampler;
  FrameBufferHandle fb;
  TextureHandle colour;
  // The handles are written through references. The join below makes them visible to this thread,
  // so they must not be read before it.
  std::thread creator([&] {
    tex = createTexture2D(W, H, false, 1, TextureFormat::BGRA8, kPoint, copy(pixels.data(), uint32_t(pixels.size())));
    program = make_program(test::kVertexShader, test::kTextureShader);
    sampler = createUniform("s_tex", UniformType::Sampler);
    fb = target(W, H, &colour);
    view(5, fb, W, H);
  });
  creator.join();
  auto quad = make_quad();
  // Drawing stays on the thread that calls frame(), and only creation and view setup happen on the
  // other one.
  setTexture(0, sampler, tex);
  draw_quad(5, quad, program, kWriteColor);
  frame();
  EXPECT_EQ(read(colour, pixels.size()), pixels);
}

// Two formats with two kinds of header give the four ways of describing 32-bit texels that the
// loader has to recognise.
struct DdsCase {
  TextureFormat::Enum format;
  bool dx10;
};
class GlDds : public GlRender, public ::testing::WithParamInterface<DdsCase> {};

TEST_P(GlDds, FileIsReadIntoATexture) {
  constexpr uint16_t W = 4, H = 2;
  std::vector<uint8_t> pixels(W * H * 4);
  for (size_t i = 0; i < pixels.size(); ++i) pixels[i] = uint8_t(i * 9 + 1);
  // One level of 4 * 2 texels makes 32 bytes of pixels behind the header, the size expected from
  // info.storageSize below.
  const auto file = testing::encode_dds(GetParam().format, W, H, pixels, 1, GetParam().dx10);
  TextureInfo info;
  TextureHandle tex = createTexture(copy(file.data(), uint32_t(file.size())), kPoint, 0, &info);
  ASSERT_TRUE(isValid(tex));
  EXPECT_EQ(info.format, GetParam().format);
  EXPECT_EQ(info.width, W);
  EXPECT_EQ(info.height, H);
  EXPECT_EQ(info.storageSize, pixels.size());
  // The texture keeps the file's own byte order, so the data compares equal without a swap, even
  // for RGBA8.
  EXPECT_EQ(read(tex, pixels.size()), pixels);

  // Drawn into a BGRA target, the channels land in their places.
  TextureHandle colour;
  FrameBufferHandle fb = target(W, H, &colour);
  ProgramHandle program = make_program(test::kVertexShader, test::kTextureShader);
  UniformHandle sampler = createUniform("s_tex", UniformType::Sampler);
  auto quad = make_quad();
  view(1, fb, W, H);
  setTexture(0, sampler, tex);
  draw_quad(1, quad, program, kWriteColor);
  frame();
  auto expected = pixels;
  // The target stores blue first, while an RGBA8 file has red first. Exchanging bytes 0 and 2 of
  // each texel gives the expected picture; BGRA8 needs no change.
  if (GetParam().format == TextureFormat::RGBA8) {
    for (size_t i = 0; i < expected.size(); i += 4) std::swap(expected[i], expected[i + 2]);
  }
  EXPECT_EQ(read(colour, pixels.size()), expected);
}

INSTANTIATE_TEST_SUITE_P(Headers, GlDds,
                         ::testing::Values(DdsCase{TextureFormat::BGRA8, false}, DdsCase{TextureFormat::BGRA8, true},
                                           DdsCase{TextureFormat::RGBA8, false}, DdsCase{TextureFormat::RGBA8, true}),
                         [](const auto& info) {
                           return std::string(info.param.format == TextureFormat::BGRA8 ? "Bgra8" : "Rgba8") +
                                  (info.param.dx10 ? "Dx10" : "Legacy");
                         });

// Separates two kinds of failure: bad GLSL is found only when a frame builds the shader, a bad
// container already at creation.
TEST_F(GlRender, ShaderThatFailsToCompileIsReported) {
  testing::LogCapture log;
  ShaderHandle vs = test::make_shader(true, test::kVertexShader);
  ShaderHandle fs = test::make_shader(false, "#version 330 core\nvoid main() { this is not glsl; }\n");
  // The name is set before the frame because the compile message quotes it.
  setName(fs, "broken.fs");
  ProgramHandle program = createProgram(vs, fs, true);
  EXPECT_TRUE(isValid(program));  // the handle exists; the failure shows at the next frame
  TextureHandle colour;
  FrameBufferHandle fb = target(2, 2, &colour);
  auto quad = make_quad();
  view(1, fb, 2, 2, 0x11223344);
  // Drawing with a program that failed must be skipped and must not disturb the view's clear,
  // which the read below confirms.
  draw_quad(1, quad, program, kWriteColor);
  frame();
  EXPECT_TRUE(log.contains("shader \"broken.fs\" (fragment) failed to compile"));
  EXPECT_TRUE(log.contains("not linked"));
  EXPECT_EQ(read(colour, 16), bgra(0x11223344, 4));  // nothing drawn

  // Long enough to be examined but with the wrong first four bytes, so the magic is what must be
  // rejected. No frame is needed for this one.
  const uint8_t junk[] = {'n', 'o', 'p', 'e', 0, 0, 0, 0};
  EXPECT_FALSE(isValid(createShader(copy(junk, sizeof(junk)))));
  EXPECT_TRUE(log.contains("bad magic"));
}

// Loads shader files produced by the build, so the packing tool and the loader are checked against
// each other.
TEST_F(GlRender, PackedShaderFilesBuildAProgram) {
  const char* dir = std::getenv("PARLUNE_TEST_BINARY_DIR");
  // Stops here when the variable is unset, because building a string from a null pointer below
  // would be undefined.
  ASSERT_NE(dir, nullptr);
  auto load = [&](const char* name) {
    std::ifstream in(std::string(dir) + "/shaders/glsl/" + name, std::ios::binary);
    std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // A non-fatal check, since a fatal one cannot be used in a lambda that returns a value. It
    // names the file that is missing or empty.
    EXPECT_FALSE(bytes.empty()) << name;
    return createShader(copy(bytes.data(), uint32_t(bytes.size())));
  };
  ProgramHandle program = createProgram(load("fill.vs.bin"), load("fill.fs.bin"), true);
  ASSERT_TRUE(isValid(program));
  TextureHandle colour;
  FrameBufferHandle fb = target(2, 2, &colour);
  auto quad = make_quad();
  view(1, fb, 2, 2);
  draw_quad(1, quad, program, kWriteColor);
  frame();
  // No uniform or texture is set, so the green comes from the packed shaders themselves.
  EXPECT_EQ(read(colour, 16), bgra(0x00ff00ff, 4));
}

// The road of a multisampled view with an output texture and a two-slot
// read-back ring: render, blit into the output, blit into the ring's upload
// slot and read its render slot, submitting frames until the read is done.
TEST_F(GlRender, ReadBackRingDeliversTheImageOfThePreviousReadBack) {
  constexpr uint16_t W = 4, H = 4;
  constexpr ViewId kView = 10;
  TextureHandle colour = createTexture2D(W, H, false, 1, TextureFormat::BGRA8, kPoint | BGFX_TEXTURE_RT_MSAA_X16);
  TextureHandle depth = createTexture2D(W, H, false, 1, TextureFormat::D16,
                                        BGFX_TEXTURE_RT_MSAA_X16 | BGFX_TEXTURE_RT_WRITE_ONLY);
  Attachment at[2];
  at[0].init(colour);
  at[1].init(depth);
  FrameBufferHandle fb = createFrameBuffer(2, at, true);
  TextureHandle output = createTexture2D(W, H, false, 1, TextureFormat::BGRA8, kPoint | BGFX_TEXTURE_BLIT_DST);
  TextureHandle ring[2];
  for (auto& t : ring) {
    t = createTexture2D(W, H, false, 1, TextureFormat::BGRA8, BGFX_TEXTURE_BLIT_DST | BGFX_TEXTURE_READ_BACK);
  }
  ProgramHandle program = make_program(test::kVertexShader, test::kColorShader);
  UniformHandle u_color = createUniform("u_color", UniformType::Vec4);
  auto quad = make_quad();
  // These view settings are made once and hold for the later frames; only the frame buffer is
  // bound again for each render.
  resetView(kView);
  setViewMode(kView, ViewMode::DepthAscending);
  setViewClear(kView, BGFX_CLEAR_COLOR | BGFX_CLEAR_DEPTH, 0x703030ff, 1.0f, 0);
  setViewRect(kView, 0, 0, W, H);

  size_t render_index = 0;
  // The frame draws the image first. The blit is queued after it, so it is carried out by the next
  // frame that runs, which is one of those in read_back.
  auto render = [&](const float rgba[4]) {
    setViewFrameBuffer(kView, fb);
    setUniform(u_color, rgba);
    draw_quad(kView, quad, program, kWriteColor | BGFX_STATE_WRITE_Z | BGFX_STATE_DEPTH_TEST_LESS | BGFX_STATE_MSAA);
    frame();
    blit(kView, output, 0, 0, getTexture(fb));
  };
  auto read_back = [&] {
    // The two slots trade places at each call. Starting from 0, the first call reads slot 1 and
    // fills slot 0, and the second reads slot 0 and fills slot 1, so a call returns what the one
    // before it stored.
    render_index = (render_index + 1) % 2;
    const size_t upload_index = (render_index + 1) % 2;
    blit(kView, ring[upload_index], 0, 0, getTexture(fb));
    std::vector<uint8_t> out(W * H * 4, 0xcd);
    const uint32_t ready = readTexture(ring[render_index], out.data());
    // Continues until frame() returns a number past the promised one, so the data has arrived in
    // the local vector before it is returned.
    while (frame() <= ready) {
    }
    return out;
  };

  const float red[4] = {1, 0, 0, 1};
  const float blue[4] = {0, 0, 1, 1};
  render(red);
  // The result is dropped because its content is not defined; the call matters for the red image
  // it puts in the other slot.
  read_back();                                  // reads a slot never written
  EXPECT_EQ(read_back(), bgra(0xff0000ff, 16));  // the first read-back's image
  // The blue image enters the ring only with the next read-back, which itself still returns the
  // red one stored by the call before.
  render(blue);
  EXPECT_EQ(read_back(), bgra(0xff0000ff, 16));  // still the previous image
  EXPECT_EQ(read_back(), bgra(0x0000ffff, 16));
  // The output texture is outside the ring, so it shows the latest image without that delay.
  EXPECT_EQ(read(output, W * H * 4), bgra(0x0000ffff, 16));
}

// The pitch is the distance in bytes from the start of one source row to the next.
struct PitchCase {
  uint16_t pitch;
};
class GlPitch : public GlRender, public ::testing::WithParamInterface<PitchCase> {};

TEST_P(GlPitch, UpdateReadsRowsAtTheGivenPitch) {
  constexpr uint16_t W = 5, H = 3;
  const uint16_t pitch = GetParam().pitch;
  // The padding is 0xee, a value the picture never contains: its bytes reach at most 2 * 40 + 19 =
  // 99. Padding taken for pixels is thus recognisable.
  std::vector<uint8_t> source(size_t(pitch) * H, 0xee);
  std::vector<uint8_t> expected;
  for (int y = 0; y < H; ++y) {
    for (int i = 0; i < W * 4; ++i) {
      // Rows start 40 apart and hold 20 values each, so no two rows share a byte and a slip by a
      // row cannot go unnoticed.
      source[y * pitch + i] = uint8_t(y * 40 + i);
      expected.push_back(uint8_t(y * 40 + i));
    }
  }
  // Created without data, so what is read back can only come from the update.
  TextureHandle tex = createTexture2D(W, H, false, 1, TextureFormat::BGRA8, BGFX_TEXTURE_READ_BACK);
  updateTexture2D(tex, 0, 0, 0, 0, W, H, copy(source.data(), uint32_t(source.size())), pitch);
  EXPECT_EQ(read(tex, expected.size()), expected);
}

// A row has 5 * 4 = 20 bytes, so the first case is tightly packed. The second pads by whole
// texels. The third pads by 2 bytes, which OpenGL's row length cannot express because it counts
// pixels.
INSTANTIATE_TEST_SUITE_P(Pitches, GlPitch, ::testing::Values(PitchCase{20}, PitchCase{32}, PitchCase{22}),
                         [](const auto& info) { return "Pitch" + std::to_string(info.param.pitch); });

// Both updates must be dropped whole, with a message each, and not clipped or partly applied.
TEST_F(GlRender, UpdateThatDoesNotFitIsRefused) {
  testing::LogCapture log;
  TextureHandle tex = createTexture2D(4, 4, false, 1, TextureFormat::BGRA8, BGFX_TEXTURE_READ_BACK,
                                      copy(bgra(0x01020304, 16).data(), 64));
  // Starting at 2 with a size of 4 would reach 6 in a texture 4 wide. The 64 bytes supplied are
  // enough, so only the region is at fault.
  updateTexture2D(tex, 0, 0, 2, 2, 4, 4, alloc(64));  // outside the texture
  updateTexture2D(tex, 0, 0, 0, 0, 4, 4, alloc(10));  // too few bytes
  // The unchanged picture shows that neither update wrote even a part of its data.
  EXPECT_EQ(read(tex, 64), bgra(0x01020304, 16));
  EXPECT_TRUE(log.contains("region outside texture"));
  EXPECT_TRUE(log.contains("do not cover"));
}

}  // namespace
}  // namespace bgfx
