// Frames through the upload node and FrameTexturePair::upload into real
// textures (OpenGL backend), read back byte for byte.
#include <gtest/gtest.h>

#include <vector>

#include "calculators/velmora/tests/texture_test_support.h"
#include "deps/mediapipe/framework/calculator_runner.h"

namespace velmora {
namespace {

using mediapipe::CalculatorRunner;
using mediapipe::ImageFormat;
using mediapipe::ImageFrame;

// Each test gets its own OpenGL renderer, since the recording backend used elsewhere cannot return
// pixels.
class UploadGlTest : public ::testing::TestWithParam<ImageFormat::Format> {
 protected:
  void SetUp() override { ASSERT_TRUE(test::init_renderer(bgfx::RendererType::OpenGL)); }
  void TearDown() override { bgfx::shutdown(); }
};

TEST_P(UploadGlTest, UploadedFrameReadsBackByteExact) {
  constexpr int kWidth = 40, kHeight = 24;
  CalculatorRunner runner(test::upload_node());
  // The packet is kept in a local so the source pixels stay alive and can be compared after the
  // readback.
  mediapipe::Packet in = test::frame_packet(test::make_frame(GetParam(), kWidth, kHeight, 3), 1);
  runner.MutableInputs()->Tag("INPUT_IMAGE").packets.push_back(in);
  ASSERT_TRUE(runner.Run().ok());
  ASSERT_EQ(runner.Outputs().Tag("OUTPUT_TEXTURE").packets.size(), 1u);
  FrameTexturePair& pair = test::pair_of(runner.Outputs().Tag("OUTPUT_TEXTURE").packets[0]);
  pair.upload();
  bgfx::frame();  // the referenced pixels must live until here

  const ImageFrame& frame = in.Get<ImageFrame>();
  // Comparing the whole buffer needs rows without padding: 40 pixels take 160 bytes per row in
  // SBGRA and 40 in GRAY8.
  std::vector<uint8_t> expected(frame.PixelData(), frame.PixelData() + frame.PixelDataSize());
  // The 0xCD fill keeps a readback that wrote nothing from passing as a black image.
  std::vector<uint8_t> got(expected.size(), 0xCD);
  const uint32_t ready = bgfx::readTexture(pair.texture->handle, got.data());
  // readTexture returns the frame number at which the data is there; the cap of four frames keeps
  // a stalled readback from hanging the test.
  for (int i = 0; i < 4 && bgfx::frame() < ready; ++i) continue;
  EXPECT_EQ(got, expected);
}

INSTANTIATE_TEST_SUITE_P(Formats, UploadGlTest, ::testing::Values(ImageFormat::SBGRA, ImageFormat::GRAY8),
                         [](const auto& info) { return info.param == ImageFormat::SBGRA ? "Sbgra" : "Gray8"; });

}  // namespace
}  // namespace velmora
