// Animated materials: the time slots and phase they upload, what the rain
// material owns, that views move the compositor's time on, and on OpenGL that
// rain moves between frames.
#include "velmora_effects/src/materials/timed_material.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "platform/testing/fake_clock.h"
#include "velmora_effects/src/scene.h"
#include "velmora_effects/src/tests/stub_shaders.h"
#include "velmora_effects/src/tests/test_support.h"
#include "velmora_effects/src/texture.h"
#include "velmora_effects/src/view.h"

namespace velmora::effects {
namespace {

using bgfx::testing::Event;
using bgfx::testing::EventKind;
using test::events_of;

// Adds what a rain material needs on the recording backend: stub shaders in a folder of its own,
// and helpers that submit one draw and pick uniforms out of it.
class TimedTest : public test::NoopTest {
 protected:
  void SetUp() override {
    // Has to come first: the base sets the resources folder too and would overwrite the one chosen
    // below.
    NoopTest::SetUp();
    test::write_stub_shaders(tmp_.path(), {"view_space/view_space.vs", "view_space/rain.fs"});
    set_resources_dir(tmp_.path().string());
  }
  // The handle has no owner until a material takes it; a material built from a raw handle destroys
  // it.
  bgfx::TextureHandle texture() { return bgfx::createTexture2D(4, 4, false, 1, bgfx::TextureFormat::BGRA8, 330); }
  // One submit of `material` on the worker with the compositor's slots set.
  Event submit_with_slots(const std::shared_ptr<Material>& material, float first, float second) {
    bgfx::testing::clear_recorded_events();
    // Setting the slots and submitting form one worker task, so no other task on the worker can
    // change the time in between.
    on_worker([&] {
      compositor_->clock.slots[0] = first;
      compositor_->clock.slots[1] = second;
      material->submit(0, 0, BGFX_DISCARD_ALL);
      bgfx::frame();
    });
    const auto draws = events_of(EventKind::Draw);
    EXPECT_EQ(draws.size(), 1u);
    // EXPECT_EQ does not end the helper, so a missing draw yields an empty event and the caller's
    // checks fail without indexing an empty vector.
    return draws.empty() ? Event{} : draws[0];
  }
  static std::vector<float> uniform(const Event& draw, const std::string& name) {
    for (const auto& u : draw.draw.uniform_updates) {
      if (u.name == name) return u.values;
    }
    // An absent uniform gives an empty vector, which never equals the four values the tests
    // expect.
    return {};
  }

