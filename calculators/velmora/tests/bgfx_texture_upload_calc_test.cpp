// BgfxTextureUploadCalculator through the runner, on the recording backend.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "calculators/velmora/tests/texture_test_support.h"
#include "deps/bgfx/testing/recorder.h"
#include "deps/mediapipe/framework/calculator_runner.h"
#include "deps/mediapipe/framework/port/logging.h"
#include "deps/mediapipe/testing/log_capture.h"

namespace velmora {
namespace {

using bgfx::testing::EventKind;
using mediapipe::CalculatorRunner;
using mediapipe::ImageFormat;
using mediapipe::ImageFrame;
using mediapipe::Packet;
using mediapipe::Timestamp;
using ::testing::HasSubstr;

using LogCapture = mediapipe::testing::LogCapture;

class UploadCalcTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(test::init_renderer(bgfx::RendererType::Noop));
    bgfx::frame();
    bgfx::testing::clear_recorded_events();
  }
  void TearDown() override {
    bgfx::frame();
    bgfx::shutdown();
  }

  // Runs the node over `packets` (on INPUT_IMAGE) and flushes bgfx's queue.
  absl::Status run(CalculatorRunner& runner, const std::vector<Packet>& packets) {
    for (const Packet& p : packets) runner.MutableInputs()->Tag("INPUT_IMAGE").packets.push_back(p);
    absl::Status status = runner.Run();
    bgfx::frame();
    return status;
  }
  static const std::vector<Packet>& out(const CalculatorRunner& runner) {
    return runner.Outputs().Tag("OUTPUT_TEXTURE").packets;
  }
};

TEST_F(UploadCalcTest, PacketedSbgraFrameCreatesATextureOfItsSizeAndIsPairedItself) {
  CalculatorRunner runner(test::upload_node());
  Packet in = test::frame_packet(test::make_frame(ImageFormat::SBGRA, 640, 360), 5);
  ASSERT_TRUE(run(runner, {in}).ok());
  ASSERT_EQ(out(runner).size(), 1u);
  EXPECT_EQ(out(runner)[0].Timestamp(), Timestamp(5));
  FrameTexturePair& pair = test::pair_of(out(runner)[0]);
  EXPECT_TRUE(pair.frame.SharesPayloadWith(in));
  EXPECT_EQ(pair.frame.Timestamp(), Timestamp(5));
  EXPECT_EQ(pair.uploaded.load(), 0u);
  EXPECT_EQ(pair.texture->info.format, bgfx::TextureFormat::BGRA8);
  EXPECT_EQ(pair.texture->info.storageSize, 640u * 360u * 4u);
  EXPECT_EQ(pair.texture->info.width, 640);
  EXPECT_EQ(pair.texture->info.height, 360);
  auto creates = test::texture_events(EventKind::Create);
  ASSERT_EQ(creates.size(), 1u);
  EXPECT_EQ(creates[0].handle, pair.texture->handle.idx);
  EXPECT_EQ(creates[0].detail, "640x360 BGRA8 mips 1 flags 0x14a");
  // The node itself writes no pixels.
  EXPECT_TRUE(test::texture_events(EventKind::Update).empty());
}

TEST_F(UploadCalcTest, FormatTableAndSamplerFlags) {
  struct Case {
    ImageFormat::Format format;
    bool interpolation;
    bgfx::TextureFormat::Enum texture;
    std::string detail;
  };
  const Case cases[] = {
      {ImageFormat::SBGRA, true, bgfx::TextureFormat::BGRA8, "32x8 BGRA8 mips 1 flags 0xa"},
      {ImageFormat::SRGB, false, bgfx::TextureFormat::BGRA8, "32x8 BGRA8 mips 1 flags 0x14a"},
      {ImageFormat::GRAY8, true, bgfx::TextureFormat::R8, "32x8 R8 mips 1 flags 0xa"},
      {ImageFormat::GRAY16, false, bgfx::TextureFormat::R16, "32x8 R16 mips 1 flags 0x14a"},
      {ImageFormat::VEC32F1, false, bgfx::TextureFormat::R32F, "32x8 R32F mips 1 flags 0x14a"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.detail);
    bgfx::testing::clear_recorded_events();
    CalculatorRunner runner(test::upload_node(c.interpolation));
    ASSERT_TRUE(run(runner, {test::frame_packet(test::make_frame(c.format, 32, 8), 1)}).ok());
    ASSERT_EQ(out(runner).size(), 1u);
    EXPECT_EQ(test::pair_of(out(runner)[0]).texture->info.format, c.texture);
    auto creates = test::texture_events(EventKind::Create);
    ASSERT_EQ(creates.size(), 1u);
    EXPECT_EQ(creates[0].detail, c.detail);
  }
}

