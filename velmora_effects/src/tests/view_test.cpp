// Views on the recording backend: ids, sizes, attachments by flags, render
// with and without binding, read-back order, and clean failures.
#include "velmora_effects/src/view.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <vector>

#include "velmora_effects/src/scene.h"
#include "velmora_effects/src/tests/test_support.h"
#include "velmora_effects/src/texture.h"

namespace velmora::effects {
namespace {

using bgfx::testing::Event;
using bgfx::testing::EventKind;
using test::events_of;

using test::kPointClamp;

// Marks its view as drawn and counts its renders.
class TouchScene : public Scene {
 public:
  using Scene::render;
  void render(bgfx::ViewId view) override {
    ++renders;
    bgfx::touch(view);
  }
  int renders = 0;
};

// Renders another view first, as a blur material's horizontal pass does
// while its primitive draws, then marks its own view as drawn.
class NestingScene : public Scene {
 public:
  using Scene::render;
  void render(bgfx::ViewId view) override {
    if (inner) inner->render_sync(true);
    bgfx::touch(view);
  }
  std::shared_ptr<View> inner;
};

class ViewTest : public test::NoopTest {
 protected:
  std::shared_ptr<View> make_view(uint32_t flags, uint32_t w = 8, uint32_t h = 4, int32_t buffering = 1) {
    return std::make_shared<View>(scene_, "test_view", flags, buffering, kPointClamp, w, h);
  }
  // Creates and destroys by resource kind since the last clear.
  static std::map<std::string, int> balance() {
    std::map<std::string, int> count;
    for (const Event& e : bgfx::testing::recorded_events()) {
      if (e.kind == EventKind::Create) ++count[e.resource];
      if (e.kind == EventKind::Destroy) --count[e.resource];
    }
    return count;
  }

