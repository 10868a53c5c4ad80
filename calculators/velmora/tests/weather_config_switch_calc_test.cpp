/*
 * Feeds settings records through WeatherConfigSwitchCalculator and checks which alternative takes
 * the place of the active effects channel. Each alternative's background file is named after it,
 * so a test reads the winner from one path, and "base.png" means that no rule applied. The tests
 * of the choice start from the same rain settings, change the time or a rule, run the records as
 * one stream and compare the outputs by position. The time comes from an override in the record
 * or, in one test, from a fake clock.
 */
#include <gtest/gtest.h>

#include <ctime>
#include <string>
#include <vector>

#include "calculators/velmora/tests/pacing_test_support.h"
#include "deps/mediapipe/framework/calculator_runner.h"

namespace velmora {
namespace {

using mediapipe::CalculatorRunner;
using mediapipe::Timestamp;
using test::config_packet;
using test::ScopedFakeClock;

const char kWeatherSwitchNode[] =
    "calculator: \"WeatherConfigSwitchCalculator\" input_stream: \"VELMORA_CONFIG:in\" "
    "output_stream: \"VELMORA_CONFIG:out\"";

// The result is marked valid, so at(0, 0) means midnight and not "no time set".
TimeOfDay at(float hour, float minute) { return {hour, minute, true}; }

EffectsConfig alternative(const std::string& name) {
  EffectsConfig e;
  e.preprocess.background_path = name + ".png";
  return e;
}

// The four flags name the phases in which the rule applies; subconfig is a key into the channel's
// subconfigs map.
WeatherSubconfig rule(std::vector<std::string> names, bool dawn, bool day, bool dusk, bool night,
                      const std::string& subconfig) {
  WeatherSubconfig r;
  r.canonical_names = std::move(names);
  r.dawn = dawn;
  r.day = day;
  r.dusk = dusk;
  r.night = night;
  r.subconfig = subconfig;
  return r;
}

// Rain rules for each phase; sunrise 06:00, sunset 18:00, twilight 30 min.
VelmoraConfig weather_settings() {
  VelmoraConfig c;
  EffectsConfig& e = c.effects_config_channels.at(0);
  e.preprocess.background_path = "base.png";
  e.weather.canonical_name = "rain";
  e.weather.sunrise = at(6, 0);
  e.weather.sunset = at(18, 0);
  e.weather.twilight_minutes = 30;
  // The dawn rule lists "snow" first, so matching "rain" needs a search through all of a rule's
  // names.
  e.weather.weathers = {rule({"snow", "rain"}, true, false, false, false, "dawn"),
                        rule({"rain"}, false, true, false, false, "day"),
                        rule({"rain"}, false, false, true, false, "dusk"),
                        rule({"rain"}, false, false, false, true, "night")};
  for (const char* name : {"dawn", "day", "dusk", "night"}) e.subconfigs[name] = alternative(name);
  // A different path in the inactive channel makes an edit to the wrong channel show up.
  c.effects_config_channels.at(1).preprocess.background_path = "other.png";
  return c;
}

// Sends the records at timestamps 1, 2, 3 and so on, and expects one output per input at the same
// timestamp. The checks here do not stop the caller, which must assert the size of the result
// before indexing it.
std::vector<VelmoraConfig> run_weather_switch(const std::vector<VelmoraConfig>& inputs) {
  CalculatorRunner runner(kWeatherSwitchNode);
  for (size_t i = 0; i < inputs.size(); ++i) {
    runner.MutableInputs()->Tag("VELMORA_CONFIG").packets.push_back(config_packet(inputs[i], static_cast<int64_t>(i + 1)));
  }
  EXPECT_TRUE(runner.Run().ok());
  std::vector<VelmoraConfig> out;
  const auto& packets = runner.Outputs().Tag("VELMORA_CONFIG").packets;
  EXPECT_EQ(packets.size(), inputs.size());
  for (size_t i = 0; i < packets.size(); ++i) {
    EXPECT_EQ(packets[i].Timestamp(), Timestamp(static_cast<int64_t>(i + 1)));
    out.push_back(packets[i].Get<VelmoraConfig>());
  }
  return out;
}

std::string chosen(const VelmoraConfig& c) { return c.effects_config_channels.at(0).preprocess.background_path; }

TEST(WeatherConfigSwitchCalculatorTest, PhaseOfTheDayPicksTheRule) {
  // Twilight reaches 30 minutes to either side with both ends included: dawn runs from 05:30 to
  // 06:30 and dusk from 17:30 to 18:30, so 06:31 is already day and 18:31 already night.
  const struct {
    float hour, minute;
    const char* expected;
  } cases[] = {
      {0, 0, "night.png"},    {5, 29, "night.png"},  {5, 30, "dawn.png"},  {6, 0, "dawn.png"},
      {6, 30, "dawn.png"},    {6, 31, "day.png"},    {12, 0, "day.png"},   {17, 29, "day.png"},
      {17, 30, "dusk.png"},   {18, 30, "dusk.png"},  {18, 31, "night.png"}, {23, 59, "night.png"},
      {5, 30.9f, "dawn.png"},  // the override's minute is truncated
      {11.7f, 0, "day.png"},  // and so is its hour, before the minute is added
  };
  std::vector<VelmoraConfig> inputs;
  for (const auto& c : cases) {
    VelmoraConfig s = weather_settings();
    s.effects_config_channels[0].weather.time_override = at(c.hour, c.minute);
    inputs.push_back(s);
  }
  const auto out = run_weather_switch(inputs);
  ASSERT_EQ(out.size(), std::size(cases));
  for (size_t i = 0; i < out.size(); ++i) {
    SCOPED_TRACE(std::to_string(cases[i].hour) + ":" + std::to_string(cases[i].minute));
    EXPECT_EQ(chosen(out[i]), cases[i].expected);
  }
}

TEST(WeatherConfigSwitchCalculatorTest, WindowsReachAcrossMidnight) {
  // Sunrise at 00:10 less 30 minutes opens dawn at 23:40 the evening before, so 23:50 is dawn and
  // 23:39 is night. Sunset at 23:50 plus 30 minutes closes dusk at 00:20, so 00:15 is dusk and
  // 00:21 is night.
  const struct {
    TimeOfDay sunrise, sunset, now;
    const char* expected;
  } cases[] = {
      {at(0, 10), at(18, 0), at(23, 50), "dawn.png"},
      {at(0, 10), at(18, 0), at(23, 39), "night.png"},
      {at(6, 0), at(23, 50), at(0, 15), "dusk.png"},
      {at(6, 0), at(23, 50), at(0, 21), "night.png"},
  };
  std::vector<VelmoraConfig> inputs;
  for (const auto& c : cases) {
    VelmoraConfig s = weather_settings();
    s.effects_config_channels[0].weather.sunrise = c.sunrise;
    s.effects_config_channels[0].weather.sunset = c.sunset;
    s.effects_config_channels[0].weather.time_override = c.now;
    inputs.push_back(s);
  }
  const auto out = run_weather_switch(inputs);
  ASSERT_EQ(out.size(), std::size(cases));
  for (size_t i = 0; i < out.size(); ++i) EXPECT_EQ(chosen(out[i]), cases[i].expected) << i;
}

TEST(WeatherConfigSwitchCalculatorTest, LocalClockWithoutOverride) {
  ScopedFakeClock clock;
  // Move the fake to 12:00 local time, whatever the zone.
  const std::tm now = platform::local_time(clock->system_now());
  // Adding a day before the remainder keeps the step from being negative. From 15:30 it is (720 -
  // 930 + 1440) % 1440 = 1230 minutes, which ends at 12:00 on the next day.
  clock.advance_ms(((12 * 60 - (now.tm_hour * 60 + now.tm_min)) + 24 * 60) % (24 * 60) * 60'000LL);
  VelmoraConfig overridden = weather_settings();
  overridden.effects_config_channels[0].weather.time_override = at(0, 0);
  // Both records run at noon by the fake clock, so the second one can only become night through
  // its override.
  const auto out = run_weather_switch({weather_settings(), overridden});
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(chosen(out[0]), "day.png");
  EXPECT_EQ(chosen(out[1]), "night.png");
}

TEST(WeatherConfigSwitchCalculatorTest, RulesConditionsAndAlternatives) {
  // Builds the shared settings at 12:00 and then applies one change to the active channel, so each
  // case differs from the plain day case in a single point.
  auto with = [](auto change) {
    VelmoraConfig s = weather_settings();
    s.effects_config_channels[0].weather.time_override = at(12, 0);
    change(s.effects_config_channels[0]);
    return s;
  };
  // Without a valid sunrise or sunset there is no phase, and the first rule that lists the
  // condition wins; that is why the lost sunset yields "dawn.png" at noon. A NaN twilight still
  // has a phase, and it comes out as night.
  const struct {
    const char* what;
    VelmoraConfig in;
    const char* expected;
  } cases[] = {
      {"day rule", with([](EffectsConfig&) {}), "day.png"},
      {"sunrise not valid: first listing rule, flags ignored",
       with([](EffectsConfig& e) {
         e.weather.sunrise.is_valid = false;
         // This rule has no phase flag set, so it can win only when the flags are not looked at.
         e.weather.weathers.insert(e.weather.weathers.begin(), rule({"rain"}, false, false, false, false, "night"));
       }),
       "night.png"},
      {"sunset not valid", with([](EffectsConfig& e) { e.weather.sunset.is_valid = false; }), "dawn.png"},
      {"missing alternative skipped, later rule applies",
       with([](EffectsConfig& e) {
         // This rule fits noon and comes first, but "gone" has no entry in subconfigs, so the
         // search must go on to the real day rule.
         e.weather.weathers.insert(e.weather.weathers.begin(), rule({"rain"}, false, true, false, false, "gone"));
       }),
       "day.png"},
      {"condition is case-sensitive", with([](EffectsConfig& e) { e.weather.canonical_name = "Rain"; }), "base.png"},
      {"other condition", with([](EffectsConfig& e) { e.weather.canonical_name = "snow"; }), "base.png"},
      {"empty condition switches off", with([](EffectsConfig& e) { e.weather.canonical_name.clear(); }), "base.png"},
      {"no rules", with([](EffectsConfig& e) { e.weather.weathers.clear(); }), "base.png"},
      {"non-finite twilight stays defined",
       with([](EffectsConfig& e) { e.weather.twilight_minutes = std::numeric_limits<float>::quiet_NaN(); }),
       "night.png"},
  };
  std::vector<VelmoraConfig> inputs;
  for (const auto& c : cases) inputs.push_back(c.in);
  const auto out = run_weather_switch(inputs);
  ASSERT_EQ(out.size(), std::size(cases));
  for (size_t i = 0; i < out.size(); ++i) EXPECT_EQ(chosen(out[i]), cases[i].expected) << cases[i].what;
}

TEST(WeatherConfigSwitchCalculatorTest, ReplacementIsWholeAndOnlyTheActiveChannel) {
  VelmoraConfig in = weather_settings();
  in.render_fps = 24;
  in.effects_config_channels[0].weather.time_override = at(12, 0);
  EffectsConfig day = alternative("day");
  // The alternative differs from the base in several unrelated fields, so the comparison below
  // fails if only some of them are carried over.
  day.enabled = false;
  day.weather.canonical_name = "sunny";
  day.scene.overlay_groups.resize(2);
  in.effects_config_channels[0].subconfigs["day"] = day;
  VelmoraConfig passthrough;  // the default record: no rules
  passthrough.inference_fps = 15;
  VelmoraConfig bad_index = weather_settings();
  bad_index.active_effects_config = 3;  // built in-process; the reader refuses such records
  // The capture has to exist before the run to see the error logged for the bad index.
  test::LogCapture logs;
  const auto out = run_weather_switch({in, passthrough, bad_index});
  ASSERT_EQ(out.size(), 3u);
  // The alternative's own weather block comes along too, so the output channel now says "sunny"
  // and has no rules.
  EXPECT_EQ(out[0].effects_config_channels[0], day);
  EXPECT_EQ(out[0].effects_config_channels[1], in.effects_config_channels[1]);
  EXPECT_EQ(out[0].render_fps, 24);
  EXPECT_EQ(out[0].active_effects_config, 0);
  EXPECT_EQ(out[1].effects_config_channels, passthrough.effects_config_channels);
  EXPECT_EQ(out[1].inference_fps, 15);
  EXPECT_EQ(out[2].effects_config_channels, bad_index.effects_config_channels);
  // One error for three records: the default record without rules passes silently, and only the
  // bad index is reported.
  EXPECT_EQ(logs.count(mediapipe::ERROR, "passed unchanged"), 1);
}

TEST(WeatherConfigSwitchCalculatorTest, ContractNamesTheMissingPort) {
  const struct {
    const char* node;
    const char* text;
  } cases[] = {
      {"calculator: \"WeatherConfigSwitchCalculator\" output_stream: \"VELMORA_CONFIG:o\"",
       "config_in(cc).IsConnected()"},
      {"calculator: \"WeatherConfigSwitchCalculator\" input_stream: \"VELMORA_CONFIG:i\"",
       "config_out(cc).IsConnected()"},
  };
  // The contract is checked when the run starts, so no packets are needed; the status carries the
  // text of the failed condition, which names the port.
  for (const auto& c : cases) {
    CalculatorRunner runner(c.node);
    const absl::Status status = runner.Run();
    EXPECT_EQ(status.code(), absl::StatusCode::kInternal) << status;
    EXPECT_NE(status.message().find(c.text), std::string::npos) << status;
  }
}

}  // namespace
}  // namespace velmora
