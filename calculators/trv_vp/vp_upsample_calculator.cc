// VpUpsampleCalculator: enlarges RGB or gray image frames to a target size
// through vidmill's upsample method; frames not smaller than the target in
// both dimensions leave as a copy. The options' format picks the path and
// the frame must be of that format.
//
// Input IMAGE (ImageFrame), optional SIZE (pair of width, height) that
// replaces the target for this and later frames; output IMAGE (ImageFrame).
// Side packet OUTPUT_DIMENSIONS (pair), when given, is the initial target.
#include <memory>
#include <utility>
#include <vector>

#include "calculators/trv_vp/picture_info.h"
#include "calculators/trv_vp/vp_downsample_calculator.pb.h"
#include "deps/mediapipe/framework/api2/node.h"
#include "deps/mediapipe/framework/formats/image_frame.h"
#include "deps/mediapipe/framework/port/logging.h"

namespace trv::vp {

using mediapipe::CalculatorContext;
using mediapipe::CalculatorContract;
using mediapipe::ImageFormat;
using mediapipe::ImageFrame;
using mediapipe::NewImageFormat;
using mediapipe::api2::Input;
using mediapipe::api2::Output;
using mediapipe::api2::SideInput;

// In a graph file:
//   node {
//     calculator: "VpUpsampleCalculator"
//     input_stream: "IMAGE:small_bg_mask"
//     input_stream: "SIZE:input_image_size"
//     output_stream: "IMAGE:bg_mask"
//     options {
//       [mediapipe.VpDownsampleCalculatorOptions.ext] {
//         output_width: 640
//         output_height: 360
//         scale_mode: STRETCH
//         format: gray
//       }
//     }
//   }
class VpUpsampleCalculator : public mediapipe::api2::Node {
 public:
  static constexpr Input<ImageFrame> k_input{"IMAGE"};
  static constexpr Input<std::pair<int, int>>::Optional k_size{"SIZE"};
  static constexpr SideInput<std::pair<int, int>>::Optional k_output_dimensions{"OUTPUT_DIMENSIONS"};
  static constexpr Output<ImageFrame> k_output{"IMAGE"};
  MEDIAPIPE_NODE_CONTRACT(k_input, k_size, k_output_dimensions, k_output);

  static absl::Status UpdateContract(CalculatorContract* cc) {
    RET_CHECK(k_input(cc).IsConnected());
    RET_CHECK(k_output(cc).IsConnected());
    cc->SetTimestampOffset(0);
    return absl::OkStatus();
  }

  VpUpsampleCalculator() { pVidmill_ = make_prepared_vidmill(VP_METHOD_UPSAMPLE); }

  absl::Status Open(CalculatorContext* cc) override {
    RET_CHECK(pVidmill_ != nullptr) << "no vidmill object";
    options_ = cc->Options<mediapipe::VpDownsampleCalculatorOptions>();
    if (k_output_dimensions(cc).IsConnected() && !k_output_dimensions(cc).IsEmpty()) {
      output_width_ = k_output_dimensions(cc)->first;
      output_height_ = k_output_dimensions(cc)->second;
    } else {
      output_width_ = options_.output_width();
      output_height_ = options_.output_height();
    }
    scale_mode_ = options_.scale_mode();
    format_ = options_.format();
    return absl::OkStatus();
  }

  absl::Status Process(CalculatorContext* cc) override {
    if (scale_mode_ != mediapipe::ScaleMode::STRETCH) {
      return absl::InvalidArgumentError("No such scale_mode ");
    }
    if (k_size(cc).IsConnected() && !k_size(cc).IsEmpty()) {
      output_width_ = k_size(cc)->first;
      output_height_ = k_size(cc)->second;
    }
    if (k_input(cc).IsEmpty()) return absl::OkStatus();
    const ImageFrame& frame = k_input(cc).Get();

    if (frame.Width() < output_width_ && frame.Height() < output_height_) {
      switch (format_) {
        case NewImageFormat::I420:
          return absl::InvalidArgumentError("I420 format not supported yet!");
        case NewImageFormat::rgb:
          if (frame.Format() != ImageFormat::SRGB) break;
          return ProcessRGB(cc, &frame);
        case NewImageFormat::gray:
          if (frame.Format() != ImageFormat::GRAY8) break;
          return ProcessGRAY(cc, &frame);
        default:
          break;
      }
      return absl::InvalidArgumentError("Image format not supported! Supported are: RGB/GRAY");
    }

    auto copy = std::make_unique<ImageFrame>();
    copy->CopyFrom(frame, ImageFrame::kDefaultAlignmentBoundary);
    k_output(cc).Send(std::move(copy));
    return absl::OkStatus();
  }

 private:
  absl::Status ProcessRGB(CalculatorContext* cc, const ImageFrame* input_image) {
    return enlarge(cc, input_image, NewImageFormat::rgb, ImageFormat::SRGB);
  }

  absl::Status ProcessGRAY(CalculatorContext* cc, const ImageFrame* input_image) {
    // Padded mask rows are read through a packed copy below; the line stays
    // because a padded mask here means the producer changed its layout.
    CHECK(input_image->IsContiguous() == true);
    return enlarge(cc, input_image, NewImageFormat::gray, ImageFormat::GRAY8);
  }

  absl::Status enlarge(CalculatorContext* cc, const ImageFrame* input_image, int format, ImageFormat::Format out) {
    const int width = input_image->Width();
    const int height = input_image->Height();
    *psrcPic = SVPPictureInfo{};
    initPictureInfo(psrcPic, format, width, height, const_cast<uint8_t*>(packed_pixels(*input_image, src_buffer_)));

    auto output = std::make_unique<ImageFrame>(out, output_width_, output_height_, ImageFrame::kDefaultAlignmentBoundary);
    PackedDestination destination(*output, dst_buffer_);
    *pdstPic = SVPPictureInfo{};
    initPictureInfo(pdstPic, format, output_width_, output_height_, destination.pixels());

    RET_CHECK(pVidmill_.get()->Process(VP_METHOD_UPSAMPLE, psrcPic, pdstPic) == VP_RET_SUCCESS);
    destination.finish();
    k_output(cc).Send(std::move(output));
    return absl::OkStatus();
  }

  mediapipe::VpDownsampleCalculatorOptions options_;
  int scale_mode_ = 0;
  int format_ = 0;
  int output_width_ = 0;
  int output_height_ = 0;
  PicturePtr psrcPic;
  PicturePtr pdstPic;
  std::vector<uint8_t> src_buffer_;
  std::vector<uint8_t> dst_buffer_;
  VidmillPtr pVidmill_;
};
MEDIAPIPE_REGISTER_NODE(VpUpsampleCalculator);

}  // namespace trv::vp
