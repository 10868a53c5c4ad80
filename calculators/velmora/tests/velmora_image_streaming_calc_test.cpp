/*
 * Drives VelmoraImageStreamingCalculator with images and clock frames and checks which image
 * leaves at which timestamp. An image waits for a clock frame, then goes out once at the frame's
 * timestamp; a newer image replaces one that is still waiting. If the first frame finds no image,
 * an all-zero placeholder goes out instead. The tests compare payload addresses and recorded
 * timestamp bounds, so they also cover forwarding without a copy and frames that send nothing.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <vector>

#include "calculators/velmora/tests/pacing_test_support.h"
#include "deps/mediapipe/framework/calculator_runner.h"
#include "deps/mediapipe/framework/formats/image_frame.h"

namespace velmora {
namespace {

using mediapipe::CalculatorRunner;
using mediapipe::ImageFormat;
using mediapipe::ImageFrame;
using mediapipe::Packet;
using mediapipe::Timestamp;
using test::frame;

const char kImageStreamingNode[] =
    "calculator: \"VelmoraImageStreamingCalculator\" input_stream: \"CLOCK:frames\" "
    "input_stream: \"INPUT:images\" output_stream: \"OUTPUT:out\"";

// The packet takes over the released frame. The pixels are 7 so that an image can't pass for the
// placeholder, whose bytes are all 0.
Packet image(int64_t ts, int width = 4) {
  auto f = std::make_unique<ImageFrame>(ImageFormat::SRGB, width, 2);
  std::fill(f->MutablePixelData(), f->MutablePixelData() + f->PixelDataSize(), uint8_t{7});
  return mediapipe::Adopt(f.release()).At(Timestamp(ts));
}

// Looks for exactly this timestamp: a later bound in the list does not count for t.
bool has_bound(const CalculatorRunner::StreamContents& out, int64_t t) {
  return std::find(out.bounds.begin(), out.bounds.end(), Timestamp(t)) != out.bounds.end();
}

TEST(VelmoraImageStreamingCalculatorTest, PlaceholderFirstThenEachImageOnce) {
  Packet a = image(5);
  Packet b = image(6);
  Packet c = image(30);
  const auto out = test::run_steps(kImageStreamingNode, {
      {"CLOCK", frame(1)},  // no image yet: the placeholder
      {"CLOCK", frame(2)},  // nothing more
      {"INPUT", a},
      {"INPUT", b},          // replaces a before a frame came
      {"CLOCK", frame(10)},  // b, once
      {"CLOCK", frame(20)},
      {"INPUT", c},
      {"CLOCK", frame(40)},
      {"CLOCK", frame(50)},
  });
  ASSERT_EQ(out.packets.size(), 3u);
  EXPECT_EQ(out.packets[0].Timestamp(), Timestamp(1));
  const ImageFrame& placeholder = out.packets[0].Get<ImageFrame>();
  EXPECT_EQ(placeholder.Format(), ImageFormat::SBGRA);
  EXPECT_EQ(placeholder.Width(), 16);
  EXPECT_EQ(placeholder.Height(), 16);
  for (int y = 0; y < 16; ++y) {
    // Rows are reached through WidthStep because they may be padded; the check covers the 16 * 4 =
    // 64 pixel bytes of a row and leaves padding out.
    const uint8_t* row = placeholder.PixelData() + y * placeholder.WidthStep();
    EXPECT_TRUE(std::all_of(row, row + 16 * 4, [](uint8_t v) { return v == 0; })) << y;
  }
  EXPECT_EQ(out.packets[1].Timestamp(), Timestamp(10));
  // Images a, b and c have the same size and pixels, so the address is what tells b from a. It
  // also shows that the payload was passed on, not copied.
  EXPECT_EQ(&out.packets[1].Get<ImageFrame>(), &b.Get<ImageFrame>());
  EXPECT_EQ(out.packets[2].Timestamp(), Timestamp(40));
  EXPECT_EQ(&out.packets[2].Get<ImageFrame>(), &c.Get<ImageFrame>());
  // Each frame that sends nothing settles OUTPUT's bound past its timestamp.
  for (int64_t t : {2, 20, 50}) EXPECT_TRUE(has_bound(out, t)) << t;
  // 1, 10 and 40 carry packets instead, and 5, 6 and 30 are image arrivals without a clock frame,
  // which must not settle the output.
  for (int64_t t : {1, 5, 6, 10, 30, 40}) EXPECT_FALSE(has_bound(out, t)) << t;
}

TEST(VelmoraImageStreamingCalculatorTest, ImageBeforeTheFirstFrameMeansNoPlaceholder) {
  Packet a = image(1);
  const auto out = test::run_steps(kImageStreamingNode, {{"INPUT", a}, {"CLOCK", frame(3)}, {"CLOCK", frame(4)}});
  ASSERT_EQ(out.packets.size(), 1u);
  EXPECT_EQ(out.packets[0].Timestamp(), Timestamp(3));
  EXPECT_EQ(&out.packets[0].Get<ImageFrame>(), &a.Get<ImageFrame>());
  EXPECT_TRUE(has_bound(out, 4));
}

TEST(VelmoraImageStreamingCalculatorTest, ImageAndFrameOfOneTimestamp) {
  // Whether the two reach the node in one call or one after the other, the
  // image goes out at the frame's timestamp (repeated: the split is up to the
  // scheduler).
  for (int round = 0; round < 20; ++round) {
    CalculatorRunner runner(kImageStreamingNode);
    Packet a = image(7);
    // The packets go in after the start, so the node may run between the two at 7. The frame at 8
    // must add nothing, which the count of one packet checks.
    ASSERT_TRUE(runner.StartRun().ok());
    ASSERT_TRUE(runner.AddPacket("INPUT", a).ok());
    ASSERT_TRUE(runner.AddPacket("CLOCK", frame(7)).ok());
    ASSERT_TRUE(runner.AddPacket("CLOCK", frame(8)).ok());
    ASSERT_TRUE(runner.Finish().ok());
    const auto& out = runner.Outputs().Tag("OUTPUT");
    ASSERT_EQ(out.packets.size(), 1u);
    EXPECT_EQ(out.packets[0].Timestamp(), Timestamp(7));
    EXPECT_EQ(&out.packets[0].Get<ImageFrame>(), &a.Get<ImageFrame>());
  }
}

TEST(VelmoraImageStreamingCalculatorTest, ContractNamesTheMissingPort) {
  const struct {
    const char* node;
    const char* text;
  } cases[] = {
      {"calculator: \"VelmoraImageStreamingCalculator\" input_stream: \"INPUT:i\" output_stream: \"OUTPUT:o\"",
       "clock(cc).IsConnected()"},
      {"calculator: \"VelmoraImageStreamingCalculator\" input_stream: \"CLOCK:f\" output_stream: \"OUTPUT:o\"",
       "input(cc).IsConnected()"},
      {"calculator: \"VelmoraImageStreamingCalculator\" input_stream: \"CLOCK:f\" input_stream: \"INPUT:i\"",
       "output(cc).IsConnected()"},
  };
  // Each node text leaves out one port, and the run must fail with the condition on that port in
  // its message.
  for (const auto& c : cases) {
    CalculatorRunner runner(c.node);
    const absl::Status status = runner.Run();
    EXPECT_EQ(status.code(), absl::StatusCode::kInternal) << status;
    EXPECT_NE(status.message().find(c.text), std::string::npos) << status;
  }
}

}  // namespace
}  // namespace velmora
