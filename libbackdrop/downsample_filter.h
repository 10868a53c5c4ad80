// Scalar pieces shared by the plain down-sampler kernels and the tails of the
// SIMD ones (internal to the library).
#pragma once

#include <algorithm>
#include <cstdint>

namespace trv::downsample {

inline uint8_t Avg(uint32_t p, uint32_t q) { return static_cast<uint8_t>((p + q + 1) >> 1); }

inline uint8_t Clamp255(uint64_t v) { return static_cast<uint8_t>(v > 255 ? 255 : v); }

// fu: 16-bit fraction, fv: 15-bit fraction. Weights are truncated products.
inline uint8_t LumaFilter(uint32_t a, uint32_t b, uint32_t c, uint32_t d, uint32_t fu, uint32_t fv) {
  const uint32_t wa = ((65535u - fu) * (32767u - fv)) >> 16;
  const uint32_t wb = (fu * (32767u - fv)) >> 16;
  const uint32_t wc = ((65535u - fu) * fv) >> 16;
  const uint32_t wd = (fu * fv) >> 16;
  const uint32_t s = wa * a + wb * b + wc * c + wd * d;
  return Clamp255((s + 16384u) >> 15);
}

// fu, fv: 15-bit fractions; exact weights in 64 bits.
inline uint8_t ChromaFilter(uint32_t a, uint32_t b, uint32_t c, uint32_t d, uint32_t fu, uint32_t fv) {
  const uint64_t u0 = 32767u - fu;
  const uint64_t v0 = 32767u - fv;
  const uint64_t s = u0 * v0 * a + uint64_t{fu} * v0 * b + u0 * fv * c + uint64_t{fu} * fv * d;
  return Clamp255((s + (uint64_t{1} << 29)) >> 30);
}

// Grid constants: horizontal fraction bits and the centred grid's offset.
template <bool kLuma>
struct PlaneGrid {
  static constexpr int kShift = kLuma ? 16 : 15;
  static constexpr uint32_t kMask = (uint32_t{1} << kShift) - 1;
  static constexpr uint32_t kCentre = uint32_t{1} << (kShift - 1);
  static uint8_t Filter(uint32_t a, uint32_t b, uint32_t c, uint32_t d, uint32_t fu, uint32_t fv) {
    return kLuma ? LumaFilter(a, b, c, d, fu, fv) : ChromaFilter(a, b, c, d, fu, fv);
  }
};

// One filtered row of the centred grid from column `first` on. row0 and row1
// are the upper and lower source rows (row1 already clamped to the plane).
// Columns before dstWidth - 1 are filtered; the last one is taken unfiltered.
// A column past the last source column is replaced by the last one.
template <bool kLuma>
inline void CentredRowTail(uint8_t* out, const uint8_t* row0, const uint8_t* row1, int32_t srcWidth,
                           int32_t dstWidth, uint32_t sx, uint32_t fv, int32_t first) {
  using G = PlaneGrid<kLuma>;
  const uint32_t last = static_cast<uint32_t>(srcWidth - 1);
  for (int32_t j = first; j < dstWidth; ++j) {
    const uint64_t x = G::kCentre + uint64_t{sx} * static_cast<uint32_t>(j);
    const uint32_t xi = std::min(static_cast<uint32_t>(x >> G::kShift), last);
    if (j == dstWidth - 1) {
      out[j] = row0[xi];
      break;
    }
    const uint32_t xn = std::min(xi + 1, last);
    const uint32_t fu = static_cast<uint32_t>(x) & G::kMask;
    out[j] = G::Filter(row0[xi], row0[xn], row1[xi], row1[xn], fu, fv);
  }
}

// The last row of the centred grid: every column unfiltered.
template <bool kLuma>
inline void CentredLastRow(uint8_t* out, const uint8_t* row, int32_t srcWidth, int32_t dstWidth, uint32_t sx) {
  using G = PlaneGrid<kLuma>;
  const uint32_t last = static_cast<uint32_t>(srcWidth - 1);
  for (int32_t j = 0; j < dstWidth; ++j) {
    const uint64_t x = G::kCentre + uint64_t{sx} * static_cast<uint32_t>(j);
    out[j] = row[std::min(static_cast<uint32_t>(x >> G::kShift), last)];
  }
}

// Row pointers of centred-grid row i (< dstHeight - 1): upper and lower
// source rows clamped to the plane, and the vertical fraction.
struct CentredRow {
  const uint8_t* row0;
  const uint8_t* row1;
  uint32_t fv;
};
inline CentredRow CentredRowAt(const uint8_t* src, int32_t srcPitch, int32_t srcHeight, uint32_t sy15, int32_t i) {
  const uint64_t y = 16384u + uint64_t{sy15} * static_cast<uint32_t>(i);
  const uint32_t last = static_cast<uint32_t>(srcHeight - 1);
  const uint32_t yi = std::min(static_cast<uint32_t>(y >> 15), last);
  const uint32_t yn = std::min(yi + 1, last);
  return {src + static_cast<intptr_t>(yi) * srcPitch, src + static_cast<intptr_t>(yn) * srcPitch,
          static_cast<uint32_t>(y) & 32767u};
}
inline const uint8_t* CentredLastRowSource(const uint8_t* src, int32_t srcPitch, int32_t srcHeight, uint32_t sy15,
                                           int32_t dstHeight) {
  const uint64_t y = 16384u + uint64_t{sy15} * static_cast<uint32_t>(dstHeight - 1);
  const uint32_t yi = std::min(static_cast<uint32_t>(y >> 15), static_cast<uint32_t>(srcHeight - 1));
  return src + static_cast<intptr_t>(yi) * srcPitch;
}

}  // namespace trv::downsample
