// The in-memory settings implementation, through the conformance suite and
// its own additions.
#include "velmora/settings/testing/in_memory_settings.h"

#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "velmora/settings/testing/settings_conformance.h"
#include "velmora_comms/controller/velmora_error.h"

namespace velmora::settings::testing {
namespace {

using comms::errc::velmora_errc;

// Runs the shared conformance suite against the in-memory settings and then checks what is
// particular to them. The harness hands the suite a settings object, the list of applied records
// and the error codes to expect. The remaining tests cover the codes for empty presets, forced
// apply failures, a vanished owner and background images. They work on error codes, where an empty
// code means success, so a false result is the good one.
std::error_code velmora_error(velmora_errc code) { return code; }

// Each harness object creates its own settings, so applied records and stored values do not carry
// over from one harness to another.
struct InMemoryHarness {
  std::shared_ptr<InMemorySettings> impl = InMemorySettings::create();

  VelmoraSettings& settings() { return *impl; }
  std::vector<VelmoraConfig> applied() { return impl->applied(); }
  // Only the codes named here are set; the other fields keep the defaults of SettingsBehaviour.
  static SettingsBehaviour behaviour() {
    SettingsBehaviour b;
    b.preset_parse_error = velmora_error(velmora_errc::kPresetParseFailed);
    b.index_error = velmora_error(velmora_errc::kStreamOutOfRange);
    b.missing_image_error = velmora_error(velmora_errc::kInvalidImage);
    return b;
  }
};

}  // namespace

using InMemoryHarnesses = ::testing::Types<InMemoryHarness>;
// Runs the suite once for each type in the list, so another harness joins by being added there.
INSTANTIATE_TYPED_TEST_SUITE_P(InMemory, VelmoraSettingsConformance, InMemoryHarnesses);

namespace {

TEST(InMemorySettingsTest, EmptyPresetArgumentsHaveTheirOwnCodes) {
  std::shared_ptr<InMemorySettings> s = InMemorySettings::create();
  EXPECT_EQ(s->load_preset_from_file(""), velmora_error(velmora_errc::kEmptyPresetPath));
  EXPECT_EQ(s->load_preset_from_json(""), velmora_error(velmora_errc::kEmptyPresetJson));
  // A path that is given but cannot be read counts as a parse failure, not as an empty path.
  EXPECT_EQ(s->load_preset_from_file("/nonexistent/preset.json"), velmora_error(velmora_errc::kPresetParseFailed));
  EXPECT_TRUE(s->applied().empty());
}

TEST(InMemorySettingsTest, RefusedPresetLeavesTheActiveConfigurationUntouched) {
  std::shared_ptr<InMemorySettings> s = InMemorySettings::create();
  ASSERT_FALSE(s->set_vbr_mode(0));
  const EffectsConfig before = s->get_effects_config();
  EXPECT_EQ(s->load_preset_from_json(R"({"enabled": false, "preprocess": {"material": true}})"),
            velmora_error(velmora_errc::kPresetParseFailed));
  EXPECT_EQ(s->get_effects_config(), before);
  EXPECT_TRUE(s->get_effects_config().enabled);
  // Equality ignores the mutex handle, so keeping it is checked separately.
  EXPECT_EQ(s->get_effects_config().mutex, before.mutex);
}

TEST(InMemorySettingsTest, SettersReturnTheResultOfTheApplyStep) {
  std::shared_ptr<InMemorySettings> s = InMemorySettings::create();
  s->fail_applies_with(velmora_error(velmora_errc::kSendConfigFailed));
  EXPECT_EQ(s->set_render_fps(10.0f), velmora_error(velmora_errc::kSendConfigFailed));
  // The new value is stored even though applying it failed: the setter reports the error and does
  // not roll back.
  EXPECT_EQ(s->get_config().render_fps, 10.0f);
  EXPECT_EQ(s->update_all_settings(sample_settings()), velmora_error(velmora_errc::kSendConfigFailed));
  // An empty code ends the forced failure, so the next apply succeeds.
  s->fail_applies_with({});
  EXPECT_FALSE(s->update_effects());
}

TEST(InMemorySettingsTest, UpdateAllSettingsFailsOnceTheOwnerIsGone) {
  // A record copied out keeps the owner link; once the owner is gone, applying
  // through it reports that the settings object is not available.
  VelmoraConfig detached;
  {
    std::shared_ptr<InMemorySettings> s = InMemorySettings::create();
    detached = s->get_config();
    // Assignment leaves the target's own owner link alone, and that link is empty here, so it has
    // to be set by hand.
    detached.owner = s->get_config().owner;
  }
  EXPECT_EQ(detached.apply_settings(sample_settings()), velmora_error(velmora_errc::kSettingsUnavailable));
}

std::shared_ptr<BackgroundImage> bgra_image(std::uint64_t width, std::uint64_t height, bool with_pixels = true) {
  auto image = std::make_shared<BackgroundImage>();
  image->details.width = width;
  image->details.height = height;
  image->details.format = comms::media::ImageFormat::BGRA;
  if (with_pixels) {
    // Four bytes per BGRA pixel plus one: 4 by 2 takes 33 bytes, 0 by 2 still takes one. The
    // zero-sized images thus carry a pixel buffer and can be refused only for their size. Memory
    // from new[] needs the array deleter.
    image->data = std::shared_ptr<unsigned char>(new unsigned char[width * height * 4 + 1],
                                                 std::default_delete<unsigned char[]>());
  }
  return image;
}

TEST(InMemorySettingsTest, BackgroundImageIsKeptForTheActiveStream) {
  std::shared_ptr<InMemorySettings> s = InMemorySettings::create();
  const std::shared_ptr<BackgroundImage> image = bgra_image(4, 2);
  ASSERT_FALSE(s->set_effects_stream(1));
  // Counted after the stream change, so only an apply caused by the image itself would alter the
  // number.
  const std::size_t applied = s->applied().size();
  EXPECT_FALSE(s->set_background_image(image));
  EXPECT_EQ(s->background(1), image);
  EXPECT_EQ(s->background(0), nullptr);
  EXPECT_EQ(s->applied().size(), applied);
}

TEST(InMemorySettingsTest, EmptyOrZeroSizedBackgroundImagesAreRefused) {
  std::shared_ptr<InMemorySettings> s = InMemorySettings::create();
  auto unknown_format = bgra_image(4, 2);
  unknown_format->details.format = comms::media::ImageFormat::Unknown;
  // Apart from the null pointer, each image has a single fault: no pixels, no width, no height or
  // an unknown format.
  const std::shared_ptr<BackgroundImage> refused[] = {nullptr, bgra_image(4, 2, false), bgra_image(0, 2),
                                                      bgra_image(4, 0), unknown_format};
  for (std::size_t i = 0; i < std::size(refused); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(s->set_background_image(refused[i]), velmora_error(velmora_errc::kInvalidImage));
    EXPECT_EQ(s->background(0), nullptr);
  }
}

}  // namespace
}  // namespace velmora::settings::testing
