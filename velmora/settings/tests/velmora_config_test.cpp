// The processor settings record: defaults, reading, writing, copying and the
// channel accessors.
#include <bit>
#include <cmath>
#include <functional>
#include <limits>
#include <random>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "velmora/settings/settings.h"
#include "velmora/settings/testing/in_memory_settings.h"
#include "velmora/settings/testing/settings_conformance.h"
#include "velmora/settings/tests/json_expect.h"
#include "velmora_comms/controller/velmora_error.h"

namespace velmora {
namespace {

using comms::errc::velmora_errc;
using nlohmann::json;
using settings::testing::expect_same_settings;
using settings::testing::InMemorySettings;
using settings::tests::expect_refused;
using settings::tests::Refusal;

// Checks the processor settings record: what JSON it accepts and refuses, the exact text it
// writes, and how copies, channel access and applying behave. Most reading tests go from text
// through one parse-and-convert call and compare the result with a default record that was changed
// by hand. A record links weakly to the settings object that owns it; the link is no part of the
// JSON, and applying goes through it. Two rules recur: a record has at least two channels, and its
// active index lies inside the list.
VelmoraConfig read_config(const std::string& text) { return json::parse(text).get<VelmoraConfig>(); }

TEST(VelmoraConfigTest, DefaultsAndEmptyDocument) {
  const VelmoraConfig c = read_config("{}");
  EXPECT_EQ(c.gesture_mode, 1);
  EXPECT_EQ(c.mask_buffer, 0);
  EXPECT_EQ(c.model_quality, ModelQuality::kMed);
  EXPECT_EQ(c.zrk_device, 0);
  EXPECT_EQ(c.render_device, 0);
  EXPECT_EQ(c.render_fps, 30.0f);
  EXPECT_EQ(c.inference_fps, 30.0f);
  EXPECT_EQ(c.fps_overload_threshold, 0.8f);
  EXPECT_EQ(c.skip_inference, (SkipInferenceConfig{0, 0.985f, 150, 0, 50}));
  EXPECT_EQ(c.resolution_throttle, (ResolutionThrottleConfig{false, 2000.0f, 0.8f, {320, 180}}));
  EXPECT_EQ(c.active_effects_config, 0);
  // An assertion rather than an expectation, because the lines below index both channels and must
  // not run on a shorter list.
  ASSERT_EQ(c.effects_config_channels.size(), 2u);
  EXPECT_TRUE(c.effects_config_channels[0].enabled);
  EXPECT_FALSE(c.effects_config_channels[1].enabled);
  EffectsConfig disabled;
  disabled.enabled = false;
  EXPECT_EQ(c.effects_config_channels[0], EffectsConfig());
  EXPECT_EQ(c.effects_config_channels[1], disabled);
  // A weak link that was never set counts as expired, so a record read from text belongs to no
  // settings object.
  EXPECT_TRUE(c.owner.expired());
  expect_same_settings(VelmoraConfig(), c);
}

TEST(VelmoraConfigTest, AcceptedDocuments) {
  struct Case {
    const char* document;
    std::function<void(VelmoraConfig&)> change;  // from the default record
  };
  // Numbers for 16-bit fields are first cut to a whole number and then keep their low 16 bits. So
  // 70000.9 becomes 70000 and then 70000 - 65536 = 4464, and an active index of 65537 becomes 1.
  const Case cases[] = {
      {R"({"render_fps": 24})", [](VelmoraConfig& c) { c.render_fps = 24.0f; }},
      {R"({"render_fps": true, "inference_fps": false})",
       [](VelmoraConfig& c) {
         // Float fields take booleans as 1 and 0.
         c.render_fps = 1.0f;
         c.inference_fps = 0.0f;
       }},
      {R"({"skip_inference": {"max_skip_duration_ms": 300}})",
       [](VelmoraConfig& c) { c.skip_inference.max_skip_duration_ms = 300; }},
      {R"({"skip_inference": {"max_skip_duration_ms": 70000.9}})",
       [](VelmoraConfig& c) { c.skip_inference.max_skip_duration_ms = 4464; }},
      {R"({"skip_inference": {"min_skip_duration_ms": -1, "skip_time_increment_ms": -1.5}})",
       [](VelmoraConfig& c) {
         // Negative numbers wrap around: -1 becomes 65535, and -1.5 is first cut to -1 and ends at
         // the same value.
         c.skip_inference.min_skip_duration_ms = 65535;
         c.skip_inference.skip_time_increment_ms = 65535;
       }},
      {R"({"skip_inference": {"skip_time_increment_ms": true, "skip_static_frame": 1}})",
       [](VelmoraConfig& c) {
         // 16-bit fields take a boolean, whereas gesture_mode and model_quality refuse one.
         c.skip_inference.skip_time_increment_ms = 1;
         c.skip_inference.skip_static_frame = 1;
       }},
      {R"({"active_effects_config": 65537})", [](VelmoraConfig& c) { c.active_effects_config = 1; }},
      {R"({"active_effects_config": 1.99})", [](VelmoraConfig& c) { c.active_effects_config = 1; }},
      {R"({"gesture_mode": 2.9, "mask_buffer": -2.9})",
       [](VelmoraConfig& c) {
         // Both values are cut towards zero, so -2.9 gives -2 and not -3.
         c.gesture_mode = 2;
         c.mask_buffer = -2;
       }},
      // Integers and floating numbers keep the low 32 bits of the integer.
      {R"({"zrk_device": 4294967297, "render_device": 5000000000.5})",
       [](VelmoraConfig& c) {
         // 4294967297 is 2^32 + 1, which leaves 1. 5000000000.5 is cut to 5000000000, and taking
         // away 4294967296 leaves 705032704.
         c.zrk_device = 1;
         c.render_device = 705032704;
       }},
      {R"({"model_quality": 2})", [](VelmoraConfig& c) { c.model_quality = ModelQuality::kHigh; }},
      {R"({"model_quality": 7})", [](VelmoraConfig& c) { c.model_quality = static_cast<ModelQuality>(7); }},
      {R"({"resolution_throttle": {"minimum_resolution": [640, 360, 1]}})",
       [](VelmoraConfig& c) { c.resolution_throttle.minimum_resolution = {640, 360}; }},
      {R"({"resolution_throttle": {"minimum_resolution": [true, 2.5], "enabled": true}})",
       [](VelmoraConfig& c) {
         // The elements follow the same conversions: true gives 1 and 2.5 gives 2. Elements after
         // the second are ignored, as the case before shows.
         c.resolution_throttle.minimum_resolution = {1, 2};
         c.resolution_throttle.enabled = true;
       }},
      {R"({"fps_overload_threshold": 0.5, "unknown": [1, 2], "skip_inference": {"other": null}})",
       [](VelmoraConfig& c) { c.fps_overload_threshold = 0.5f; }},
      {R"({"effects_config_channels": [{}, {}]})",
       [](VelmoraConfig& c) { c.effects_config_channels[1].enabled = true; }},
      {R"({"effects_config_channels": [{"enabled": false}, {}, {}], "active_effects_config": 2})",
       [](VelmoraConfig& c) {
         // A list in the document replaces the default list as a whole. An empty object therefore
         // gives an enabled channel even in second place, where the default record has a disabled
         // one. Index 2 is valid only because three channels are given.
         c.effects_config_channels = std::vector<EffectsConfig>(3);
         c.effects_config_channels[0].enabled = false;
         c.active_effects_config = 2;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.document);
    // Built anew for each case, so a change never leaks into the next comparison.
    VelmoraConfig expected;
    c.change(expected);
    expect_same_settings(read_config(c.document), expected);
  }
}

TEST(VelmoraConfigTest, RefusedDocuments) {
  // The active index is checked after it is narrowed to 16 bits: 65538 becomes 2 and is refused as
  // 2. With three channels the valid indices are 0 to 2, so 3 fails there too. A list that is too
  // short is reported as the first missing index, so a single channel gives index 1.
  const Refusal cases[] = {
      {R"({"model_quality": true})", 302, "type must be number, but is boolean"},
      {R"({"gesture_mode": false})", 302, "type must be number, but is boolean"},
      {R"({"render_fps": "30"})", 302, "type must be number, but is string"},
      // A non-finite float is written as null and must not read back as a default.
      {R"({"render_fps": null})", 302, "type must be number, but is null"},
      {R"({"skip_inference": {"skip_inference_iou_threshold": null}})", 302, "type must be number, but is null"},
      // Keys are read in a fixed order: gesture_mode before zrk_device.
      {R"({"zrk_device": true, "gesture_mode": "x"})", 302, "type must be number, but is string"},
      {"[]", 306, "cannot use value() with array"},
      {"5", 306, "cannot use value() with number"},
      {"null", 306, "cannot use value() with null"},
      {R"("x")", 306, "cannot use value() with string"},
      {R"({"skip_inference": 1})", 306, "cannot use value() with number"},
      {R"({"resolution_throttle": []})", 306, "cannot use value() with array"},
      {R"({"resolution_throttle": {"enabled": 1}})", 302, "type must be boolean, but is number"},
      {R"({"resolution_throttle": {"minimum_resolution": [640]}})", 401, "array index 1 is out of range"},
      {R"({"resolution_throttle": {"minimum_resolution": []}})", 401, "array index 0 is out of range"},
      {R"({"resolution_throttle": {"minimum_resolution": {"w": 1}}})", 302, "type must be array, but is object"},
      {R"({"resolution_throttle": {"minimum_resolution": ["640", 360]}})", 302,
       "type must be number, but is string"},
      {R"({"effects_config_channels": "x"})", 302, "type must be array, but is string"},
      {R"({"effects_config_channels": [{}, 5]})", 306, "cannot use value() with number"},
      {R"({"effects_config_channels": [{}, {"preprocess": {"material": true}}]})", 302,
       "type must be number, but is boolean"},
      // Every holder of a record relies on two channels and a valid active index.
      {R"({"effects_config_channels": []})", 401, "array index 0 is out of range"},
      {R"({"effects_config_channels": [{}]})", 401, "array index 1 is out of range"},
      {R"({"active_effects_config": 2})", 401, "array index 2 is out of range"},
      {R"({"active_effects_config": 65538})", 401, "array index 2 is out of range"},
      {R"({"active_effects_config": 3, "effects_config_channels": [{}, {}, {}]})", 401,
       "array index 3 is out of range"},
      // Floating values that no 64-bit integer or 32-bit float can hold.
      {R"({"gesture_mode": 1e300})", 406, "number overflow converting 1e+300 to a 32-bit enumeration"},
      {R"({"skip_inference": {"max_skip_duration_ms": -1e19}})", 406,
       "number overflow converting -1e+19 to a 16-bit integer"},
      {R"({"resolution_throttle": {"minimum_resolution": [1e20, 1]}})", 406,
       "number overflow converting 1e+20 to a 32-bit integer"},
      {R"({"render_fps": 1e39})", 406, "number overflow converting 1e+39 to a 32-bit float"},
  };
  // The 406 cases mark where wrapping ends. 5000000000.5 still fits a 64-bit integer and is
  // reduced to 32 bits, but 1e20 and -1e19 lie beyond that range and are refused. 1e39 is above
  // the largest 32-bit float, about 3.4e38.
  for (const Refusal& r : cases) expect_refused<VelmoraConfig>(r);
}

TEST(VelmoraConfigTest, FailedReadLeavesTheTargetUntouched) {
  VelmoraConfig target;
  target.render_fps = 10.0f;
  // Two valid values stand beside one bad one. Each differs from what the target holds, so a
  // reader that stored values as it went along could be caught by the checks below.
  const json document = json::parse(R"({"gesture_mode": 0, "render_fps": 12, "model_quality": true})");
  EXPECT_THROW(document.get_to(target), json::type_error);
  EXPECT_EQ(target.gesture_mode, 1);
  EXPECT_EQ(target.render_fps, 10.0f);
}

TEST(VelmoraConfigTest, ReadingKeepsTheOwnerLinkAndResetsOmittedKeys) {
  std::shared_ptr<InMemorySettings> owner = InMemorySettings::create();
  VelmoraConfig target{std::weak_ptr<settings::VelmoraSettings>(owner)};
  target.inference_fps = 5.0f;
  target.gesture_mode = 0;
  // An omitted key means its default, not the value the target had: inference_fps goes from 5 back
  // to 30. Only the owner link outlives the read.
  json::parse(R"({"render_fps": 24})").get_to(target);
  EXPECT_EQ(target.owner.lock(), owner);
  EXPECT_EQ(target.render_fps, 24.0f);
  EXPECT_EQ(target.inference_fps, 30.0f);
  EXPECT_EQ(target.gesture_mode, 1);
}

TEST(VelmoraConfigTest, WritesEveryKeyInByteOrderCompactly) {
  const std::string text = json(VelmoraConfig()).dump();
  // The second channel differs from the first only in "enabled".
  std::string second = settings::tests::kDefaultEffectsText;
  // An enabled flag set to true also occurs in the render section. Starting the search text at the
  // end of the brb section ties it to the top-level flag.
  const std::string enabled_true = R"("reset":false,"update_expected_size_interval_ms":5000.0},"enabled":true)";
  const std::size_t at = second.find(enabled_true);
  // Without a match the replace below would throw for its position, so the test stops here with a
  // clearer failure.
  ASSERT_NE(at, std::string::npos);
  second.replace(at, enabled_true.size(),
                 R"("reset":false,"update_expected_size_interval_ms":5000.0},"enabled":false)");
  // A float is widened to double before it is printed, so 0.8f appears as 0.800000011920929, the
  // digits of the nearest float and not of 0.8.
  EXPECT_EQ(text,
            std::string(R"({"active_effects_config":0,"effects_config_channels":[)") +
                settings::tests::kDefaultEffectsText + "," + second +
                R"(],"fps_overload_threshold":0.800000011920929,"gesture_mode":1,"inference_fps":30.0,)"
                R"("mask_buffer":0,"model_quality":1,"render_device":0,"render_fps":30.0,)"
                R"("resolution_throttle":{"downscale_factor":0.800000011920929,"enabled":false,)"
                R"("minimum_resolution":[320,180],"overload_duration_ms":2000.0},)"
                R"("skip_inference":{"max_skip_duration_ms":150,"min_skip_duration_ms":0,)"
                R"("skip_inference_iou_threshold":0.9850000143051147,"skip_static_frame":0,)"
                R"("skip_time_increment_ms":50},"zrk_device":0})");

  std::vector<std::string> keys;
  const json written = VelmoraConfig();
  // Walking the object visits the keys in their stored order, so a wrong or missing key shows up
  // by name instead of somewhere in one long text.
  for (const auto& item : written.items()) keys.push_back(item.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"active_effects_config", "effects_config_channels",
                                            "fps_overload_threshold", "gesture_mode", "inference_fps", "mask_buffer",
                                            "model_quality", "render_device", "render_fps", "resolution_throttle",
                                            "skip_inference", "zrk_device"}));
}

TEST(VelmoraConfigTest, WritesNumbersByTheirTypes) {
  VelmoraConfig c;
  c.gesture_mode = -3;
  // A number without an enumerator is written as it stands, sign included, and not replaced by a
  // default.
  c.model_quality = static_cast<ModelQuality>(-1);
  c.skip_inference.max_skip_duration_ms = 65535;
  c.active_effects_config = 1;
  c.render_fps = 29.97f;
  const json j = c;
  EXPECT_TRUE(j["gesture_mode"].is_number_integer());
  // nlohmann reports unsigned numbers as integers too, so the check above alone would not prove
  // that the value is stored as signed.
  EXPECT_FALSE(j["gesture_mode"].is_number_unsigned());
  EXPECT_EQ(j["gesture_mode"].dump(), "-3");
  EXPECT_EQ(j["model_quality"].dump(), "-1");
  EXPECT_TRUE(j["active_effects_config"].is_number_unsigned());
  EXPECT_TRUE(j["skip_inference"]["max_skip_duration_ms"].is_number_unsigned());
  EXPECT_EQ(j["skip_inference"]["max_skip_duration_ms"].dump(), "65535");
  EXPECT_EQ(j["render_fps"].dump(), "29.969999313354492");
  // The long decimal is the widened float, and narrowing it on reading gives back exactly the same
  // 29.97f.
  EXPECT_EQ(json::parse(j.dump()).get<VelmoraConfig>().render_fps, 29.97f);
}

TEST(VelmoraConfigTest, NonFiniteFloatsAreWrittenAsNullAndRefused) {
  const float values[] = {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(),
                          -std::numeric_limits<float>::infinity()};
  // The setters reach the top level, nested sections and both channels, because each of these
  // places must refuse such a value.
  const std::function<void(VelmoraConfig&, float)> setters[] = {
      [](VelmoraConfig& c, float v) { c.render_fps = v; },
      [](VelmoraConfig& c, float v) { c.skip_inference.skip_inference_iou_threshold = v; },
      [](VelmoraConfig& c, float v) { c.resolution_throttle.downscale_factor = v; },
      [](VelmoraConfig& c, float v) { c.effects_config_channels[1].brb.off_histeresis_max_ms = v; },
      [](VelmoraConfig& c, float v) { c.effects_config_channels[0].weather.sunset.minute = v; },
  };
  for (const float value : values) {
    for (std::size_t i = 0; i < std::size(setters); ++i) {
      SCOPED_TRACE(std::to_string(i) + " " + std::to_string(value));
      VelmoraConfig c;
      setters[i](c, value);
      // JSON has no form for NaN or infinity, so printing turns them into null. The json object
      // itself still holds the float, which is why reading from the text and reading from the
      // object fail with different exceptions.
      const std::string text = json(c).dump();
      EXPECT_NE(text.find(":null"), std::string::npos);
      // Caught by hand because the id and the message matter here as well as the exception type.
      try {
        (void)read_config(text);
        ADD_FAILURE() << "read back";
      } catch (const json::type_error& e) {
        EXPECT_EQ(e.id, 302);
        EXPECT_NE(std::string(e.what()).find("type must be number, but is null"), std::string::npos);
      }
      // The in-memory form refuses them as well, instead of passing them on.
      EXPECT_THROW((void)json(c).get<VelmoraConfig>(), json::out_of_range);
    }
  }
}

// Random records with finite floats survive a write and a read unchanged.
class RandomRecords {
 public:
  // A fixed seed repeats the same generator output on each run, so a failing index can be run
  // again. The standard leaves the algorithm of the integer distribution open, so another standard
  // library may build other records from the same seed.
  explicit RandomRecords(std::uint32_t seed) : rng_(seed) {}

