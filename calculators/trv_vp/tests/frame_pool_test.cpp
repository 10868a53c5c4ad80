// FramePool: buffers come back when their frame goes, are reused for frames
// of the same size only, and a frame outliving its pool stays valid.
#include "calculators/trv_vp/frame_pool.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <thread>
#include <vector>

namespace trv::vp {
namespace {

using mediapipe::ImageFormat;
using mediapipe::ImageFrame;

TEST(FramePoolTest, ReusesTheBufferOfAReleasedFrameOfTheSameSize) {
  auto pool = FramePool::create();
  auto first = pool->make(ImageFormat::SBGRA, 64, 36);
  EXPECT_EQ(first->Width(), 64);
  EXPECT_EQ(first->Height(), 36);
  EXPECT_EQ(first->Format(), ImageFormat::SBGRA);
  EXPECT_EQ(first->WidthStep() % ImageFrame::kDefaultAlignmentBoundary, 0);
  EXPECT_GE(first->WidthStep(), 64 * 4);
  std::memset(first->MutablePixelData(), 7, static_cast<size_t>(first->WidthStep()) * 36);
  const uint8_t* pixels = first->PixelData();
  EXPECT_EQ(pool->free_buffers(), 0u);
  first.reset();
  EXPECT_EQ(pool->free_buffers(), 1u);
  auto second = pool->make(ImageFormat::SBGRA, 64, 36);
  EXPECT_EQ(second->PixelData(), pixels) << "the released buffer again";
  EXPECT_EQ(pool->free_buffers(), 0u);
  // Another size: a new buffer, and the old size's buffers are no longer kept.
  auto other = pool->make(ImageFormat::SRGB, 30, 10);
  EXPECT_EQ(other->WidthStep() % ImageFrame::kDefaultAlignmentBoundary, 0);
  EXPECT_GE(other->WidthStep(), 90);
  second.reset();
  EXPECT_EQ(pool->free_buffers(), 0u);
  other.reset();
  EXPECT_EQ(pool->free_buffers(), 1u);
}

TEST(FramePoolTest, KeepsAsManyAsWereOutAtOnceAndFramesMayOutliveThePool) {
  auto pool = FramePool::create();
  std::vector<std::unique_ptr<ImageFrame>> frames;
  for (int i = 0; i < 3; ++i) frames.push_back(pool->make(ImageFormat::GRAY8, 16, 16));
  // Released on another thread, as a downstream node would.
  std::thread([&] { frames.clear(); }).join();
  EXPECT_EQ(pool->free_buffers(), 3u);
  for (size_t i = 0; i < FramePool::kMaxKept + 3; ++i) frames.push_back(pool->make(ImageFormat::GRAY8, 16, 16));
  std::thread([&] { frames.clear(); }).join();
  EXPECT_EQ(pool->free_buffers(), FramePool::kMaxKept);
  auto survivor = pool->make(ImageFormat::GRAY8, 16, 16);
  pool.reset();
  std::memset(survivor->MutablePixelData(), 1, 16 * 16);
  EXPECT_EQ(survivor->PixelData()[255], 1);
  survivor.reset();  // freed, no pool to return to
}

}  // namespace
}  // namespace trv::vp
