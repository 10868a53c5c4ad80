/*
 * Checks which path VelmoraPathExtractCalculator emits as settings and clock ticks arrive. The
 * path named by the binding is read from the active channel of the latest usable settings and is
 * sent at the timestamp of each tick or settings packet. Before any settings, or with a binding
 * that matches nothing, the path is empty. A table of cases goes through one helper that builds
 * the node, queues the input, runs it and returns the emitted paths with their timestamps.
 */
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "calculators/velmora/tests/pacing_test_support.h"
#include "deps/mediapipe/framework/calculator_runner.h"

namespace velmora {
namespace {

using mediapipe::CalculatorRunner;
using test::config_packet;
using test::frame;

// The binding goes into the text proto unescaped, so a quote or backslash in it would change or
// break the node text.
std::string extract_node(const std::string& binding) {
  return "calculator: \"VelmoraPathExtractCalculator\" input_stream: \"CLOCK:f\" "
         "input_stream: \"VELMORA_CONFIG:c\" output_stream: \"PATH:p\" "
         "options { [mediapipe.VelmoraPathExtractCalculatorOptions.ext] { binding: \"" +
         binding + "\" } }";
}

// The two channels get different paths, so the emitted path shows which channel was read.
VelmoraConfig with_paths(const std::string& zero, const std::string& one, std::uint16_t active) {
  VelmoraConfig c;
  c.effects_config_channels.at(0).preprocess.background_path = zero;
  c.effects_config_channels.at(1).preprocess.background_path = one;
  c.active_effects_config = active;
  return c;
}

using Emitted = std::vector<std::pair<int64_t, std::string>>;

// All packets are queued before the run, so the node sees them by timestamp and not by the order
// of the two lists. Keeping the timestamps in the result shows a tick and a settings packet at one
// timestamp as a single entry, such as {3, "a.png"}.
Emitted run_extract(const std::string& binding, const std::vector<std::pair<int64_t, VelmoraConfig>>& configs,
                    const std::vector<int64_t>& ticks) {
  CalculatorRunner runner(extract_node(binding));
  for (const auto& [ts, c] : configs) runner.MutableInputs()->Tag("VELMORA_CONFIG").packets.push_back(config_packet(c, ts));
  for (int64_t ts : ticks) runner.MutableInputs()->Tag("CLOCK").packets.push_back(frame(ts));
  EXPECT_TRUE(runner.Run().ok());
  Emitted got;
  for (const auto& p : runner.Outputs().Tag("PATH").packets) got.emplace_back(p.Timestamp().Value(), p.Get<std::string>());
  return got;
}

TEST(VelmoraPathExtractCalculatorTest, SettingsAndTicksAgainstPaths) {
  VelmoraConfig bad_index = with_paths("x.png", "y.png", 0);
  // Neither x.png nor y.png may come out of this record; a.png from the settings before it must
  // stay.
  bad_index.active_effects_config = 9;  // built in-process; the reader refuses such records
  // A binding with the wrong case or a trailing blank is no error: the run succeeds with empty
  // paths. In the channel switch both records carry the same two paths, so the change from
  // zero.png to one.mov comes from the index alone.
  const struct {
    const char* what;
    const char* binding;
    std::vector<std::pair<int64_t, VelmoraConfig>> configs;
    std::vector<int64_t> ticks;
    Emitted expected;
  } cases[] = {
      {"ticks before settings emit empty paths", "background_path", {{3, with_paths("a.png", "", 0)}}, {1, 2, 3},
       {{1, ""}, {2, ""}, {3, "a.png"}}},
      {"settings without a tick still emit", "background_path", {{2, with_paths("a.png", "", 0)}}, {1, 3},
       {{1, ""}, {2, "a.png"}, {3, "a.png"}}},
      {"a new path at its own timestamp, repeated later", "background_path",
       {{1, with_paths("a.png", "", 0)}, {3, with_paths("b.mp4", "", 0)}}, {1, 2, 3, 4},
       {{1, "a.png"}, {2, "a.png"}, {3, "b.mp4"}, {4, "b.mp4"}}},
      {"an empty path empties the current one", "background_path",
       {{1, with_paths("a.png", "", 0)}, {2, with_paths("", "", 0)}}, {1, 2, 3}, {{1, "a.png"}, {2, ""}, {3, ""}}},
      {"letter case differs", "Background_path", {{1, with_paths("a.png", "", 0)}}, {1, 2}, {{1, ""}, {2, ""}}},
      {"trailing blank", "background_path ", {{1, with_paths("a.png", "", 0)}}, {1, 2}, {{1, ""}, {2, ""}}},
      {"empty binding", "", {{1, with_paths("a.png", "", 0)}}, {1, 2}, {{1, ""}, {2, ""}}},
      {"switching channel", "background_path",
       {{1, with_paths("zero.png", "one.mov", 0)}, {2, with_paths("zero.png", "one.mov", 1)}}, {1, 2, 3},
       {{1, "zero.png"}, {2, "one.mov"}, {3, "one.mov"}}},
      {"invalid active index keeps the last path", "background_path",
       {{1, with_paths("a.png", "", 0)}, {2, bad_index}}, {1, 2, 3}, {{1, "a.png"}, {2, "a.png"}, {3, "a.png"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Compares the whole list, so a missing, extra or shifted packet fails as well as a wrong
    // path.
    EXPECT_EQ(run_extract(c.binding, c.configs, c.ticks), c.expected);
  }
}

TEST(VelmoraPathExtractCalculatorTest, ContractNamesTheMissingPort) {
  const struct {
    const char* node;
    const char* text;
  } cases[] = {
      {"calculator: \"VelmoraPathExtractCalculator\" input_stream: \"VELMORA_CONFIG:c\" output_stream: \"PATH:p\"",
       "clock(cc).IsConnected()"},
      {"calculator: \"VelmoraPathExtractCalculator\" input_stream: \"CLOCK:f\" output_stream: \"PATH:p\"",
       "velmora_config(cc).IsConnected()"},
      {"calculator: \"VelmoraPathExtractCalculator\" input_stream: \"CLOCK:f\" input_stream: \"VELMORA_CONFIG:c\"",
       "path_out(cc).IsConnected()"},
  };
  // The run must fail, and its message must name the port that the node text leaves out.
  for (const auto& c : cases) {
    CalculatorRunner runner(c.node);
    const absl::Status status = runner.Run();
    EXPECT_EQ(status.code(), absl::StatusCode::kInternal) << status;
    EXPECT_NE(status.message().find(c.text), std::string::npos) << status;
  }
}

}  // namespace
}  // namespace velmora