  VelmoraConfig record() {
    VelmoraConfig c;
    c.gesture_mode = i32();
    c.mask_buffer = i32();
    // Mostly a number without an enumerator, which has to survive the round trip like a named one.
    c.model_quality = static_cast<ModelQuality>(i32());
    c.zrk_device = i32();
    c.render_device = i32();
    // These braced lists fill the fields by position, so a field added or moved in the struct has
    // to be matched here and in the lists further down.
    c.skip_inference = {i32(), f32(), u16(), u16(), u16()};
    c.render_fps = f32();
    c.inference_fps = f32();
    c.fps_overload_threshold = f32();
    c.resolution_throttle = {coin(), f32(), f32(), {i32(), i32()}};
    c.effects_config_channels.clear();
    // Gives two to four channels. Fewer than two would be refused on reading and fail the test for
    // the wrong reason.
    const int channels = 2 + static_cast<int>(below(3));
    for (int i = 0; i < channels; ++i) c.effects_config_channels.push_back(effects(2));
    // Drawn below the number of channels, so the index always points into the list.
    c.active_effects_config = static_cast<std::uint16_t>(below(static_cast<std::uint32_t>(channels)));
    return c;
  }

  // The depth limits the recursion: a channel built with 2 has at most two levels of subconfigs
  // below it, well inside the limit of eight.
  EffectsConfig effects(int depth) {
    EffectsConfig e;
    e.enabled = coin();
    e.preprocess = {static_cast<CompositeMaterial>(i32()), i32(), f32(), text(), text(), text(), text(),
                    coin(),                               f32(), text()};
    e.postprocess = {coin(), f32(), f32()};
    e.facemesh = {i32(), text(), i32(), f32(), f32()};
    e.brb = {f32(), f32(), f32(), coin(), coin(), coin()};
    // The count is drawn once, when the loop starts, and gives zero to two entries, so empty lists
    // are covered too.
    for (std::uint32_t n = below(3); n > 0; --n) e.scene.gltf_templates.push_back(text());
    for (std::uint32_t n = below(3); n > 0; --n) {
      e.scene.overlay_groups.push_back({text(), text(), text(), coin(), coin(), coin(), f32(), f32(), text()});
    }
    e.render = {coin(), coin(), coin(), coin()};
    e.weather.canonical_name = text();
    e.weather.sunrise = {f32(), f32(), coin()};
    e.weather.sunset = {f32(), f32(), coin()};
    e.weather.time_override = {f32(), f32(), coin()};
    e.weather.twilight_minutes = f32();
    for (std::uint32_t n = below(3); n > 0; --n) {
      WeatherSubconfig w;
      for (std::uint32_t m = below(3); m > 0; --m) w.canonical_names.push_back(text());
      w.dawn = coin();
      w.day = coin();
      w.dusk = coin();
      w.night = coin();
      w.subconfig = text();
      e.weather.weathers.push_back(w);
    }
    if (depth > 0) {
      // Two equal random names keep only the first entry, so the map may hold fewer than n. The
      // order in which the name and the nested configuration are drawn is up to the compiler.
      for (std::uint32_t n = below(3); n > 0; --n) e.subconfigs.emplace(text(), effects(depth - 1));
    }
    e.version = text();
    return e;
  }

