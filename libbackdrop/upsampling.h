// Frame up-sampler of the backdrop library: enlarges an I420 frame (layout of
// i420_layout.h) into a larger one.
//
// Each plane is scaled in two 16.16 fixed-point passes: a horizontal pass
// filters each source row it needs into a two-row buffer (each row once), and
// a vertical pass blends the two buffered rows into each output row. Both
// passes round on their own, so pixels differ from a one-step bilinear
// filter. The vector kernels (chosen from the processor flag word) give the
// same pixels as the plain ones.
//
// Every destination plane is written. Planes that are not taller than their
// source, or whose source is one sample wide or high, are filled too: rows
// map one to one at equal heights, a one-row source is repeated, a
// one-column source is repeated across, and a lower destination is reduced
// on a centred grid.
//
// Thread safety: none. The first UpsampleI420 fixes the flag word; calls must
// not overlap.
#pragma once

#include <cstdint>

#include "libbackdrop/upsample_kernels.h"

namespace trv {

class CUpsampling {
 public:
  using CpuFeatureDetector = uint32_t (*)();

  CUpsampling();
  // The detector replaces DetectCpuFeatures at the first frame (tests pin a
  // processor class with it).
  explicit CUpsampling(CpuFeatureDetector detector);

  // Stores the flag word; the first UpsampleI420 replaces it with a fresh
  // detection. REQUIRES: the word's SIMD bits are supported by this processor.
  void SetCpuFlags(uint32_t flags);
  uint32_t cpu_flags() const { return cpu_flags_; }

  // Resamples the frame src (srcWidth x srcHeight) into dst (dstWidth x
  // dstHeight), writing every sample of its three planes and nothing outside
  // them. Returns false, writing nothing, when a pointer is null, a source
  // width or height lies outside [2, 32768] or a destination width or height
  // outside [1, 32768], or when the row buffer cannot be allocated (then a
  // plane may be left unwritten). REQUIRES: both buffers hold their frame's
  // (width * height * 3) / 2 bytes.
  bool UpsampleI420(const uint8_t* src, int32_t srcWidth, int32_t srcHeight, uint8_t* dst, int32_t dstWidth,
                    int32_t dstHeight);

  // Scales one plane. Returns false, writing nothing, for a null pointer, a
  // source width or height outside [1, 32768], a destination size below 1, a
  // pitch below its width, or a failed allocation.
  bool UpscalePlane(const uint8_t* src, int32_t srcPitch, int32_t srcWidth, int32_t srcHeight, uint8_t* dst,
                    int32_t dstPitch, int32_t dstWidth, int32_t dstHeight) const;

 private:
  void ChooseKernels();

  upsample::RowBlendKernel row_blend_ = nullptr;
  upsample::ColumnFilterKernel column_filter_ = nullptr;
  uint32_t cpu_flags_ = 0;
  // Always bilinear; planes reduce it for themselves.
  int32_t filter_mode_;
  bool initialized_ = false;
  CpuFeatureDetector detector_;
};

}  // namespace trv
