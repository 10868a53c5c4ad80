/*
 * Feeds scripted clock frames and settings records to an EffectsEnabledCalculator node and checks
 * which of its two outputs fires at each timestamp. The node text and the settings come from small
 * builders, and run_enabled turns a whole run into a string with one letter per frame, so a table
 * row can state a full sequence. In those sequences the first signal sent is ENABLED whatever the
 * settings say, and later ones follow the last switch read. Separate tests check the log records
 * and the contract errors.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "calculators/velmora/tests/pacing_test_support.h"
#include "deps/mediapipe/framework/calculator_runner.h"

namespace velmora {
namespace {

using mediapipe::CalculatorRunner;
using test::config_packet;
using test::frame;

// The flag is pasted into the text-format options unescaped, so it must not contain quotes or
// backslashes.
std::string enabled_node(const std::string& flag) {
  return "calculator: \"EffectsEnabledCalculator\" input_stream: \"CLOCK:f\" input_stream: \"VELMORA_CONFIG:c\" "
         "output_stream: \"ENABLED:on\" output_stream: \"DISABLED:off\" "
         "options { [mediapipe.EffectsEnabledCalculatorOptions.ext] { flag: \"" +
         flag + "\" } }";
}

// Only the channel at `active` gets the two switches; the others keep their defaults. at() throws
// for an index out of range, so a record with a bad active index has to be altered after this
// returns.
VelmoraConfig settings(bool enabled, bool render_enabled, std::uint16_t active = 0) {
  VelmoraConfig c;
  c.effects_config_channels.at(active).enabled = enabled;
  c.effects_config_channels.at(active).render.enabled = render_enabled;
  c.active_effects_config = active;
  return c;
}

// One letter per frame timestamp 1..n: 'E' ENABLED, 'D' DISABLED, '-' none.
// `configs` holds the settings packets by timestamp.
std::string run_enabled(const std::string& flag, const std::vector<std::pair<int64_t, VelmoraConfig>>& configs, int n) {
  // Settings must be listed in ascending timestamp order, as packets on one stream have to be.
  // Their timestamps should lie within 1..n, because outputs are stored by timestamp.
  CalculatorRunner runner(enabled_node(flag));
  for (const auto& [ts, c] : configs) runner.MutableInputs()->Tag("VELMORA_CONFIG").packets.push_back(config_packet(c, ts));
  for (int i = 1; i <= n; ++i) runner.MutableInputs()->Tag("CLOCK").packets.push_back(frame(i));
  EXPECT_TRUE(runner.Run().ok());
  std::string got(n, '-');
  for (const auto& p : runner.Outputs().Tag("ENABLED").packets) {
    EXPECT_TRUE(p.Get<bool>());
    // Timestamp 1 lands at index 0. A slot that is already filled becomes '!', so a frame that
    // sends both signals, or one twice, matches no expected string.
    got[p.Timestamp().Value() - 1] = got[p.Timestamp().Value() - 1] == '-' ? 'E' : '!';
  }
  for (const auto& p : runner.Outputs().Tag("DISABLED").packets) {
    EXPECT_TRUE(p.Get<bool>());
    got[p.Timestamp().Value() - 1] = got[p.Timestamp().Value() - 1] == '-' ? 'D' : '!';
  }
  return got;
}

TEST(EffectsEnabledCalculatorTest, SettingsAgainstSignals) {
  VelmoraConfig bad_index = settings(true, true);
  bad_index.active_effects_config = 5;  // built in-process; the reader refuses such records
  // In "EEDDEE" the settings at 1, 3 and 5 each take effect on their own frame and hold for the
  // next. In "-E-D" the unknown flag silences frames 1 and 3, where settings arrive; the first
  // signal therefore moves to frame 2, and frame 4 is disabled because no switch was ever read.
  const struct {
    const char* what;
    const char* flag;
    std::vector<std::pair<int64_t, VelmoraConfig>> configs;
    int frames;
    const char* expected;
  } cases[] = {
      {"stream off: first frame still enabled", "stream", {{1, settings(false, true)}}, 3, "EDD"},
      {"stream on", "stream", {{1, settings(true, false)}}, 3, "EEE"},
      {"render off, stream on", "render", {{1, settings(true, false)}}, 3, "EDD"},
      {"render on", "render", {{1, settings(false, true)}}, 2, "EE"},
      {"no settings yet", "stream", {}, 3, "EDD"},
      {"switch follows later settings", "stream", {{1, settings(true, true)}, {3, settings(false, true)}, {5, settings(true, true)}}, 6, "EEDDEE"},
      {"channel 1 is read when active", "stream", {{1, settings(false, true, 1)}}, 2, "ED"},
      {"unknown flag: nothing where settings came", "blur", {{1, settings(true, true)}, {3, settings(true, true)}}, 4, "-E-D"},
      {"empty flag", "", {{2, settings(true, true)}}, 3, "E-D"},
      {"invalid active index keeps the last switch", "stream", {{1, settings(true, true)}, {2, bad_index}}, 3, "EEE"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(run_enabled(c.flag, c.configs, c.frames), c.expected);
  }
}

// The same record serves all three runs: stream off and render on, so the logged 0 and 1 show that
// each flag reads its own field.
TEST(EffectsEnabledCalculatorTest, LogLines) {
  // The capture has to exist before the runs, or their records are missed.
  test::LogCapture logs;
  run_enabled("stream", {{1, settings(false, true)}}, 1);
  run_enabled("render", {{1, settings(false, true)}}, 1);
  run_enabled("bogus", {{1, settings(false, true)}}, 1);
  EXPECT_EQ(logs.count(mediapipe::INFO, "EffectsEnabledCalculator - Stream enabled: 0"), 1);
  EXPECT_EQ(logs.count(mediapipe::INFO, "EffectsEnabledCalculator - Render enabled: 1"), 1);
  EXPECT_EQ(logs.count(mediapipe::ERROR, "EffectsEnabledCalculator - Unknown flag: bogus"), 1);
  for (const auto& r : logs.records()) {
    // rfind with position 0 is a prefix test; records from the framework itself are skipped.
    if (r.message.rfind("EffectsEnabledCalculator - ", 0) == 0) {
      EXPECT_NE(r.function.find("EffectsEnabledCalculator::Process"), std::string::npos);
    }
  }
}

// Each node leaves out one of the four ports. The first three errors must quote the failed
// condition, while for the last it is enough that the tag DISABLED appears.
TEST(EffectsEnabledCalculatorTest, ContractNamesTheMissingPort) {
  const struct {
    const char* node;
    const char* text;
  } cases[] = {
      {"calculator: \"EffectsEnabledCalculator\" input_stream: \"VELMORA_CONFIG:c\" output_stream: \"ENABLED:e\" "
       "output_stream: \"DISABLED:d\"",
       "clock(cc).IsConnected()"},
      {"calculator: \"EffectsEnabledCalculator\" input_stream: \"CLOCK:f\" output_stream: \"ENABLED:e\" "
       "output_stream: \"DISABLED:d\"",
       "velmora_config(cc).IsConnected()"},
      {"calculator: \"EffectsEnabledCalculator\" input_stream: \"CLOCK:f\" input_stream: \"VELMORA_CONFIG:c\" "
       "output_stream: \"DISABLED:d\"",
       "enabled(cc).IsConnected()"},
      {"calculator: \"EffectsEnabledCalculator\" input_stream: \"CLOCK:f\" input_stream: \"VELMORA_CONFIG:c\" "
       "output_stream: \"ENABLED:e\"",
       "DISABLED"},
  };
  for (const auto& c : cases) {
    CalculatorRunner runner(c.node);
    // No packets are fed, since the run is expected to fail on the contract alone.
    const absl::Status status = runner.Run();
    EXPECT_FALSE(status.ok());
    EXPECT_NE(status.message().find(c.text), std::string::npos) << status;
  }
}

}  // namespace
}  // namespace velmora
