/*
 * Hands out frames whose pixel buffers return to a free list when the frame is destroyed, so a
 * steady run of equal-sized frames stops allocating. The list holds one byte size at a time, set
 * by make and checked by give_back. Frames hold the pool weakly and may outlive it.
 */
#include "calculators/trv_vp/frame_pool.h"

#include <algorithm>
#include <utility>

namespace trv::vp {

using mediapipe::ImageFormat;
using mediapipe::ImageFrame;

std::shared_ptr<FramePool> FramePool::create() { return std::shared_ptr<FramePool>(new FramePool()); }

std::unique_ptr<ImageFrame> FramePool::make(ImageFormat::Format format, int width, int height) {
  const int row = width * ImageFrame::NumberOfChannelsForFormat(format) * ImageFrame::ByteDepthForFormat(format);
  const int align = ImageFrame::kDefaultAlignmentBoundary;
  const int step = (row + align - 1) / align * align;
  const std::size_t bytes = static_cast<std::size_t>(step) * static_cast<std::size_t>(height);
  std::unique_ptr<uint8_t[]> pixels;
  {
    std::lock_guard lock(mutex_);
    if (bytes != bytes_) {
      free_.clear();
      bytes_ = bytes;
      out_ = 0;
      peak_ = 0;
    } else if (!free_.empty()) {
      pixels = std::move(free_.back());
      free_.pop_back();
    }
    peak_ = std::max(peak_, ++out_);
  }
  // Neither a new nor a reused buffer is cleared, so the caller must write every pixel.
  if (!pixels) pixels.reset(new uint8_t[bytes]);
  std::weak_ptr<FramePool> pool = weak_from_this();
  return std::make_unique<ImageFrame>(format, width, height, step, pixels.release(),
                                      [pool = std::move(pool), bytes](uint8_t* p) {
                                        if (const std::shared_ptr<FramePool> owner = pool.lock()) {
                                          owner->give_back(p, bytes);
                                        } else {
                                          delete[] p;
                                        }
                                      });
}

std::size_t FramePool::free_buffers() const {
  std::lock_guard lock(mutex_);
  return free_.size();
}

void FramePool::give_back(uint8_t* pixels, std::size_t bytes) {
  // Declared before the lock, so a buffer that is not kept is freed after the mutex is released.
  std::unique_ptr<uint8_t[]> buffer(pixels);
  std::lock_guard lock(mutex_);
  // out_ restarted at the size change and no longer counts this buffer.
  if (bytes != bytes_) return;  // of an earlier size
  --out_;
  if (free_.size() < std::min(peak_, kMaxKept)) free_.push_back(std::move(buffer));
}

}  // namespace trv::vp
