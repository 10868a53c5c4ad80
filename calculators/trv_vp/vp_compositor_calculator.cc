// VpCompositorCalculator: composites the camera image with the person mask
// and a background on the CPU through vidmill, when the settings pick the CPU
// compositor. It takes the GPU compositor's eleven ports so that one switch
// can route the streams to either, and reads only the image frames of the
// camera, mask and background texture packets plus the settings.
//
// Modes (material of the active configuration's preprocess part): 0 VBR
// replaces the background, 1 BLUR blurs it (sigma 10 x blur_brightness),
// 2 FOREGROUND cuts the person out onto black; any other value passes the
// camera image through. Output OUTPUT_IMAGE: a new frame of the camera's
// format and size at the input timestamp.
//
// A camera image and a mask of different sizes (a throttle step while
// inference is skipped gives one for a frame or two) are logged and leave the
// camera image unchanged. Backgrounds of another size or format are scaled
// and converted to the camera's; frames whose rows are padded are read with
// their own row stride.
#include <cstdint>
#include <cstring>
#include <exception>
#include <memory>
#include <vector>

#include "calculators/trv_vp/frame_pool.h"
#include "calculators/trv_vp/vp_colorspace_convert_calculator.pb.h"
#include "calculators/velmora/frame_texture.h"
#include "deps/mediapipe/framework/api2/node.h"
#include "deps/mediapipe/framework/formats/image_frame.h"
#include "deps/mediapipe/framework/port/logging.h"
#include "deps/mediapipe/framework/port/ret_check.h"
#include "deps/mediapipe/framework/port/status_builder.h"
#include "deps/mediapipe/modules/face_geometry/protos/face_geometry.pb.h"
#include "hostlibs/vidmill/vidmill.h"
#include "velmora/settings/settings.h"

// A RET_CHECK whose failure names `text` (the condition as the compositor's
// logs have always spelled it) and, for a status, carries the inner message.
#define VP_RET_CHECK(cond, text) \
  if (cond)                      \
    ;                            \
  else                           \
    return ::mediapipe::RetCheckFailure(__FILE__, __LINE__, text)
#define VP_RET_CHECK_OK(expr, text)                                                       \
  do {                                                                                    \
    const absl::Status vp_status_ = (expr);                                               \
    if (!vp_status_.ok()) {                                                               \
      return ::mediapipe::RetCheckFailure(__FILE__, __LINE__, text) << vp_status_.message(); \
    }                                                                                     \
  } while (0)

namespace vp_compositor {

// Describes `pixels` to vidmill with rows taken as tightly packed; for I420,
// `height` is the luma height and the planes follow one another.
absl::Status initPictureInfo(SVPPictureInfo* picture, int format, int width, int height, uint8_t* pixels) {
  using mediapipe::NewImageFormat;
  *picture = SVPPictureInfo{};
  picture->iWidth = width;
  picture->iHeight = height;
  picture->pPlane[0] = pixels;
  switch (format) {
    case NewImageFormat::I420: {
      const std::ptrdiff_t luma = static_cast<std::ptrdiff_t>(width) * height;
      picture->iFormat = VP_FMT_I420;
      picture->pPlane[1] = pixels ? pixels + luma : nullptr;
      picture->pPlane[2] = pixels ? picture->pPlane[1] + luma / 4 : nullptr;
      picture->iStride[0] = width;
      picture->iStride[1] = picture->iStride[2] = width / 2;
      return absl::OkStatus();
    }
    case NewImageFormat::rgb:
      picture->iFormat = VP_FMT_RGB;
      picture->iStride[0] = 3 * width;
      return absl::OkStatus();
    case NewImageFormat::bgr:
      picture->iFormat = VP_FMT_BGR;
      picture->iStride[0] = 3 * width;
      return absl::OkStatus();
    case NewImageFormat::gray:
      picture->iFormat = VP_FMT_GRAY;
      picture->iStride[0] = width;
      return absl::OkStatus();
    case NewImageFormat::bgra:
      picture->iFormat = VP_FMT_BGRA;
      picture->iStride[0] = 4 * width;
      return absl::OkStatus();
    default:
      return absl::CancelledError();
  }
}

}  // namespace vp_compositor

