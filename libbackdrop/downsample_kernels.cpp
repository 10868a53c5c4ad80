// Plain kernels of the frame down-sampler, and the scale factors.
#include <algorithm>

#include "libbackdrop/downsample_filter.h"
#include "libbackdrop/downsample_kernels.h"

namespace trv::downsample {

// Destination sizes must be nonzero: the ratio would otherwise be infinite, and converting that to
// an integer is undefined. The general kernels below return early for this reason. Shrinking 1920
// columns to 1280 gives rx = 1.5, so sx16 = 98304 and sx15 = 49152.
ScaleFactors ComputeScaleFactors(int32_t srcWidth, int32_t srcHeight, int32_t dstWidth, int32_t dstHeight) {
  // Single precision on purpose: the sample positions (and so the pixels) are
  // defined by the rounded float ratio truncated to fixed point.
  const float rx = static_cast<float>(srcWidth) / static_cast<float>(dstWidth);
  const float ry = static_cast<float>(srcHeight) / static_cast<float>(dstHeight);
  return {static_cast<uint32_t>(rx * 65536.0f), static_cast<uint32_t>(rx * 32768.0f),
          static_cast<uint32_t>(ry * 32768.0f)};
}

void HalfPlain(uint8_t* dst, int32_t dstPitch, const uint8_t* src, int32_t srcPitch, int32_t srcWidth,
               int32_t srcHeight) {
  // Halving rounds down, so an odd last column or row is never read: a width of 5 gives 2 outputs
  // from columns 0 to 3.
  const int32_t w = srcWidth / 2;
  const int32_t h = srcHeight / 2;
  for (int32_t i = 0; i < h; ++i) {
    const uint8_t* s0 = src + static_cast<intptr_t>(2 * i) * srcPitch;
    const uint8_t* s1 = s0 + srcPitch;
    uint8_t* out = dst + static_cast<intptr_t>(i) * dstPitch;
    for (int32_t j = 0; j < w; ++j) {
      // Each stage rounds up, so the nesting is part of the result: 0, 1 over 0, 0 gives avg(1, 0)
      // = 1, while a single rounded mean of the four would give 0.
      out[j] = Avg(Avg(s0[2 * j], s0[2 * j + 1]), Avg(s1[2 * j], s1[2 * j + 1]));
    }
  }
}

namespace {

// Output (0, 0) samples exactly at source (0, 0), with no half-sample offset. Unlike the centred
// grid, the last column and row are filtered too.
template <bool kLuma>
void CornerPlain(uint8_t* dst, int32_t dstPitch, int32_t dstWidth, int32_t dstHeight, const uint8_t* src,
                 int32_t srcPitch, int32_t srcWidth, int32_t srcHeight) {
  if (dstWidth <= 0 || dstHeight <= 0) return;
  using G = PlaneGrid<kLuma>;
  const ScaleFactors f = ComputeScaleFactors(srcWidth, srcHeight, dstWidth, dstHeight);
  // The step must carry as many fraction bits as G::kShift removes, 16 for luma and 15 for chroma.
  const uint32_t sx = kLuma ? f.sx16 : f.sx15;
  const uint32_t last_col = static_cast<uint32_t>(srcWidth - 1);
  const uint32_t last_row = static_cast<uint32_t>(srcHeight - 1);
  // Every sample clamps its neighbours; inside the plane the clamp changes
  // nothing, so this equals splitting the plane into body and tail.
  for (int32_t i = 0; i < dstHeight; ++i) {
    const uint64_t y = uint64_t{f.sy15} * static_cast<uint32_t>(i);
    const uint32_t yi = std::min(static_cast<uint32_t>(y >> 15), last_row);
    // Without this clamp, enlarging would read below the plane. From 2 rows to 4, sy15 is 16384;
    // row 3 has y = 49152, so yi = 1 and yn is held at 1, blending the last row with itself.
    const uint32_t yn = std::min(yi + 1, last_row);
    const uint32_t fv = static_cast<uint32_t>(y) & 32767u;
    const uint8_t* r0 = src + static_cast<intptr_t>(yi) * srcPitch;
    const uint8_t* r1 = src + static_cast<intptr_t>(yn) * srcPitch;
    uint8_t* out = dst + static_cast<intptr_t>(i) * dstPitch;
    for (int32_t j = 0; j < dstWidth; ++j) {
      const uint64_t x = uint64_t{sx} * static_cast<uint32_t>(j);
      const uint32_t xi = std::min(static_cast<uint32_t>(x >> G::kShift), last_col);
      const uint32_t xn = std::min(xi + 1, last_col);
      const uint32_t fu = static_cast<uint32_t>(x) & G::kMask;
      out[j] = G::Filter(r0[xi], r0[xn], r1[xi], r1[xn], fu, fv);
    }
  }
}

template <bool kLuma>
void CentredPlain(uint8_t* dst, int32_t dstPitch, int32_t dstWidth, int32_t dstHeight, const uint8_t* src,
                  int32_t srcPitch, int32_t srcWidth, int32_t srcHeight) {
  if (dstWidth <= 0 || dstHeight <= 0) return;
  const ScaleFactors f = ComputeScaleFactors(srcWidth, srcHeight, dstWidth, dstHeight);
  const uint32_t sx = kLuma ? f.sx16 : f.sx15;
  // The last output row is left to the call after the loop, so a destination one row high skips
  // filtering altogether.
  for (int32_t i = 0; i < dstHeight - 1; ++i) {
    const CentredRow r = CentredRowAt(src, srcPitch, srcHeight, f.sy15, i);
    // Starting at column 0 sends the whole row through the scalar code that the SIMD kernels use
    // for their tails, so both share one definition of the pixels.
    CentredRowTail<kLuma>(dst + static_cast<intptr_t>(i) * dstPitch, r.row0, r.row1, srcWidth, dstWidth, sx, r.fv,
                          0);
  }
  // From 4 rows to 2, sy15 is 65536 and the last row has y = 16384 + 65536 = 81920, which selects
  // source row 2 rather than row 3.
  CentredLastRow<kLuma>(dst + static_cast<intptr_t>(dstHeight - 1) * dstPitch,
                        CentredLastRowSource(src, srcPitch, srcHeight, f.sy15, dstHeight), srcWidth, dstWidth, sx);
}

}  // namespace

// These entry points match the GeneralKernel signature; the template argument selects step, shift
// and weight arithmetic together, so they cannot be mixed.
void LumaCornerPlain(uint8_t* dst, int32_t dstPitch, int32_t dstWidth, int32_t dstHeight, const uint8_t* src,
                     int32_t srcPitch, int32_t srcWidth, int32_t srcHeight) {
  CornerPlain<true>(dst, dstPitch, dstWidth, dstHeight, src, srcPitch, srcWidth, srcHeight);
}
void ChromaCornerPlain(uint8_t* dst, int32_t dstPitch, int32_t dstWidth, int32_t dstHeight, const uint8_t* src,
                       int32_t srcPitch, int32_t srcWidth, int32_t srcHeight) {
  CornerPlain<false>(dst, dstPitch, dstWidth, dstHeight, src, srcPitch, srcWidth, srcHeight);
}
void LumaCentredPlain(uint8_t* dst, int32_t dstPitch, int32_t dstWidth, int32_t dstHeight, const uint8_t* src,
                      int32_t srcPitch, int32_t srcWidth, int32_t srcHeight) {
  CentredPlain<true>(dst, dstPitch, dstWidth, dstHeight, src, srcPitch, srcWidth, srcHeight);
}
void ChromaCentredPlain(uint8_t* dst, int32_t dstPitch, int32_t dstWidth, int32_t dstHeight, const uint8_t* src,
                        int32_t srcPitch, int32_t srcWidth, int32_t srcHeight) {
  CentredPlain<false>(dst, dstPitch, dstWidth, dstHeight, src, srcPitch, srcWidth, srcHeight);
}

}  // namespace trv::downsample