  std::shared_ptr<TouchScene> scene_ = std::make_shared<TouchScene>();
};

// The renderer has fewer frame buffers than there are view ids, so most ids
// are taken from the pool directly and the last ones by real views.
TEST_F(ViewTest, IdsRunFrom10To255AndTheLowestFreedIsReused) {
  std::vector<std::shared_ptr<View>> views;
  for (int i = 10; i < 16; ++i) {
    views.push_back(make_view(0, 2, 2));
    ASSERT_EQ(views.back()->view_id(), i);
  }
  for (int i = 16; i < 250; ++i) ASSERT_EQ(compositor_->view_id_pool.acquire(), i);
  for (int i = 250; i <= 255; ++i) {
    views.push_back(make_view(0, 2, 2));
    ASSERT_EQ(views.back()->view_id(), i);
  }
  try {
    make_view(0, 2, 2);
    FAIL() << "a view beyond id 255";
  } catch (const IntializationError& e) {
    EXPECT_STREQ(e.what(), "No more views available");
  }
  views[8].reset();  // id 252
  views[3].reset();  // id 13
  auto a = make_view(0, 2, 2);
  auto b = make_view(0, 2, 2);
  EXPECT_EQ(a->view_id(), 13);
  EXPECT_EQ(b->view_id(), 252);
  compositor_->view_id_pool.release(100);
  auto c = make_view(0, 2, 2);
  EXPECT_EQ(c->view_id(), 100);
  for (int i = 16; i < 250; ++i) {
    if (i != 100) compositor_->view_id_pool.release(uint16_t(i));
  }
}

TEST_F(ViewTest, FailedConstructionLeavesNoRendererObject) {
  for (int i = 10; i <= 255; ++i) compositor_->view_id_pool.acquire();
  frame();
  bgfx::testing::clear_recorded_events();
  for (uint32_t flags : {0u, View::kMultisampled | View::kReadback, View::kDepth | View::kReadback}) {
    SCOPED_TRACE(flags);
    EXPECT_THROW(make_view(flags), IntializationError);
  }
  frame();
  EXPECT_GT(events_of(EventKind::Create).size(), 0u);
  for (const auto& [resource, count] : balance()) EXPECT_EQ(count, 0) << resource;
  for (int i = 10; i <= 255; ++i) compositor_->view_id_pool.release(uint16_t(i));
}

TEST_F(ViewTest, BeforeAnyCompositorNoIdIsTaken) {
  compositor_singleton.reset();
  try {
    make_view(0);
    FAIL() << "a view without compositor";
  } catch (const IntializationError& e) {
    EXPECT_STREQ(e.what(), "Compositor must be created prior to views");
  }
  compositor_singleton = compositor_;
  EXPECT_EQ(make_view(0)->view_id(), 10);
}

TEST_F(ViewTest, SizeZeroTakesTheCompositorsSize) {
  compositor_->resize(40, 30);
  for (auto [w, h] : {std::pair{0u, 20u}, std::pair{20u, 0u}, std::pair{0u, 0u}}) {
    auto view = make_view(View::kReadback, w, h);
    EXPECT_EQ(view->width(), 40);
    EXPECT_EQ(view->height(), 30);
    EXPECT_EQ(view->get_output_size(), 40u * 30u * 4u);
  }
}

TEST_F(ViewTest, FlagsChooseAttachmentsAndOutputTexture) {
  struct Case {
    uint32_t flags;
    bool output;
    const char* colour_flags;  // as the recorder prints them; null: bgfx's own frame buffer texture
    const char* depth_flags;
  };
  const Case cases[] = {
      {0, false, nullptr, nullptr},
      {View::kMultisampled, true, "0x500000014a", "0xd000000000"},
      {View::kDepth, true, "0x100000014a", "0x800000014a"},
      {View::kMultisampled | View::kDepth, true, "0x500000014a", "0xd000000000"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.flags);
    bgfx::testing::clear_recorded_events();
    auto view = make_view(c.flags);
    frame();
    const auto textures = events_of(EventKind::Create, "texture");
    if (c.colour_flags != nullptr) {
      ASSERT_EQ(textures.size(), 3u);
      EXPECT_NE(textures[0].detail.find(std::string("flags ") + c.colour_flags), std::string::npos)
          << textures[0].detail;
      EXPECT_NE(textures[1].detail.find(std::string("flags ") + c.depth_flags), std::string::npos)
          << textures[1].detail;
    }
    ASSERT_EQ(bgfx::isValid(view->output_texture()), c.output);
    EXPECT_EQ(view->get_texture().idx, c.output ? view->output_texture().idx
                                                : bgfx::getTexture(view->frame_buffer(), 0).idx);

    bgfx::testing::clear_recorded_events();
    view->render_sync(true);
    frame();  // the blit is recorded after the render's frame
    const auto blits = events_of(EventKind::Blit);
    if (c.output) {
      ASSERT_EQ(blits.size(), 1u);
      EXPECT_EQ(blits[0].handle, view->output_texture().idx);
      EXPECT_EQ(blits[0].blit_src, bgfx::getTexture(view->frame_buffer(), 0).idx);
    } else {
      EXPECT_TRUE(blits.empty());
    }
  }
}

TEST_F(ViewTest, RenderWithoutBindDrawsAndSubmitsOnly) {
  auto view = make_view(View::kDepth);
  frame();
  bgfx::testing::clear_recorded_events();
  view->render_sync(false);
  frame();
  EXPECT_EQ(scene_->renders, 1);
  EXPECT_EQ(events_of(EventKind::FrameBegin).size(), 2u);
  EXPECT_TRUE(events_of(EventKind::Blit).empty());
  auto begins = events_of(EventKind::ViewBegin);
  ASSERT_EQ(begins.size(), 1u);
  EXPECT_FALSE(bgfx::isValid(bgfx::FrameBufferHandle{begins[0].frame_buffer}));
  EXPECT_NE(begins[0].detail.find("rgba 0x703030ff"), std::string::npos) << begins[0].detail;
  EXPECT_NE(begins[0].detail.find("mode 2"), std::string::npos) << begins[0].detail;

  bgfx::testing::clear_recorded_events();
  view->render_sync(true);
  begins = events_of(EventKind::ViewBegin);
  ASSERT_EQ(begins.size(), 1u);
  EXPECT_EQ(begins[0].frame_buffer, view->frame_buffer().idx);
}

// The inner view submits a frame of its own before the outer view has drawn;
// the outer view runs only in its own frame, not also as a bare clear in the
// inner one.
TEST_F(ViewTest, AViewRenderedWhileAnotherDrawsRunsOnlyInItsOwnFrame) {
  auto nesting = std::make_shared<NestingScene>();
  nesting->inner = std::make_shared<View>(scene_, "inner_view", 0, 1, kPointClamp, 8, 4);
  auto outer = std::make_shared<View>(nesting, "outer_view", View::kDepth, 1, kPointClamp, 8, 4);
  frame();
  for (int render = 0; render < 2; ++render) {
    bgfx::testing::clear_recorded_events();
    outer->render_sync(true);
    const auto frames = events_of(EventKind::FrameBegin);
    const auto begins = events_of(EventKind::ViewBegin);
    ASSERT_EQ(frames.size(), 2u) << "render " << render;
    ASSERT_EQ(begins.size(), 2u) << "render " << render;
    EXPECT_EQ(begins[0].view, nesting->inner->view_id());
    EXPECT_EQ(begins[0].frame_buffer, nesting->inner->frame_buffer().idx);
    EXPECT_EQ(begins[1].view, outer->view_id());
    EXPECT_EQ(begins[1].frame_buffer, outer->frame_buffer().idx);
  }
  EXPECT_EQ(scene_->renders, 2);
}

TEST_F(ViewTest, RenderAsyncRunsOnTheWorker) {
  auto view = make_view(0);
  view->render_async(true);
  on_worker([] {});
  EXPECT_EQ(scene_->renders, 1);
}

// Buffering 1 copies the frame buffer into the ring and reads the slot
// copied one read-back earlier; buffering 0 reads the frame buffer's own
// colour texture. Either way the read-back takes one frame.
TEST_F(ViewTest, ReadBackReadsTheRingOrTheFrameBufferInOneFrame) {
  for (const int32_t buffering : {0, 1}) {
    SCOPED_TRACE(buffering);
    auto view = make_view(View::kReadback, 8, 4, buffering);
    frame();
    const bgfx::TextureHandle first_render = view->readback()->get_render_handle();
    std::vector<uint8_t> out(view->get_output_size(), 0xAB);
    bgfx::testing::clear_recorded_events();
    view->read_back(out.data(), false);
    const auto blits = events_of(EventKind::Blit);
    const auto reads = events_of(EventKind::Read);
    ASSERT_EQ(reads.size(), 1u) << "the read-back waits for its frame even when not asked to";
    EXPECT_EQ(events_of(EventKind::FrameBegin).size(), 1u);
    if (buffering == 0) {
      EXPECT_TRUE(blits.empty());
      EXPECT_EQ(reads[0].handle, bgfx::getTexture(view->frame_buffer(), 0).idx);
    } else {
      ASSERT_EQ(blits.size(), 1u);
      EXPECT_EQ(blits[0].handle, first_render.idx);
      EXPECT_EQ(blits[0].blit_src, bgfx::getTexture(view->frame_buffer(), 0).idx);
      EXPECT_NE(blits[0].handle, reads[0].handle) << "buffering 1 reads the slot blitted one read-back earlier";
      EXPECT_EQ(reads[0].handle, view->readback()->get_render_handle().idx);
    }
  }
}

// A view read back only: its output texture is not refreshed, the read-back
// still reads what was drawn.
TEST_F(ViewTest, AnUnsampledOutputIsNotBlittedAndTheReadBackReadsTheFrameBuffer) {
  auto view = make_view(View::kDepth | View::kReadback, 8, 4, 0);
  EXPECT_TRUE(view->output_sampled());
  view->set_output_sampled(false);
  frame();
  bgfx::testing::clear_recorded_events();
  view->render_sync(true);
  std::vector<uint8_t> out(view->get_output_size(), 0xAB);
  view->read_back(out.data(), true);
  EXPECT_TRUE(events_of(EventKind::Blit).empty());
  const auto reads = events_of(EventKind::Read);
  ASSERT_EQ(reads.size(), 1u);
  EXPECT_EQ(reads[0].handle, bgfx::getTexture(view->frame_buffer(), 0).idx);
  EXPECT_EQ(scene_->renders, 1);

  view->set_output_sampled(true);
  bgfx::testing::clear_recorded_events();
  view->render_sync(true);
  frame();
  const auto blits = events_of(EventKind::Blit);
  ASSERT_EQ(blits.size(), 1u);
  EXPECT_EQ(blits[0].handle, view->output_texture().idx);
}

}  // namespace
}  // namespace velmora::effects