using mediapipe::CalculatorContext;
using mediapipe::CalculatorContract;
using mediapipe::ImageFormat;
using mediapipe::ImageFrame;
using mediapipe::NewImageFormat;
using mediapipe::api2::Input;
using mediapipe::api2::Output;

// In a graph file (in ours, a contained node of the SwitchContainer
// "VelmoraCompositor", which passes it these streams but SELECT):
//   node {
//     calculator: "VpCompositorCalculator"
//     name: "cpu_render"
//     input_stream: "IMAGE_TEXTURE:image_bgfx_texture"
//     input_stream: "MASK_TEXTURE:cloned_mask_bgfx_texture"
//     input_stream: "BRB_TOGGLE:cloned_brb_out"
//     input_stream: "MULTI_FACE_GEOMETRY:cloned_face_geometries"
//     input_stream: "BACKGROUND_TEXTURE:cloned_background_bgfx_texture"
//     input_stream: "OVERLAY_COLOR_TEXTURE:cloned_overlay_color_bgfx_texture"
//     input_stream: "OVERLAY_ALPHA_TEXTURE:cloned_overlay_alpha_bgfx_texture"
//     input_stream: "VELMORA_CONFIG:velmora_config"
//     input_stream: "REBUILD:rebuild_compositor"
//     input_stream: "SKIP_INFERENCE:cloned_skip_inference"
//     output_stream: "OUTPUT_IMAGE:composite_image"
//   }
class VpCompositorCalculator : public mediapipe::api2::Node {
 public:
  using Texture = std::unique_ptr<velmora::FrameTexturePair>;
  static constexpr Input<Texture> image_in{"IMAGE_TEXTURE"};
  static constexpr Input<Texture> mask_in{"MASK_TEXTURE"};
  static constexpr Input<Texture> background_in{"BACKGROUND_TEXTURE"};
  static constexpr Input<Texture> overlay_color_in{"OVERLAY_COLOR_TEXTURE"};
  static constexpr Input<Texture> overlay_alpha_in{"OVERLAY_ALPHA_TEXTURE"};
  static constexpr Input<bool> brb_enabled{"BRB_TOGGLE"};
  static constexpr Input<std::vector<mediapipe::face_geometry::FaceGeometry>> face_geometries{"MULTI_FACE_GEOMETRY"};
  static constexpr Input<velmora::VelmoraConfig> velmora_config{"VELMORA_CONFIG"};
  static constexpr Input<bool> rebuild{"REBUILD"};
  static constexpr Input<bool>::Optional skip_inference{"SKIP_INFERENCE"};
  static constexpr Output<ImageFrame> image_out{"OUTPUT_IMAGE"};
  MEDIAPIPE_NODE_CONTRACT(image_in, mask_in, background_in, overlay_color_in, overlay_alpha_in, brb_enabled,
                          face_geometries, velmora_config, rebuild, skip_inference, image_out);

  static absl::Status UpdateContract(CalculatorContract* cc) {
    RET_CHECK(image_in(cc).IsConnected());
    RET_CHECK(mask_in(cc).IsConnected());
    RET_CHECK(background_in(cc).IsConnected());
    RET_CHECK(overlay_color_in(cc).IsConnected());
    RET_CHECK(overlay_alpha_in(cc).IsConnected());
    RET_CHECK(brb_enabled(cc).IsConnected());
    RET_CHECK(face_geometries(cc).IsConnected());
    RET_CHECK(velmora_config(cc).IsConnected());
    RET_CHECK(rebuild(cc).IsConnected());
    RET_CHECK(image_out(cc).IsConnected());
    cc->SetTimestampOffset(0);
    return absl::OkStatus();
  }

  absl::Status Open(CalculatorContext*) override { return init_vphandle(); }

  absl::Status Process(CalculatorContext* cc) override {
    if (!velmora_config(cc).IsEmpty()) {
      const velmora::VelmoraConfig& config = velmora_config(cc).Get();
      try {
        effects_config = config.active_effects();
      } catch (const std::exception&) {
        LOG(WARNING) << "Settings name effects configuration " << config.active_effects_config << " of "
                     << config.effects_config_channels.size() << "; keeping the previous one";
      }
    }
    if (image_in(cc).IsEmpty() || mask_in(cc).IsEmpty() || background_in(cc).IsEmpty()) {
      return absl::OkStatus();
    }
    VP_RET_CHECK_OK(this->process_mask(cc), "this->process_mask(cc) == absl::OkStatus()");
    return absl::OkStatus();
  }

