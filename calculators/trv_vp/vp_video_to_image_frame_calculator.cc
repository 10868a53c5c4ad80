// VpVideoToImageFrameCalculator: plays a video file (".mp4", ".mov", ".gif",
// below the resources folder unless absolute) as SBGRA frames paced by the
// CLOCK stream: every tick shows the picture due at the clock's time. With
// `loop` the video starts over after its last picture; without, the tick that
// finds the end blanks the output once and the node waits for RESET true.
//
// Inputs: CLOCK (any type), its timestamp the playback clock; PATH (string);
// SELECT (int32, optional), any value but 1 turns the node off for that
// timestamp and forgets the path; RESET (bool, optional), read only once the
// video has ended. Output: OUTPUT_IMAGE (ImageFrame), the shown picture or an
// all-zero frame of the last size.
//
// The path comes from the user's settings: a path that cannot be played (an
// unsupported extension, a name climbing out of the resources folder, a file
// that is not a readable video) is logged and treated as an empty path, so the
// layer is blanked instead of the graph run stopping.
//
// Every instance holds a share of the process-wide media-decoder environment
// for its whole life; its decoder is closed and destroyed before that share
// is given back.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "calculators/trv_vp/frame_pool.h"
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

namespace {

// Pictures shorter than this are paced as if they lasted this long, so that a
// file of 0 ms pictures cannot keep one tick decoding for ever.
constexpr int32_t kMinPictureMs = 10;
constexpr int64_t kUnitsPerMs = 10000;  // 100-nanosecond units
constexpr int64_t kUnitsPerUs = 10;

// Bytes per pixel of the packed vidmill formats whose row length the byte
// count gives; 0 for the others.
int packed_row_bytes(int32_t format) {
  switch (format) {
    case 1:
    case 5:
      return 3;
    case 2:
    case 6:
    case 7:
    case 8:
      return 4;
    default:
      return 0;
  }
}

using PictureRef = std::shared_ptr<SVPPictureInfo>;
PictureRef new_picture() { return std::make_shared<SVPPictureInfo>(); }

}  // namespace

// In a graph file:
//   node {
//     calculator: "VpVideoToImageFrameCalculator"
//     name: "OverlayVideoToImageFrame"
//     input_stream: "CLOCK:clock_packet"
//     input_stream: "PATH:overlay_video_color_path"
//     input_stream: "RESET:overlay_reset_event"
//     output_stream: "OUTPUT_IMAGE:overlay_image_color"
//     options {
//       [mediapipe.VelmoraVideoToImageFrameCalculatorOptions.ext] { loop: false warmup: true }
//     }
//   }
class VpVideoToImageFrameCalculator : public mediapipe::api2::Node {
 public:
  static constexpr Input<AnyType>::Optional clock{"CLOCK"};
  static constexpr Input<int32_t>::Optional select{"SELECT"};
  static constexpr Input<std::string>::Optional path{"PATH"};
  static constexpr Input<bool>::Optional reset{"RESET"};
  static constexpr Output<ImageFrame>::Optional image_out{"OUTPUT_IMAGE"};
  MEDIAPIPE_NODE_CONTRACT(clock, select, path, reset, image_out);

  static absl::Status UpdateContract(CalculatorContract* cc) {
    RET_CHECK(clock(cc).IsConnected());
    RET_CHECK(path(cc).IsConnected());
    RET_CHECK(image_out(cc).IsConnected());
    return absl::OkStatus();
  }

  VpVideoToImageFrameCalculator() {
    color_converter = trv::vp::make_prepared_vidmill(VP_METHOD_COLORSPACE_CONVERT);
    InitMediaDecoderEnvironment();
    IVidmill* raw = nullptr;
    CreateVidmill(&raw);
    media_decoder.reset(raw, DestroyVidmill);
  }

  // The decoder's file is closed and both objects are gone before the
  // environment share is given back.
  ~VpVideoToImageFrameCalculator() override {
    if (media_decoder) media_decoder->Uninit(VP_METHOD_MEDIA_DECODE);
    dst_source_.reset();
    media_decoder.reset();
    color_converter.reset();
    UninitMediaDecoderEnvironment();
  }

