// BgfxTextureUploadCalculator: pairs every image frame with the renderer
// texture it belongs in (FrameTexturePair) without copying pixels; the
// compositor writes them into the texture when it first uses the pair.
//
// Input INPUT_IMAGE (ImageFrame: SRGB, SBGRA, GRAY8, GRAY16 or VEC32F1);
// output OUTPUT_TEXTURE (std::unique_ptr<FrameTexturePair>) at the input
// timestamp. One texture at a time, re-created when the frame size or the
// texture format changes. Frames that arrive before the renderer has brought
// bgfx up are dropped. SRGB frames travel converted to packed SBGRA.
#include <algorithm>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string>

#include <opencv2/imgproc.hpp>

#include "calculators/velmora/bgfx_texture_upload_calc.pb.h"
#include "calculators/velmora/frame_texture.h"
#include "deps/bgfx/bgfx.h"
#include "deps/mediapipe/framework/api2/node.h"
#include "deps/mediapipe/framework/formats/image_frame.h"
#include "deps/mediapipe/framework/formats/image_frame_opencv.h"
#include "deps/mediapipe/framework/port/logging.h"
#include "deps/mediapipe/framework/port/ret_check.h"
#include "deps/mediapipe/framework/port/status_macros.h"

namespace velmora {

using mediapipe::CalculatorContext;
using mediapipe::CalculatorContract;
using mediapipe::ImageFormat;
using mediapipe::ImageFrame;
using mediapipe::api2::Input;
using mediapipe::api2::Output;

namespace {

constexpr uint64_t kLinearFlags = BGFX_SAMPLER_U_CLAMP | BGFX_SAMPLER_V_CLAMP;
constexpr uint64_t kNearestFlags =
    BGFX_SAMPLER_U_CLAMP | BGFX_SAMPLER_V_CLAMP | BGFX_SAMPLER_MIN_POINT | BGFX_SAMPLER_MAG_POINT;
static_assert(kLinearFlags == 10 && kNearestFlags == 330);

std::optional<bgfx::TextureFormat::Enum> texture_format_for(ImageFormat::Format format) {
  switch (format) {
    case ImageFormat::SRGB:
    case ImageFormat::SBGRA:
      return bgfx::TextureFormat::BGRA8;
    case ImageFormat::GRAY8:
      return bgfx::TextureFormat::R8;
    case ImageFormat::GRAY16:
      return bgfx::TextureFormat::R16;
    case ImageFormat::VEC32F1:
      return bgfx::TextureFormat::R32F;
    default:
      return std::nullopt;
  }
}

bool bgfx_is_up() {
  const bgfx::InternalData* data = bgfx::getInternalData();
  return data != nullptr && data->caps != nullptr;
}

}  // namespace

// In a graph file:
//   node {
//     calculator: "BgfxTextureUploadCalculator"
//     name: "InputVideoToBgfxTexture"
//     input_stream: "INPUT_IMAGE:throttled_input_bgra"
//     output_stream: "OUTPUT_TEXTURE:image_bgfx_texture"
//     options {
//       [mediapipe.BgfxTextureUploadCalculatorOptions.ext] { interpolation: true }
//     }
//   }
class BgfxTextureUploadCalculator : public mediapipe::api2::Node {
 public:
  static constexpr Input<ImageFrame> image_in{"INPUT_IMAGE"};
  static constexpr Output<std::unique_ptr<FrameTexturePair>> texture_out{"OUTPUT_TEXTURE"};
  MEDIAPIPE_NODE_CONTRACT(image_in, texture_out);

  static absl::Status UpdateContract(CalculatorContract* cc) {
    RET_CHECK(image_in(cc).IsConnected());
    RET_CHECK(texture_out(cc).IsConnected());
    cc->SetTimestampOffset(0);
    return absl::OkStatus();
  }

  absl::Status Open(CalculatorContext*) override { return absl::OkStatus(); }

