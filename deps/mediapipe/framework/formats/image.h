// mediapipe::Image: an image that shares an ImageFrame (CPU only here).
#ifndef DEPS_MEDIAPIPE_FRAMEWORK_FORMATS_IMAGE_H_
#define DEPS_MEDIAPIPE_FRAMEWORK_FORMATS_IMAGE_H_

#include <memory>

#include "deps/mediapipe/framework/formats/image_frame.h"

namespace mediapipe {

using ImageFrameSharedPtr = std::shared_ptr<ImageFrame>;

// A handle to a reference-counted ImageFrame: copies of an Image share the same pixels, so a
// change made through one shows in the others. The size and format getters forward to the frame
// and report 0 or UNKNOWN when there is none. Pixels are already in CPU memory, so ConvertToCpu
// converts nothing and only tells whether a frame is present.
class Image {
 public:
  Image() = default;
  explicit Image(ImageFrameSharedPtr frame) : frame_(std::move(frame)) {}

  bool UsesGpu() const { return false; }
  bool ConvertToCpu() const { return frame_ != nullptr; }
  bool ConvertToGpu() const { return false; }

  // The shared frame; null for an empty image.
  ImageFrameSharedPtr GetImageFrameSharedPtr() const { return frame_; }

  int width() const { return frame_ ? frame_->Width() : 0; }
  int height() const { return frame_ ? frame_->Height() : 0; }
  int channels() const { return frame_ ? frame_->NumberOfChannels() : 0; }
  int step() const { return frame_ ? frame_->WidthStep() : 0; }
  ImageFormat::Format image_format() const { return frame_ ? frame_->Format() : ImageFormat::UNKNOWN; }

 private:
  ImageFrameSharedPtr frame_;
};

}  // namespace mediapipe

#endif  // DEPS_MEDIAPIPE_FRAMEWORK_FORMATS_IMAGE_H_