  absl::Status Open(CalculatorContext* cc) override {
    RET_CHECK(media_decoder != nullptr && color_converter != nullptr) << "no vidmill object";
    const auto& options = cc->Options<mediapipe::VelmoraVideoToImageFrameCalculatorOptions>();
    loop_ = options.loop();
    warmup_ = options.warmup();
    return absl::OkStatus();
  }

  absl::Status Process(CalculatorContext* cc) override {
    if (!select(cc).IsEmpty() && *select(cc) != 1) {
      path_.clear();
      return absl::OkStatus();
    }
    if (!path(cc).IsEmpty()) LoadVideo(*path(cc));
    if (!video_ready_) {
      if (warmup_) {
        SendZeroFrame(cc, ImageFrame::kDefaultAlignmentBoundary);
        warmup_ = false;
      }
      return absl::OkStatus();
    }

    trv::vp::set_noop_callback(media_decoder.get(), VP_METHOD_MEDIA_DECODE);
    const int64_t now = cc->InputTimestamp().Value() * kUnitsPerUs;

    if (video_ended_) {
      if (reset(cc).IsEmpty() || !*reset(cc)) return absl::OkStatus();
      video_ended_ = false;
      if (!DecodeFirst(now)) return NoPicture(cc);
    }
    if (frame_duration_ms_ == -1) {
      if (!DecodeFirst(now)) return NoPicture(cc);
    } else if (now >= next_frame_time_) {
      do {
        if (!next_pic_) next_pic_ = new_picture();
        if (!Decode(*next_pic_)) {
          // The end of the video. Looping starts it over; a restart that
          // fails too ends it as if looping were off.
          if (!loop_ || !Decode(*next_pic_)) {
            video_ended_ = true;
            current_pic_.reset();
            next_pic_.reset();
            SendZeroFrame(cc, 1);
            return absl::OkStatus();
          }
        }
        frame_duration_ms_ = next_pic_->iDuration;
        next_frame_time_ += PacedDuration(frame_duration_ms_);
      } while (now >= next_frame_time_);
    }

    if (next_pic_) {
      std::swap(current_pic_, next_pic_);
      next_pic_.reset();
      src_pic_ = current_pic_;
    } else if (current_pic_) {
      src_pic_ = current_pic_;
    }
    if (!src_pic_) return absl::OkStatus();

    const int h = src_pic_->iHeight;
    int w = src_pic_->iWidth;
    if (h > 0 && w > 0) {
      if (const int bpp = packed_row_bytes(src_pic_->iFormat); bpp > 0) w = (src_pic_->iBytes / h) / bpp;
    }
    if (h <= 0 || w <= 0) {
      return absl::InternalError("The width or height of the decoded frame is 0");
    }
    // A row length beyond the width is padding: the frame is the picture's
    // width. Conversions write straight into it; a BGRA picture is copied
    // row by row.
    const int width = src_pic_->iWidth;
    auto frame = new_output_frame(width, h);
    if (auto status = ConvertToBgra(frame->MutablePixelData()); !status.ok()) {
      LOG(ERROR) << "VpVideoToImageFrameCalculator: " << status.message();
      frame->SetToZero();
    } else if (dst_source_) {
      const size_t row = static_cast<size_t>(width) * 4;
      for (int y = 0; y < h; ++y) {
        std::memcpy(frame->MutablePixelData() + row * y,
                    dst_pic_.pPlane[0] + static_cast<size_t>(dst_pic_.iStride[0]) * y, row);
      }
    }
    const int height = h;
    previous_width_ = width;
    previous_height_ = height;
    image_out(cc).Send(std::move(frame));
    dst_source_.reset();
    return absl::OkStatus();
  }

