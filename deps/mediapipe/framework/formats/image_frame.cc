/*
 * Holds a pixel buffer together with its format, size and row step, and releases it through the
 * deleter stored with it. Reset allocates an aligned buffer and AdoptPixelData takes over an
 * existing one; the constructors and copy methods build on these two. Rows may end in padding, so
 * pixel access goes by width_step_, while the used bytes of a row are width times channels times
 * byte depth.
 */
#include "deps/mediapipe/framework/formats/image_frame.h"

#include <cstddef>
#include <cstdlib>
#include <cstring>

#include "deps/mediapipe/framework/port/logging.h"

namespace mediapipe {

ImageFrame::ImageFrame() : pixel_data_(nullptr, [](uint8_t*) {}) {}

ImageFrame::ImageFrame(ImageFormat::Format format, int width, int height, uint32_t alignment_boundary)
    : ImageFrame() {
  Reset(format, width, height, alignment_boundary);
}

ImageFrame::ImageFrame(ImageFormat::Format format, int width, int height, int width_step, uint8_t* pixel_data,
                       Deleter deleter)
    : ImageFrame() {
  AdoptPixelData(format, width, height, width_step, pixel_data, std::move(deleter));
}

// Starts from an empty frame so that the move assignment has valid members to replace.
ImageFrame::ImageFrame(ImageFrame&& other) noexcept : ImageFrame() { *this = std::move(other); }

ImageFrame& ImageFrame::operator=(ImageFrame&& other) noexcept {
  if (this != &other) {
    format_ = other.format_;
    width_ = other.width_;
    height_ = other.height_;
    width_step_ = other.width_step_;
    // Any buffer held so far is freed with its own deleter before the new one is taken over.
    pixel_data_ = std::move(other.pixel_data_);
    // Leaves the source as a valid empty frame, with a callable deleter and zero dimensions that
    // match its null buffer.
    other.pixel_data_ = std::unique_ptr<uint8_t[], Deleter>(nullptr, [](uint8_t*) {});
    other.format_ = ImageFormat::UNKNOWN;
    other.width_ = other.height_ = other.width_step_ = 0;
  }
  return *this;
}

ImageFrame::~ImageFrame() = default;

int ImageFrame::NumberOfChannelsForFormat(ImageFormat::Format format) {
  switch (format) {
    case ImageFormat::SRGB:
    case ImageFormat::SRGB48:
    case ImageFormat::LAB8:
      return 3;
    case ImageFormat::SRGBA:
    case ImageFormat::SRGBA64:
    case ImageFormat::SBGRA:
    case ImageFormat::VEC32F4:
      return 4;
    case ImageFormat::VEC32F2:
      return 2;
    case ImageFormat::GRAY8:
    case ImageFormat::GRAY16:
    case ImageFormat::VEC32F1:
    // The planar YCbCr formats count as one channel because their planes are stored as a single
    // plane, with the chroma rows included in the height.
    case ImageFormat::YCBCR420P:
    case ImageFormat::YCBCR420P10:
      return 1;
    default:
      return 0;
  }
}

// Bytes per channel, not per pixel: SRGBA64 has 2 here and 4 channels, so 8 bytes per pixel.
int ImageFrame::ByteDepthForFormat(ImageFormat::Format format) {
  switch (format) {
    case ImageFormat::GRAY16:
    case ImageFormat::SRGB48:
    case ImageFormat::SRGBA64:
    case ImageFormat::YCBCR420P10:
      return 2;
    case ImageFormat::VEC32F1:
    case ImageFormat::VEC32F2:
    case ImageFormat::VEC32F4:
      return 4;
    case ImageFormat::UNKNOWN:
      return 0;
    default:
      return 1;
  }
}

// Replaces the buffer without initializing the new pixels.
void ImageFrame::Reset(ImageFormat::Format format, int width, int height, uint32_t alignment_boundary) {
  CHECK(alignment_boundary > 0 && (alignment_boundary & (alignment_boundary - 1)) == 0)
      << "alignment boundary " << alignment_boundary << " is not a power of two";
  if (alignment_boundary == 0 || (alignment_boundary & (alignment_boundary - 1)) != 0) alignment_boundary = 1;
  format_ = format;
  width_ = width;
  height_ = height;
  int row = width * NumberOfChannelsForFormat(format) * ByteDepthForFormat(format);
  // Rounds the row up to the boundary. An SRGB row 5 pixels wide has 15 bytes, so a boundary of 16
  // gives a step of 16; 6 pixels have 18 bytes and give 32.
  width_step_ = static_cast<int>((row + alignment_boundary - 1) / alignment_boundary * alignment_boundary);
  size_t bytes = static_cast<size_t>(width_step_) * height;
  size_t align = alignment_boundary < alignof(std::max_align_t) ? alignof(std::max_align_t) : alignment_boundary;
  // aligned_alloc expects a size that is a multiple of the alignment: with 16, 40 bytes become 48.
  size_t rounded = (bytes + align - 1) / align * align;
  uint8_t* p = bytes == 0 ? nullptr : static_cast<uint8_t*>(std::aligned_alloc(align, rounded));
  // Memory from aligned_alloc is released with free, not delete[].
  pixel_data_ = std::unique_ptr<uint8_t[], Deleter>(p, [](uint8_t* q) { std::free(q); });
}

// Takes the pointer without copying, so the pixels must stay valid until the deleter runs. The
// caller's width_step is used as given.
void ImageFrame::AdoptPixelData(ImageFormat::Format format, int width, int height, int width_step,
                                uint8_t* pixel_data, Deleter deleter) {
  format_ = format;
  width_ = width;
  height_ = height;
  width_step_ = width_step;
  pixel_data_ = std::unique_ptr<uint8_t[], Deleter>(pixel_data, std::move(deleter));
}

bool ImageFrame::IsContiguous() const {
  return pixel_data_ != nullptr && width_step_ == width_ * NumberOfChannels() * ByteDepth();
}

// Both the start address and the step must be multiples of the boundary; together they put every
// row start on it.
bool ImageFrame::IsAligned(uint32_t alignment_boundary) const {
  if (pixel_data_ == nullptr || alignment_boundary == 0) return false;
  return reinterpret_cast<uintptr_t>(pixel_data_.get()) % alignment_boundary == 0 &&
         width_step_ % alignment_boundary == 0;
}

void ImageFrame::CopyFrom(const ImageFrame& image_frame, uint32_t alignment_boundary) {
  CopyPixelData(image_frame.Format(), image_frame.Width(), image_frame.Height(), image_frame.WidthStep(),
                image_frame.PixelData(), alignment_boundary);
}

void ImageFrame::CopyPixelData(ImageFormat::Format format, int width, int height, int buffer_width_step,
                               const uint8_t* buffer, uint32_t alignment_boundary) {
  // This releases the current pixels before the source is read, so buffer must not point into this
  // frame.
  Reset(format, width, height, alignment_boundary);
  int row = width * NumberOfChannels() * ByteDepth();
  if (buffer == nullptr || pixel_data_ == nullptr) return;
  // Copies row by row because the source step and the new step can differ; source padding is not
  // carried over.
  for (int y = 0; y < height; ++y) {
    std::memcpy(pixel_data_.get() + static_cast<size_t>(y) * width_step_,
                buffer + static_cast<size_t>(y) * buffer_width_step, row);
  }
  SetAlignmentPaddingAreas();
}

// Writes the rows packed, without padding: a 5x2 SRGB frame with step 16 fills 30 bytes, not 32.
void ImageFrame::CopyToBuffer(uint8_t* buffer, int buffer_size) const {
  int row = width_ * NumberOfChannels() * ByteDepth();
  CHECK(buffer_size >= row * height_) << "buffer of " << buffer_size << " bytes is too small";
  if (buffer_size < row * height_ || pixel_data_ == nullptr) return;
  for (int y = 0; y < height_; ++y) {
    std::memcpy(buffer + static_cast<size_t>(y) * row, pixel_data_.get() + static_cast<size_t>(y) * width_step_,
                row);
  }
}

void ImageFrame::SetToZero() {
  if (pixel_data_) std::memset(pixel_data_.get(), 0, static_cast<size_t>(PixelDataSize()));
}

void ImageFrame::SetAlignmentPaddingAreas() {
  if (!pixel_data_) return;
  int row = width_ * NumberOfChannels() * ByteDepth();
  // Without padding there is nothing to clear, and the check keeps a negative length from reaching
  // memset.
  if (width_step_ <= row) return;
  for (int y = 0; y < height_; ++y) {
    std::memset(pixel_data_.get() + static_cast<size_t>(y) * width_step_ + row, 0, width_step_ - row);
  }
}

}  // namespace mediapipe
