// VpDownsampleCalculator: shrinks image frames to a target size through
// vidmill's downsample method. Frames not larger than the target in both
// dimensions (and every frame while no target is known) pass through as
// the same data, in the kind of the connected output.
//
// Inputs: IMAGE_FRAME (ImageFrame) or IMAGE (mediapipe::Image); SIZE
// (pair of width, height) replaces the target for this and later frames;
// FORMAT is accepted and not read. Output: IMAGE_FRAME or IMAGE.
// Side packet OUTPUT_DIMENSIONS (pair), when given, is the initial target.
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "calculators/trv_vp/frame_pool.h"
#include "calculators/trv_vp/picture_info.h"
#include "calculators/trv_vp/vp_downsample_calculator.pb.h"
#include "deps/mediapipe/framework/api2/node.h"
#include "deps/mediapipe/framework/formats/image.h"
#include "deps/mediapipe/framework/formats/image_frame.h"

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
//     calculator: "VpDownsampleCalculator"
//     input_stream: "IMAGE_FRAME:throttled_inference_input"
//     output_stream: "IMAGE:scaled_input"
//     options {
//       [mediapipe.VpDownsampleCalculatorOptions.ext] { output_width: 256 output_height: 144 scale_mode: STRETCH }
//     }
//   }
class VpDownsampleCalculator : public mediapipe::api2::Node {
 public:
  static constexpr Input<ImageFrame>::Optional k_input_frame{"IMAGE_FRAME"};
  static constexpr Input<std::pair<int, int>>::Optional k_size{"SIZE"};
  static constexpr Input<mediapipe::Image>::Optional k_input{"IMAGE"};
  static constexpr Input<std::string>::Optional k_format{"FORMAT"};
  static constexpr SideInput<std::pair<int, int>>::Optional k_output_dimensions{"OUTPUT_DIMENSIONS"};
  static constexpr Output<mediapipe::Image>::Optional k_output{"IMAGE"};
  static constexpr Output<ImageFrame>::Optional k_output_frame{"IMAGE_FRAME"};
  MEDIAPIPE_NODE_CONTRACT(k_input_frame, k_size, k_input, k_format, k_output_dimensions, k_output, k_output_frame);

  static absl::Status UpdateContract(CalculatorContract* cc) {
    RET_CHECK(k_input(cc).IsConnected() || k_input_frame(cc).IsConnected());
    RET_CHECK(k_output(cc).IsConnected() || k_output_frame(cc).IsConnected());
    cc->SetTimestampOffset(0);
    return absl::OkStatus();
  }

  VpDownsampleCalculator() {
    pVidmill_ = make_prepared_vidmill(VP_METHOD_DOWNSAMPLE);
  }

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
    pVidmill_->SetParam(VP_METHOD_DOWNSAMPLE,
                        options_.downsample_method() == 1 ? VP_PARAM_FILTER_BILINEAR : VP_PARAM_FILTER_BOX, nullptr);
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

    // The frame, and a packet that keeps it alive for a pass-through.
    const ImageFrame* frame = nullptr;
    std::shared_ptr<ImageFrame> image_frame;
    if (k_input_frame(cc).IsConnected()) {
      if (k_input_frame(cc).IsEmpty()) return absl::OkStatus();
      frame = &k_input_frame(cc).Get();
    } else {
      if (k_input(cc).IsEmpty()) return absl::OkStatus();
      image_frame = k_input(cc)->GetImageFrameSharedPtr();
      if (!image_frame) return absl::OkStatus();
      frame = image_frame.get();
    }

    const int width = frame->Width();
    const int height = frame->Height();
    const bool has_target = output_width_ > 0 && output_height_ > 0;
    if (!has_target || !(width > output_width_ && height > output_height_)) {
      pass_through(cc);
      return absl::OkStatus();
    }

    int format;
    switch (frame->Format()) {
      case ImageFormat::SRGB:
        format = NewImageFormat::rgb;
        break;
      case ImageFormat::GRAY8:
        format = NewImageFormat::gray;
        break;
      case ImageFormat::YCBCR420P:
        format = NewImageFormat::I420;
        break;
      case ImageFormat::SBGRA:
        format = NewImageFormat::bgra;
        break;
      default:
        return absl::InvalidArgumentError("Image format not supported! Supported are: rgb/I420/gray");
    }
    if (format == NewImageFormat::I420) {
      if (auto status = check_i420_frame_size(width, height); !status.ok()) return status;
      if (auto status = check_i420_frame_size(output_width_, output_height_); !status.ok()) return status;
    }

    *psrcPic = SVPPictureInfo{};
    initPictureInfo(psrcPic.get(), format, width, height, const_cast<uint8_t*>(packed_pixels(*frame, src_buffer_)));

    output_frame_ = pool_->make(frame->Format(), output_width_, output_height_);
    PackedDestination destination(*output_frame_, dst_buffer_);
    *pdstPic = SVPPictureInfo{};
    initPictureInfo(pdstPic.get(), format, output_width_, output_height_, destination.pixels());

    RET_CHECK(pVidmill_->Process(VP_METHOD_DOWNSAMPLE, psrcPic, pdstPic) == VP_RET_SUCCESS);
    destination.finish();

    if (k_output_frame(cc).IsConnected()) {
      k_output_frame(cc).Send(std::move(output_frame_));
    } else {
      k_output(cc).Send(mediapipe::Image(std::shared_ptr<ImageFrame>(std::move(output_frame_))));
    }
    return absl::OkStatus();
  }

 private:
  // Sends the input on the connected output's kind without copying pixels:
  // the same packet when the kinds agree, else a view that keeps the input
  // packet alive.
  void pass_through(CalculatorContext* cc) {
    const bool frame_in = k_input_frame(cc).IsConnected();
    if (k_output_frame(cc).IsConnected()) {
      if (frame_in) {
        k_output_frame(cc).Send(cc->Inputs().Tag("IMAGE_FRAME").Value());
        return;
      }
      auto shared = k_input(cc)->GetImageFrameSharedPtr();
      auto view = std::make_unique<ImageFrame>();
      view->AdoptPixelData(shared->Format(), shared->Width(), shared->Height(), shared->WidthStep(),
                           const_cast<uint8_t*>(shared->PixelData()), [shared](uint8_t*) {});
      k_output_frame(cc).Send(std::move(view));
    } else {
      if (!frame_in) {
        k_output(cc).Send(cc->Inputs().Tag("IMAGE").Value());
        return;
      }
      auto holder = std::make_shared<mediapipe::Packet>(cc->Inputs().Tag("IMAGE_FRAME").Value());
      std::shared_ptr<ImageFrame> view(holder, const_cast<ImageFrame*>(&holder->Get<ImageFrame>()));
      k_output(cc).Send(mediapipe::Image(std::move(view)));
    }
  }


  mediapipe::VpDownsampleCalculatorOptions options_;
  int scale_mode_ = 0;
  int output_width_ = 0;
  int output_height_ = 0;
  PicturePtr psrcPic;
  PicturePtr pdstPic;
  std::vector<uint8_t> src_buffer_;
  std::vector<uint8_t> dst_buffer_;
  VidmillPtr pVidmill_;
  std::unique_ptr<ImageFrame> output_frame_;
  // The output frames' buffers, back from downstream once released: a new
  // buffer of this size per frame is a fresh mapping, faulted in page by page.
  std::shared_ptr<FramePool> pool_ = FramePool::create();
};
MEDIAPIPE_REGISTER_NODE(VpDownsampleCalculator);

}  // namespace trv::vp