 private:
  absl::Status init_vphandle() {
    LOG(INFO) << "VpCompositorCalculator Open";
    IVidmill* raw = nullptr;
    CreateVidmill(&raw);
    RET_CHECK(raw != nullptr) << "no vidmill object";
    vp_handle = std::shared_ptr<IVidmill>(raw, DestroyVidmill);

    set_callback(VP_METHOD_GAUSSBLUR);
    set_callback(VP_METHOD_ALPHABLEND);
    struct Prepared {
      int method;
      const char* name;
    };
    for (const Prepared& p : {Prepared{VP_METHOD_UPSAMPLE, "UPSAMPLE"}, Prepared{VP_METHOD_DOWNSAMPLE, "DOWNSAMPLE"},
                              Prepared{VP_METHOD_COLORSPACE_CONVERT, "COLORSPACE_CONVERT"}}) {
      set_callback(p.method);
      const int rc = vp_handle->Init(p.method, nullptr, true);
      if (rc != VP_RET_SUCCESS) {
        LOG(ERROR) << "Can not create Video Process " << p.name << " Handle. Error code: " << rc;
        return absl::CancelledError();
      }
      if (p.method == VP_METHOD_DOWNSAMPLE) vp_handle->SetParam(VP_METHOD_DOWNSAMPLE, VP_PARAM_FILTER_BOX, nullptr);
    }
    return absl::OkStatus();
  }

  void set_callback(int method) { vp_handle->SetParam(method, VP_PARAM_CALLBACK, &noop_callback_); }

  // The image frame a texture packet carries, or null.
  static const ImageFrame* frame_of(const Texture& pair) {
    if (pair == nullptr || pair->frame.GetTypeInfo() == nullptr || *pair->frame.GetTypeInfo() != typeid(ImageFrame)) {
      return nullptr;
    }
    return &pair->frame.Get<ImageFrame>();
  }

  static absl::Status check_frame(const ImageFrame* frame, const char* what) {
    if (frame == nullptr) return absl::InvalidArgumentError(std::string(what) + " packet holds no image frame");
    const int64_t row_bytes = static_cast<int64_t>(frame->Width()) * frame->NumberOfChannels() * frame->ByteDepth();
    if (frame->Width() <= 0 || frame->Height() <= 0 || frame->PixelData() == nullptr || frame->WidthStep() < row_bytes) {
      return absl::InvalidArgumentError(std::string(what) + " frame of " + std::to_string(frame->Width()) + "x" +
                                        std::to_string(frame->Height()) + " with rows of " +
                                        std::to_string(frame->WidthStep()) + " bytes does not hold its picture");
    }
    return absl::OkStatus();
  }

  static std::unique_ptr<ImageFrame> new_frame(ImageFormat::Format format, int width, int height) {
    return std::make_unique<ImageFrame>(format, width, height, ImageFrame::kDefaultAlignmentBoundary);
  }

