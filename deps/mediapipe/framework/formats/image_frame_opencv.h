// cv::Mat views of ImageFrame pixels (no copy). Link mediapipe_opencv.
#ifndef DEPS_MEDIAPIPE_FRAMEWORK_FORMATS_IMAGE_FRAME_OPENCV_H_
#define DEPS_MEDIAPIPE_FRAMEWORK_FORMATS_IMAGE_FRAME_OPENCV_H_

#include <opencv2/core.hpp>

#include "deps/mediapipe/framework/formats/image_frame.h"

namespace mediapipe::formats {

inline int GetMatType(ImageFormat::Format format) {
  int depth = ImageFrame::ByteDepthForFormat(format);
  int channels = ImageFrame::NumberOfChannelsForFormat(format);
  bool is_float = format == ImageFormat::VEC32F1 || format == ImageFormat::VEC32F2 || format == ImageFormat::VEC32F4;
  int cv_depth = is_float ? CV_32F : depth == 2 ? CV_16U : CV_8U;
  return CV_MAKETYPE(cv_depth, channels > 0 ? channels : 1);
}

// A writable view of the frame's pixels; valid while the frame lives.
inline cv::Mat MatView(ImageFrame* image) {
  return cv::Mat(image->Height(), image->Width(), GetMatType(image->Format()), image->MutablePixelData(),
                 image->WidthStep());
}

// A read-only view (the Mat type cannot say so; do not write through it).
inline const cv::Mat MatView(const ImageFrame* image) {
  return cv::Mat(image->Height(), image->Width(), GetMatType(image->Format()),
                 const_cast<uint8_t*>(image->PixelData()), image->WidthStep());
}

}  // namespace mediapipe::formats

#endif  // DEPS_MEDIAPIPE_FRAMEWORK_FORMATS_IMAGE_FRAME_OPENCV_H_