 private:
  void LoadVideo(const std::string& new_path) {
    if (new_path == path_) return;
    path_ = new_path;
    if (path_.empty()) {
      LOG(INFO) << "VpVideoToImageFrameCalculator: received empty path" << path_;
      Unready();
      return;
    }
    const std::string resolved = velmora::effects::get_resource_path(path_, true);
    video_ended_ = false;
    const std::string extension(velmora::media_extension(resolved));
    int32_t kind = 0;
    if (extension == ".mp4" || extension == ".mov") {
      kind = VP_MEDIA_MOVIE;
    } else if (extension == ".gif") {
      kind = VP_MEDIA_GIF;
    } else {
      LOG(ERROR) << "Unsupported background video file extension " << extension;
      Unready();
      return;
    }
    const std::string file = trv::vp::resolve_media_file(path_, resolved);
    // The open file, if any, is released before another is opened.
    media_decoder->Uninit(VP_METHOD_MEDIA_DECODE);
    trv::vp::set_noop_callback(media_decoder.get(), VP_METHOD_MEDIA_DECODE);
    SVPMediaDecodeParam param{file.c_str(), kind, 8, 1};
    if (file.empty() || media_decoder->Init(VP_METHOD_MEDIA_DECODE, &param, false) != VP_RET_SUCCESS) {
      LOG(ERROR) << "Initialize video process API failed";
      Unready();
      return;
    }
    frame_duration_ms_ = -1;
    next_pic_ = new_picture();
    current_pic_.reset();
    src_pic_.reset();
    video_ready_ = true;
  }

  // Nothing to play: one all-zero frame of the last size blanks the layer.
  void Unready() {
    video_ready_ = false;
    warmup_ = true;
    current_pic_.reset();
    next_pic_.reset();
    src_pic_.reset();
  }

  // A file that opened but gives no first picture is as unreadable as one
  // that does not open.
  absl::Status NoPicture(CalculatorContext* cc) {
    LOG(ERROR) << "Initialize video process API failed";
    media_decoder->Uninit(VP_METHOD_MEDIA_DECODE);
    Unready();
    SendZeroFrame(cc, ImageFrame::kDefaultAlignmentBoundary);
    warmup_ = false;
    return absl::OkStatus();
  }

  bool Decode(SVPPictureInfo& picture) {
    return media_decoder->Process(VP_METHOD_MEDIA_DECODE, nullptr, &picture, 0) == VP_RET_SUCCESS;
  }

  // The first picture after an open or a reset, due now.
  bool DecodeFirst(int64_t now) {
    if (!next_pic_) next_pic_ = new_picture();
    if (!Decode(*next_pic_)) return false;
    frame_duration_ms_ = next_pic_->iDuration;
    next_frame_time_ = now + PacedDuration(frame_duration_ms_);
    return true;
  }

  // A frame of packed rows for the picture. Where the pool's 16-byte row
  // alignment adds no padding (a width that is a multiple of 4 pixels), the
  // frame comes from the pool: a new camera-sized buffer every tick costs a
  // page fault per page.
  std::unique_ptr<ImageFrame> new_output_frame(int width, int height) {
    if (width % 4 == 0) return pool_->make(ImageFormat::SBGRA, width, height);
    return std::make_unique<ImageFrame>(ImageFormat::SBGRA, width, height, 1);
  }

  static int64_t PacedDuration(int32_t ms) { return int64_t{std::max(ms, kMinPictureMs)} * kUnitsPerMs; }

  void SendZeroFrame(CalculatorContext* cc, int alignment) {
    auto frame = std::make_unique<ImageFrame>(ImageFormat::SBGRA, static_cast<int>(previous_width_),
                                              static_cast<int>(previous_height_), alignment);
    frame->SetToZero();
    image_out(cc).Send(std::move(frame));
  }