  absl::Status process_mask(CalculatorContext* cc) {
    const ImageFrame* mask_image_frame = frame_of(mask_in(cc).Get());
    const ImageFrame* input_image_frame = frame_of(image_in(cc).Get());
    const ImageFrame* background_image_frame = frame_of(background_in(cc).Get());
    MP_RETURN_IF_ERROR(check_frame(input_image_frame, "camera"));
    MP_RETURN_IF_ERROR(check_frame(mask_image_frame, "mask"));
    MP_RETURN_IF_ERROR(check_frame(background_image_frame, "background"));

    // The output starts as a copy of the camera image, on a buffer back from
    // an earlier output where one is free: a new camera-sized buffer every
    // frame costs a page fault per page.
    std::unique_ptr<ImageFrame> output_frame_bgra =
        pool_->make(input_image_frame->Format(), input_image_frame->Width(), input_image_frame->Height());
    {
      const ImageFrame& camera = *input_image_frame;
      const size_t row = static_cast<size_t>(camera.Width()) * camera.NumberOfChannels() * camera.ByteDepth();
      uint8_t* const out = output_frame_bgra->MutablePixelData();
      for (int y = 0; y < camera.Height(); ++y) {
        std::memcpy(out + static_cast<std::ptrdiff_t>(y) * output_frame_bgra->WidthStep(),
                    camera.PixelData() + static_cast<std::ptrdiff_t>(y) * camera.WidthStep(), row);
      }
    }

    if (input_image_frame->Width() != mask_image_frame->Width() ||
        input_image_frame->Height() != mask_image_frame->Height()) {
      LOG(ERROR) << (input_image_frame->Width() != mask_image_frame->Width()
                         ? "input_image_frame width is not same width mask_image_frame."
                         : "input_image_frame width is not same height mask_image_frame.");
      image_out(cc).Send(std::move(output_frame_bgra));
      return absl::OkStatus();
    }
    if (mask_image_frame->Format() != ImageFormat::GRAY8) {
      return absl::InvalidArgumentError("mask frame of format " + std::to_string(mask_image_frame->Format()) +
                                        " is not GRAY8");
    }
    // vidmill takes the mask with rows packed.
    std::unique_ptr<ImageFrame> packed_mask;
    if (!mask_image_frame->IsContiguous()) {
      packed_mask = std::make_unique<ImageFrame>();
      packed_mask->CopyFrom(*mask_image_frame, 1);
      mask_image_frame = packed_mask.get();
    }

    switch (effects_config.preprocess.material) {
      case velmora::CompositeMaterial::VBR:
        VP_RET_CHECK_OK(this->imageprocess_vbr(output_frame_bgra.get(), input_image_frame, mask_image_frame,
                                               background_image_frame),
                        "this->imageprocess_vbr( output_frame_bgra.get() , &input_image_frame , &mask_image_frame , "
                        "&background_image_frame ) == absl::OkStatus()");
        break;
      case velmora::CompositeMaterial::BLUR:
        VP_RET_CHECK_OK(this->imageprocess_blur(output_frame_bgra.get(), input_image_frame, mask_image_frame),
                        "this->imageprocess_blur( output_frame_bgra.get() , &input_image_frame , &mask_image_frame ) "
                        "== absl::OkStatus()");
        break;
      case velmora::CompositeMaterial::FOREGROUND:
        VP_RET_CHECK_OK(this->imageprocess_foreground(output_frame_bgra.get(), input_image_frame, mask_image_frame),
                        "this->imageprocess_foreground( output_frame_bgra.get() , &input_image_frame , "
                        "&mask_image_frame ) == absl::OkStatus()");
        break;
      default:
        break;
    }
    image_out(cc).Send(std::move(output_frame_bgra));
    return absl::OkStatus();
  }

  absl::Status imageprocess_blur(ImageFrame* output_frame_bgra, const ImageFrame* input_image_frame,
                                 const ImageFrame* mask_image_frame) {
    // The blurred picture is the node's working frame, kept from one frame to
    // the next: a camera-sized buffer made new every frame costs a page fault
    // per page inside the blur.
    if (blur_frame_ == nullptr || blur_frame_->Format() != input_image_frame->Format() ||
        blur_frame_->Width() != input_image_frame->Width() ||
        blur_frame_->Height() != input_image_frame->Height()) {
      blur_frame_ = new_frame(input_image_frame->Format(), input_image_frame->Width(), input_image_frame->Height());
    }
    VP_RET_CHECK_OK(this->vp_blur(this->effects_config.preprocess.blur_brightness, blur_frame_.get(),
                                  input_image_frame),
                    "this->vp_blur( this->effects_config.preprocess.blur_brightness , blur_frame_.get() , "
                    "input_image_frame ) == absl::OkStatus()");
    VP_RET_CHECK_OK(this->vp_alphablend(output_frame_bgra, blur_frame_.get(), mask_image_frame),
                    "this->vp_alphablend( output_frame_bgra , blur_frame_.get() , mask_image_frame ) == "
                    "absl::OkStatus()");
    return absl::OkStatus();
  }

