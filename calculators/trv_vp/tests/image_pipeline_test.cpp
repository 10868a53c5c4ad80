// The camera road of the main graph through the video-processing nodes.
#include <gtest/gtest.h>
#include <libyuv/convert_argb.h>
#include <libyuv/scale_argb.h>

#include <cstdlib>

#include "calculators/trv_vp/tests/test_frames.h"
#include "deps/mediapipe/framework/calculator_runner.h"
#include "deps/mediapipe/framework/formats/image.h"

namespace trv::vp {
namespace {

using mediapipe::GraphRunner;
using mediapipe::Image;
using mediapipe::ImageFormat;
using mediapipe::ImageFrame;
using mediapipe::Packet;
using mediapipe::Timestamp;

// The camera frame is scaled while still I420, to the size given by throttle_size, then converted
// to BGRA; that result is both an output and the source of the 256x144 model input. The mask takes
// a separate road through the upsampler, sharing no stream with the camera. Its options name a
// 640x360 target, which a SIZE packet can replace.
const char kGraph[] = R"pb(
  input_stream: "input_video"
  input_stream: "throttle_size"
  input_stream: "mask"
  input_stream: "mask_size"
  output_stream: "model_input"
  output_stream: "bgra_video"
  output_stream: "frame_mask"
  node {
    calculator: "VpDownsampleCalculator"
    name: "GlobalDownsample"
    input_stream: "IMAGE_FRAME:input_video"
    input_stream: "SIZE:throttle_size"
    output_stream: "IMAGE_FRAME:scaled_video"
    options { [mediapipe.VpDownsampleCalculatorOptions.ext] { scale_mode: STRETCH } }
  }
  node {
    calculator: "VpColorspaceConvertCalculator"
    name: "InputImageColorSpaceConverter"
    input_stream: "IMAGE:scaled_video"
    output_stream: "IMAGE:bgra_video"
    options { [mediapipe.VpColorspaceConvertCalculatorOptions.ext] { format_in: I420 format_out: bgra } }
  }
  node {
    calculator: "VpDownsampleCalculator"
    input_stream: "IMAGE_FRAME:bgra_video"
    output_stream: "IMAGE:model_input"
    options { [mediapipe.VpDownsampleCalculatorOptions.ext] { output_width: 256 output_height: 144 scale_mode: STRETCH } }
  }
  node {
    calculator: "VpUpsampleCalculator"
    input_stream: "IMAGE:mask"
    input_stream: "SIZE:mask_size"
    output_stream: "IMAGE:frame_mask"
    options { [mediapipe.VpDownsampleCalculatorOptions.ext] { output_width: 640 output_height: 360 scale_mode: STRETCH format: gray } }
  }
)pb";

TEST(ImagePipelineTest, CameraFrameAndMaskThroughTheGraph) {
  GraphRunner runner(kGraph);
  // An I420 frame counts its chroma rows in the height, so 1280x1080 carries a 1280x720 picture.
  // The throttle size below is given the same way: 640x540 stands for 640x360.
  Packet camera = test::frame_packet(ImageFormat::YCBCR420P, 1280, 1080, 1);
  ASSERT_TRUE(runner
                  .Run({{"input_video", {camera}},
                        {"throttle_size", {test::size_packet(640, 540, 1)}},
                        {"mask", {test::frame_packet(ImageFormat::GRAY8, 256, 144, 1),
                                  test::frame_packet(ImageFormat::GRAY8, 256, 144, 2)}},
                        {"mask_size", {test::size_packet(1280, 720, 2)}}})
                  .ok());

  const auto bgra = runner.Output("bgra_video").packets;
  ASSERT_EQ(bgra.size(), 1u);
  EXPECT_EQ(bgra[0].Get<ImageFrame>().Width(), 640);
  // The conversion leaves the I420 layout, so the height falls from 540 to 540 * 2 / 3 = 360.
  EXPECT_EQ(bgra[0].Get<ImageFrame>().Height(), 360);

  const auto model = runner.Output("model_input").packets;
  ASSERT_EQ(model.size(), 1u);
  EXPECT_EQ(model[0].Timestamp(), Timestamp(1));
  const ImageFrame& small = *model[0].Get<Image>().GetImageFrameSharedPtr();
  ASSERT_EQ(small.Format(), ImageFormat::SBGRA);
  ASSERT_EQ(small.Width(), 256);
  ASSERT_EQ(small.Height(), 144);

  // The direct road: the full frame to BGRA, then one box scaling.
  const uint8_t* s = camera.Get<ImageFrame>().PixelData();
  std::vector<uint8_t> full(1280 * 720 * 4), direct(256 * 144 * 4);
  // The planes follow one another: U starts after 1280 * 720 = 921600 bytes and V a quarter of
  // that later, at 1152000. Chroma rows are 640 bytes, half the width, and BGRA rows are 1280 * 4
  // = 5120.
  libyuv::I420ToARGB(s, 1280, s + 1280 * 720, 640, s + 1280 * 720 * 5 / 4, 640, full.data(), 5120, 1280, 720);
  libyuv::ARGBScale(full.data(), 5120, 1280, 720, direct.data(), 1024, 256, 144, libyuv::kFilterBox);
  // Compared with `direct` index by index, so the rows must be without padding here.
  const std::vector<uint8_t> ours = test::packed_bytes(small);
  long total = 0;
  int worst = 0;
  for (size_t i = 0; i < ours.size(); ++i) {
    // The bytes are promoted to int before subtracting, so the difference can be negative and does
    // not wrap.
    const int d = std::abs(ours[i] - direct[i]);
    total += d;
    worst = std::max(worst, d);
  }
  // The graph scales twice, with the colour conversion in between, while the direct road scales
  // once, so the bytes need not be equal. The mean bound catches a shift of the whole picture; the
  // bound on the worst byte catches local damage that the mean would hide.
  EXPECT_LE(static_cast<double>(total) / ours.size(), 3.0);
  EXPECT_LE(worst, 16);

  // The size packet comes with the second mask, at timestamp 2. The first mask therefore gets the
  // 640x360 of the options and the second gets 1280x720.
  const auto mask = runner.Output("frame_mask").packets;
  ASSERT_EQ(mask.size(), 2u);
  EXPECT_EQ(mask[0].Get<ImageFrame>().Width(), 640);
  EXPECT_EQ(mask[0].Get<ImageFrame>().Height(), 360);
  EXPECT_EQ(mask[1].Get<ImageFrame>().Width(), 1280);
  EXPECT_EQ(mask[1].Get<ImageFrame>().Height(), 720);
  EXPECT_EQ(mask[1].Get<ImageFrame>().Format(), ImageFormat::GRAY8);
}

}  // namespace
}  // namespace trv::vp
