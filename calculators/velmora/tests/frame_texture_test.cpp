// FrameTexturePair and BgfxTexture on the recording backend.
#include <gtest/gtest.h>

#include <optional>
#include <thread>
#include <vector>

#include "calculators/velmora/frame_texture.h"
#include "calculators/velmora/tests/texture_test_support.h"
#include "deps/bgfx/testing/recorder.h"

namespace velmora {
namespace {

using bgfx::testing::EventKind;
using mediapipe::ImageFormat;

// Takes the same size and format as the createTexture2D call in make_texture, with one layer and
// no mips, so that info and handle agree.
bgfx::TextureInfo info_of(uint16_t w, uint16_t h, bgfx::TextureFormat::Enum format) {
  bgfx::TextureInfo info{};
  bgfx::calcTextureSize(info, w, h, 1, false, false, 1, format);
  return info;
}

// The id of the first texture of the process, taken before any test runs
// (ids are process-wide, so a test cannot see it once others made textures).
std::optional<uint64_t> g_first_id;
// A global environment's SetUp runs before the first test, when no renderer is up; hence the
// invalid handle.
class FirstIdEnvironment : public ::testing::Environment {
 public:
  void SetUp() override { g_first_id = BgfxTexture(bgfx::TextureHandle{bgfx::kInvalidHandle}, {}).id; }
};
// googletest takes ownership of the environment, so it must not be deleted here. Registering from
// a static initialiser puts it in place before the tests start.
[[maybe_unused]] const auto* const g_environment = ::testing::AddGlobalTestEnvironment(new FirstIdEnvironment);

class FrameTextureTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(test::init_renderer(bgfx::RendererType::Noop));
    // Flushes what init queued, so that clearing the record leaves only the test's own events.
    bgfx::frame();
    bgfx::testing::clear_recorded_events();
  }
  void TearDown() override { bgfx::shutdown(); }

  std::shared_ptr<BgfxTexture> make_texture(uint16_t w, uint16_t h, bgfx::TextureFormat::Enum format) {
    return std::make_shared<BgfxTexture>(bgfx::createTexture2D(w, h, false, 1, format, 0), info_of(w, h, format));
  }
};

TEST_F(FrameTextureTest, FirstTextureOfTheProcessHasIdZeroAndIdsCountUp) {
  ASSERT_TRUE(g_first_id.has_value());
  EXPECT_EQ(*g_first_id, 0u);
  auto a = make_texture(4, 4, bgfx::TextureFormat::R8);
  auto b = make_texture(4, 4, bgfx::TextureFormat::R8);
  // Ids are compared relative to each other because earlier tests may have used up any number of
  // them.
  EXPECT_EQ(b->id, a->id + 1);
  EXPECT_GT(a->id, *g_first_id);
}

TEST_F(FrameTextureTest, OneUpdatePerPairEvenWithEightThreadsCallingUpload) {
  auto texture = make_texture(64, 16, bgfx::TextureFormat::BGRA8);
  FrameTexturePair first(test::frame_packet(test::make_frame(ImageFormat::SBGRA, 64, 16, 1), 1), texture);
  std::vector<std::thread> threads;
  // All eight threads race on one pair, and the later call on this thread checks that the upload
  // stays done.
  for (int i = 0; i < 8; ++i) threads.emplace_back([&] { first.upload(); });
  for (auto& t : threads) t.join();
  first.upload();
  // The update reaches the recording backend only when a frame is submitted.
  bgfx::frame();
  auto updates = test::texture_events(EventKind::Update);
  ASSERT_EQ(updates.size(), 1u);
  EXPECT_EQ(updates[0].handle, texture->handle.idx);
  // Tight BGRA rows: 64 pixels x 4 bytes = 256.
  EXPECT_EQ(updates[0].detail, "mip 0 at 0,0 64x16 pitch 256");

  // The next frame of the same size shares the texture and writes it again.
  bgfx::testing::clear_recorded_events();
  // Whether an upload has happened is tracked per pair, not per texture; otherwise this second
  // frame would never reach the shared texture.
  FrameTexturePair second(test::frame_packet(test::make_frame(ImageFormat::SBGRA, 64, 16, 2), 2), texture);
  second.upload();
  second.upload();
  bgfx::frame();
  EXPECT_EQ(test::texture_events(EventKind::Update).size(), 1u);
}

TEST_F(FrameTextureTest, PaddedRowsAreUploadedWithTheFrameWidthStepAsPitch) {
  auto texture = make_texture(50, 8, bgfx::TextureFormat::R8);
  // Aligning to 64 pads each 50-byte row with 14 bytes. With a pitch of 50, every row after the
  // first would start in the wrong place.
  auto frame = test::make_frame(ImageFormat::GRAY8, 50, 8, 0, 64);
  ASSERT_EQ(frame->WidthStep(), 64);
  FrameTexturePair pair(test::frame_packet(std::move(frame), 1), texture);
  pair.upload();
  bgfx::frame();
  auto updates = test::texture_events(EventKind::Update);
  ASSERT_EQ(updates.size(), 1u);
  EXPECT_EQ(updates[0].detail, "mip 0 at 0,0 50x8 pitch 64");
}

TEST_F(FrameTextureTest, TextureIsDestroyedWithItsLastReferenceWhileBgfxIsUp) {
  auto texture = make_texture(4, 4, bgfx::TextureFormat::R8);
  // Saved now because the local reference is dropped before the destroy event is checked.
  const uint16_t handle = texture->handle.idx;
  auto pair = std::make_unique<FrameTexturePair>(test::frame_packet(test::make_frame(ImageFormat::GRAY8, 4, 4), 1),
                                                 texture);
  // The pair now holds the last reference, so no destroy may show up until it goes too.
  texture.reset();
  bgfx::frame();
  EXPECT_TRUE(test::texture_events(EventKind::Destroy).empty());
  pair.reset();
  bgfx::frame();
  auto destroys = test::texture_events(EventKind::Destroy);
  ASSERT_EQ(destroys.size(), 1u);
  EXPECT_EQ(destroys[0].handle, handle);
}

TEST_F(FrameTextureTest, TextureReleasedAfterShutdownMakesNoBgfxCall) {
  auto texture = make_texture(4, 4, bgfx::TextureFormat::R8);
  bgfx::frame();
  // Shut down by hand so the last reference goes while bgfx is down. The later init also gives
  // TearDown a running renderer to shut down.
  bgfx::shutdown();
  texture.reset();
  // Up again: a destroy queued while down would surface at this frame.
  ASSERT_TRUE(test::init_renderer(bgfx::RendererType::Noop));
  bgfx::testing::clear_recorded_events();
  bgfx::frame();
  EXPECT_TRUE(test::texture_events(EventKind::Destroy).empty());
}

}  // namespace
}  // namespace velmora
