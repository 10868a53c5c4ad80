// The effects configuration: defaults, reading, writing, equality and the
// shared mutex handle.
#include <cstdint>
#include <functional>
#include <string>
#include <utility>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "velmora/settings/settings.h"
#include "velmora/settings/testing/settings_conformance.h"
#include "velmora/settings/tests/json_expect.h"

namespace velmora {
namespace {

using nlohmann::json;
using settings::tests::expect_refused;
using settings::tests::Refusal;

// Covers how an effects configuration turns from JSON into a record and back, and how records
// compare and copy. Reading goes through one parse-and-convert call, so bad syntax and a refused
// value both surface as nlohmann exceptions. Accepted documents are judged against a default
// record with a few fields changed, refused ones by exception id and message. Equality leaves out
// the version and the mutex handle, so tests that depend on either check it on its own. Copies and
// moves carry the mutex handle along, while reading into an existing record keeps the handle it
// had.
EffectsConfig read_effects(const std::string& text) { return json::parse(text).get<EffectsConfig>(); }

TEST(EffectsConfigTest, EmptyDocumentGivesTheDefaults) {
  const EffectsConfig c = read_effects("{}");
  EXPECT_TRUE(c.enabled);
  EXPECT_EQ(c.preprocess.material, CompositeMaterial::PASSTHROUGH);
  EXPECT_EQ(c.preprocess.blur_strength, 2);
  EXPECT_EQ(c.preprocess.blur_brightness, 1.0f);
  EXPECT_FALSE(c.preprocess.rain_enabled);
  EXPECT_EQ(c.preprocess.rain_intensity, 0.5f);
  EXPECT_EQ(c.preprocess.background_path, "");
  EXPECT_EQ(c.postprocess, (VignetteConfig{false, 0.25f, 0.8f}));
  EXPECT_EQ(c.facemesh, (FacemeshConfig{0, "", 4, -1.0f, -1.0f}));
  EXPECT_EQ(c.brb, (HysteresisConfig{5000.0f, 2000.0f, 5000.0f, false, false, false}));
  EXPECT_TRUE(c.scene.gltf_templates.empty());
  EXPECT_TRUE(c.scene.overlay_groups.empty());
  EXPECT_EQ(c.render, (RenderConfig{true, false, false, true}));
  EXPECT_EQ(c.weather, WeatherConfig());
  EXPECT_EQ(c.weather.canonical_name, "");
  EXPECT_TRUE(c.weather.weathers.empty());
  EXPECT_TRUE(c.subconfigs.empty());
  // The whole-record comparison below ignores the version, so a wrong default version would show
  // up only here.
  EXPECT_EQ(c.version, "2.0");
  EXPECT_EQ(c, EffectsConfig());
}

// Each change starts from the defaults and touches only what the document names, so a case also
// fails when reading a key disturbs a field beside it.
TEST(EffectsConfigTest, AcceptedDocuments) {
  struct Case {
    const char* document;
    std::function<void(EffectsConfig&)> change;  // from the default configuration
  };
  // Fractions are cut, not rounded: material 1.9 becomes 1, the number of BLUR, where rounding
  // would give 2, FOREGROUND.
  const Case cases[] = {
      {R"({"preprocess": {"material": 1.9}})",
       [](EffectsConfig& c) { c.preprocess.material = CompositeMaterial::BLUR; }},
      {R"({"preprocess": {"blur_brightness": true, "rain_intensity": 2}})",
       [](EffectsConfig& c) {
         // A float field takes true as 1. That is also the default brightness, so this line shows
         // that the boolean is accepted rather than that the value moved.
         c.preprocess.blur_brightness = 1.0f;
         c.preprocess.rain_intensity = 2.0f;
       }},
      {R"({"facemesh": {"smoothing_strength": -3.7, "texture_path": "face.png"}})",
       [](EffectsConfig& c) {
         // Cutting goes towards zero for negative numbers too: -3.7 gives -3, where rounding down
         // would give -4.
         c.facemesh.smoothing_strength = -3;
         c.facemesh.texture_path = "face.png";
       }},
      // Only the historic spelling is a key of the section.
      {R"({"brb": {"on_hysteresis_max_ms": 1, "off_histeresis_max_ms": 3}})",
       [](EffectsConfig& c) { c.brb.off_histeresis_max_ms = 3.0f; }},
      {R"({"scene": {"overlay_groups": [{}]}})", [](EffectsConfig& c) { c.scene.overlay_groups.resize(1); }},
      {R"({"scene": {"gltf_templates": ["a.gltf", "b.gltf"]}})",
       [](EffectsConfig& c) { c.scene.gltf_templates = {"a.gltf", "b.gltf"}; }},
      {R"({"weather": {"sunrise": {"hour": 6.5}}})", [](EffectsConfig& c) { c.weather.sunrise.hour = 6.5f; }},
      {R"({"weather": {"weathers": [{"canonical_names": ["snow"], "night": true, "subconfig": "s"}]}})",
       [](EffectsConfig& c) {
         // The expected entry sets just the three keys the document has; the other times of day
         // must stay at their defaults.
         WeatherSubconfig w;
         w.canonical_names = {"snow"};
         w.night = true;
         w.subconfig = "s";
         c.weather.weathers = {w};
       }},
      {R"({"render": {"MSAA": true, "msaa": 5}})", [](EffectsConfig& c) { c.render.MSAA = true; }},
      {R"({"subconfigs": {"alt": {"enabled": false}}})",
       [](EffectsConfig& c) {
         // A subconfig is a full configuration read from its own defaults, so an entry that names
         // one key equals a default record with that one field changed.
         EffectsConfig alt;
         alt.enabled = false;
         c.subconfigs.emplace("alt", alt);
       }},
      {R"({"version": "3.1", "enabled": false, "extra": {"x": 1}})",
       [](EffectsConfig& c) {
         // The unknown key "extra" must neither raise an error nor leave a trace in the result.
         c.version = "3.1";
         c.enabled = false;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.document);
    EffectsConfig expected;
    c.change(expected);
    const EffectsConfig actual = read_effects(c.document);
    EXPECT_EQ(actual, expected);
    // Equality skips the version, so the "3.1" case would pass without this check even if the
    // version were never read.
    EXPECT_EQ(actual.version, expected.version);
  }
}

TEST(EffectsConfigTest, RefusedDocuments) {
  // The id shows which step failed: 306 means a section was not an object, 302 a value of the
  // wrong type, 406 a number out of range. An explicit null is refused, not treated as a missing
  // key. Documents with two faults pin down the reading order, because only the first fault met is
  // reported: had "always_on" been read first, the message would speak of a string, not a number.
  const Refusal cases[] = {
      {R"({"preprocess": {"material": true}})", 302, "type must be number, but is boolean"},
      {R"({"preprocess": 5})", 306, "cannot use value() with number"},
      {"[]", 306, "cannot use value() with array"},
      {R"({"enabled": 1})", 302, "type must be boolean, but is number"},
      {R"({"version": 2})", 302, "type must be string, but is number"},
      {R"({"preprocess": {"lut_path": null}})", 302, "type must be string, but is null"},
      {R"({"postprocess": {"vignette_outer_radius": null}})", 302, "type must be number, but is null"},
      {R"({"render": {"depth": "yes"}})", 302, "type must be boolean, but is string"},
      {R"({"scene": {"gltf_templates": "a"}})", 302, "type must be array, but is string"},
      {R"({"scene": {"gltf_templates": [1]}})", 302, "type must be string, but is number"},
      {R"({"scene": {"overlay_groups": [1]}})", 306, "cannot use value() with number"},
      {R"({"weather": {"sunrise": []}})", 306, "cannot use value() with array"},
      {R"({"weather": {"weathers": [{"canonical_names": [true]}]}})", 302, "type must be string, but is boolean"},
      {R"({"subconfigs": []})", 302, "type must be object, but is array"},
      {R"({"subconfigs": {"a": 1}})", 306, "cannot use value() with number"},
      // "enabled" is read before "always_on".
      {R"({"brb": {"always_on": "x", "enabled": 1}})", 302, "type must be boolean, but is number"},
      // Be-right-back values written as texts are refused, not read as what they spell.
      {R"({"brb": {"enabled": "true"}})", 302, "type must be boolean, but is string"},
      {R"({"brb": {"on_histeresis_max_ms": "11"}})", 302, "type must be number, but is string"},
      // Sections are read in order: preprocess before render.
      {R"({"render": 1, "preprocess": []})", 306, "cannot use value() with array"},
      {R"({"preprocess": {"blur_strength": 3e30}})", 406, "number overflow converting 3e+30 to a 32-bit enumeration"},
  };
  for (const Refusal& r : cases) expect_refused<EffectsConfig>(r);
}

TEST(EffectsConfigTest, SubconfigsNestAtMostEightLevels) {
  // The limit comes from the class constant, but the expected message below spells out 8, so
  // changing the constant means changing that text as well.
  const std::string allowed = settings::testing::nested_subconfigs_preset(EffectsConfig::kMaxSubconfigDepth);
  EffectsConfig c = read_effects(allowed);
  int depth = 0;
  // Counts the steps down to the first configuration without subconfigs. The outermost one is not
  // counted, so eight steps mean nine configurations in all.
  for (const EffectsConfig* level = &c; !level->subconfigs.empty(); level = &level->subconfigs.at("level")) ++depth;
  EXPECT_EQ(depth, EffectsConfig::kMaxSubconfigDepth);

  const std::string deeper = settings::testing::nested_subconfigs_preset(EffectsConfig::kMaxSubconfigDepth + 1);
  // Refusal holds bare character pointers, so the named string has to own the text until the call
  // returns.
  expect_refused<EffectsConfig>({deeper.c_str(), 501, "subconfigs nest deeper than 8 levels"});
  // An empty "subconfigs" at the deepest level adds no level.
  std::string empty_at_bottom = allowed;
  // Only the first empty object in the text is swapped. The innermost configuration then names
  // "subconfigs" but holds no entry, which shows that the limit counts entries and not the
  // presence of the key.
  empty_at_bottom.replace(empty_at_bottom.find("{}"), 2, R"({"subconfigs": {}})");
  EXPECT_NO_THROW(read_effects(empty_at_bottom));
  // The same limit holds inside a settings record.
  const std::string record = R"({"effects_config_channels": [{}, )" + deeper + "]}";
  // The record has two channels, so the rule on the number of channels cannot be what refuses it;
  // the nesting error has to come through from the second channel unchanged.
  expect_refused<VelmoraConfig>({record.c_str(), 501, "subconfigs nest deeper than 8 levels"});
}

TEST(EffectsConfigTest, DeeplyNestedUnknownValuesAreIgnored) {
  // Only "subconfigs" recurses; whatever else a document nests is skipped
  // without being walked.
  const int depth = 100000;
  // One deep value sits at the top level and one inside a section that is read. A reader that
  // recursed into them would need 100000 nested calls and could run out of stack.
  const std::string text = R"({"unknown": )" + std::string(depth, '[') + std::string(depth, ']') +
                           R"(, "preprocess": {"extra": )" + std::string(depth, '[') + std::string(depth, ']') +
                           R"(, "blur_strength": 1}})";
  const EffectsConfig c = read_effects(text);
  // The expected 1 differs from the default 2, so the known key next to the deep value was really
  // read.
  EXPECT_EQ(c.preprocess.blur_strength, 1);
}

TEST(EffectsConfigTest, PresetResetsEverySectionItLeavesOutAndKeepsTheMutex) {
  EffectsConfig active;
  // These four fields are moved away from their defaults first; otherwise a reset could not be
  // told from a field that was never touched.
  active.preprocess.material = CompositeMaterial::VBR;
  active.preprocess.background_path = "/srv/backgrounds/beach.png";
  active.facemesh.material = 3;
  active.subconfigs.emplace("alt", EffectsConfig());
  // The handle is saved before the read, since the read replaces the other contents of the record.
  const auto mutex = active.mutex;
  json::parse(R"({"postprocess": {"vignette": true}})").get_to(active);
  EXPECT_EQ(active.preprocess.material, CompositeMaterial::PASSTHROUGH);
  EXPECT_EQ(active.preprocess.background_path, "");
  EXPECT_TRUE(active.postprocess.vignette);
  EXPECT_EQ(active.facemesh.material, 0);
  EXPECT_TRUE(active.subconfigs.empty());
  EXPECT_EQ(active.mutex, mutex);

  // A refused preset changes nothing.
  const EffectsConfig before = active;
  // "enabled" is valid here and would become false; the fault is in "render". That "enabled" stays
  // true proves that no part of a half-good preset reaches the target.
  EXPECT_THROW(json::parse(R"({"enabled": false, "render": {"MSAA": 1}})").get_to(active), json::type_error);
  EXPECT_EQ(active, before);
  EXPECT_TRUE(active.enabled);
  // Needs its own check, because the equality above does not look at the handle.
  EXPECT_EQ(active.mutex, mutex);
}

TEST(EffectsConfigTest, WritesEveryKeyInByteOrder) {
  // nlohmann's default object type keeps its keys sorted by byte value, whatever order they are
  // written in. Capitals sort before small letters, which is why "MSAA" comes ahead of "depth" in
  // the expected text.
  EXPECT_EQ(json(EffectsConfig()).dump(), settings::tests::kDefaultEffectsText);

  EffectsConfig c;
  EffectsConfig alt;
  alt.enabled = false;
  c.subconfigs.emplace("alt", alt);
  OverlayConfig overlay;
  overlay.unique_id = "o";
  c.scene.overlay_groups.push_back(overlay);
  const json j = c;
  ASSERT_TRUE(j["subconfigs"].is_object());
  ASSERT_EQ(j["subconfigs"].size(), 1u);
  // A nested configuration is written in full, with all ten top-level keys, and not just with the
  // keys that differ from the defaults.
  EXPECT_EQ(j["subconfigs"]["alt"].size(), 10u);
  EXPECT_EQ(j["subconfigs"]["alt"]["enabled"], false);
  EXPECT_EQ(j["scene"]["overlay_groups"].dump(),
            R"([{"gesture_trigger":"","loop":false,"max_trigger_s":600.0,"min_trigger_s":120.0,)"
            R"("play_on_start":false,"time_trigger":false,"unique_id":"o","video_alpha":"","video_color":""}])");
  // Goes through text rather than converting j directly, so that printing and parsing are part of
  // the round trip.
  const EffectsConfig back = read_effects(j.dump());
  EXPECT_EQ(back, c);
  EXPECT_EQ(back.subconfigs.at("alt").version, "2.0");
}

TEST(EffectsConfigTest, MaterialsHaveTheNumbersOfTheJsonForm) {
  // The JSON form stores the number and not the name, so renumbering an enumerator would silently
  // change the meaning of existing documents.
  const std::pair<CompositeMaterial, int> composite[] = {{CompositeMaterial::VBR, 0},
                                                         {CompositeMaterial::BLUR, 1},
                                                         {CompositeMaterial::FOREGROUND, 2},
                                                         {CompositeMaterial::PASSTHROUGH, 3}};
  for (const auto& [material, number] : composite) {
    EffectsConfig c;
    c.preprocess.material = material;
    EXPECT_EQ(json(c)["preprocess"]["material"], number) << composite_material_name(material);
  }
  const std::pair<FacemeshMaterial, int> face[] = {{FacemeshMaterial::NONE, 0},
                                                   {FacemeshMaterial::PASSTHROUGH, 1},
                                                   {FacemeshMaterial::TEXTURED, 2},
                                                   {FacemeshMaterial::SMOOTHING, 3}};
  // The record keeps the facemesh material as a plain integer, so the enumeration is checked by a
  // cast instead of through a written document.
  for (const auto& [material, number] : face) EXPECT_EQ(static_cast<std::int32_t>(material), number);
}

TEST(EffectsConfigTest, Equality) {
  // Each entry changes exactly one thing, so a failure points at the one field that equality
  // overlooks. Some entries reach into an existing overlay or subconfig through at(), which throws
  // unless the base record below holds them.
  const std::function<void(EffectsConfig&)> differences[] = {
      [](EffectsConfig& c) { c.enabled = false; },
      [](EffectsConfig& c) { c.preprocess.scene_path = "s.gltf"; },
      [](EffectsConfig& c) { c.postprocess.vignette_inner_radius = 0.3f; },
      [](EffectsConfig& c) { c.facemesh.smoothing_radius = 2.0f; },
      [](EffectsConfig& c) { c.brb.reset = true; },
      [](EffectsConfig& c) { c.scene.gltf_templates.push_back("t"); },
      [](EffectsConfig& c) { c.scene.overlay_groups.at(0).max_trigger_s = 601.0f; },
      [](EffectsConfig& c) { c.render.to_backbuffer = true; },
      [](EffectsConfig& c) { c.weather.time_override.is_valid = true; },
      [](EffectsConfig& c) { c.weather.weathers.push_back({}); },
      [](EffectsConfig& c) { c.subconfigs.emplace("other", EffectsConfig()); },
      [](EffectsConfig& c) { c.subconfigs.at("alt").subconfigs.at("inner").render.depth = false; },
  };
  EffectsConfig base;
  base.scene.overlay_groups.resize(1);
  EffectsConfig inner;
  EffectsConfig alt;
  // Built from the inside out: emplace stores a copy, so a change made to alt after it is in base
  // would not reach base.
  alt.subconfigs.emplace("inner", inner);
  base.subconfigs.emplace("alt", alt);

  for (std::size_t i = 0; i < std::size(differences); ++i) {
    SCOPED_TRACE(i);
    // A fresh copy each time keeps one difference from hiding the next.
    EffectsConfig other = base;
    differences[i](other);
    EXPECT_FALSE(other == base);
    EXPECT_TRUE(other != base);
  }

  // Neither the version (at any level) nor the mutex handle is compared.
  EffectsConfig same = base;
  same.version = "9.9";
  same.subconfigs.at("alt").version = "1.0";
  // A separate mutex object replaces the shared one, so the records really hold different handles
  // when they are compared.
  same.mutex = std::make_shared<std::recursive_mutex>();
  EXPECT_EQ(same, base);
}

TEST(EffectsConfigTest, CopiesShareTheMutexHandle) {
  const EffectsConfig first;
  const EffectsConfig second;
  ASSERT_NE(first.mutex, nullptr);
  // Every default-constructed record makes its own mutex; sharing starts only with a copy or an
  // assignment.
  EXPECT_NE(first.mutex, second.mutex);

  EffectsConfig copy(first);
  EXPECT_EQ(copy.mutex, first.mutex);
  EffectsConfig assigned;
  // Assignment drops the target's own mutex for the source's. Reading JSON into a record does the
  // opposite and keeps the target's.
  assigned = second;
  EXPECT_EQ(assigned.mutex, second.mutex);

  // Taken before the move, because the moved-from record may no longer hold its handle.
  const auto handle = copy.mutex;
  EffectsConfig moved(std::move(copy));
  EXPECT_EQ(moved.mutex, handle);
}

}  // namespace
}  // namespace velmora