  absl::Status imageprocess_vbr(ImageFrame* output_frame_bgra, const ImageFrame* input_image_frame,
                                const ImageFrame* mask_image_frame, const ImageFrame* background_image_frame) {
    std::unique_ptr<ImageFrame> resized_background_bgra_image;
    // A background of another format would be blended as bytes of the wrong
    // layout: it is converted like one of another size.
    if (background_image_frame->Width() != input_image_frame->Width() ||
        background_image_frame->Height() != input_image_frame->Height() ||
        background_image_frame->Format() != input_image_frame->Format()) {
      resized_background_bgra_image =
          new_frame(input_image_frame->Format(), input_image_frame->Width(), input_image_frame->Height());
      VP_RET_CHECK_OK(this->vp_resize(resized_background_bgra_image.get(), background_image_frame),
                      "this->vp_resize( resized_background_bgra_image.get() , background_image_frame ) == "
                      "absl::OkStatus()");
    }
    VP_RET_CHECK_OK(this->vp_alphablend(output_frame_bgra,
                                        resized_background_bgra_image != nullptr ? resized_background_bgra_image.get()
                                                                                 : background_image_frame,
                                        mask_image_frame),
                    "this->vp_alphablend( output_frame_bgra , resized_background_bgra_image != nullptr? "
                    "resized_background_bgra_image.get() : background_image_frame , mask_image_frame ) == "
                    "absl::OkStatus()");
    return absl::OkStatus();
  }

  absl::Status imageprocess_foreground(ImageFrame* output_frame_bgra, const ImageFrame* input_image_frame,
                                       const ImageFrame* mask_image_frame) {
    // Black around the person: the frame would otherwise hand out whatever
    // the allocator left in it.
    auto forground_image =
        new_frame(input_image_frame->Format(), input_image_frame->Width(), input_image_frame->Height());
    forground_image->SetToZero();
    VP_RET_CHECK_OK(this->vp_alphablend(output_frame_bgra, forground_image.get(), mask_image_frame),
                    "this->vp_alphablend( output_frame_bgra , forground_image.get() , mask_image_frame ) == "
                    "absl::OkStatus()");
    return absl::OkStatus();
  }

  absl::Status vp_blur(float brightness, ImageFrame* output_image, const ImageFrame* input_image) {
    float alpha = brightness * 10.0f;
    VP_RET_CHECK(this->vp_handle->Init(VP_METHOD_GAUSSBLUR, &alpha, false) == VP_RET_SUCCESS,
                 "this->vp_handle->Init( VP_METHOD_GAUSSBLUR , &alpha ) == VP_RET_SUCCESS");
    SVPPictureInfo inputPic{};
    SVPPictureInfo outputPic{};
    VP_RET_CHECK_OK(picture_of(&inputPic, input_image, this->convertImageFormat2New(input_image->Format())),
                    "vp_compositor::initPictureInfo( &inputPic , this->convertImageFormat2New( input_image->Format() "
                    ") , input_image->Width() , input_image->Height() , const_cast<uint8_t*>(input_image->PixelData()) "
                    ") == absl::OkStatus()");
    VP_RET_CHECK_OK(picture_of(&outputPic, output_image, this->convertImageFormat2New(output_image->Format())),
                    "vp_compositor::initPictureInfo( &outputPic , this->convertImageFormat2New( "
                    "output_image->Format() ) , output_image->Width() , output_image->Height() , "
                    "output_image->MutablePixelData() ) == absl::OkStatus()");
    VP_RET_CHECK(this->vp_handle->Process(VP_METHOD_GAUSSBLUR, &inputPic, &outputPic) == VP_RET_SUCCESS,
                 "this->vp_handle->Process( VP_METHOD_GAUSSBLUR , &inputPic , &outputPic ) == VP_RET_SUCCESS");
    return absl::OkStatus();
  }

  absl::Status vp_alphablend(ImageFrame* input1output_image, const ImageFrame* input2_image,
                             const ImageFrame* mask_image) {
    VP_RET_CHECK(this->vp_handle->Init(VP_METHOD_ALPHABLEND, const_cast<uint8_t*>(mask_image->PixelData()), false) ==
                     VP_RET_SUCCESS,
                 "this->vp_handle->Init( VP_METHOD_ALPHABLEND , const_cast<uint8_t*>(mask_image->PixelData()) ) == "
                 "VP_RET_SUCCESS");
    SVPPictureInfo input1OutputPic{};
    SVPPictureInfo input2Pic{};
    VP_RET_CHECK_OK(picture_of(&input1OutputPic, input1output_image,
                               this->convertImageFormat2New(input1output_image->Format())),
                    "vp_compositor::initPictureInfo( &input1OutputPic , ... ) == absl::OkStatus()");
    VP_RET_CHECK_OK(picture_of(&input2Pic, input2_image, this->convertImageFormat2New(input2_image->Format())),
                    "vp_compositor::initPictureInfo( &input2Pic , ... ) == absl::OkStatus()");
    VP_RET_CHECK(this->vp_handle->Process(VP_METHOD_ALPHABLEND, &input2Pic, &input1OutputPic) == VP_RET_SUCCESS,
                 "this->vp_handle->Process( VP_METHOD_ALPHABLEND , &input2Pic , &input1OutputPic ) == "
                 "VP_RET_SUCCESS");
    return absl::OkStatus();
  }

