// The read-back ring: slot order per buffering mode, zero-filled creation,
// and no renderer call once the renderer is down.
#include "velmora_effects/src/texture.h"

#include <gtest/gtest.h>

#include <set>
#include <vector>

#include "velmora_effects/src/tests/test_support.h"

namespace velmora::effects {
namespace {

using bgfx::testing::EventKind;
using test::events_of;

class TextureTest : public test::NoopTest {};

TEST_F(TextureTest, RenderSlotTrailsTheUploadSlotByTheBufferingMode) {
  // Modes 0, 1 and 3 make rings of one, two and four textures.
  for (uint32_t mode : {0u, 1u, 3u}) {
    SCOPED_TRACE(mode);
    bgfx::testing::clear_recorded_events();
    Texture texture(bgfx::TextureFormat::BGRA8, 4, 2, BGFX_TEXTURE_BLIT_DST | BGFX_TEXTURE_READ_BACK, mode);
    frame();
    const auto created = events_of(EventKind::Create, "texture");
    ASSERT_EQ(created.size(), mode + 1);
    std::vector<uint16_t> slots;
    for (const auto& e : created) {
      slots.push_back(e.handle);
      EXPECT_NE(e.detail.find("with data"), std::string::npos) << "created zero-filled: " << e.detail;
    }
    EXPECT_EQ(texture.get_render_handle().idx, slots[0]);
    EXPECT_EQ(texture.get_info().storageSize, 4u * 2u * 4u);
    std::vector<uint16_t> uploads;
    for (size_t step = 1; step <= 8; ++step) {
      const uint16_t upload = texture.next_upload_handle().idx;
      uploads.push_back(upload);
      // Both indices move before the handle is returned. In mode 3 the upload slot starts at 3 and
      // the render slot at 0, so step 1 gives upload slot (1 + 3) % 4 = 0 and render slot 1. In
      // mode 0 both stay at slot 0.
      EXPECT_EQ(upload, slots[(step + mode) % (mode + 1)]);
      EXPECT_EQ(texture.get_render_handle().idx, slots[step % (mode + 1)]);
    }
    // The render slot shows what was the upload slot `mode` advances earlier.
    for (size_t i = mode; i < uploads.size(); ++i) {
      // With mode 3 and i = 3, the render slot is 4 % 4 = 0, the slot that the first step uploaded
      // to.
      EXPECT_EQ(slots[(i + 1) % (mode + 1)], uploads[i - mode]);
    }
    texture.advance();
    // The eight steps above plus this one make nine advances.
    EXPECT_EQ(texture.get_render_handle().idx, slots[9 % (mode + 1)]);
  }
}

TEST_F(TextureTest, DestroyedWithTheRendererUpItsRingGoes) {
  // Buffering mode 1 means two textures, hence the two destroys expected below.
  auto texture = std::make_unique<Texture>(bgfx::TextureFormat::BGRA8, 2, 2, 0, 1);
  frame();
  bgfx::testing::clear_recorded_events();
  texture.reset();
  frame();
  EXPECT_EQ(events_of(EventKind::Destroy, "texture").size(), 2u);
}

TEST_F(TextureTest, DestroyedAfterShutdownItMakesNoCall) {
  auto texture = std::make_unique<Texture>(bgfx::TextureFormat::BGRA8, 2, 2, 0, 1);
  frame();
  // The texture has to outlive the renderer here, so that its destructor finds no caps and returns
  // before touching its handles.
  compositor_->shutdown();
  compositor_singleton.reset();
  compositor_.reset();
  texture.reset();
  // A renderer brought up again sees no destroy of the old handles.
  compositor_ = test::make_compositor(bgfx::RendererType::Noop);
  // The fixture's members now hold the second compositor, so TearDown shuts that one down.
  compositor_singleton = compositor_;
  compositor_->start(true);
  bgfx::testing::clear_recorded_events();
  frame();
  EXPECT_TRUE(events_of(EventKind::Destroy).empty());
}

}  // namespace
}  // namespace velmora::effects