  // Destroyed with the fixture, after TearDown, so the stub files exist for as long as the
  // resources folder points at them.
  test::TempDir tmp_;
};

TEST_F(TimedTest, TimeSlotsGoSecondToXFirstToYWithAFixedPhase) {
  const bgfx::TextureHandle input = texture();
  auto rain = std::make_shared<RainMaterial>(input, 0.75f);
  EXPECT_EQ(rain->name, "rain_material");
  const float phase = rain->time_pack[2];
  EXPECT_GE(phase, 0.0f);
  EXPECT_LT(phase, 20000.0f);
  const Event first = submit_with_slots(rain, 1.5f, 2.5f);
  EXPECT_EQ(uniform(first, "u_time_pack"), (std::vector<float>{2.5f, 1.5f, phase, 0.0f}));
  EXPECT_EQ(uniform(first, "u_rain_intensity"), (std::vector<float>{0.75f, 0.0f, 0.0f, 0.0f}));
  ASSERT_EQ(first.draw.uniform_updates.size(), 2u);
  EXPECT_EQ(first.draw.uniform_updates[0].name, "u_rain_intensity") << "the rain's own uniform first";
  ASSERT_EQ(first.draw.textures.size(), 1u);
  EXPECT_EQ(first.draw.textures[0].sampler, "s_input");
  EXPECT_EQ(first.draw.textures[0].texture, input.idx);
  // The slots change but the same phase is expected: it is settled at construction, not at each
  // submit.
  const Event second = submit_with_slots(rain, 9.0f, 4.0f);
  EXPECT_EQ(uniform(second, "u_time_pack"), (std::vector<float>{4.0f, 9.0f, phase, 0.0f}));
  for (int i = 0; i < 20; ++i) {
    // Only the phase is read and nothing is submitted, so an invalid input handle will do.
    const RainMaterial other(bgfx::TextureHandle BGFX_INVALID_HANDLE, 0.5f);
    EXPECT_GE(other.time_pack[2], 0.0f);
    EXPECT_LT(other.time_pack[2], 20000.0f);
  }
}

// The phase is drawn from the wall time of the material's clock: materials
// made at one moment share it, one made at another moment runs out of step.
TEST_F(TimedTest, PhaseIsSeededFromTheClocksWallTime) {
  platform::testing::FakeClock clock;
  const auto first = std::make_shared<RainMaterial>(texture(), 0.5f, clock);
  const auto same_moment = std::make_shared<RainMaterial>(texture(), 0.5f, clock);
  // One millisecond is enough to seed a different phase. The first two materials are built before
  // this step and so see the same time.
  clock.advance(std::chrono::milliseconds(1));
  const auto later = std::make_shared<RainMaterial>(texture(), 0.5f, clock);
  EXPECT_EQ(first->time_pack[2], same_moment->time_pack[2]);
  EXPECT_NE(first->time_pack[2], later->time_pack[2]);
  for (const auto& material : {first, same_moment, later}) {
    EXPECT_GE(material->time_pack[2], 0.0f);
    EXPECT_LT(material->time_pack[2], 20000.0f);
  }
}

TEST_F(TimedTest, RainDestroysARawInputAndOnlyReleasesASharedOne) {
  const bgfx::TextureHandle raw = texture();
  auto ring = std::make_shared<Texture>(bgfx::TextureFormat::BGRA8, 4, 4, 0, 0);
  auto with_raw = std::make_shared<RainMaterial>(raw, 0.5f);
  auto with_ring = std::make_shared<RainMaterial>(ring, 0.5f);
  // Flushes the creations, so that the events after the clear come from the two resets.
  frame();
  bgfx::testing::clear_recorded_events();
  with_raw.reset();
  with_ring.reset();
  frame();
  std::vector<uint16_t> destroyed;
  for (const auto& e : events_of(EventKind::Destroy, "texture")) destroyed.push_back(e.handle);
  // The ring holds one texture in mode 0; had its material destroyed it as well, a second handle
  // would be listed.
  EXPECT_EQ(destroyed, std::vector<uint16_t>{raw.idx});
  // The test's own pointer is the last one left, so the material has dropped its share.
  EXPECT_EQ(ring.use_count(), 1);
  // "u_time_pack", "u_rain_intensity" and "s_input" go with the last holder.
  EXPECT_EQ(events_of(EventKind::Destroy, "uniform").size(), 3u);
}

TEST_F(TimedTest, ViewRendersMoveTheCompositorTimeOn) {
  // A view without a scene still renders, and that is enough to move the clock.
  auto view = std::make_shared<View>(nullptr, "empty", 0, 1, 330, 4, 4);
  view->render_sync(true);
  const float before = on_worker([&] { return compositor_->clock.slots[0]; });
  // Moving the stored counter back makes the next render see two more hours gone by, 7200 seconds,
  // without a wait. The duration cast turns hours into the steady clock's own ticks.
  on_worker([&] { compositor_->clock.counter -= std::chrono::steady_clock::duration(std::chrono::hours(2)).count(); });
  view->render_sync(true);
  const auto [first, second] = on_worker([&] { return std::pair{compositor_->clock.slots[0], compositor_->clock.slots[1]}; });
  EXPECT_GE(first, before + 7200.0f);
  EXPECT_LT(first, before + 7200.0f + 600.0f) << "a generous bound: seconds, not another unit";
  // If the first slot reads 7205, the second should read 5.
  EXPECT_NEAR(second, std::fmod(first, 3600.0f), 0.01f) << "the second slot wraps at one hour";
}

// Needs OpenGL because the recording backend produces no pixels to compare. The resources folder
// stays the one set by the base fixture, with no stub shaders.
class RainPixelTest : public test::GlTest {};

TEST_F(RainPixelTest, RainMovesBetweenFramesAndVanishesAtZeroIntensity) {
  constexpr int kSize = 32;
  std::vector<uint8_t> backdrop;
  // Green cycles through 60 to 66. As 32 is not a multiple of 7, each row starts four steps
  // further on, so a shifted image would not match the backdrop.
  for (int i = 0; i < kSize * kSize; ++i) backdrop.insert(backdrop.end(), {40, uint8_t(60 + i % 7), 80, 255});
  auto make = [&](float intensity) {
    // Each call uploads a new texture because the material destroys its raw input. bgfx::copy
    // takes the bytes, leaving the backdrop free for the comparisons.
    return std::make_shared<RainMaterial>(
        bgfx::createTexture2D(kSize, kSize, false, 1, bgfx::TextureFormat::BGRA8, 330,
                              bgfx::copy(backdrop.data(), uint32_t(backdrop.size()))),
        intensity);
  };
  auto render = [&](const std::shared_ptr<Material>& material) {
    // Buffering 0 reads the frame buffer just drawn; with 1, the read-back would return a slot
    // copied one read-back earlier.
    View view(std::make_shared<ViewportQuadScene>(material), "rain", View::kReadback, 0, 330, kSize, kSize);
    view.render_sync(true);
    std::vector<uint8_t> bytes(view.get_output_size());
    view.read_back(bytes.data(), true);
    return bytes;
  };
  auto rain = make(1.0f);
  const auto first = render(rain);
  // A third of a second later, without waiting for it.
  on_worker([&] {
    // Changed on the worker, where renders read the clock too.
    compositor_->clock.counter -=
        std::chrono::steady_clock::duration(std::chrono::milliseconds(333)).count();
  });
  const auto second = render(rain);
  EXPECT_NE(first, backdrop) << "streaks over the backdrop";
  EXPECT_NE(first, second);
  // Equality is byte for byte, so it also shows that upload, drawing and read-back leave the
  // colours unchanged.
  EXPECT_EQ(render(make(0.0f)), backdrop);
}

}  // namespace
}  // namespace velmora::effects
