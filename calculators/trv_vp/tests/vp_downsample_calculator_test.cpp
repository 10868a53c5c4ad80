/*
 * Runs one-node graphs built from text around VpDownsampleCalculator and checks the packets,
 * status codes and vidmill calls that come out. downsample_node writes the node, test::run_node
 * feeds it, and frame_of lets a check read pixels from either kind of output packet. Scaled pixels
 * are compared byte for byte with what libyuv's box filter gives for the same source, so the
 * expected values are computed and not stored. The tables cover frames that pass through unscaled
 * and input that is refused, and the last tests cover a failing scaler and missing ports.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <libyuv/scale.h>
#include <libyuv/scale_argb.h>

#include <string>

#include "calculators/trv_vp/tests/test_frames.h"
#include "deps/mediapipe/framework/calculator_runner.h"
#include "deps/mediapipe/framework/formats/image.h"
#include "hostlibs/vidmill/testing/recorder.h"
#include "hostlibs/vidmill/vidmill.h"

namespace trv::vp {
namespace {

using mediapipe::CalculatorRunner;
using mediapipe::Image;
using mediapipe::ImageFormat;
using mediapipe::ImageFrame;
using mediapipe::Packet;
using mediapipe::Timestamp;
using test::frame_packet;
using test::size_packet;
using ::testing::HasSubstr;

// The tag chooses the kind of packet a port carries, while the stream names in, out and size stay
// fixed, so a test only varies tags and options. The options text is pasted into the node as it is
// and must be valid text format. Without size the SIZE port is left unconnected.
std::string downsample_node(const std::string& in, const std::string& out, const std::string& options,
                            bool size = false) {
  return "calculator: \"VpDownsampleCalculator\" input_stream: \"" + in + ":in\" " +
         (size ? "input_stream: \"SIZE:size\" " : "") + "output_stream: \"" + out +
         ":out\" options { [mediapipe.VpDownsampleCalculatorOptions.ext] { " + options + " } }";
}
// From a 320 x 180 source this is a factor of 0.8 in both dimensions (320 * 0.8 = 256, 180 * 0.8 =
// 144), so output pixels do not line up with whole source pixels.
const char kStretch256[] = "output_width: 256 output_height: 144 scale_mode: STRETCH";

// Asks for Image first and falls back to ImageFrame, whose Get aborts on a packet of another type.
// The reference points into the packet's own frame, so the packet must outlive it.
const ImageFrame& frame_of(const Packet& p) {
  if (p.ValidateAsType<Image>().ok()) return *p.Get<Image>().GetImageFrameSharedPtr();
  return p.Get<ImageFrame>();
}

TEST(VpDownsampleCalculatorTest, ShrinksBgraIntoAnImageLikeLibyuvBox) {
  CalculatorRunner runner(downsample_node("IMAGE_FRAME", "IMAGE", kStretch256));
  Packet in = frame_packet(ImageFormat::SBGRA, 320, 180, 7);
  ASSERT_TRUE(test::run_node(runner, {{"IMAGE_FRAME", in}}).ok());
  const auto& out = runner.Outputs().Tag("IMAGE").packets;
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].Timestamp(), Timestamp(7));
  const ImageFrame& frame = frame_of(out[0]);
  EXPECT_EQ(frame.Format(), ImageFormat::SBGRA);
  EXPECT_EQ(frame.Width(), 256);
  EXPECT_EQ(frame.Height(), 144);
  const ImageFrame& src = in.Get<ImageFrame>();
  // 256 * 144 * 4 = 147456 bytes with no row padding, the form packed_bytes gives for the output,
  // so the two vectors can be compared directly.
  std::vector<uint8_t> expected(256 * 144 * 4);
  // The source is read by its own WidthStep, while the destination step of 1024 is exactly 256 *
  // 4.
  libyuv::ARGBScale(src.PixelData(), src.WidthStep(), 320, 180, expected.data(), 1024, 256, 144, libyuv::kFilterBox);
  EXPECT_EQ(test::packed_bytes(frame), expected);
}

// Frames not larger than the target in both dimensions, or while no target is
// known, leave with the input's data; the output's kind decides the packet.
TEST(VpDownsampleCalculatorTest, PassThroughTable) {
  struct Case {
    const char* what;
    std::string in_tag, out_tag, options;
    int width, height;
  };
  // A frame has to exceed the target in both dimensions to be scaled: 640 x 100 is wider than 320
  // but lower than 180, so it passes. Without an output size there is no target, and even 640 x
  // 360 passes. The SRGBA frame of exactly the target size passes too, although RefusalTable shows
  // the same format refused once it has to be scaled.
  const Case cases[] = {
      {"exact size", "IMAGE_FRAME", "IMAGE_FRAME", "output_width: 320 output_height: 180 scale_mode: STRETCH", 320, 180},
      {"larger in width only", "IMAGE_FRAME", "IMAGE_FRAME", "output_width: 320 output_height: 180 scale_mode: STRETCH", 640, 100},
      {"image to image", "IMAGE", "IMAGE", "output_width: 320 output_height: 180 scale_mode: STRETCH", 320, 100},
      {"zero target", "IMAGE_FRAME", "IMAGE_FRAME", "scale_mode: STRETCH", 640, 360},
      {"frame in, image out", "IMAGE_FRAME", "IMAGE", "output_width: 320 output_height: 180 scale_mode: STRETCH", 100, 100},
      {"image in, frame out", "IMAGE", "IMAGE_FRAME", "output_width: 320 output_height: 180 scale_mode: STRETCH", 100, 100},
      {"unsupported format not larger", "IMAGE_FRAME", "IMAGE_FRAME", "output_width: 320 output_height: 180 scale_mode: STRETCH", 320, 180},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    CalculatorRunner runner(downsample_node(c.in_tag, c.out_tag, c.options));
    // The case's description also picks its format: one that contains "unsupported" gets SRGBA.
    // Rewording a description can therefore change what the case tests.
    const ImageFormat::Format format =
        std::string(c.what).find("unsupported") != std::string::npos ? ImageFormat::SRGBA : ImageFormat::SBGRA;
    Packet in = frame_packet(format, c.width, c.height, 3);
    // frame_packet makes an ImageFrame packet, so an IMAGE port needs the frame wrapped anew, at
    // the same timestamp 3 that is checked below.
    if (c.in_tag == "IMAGE") {
      in = mediapipe::MakePacket<Image>(std::shared_ptr<ImageFrame>(test::make_frame(format, c.width, c.height)))
               .At(Timestamp(3));
    }
    ASSERT_TRUE(test::run_node(runner, {{c.in_tag, in}}).ok());
    const auto& out = runner.Outputs().Tag(c.out_tag).packets;
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].Timestamp(), Timestamp(3));
    if (c.in_tag == c.out_tag) {
      // Equal pixels would not be enough here: the output has to hold the very same payload object
      // as the input.
      EXPECT_TRUE(out[0].SharesPayloadWith(in));
    } else {
      // Another kind of packet, but the same pixels: nothing was copied.
      EXPECT_EQ(frame_of(out[0]).PixelData(), frame_of(in).PixelData());
      EXPECT_EQ(frame_of(out[0]).Width(), c.width);
    }
  }
}

// A YCBCR420P frame holds the three I420 planes one after the other, so its height is 1.5 times
// the picture's: 1280 x 1080 stands for 1280 x 720, and the SIZE of 640 x 540 for 640 x 360. The
// second frame has no SIZE packet of its own and must still come out at 640 x 540.
TEST(VpDownsampleCalculatorTest, I420FrameFollowsSizeAndRemembersIt) {
  CalculatorRunner runner(downsample_node("IMAGE_FRAME", "IMAGE_FRAME", "scale_mode: STRETCH", true));
  Packet first = frame_packet(ImageFormat::YCBCR420P, 1280, 1080, 1);
  ASSERT_TRUE(test::run_node(runner, {{"IMAGE_FRAME", first},
                                      {"SIZE", size_packet(640, 540, 1)},
                                      {"IMAGE_FRAME", frame_packet(ImageFormat::YCBCR420P, 1280, 1080, 2)}})
                  .ok());
  const auto& out = runner.Outputs().Tag("IMAGE_FRAME").packets;
  ASSERT_EQ(out.size(), 2u);
  for (const Packet& p : out) {
    EXPECT_EQ(p.Get<ImageFrame>().Format(), ImageFormat::YCBCR420P);
    EXPECT_EQ(p.Get<ImageFrame>().Width(), 640);
    EXPECT_EQ(p.Get<ImageFrame>().Height(), 540);
  }
  EXPECT_EQ(out[1].Timestamp(), Timestamp(2));
  const uint8_t* s = first.Get<ImageFrame>().PixelData();
  std::vector<uint8_t> expected(640 * 540);
  uint8_t* d = expected.data();
  // Plane offsets follow from the plane sizes. In the source Y takes 1280 * 720 = 921600 bytes and
  // U a quarter of that, so V starts at 921600 * 5 / 4 = 1152000. In the target the planes start
  // at 0, 230400 and 288000, and end at 345600 = 640 * 540.
  libyuv::I420Scale(s, 1280, s + 1280 * 720, 640, s + 1280 * 720 * 5 / 4, 640, 1280, 720, d, 640, d + 640 * 360, 320,
                    d + 640 * 360 * 5 / 4, 320, 640, 360, libyuv::kFilterBox);
  EXPECT_EQ(test::packed_bytes(out[0].Get<ImageFrame>()), expected);
}

TEST(VpDownsampleCalculatorTest, PaddedRowsScaleLikePackedOnes) {
  // 854 x 3 = 2562 bytes a row, padded to 2576.
  auto padded = test::make_frame(ImageFormat::SRGB, 854, 480);
  ASSERT_EQ(padded->WidthStep(), 2576);
  std::vector<uint8_t> packed = test::packed_bytes(*padded);
  // This frame only borrows the vector's bytes, and its deleter does nothing, so the vector must
  // stay alive and must not be resized while the frame is in use.
  auto packed_frame = std::make_unique<ImageFrame>(ImageFormat::SRGB, 854, 480, 854 * 3, packed.data(), [](uint8_t*) {});

  std::vector<uint8_t> results[2];
  int i = 0;
  for (ImageFrame* f : {padded.get(), packed_frame.get()}) {
    CalculatorRunner runner(
        downsample_node("IMAGE_FRAME", "IMAGE_FRAME", "output_width: 427 output_height: 240 scale_mode: STRETCH"));
    auto copy = std::make_unique<ImageFrame>();
    copy->CopyFrom(*f, 1);
    ASSERT_TRUE(test::run_node(runner, {{"IMAGE_FRAME", mediapipe::Adopt(copy.release()).At(Timestamp(1))}}).ok());
    ASSERT_EQ(runner.Outputs().Tag("IMAGE_FRAME").packets.size(), 1u);
    results[i++] = test::packed_bytes(runner.Outputs().Tag("IMAGE_FRAME").packets[0].Get<ImageFrame>());
  }
  EXPECT_EQ(results[0], results[1]);
}

TEST(VpDownsampleCalculatorTest, RefusalTable) {
  struct Case {
    const char* what;
    std::string options;
    ImageFormat::Format format;
    int width, height;
    absl::StatusCode code;
    std::string text;
  };
  // The case without a scale_mode uses a 100 x 100 frame, which would pass through under a valid
  // mode, so the mode is refused whatever the frame's size. For I420 the good frame would be 320 x
  // 270 (180 * 1.5); the cases break the even width, the 1.5 ratio (271 rows) and the even target
  // width (255) one at a time.
  const Case cases[] = {
      {"FIT", "output_width: 256 output_height: 144 scale_mode: FIT", ImageFormat::SBGRA, 320, 180,
       absl::StatusCode::kInvalidArgument, "No such scale_mode "},
      {"no scale_mode", "output_width: 256 output_height: 144", ImageFormat::SBGRA, 100, 100,
       absl::StatusCode::kInvalidArgument, "No such scale_mode "},
      {"SRGBA larger", kStretch256, ImageFormat::SRGBA, 320, 180, absl::StatusCode::kInvalidArgument,
       "Image format not supported! Supported are: rgb/I420/gray"},
      {"odd I420 width", kStretch256, ImageFormat::YCBCR420P, 321, 270, absl::StatusCode::kInvalidArgument, "I420"},
      {"I420 height not 1.5 h", kStretch256, ImageFormat::YCBCR420P, 320, 271, absl::StatusCode::kInvalidArgument,
       "I420"},
      {"odd I420 target", "output_width: 255 output_height: 144 scale_mode: STRETCH", ImageFormat::YCBCR420P, 320, 270,
       absl::StatusCode::kInvalidArgument, "I420"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    CalculatorRunner runner(downsample_node("IMAGE_FRAME", "IMAGE_FRAME", c.options));
    absl::Status status = test::run_node(runner, {{"IMAGE_FRAME", frame_packet(c.format, c.width, c.height, 1)}});
    EXPECT_EQ(status.code(), c.code) << status;
    EXPECT_THAT(std::string(status.message()), HasSubstr(c.text));
    EXPECT_TRUE(runner.Outputs().Tag("IMAGE_FRAME").packets.empty());
  }
}

TEST(VpDownsampleCalculatorTest, FailingScalerStopsWithTheCallsText) {
  vidmill::testing::ScopedVidmillTesting seam;
  vidmill::testing::fail_method(VP_METHOD_DOWNSAMPLE, 9);
  CalculatorRunner runner(downsample_node("IMAGE_FRAME", "IMAGE_FRAME", kStretch256));
  absl::Status status = test::run_node(runner, {{"IMAGE_FRAME", frame_packet(ImageFormat::SBGRA, 320, 180, 1)}});
  EXPECT_EQ(status.code(), absl::StatusCode::kInternal);
  // The message quotes the checked expression itself, so renaming a variable in that expression
  // changes the text expected here.
  EXPECT_THAT(std::string(status.message()),
              HasSubstr("pVidmill_->Process(VP_METHOD_DOWNSAMPLE, psrcPic, pdstPic) == VP_RET_SUCCESS"));
  EXPECT_TRUE(runner.Outputs().Tag("IMAGE_FRAME").packets.empty());

  // Construction and Open prepared the method as the graph expects.
  bool saw_callback = false, saw_box = false;
  // The calls are taken while the seam is still in scope. Both parameters must have been set at
  // some point, in whichever order, even though the scaling itself failed.
  for (const auto& call : vidmill::testing::take_calls()) {
    if (call.op == vidmill::testing::Call::Op::kSetParam && call.param_id == VP_PARAM_CALLBACK) saw_callback = true;
    if (call.op == vidmill::testing::Call::Op::kSetParam && call.param_id == VP_PARAM_FILTER_BOX) saw_box = true;
  }
  EXPECT_TRUE(saw_callback);
  EXPECT_TRUE(saw_box);
}

// SIZE alone does not count as an input, nor does a node without an output port pass. Either tag
// of a pair would satisfy the condition quoted in the message.
TEST(VpDownsampleCalculatorTest, ContractNeedsAnInputAndAnOutput) {
  CalculatorRunner no_input("calculator: \"VpDownsampleCalculator\" input_stream: \"SIZE:s\" output_stream: \"IMAGE:o\"");
  absl::Status status = no_input.Run();
  EXPECT_THAT(std::string(status.message()), HasSubstr("k_input(cc).IsConnected() || k_input_frame(cc).IsConnected()"));
  CalculatorRunner no_output("calculator: \"VpDownsampleCalculator\" input_stream: \"IMAGE:i\"");
  status = no_output.Run();
  EXPECT_THAT(std::string(status.message()),
              HasSubstr("k_output(cc).IsConnected() || k_output_frame(cc).IsConnected()"));
}

}  // namespace
}  // namespace trv::vp