 private:
  // Returns 0 to n - 1. n must be at least 1, because 0 would wrap the upper bound to the largest
  // 32-bit number.
  std::uint32_t below(std::uint32_t n) { return std::uniform_int_distribution<std::uint32_t>(0, n - 1)(rng_); }
  bool coin() { return below(2) == 1; }
  std::int32_t i32() { return static_cast<std::int32_t>(rng_()); }
  std::uint16_t u16() { return static_cast<std::uint16_t>(rng_()); }
  float f32() {
    // Random bits can form NaN or infinity, which are written as null and refused on reading, so
    // such draws are repeated. What passes covers the finite floats, very small ones and negative
    // zero included.
    for (;;) {
      const float f = std::bit_cast<float>(static_cast<std::uint32_t>(rng_()));
      if (std::isfinite(f)) return f;
    }
  }
  std::string text() {
    // Mixes plain characters with ones JSON must escape, such as quotes, backslashes and control
    // characters, and with multi-byte ones. Each piece is whole UTF-8, so joining them stays
    // valid; by default nlohmann throws when it prints invalid UTF-8.
    static const char* const pieces[] = {"a", "Z", "0", " ", "/", "\"", "\\", "\n", "\t", "\x01", "é", "日本", "🙂"};
    std::string s;
    for (std::uint32_t n = below(6); n > 0; --n) s += pieces[below(std::size(pieces))];
    return s;
  }

