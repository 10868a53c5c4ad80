/*
 * Checks how a media path is classified, first through the plain path functions and then through
 * the calculator. Both tests walk the same table, so a row added there is tested in both places.
 * The last test checks that a missing port makes the run fail with that port's condition in the
 * message.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "calculators/velmora/media_path.h"
#include "deps/mediapipe/framework/calculator_runner.h"

namespace velmora {
namespace {

using mediapipe::CalculatorRunner;
using mediapipe::Timestamp;

// Code 2 is the empty path, 1 a lower-case .mp4, .gif or .mov, 0 the rest. The extension starts at
// the last dot of the last component, with slash and backslash both as separators. A name's
// leading dot starts none: "/media/.mp4" has no extension, "..mp4" has ".mp4". A drive prefix is
// skipped, while a later colon ends the name, so "clip.jpg:hidden.mp4" gives ".jpg".
const struct {
  const char* path;
  const char* extension;
  int32_t code;
} kPaths[] = {
    {"", "", 2},
    {"beach.jpg", ".jpg", 0},
    {"/home/u/waves.mp4", ".mp4", 1},
    {"loop.gif", ".gif", 1},
    {"clip.mov", ".mov", 1},
    {"clip.MOV", ".MOV", 0},
    {"clip.Gif", ".Gif", 0},
    {"archive.tar.mov", ".mov", 1},
    {"noextension", "", 0},
    {"/media/.mp4", "", 0},
    {"folder.mp4/", "", 0},
    {"folder.mp4\\", "", 0},
    {"C:\\Users\\u\\waves.mp4", ".mp4", 1},
    {"C:\\Users\\u.mp4\\beach.jpg", ".jpg", 0},
    {"videos\\clip.mp4", ".mp4", 1},
    {"a.mp4\\b", "", 0},
    {"mixed/dir\\clip.gif", ".gif", 1},
    {"C:waves.mp4", ".mp4", 1},
    {"C:", "", 0},
    {"clip.mp4:stream", ".mp4", 1},
    {"clip.jpg:hidden.mp4", ".jpg", 0},
    {"/a/.", "", 0},
    {"/a/..", "", 0},
    {"..", "", 0},
    {"..mp4", ".mp4", 1},
    {".hidden.mov", ".mov", 1},
    {"trailing.", ".", 0},
};

TEST(MediaPathTest, ExtensionRule) {
  for (const auto& c : kPaths) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(media_extension(c.path), c.extension);
    EXPECT_EQ(is_video_path(c.path), c.code == 1);
  }
}

TEST(VelmoraImageVideoSelectCalculatorTest, OneCodePerPathAtItsTimestamp) {
  CalculatorRunner runner("calculator: \"VelmoraImageVideoSelectCalculator\" input_stream: \"PATH:p\" "
                          "output_stream: \"SELECT:s\"");
  int64_t ts = 0;
  for (const auto& c : kPaths) {
    // The increment comes before the multiplication: row 0 goes in at 10, row 1 at 20, matching (i
    // + 1) * 10 below.
    runner.MutableInputs()->Tag("PATH").packets.push_back(
        mediapipe::MakePacket<std::string>(c.path).At(Timestamp(++ts * 10)));
  }
  ASSERT_TRUE(runner.Run().ok());
  const auto& out = runner.Outputs().Tag("SELECT").packets;
  // Must stop the test on a mismatch, since the loop indexes kPaths by output position.
  ASSERT_EQ(out.size(), std::size(kPaths));
  for (std::size_t i = 0; i < out.size(); ++i) {
    SCOPED_TRACE(kPaths[i].path);
    EXPECT_EQ(out[i].Timestamp(), Timestamp(static_cast<int64_t>(i + 1) * 10));
    EXPECT_EQ(out[i].Get<int32_t>(), kPaths[i].code);
  }
}

TEST(VelmoraImageVideoSelectCalculatorTest, ContractNamesTheMissingPort) {
  const struct {
    const char* node;
    const char* text;
  } cases[] = {
      {"calculator: \"VelmoraImageVideoSelectCalculator\" output_stream: \"SELECT:s\"", "path(cc).IsConnected()"},
      {"calculator: \"VelmoraImageVideoSelectCalculator\" input_stream: \"PATH:p\"", "select_out(cc).IsConnected()"},
  };
  for (const auto& c : cases) {
    CalculatorRunner runner(c.node);
    const absl::Status status = runner.Run();
    EXPECT_EQ(status.code(), absl::StatusCode::kInternal) << status;
    EXPECT_NE(status.message().find(c.text), std::string::npos) << status;
  }
}

}  // namespace
}  // namespace velmora
