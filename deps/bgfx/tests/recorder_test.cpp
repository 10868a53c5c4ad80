// Call-order tests on the recording backend (renderer type Noop).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "deps/bgfx/bgfx.h"
#include "deps/bgfx/testing/log_capture.h"
#include "deps/bgfx/testing/recorder.h"
#include "deps/bgfx/tests/render_helpers.h"

namespace bgfx {
namespace {

using testing::Event;
using testing::EventKind;

// Drives the renderer through its public calls on a backend that logs what it would do, then
// compares the logged events with an expected order or content. The fixture starts the renderer,
// builds one program and runs a frame, then empties the log so that a test sees only its own work.
// A test queues calls, runs frame() to carry them out, and reads the result through lines() or
// of_kind(). Parameterised subclasses reuse the same setup for draw sorting and for refused calls.
class Recorder : public ::testing::Test {
 protected:
  void SetUp() override {
    // A failed ASSERT here leaves SetUp at once, and gtest then skips the test body but still runs
    // TearDown.
    ASSERT_TRUE(test::init_renderer(RendererType::Noop));
    testing::clear_recorded_events();
    program_ = test::make_program(test::kVertexShader, test::kColorShader);
    // Carries out the queued creation of the program now. Without it those events would land in
    // the test's first frame and upset checks such as the single Create expected for a shared
    // uniform.
    frame();
    testing::clear_recorded_events();
  }
  void TearDown() override { shutdown(); }

  // The events of the last frame, as short lines.
  static std::vector<std::string> lines(EventKind only = EventKind::FrameBegin, bool all = true) {
    std::vector<std::string> out;
    for (const Event& e : testing::recorded_events()) {
      // The kind filter applies only when `all` is false; with the default arguments every event
      // is returned.
      if (all || e.kind == only) out.push_back(testing::describe(e));
    }
    return out;
  }
  // Returns copies in recorded order, so a result stays usable after the log is cleared.
  static std::vector<Event> of_kind(EventKind kind) {
    std::vector<Event> out;
    for (const Event& e : testing::recorded_events()) {
      if (e.kind == kind) out.push_back(e);
    }
    return out;
  }
  // The state has to be set before each submit, because a plain submit discards it. Tests also use
  // the value as a marker to recognise a draw in the log.
  void draw(ViewId view, uint64_t state, uint32_t depth = 0) {
    setState(state);
    submit(view, program_, depth);
  }