  std::mt19937 rng_;
};

TEST(VelmoraConfigTest, RandomFiniteRecordsRoundTrip) {
  RandomRecords random(20261216);
  for (int i = 0; i < 200; ++i) {
    SCOPED_TRACE(i);
    const VelmoraConfig original = random.record();
    const VelmoraConfig back = read_config(json(original).dump());
    expect_same_settings(back, original);
    EXPECT_TRUE(back.owner.expired());
    // Stops at the first record that fails, so one fault does not flood the log with up to 200
    // large differences.
    if (::testing::Test::HasFailure()) break;
  }
}

TEST(VelmoraConfigTest, CopyAndAssignmentRulesOfTheOwnerLink) {
  std::shared_ptr<InMemorySettings> first = InMemorySettings::create();
  std::shared_ptr<InMemorySettings> second = InMemorySettings::create();
  VelmoraConfig source{std::weak_ptr<settings::VelmoraSettings>(first)};
  source.render_fps = 12.0f;
  source.effects_config_channels[0].preprocess.blur_strength = 0;

  const VelmoraConfig copy(source);
  // Copy construction takes over the source's owner link, because a new record has no link of its
  // own to protect.
  EXPECT_EQ(copy.owner.lock(), first);
  EXPECT_EQ(copy.render_fps, 12.0f);
  // Channel copies share the source's mutex handles.
  EXPECT_EQ(copy.effects_config_channels[0].mutex, source.effects_config_channels[0].mutex);

  VelmoraConfig assigned{std::weak_ptr<settings::VelmoraSettings>(second)};
  assigned = source;
  // Assignment copies the settings but keeps the target's link, so a record inside one settings
  // object cannot be tied to another by assigning to it.
  EXPECT_EQ(assigned.owner.lock(), second);
  expect_same_settings(assigned, source);

  VelmoraConfig moved_to{std::weak_ptr<settings::VelmoraSettings>(second)};
  VelmoraConfig temporary = source;
  moved_to = std::move(temporary);
  // Move assignment follows the same rule and does not bring in the link of the temporary, which
  // points to the first owner.
  EXPECT_EQ(moved_to.owner.lock(), second);
  expect_same_settings(moved_to, source);

  VelmoraConfig moved(std::move(moved_to));
  // Move construction, like copy construction, takes the link of its source, here the second
  // owner.
  EXPECT_EQ(moved.owner.lock(), second);

  // The link never keeps its owner alive.
  first.reset();
  // The copy still exists at this point, so its link has to be weak for the owner to be gone.
  EXPECT_TRUE(copy.owner.expired());
}

TEST(VelmoraConfigTest, ChannelAccessorsStayInsideTheList) {
  VelmoraConfig c;
  c.set_active_effects_config(1);
  // Compares addresses to show that the accessors return the list's own element; a copy would lose
  // whatever callers write through it.
  EXPECT_EQ(&c.active_effects(), &c.effects_config_channels[1]);
  EXPECT_EQ(&c.effects_for_stream(0), &c.effects_config_channels[0]);
  EXPECT_THROW(c.set_active_effects_config(2), std::out_of_range);
  // The refused index must not be stored, so the earlier 1 is still in place.
  EXPECT_EQ(c.active_effects_config, 1);
  EXPECT_THROW(c.effects_for_stream(2), std::out_of_range);
  EXPECT_TRUE(c.has_valid_channels());

  // A record built in code can still break the rule; the accessors refuse.
  c.active_effects_config = 5;
  EXPECT_FALSE(c.has_valid_channels());
  EXPECT_THROW(c.active_effects(), std::out_of_range);
  // The constant overload is a separate function and needs its own range check.
  EXPECT_THROW(std::as_const(c).active_effects(), std::out_of_range);
  c.active_effects_config = 0;
  c.effects_config_channels.resize(1);
  // Index 0 does lie inside a list of one, yet the record is still invalid, because two channels
  // are the minimum.
  EXPECT_FALSE(c.has_valid_channels());
}

TEST(VelmoraConfigTest, ApplySettingsCopiesEverythingButTheOwnerAndLetsTheOwnerApply) {
  std::shared_ptr<InMemorySettings> owner = InMemorySettings::create();
  // A reference to the record inside the owner, not a copy, so the checks below see what applying
  // really changed.
  VelmoraConfig& record = owner->get_config();
  const VelmoraConfig other = settings::testing::sample_settings();
  ASSERT_FALSE(record.apply_settings(other));
  expect_same_settings(record, other);
  EXPECT_EQ(record.owner.lock(), owner);
  // Exactly one apply: copying the settings and applying them must not each trigger one.
  ASSERT_EQ(owner->applied().size(), 1u);
  expect_same_settings(owner->applied().back(), other);

  // The owner's result is the result.
  owner->fail_applies_with(make_error_code(velmora_errc::kSendConfigFailed));
  // Source and target are the same record here, so the copy step has to leave the contents whole
  // even when it copies onto itself.
  EXPECT_EQ(record.apply_settings(record), make_error_code(velmora_errc::kSendConfigFailed));
  expect_same_settings(record, other);
}

TEST(VelmoraConfigTest, ApplySettingsRefusals) {
  const VelmoraConfig other = settings::testing::sample_settings();

  VelmoraConfig without_owner;
  EXPECT_EQ(without_owner.apply_settings(other), make_error_code(velmora_errc::kSettingsUnavailable));
  // The refusal comes before anything is copied, so the record still equals the default one.
  expect_same_settings(without_owner, VelmoraConfig());

  std::shared_ptr<InMemorySettings> owner = InMemorySettings::create();
  VelmoraConfig orphan{std::weak_ptr<settings::VelmoraSettings>(owner)};
  // The link was valid when the record was made and expires here, which must give the same code as
  // never having had an owner.
  owner.reset();
  EXPECT_EQ(orphan.apply_settings(other), make_error_code(velmora_errc::kSettingsUnavailable));
  expect_same_settings(orphan, VelmoraConfig());

  std::shared_ptr<InMemorySettings> live = InMemorySettings::create();
  VelmoraConfig bad = other;
  bad.effects_config_channels.resize(1);
  // Index 0 fits the single remaining channel, so the missing second channel is the one reason
  // left to refuse.
  bad.active_effects_config = 0;
  EXPECT_EQ(live->get_config().apply_settings(bad), make_error_code(velmora_errc::kStreamOutOfRange));
  // Starting again from the full sample restores the channels, so this time only the index is
  // wrong.
  bad = other;
  bad.active_effects_config = 2;
  EXPECT_EQ(live->get_config().apply_settings(bad), make_error_code(velmora_errc::kStreamOutOfRange));
  expect_same_settings(live->get_config(), VelmoraConfig());
  // A refused record must not reach the apply step, not even with the old settings.
  EXPECT_TRUE(live->applied().empty());
}

TEST(VelmoraConfigTest, ModelQualityNames) {
  const std::pair<ModelQuality, const char*> names[] = {
      {ModelQuality::kLow, "kLow"}, {ModelQuality::kMed, "kMed"}, {ModelQuality::kHigh, "kHigh"}};
  // Checks both directions with one table, so a name that prints but does not read back is caught.
  for (const auto& [value, name] : names) {
    EXPECT_STREQ(model_quality_name(value), name);
    EXPECT_EQ(model_quality_from_name(name), value);
  }
  // A number without an enumerator gives an empty text and not a null pointer, so the result can
  // be printed as it is.
  EXPECT_STREQ(model_quality_name(static_cast<ModelQuality>(3)), "");
  // Names have to match exactly, in case and in full length: neither "kMED" nor the bare prefix
  // "k" finds a value.
  EXPECT_EQ(model_quality_from_name("kMED"), std::nullopt);
  EXPECT_EQ(model_quality_from_name("k"), std::nullopt);
  EXPECT_STREQ(composite_material_name(CompositeMaterial::PASSTHROUGH), "PASSTHROUGH");
  EXPECT_STREQ(composite_material_name(static_cast<CompositeMaterial>(9)), "");
}

}  // namespace
}  // namespace velmora