TEST_F(UploadCalcTest, SrgbTravelsAsANewPackedSbgraFrameWithoutTimestamp) {
  CalculatorRunner runner(test::upload_node());
  Packet in = test::frame_packet(test::make_frame(ImageFormat::SRGB, 6, 2, 10, 16), 3);
  ASSERT_TRUE(run(runner, {in}).ok());
  ASSERT_EQ(out(runner).size(), 1u);
  EXPECT_EQ(out(runner)[0].Timestamp(), Timestamp(3));
  const FrameTexturePair& pair = test::pair_of(out(runner)[0]);
  EXPECT_FALSE(pair.frame.SharesPayloadWith(in));
  EXPECT_EQ(pair.frame.Timestamp(), Timestamp::Unset());
  const ImageFrame& bgra = pair.frame.Get<ImageFrame>();
  const ImageFrame& rgb = in.Get<ImageFrame>();
  ASSERT_EQ(bgra.Format(), ImageFormat::SBGRA);
  EXPECT_EQ(bgra.WidthStep(), 24);
  for (int y = 0; y < 2; ++y) {
    for (int x = 0; x < 6; ++x) {
      const uint8_t* s = rgb.PixelData() + y * rgb.WidthStep() + 3 * x;
      const uint8_t* d = bgra.PixelData() + y * bgra.WidthStep() + 4 * x;
      EXPECT_EQ(d[0], s[2]);
      EXPECT_EQ(d[1], s[1]);
      EXPECT_EQ(d[2], s[0]);
      EXPECT_EQ(d[3], 255);
    }
  }
}

TEST_F(UploadCalcTest, SameSizeSharesTheTextureAndAChangeMakesANewOne) {
  CalculatorRunner runner(test::upload_node(true));
  ASSERT_TRUE(run(runner, {test::frame_packet(test::make_frame(ImageFormat::SBGRA, 128, 72), 1),
                           test::frame_packet(test::make_frame(ImageFormat::SBGRA, 128, 72), 2),
                           test::frame_packet(test::make_frame(ImageFormat::SBGRA, 64, 36), 3),
                           // Same size, another texture format: a new texture, not a reinterpretation.
                           test::frame_packet(test::make_frame(ImageFormat::GRAY8, 64, 36), 4)})
                  .ok());
  ASSERT_EQ(out(runner).size(), 4u);
  const auto& t1 = test::pair_of(out(runner)[0]).texture;
  const auto& t2 = test::pair_of(out(runner)[1]).texture;
  const auto& t3 = test::pair_of(out(runner)[2]).texture;
  const auto& t4 = test::pair_of(out(runner)[3]).texture;
  EXPECT_EQ(t1, t2);
  EXPECT_NE(t2, t3);
  EXPECT_GT(t3->id, t2->id);
  EXPECT_EQ(t3->info.width, 64);
  EXPECT_EQ(t1->info.width, 128);  // earlier pairs keep their texture
  EXPECT_GT(t4->id, t3->id);
  EXPECT_EQ(t4->info.format, bgfx::TextureFormat::R8);
  EXPECT_EQ(test::texture_events(EventKind::Create).size(), 3u);
}

TEST_F(UploadCalcTest, FramesBeforeBgfxIsUpAreDroppedSilently) {
  bgfx::shutdown();
  CalculatorRunner runner(test::upload_node());
  runner.MutableInputs()->Tag("INPUT_IMAGE").packets.push_back(
      test::frame_packet(test::make_frame(ImageFormat::SBGRA, 16, 16), 1));
  ASSERT_TRUE(runner.Run().ok());
  EXPECT_TRUE(out(runner).empty());

  ASSERT_TRUE(test::init_renderer(bgfx::RendererType::Noop));
  bgfx::testing::clear_recorded_events();
  CalculatorRunner after(test::upload_node());
  ASSERT_TRUE(run(after, {test::frame_packet(test::make_frame(ImageFormat::SBGRA, 16, 16), 2)}).ok());
  EXPECT_EQ(out(after).size(), 1u);
  EXPECT_EQ(test::texture_events(EventKind::Create).size(), 1u);
}

ImageFrame* external_frame(ImageFormat::Format format, int width, int height, int width_step, uint8_t* data) {
  return new ImageFrame(format, width, height, width_step, data, [](uint8_t*) {});
}

