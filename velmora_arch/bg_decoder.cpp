#include "velmora_arch/bg_decoder.h"

#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>

#include "deps/mediapipe/framework/formats/image_frame.h"
#include "deps/mediapipe/framework/port/logging.h"
#include "hostlibs/vidmill/vidmill.h"

namespace {

void noop_callback(void*, int, void*) {}

BGDecodeResult failure() { return {nullptr, std::make_error_code(std::errc::invalid_argument)}; }

}  // namespace

BGDecoderImpl::BGDecoderImpl() {
  InitMediaDecoderEnvironment();
  CreateVidmill(&vp_);
  if (vp_ == nullptr) return;
  vidmill_.reset(vp_, DestroyVidmill);
  static VPCallback callback = noop_callback;
  vidmill_->SetParam(VP_METHOD_MEDIA_DECODE, VP_PARAM_CALLBACK, &callback);
  SVPMediaDecodeParam param{nullptr, VP_MEDIA_STILL, 0, 1};
  vidmill_->Init(VP_METHOD_MEDIA_DECODE, &param, false);
  vp_ = nullptr;
}

BGDecoderImpl::~BGDecoderImpl() {
  // The environment share goes back after the object made under it.
  vidmill_.reset();
  UninitMediaDecoderEnvironment();
}

BGDecodeResult BGDecoderImpl::decode_to_bgra(std::shared_ptr<BGImage> image) {
  SVPPictureInfo destination{};
  auto source = std::make_shared<SVPPictureInfo>();
  if (!image) {
    LOG(ERROR) << "BGDecoderImpl::decode_to_bgra provided image was empty.";
    return failure();
  }
  // Nothing reaches vidmill without an object to call, bytes to read and a
  // count that is a whole number of them.
  const std::optional<std::uint64_t> count = image->details.num_elems();
  if (!vidmill_ || !image->data || !count || *count == 0 ||
      *count > static_cast<std::uint64_t>(std::numeric_limits<int32_t>::max())) {
    LOG(ERROR) << "VP decoder failed to process image.";
    return failure();
  }
  source->pData = image->data.get();
  source->iBytes = static_cast<int32_t>(*count);
  if (vidmill_->Process(VP_METHOD_MEDIA_DECODE, source.get(), &destination, 0) != VP_RET_SUCCESS ||
      destination.pData == nullptr || destination.iWidth <= 0 || destination.iHeight <= 0 ||
      destination.iBytes < destination.iWidth * destination.iHeight * 4) {
    LOG(ERROR) << "VP decoder failed to process image.";
    return failure();
  }
  image.reset();

  auto frame = std::make_shared<mediapipe::ImageFrame>(mediapipe::ImageFormat::SBGRA, destination.iWidth,
                                                       destination.iHeight, 1);
  std::memcpy(frame->MutablePixelData(), destination.pData,
              static_cast<size_t>(destination.iWidth) * destination.iHeight * 4);
  auto result = std::make_shared<BGImage>();
  result->details.height = static_cast<std::uint64_t>(destination.iHeight);
  result->details.width = static_cast<std::uint64_t>(destination.iWidth);
  result->details.format = velmora::comms::media::ImageFormat::BGRA;
  // The data keep the frame alive; the frame goes with their last holder.
  result->data = std::shared_ptr<unsigned char>(frame, frame->MutablePixelData());
  return {std::move(result), std::error_code()};
}

std::unique_ptr<BGDecoder> create_bg_decoder() {
  LOG(INFO) << "create_bg_decoder() - VP implementation";
  return std::make_unique<BGDecoderImpl>();
}