  // dst_pic_ becomes a BGRA picture of src_pic_'s content: over src_pic_'s
  // own pixels when they are BGRA already (src_pic_ is then held in
  // dst_source_ until the frame is made), else converted into `out`, packed
  // rows of the picture's width.
  absl::Status ConvertToBgra(uint8_t* out) {
    dst_source_.reset();
    SVPPictureInfo& s = *src_pic_;
    const int64_t w = s.iWidth, h = s.iHeight;
    if (w > (1 << 14) || h > (1 << 14)) return absl::InvalidArgumentError("Unsupported picture size");
    uint8_t* const buffer = s.pData;
    int64_t needed = 0;
    switch (s.iFormat) {
      case 1:
      case 5:
      case 2:
      case 6:
      case 7:
      case 8: {
        const int bpp = packed_row_bytes(s.iFormat);
        // Padded rows: the byte count gives the row length.
        const int64_t row = std::max<int64_t>(w * bpp, (s.iBytes / h) / bpp * bpp);
        s.pPlane[0] = buffer;
        s.iStride[0] = static_cast<int32_t>(row);
        needed = row * (h - 1) + w * bpp;
        break;
      }
      case 20:
      case 21:
      case 22:
        s.pPlane[0] = buffer;
        s.iStride[0] = static_cast<int32_t>(2 * w);
        needed = 2 * w * h;
        break;
      case 9:
        s.pPlane[0] = buffer;
        s.pPlane[1] = buffer + w * h;
        s.pPlane[2] = buffer + 2 * w * h;
        s.iStride[0] = s.iStride[1] = s.iStride[2] = static_cast<int32_t>(w);
        needed = 3 * w * h;
        break;
      case 23:
      case 24:
        s.pPlane[0] = buffer;
        s.pPlane[1] = buffer + w * h;
        s.pPlane[2] = buffer + w * h + h * (w / 2) / 2;
        s.iStride[0] = static_cast<int32_t>(w);
        s.iStride[1] = s.iStride[2] = static_cast<int32_t>(w / 2);
        needed = w * h + 2 * (h * (w / 2) / 2);
        break;
      case 26:
      case 29:
        s.pPlane[0] = buffer;
        s.pPlane[1] = buffer + w * h;
        s.iStride[0] = s.iStride[1] = static_cast<int32_t>(w);
        needed = w * h + w * (h / 2);
        break;
      default:
        return absl::InvalidArgumentError("Unsupported color format");
    }
    if (buffer == nullptr || s.iBytes < needed) return absl::InvalidArgumentError("Picture smaller than its size");

    if (s.iFormat == 6) {
      dst_pic_ = SVPPictureInfo{};
      dst_pic_.iWidth = s.iWidth;
      dst_pic_.iHeight = s.iHeight;
      dst_pic_.iFormat = 6;
      dst_pic_.pPlane[0] = buffer;
      dst_pic_.iStride[0] = s.iStride[0];
      dst_source_ = src_pic_;
      return absl::OkStatus();
    }
    dst_pic_ = SVPPictureInfo{};
    dst_pic_.iWidth = s.iWidth;
    dst_pic_.iHeight = s.iHeight;
    dst_pic_.iFormat = 6;
    dst_pic_.pPlane[0] = out;
    dst_pic_.iStride[0] = s.iWidth * 4;
    dst_pic_.iBytes = s.iWidth * s.iHeight * 4;
    RET_CHECK_EQ(color_converter->Process(VP_METHOD_COLORSPACE_CONVERT, src_pic_.get(), &dst_pic_), VP_RET_SUCCESS);
    return absl::OkStatus();
  }

  std::shared_ptr<IVidmill> media_decoder;
  trv::vp::VidmillPtr color_converter;
  PictureRef current_pic_ = new_picture();
  PictureRef next_pic_ = new_picture();
  PictureRef src_pic_ = new_picture();
  SVPPictureInfo dst_pic_{};
  // The picture dst_pic_ shares pixels with, held while it does.
  PictureRef dst_source_;
  // The output frames' buffers, back from downstream once released.
  std::shared_ptr<trv::vp::FramePool> pool_ = trv::vp::FramePool::create();
  int64_t next_frame_time_ = 0;
  int32_t frame_duration_ms_ = -1;
  bool video_ready_ = false;
  bool warmup_ = false;
  bool video_ended_ = false;
  bool loop_ = true;
  std::string path_;
  int64_t previous_width_ = 16;
  int64_t previous_height_ = 16;
};
MEDIAPIPE_REGISTER_NODE(VpVideoToImageFrameCalculator);

}  // namespace norvane
