/*
 * Runs VpUpsampleCalculator as a single node in a CalculatorRunner and checks the frames or the
 * status that come out. A test builds the node config as text with upsample_node, feeds it
 * generated frames through test::run_node, and for enlarged frames compares the output with a
 * direct libyuv call on the same input. Pixels are compared as packed bytes, so row padding can
 * neither hide nor cause a difference. The tests share no state, and each runner serves a single
 * run.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <libyuv/scale.h>
#include <libyuv/scale_rgb.h>

#include <string>

#include "calculators/trv_vp/tests/test_frames.h"
#include "deps/mediapipe/framework/calculator_runner.h"
#include "deps/mediapipe/testing/expect_fatal.h"

namespace trv::vp {
namespace {

using mediapipe::CalculatorRunner;
using mediapipe::ImageFormat;
using mediapipe::ImageFrame;
using mediapipe::Packet;
using mediapipe::Timestamp;
using test::frame_packet;
using test::size_packet;
using ::testing::HasSubstr;

// The options go into the VpDownsampleCalculatorOptions extension. SIZE is declared only on
// request, so the tests that leave it out also show that the node runs with IMAGE alone.
std::string upsample_node(const std::string& options, bool size = false) {
  return std::string("calculator: \"VpUpsampleCalculator\" input_stream: \"IMAGE:in\" ") +
         (size ? "input_stream: \"SIZE:size\" " : "") +
         "output_stream: \"IMAGE:out\" options { [mediapipe.VpDownsampleCalculatorOptions.ext] { " + options + " } }";
}
// The target is larger than the 256x144 and 250x140 frames used with it, so those get enlarged,
// while a 640 wide frame already fills its width.
const char kGray640[] = "output_width: 640 output_height: 360 scale_mode: STRETCH format: gray";

std::vector<uint8_t> scaled_plane(const ImageFrame& src, int w, int h) {
  // ScalePlane is told a source stride equal to the width, which holds only after the row padding
  // has been dropped. One byte per pixel is assumed, so pass gray frames only.
  std::vector<uint8_t> packed = test::packed_bytes(src);
  std::vector<uint8_t> out(static_cast<size_t>(w) * h);
  libyuv::ScalePlane(packed.data(), src.Width(), src.Width(), src.Height(), out.data(), w, w, h,
                     libyuv::kFilterBilinear);
  return out;
}

TEST(VpUpsampleCalculatorTest, EnlargesTheMaskAndFollowsSize) {
  CalculatorRunner runner(upsample_node(kGray640, true));
  Packet m1 = frame_packet(ImageFormat::GRAY8, 256, 144, 1);
  // No SIZE packet comes with timestamp 1, so that frame takes its size from the options. The SIZE
  // at 2 applies to the frame of the same timestamp and stays in force at 3, where none is sent.
  ASSERT_TRUE(test::run_node(runner, {{"IMAGE", m1},
                                      {"IMAGE", frame_packet(ImageFormat::GRAY8, 256, 144, 2)},
                                      {"SIZE", size_packet(1280, 720, 2)},
                                      {"IMAGE", frame_packet(ImageFormat::GRAY8, 256, 144, 3)}})
                  .ok());
  const auto& out = runner.Outputs().Tag("IMAGE").packets;
  ASSERT_EQ(out.size(), 3u);
  const int expected_width[] = {640, 1280, 1280};
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(out[i].Timestamp(), Timestamp(i + 1));
    EXPECT_EQ(out[i].Get<ImageFrame>().Format(), ImageFormat::GRAY8);
    EXPECT_EQ(out[i].Get<ImageFrame>().Width(), expected_width[i]);
    // Both targets are 16:9, so 640 * 9 / 16 gives 360 and 1280 * 9 / 16 gives 720.
    EXPECT_EQ(out[i].Get<ImageFrame>().Height(), expected_width[i] * 9 / 16);
  }
  EXPECT_EQ(test::packed_bytes(out[0].Get<ImageFrame>()), scaled_plane(m1.Get<ImageFrame>(), 640, 360));
}

TEST(VpUpsampleCalculatorTest, RgbPathEqualsLibyuvBilinear) {
  CalculatorRunner runner(upsample_node("output_width: 640 output_height: 360 scale_mode: STRETCH format: rgb"));
  Packet in = frame_packet(ImageFormat::SRGB, 250, 140, 1);
  ASSERT_TRUE(test::run_node(runner, {{"IMAGE", in}}).ok());
  ASSERT_EQ(runner.Outputs().Tag("IMAGE").packets.size(), 1u);
  const ImageFrame& out = runner.Outputs().Tag("IMAGE").packets[0].Get<ImageFrame>();
  EXPECT_EQ(out.Format(), ImageFormat::SRGB);
  std::vector<uint8_t> packed = test::packed_bytes(in.Get<ImageFrame>());
  std::vector<uint8_t> expected(640 * 360 * 3);
  // Strides are in bytes, three per pixel: 250 * 3 = 750 for the packed source and 640 * 3 = 1920
  // for the result.
  libyuv::RGBScale(packed.data(), 750, 250, 140, expected.data(), 1920, 640, 360, libyuv::kFilterBilinear);
  EXPECT_EQ(test::packed_bytes(out), expected);
}

TEST(VpUpsampleCalculatorTest, PaddedTargetRowsHoldTheEnlargedMask) {
  CalculatorRunner runner(upsample_node("output_width: 360 output_height: 200 scale_mode: STRETCH format: gray"));
  Packet in = frame_packet(ImageFormat::GRAY8, 256, 144, 1);
  ASSERT_TRUE(test::run_node(runner, {{"IMAGE", in}}).ok());
  const ImageFrame& out = runner.Outputs().Tag("IMAGE").packets.at(0).Get<ImageFrame>();
  // A row of 360 bytes is rounded up to 23 * 16 = 368, which leaves 8 bytes of padding. Writing
  // with a stride of 360 instead would move each following row 8 bytes further out of place.
  EXPECT_EQ(out.WidthStep(), 368);
  EXPECT_EQ(test::packed_bytes(out), scaled_plane(in.Get<ImageFrame>(), 360, 200));
}

TEST(VpUpsampleCalculatorTest, PaddedGrayInputLogsAndReadsPacked) {
  test::LogCapture logs;
  // A failed fatal check would normally end the process. This object collects the message instead,
  // so the run goes on and its output can still be compared.
  mediapipe::ScopedExpectFatal expect_fatal;
  CalculatorRunner runner(upsample_node(kGray640));
  Packet in = frame_packet(ImageFormat::GRAY8, 250, 140, 1);  // rows padded to 256
  ASSERT_FALSE(in.Get<ImageFrame>().IsContiguous());
  ASSERT_TRUE(test::run_node(runner, {{"IMAGE", in}}).ok());
  EXPECT_EQ(test::packed_bytes(runner.Outputs().Tag("IMAGE").packets.at(0).Get<ImageFrame>()),
            scaled_plane(in.Get<ImageFrame>(), 640, 360));
  bool found = false;
  for (const auto& r : logs.records()) {
    if (r.severity == mediapipe::FATAL && r.function == "trv::vp::VpUpsampleCalculator::ProcessGRAY" &&
        r.message == "Check failed: input_image->IsContiguous() == true ") {
      found = true;
    }
  }
  // The record is required only if the capture received any records. The message list below must
  // hold the failed check exactly once in either case.
  EXPECT_TRUE(found || logs.records().empty());
  EXPECT_EQ(expect_fatal.messages(),
            std::vector<std::string>{"Check failed: input_image->IsContiguous() == true "});
}

TEST(VpUpsampleCalculatorTest, FramesNotSmallerLeaveAsACopy) {
  for (const char* options : {kGray640, "output_width: 320 output_height: 180 scale_mode: STRETCH format: bgra"}) {
    SCOPED_TRACE(options);
    CalculatorRunner runner(upsample_node(options));
    // A width of 640 is not smaller than either target width, and that is enough for a copy
    // although 100 rows are fewer than 360 or 180. The bgra options pass here, while RefusalTable
    // expects them to be refused for a smaller frame.
    Packet in = frame_packet(ImageFormat::GRAY8, 640, 100, 4);
    if (std::string(options).find("320") != std::string::npos) in = frame_packet(ImageFormat::GRAY8, 640, 100, 4);
    ASSERT_TRUE(test::run_node(runner, {{"IMAGE", in}}).ok());
    const auto& out = runner.Outputs().Tag("IMAGE").packets;
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].Timestamp(), Timestamp(4));
    // The node must emit a payload of its own with equal pixels, not forward the input packet.
    EXPECT_FALSE(out[0].SharesPayloadWith(in));
    EXPECT_EQ(test::packed_bytes(out[0].Get<ImageFrame>()), test::packed_bytes(in.Get<ImageFrame>()));
  }
}

TEST(VpUpsampleCalculatorTest, RefusalTable) {
  struct Case {
    const char* what;
    std::string options;
    // Format of the frame that is sent, set apart from the format in the options so that a row can
    // pair two that disagree.
    ImageFormat::Format format;
    std::string text;
  };
  const Case cases[] = {
      {"no scale_mode", "output_width: 640 output_height: 360 format: gray", ImageFormat::GRAY8, "No such scale_mode "},
      {"I420", "output_width: 640 output_height: 360 scale_mode: STRETCH format: I420", ImageFormat::GRAY8,
       "I420 format not supported yet!"},
      {"no format", "output_width: 640 output_height: 360 scale_mode: STRETCH", ImageFormat::GRAY8,
       "I420 format not supported yet!"},
      {"bgra", "output_width: 640 output_height: 360 scale_mode: STRETCH format: bgra", ImageFormat::SBGRA,
       "Image format not supported! Supported are: RGB/GRAY"},
      {"rgb options, gray frame", "output_width: 640 output_height: 360 scale_mode: STRETCH format: rgb",
       ImageFormat::GRAY8, "Image format not supported! Supported are: RGB/GRAY"},
      {"gray options, rgb frame", kGray640, ImageFormat::SRGB, "Image format not supported! Supported are: RGB/GRAY"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    CalculatorRunner runner(upsample_node(c.options));
    // At 256x144 the frame is smaller than the 640x360 target, so it cannot leave as a plain copy
    // before the options and formats are judged. Leaving out the format gives the same message as
    // asking for I420.
    absl::Status status = test::run_node(runner, {{"IMAGE", frame_packet(c.format, 256, 144, 1)}});
    EXPECT_EQ(status.code(), absl::StatusCode::kInvalidArgument) << status;
    EXPECT_THAT(std::string(status.message()), HasSubstr(c.text));
    EXPECT_TRUE(runner.Outputs().Tag("IMAGE").packets.empty());
  }
}

}  // namespace
}  // namespace trv::vp
