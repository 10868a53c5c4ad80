// Frame down-sampler of the backdrop library: shrinks (or otherwise resizes)
// an I420 frame into an I420 frame of another size, in the layout of
// i420_layout.h.
//
// Two paths: when the destination is exactly half the source in both
// directions (srcWidth >> 1, srcHeight >> 1), 2x2 blocks are averaged;
// otherwise each plane is resampled bilinearly in fixed point. The kernels are
// chosen once, at construction, from the processor flag word
// (cpu_features.h). All half-size kernels give the same pixels. The general
// path samples one of two grids: plain and SSE2 kernels the corner-aligned
// grid, SSSE3 (luma), SSE4.1 (chroma) and AVX2 kernels the centred grid, so
// its pixels depend on the flag word.
//
// Thread safety: immutable after construction; concurrent calls are safe as
// long as their destinations do not overlap.
#pragma once

#include <cstdint>

#include "libbackdrop/downsample_kernels.h"

namespace trv {

class CDownsampling {
 public:
  // REQUIRES: every SIMD bit of cpuFlags is supported by this processor.
  explicit CDownsampling(uint32_t cpuFlags);

  // Writes every sample of the destination's three planes and nothing
  // outside them. Returns false, writing nothing, when a pointer is null, a
  // source width or height lies outside [2, 32768] or a destination width or
  // height outside [1, 32768]. REQUIRES: both buffers hold the
  // (width * height * 3) / 2 bytes of their frame.
  bool DownsampleI420(const uint8_t* src, int32_t srcWidth, int32_t srcHeight, uint8_t* dst, int32_t dstWidth,
                      int32_t dstHeight) const;

  uint32_t cpu_flags() const { return cpu_flags_; }

 private:
  // Half-size entries by the source plane's width: a multiple of 32, 16, 8,
  // anything else.
  downsample::HalfKernel half_[4];
  downsample::GeneralKernel luma_;
  downsample::GeneralKernel chroma_;
  uint32_t cpu_flags_;
};

}  // namespace trv
