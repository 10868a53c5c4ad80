// FramePool: the pixel buffers of a node's output frames, reused. A frame made
// by the pool hands its buffer back when the last packet holding it goes, on
// whichever thread that is; the next frame of the same size takes it instead
// of a new allocation. Camera-sized buffers (megabytes) are what the
// allocator returns to the system when freed, so a new one per frame costs a
// page fault per page on every frame.
//
// Frames have rows aligned as ImageFrame::kDefaultAlignmentBoundary gives
// them; their pixels are not cleared. The pool keeps as many free buffers as
// its frames were ever out at once (a graph's frames in flight), at most
// kMaxKept, of the latest size only. A frame may outlive its pool: its buffer
// is then freed.
//
// Thread rules: make() from the owning node's thread; buffers come back from
// any thread (the free list is guarded by a mutex).
#ifndef CALCULATORS_TRV_VP_FRAME_POOL_H_
#define CALCULATORS_TRV_VP_FRAME_POOL_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "deps/mediapipe/framework/formats/image_frame.h"

namespace trv::vp {

class FramePool : public std::enable_shared_from_this<FramePool> {
 public:
  static constexpr std::size_t kMaxKept = 16;

  // Use through a shared_ptr (the frames hold the pool weakly).
  static std::shared_ptr<FramePool> create();

  // A frame of `format`, `width` x `height`, on a reused buffer when one of
  // its size is free.
  std::unique_ptr<mediapipe::ImageFrame> make(mediapipe::ImageFormat::Format format, int width, int height);

  // Free buffers held now (for tests).
  std::size_t free_buffers() const;

 private:
  FramePool() = default;
  void give_back(uint8_t* pixels, std::size_t bytes);

  mutable std::mutex mutex_;
  std::size_t bytes_ = 0;                          // size of the buffers kept; guarded by mutex_
  std::size_t out_ = 0;                            // frames of that size not yet back; guarded by mutex_
  std::size_t peak_ = 0;                           // most of them out at once; guarded by mutex_
  std::vector<std::unique_ptr<uint8_t[]>> free_;  // guarded by mutex_
};

}  // namespace trv::vp

#endif  // CALCULATORS_TRV_VP_FRAME_POOL_H_