  absl::Status Process(CalculatorContext* cc) override {
    if (image_in(cc).IsEmpty()) return absl::OkStatus();
    if (!bgfx_is_up()) return absl::OkStatus();

    const auto& options = cc->Options<mediapipe::BgfxTextureUploadCalculatorOptions>();
    const uint64_t flags = options.interpolation() ? kLinearFlags : kNearestFlags;

    mediapipe::Packet frame_packet = image_in(cc).packet();
    const ImageFrame* frame = &frame_packet.Get<ImageFrame>();
    const int width = frame->Width();
    const int height = frame->Height();
    const int width_step = frame->WidthStep();
    const uint8_t* pixel_data = frame->PixelData();
    // 64 bits: height x width_step overflows 32 for large frames.
    uint64_t pixel_data_size = static_cast<uint64_t>(std::max(height, 0)) * static_cast<uint64_t>(std::max(width_step, 0));

    RET_CHECK(width > 0);
    RET_CHECK(height > 0);
    RET_CHECK(pixel_data != nullptr);
    RET_CHECK(pixel_data_size > 0);
    MP_RETURN_IF_ERROR(check_layout(*frame));

    if (frame->Format() == ImageFormat::SRGB) {
      auto converted = std::make_unique<ImageFrame>(ImageFormat::SBGRA, width, height, 1);
      cv::Mat destination = mediapipe::formats::MatView(converted.get());
      cv::cvtColor(mediapipe::formats::MatView(frame), destination, cv::COLOR_RGB2BGRA);
      MP_RETURN_IF_ERROR(check_layout(*converted));
      pixel_data_size = static_cast<uint64_t>(converted->Height()) * static_cast<uint64_t>(converted->WidthStep());
      frame_packet = mediapipe::Adopt(converted.release());
    }

    const std::optional<bgfx::TextureFormat::Enum> format = texture_format_for(frame->Format());
    // A format change at the same size needs a new texture too: the old one
    // would take the new frame's bytes as pixels of another layout.
    if (texture_ == nullptr || texture_->info.width != width || texture_->info.height != height ||
        !format.has_value() || texture_->info.format != *format) {
      if (!format.has_value()) {
        LOG(ERROR) << "Unsupported image format";
        return absl::UnknownError("Unsupported image format");
      }
      const auto w = static_cast<uint16_t>(width);
      const auto h = static_cast<uint16_t>(height);
      bgfx::TextureHandle handle = bgfx::createTexture2D(w, h, false, 1, *format, flags, nullptr);
      if (!bgfx::isValid(handle)) return absl::UnknownError("Texture handle is null");
      bgfx::TextureInfo info{};
      bgfx::calcTextureSize(info, w, h, 1, false, false, 1, *format);
      texture_ = std::make_shared<BgfxTexture>(handle, info);
      RET_CHECK(info.storageSize == pixel_data_size);
    }
    if (texture_ == nullptr) return absl::UnknownError("Texture handle is null");

    texture_out(cc).Send(std::make_unique<FrameTexturePair>(std::move(frame_packet), texture_));
    return absl::OkStatus();
  }

 private:
  // bgfx takes a texture's size and a row pitch in 16 bits and a byte count in
  // 32; the rows must also hold the pixels they claim, or the upload would
  // read past the frame.
  static absl::Status check_layout(const ImageFrame& frame) {
    constexpr int kMax16 = std::numeric_limits<uint16_t>::max();
    const int64_t row_bytes = static_cast<int64_t>(frame.Width()) * frame.NumberOfChannels() * frame.ByteDepth();
    if (frame.WidthStep() > kMax16 || frame.Height() > kMax16) {
      return absl::InvalidArgumentError("Frame of " + std::to_string(frame.Width()) + "x" +
                                        std::to_string(frame.Height()) + " with rows of " +
                                        std::to_string(frame.WidthStep()) +
                                        " bytes is larger than a texture can take (65535)");
    }
    if (frame.WidthStep() < row_bytes) {
      return absl::InvalidArgumentError("Frame rows of " + std::to_string(frame.WidthStep()) +
                                        " bytes do not hold " + std::to_string(frame.Width()) + " pixels");
    }
    return absl::OkStatus();
  }

  std::shared_ptr<BgfxTexture> texture_;
};
MEDIAPIPE_REGISTER_NODE(BgfxTextureUploadCalculator);

}  // namespace velmora
