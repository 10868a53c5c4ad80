/*
 * Runs CompositorSelectCalculator alone, feeding it settings and clock ticks, and folds its two
 * outputs into short strings that a table can compare. One test checks which device index goes out
 * at each timestamp and when a change is flagged. The other leaves out one port at a time and
 * expects the error to name it. The helper run() pairs the two outputs by position, so it also
 * checks that they send equally often and at the same timestamps.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "deps/mediapipe/framework/calculator_runner.h"
#include "velmora/settings/settings.h"

namespace {

using mediapipe::CalculatorRunner;
using mediapipe::Timestamp;

const char kNode[] =
    "calculator: \"CompositorSelectCalculator\" input_stream: \"CLOCK:f\" input_stream: \"VELMORA_CONFIG:c\" "
    "output_stream: \"SELECTED_COMPOSITOR:s\" output_stream: \"REBUILD_COMPOSITOR:r\"";

// One "index/flag" entry per timestamp at which the node sent, e.g. "0-" or "1R".
std::vector<std::string> run(const std::vector<std::pair<int64_t, int32_t>>& devices,
                             const std::vector<int64_t>& ticks) {
  CalculatorRunner runner(kNode);
  for (const auto& [ts, device] : devices) {
    velmora::VelmoraConfig c;
    c.render_device = device;
    runner.MutableInputs()->Tag("VELMORA_CONFIG").packets.push_back(
        mediapipe::MakePacket<velmora::VelmoraConfig>(c).At(Timestamp(ts)));
  }
  // The tick's value is a constant 0; the cases differ only in when ticks arrive.
  for (int64_t ts : ticks) runner.MutableInputs()->Tag("CLOCK").packets.push_back(mediapipe::MakePacket<int>(0).At(Timestamp(ts)));
  EXPECT_TRUE(runner.Run().ok());
  const auto& selected = runner.Outputs().Tag("SELECTED_COMPOSITOR").packets;
  const auto& rebuild = runner.Outputs().Tag("REBUILD_COMPOSITOR").packets;
  EXPECT_EQ(selected.size(), rebuild.size());
  std::vector<std::string> got;
  // Bounded by the shorter stream, so a size mismatch is reported above without reading past the
  // end.
  for (size_t i = 0; i < selected.size() && i < rebuild.size(); ++i) {
    EXPECT_EQ(selected[i].Timestamp(), rebuild[i].Timestamp());
    // An entry is timestamp, colon, index and flag: index 1 sent at timestamp 2 with rebuild true
    // reads "2:1R".
    got.push_back(std::to_string(selected[i].Timestamp().Value()) + ":" + std::to_string(selected[i].Get<int32_t>()) +
                  (rebuild[i].Get<bool>() ? "R" : "-"));
  }
  return got;
}

// The expected rows take 0 as the selection before any settings, so a first record with 0 flags
// nothing while a first record with 1 does. The flag marks a changed value, not a new record: 1
// repeated at timestamp 3 gives "3:1-". Settings at a timestamp without a tick still send, as
// "2:1R" shows.
TEST(CompositorSelectCalculatorTest, SettingsAndTicksAgainstSelection) {
  using V = std::vector<std::string>;
  const struct {
    const char* what;
    std::vector<std::pair<int64_t, int32_t>> devices;
    std::vector<int64_t> ticks;
    V expected;
  } cases[] = {
      {"ticks before settings", {}, {1, 2}, V{"1:0-", "2:0-"}},
      {"first settings with 0 raise no change", {{2, 0}}, {1, 2, 3}, V{"1:0-", "2:0-", "3:0-"}},
      {"first settings with 1 raise one", {{2, 1}}, {1, 2, 3}, V{"1:0-", "2:1R", "3:1-"}},
      {"same value again: no change", {{1, 1}, {3, 1}}, {1, 2, 3, 4}, V{"1:1R", "2:1-", "3:1-", "4:1-"}},
      {"0 -> 1 -> 0", {{1, 0}, {2, 1}, {4, 0}}, {1, 2, 3, 4, 5}, V{"1:0-", "2:1R", "3:1-", "4:0R", "5:0-"}},
      {"settings without a tick", {{2, 1}}, {1, 3}, V{"1:0-", "2:1R", "3:1-"}},
      {"out-of-range index passed on", {{1, 7}, {2, -3}, {3, -3}}, {1, 2, 3}, V{"1:7R", "2:-3R", "3:-3-"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(run(c.devices, c.ticks), c.expected);
  }
}

TEST(CompositorSelectCalculatorTest, ContractNamesTheMissingPort) {
  // The order matters twice: texts[i] is the message expected when ports[i] is missing, and the
  // first two entries are the inputs, which the `i < 2` below relies on.
  const std::vector<std::string> ports = {"CLOCK:f", "VELMORA_CONFIG:c", "SELECTED_COMPOSITOR:s",
                                          "REBUILD_COMPOSITOR:r"};
  const char* texts[] = {"clock(cc).IsConnected()", "velmora_config(cc).IsConnected()",
                         "selected_compositor(cc).IsConnected()", "rebuild_compositor(cc).IsConnected()"};
  for (size_t missing = 0; missing < ports.size(); ++missing) {
    std::string node = "calculator: \"CompositorSelectCalculator\"";
    for (size_t i = 0; i < ports.size(); ++i) {
      if (i == missing) continue;
      node += std::string(i < 2 ? " input_stream: \"" : " output_stream: \"") + ports[i] + "\"";
    }
    CalculatorRunner runner(node);
    const absl::Status status = runner.Run();
    EXPECT_EQ(status.code(), absl::StatusCode::kInternal) << status;
    EXPECT_NE(status.message().find(texts[missing]), std::string::npos) << status;
  }
}

}  // namespace