  // Scales (and converts) `input_image` into `output_image`: shrinking in
  // both directions at the same format directly, everything else through I420
  // working frames, the height first.
  absl::Status vp_resize(ImageFrame* output_image, const ImageFrame* input_image) {
    const int W = output_image->Width(), H = output_image->Height();
    const int w = input_image->Width(), h = input_image->Height();
    const bool same_format = output_image->Format() == input_image->Format();
    if (W == w && H == h && same_format) {
      const int row = w * input_image->NumberOfChannels() * input_image->ByteDepth();
      for (int y = 0; y < h; ++y) {
        std::memcpy(output_image->MutablePixelData() + static_cast<std::ptrdiff_t>(y) * output_image->WidthStep(),
                    input_image->PixelData() + static_cast<std::ptrdiff_t>(y) * input_image->WidthStep(), row);
      }
      return absl::OkStatus();
    }
    if (H < h && W < w && same_format) {
      VP_RET_CHECK_OK(this->vp_donwsample(output_image, input_image),
                      "this->vp_donwsample( output_image , input_image ) == absl::OkStatus()");
      return absl::OkStatus();
    }

    auto input_image_i420 = new_frame(ImageFormat::GRAY16, w, h);
    VP_RET_CHECK_OK(this->vp_colorconvert(input_image_i420.get(), input_image),
                    "this->vp_colorconvert( input_image_i420.get() , input_image ) == absl::OkStatus()");
    std::unique_ptr<ImageFrame> current = std::move(input_image_i420);
    // One axis at a time: the height first, then the width. An axis already
    // at its size is left alone.
    if (H != h) {
      auto step = new_frame(ImageFormat::GRAY16, w, H);
      if (H < h) {
        VP_RET_CHECK_OK(this->vp_donwsample(step.get(), current.get()),
                        "this->vp_donwsample( downsample_height_i420_image.get() , input_image_i420.get() ) == "
                        "absl::OkStatus()");
      } else {
        VP_RET_CHECK_OK(this->vp_upsample(step.get(), current.get()),
                        "this->vp_upsample( upsample_height_i420_image.get() , input_image_i420.get() ) == "
                        "absl::OkStatus()");
      }
      current = std::move(step);
    }
    if (W != w) {
      auto step = new_frame(ImageFormat::GRAY16, W, H);
      if (W < w) {
        VP_RET_CHECK_OK(this->vp_donwsample(step.get(), current.get()),
                        "this->vp_donwsample( downsample_width_i420_image.get() , ... ) == absl::OkStatus()");
      } else {
        VP_RET_CHECK_OK(this->vp_upsample(step.get(), current.get()),
                        "this->vp_upsample( upsample_width_i420_image.get() , ... ) == absl::OkStatus()");
      }
      current = std::move(step);
    }
    VP_RET_CHECK_OK(this->vp_colorconvert(output_image, current.get()),
                    "this->vp_colorconvert( output_image , ... ) == absl::OkStatus()");
    return absl::OkStatus();
  }

  absl::Status vp_donwsample(ImageFrame* output_image, const ImageFrame* input_image) {
    return scale(VP_METHOD_DOWNSAMPLE, "Video Process DwonSample need same format!", output_image, input_image);
  }
  absl::Status vp_upsample(ImageFrame* output_image, const ImageFrame* input_image) {
    return scale(VP_METHOD_UPSAMPLE, "Video Process Upsample need same format!", output_image, input_image);
  }

