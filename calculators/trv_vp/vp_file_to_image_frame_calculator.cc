// VpFileToImageFrameCalculator: decodes the still image a path names (".jpg"
// or ".png", below the resources folder unless absolute) once per new path
// and sends it as one SBGRA frame; a graph further down repeats it.
//
// Inputs: CLOCK (any type) triggers; PATH (string) the image; SELECT
// (int32, optional), any value but 0, means another source is in charge, and
// the path is forgotten. Output: OUTPUT_IMAGE (ImageFrame).
//
// The path comes from the user's settings: a path that cannot be used (an
// unsupported extension, a name climbing out of the resources folder, a file
// that is not a readable regular image) is logged and treated as no path, so
// the background is cleared instead of the graph run stopping.
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#include "calculators/trv_vp/media_file.h"
#include "calculators/trv_vp/picture_info.h"
#include "calculators/velmora/media_path.h"
#include "calculators/velmora/velmora_video_to_image_frame_calc.pb.h"
#include "deps/mediapipe/framework/api2/node.h"
#include "deps/mediapipe/framework/formats/image_frame.h"
#include "deps/mediapipe/framework/port/logging.h"
#include "hostlibs/vidmill/vidmill.h"
#include "velmora_effects/src/resource_path.h"

namespace norvane {

using mediapipe::CalculatorContext;
using mediapipe::CalculatorContract;
using mediapipe::ImageFormat;
using mediapipe::ImageFrame;
using mediapipe::api2::AnyType;
using mediapipe::api2::Input;
using mediapipe::api2::Output;

// In a graph file:
//   node {
//     calculator: "VpFileToImageFrameCalculator"
//     name: "BackgroundImageToImageFrame"
//     input_stream: "SELECT:background_select"
//     input_stream: "CLOCK:clock_packet"
//     input_stream: "PATH:background_path"
//     output_stream: "OUTPUT_IMAGE:background_image_frame"
//   }
class VpFileToImageFrameCalculator : public mediapipe::api2::Node {
 public:
  static constexpr Input<AnyType>::Optional clock{"CLOCK"};
  static constexpr Input<int32_t>::Optional select{"SELECT"};
  static constexpr Input<std::string>::Optional path{"PATH"};
  static constexpr Output<ImageFrame>::Optional image_out{"OUTPUT_IMAGE"};
  MEDIAPIPE_NODE_CONTRACT(clock, select, path, image_out);

  static absl::Status UpdateContract(CalculatorContract* cc) {
    RET_CHECK(clock(cc).IsConnected());
    RET_CHECK(path(cc).IsConnected());
    RET_CHECK(image_out(cc).IsConnected());
    return absl::OkStatus();
  }

  VpFileToImageFrameCalculator() {
    InitMediaDecoderEnvironment();
    IVidmill* raw = nullptr;
    CreateVidmill(&raw);
    media_decoder.reset(raw, DestroyVidmill);
  }

  // The decoder goes before the environment it was made in.
  ~VpFileToImageFrameCalculator() override {
    if (media_decoder) media_decoder->Uninit(VP_METHOD_MEDIA_DECODE);
    media_decoder.reset();
    UninitMediaDecoderEnvironment();
  }

  absl::Status Open(CalculatorContext* cc) override {
    RET_CHECK(media_decoder != nullptr) << "no vidmill object";
    warmup_ = cc->Options<mediapipe::VelmoraVideoToImageFrameCalculatorOptions>().warmup();
    return absl::OkStatus();
  }

  absl::Status Process(CalculatorContext* cc) override {
    if (!select(cc).IsEmpty() && *select(cc) != 0) {
      path_.clear();
      return absl::OkStatus();
    }
    if (!path(cc).IsEmpty()) {
      if (auto status = LoadImage(*path(cc)); !status.ok()) return status;
    }
    if (!image_ready_) {
      if (warmup_) {
        auto frame = std::make_unique<ImageFrame>(ImageFormat::SBGRA, static_cast<int>(previous_width_),
                                                  static_cast<int>(previous_height_),
                                                  ImageFrame::kDefaultAlignmentBoundary);
        frame->SetToZero();
        image_out(cc).Send(std::move(frame));
        warmup_ = false;
      }
      return absl::OkStatus();
    }
    if (image_sent_) return absl::OkStatus();

    image_sent_ = true;
    trv::vp::set_noop_callback(media_decoder.get(), VP_METHOD_MEDIA_DECODE);
    *dst_pic_ = SVPPictureInfo{};
    RET_CHECK_EQ(media_decoder->Process(VP_METHOD_MEDIA_DECODE, 0, dst_pic_.get()), VP_RET_SUCCESS);
    previous_width_ = dst_pic_.get()->iWidth > 0 ? static_cast<uint64_t>(dst_pic_.get()->iWidth) : 0;
    previous_height_ = dst_pic_.get()->iHeight > 0 ? static_cast<uint64_t>(dst_pic_.get()->iHeight) : 0;
    RET_CHECK(previous_height_ > 0 && previous_width_ > 0);
    const std::size_t bytes = previous_width_ * previous_height_ * 4;
    // Never read past what the decoder handed out.
    RET_CHECK(dst_pic_.get()->pData != nullptr && static_cast<std::size_t>(dst_pic_.get()->iBytes) >= bytes);

    auto frame = std::make_unique<ImageFrame>(ImageFormat::SBGRA, static_cast<int>(previous_width_),
                                              static_cast<int>(previous_height_), 1);
    std::memcpy(frame->MutablePixelData(), dst_pic_.get()->pData, bytes);
    image_out(cc).Send(std::move(frame));
    return absl::OkStatus();
  }

 private:
  absl::Status LoadImage(const std::string& new_path) {
    if (new_path == path_) return absl::OkStatus();
    path_ = new_path;
    if (path_.empty()) {
      LOG(INFO) << "VpFileToImageFrameCalculator: received empty path" << path_;
      ClearImage();
      return absl::OkStatus();
    }
    const std::string resolved = velmora::effects::get_resource_path(path_, true);
    const std::string extension(velmora::media_extension(resolved));
    if (extension != ".jpg" && extension != ".png") {
      LOG(ERROR) << "Unsupported background image file extension " << extension;
      ClearImage();
      return absl::OkStatus();
    }
    const std::string file = trv::vp::resolve_media_file(path_, resolved);
    // The open file, if any, is released before another is opened.
    media_decoder->Uninit(VP_METHOD_MEDIA_DECODE);
    trv::vp::set_noop_callback(media_decoder.get(), VP_METHOD_MEDIA_DECODE);
    SVPMediaDecodeParam param{file.c_str(), VP_MEDIA_STILL, 0, 1};
    if (file.empty() || media_decoder->Init(VP_METHOD_MEDIA_DECODE, &param, false) != VP_RET_SUCCESS) {
      LOG(ERROR) << "Initialize video process API failed";
      ClearImage();
      return absl::OkStatus();
    }
    image_sent_ = false;
    image_ready_ = true;
    return absl::OkStatus();
  }

  // No usable image: one all-zero frame of the last size clears the background.
  void ClearImage() {
    image_ready_ = false;
    warmup_ = true;
  }

  std::shared_ptr<IVidmill> media_decoder;
  trv::vp::PicturePtr dst_pic_;
  bool image_sent_ = false;
  bool image_ready_ = false;
  bool warmup_ = false;
  std::string path_;
  uint64_t previous_width_ = 16;
  uint64_t previous_height_ = 16;
};
MEDIAPIPE_REGISTER_NODE(VpFileToImageFrameCalculator);

}  // namespace norvane