  ProgramHandle program_ = BGFX_INVALID_HANDLE;
};

TEST_F(Recorder, FrameRunsCreationsBlitsViewsReadsAndDestroysInOrder) {
  // Created and run through a frame beforehand, so that its creation is not among the events
  // compared below.
  TextureHandle old = createTexture2D(4, 4, false, 1, TextureFormat::BGRA8, BGFX_TEXTURE_BLIT_DST);
  frame();
  testing::clear_recorded_events();

  // The blit needs the BLIT_DST flag on its destination, and the later readTexture needs
  // READ_BACK.
  TextureHandle dst = createTexture2D(4, 4, false, 1, TextureFormat::BGRA8,
                                      BGFX_TEXTURE_BLIT_DST | BGFX_TEXTURE_READ_BACK);
  blit(10, dst, 0, 0, old);
  destroy(old);  // destroyed in this frame, after the views that use it
  // View 20 is submitted before view 10, yet 10 is expected first: views run by ascending id, not
  // in the order of submission.
  draw(20, 0x20);
  draw(10, 0x10);
  // 4 x 4 texels of 4 bytes each give 64 bytes. The array outlives the frame() call that performs
  // the read.
  uint8_t data[64];
  readTexture(dst, data);
  const uint32_t number = frame();

  std::vector<std::string> expected = {
      "frame " + std::to_string(number) + " frame_begin",
      "create texture " + std::to_string(dst.idx),
      "blit " + std::to_string(dst.idx) + " view 10",
      "view_begin view 10",
      "draw view 10",
      "view_end view 10",
      "view_begin view 20",
      "draw view 20",
      "view_end view 20",
      "read texture " + std::to_string(dst.idx),
      "destroy texture " + std::to_string(old.idx),
      "frame_end",
  };
  const auto got = lines();
  // Stops the test on a length mismatch, so the loop below cannot index past the end of
  // `expected`.
  ASSERT_EQ(got.size(), expected.size()) << ::testing::PrintToString(got);
  for (size_t i = 0; i < got.size(); ++i) {
    // Each expected entry is a fragment of the described line, so describe() may add details
    // around it.
    EXPECT_NE(got[i].find(expected[i]), std::string::npos) << got[i] << " vs " << expected[i];
  }
}

struct SortCase {
  ViewMode::Enum mode;
  std::vector<uint64_t> expected_states;
};
std::string sort_case_name(const ::testing::TestParamInfo<SortCase>& info) {
  // Indexed by the enum value, so the names must stay in the order of ViewMode::Enum.
  static const char* const kNames[] = {"Default", "Sequential", "DepthAscending", "DepthDescending"};
  return kNames[info.param.mode];
}

class RecorderSort : public Recorder, public ::testing::WithParamInterface<SortCase> {};

TEST_P(RecorderSort, DrawsFollowTheViewMode) {
  setViewMode(7, GetParam().mode);
  // (state marks the submission, depth)
  const std::pair<uint64_t, uint32_t> submissions[] = {{1, 5}, {2, 1}, {3, 5}, {4, 0}};
  // States 1 to 4 get depths 5, 1, 5, 0. Ascending depth gives 4, 2, 1, 3 and descending gives 1,
  // 3, 2, 4. The two draws of depth 5 keep their submission order in both, so descending is not
  // simply ascending reversed.
  for (const auto& [state, depth] : submissions) draw(7, state, depth);
  frame();
  std::vector<uint64_t> states;
  for (const Event& e : of_kind(EventKind::Draw)) states.push_back(e.draw.state);
  EXPECT_EQ(states, GetParam().expected_states);
}

INSTANTIATE_TEST_SUITE_P(Modes, RecorderSort,
                         ::testing::Values(SortCase{ViewMode::DepthAscending, {4, 2, 1, 3}},
                                           SortCase{ViewMode::DepthDescending, {1, 3, 2, 4}},
                                           SortCase{ViewMode::Sequential, {1, 2, 3, 4}},
                                           SortCase{ViewMode::Default, {1, 2, 3, 4}}),
                         sort_case_name);

TEST_F(Recorder, ViewWithItsTargetSetRunsWithoutDraws) {
  FrameBufferHandle fb = createFrameBuffer(8, 8, TextureFormat::BGRA8);
  // Setting the target is what makes the view run here, as no draw or touch follows.
  setViewFrameBuffer(30, fb);
  setViewClear(30, BGFX_CLEAR_COLOR | BGFX_CLEAR_DEPTH, 0x703030ff);
  frame();
  auto begins = of_kind(EventKind::ViewBegin);
  ASSERT_EQ(begins.size(), 1u);
  EXPECT_EQ(begins[0].view, 30);
  EXPECT_EQ(begins[0].frame_buffer, fb.idx);
  // 0x3 is the colour and depth clear bits combined.
  EXPECT_NE(begins[0].detail.find("clear 0x3 rgba 0x703030ff"), std::string::npos) << begins[0].detail;

  testing::clear_recorded_events();
  frame();  // nothing set or drawn: the view does not run
  EXPECT_TRUE(of_kind(EventKind::ViewBegin).empty());

  touch(31);
  submit(32, ProgramHandle BGFX_INVALID_HANDLE);  // an invalid program only touches the view
  frame();
  begins = of_kind(EventKind::ViewBegin);
  // Both views begin, in id order, although neither contains a draw.
  ASSERT_EQ(begins.size(), 2u);
  EXPECT_EQ(begins[0].view, 31);
  EXPECT_EQ(begins[1].view, 32);
  EXPECT_TRUE(of_kind(EventKind::Draw).empty());
}

TEST_F(Recorder, DrawCarriesItsStateTexturesTransformAndUniforms) {
  // u_b is created and set before u_a, so call order and name order differ and the checks below
  // can tell them apart.
  UniformHandle u_b = createUniform("u_b", UniformType::Vec4);
  UniformHandle u_a = createUniform("u_a", UniformType::Vec4, 2);
  UniformHandle s_tex = createUniform("s_tex", UniformType::Sampler);
  TextureHandle tex = createTexture2D(2, 2, false, 1, TextureFormat::BGRA8, 330);
  auto quad = test::make_quad();
  const float b[4] = {1, 2, 3, 4};
  const float a[8] = {5, 6, 7, 8, 9, 10, 11, 12};
  float mtx[16] = {};
  // A diagonal of 2 differs from an identity matrix, so a default transform could not pass for
  // this one.
  mtx[0] = mtx[5] = mtx[10] = mtx[15] = 2;

  setUniform(u_b, b);
  setUniform(u_a, a, 2);
  setTransform(mtx);
  setTexture(1, s_tex, tex);
  setVertexBuffer(0, quad.vb);
  setIndexBuffer(quad.ib);
  setState(0x010000500656501FULL);
  submit(12, program_, 3);
  // Uniform values stay in force; the draw state is discarded.
  submit(12, program_);
  frame();

  const auto draws = of_kind(EventKind::Draw);
  ASSERT_EQ(draws.size(), 2u);
  const auto& first = draws[0].draw;
  EXPECT_EQ(first.state, 0x010000500656501FULL);
  EXPECT_EQ(first.depth, 3u);
  EXPECT_EQ(first.program, program_.idx);
  ASSERT_EQ(first.transform.size(), 16u);
  EXPECT_EQ(first.transform[0], 2.0f);
  ASSERT_EQ(first.textures.size(), 1u);
  EXPECT_EQ(first.textures[0].stage, 1);
  EXPECT_EQ(first.textures[0].sampler, "s_tex");
  EXPECT_EQ(first.textures[0].texture, tex.idx);
  // setTexture was called without flags, which is recorded as UINT32_MAX.
  EXPECT_EQ(first.textures[0].flags, UINT32_MAX);
  EXPECT_EQ(first.vertex_buffer, quad.vb.idx);
  EXPECT_FALSE(first.vertex_dynamic);
  EXPECT_EQ(first.index_buffer, quad.ib.idx);
  ASSERT_EQ(first.uniform_updates.size(), 2u);
  EXPECT_EQ(first.uniform_updates[0].name, "u_b");  // in call order
  EXPECT_EQ(first.uniform_updates[1].name, "u_a");
  EXPECT_EQ(first.uniform_updates[1].values, std::vector<float>(a, a + 8));

  const auto& second = draws[1].draw;
  EXPECT_EQ(second.state, BGFX_STATE_DEFAULT);
  EXPECT_TRUE(second.textures.empty());
  EXPECT_TRUE(second.transform.empty());
  EXPECT_EQ(second.vertex_buffer, kInvalidHandle);
  // uniform_updates holds just the values set since the previous draw, whereas `uniforms` holds
  // all values in force, sorted by name: u_a comes first although u_b was set first. The sampler
  // is not counted there.
  EXPECT_TRUE(second.uniform_updates.empty());
  ASSERT_EQ(second.uniforms.size(), 2u);
  EXPECT_EQ(second.uniforms[0].name, "u_a");
  EXPECT_EQ(second.uniforms[1].values, std::vector<float>(b, b + 4));
}

TEST_F(Recorder, DiscardNoneKeepsTheDrawState) {
  setState(0x15);
  // BGFX_DISCARD_NONE carries 0x15 over to the second draw.
  submit(3, program_, 0, BGFX_DISCARD_NONE);
  submit(3, program_);
  discard();
  submit(3, program_);
  frame();
  const auto draws = of_kind(EventKind::Draw);
  ASSERT_EQ(draws.size(), 3u);
  EXPECT_EQ(draws[0].draw.state, 0x15u);
  EXPECT_EQ(draws[1].draw.state, 0x15u);
  EXPECT_EQ(draws[2].draw.state, BGFX_STATE_DEFAULT);
}

TEST_F(Recorder, UniformsAreSharedByNameWithReferenceCounts) {
  UniformHandle first = createUniform("u_shared", UniformType::Vec4);
  UniformHandle second = createUniform("u_shared", UniformType::Vec4);
  EXPECT_EQ(first.idx, second.idx);
  // The refused call must not add a reference, or destroying the two valid handles below would not
  // release the uniform.
  EXPECT_FALSE(isValid(createUniform("u_shared", UniformType::Mat4)));  // another type
  frame();
  // Three createUniform calls yield one Create event: the second shares the first's resource and
  // the third is refused.
  EXPECT_EQ(of_kind(EventKind::Create).size(), 1u);

  testing::clear_recorded_events();
  // Lowers the count from two to one, so no Destroy event is recorded until the second handle goes
  // too.
  destroy(first);
  frame();
  EXPECT_TRUE(of_kind(EventKind::Destroy).empty());
  destroy(second);
  frame();
  const auto destroys = of_kind(EventKind::Destroy);
  ASSERT_EQ(destroys.size(), 1u);
  EXPECT_EQ(destroys[0].resource, "uniform");
}

TEST_F(Recorder, HandlesAreReusedOnlyAfterTheDestroyingFrame) {
  TextureHandle a = createTexture2D(4, 4, false, 1, TextureFormat::R8);
  frame();
  destroy(a);
  // The index of `a` is still taken here, because its destruction waits for frame(); `b` therefore
  // gets another one, and `c`, created after that frame, gets it back.
  TextureHandle b = createTexture2D(4, 4, false, 1, TextureFormat::R8);
  EXPECT_NE(a.idx, b.idx);
  frame();
  TextureHandle c = createTexture2D(4, 4, false, 1, TextureFormat::R8);
  EXPECT_EQ(a.idx, c.idx);
}

TEST_F(Recorder, FrameNumbersAndReadBackFrame) {
  const uint32_t n = frame();
  EXPECT_EQ(frame(), n + 1);
  TextureHandle t = createTexture2D(2, 2, false, 1, TextureFormat::BGRA8, BGFX_TEXTURE_READ_BACK);
  uint8_t data[16];
  // The return value is the number of the frame that delivers the data. Frames n and n + 1 have
  // already run, so the next one is n + 2.
  EXPECT_EQ(readTexture(t, data), n + 2);
  EXPECT_EQ(frame(), n + 2);
  ASSERT_EQ(of_kind(EventKind::Read).size(), 1u);
  EXPECT_EQ(of_kind(EventKind::Read)[0].frame, n + 2);
}

TEST_F(Recorder, FrameBufferFromASizeOwnsItsTexture) {
  FrameBufferHandle fb = createFrameBuffer(16, 8, TextureFormat::BGRA8, 330);
  TextureHandle colour = getTexture(fb);
  ASSERT_TRUE(isValid(colour));
  // Built from a size, the frame buffer has one attachment, so index 1 yields an invalid handle.
  EXPECT_FALSE(isValid(getTexture(fb, 1)));
  frame();
  const auto creates = of_kind(EventKind::Create);
  // The texture is created before the frame buffer that refers to it, and on destruction the order
  // is reversed.
  ASSERT_EQ(creates.size(), 2u);
  EXPECT_EQ(creates[0].resource, "texture");
  EXPECT_NE(creates[0].detail.find("16x8 BGRA8"), std::string::npos);
  // 330 is 0x14a; the remaining high bit was added by createFrameBuffer to the flags passed in.
  EXPECT_NE(creates[0].detail.find("flags 0x100000014a"), std::string::npos) << creates[0].detail;
  EXPECT_EQ(creates[1].resource, "frame_buffer");

  testing::clear_recorded_events();
  destroy(fb);
  frame();
  const auto destroys = of_kind(EventKind::Destroy);
  ASSERT_EQ(destroys.size(), 2u);
  EXPECT_EQ(destroys[0].resource, "frame_buffer");
  EXPECT_EQ(destroys[1].resource, "texture");
  // The test never destroys this texture itself; destroying the frame buffer releases it.
  EXPECT_EQ(destroys[1].handle, colour.idx);
}

struct RejectCase {
  const char* name;
  // A plain function pointer, so the lambdas in the table cannot capture anything.
  void (*call)();
  const char* log;
};
class RecorderReject : public Recorder, public ::testing::WithParamInterface<RejectCase> {};

TEST_P(RecorderReject, BadCallIsRefusedWithAReason) {
  // Has to exist before the call under test, so that the message is captured.
  testing::LogCapture log;
  GetParam().call();
  frame();
  EXPECT_TRUE(log.contains(GetParam().log)) << ::testing::PrintToString(log.lines());
  // Checked for every case, not only the blit ones; frame() has run by now, so an accepted blit
  // would show up.
  EXPECT_TRUE(of_kind(EventKind::Blit).empty());
}

INSTANTIATE_TEST_SUITE_P(
    Calls, RecorderReject,
    ::testing::Values(
        RejectCase{"FrameBufferOfPlainTexture",
                   [] {
                     TextureHandle t = createTexture2D(4, 4, false, 1, TextureFormat::BGRA8);
                     EXPECT_FALSE(isValid(createFrameBuffer(1, &t)));
                   },
                   "is not a render target"},
        RejectCase{"BlitIntoTextureWithoutBlitDst",
                   [] {
                     // Both textures share size and format, which leaves the missing flag as the
                     // reason for refusal.
                     TextureHandle a = createTexture2D(4, 4, false, 1, TextureFormat::BGRA8);
                     TextureHandle b = createTexture2D(4, 4, false, 1, TextureFormat::BGRA8);
                     blit(1, a, 0, 0, b);
                   },
                   "lacks BGFX_TEXTURE_BLIT_DST"},
        RejectCase{"BlitBetweenFormats",
                   [] {
                     // The destination has the BLIT_DST flag here, so the refusal comes from the
                     // formats.
                     TextureHandle a = createTexture2D(4, 4, false, 1, TextureFormat::BGRA8, BGFX_TEXTURE_BLIT_DST);
                     TextureHandle b = createTexture2D(4, 4, false, 1, TextureFormat::R8);
                     blit(1, a, 0, 0, b);
                   },
                   "formats differ"},
        RejectCase{"ReadOfWriteOnlyTarget",
                   [] {
                     // Static because frame() runs after this lambda has returned, and a local
                     // array would be gone by then.
                     static uint8_t data[64];
                     TextureHandle t =
                         createTexture2D(4, 4, false, 1, TextureFormat::D16, BGFX_TEXTURE_RT_WRITE_ONLY);
                     readTexture(t, data);
                   },
                   "is write-only"},
        RejectCase{"TextureWithTooLittleData",
                   [] { createTexture2D(4, 4, false, 1, TextureFormat::BGRA8, 0, alloc(12)); },
                   "left uninitialised"},
        RejectCase{"DynamicUpdatePastTheEnd",
                   [] {
                     DynamicIndexBufferHandle ib = createDynamicIndexBuffer(4);
                     // The buffer holds four 16-bit indices, 8 bytes. Writing 8 bytes from index 2
                     // would cover indices 2 to 5, two past the end.
                     update(ib, 2, alloc(8));
                   },
                   "is dropped"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Recorder, DynamicBufferUpdatesAreQueuedInOrder) {
  DynamicVertexBufferHandle vb = createDynamicVertexBuffer(468, test::pos_uv_layout());
  DynamicIndexBufferHandle ib = createDynamicIndexBuffer(2694, BGFX_BUFFER_INDEX32);
  // The updates are issued in the opposite order to the creations, so the log shows that they keep
  // their own call order. Sizes are 2694 x 4 = 10776 and 468 x 20 = 9360 bytes.
  update(ib, 0, alloc(2694 * 4));
  update(vb, 0, alloc(468 * 20));
  frame();
  std::vector<std::string> resources;
  for (const Event& e : testing::recorded_events()) {
    if (e.kind == EventKind::Create || e.kind == EventKind::Update) resources.push_back(e.resource + " " + e.detail);
  }
  ASSERT_EQ(resources.size(), 4u);
  EXPECT_EQ(resources[0], "dynamic_vertex_buffer 9360 bytes stride 20");
  EXPECT_EQ(resources[1], "dynamic_index_buffer 10776 bytes index32");
  EXPECT_EQ(resources[2], "dynamic_index_buffer offset 0 size 10776");
  EXPECT_EQ(resources[3], "dynamic_vertex_buffer offset 0 size 9360");
}

}  // namespace
}  // namespace bgfx