TEST_F(UploadCalcTest, RefusalTable) {
  static uint8_t bytes[64] = {};
  struct Case {
    const char* what;
    Packet packet;
    absl::StatusCode code;
    std::string text;
  };
  const Case cases[] = {
      {"empty frame", mediapipe::Adopt(new ImageFrame()).At(Timestamp(1)), absl::StatusCode::kInternal,
       "width > 0"},
      {"zero height", mediapipe::Adopt(external_frame(ImageFormat::GRAY8, 4, 0, 4, bytes)).At(Timestamp(1)),
       absl::StatusCode::kInternal, "height > 0"},
      {"no pixels", mediapipe::Adopt(external_frame(ImageFormat::GRAY8, 4, 4, 4, nullptr)).At(Timestamp(1)),
       absl::StatusCode::kInternal, "pixel_data != nullptr"},
      {"zero row bytes", mediapipe::Adopt(external_frame(ImageFormat::GRAY8, 4, 4, 0, bytes)).At(Timestamp(1)),
       absl::StatusCode::kInternal, "pixel_data_size > 0"},
      {"rows shorter than the picture",
       mediapipe::Adopt(external_frame(ImageFormat::SBGRA, 4, 4, 8, bytes)).At(Timestamp(1)),
       absl::StatusCode::kInvalidArgument, "do not hold 4 pixels"},
      {"pitch beyond 16 bits", test::frame_packet(test::make_frame(ImageFormat::GRAY8, 70000, 1), 1),
       absl::StatusCode::kInvalidArgument, "larger than a texture can take"},
      {"padded rows at creation", test::frame_packet(test::make_frame(ImageFormat::GRAY8, 500, 4, 0, 512), 1),
       absl::StatusCode::kInternal, "info.storageSize == pixel_data_size"},
      {"SRGBA", test::frame_packet(test::make_frame(ImageFormat::SRGBA, 8, 8), 1), absl::StatusCode::kUnknown,
       "Unsupported image format"},
      {"YCBCR420P", test::frame_packet(test::make_frame(ImageFormat::YCBCR420P, 8, 12), 1),
       absl::StatusCode::kUnknown, "Unsupported image format"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    LogCapture logs;
    CalculatorRunner runner(test::upload_node());
    absl::Status status = run(runner, {c.packet});
    EXPECT_EQ(status.code(), c.code) << status;
    EXPECT_THAT(std::string(status.message()), HasSubstr(c.text));
    if (c.code == absl::StatusCode::kInternal) {
      EXPECT_THAT(std::string(status.message()), HasSubstr("calculators/velmora/bgfx_texture_upload_calc"));
    }
    if (c.code == absl::StatusCode::kUnknown) {
      EXPECT_TRUE(logs.has(mediapipe::ERROR, "velmora::BgfxTextureUploadCalculator::Process",
                           "Unsupported image format"));
    }
    EXPECT_TRUE(out(runner).empty());
  }
}

TEST_F(UploadCalcTest, UnsupportedFormatAtTheCurrentSizeIsRefused) {
  CalculatorRunner runner(test::upload_node());
  ASSERT_TRUE(runner.StartRun().ok());
  ASSERT_TRUE(runner.AddPacket("INPUT_IMAGE", test::frame_packet(test::make_frame(ImageFormat::GRAY8, 8, 12), 1)).ok());
  ASSERT_TRUE(runner.WaitUntilIdle().ok());
  ASSERT_EQ(out(runner).size(), 1u);
  EXPECT_EQ(test::pair_of(out(runner)[0]).texture->info.format, bgfx::TextureFormat::R8);
  // Same size, but no texture format for it: not taken for the R8 texture.
  runner.AddPacket("INPUT_IMAGE", test::frame_packet(test::make_frame(ImageFormat::YCBCR420P, 8, 12), 2)).IgnoreError();
  absl::Status status = runner.Finish();
  EXPECT_EQ(status.code(), absl::StatusCode::kUnknown) << status;
  EXPECT_THAT(std::string(status.message()), HasSubstr("Unsupported image format"));
}

TEST_F(UploadCalcTest, ContractNeedsBothPorts) {
  CalculatorRunner no_input(
      "calculator: \"BgfxTextureUploadCalculator\" output_stream: \"OUTPUT_TEXTURE:o\"");
  EXPECT_THAT(std::string(no_input.Run().message()), HasSubstr("image_in(cc).IsConnected()"));
  CalculatorRunner no_output("calculator: \"BgfxTextureUploadCalculator\" input_stream: \"INPUT_IMAGE:i\"");
  EXPECT_THAT(std::string(no_output.Run().message()), HasSubstr("texture_out(cc).IsConnected()"));
}

}  // namespace
}  // namespace velmora
