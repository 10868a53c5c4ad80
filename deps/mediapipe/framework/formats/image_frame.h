// ImageFrame: an image in CPU memory, rows of `WidthStep()` bytes.
//
// A frame either owns its pixels (allocated with a row alignment of 1 or more
// bytes) or wraps an external buffer whose deleter runs when the frame lets
// go of it. Move-only; share a frame between packets through the packet.
// YCBCR420P frames hold the three I420 planes one after the other as one
// single-channel 8-bit plane whose height is 1.5 times the picture height.
#ifndef DEPS_MEDIAPIPE_FRAMEWORK_FORMATS_IMAGE_FRAME_H_
#define DEPS_MEDIAPIPE_FRAMEWORK_FORMATS_IMAGE_FRAME_H_

#include <cstdint>
#include <functional>
#include <memory>

#include "deps/mediapipe/framework/formats/image_format.h"

namespace mediapipe {

class ImageFrame {
 public:
  using Deleter = std::function<void(uint8_t*)>;

  static constexpr uint32_t kDefaultAlignmentBoundary = 16;
  static constexpr uint32_t kGlDefaultAlignmentBoundary = 4;

  // An empty frame.
  ImageFrame();
  // Owns freshly allocated, uninitialised pixels; every row starts at a
  // multiple of `alignment_boundary` bytes (a power of two).
  ImageFrame(ImageFormat::Format format, int width, int height,
             uint32_t alignment_boundary = kDefaultAlignmentBoundary);
  // Wraps `pixel_data`; `deleter` is called with it when the frame no longer
  // needs it (a deleter that does nothing leaves the buffer to the caller).
  ImageFrame(ImageFormat::Format format, int width, int height, int width_step, uint8_t* pixel_data,
             Deleter deleter = [](uint8_t* p) { delete[] p; });
  ImageFrame(ImageFrame&& other) noexcept;
  ImageFrame& operator=(ImageFrame&& other) noexcept;
  ImageFrame(const ImageFrame&) = delete;
  ImageFrame& operator=(const ImageFrame&) = delete;
  ~ImageFrame();

  // Replaces the pixels by freshly allocated ones.
  void Reset(ImageFormat::Format format, int width, int height, uint32_t alignment_boundary);
  // Replaces the pixels by an external buffer.
  void AdoptPixelData(ImageFormat::Format format, int width, int height, int width_step, uint8_t* pixel_data,
                      Deleter deleter = [](uint8_t* p) { delete[] p; });

  bool IsEmpty() const { return pixel_data_ == nullptr; }
  int Width() const { return width_; }
  int Height() const { return height_; }
  int WidthStep() const { return width_step_; }
  ImageFormat::Format Format() const { return format_; }
  const uint8_t* PixelData() const { return pixel_data_.get(); }
  uint8_t* MutablePixelData() { return pixel_data_.get(); }
  // Height x WidthStep.
  int PixelDataSize() const { return height_ * width_step_; }
  // Height x Width x channels x byte depth: the size without row padding.
  int PixelDataSizeStoredContiguously() const { return height_ * width_ * NumberOfChannels() * ByteDepth(); }
  // Rows follow each other without padding.
  bool IsContiguous() const;
  bool IsAligned(uint32_t alignment_boundary) const;

  int NumberOfChannels() const { return NumberOfChannelsForFormat(format_); }
  int ByteDepth() const { return ByteDepthForFormat(format_); }
  int ChannelSize() const { return ByteDepth(); }
  static int NumberOfChannelsForFormat(ImageFormat::Format format);
  static int ByteDepthForFormat(ImageFormat::Format format);

  // Becomes a copy of `image_frame` (format, size, pixels) with fresh pixels.
  void CopyFrom(const ImageFrame& image_frame, uint32_t alignment_boundary);
  // Copies `buffer` (rows of `buffer_width_step` bytes) into the pixels.
  void CopyPixelData(ImageFormat::Format format, int width, int height, int buffer_width_step,
                     const uint8_t* buffer, uint32_t alignment_boundary);
  // Writes the pixels, rows without padding, to `buffer` of `buffer_size` bytes.
  void CopyToBuffer(uint8_t* buffer, int buffer_size) const;
  // All pixel bytes, padding included, become zero.
  void SetToZero();
  // The padding at the end of each row becomes zero.
  void SetAlignmentPaddingAreas();

 private:
  ImageFormat::Format format_ = ImageFormat::UNKNOWN;
  int width_ = 0;
  int height_ = 0;
  int width_step_ = 0;
  std::unique_ptr<uint8_t[], Deleter> pixel_data_;
};

}  // namespace mediapipe

#endif  // DEPS_MEDIAPIPE_FRAMEWORK_FORMATS_IMAGE_FRAME_H_
