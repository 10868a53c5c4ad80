/*
 * Checks a node that converts frames between I420 and BGRA, and passes them on untouched when it
 * has no conversion to do. Each test builds the node's text configuration, runs packets through it
 * and looks at the payload, shape or status that comes back. An I420 picture of height h travels
 * as a one-channel frame of height 1.5 h, so frame heights in the tests change with the format.
 * The output format may come from the options or, if they leave it open, from a text packet.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <libyuv/convert_argb.h>

#include <string>

#include "calculators/trv_vp/tests/test_frames.h"
#include "deps/mediapipe/framework/calculator_runner.h"

namespace trv::vp {
namespace {

using mediapipe::CalculatorRunner;
using mediapipe::ImageFormat;
using mediapipe::ImageFrame;
using mediapipe::Packet;
using mediapipe::Timestamp;
using test::frame_packet;
using ::testing::HasSubstr;

// The options string is pasted in as proto text, so it must be valid field syntax; empty means all
// defaults. The FORMAT input is connected only on request, which also shows that the node runs
// without it.
std::string convert_node(const std::string& options, bool format = false) {
  return std::string("calculator: \"VpColorspaceConvertCalculator\" input_stream: \"IMAGE:in\" ") +
         (format ? "input_stream: \"FORMAT:format\" " : "") +
         "output_stream: \"IMAGE:out\" options { [mediapipe.VpColorspaceConvertCalculatorOptions.ext] { " + options +
         " } }";
}
Packet text(const std::string& s, int64_t ts) { return mediapipe::MakePacket<std::string>(s).At(Timestamp(ts)); }

TEST(VpColorspaceConvertCalculatorTest, EmptyOptionsPassTheSamePacket) {
  CalculatorRunner runner(convert_node(""));
  Packet a = frame_packet(ImageFormat::SBGRA, 64, 32, 1), b = frame_packet(ImageFormat::SBGRA, 64, 32, 2);
  ASSERT_TRUE(test::run_node(runner, {{"IMAGE", a}, {"IMAGE", b}}).ok());
  const auto& out = runner.Outputs().Tag("IMAGE").packets;
  ASSERT_EQ(out.size(), 2u);
  // Sharing the payload is stronger than equal bytes: the node must forward the packet itself, not
  // a copy.
  EXPECT_TRUE(out[0].SharesPayloadWith(a));
  EXPECT_TRUE(out[1].SharesPayloadWith(b));
}

TEST(VpColorspaceConvertCalculatorTest, I420ToBgraEqualsLibyuv) {
  CalculatorRunner runner(convert_node("format_in: I420 format_out: bgra"));
  // Frame height 1080 stands for a 720-line picture, since 720 * 3 / 2 = 1080.
  Packet in = frame_packet(ImageFormat::YCBCR420P, 1280, 1080, 5);
  ASSERT_TRUE(test::run_node(runner, {{"IMAGE", in}}).ok());
  const auto& out = runner.Outputs().Tag("IMAGE").packets;
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].Timestamp(), Timestamp(5));
  const ImageFrame& f = out[0].Get<ImageFrame>();
  EXPECT_EQ(f.Format(), ImageFormat::SBGRA);
  EXPECT_EQ(f.Width(), 1280);
  EXPECT_EQ(f.Height(), 720);
  const uint8_t* s = in.Get<ImageFrame>().PixelData();
  std::vector<uint8_t> expected(1280 * 720 * 4);
  // U starts after 1280 * 720 = 921600 bytes and V a quarter of that later, at 1152000. Chroma
  // rows are 640 bytes and output rows 1280 * 4 = 5120. What libyuv calls ARGB lies in memory as
  // B, G, R, A, so it matches SBGRA.
  libyuv::I420ToARGB(s, 1280, s + 1280 * 720, 640, s + 1280 * 720 * 5 / 4, 640, expected.data(), 5120, 1280, 720);
  EXPECT_EQ(test::packed_bytes(f), expected);
}

TEST(VpColorspaceConvertCalculatorTest, BgraToI420KeepsTheConventionBothWays) {
  // 250 x 4 bytes a row is padded to 1008: the converter reads it packed.
  CalculatorRunner to_i420(convert_node("format_in: bgra format_out: I420"));
  Packet in = frame_packet(ImageFormat::SBGRA, 250, 140, 1);
  ASSERT_TRUE(test::run_node(to_i420, {{"IMAGE", in}}).ok());
  const Packet i420 = to_i420.Outputs().Tag("IMAGE").packets.at(0);
  EXPECT_EQ(i420.Get<ImageFrame>().Format(), ImageFormat::YCBCR420P);
  EXPECT_EQ(i420.Get<ImageFrame>().Width(), 250);
  // The 140-line picture becomes a frame of 140 * 3 / 2 = 210 lines, and the way back must undo
  // exactly that.
  EXPECT_EQ(i420.Get<ImageFrame>().Height(), 210);

  CalculatorRunner back(convert_node("format_in: I420 format_out: bgra"));
  ASSERT_TRUE(test::run_node(back, {{"IMAGE", i420}}).ok());
  const ImageFrame& round = back.Outputs().Tag("IMAGE").packets.at(0).Get<ImageFrame>();
  EXPECT_EQ(round.Width(), 250);
  EXPECT_EQ(round.Height(), 140);
  // The pattern is smooth: colour survives the 4:2:0 round trip closely.
  std::vector<uint8_t> a = test::packed_bytes(in.Get<ImageFrame>()), b = test::packed_bytes(round);
  int worst = 0;
  for (size_t i = 0; i < a.size(); ++i) {
    // Every fourth byte is alpha, which I420 cannot carry, so it is left out of the comparison.
    if (i % 4 != 3) worst = std::max(worst, std::abs(a[i] - b[i]));
  }
  EXPECT_LE(worst, 8);
}

TEST(VpColorspaceConvertCalculatorTest, FormatPacketFillsAnUnknownOutputOnce) {
  // Only the input format is set, so the first frame has no known target and stays I420. The text
  // at t = 2 fixes the target as bgra for the frame of the same timestamp; the later rgb must not
  // replace it, or the third frame would differ.
  CalculatorRunner runner(convert_node("format_in: I420", true));
  ASSERT_TRUE(test::run_node(runner, {{"IMAGE", frame_packet(ImageFormat::YCBCR420P, 64, 48, 1)},
                                      {"FORMAT", text("bgra", 2)},
                                      {"IMAGE", frame_packet(ImageFormat::YCBCR420P, 64, 48, 2)},
                                      {"FORMAT", text("rgb", 3)},
                                      {"IMAGE", frame_packet(ImageFormat::YCBCR420P, 64, 48, 3)}})
                  .ok());
  const auto& out = runner.Outputs().Tag("IMAGE").packets;
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(out[0].Get<ImageFrame>().Format(), ImageFormat::YCBCR420P);
  EXPECT_EQ(out[1].Get<ImageFrame>().Format(), ImageFormat::SBGRA);
  EXPECT_EQ(out[2].Get<ImageFrame>().Format(), ImageFormat::SBGRA);
}

TEST(VpColorspaceConvertCalculatorTest, WrongCaseAndLoneFormatPacketsChangeNothing) {
  CalculatorRunner runner(convert_node("format_in: I420", true));
  Packet in = frame_packet(ImageFormat::YCBCR420P, 64, 48, 1);
  // Format names are case-sensitive, so BGRA at t = 1 leaves the target unknown and the image
  // passes through. The valid name at t = 2 has no image beside it and must not produce an output.
  ASSERT_TRUE(test::run_node(runner, {{"FORMAT", text("BGRA", 1)}, {"IMAGE", in}, {"FORMAT", text("bgra", 2)}}).ok());
  const auto& out = runner.Outputs().Tag("IMAGE").packets;
  ASSERT_EQ(out.size(), 1u);
  EXPECT_TRUE(out[0].SharesPayloadWith(in));
}

TEST(VpColorspaceConvertCalculatorTest, RefusalTable) {
  struct Case {
    const char* what;
    std::string options;
    ImageFormat::Format format;
    int width, height;
    std::string text;
  };
  // The first two rows ask for unsupported pairs, the next two send a frame that contradicts the
  // declared input, and the last three break size rules. Height 47 fails as I420 because it is not
  // a multiple of 3, and as BGRA because 4:2:0 chroma needs even sizes.
  const Case cases[] = {
      {"bgra to rgb", "format_in: bgra format_out: rgb", ImageFormat::SBGRA, 64, 48, "format conversion not supported"},
      {"I420 to bgr", "format_in: I420 format_out: bgr", ImageFormat::YCBCR420P, 64, 48,
       "format conversion not supported"},
      {"gray frame claimed rgb", "format_in: rgb format_out: I420", ImageFormat::GRAY8, 64, 48,
       "format conversion not supported"},
      {"rgb frame claimed bgra", "format_in: bgra format_out: I420", ImageFormat::SRGB, 64, 48,
       "format conversion not supported"},
      {"odd I420 width", "format_in: I420 format_out: bgra", ImageFormat::YCBCR420P, 63, 48, "I420"},
      {"I420 height not 1.5 h", "format_in: I420 format_out: bgra", ImageFormat::YCBCR420P, 64, 47, "I420"},
      {"odd size to I420", "format_in: bgra format_out: I420", ImageFormat::SBGRA, 64, 47, "even"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    CalculatorRunner runner(convert_node(c.options));
    absl::Status status = test::run_node(runner, {{"IMAGE", frame_packet(c.format, c.width, c.height, 1)}});
    EXPECT_EQ(status.code(), absl::StatusCode::kInvalidArgument) << status;
    EXPECT_THAT(std::string(status.message()), HasSubstr(c.text));
    // A refused frame must not leave a partial result behind, so the output is checked as well as
    // the status.
    EXPECT_TRUE(runner.Outputs().Tag("IMAGE").packets.empty());
  }
}

TEST(VpColorspaceConvertCalculatorTest, EmptyImagePacketGivesNothing) {
  CalculatorRunner runner(convert_node("format_in: I420 format_out: bgra", true));
  ASSERT_TRUE(runner.StartRun().ok());
  // Only the FORMAT stream gets a packet, so the node is driven at t = 1 with its image input
  // empty. It must finish with an OK status rather than read a missing frame.
  ASSERT_TRUE(runner.AddPacket("FORMAT", text("rgb", 1)).ok());
  ASSERT_TRUE(runner.Finish().ok());
  EXPECT_TRUE(runner.Outputs().Tag("IMAGE").packets.empty());
}

}  // namespace
}  // namespace trv::vp
