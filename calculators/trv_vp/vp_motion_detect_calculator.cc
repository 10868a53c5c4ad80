// VpMotionDetectCalculator: per frame, whether the frame needs inference,
// from vidmill's motion method over the frame (split into B, G, R planes)
// and the last mask. A settings packet with skip_static_frame 1 asks for
// inference on every frame until another settings packet says otherwise.
//
// Inputs LAST_MASK (Image, one 8-bit channel of the frame's size), IMAGE
// (Image, SBGRA), optional VELMORA_CONFIG. Output NEED_INFERENCE (bool), one
// per call at the input timestamp. A frame that cannot be examined (no mask or
// image at this timestamp, a frame or mask of another layout, a failed vidmill
// call) sends the previous verdict again; the verdict starts at true.
#include <cstdint>
#include <vector>

#include "calculators/trv_vp/picture_info.h"
#include "calculators/trv_vp/vp_motion_detect_calculator.pb.h"
#include "deps/mediapipe/framework/api2/node.h"
#include "deps/mediapipe/framework/formats/image.h"
#include "deps/mediapipe/framework/formats/image_frame.h"
#include "deps/mediapipe/framework/port/logging.h"
#include "velmora/settings/settings.h"

namespace trv::vp {

using mediapipe::CalculatorContext;
using mediapipe::CalculatorContract;
using mediapipe::Image;
using mediapipe::ImageFormat;
using mediapipe::ImageFrame;
using mediapipe::NewImageFormat;
using mediapipe::api2::Input;
using mediapipe::api2::Output;

// In a graph file (none of ours uses it):
//   node {
//     calculator: "VpMotionDetectCalculator"
//     input_stream: "LAST_MASK:previous_bg_mask_image"
//     input_stream: "IMAGE:throttled_input"
//     input_stream: "VELMORA_CONFIG:velmora_config"
//     output_stream: "NEED_INFERENCE:need_inference"
//     options {
//       [mediapipe.VpMotionDetectCalculatorOptions.ext] { min_predict_step: 0 area_thresh: 0.1 }
//     }
//   }
class VpMotionDetectCalculator : public mediapipe::api2::Node {
 public:
  static constexpr Input<Image> last_mask_in{"LAST_MASK"};
  static constexpr Input<Image> image_in{"IMAGE"};
  static constexpr Input<velmora::VelmoraConfig>::Optional config_in{"VELMORA_CONFIG"};
  static constexpr Output<bool> k_output{"NEED_INFERENCE"};
  MEDIAPIPE_NODE_CONTRACT(last_mask_in, image_in, config_in, k_output);

  static absl::Status UpdateContract(CalculatorContract* cc) {
    RET_CHECK(last_mask_in(cc).IsConnected());
    RET_CHECK(image_in(cc).IsConnected());
    RET_CHECK(k_output(cc).IsConnected());
    cc->SetTimestampOffset(0);
    return absl::OkStatus();
  }

  VpMotionDetectCalculator() {
    pVidmill_motion_ = make_vidmill(VP_METHOD_MOTION_DETECT);
    pVidmill_split_ = make_vidmill(VP_METHOD_COLORSPACE_CONVERT);
  }

  absl::Status Open(CalculatorContext* cc) override {
    RET_CHECK(pVidmill_motion_ != nullptr && pVidmill_split_ != nullptr) << "no vidmill object";
    options_ = cc->Options<mediapipe::VpMotionDetectCalculatorOptions>();
    motion_params_ = SVPMotionDetectParam{0, 0, options_.min_predict_step(), options_.area_thresh()};
    pVidmill_split_->Init(VP_METHOD_COLORSPACE_CONVERT, nullptr, true);
    initPictureInfo(pDstPic_split_, NewImageFormat::bgrp, width_, height_, bgrp_buffer_.data());
    init_motion();
    return absl::OkStatus();
  }

  absl::Status Process(CalculatorContext* cc) override {
    if (config_in(cc).IsConnected() && !config_in(cc).IsEmpty()) {
      never_skip_ = config_in(cc)->skip_inference.skip_static_frame == 1;
    }
    if (never_skip_) {
      k_output(cc).Send(true);
      return absl::OkStatus();
    }
    const absl::Status detected = Detect(cc);
    if (!detected.ok()) {
      if (!warned_) LOG(WARNING) << "motion detection skipped, verdict kept: " << detected.message();
      warned_ = true;
    } else {
      warned_ = false;
    }
    k_output(cc).Send(need_inference_ != 0);
    return absl::OkStatus();
  }