  absl::Status scale(int method, const char* mismatch, ImageFrame* output_image, const ImageFrame* input_image) {
    if (output_image == nullptr || input_image == nullptr) return absl::CancelledError();
    if (output_image->Format() != input_image->Format()) {
      LOG(ERROR) << mismatch << " input image format is " << static_cast<int>(input_image->Format())
                 << ", output image format is " << static_cast<int>(output_image->Format());
      return absl::CancelledError();
    }
    SVPPictureInfo input_pic{};
    SVPPictureInfo output_pic{};
    MP_RETURN_IF_ERROR(picture_of(&input_pic, input_image, scale_format(input_image->Format())));
    MP_RETURN_IF_ERROR(picture_of(&output_pic, output_image, scale_format(output_image->Format())));
    if (method == VP_METHOD_DOWNSAMPLE) {
      VP_RET_CHECK(this->vp_handle->Process(VP_METHOD_DOWNSAMPLE, &input_pic, &output_pic) == VP_RET_SUCCESS,
                   "this->vp_handle->Process( VP_METHOD_DOWNSAMPLE , &input_pic , &output_pic ) == VP_RET_SUCCESS");
    } else {
      VP_RET_CHECK(this->vp_handle->Process(VP_METHOD_UPSAMPLE, &input_pic, &output_pic) == VP_RET_SUCCESS,
                   "this->vp_handle->Process( VP_METHOD_UPSAMPLE , &input_pic , &output_pic ) == VP_RET_SUCCESS");
    }
    return absl::OkStatus();
  }

  absl::Status vp_colorconvert(ImageFrame* output_image, const ImageFrame* input_image) {
    if (output_image == nullptr || input_image == nullptr || output_image->Format() == input_image->Format()) {
      return absl::OkStatus();
    }
    SVPPictureInfo input_pic{};
    SVPPictureInfo output_pic{};
    picture_of(&input_pic, input_image, scale_format(input_image->Format())).IgnoreError();
    picture_of(&output_pic, output_image, scale_format(output_image->Format())).IgnoreError();
    VP_RET_CHECK(this->vp_handle->Process(VP_METHOD_COLORSPACE_CONVERT, &input_pic, &output_pic) == VP_RET_SUCCESS,
                 "this->vp_handle->Process( VP_METHOD_COLORSPACE_CONVERT , &input_pic , &output_pic ) == "
                 "VP_RET_SUCCESS");
    return absl::OkStatus();
  }

  // Formats outside the table have no vidmill code: the set-up refuses them.
  static int convertImageFormat2New(ImageFormat::Format format) {
    switch (format) {
      case ImageFormat::SRGB:
        return NewImageFormat::rgb;
      case ImageFormat::GRAY8:
        return NewImageFormat::gray;
      case ImageFormat::GRAY16:
      case ImageFormat::YCBCR420P:
        return NewImageFormat::I420;
      case ImageFormat::SBGRA:
        return NewImageFormat::bgra;
      default:
        return NewImageFormat::unknown;
    }
  }
  // The scaling steps' variant: every other format is an I420 working frame.
  static int scale_format(ImageFormat::Format format) {
    switch (format) {
      case ImageFormat::SRGB:
      case ImageFormat::GRAY8:
      case ImageFormat::SBGRA:
        return convertImageFormat2New(format);
      default:
        return NewImageFormat::I420;
    }
  }

  // The picture of a frame: packed formats keep the frame's own row stride
  // (rows may be padded); I420 pictures lie packed in their buffer, and a
  // YCBCR420P frame is 1.5 times its luma height.
  static absl::Status picture_of(SVPPictureInfo* picture, const ImageFrame* frame, int format) {
    const int height =
        format == NewImageFormat::I420 && frame->Format() == ImageFormat::YCBCR420P ? frame->Height() * 2 / 3
                                                                                     : frame->Height();
    MP_RETURN_IF_ERROR(vp_compositor::initPictureInfo(picture, format, frame->Width(), height,
                                                      const_cast<uint8_t*>(frame->PixelData())));
    if (format != NewImageFormat::I420) picture->iStride[0] = frame->WidthStep();
    return absl::OkStatus();
  }

  static void noop(void*, int, void*) {}
  // vidmill keeps the address of the variable.
  inline static VPCallback noop_callback_ = noop;

  velmora::EffectsConfig effects_config;
  std::shared_ptr<IVidmill> vp_handle;
  // The output frames' buffers, back from downstream once released.
  std::shared_ptr<trv::vp::FramePool> pool_ = trv::vp::FramePool::create();
  // BLUR's working frame, of the last camera frame's format and size.
  std::unique_ptr<ImageFrame> blur_frame_;
};
MEDIAPIPE_REGISTER_NODE(VpCompositorCalculator);
