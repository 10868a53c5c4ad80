// VpColorspaceConvertCalculator: converts image frames between I420 frames
// and packed RGB or BGRA through vidmill's colour-conversion method; frames
// pass through as the same packet when no conversion is asked for.
//
// Input IMAGE (ImageFrame); optional FORMAT (string) names the output format
// while the options leave it unknown. Output IMAGE (ImageFrame). I420 frames
// follow the I420 frame convention both ways (a round trip keeps the size).
#include <memory>
#include <string>
#include <vector>

#include "calculators/trv_vp/frame_pool.h"
#include "calculators/trv_vp/picture_info.h"
#include "calculators/trv_vp/vp_colorspace_convert_calculator.pb.h"
#include "deps/mediapipe/framework/api2/node.h"
#include "deps/mediapipe/framework/formats/image_frame.h"

namespace trv::vp {

using mediapipe::CalculatorContext;
using mediapipe::CalculatorContract;
using mediapipe::ImageFormat;
using mediapipe::ImageFrame;
using mediapipe::NewImageFormat;
using mediapipe::api2::Input;
using mediapipe::api2::Output;

namespace {

NewImageFormat::Format format_named(const std::string& name) {
  if (name == "I420") return NewImageFormat::I420;
  if (name == "rgb") return NewImageFormat::rgb;
  if (name == "bgr") return NewImageFormat::bgr;
  if (name == "gray") return NewImageFormat::gray;
  if (name == "bgra") return NewImageFormat::bgra;
  return NewImageFormat::unknown;
}

// The layout a frame of `format` holds, or unknown.
NewImageFormat::Format layout_of(ImageFormat::Format format) {
  switch (format) {
    case ImageFormat::YCBCR420P:
      return NewImageFormat::I420;
    case ImageFormat::SRGB:
      return NewImageFormat::rgb;
    case ImageFormat::SBGRA:
      return NewImageFormat::bgra;
    case ImageFormat::GRAY8:
      return NewImageFormat::gray;
    default:
      return NewImageFormat::unknown;
  }
}

bool is_packed_colour(NewImageFormat::Format f) {
  return f == NewImageFormat::rgb || f == NewImageFormat::bgr || f == NewImageFormat::bgra;
}

}  // namespace

// In a graph file:
//   node {
//     calculator: "VpColorspaceConvertCalculator"
//     name: "InputImageColorSpaceConverter"
//     input_stream: "IMAGE:global_downsample_input"
//     output_stream: "IMAGE:throttled_input_bgra"
//     options {
//       [mediapipe.VpColorspaceConvertCalculatorOptions.ext] { format_in: I420 format_out: bgra }
//     }
//   }
class VpColorspaceConvertCalculator : public mediapipe::api2::Node {
 public:
  static constexpr Input<ImageFrame> k_input{"IMAGE"};
  static constexpr Input<std::string>::Optional k_format{"FORMAT"};
  static constexpr Output<ImageFrame> k_output{"IMAGE"};
  MEDIAPIPE_NODE_CONTRACT(k_input, k_format, k_output);

  static absl::Status UpdateContract(CalculatorContract* cc) {
    RET_CHECK(k_input(cc).IsConnected());
    RET_CHECK(k_output(cc).IsConnected());
    cc->SetTimestampOffset(0);
    return absl::OkStatus();
  }

  VpColorspaceConvertCalculator() { pVidmill_ = make_prepared_vidmill(VP_METHOD_COLORSPACE_CONVERT); }

  absl::Status Open(CalculatorContext* cc) override {
    RET_CHECK(pVidmill_ != nullptr) << "no vidmill object";
    options_ = cc->Options<mediapipe::VpColorspaceConvertCalculatorOptions>();
    if (options_.has_format_in()) format_in_ = options_.format_in();
    if (options_.has_format_out()) format_out_ = options_.format_out();
    return absl::OkStatus();
  }

  absl::Status Process(CalculatorContext* cc) override {
    if (k_input(cc).IsEmpty()) return absl::OkStatus();
    if (format_out_ == NewImageFormat::unknown && k_format(cc).IsConnected() && !k_format(cc).IsEmpty()) {
      format_out_ = format_named(k_format(cc).Get());
    }
    const ImageFrame& frame = k_input(cc).Get();
    if (frame.Format() == ImageFormat::YCBCR420P) format_in_ = NewImageFormat::I420;
    if (frame.Format() == ImageFormat::SBGRA) format_in_ = NewImageFormat::bgra;

    if (format_out_ == NewImageFormat::unknown || format_out_ == format_in_) {
      k_output(cc).Send(cc->Inputs().Tag("IMAGE").Value());
      return absl::OkStatus();
    }
    // The frame's own layout must be the one converted from: describing it
    // otherwise would read past its pixels. No frame format holds packed
    // BGR, so conversions to bgr have nowhere to go.
    const bool from_i420 = format_in_ == NewImageFormat::I420 &&
                           (format_out_ == NewImageFormat::rgb || format_out_ == NewImageFormat::bgra);
    const bool to_i420 = format_out_ == NewImageFormat::I420 && is_packed_colour(format_in_);
    if ((!from_i420 && !to_i420) || layout_of(frame.Format()) != format_in_) {
      return absl::InvalidArgumentError("format conversion not supported");
    }

    const int width = frame.Width();
    const int height = frame.Height();
    int output_height;
    ImageFormat::Format output_format;
    if (from_i420) {
      if (auto status = check_i420_frame_size(width, height); !status.ok()) return status;
      output_height = height * 2 / 3;
      output_format = format_out_ == NewImageFormat::rgb ? ImageFormat::SRGB : ImageFormat::SBGRA;
    } else {
      if (width % 2 != 0 || height % 2 != 0) {
        return absl::InvalidArgumentError("I420 output needs an even width and height");
      }
      output_height = height * 3 / 2;
      output_format = ImageFormat::YCBCR420P;
    }

    *psrcPic = SVPPictureInfo{};
    initPictureInfo(psrcPic, format_in_, width, height, const_cast<uint8_t*>(packed_pixels(frame, src_buffer_)));

    std::unique_ptr<ImageFrame> output = pool_->make(output_format, width, output_height);
    PackedDestination destination(*output, dst_buffer_);
    *pdstPic = SVPPictureInfo{};
    initPictureInfo(pdstPic, format_out_, width, output_height, destination.pixels());

    RET_CHECK(pVidmill_.get()->Process(VP_METHOD_COLORSPACE_CONVERT, psrcPic, pdstPic) == VP_RET_SUCCESS);
    destination.finish();
    k_output(cc).Send(std::move(output));
    return absl::OkStatus();
  }

 private:
  mediapipe::VpColorspaceConvertCalculatorOptions options_;
  NewImageFormat::Format format_in_ = NewImageFormat::unknown;
  NewImageFormat::Format format_out_ = NewImageFormat::unknown;
  PicturePtr psrcPic;
  PicturePtr pdstPic;
  std::vector<uint8_t> src_buffer_;
  std::vector<uint8_t> dst_buffer_;
  // The output frames' buffers, back from downstream once released.
  std::shared_ptr<FramePool> pool_ = FramePool::create();
  VidmillPtr pVidmill_;
};
MEDIAPIPE_REGISTER_NODE(VpColorspaceConvertCalculator);

}  // namespace trv::vp