 private:
  static VidmillPtr make_vidmill(int method) {
    IVidmill* raw = nullptr;
    CreateVidmill(&raw);
    VidmillPtr vidmill(raw);
    set_noop_callback(vidmill.get(), method);
    return vidmill;
  }

  void init_motion() {
    pVidmill_motion_->Init(VP_METHOD_MOTION_DETECT, &motion_params_, false);
    pVidmill_motion_->SetParam(VP_METHOD_MOTION_DETECT, VP_PARAM_MOTION_VERDICT, &need_inference_);
  }

  absl::Status Detect(CalculatorContext* cc) {
    if (last_mask_in(cc).IsEmpty() || image_in(cc).IsEmpty()) return absl::OkStatus();
    const mediapipe::ImageFrameSharedPtr frame = image_in(cc).Get().GetImageFrameSharedPtr();
    const mediapipe::ImageFrameSharedPtr mask = last_mask_in(cc).Get().GetImageFrameSharedPtr();
    // The split reads 4 bytes a pixel, rows width_step apart, and the motion
    // method is handed the mask as one byte a pixel of the frame's size:
    // anything else would be read out of its bounds.
    if (frame == nullptr || frame->Format() != ImageFormat::SBGRA || frame->Width() <= 0 || frame->Height() <= 0) {
      return absl::InvalidArgumentError("IMAGE is not a BGRA frame");
    }
    if (mask == nullptr || mask->Format() != ImageFormat::GRAY8 || mask->Width() != frame->Width() ||
        mask->Height() != frame->Height()) {
      return absl::InvalidArgumentError("LAST_MASK is not a one-channel mask of the frame's size");
    }
    width_ = frame->Width();
    height_ = frame->Height();
    if (width_ != motion_params_.width || height_ != motion_params_.height) {
      motion_params_.width = width_;
      motion_params_.height = height_;
      pVidmill_motion_->Uninit(VP_METHOD_MOTION_DETECT);
      init_motion();
      pVidmill_split_->Uninit(VP_METHOD_COLORSPACE_CONVERT);
      pVidmill_split_->Init(VP_METHOD_COLORSPACE_CONVERT, nullptr, true);
      bgrp_buffer_.resize(static_cast<std::size_t>(width_) * height_ * 3);
      *pDstPic_split_ = SVPPictureInfo{};
      initPictureInfo(pDstPic_split_, NewImageFormat::bgrp, width_, height_, bgrp_buffer_.data());
    }

    *pSrcPic_split_ = SVPPictureInfo{};
    initPictureInfo(pSrcPic_split_, NewImageFormat::bgra, width_, height_, const_cast<uint8_t*>(frame->PixelData()));
    pSrcPic_split_.get()->iStride[0] = frame->WidthStep();
    RET_CHECK(pVidmill_split_->Process(VP_METHOD_COLORSPACE_CONVERT, pSrcPic_split_.get(), pDstPic_split_.get()) ==
              VP_RET_SUCCESS);

    *pSrcPic_motion_ = SVPPictureInfo{};
    initPictureInfo(pSrcPic_motion_, NewImageFormat::rgb, width_, height_, bgrp_buffer_.data());
    pSrcPic_motion_.get()->pSecondPlane = const_cast<uint8_t*>(mask->PixelData());
    const int rst = pVidmill_motion_->Process(VP_METHOD_MOTION_DETECT, pSrcPic_motion_.get(), pDstPic_motion_.get());
    RET_CHECK(rst == VP_RET_SUCCESS);
    return absl::OkStatus();
  }

  int32_t width_ = 0;
  int32_t height_ = 0;
  mediapipe::VpMotionDetectCalculatorOptions options_;
  // vidmill keeps its address from Init on.
  SVPMotionDetectParam motion_params_{};
  PicturePtr pSrcPic_split_;
  PicturePtr pDstPic_split_;
  PicturePtr pSrcPic_motion_;
  PicturePtr pDstPic_motion_;
  std::vector<uint8_t> bgrp_buffer_;
  // Written by the motion method (parameter 57); non-zero: infer this frame.
  uint8_t need_inference_ = 1;
  bool never_skip_ = false;
  // One log line per run of refused frames.
  bool warned_ = false;
  // Declared last: destroyed first, while the parameters they point at live.
  VidmillPtr pVidmill_motion_;
  VidmillPtr pVidmill_split_;
};
MEDIAPIPE_REGISTER_NODE(VpMotionDetectCalculator);

}  // namespace trv::vp
