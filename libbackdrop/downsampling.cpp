/*
 * Resizes I420 frames through a kernel table that the constructor fills from the processor flags
 * and nothing changes afterwards. DownsampleI420 checks its arguments, derives both plane layouts,
 * then either averages 2x2 blocks at half size or hands each plane to the general luma and chroma
 * kernels. Half-size kernels are picked by plane width, so one frame can use two different ones.
 */
#include "libbackdrop/downsampling.h"

#include "libbackdrop/cpu_features.h"
#include "libbackdrop/i420_layout.h"

namespace trv {

CDownsampling::CDownsampling(uint32_t cpuFlags) : cpu_flags_(cpuFlags) {
  using namespace downsample;
  // Each later step replaces what an earlier one set.
  half_[0] = half_[1] = half_[2] = half_[3] = HalfPlain;
  luma_ = LumaCornerPlain;
  chroma_ = ChromaCornerPlain;
  if (cpuFlags & kCpuSSE) {
    half_[0] = HalfSse32;
    half_[1] = HalfSse16;
    half_[2] = HalfSse8;
  }
  if (cpuFlags & kCpuSSE2) {
    luma_ = LumaCornerSse2;
    chroma_ = ChromaCornerSse2;
  }
  if (cpuFlags & kCpuSSSE3) {
    half_[0] = HalfSsse3_32;
    half_[1] = HalfSsse3_16;
    luma_ = LumaCentredSsse3;
  }
  if (cpuFlags & kCpuSSE41) {
    half_[0] = HalfSse41_32;
    half_[1] = HalfSse41_16;
    chroma_ = ChromaCentredSse41;
  }
  if (cpuFlags & kCpuAVX2) {
    // The half-size pixels are the same on every kernel; the wider one only
    // saves time.
    half_[0] = HalfAvx2;
    // Entry 2 keeps whatever an earlier step set, and entry 3 stays plain under every flag word.
    half_[1] = HalfAvx2;
    luma_ = LumaCentredAvx2;
    chroma_ = ChromaCentredAvx2;
  }
}

namespace {

// Tests the largest multiple first, since a multiple of 32 also divides by 16 and 8: 48 gives 1,
// 40 gives 2, 36 gives 3.
int HalfEntry(int32_t width) {
  if (width % 32 == 0) return 0;
  if (width % 16 == 0) return 1;
  if (width % 8 == 0) return 2;
  return 3;
}

bool InRange(int32_t v, int32_t lo) { return v >= lo && v <= kMaxResampleDimension; }

}  // namespace

bool CDownsampling::DownsampleI420(const uint8_t* src, int32_t srcWidth, int32_t srcHeight, uint8_t* dst,
                                   int32_t dstWidth, int32_t dstHeight) const {
  // A source below 2 x 2 has no chroma sample to resample from.
  if (src == nullptr || dst == nullptr || !InRange(srcWidth, 2) || !InRange(srcHeight, 2) || !InRange(dstWidth, 1) ||
      !InRange(dstHeight, 1)) {
    return false;
  }
  const I420Layout s = I420Layout::For(srcWidth, srcHeight);
  const I420Layout d = I420Layout::For(dstWidth, dstHeight);
  const uint8_t* src_planes[2] = {src + s.u_offset, src + s.v_offset};
  uint8_t* dst_planes[2] = {dst + d.u_offset, dst + d.v_offset};

  // Halves round down, so 1281x721 to 640x360 also takes this path.
  if ((srcWidth >> 1) == dstWidth && (srcHeight >> 1) == dstHeight) {
    half_[HalfEntry(srcWidth)](dst, dstWidth, src, srcWidth, srcWidth, srcHeight);
    // Chroma needs its own lookup: a luma width of 1296 gives entry 1, but its chroma width of 648
    // gives entry 2.
    const downsample::HalfKernel chroma = half_[HalfEntry(s.chroma_width)];
    for (int p = 0; p < 2; ++p) {
      chroma(dst_planes[p], d.chroma_pitch, src_planes[p], s.chroma_pitch, s.chroma_width, s.chroma_height);
    }
    return true;
  }

  luma_(dst, dstWidth, dstWidth, dstHeight, src, srcWidth, srcWidth, srcHeight);
  for (int p = 0; p < 2; ++p) {
    chroma_(dst_planes[p], d.chroma_pitch, d.chroma_width, d.chroma_height, src_planes[p], s.chroma_pitch,
            s.chroma_width, s.chroma_height);
  }
  return true;
}

}  // namespace trv
