// SIMD kernels of the frame down-sampler. Each function carries its own target
// attribute so that the library runs on any x86-64; the object picks them from
// the processor flag word. Every kernel computes the pixels of the plain
// kernel of its grid; columns the vector step cannot reach safely go through
// the scalar code of downsample_filter.h.
#include <immintrin.h>

#include <cstring>

#include "libbackdrop/downsample_filter.h"
#include "libbackdrop/downsample_kernels.h"

namespace trv::downsample {
namespace {

#define TRV_SSE2 __attribute__((target("sse2")))
#define TRV_SSSE3 __attribute__((target("ssse3")))
#define TRV_SSE41 __attribute__((target("sse4.1")))
#define TRV_AVX2 __attribute__((target("avx2")))

// ---------------------------------------------------------------------------
// Half size.

// Eight source columns in 64-bit halves. x86-64 always has SSE2, so the
// 64-bit SSE kernels are written with it.
TRV_SSE2 inline void HalfEight(uint8_t* out, const uint8_t* s0, const uint8_t* s1) {
  __m128i a = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(s0));
  __m128i b = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(s1));
  // Low byte of each 16-bit lane: avg of the pair, then of the two rows.
  a = _mm_avg_epu8(a, _mm_srli_epi16(a, 8));
  b = _mm_avg_epu8(b, _mm_srli_epi16(b, 8));
  __m128i r = _mm_and_si128(_mm_avg_epu8(a, b), _mm_set1_epi16(0x00ff));
  r = _mm_packus_epi16(r, r);
  const int32_t word = _mm_cvtsi128_si32(r);
  std::memcpy(out, &word, 4);
}

template <int kStep>
TRV_SSE2 void HalfSse(uint8_t* dst, int32_t dstPitch, const uint8_t* src, int32_t srcPitch, int32_t srcWidth,
                      int32_t srcHeight) {
  const int32_t h = srcHeight / 2;
  for (int32_t i = 0; i < h; ++i) {
    const uint8_t* s0 = src + static_cast<intptr_t>(2 * i) * srcPitch;
    const uint8_t* s1 = s0 + srcPitch;
    uint8_t* out = dst + static_cast<intptr_t>(i) * dstPitch;
    for (int32_t j = 0; j + kStep <= srcWidth; j += kStep) {
      for (int32_t c = 0; c < kStep; c += 8) HalfEight(out + (j + c) / 2, s0 + j + c, s1 + j + c);
    }
  }
}

struct PlainLoad {
  TRV_SSSE3 static __m128i Load(const uint8_t* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }
};
struct StreamLoad {
  // Only used on 16-byte aligned rows.
  TRV_SSE41 static __m128i Load(const uint8_t* p) {
    return _mm_stream_load_si128(const_cast<__m128i*>(reinterpret_cast<const __m128i*>(p)));
  }
};

// Pairs widened to 16-bit lanes by the even and odd masks, averaged with
// rounding; 16 source bytes give 8 lanes.
TRV_SSSE3 inline __m128i PairAverage(__m128i v) {
  const __m128i even = _mm_setr_epi8(0, -128, 2, -128, 4, -128, 6, -128, 8, -128, 10, -128, 12, -128, 14, -128);
  const __m128i odd = _mm_setr_epi8(1, -128, 3, -128, 5, -128, 7, -128, 9, -128, 11, -128, 13, -128, 15, -128);
  return _mm_avg_epu16(_mm_shuffle_epi8(v, even), _mm_shuffle_epi8(v, odd));
}

template <int kStep, class L>
TRV_SSE41 inline void HalfShuffleRow(uint8_t* out, const uint8_t* s0, const uint8_t* s1, int32_t srcWidth) {
  for (int32_t j = 0; j + kStep <= srcWidth; j += kStep) {
    if constexpr (kStep == 32) {
      const __m128i p0 = _mm_packus_epi16(PairAverage(L::Load(s0 + j)), PairAverage(L::Load(s0 + j + 16)));
      const __m128i p1 = _mm_packus_epi16(PairAverage(L::Load(s1 + j)), PairAverage(L::Load(s1 + j + 16)));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(out + j / 2), _mm_avg_epu8(p0, p1));
    } else {
      const __m128i p = _mm_packus_epi16(PairAverage(L::Load(s0 + j)), PairAverage(L::Load(s1 + j)));
      _mm_storel_epi64(reinterpret_cast<__m128i*>(out + j / 2), _mm_avg_epu8(p, _mm_srli_si128(p, 8)));
    }
  }
}

template <int kStep>
TRV_SSSE3 void HalfSsse3(uint8_t* dst, int32_t dstPitch, const uint8_t* src, int32_t srcPitch, int32_t srcWidth,
                         int32_t srcHeight) {
  const int32_t h = srcHeight / 2;
  for (int32_t i = 0; i < h; ++i) {
    const uint8_t* s0 = src + static_cast<intptr_t>(2 * i) * srcPitch;
    uint8_t* out = dst + static_cast<intptr_t>(i) * dstPitch;
    for (int32_t j = 0; j + kStep <= srcWidth; j += kStep) {
      if constexpr (kStep == 32) {
        const __m128i p0 = _mm_packus_epi16(PairAverage(PlainLoad::Load(s0 + j)),
                                            PairAverage(PlainLoad::Load(s0 + j + 16)));
        const __m128i p1 = _mm_packus_epi16(PairAverage(PlainLoad::Load(s0 + srcPitch + j)),
                                            PairAverage(PlainLoad::Load(s0 + srcPitch + j + 16)));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + j / 2), _mm_avg_epu8(p0, p1));
      } else {
        const __m128i p =
            _mm_packus_epi16(PairAverage(PlainLoad::Load(s0 + j)), PairAverage(PlainLoad::Load(s0 + srcPitch + j)));
        _mm_storel_epi64(reinterpret_cast<__m128i*>(out + j / 2), _mm_avg_epu8(p, _mm_srli_si128(p, 8)));
      }
    }
  }
}

template <int kStep>
TRV_SSE41 void HalfSse41(uint8_t* dst, int32_t dstPitch, const uint8_t* src, int32_t srcPitch, int32_t srcWidth,
                         int32_t srcHeight) {
  const int32_t h = srcHeight / 2;
  for (int32_t i = 0; i < h; ++i) {
    const uint8_t* s0 = src + static_cast<intptr_t>(2 * i) * srcPitch;
    const uint8_t* s1 = s0 + srcPitch;
    uint8_t* out = dst + static_cast<intptr_t>(i) * dstPitch;
    // Streaming loads need 16-byte aligned addresses; the width is a
    // multiple of 16, so the row start decides.
    if (((reinterpret_cast<uintptr_t>(s0) | reinterpret_cast<uintptr_t>(s1)) & 15) == 0) {
      HalfShuffleRow<kStep, StreamLoad>(out, s0, s1, srcWidth);
    } else {
      HalfShuffleRow<kStep, PlainLoad>(out, s0, s1, srcWidth);
    }
  }
}

// 32 source columns of two rows, as 16 words: the pair sums a + b from a
// byte multiply-add by ones, avg(p, 0) = (p + 1) >> 1 halves them with
// rounding, and a last word average joins the two rows.
TRV_AVX2 inline __m256i HalfThirtyTwo(const uint8_t* s0, const uint8_t* s1) {
  const __m256i ones = _mm256_set1_epi8(1);
  const __m256i zero = _mm256_setzero_si256();
  const __m256i a = _mm256_maddubs_epi16(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(s0)), ones);
  const __m256i b = _mm256_maddubs_epi16(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(s1)), ones);
  return _mm256_avg_epu16(_mm256_avg_epu16(a, zero), _mm256_avg_epu16(b, zero));
}

// Widths that are a multiple of 16: 64 columns per step, then at most one
// step of 32 and one of 16.
TRV_AVX2 void HalfAvx2Impl(uint8_t* dst, int32_t dstPitch, const uint8_t* src, int32_t srcPitch, int32_t srcWidth,
                           int32_t srcHeight) {
  const int32_t h = srcHeight / 2;
  for (int32_t i = 0; i < h; ++i) {
    const uint8_t* s0 = src + static_cast<intptr_t>(2 * i) * srcPitch;
    const uint8_t* s1 = s0 + srcPitch;
    uint8_t* out = dst + static_cast<intptr_t>(i) * dstPitch;
    int32_t j = 0;
    for (; j + 64 <= srcWidth; j += 64) {
      const __m256i p = _mm256_packus_epi16(HalfThirtyTwo(s0 + j, s1 + j), HalfThirtyTwo(s0 + j + 32, s1 + j + 32));
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + j / 2), _mm256_permute4x64_epi64(p, 0xD8));
    }
    if (j + 32 <= srcWidth) {
      const __m256i m = HalfThirtyTwo(s0 + j, s1 + j);
      const __m256i p = _mm256_permute4x64_epi64(_mm256_packus_epi16(m, m), 0x08);
      _mm_storeu_si128(reinterpret_cast<__m128i*>(out + j / 2), _mm256_castsi256_si128(p));
      j += 32;
    }
    if (j + 16 <= srcWidth) {
      __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s0 + j));
      __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s1 + j));
      a = _mm_avg_epu8(a, _mm_srli_epi16(a, 8));
      b = _mm_avg_epu8(b, _mm_srli_epi16(b, 8));
      const __m128i m = _mm_and_si128(_mm_avg_epu8(a, b), _mm_set1_epi16(0x00ff));
      _mm_storel_epi64(reinterpret_cast<__m128i*>(out + j / 2), _mm_packus_epi16(m, m));
    }
  }
}

// ---------------------------------------------------------------------------
// Centred grid, general path.
//
// Four outputs per 128-bit lane. Lane k holds the position x_k (32 bits);
// xi_k - xi_0 indexes a 16-byte window loaded at xi_0, so a step of at most
// 4.0 keeps the four pairs (xi, xi + 1) inside it. The shuffle control puts
// the pair (s[xi], s[xi + 1]) into the two 16-bit halves of each 32-bit lane.

constexpr uint32_t kMaxWindowStepLuma = 4u << 16;
constexpr uint32_t kMaxWindowStepChroma = 4u << 15;

TRV_SSSE3 inline __m128i PairControl(__m128i xi) {
  const __m128i d = _mm_sub_epi32(xi, _mm_shuffle_epi32(xi, 0));
  return _mm_add_epi32(_mm_or_si128(d, _mm_slli_epi32(d, 16)), _mm_set1_epi32(static_cast<int>(0x80018000u)));
}

TRV_SSSE3 inline __m128i Window(const uint8_t* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }

// Luma: weights from the high halves of 16x16 products; S fits 32 bits.
// v0 = 32767 - fv and v1 = fv in every 16-bit lane.
TRV_SSSE3 inline __m128i LumaFour(const uint8_t* r0, const uint8_t* r1, __m128i x, __m128i v0, __m128i v1) {
  const __m128i xi = _mm_srli_epi32(x, 16);
  const int base = _mm_cvtsi128_si32(xi);
  const __m128i ctrl = PairControl(xi);
  const __m128i p0 = _mm_shuffle_epi8(Window(r0 + base), ctrl);
  const __m128i p1 = _mm_shuffle_epi8(Window(r1 + base), ctrl);
  // (65535 - fu) in the low half, fu in the high half.
  const __m128i u = _mm_or_si128(_mm_slli_epi32(x, 16), _mm_andnot_si128(x, _mm_set1_epi32(0xffff)));
  const __m128i s = _mm_add_epi32(_mm_madd_epi16(p0, _mm_mulhi_epu16(u, v0)), _mm_madd_epi16(p1, _mm_mulhi_epu16(u, v1)));
  return _mm_srli_epi32(_mm_add_epi32(s, _mm_set1_epi32(16384)), 15);
}

// Chroma: S = v0*T0 + v1*T1 with T = (32767 - fu)*left + fu*right needs 38
// bits; split T = Th*2^15 + Tl so that S = A*2^15 + B with A and B in 32
// bits, then (S + 2^29) >> 30 = (A + ((B + 2^29) >> 15)) >> 15.
// vv = (32767 - fv) | fv << 16 in every 32-bit lane.
TRV_SSE41 inline __m128i ChromaFour(const uint8_t* r0, const uint8_t* r1, __m128i x, __m128i vv) {
  const __m128i xi = _mm_srli_epi32(x, 15);
  const int base = _mm_cvtsi128_si32(xi);
  const __m128i ctrl = PairControl(xi);
  const __m128i p0 = _mm_shuffle_epi8(Window(r0 + base), ctrl);
  const __m128i p1 = _mm_shuffle_epi8(Window(r1 + base), ctrl);
  const __m128i m15 = _mm_set1_epi32(0x7fff);
  const __m128i fu = _mm_and_si128(x, m15);
  const __m128i u = _mm_or_si128(_mm_slli_epi32(fu, 16), _mm_xor_si128(fu, m15));
  const __m128i t0 = _mm_madd_epi16(p0, u);
  const __m128i t1 = _mm_madd_epi16(p1, u);
  const __m128i hi = _mm_or_si128(_mm_srli_epi32(t0, 15), _mm_slli_epi32(_mm_srli_epi32(t1, 15), 16));
  const __m128i lo = _mm_or_si128(_mm_and_si128(t0, m15), _mm_slli_epi32(_mm_and_si128(t1, m15), 16));
  const __m128i a = _mm_madd_epi16(hi, vv);
  const __m128i b = _mm_madd_epi16(lo, vv);
  const __m128i bs = _mm_srli_epi32(_mm_add_epi32(b, _mm_set1_epi32(1 << 29)), 15);
  return _mm_srli_epi32(_mm_add_epi32(a, bs), 15);
}

// Number of leading filtered columns a vector block of `block` outputs may
// serve: the block must end before the last (unfiltered) column, and its last
// window (at output j + block - 4) must lie inside the source row.
template <bool kLuma>
inline int32_t VectorColumns(int32_t srcWidth, int32_t dstWidth, uint32_t sx, int32_t block) {
  using G = PlaneGrid<kLuma>;
  const uint32_t max_step = kLuma ? kMaxWindowStepLuma : kMaxWindowStepChroma;
  if (sx > max_step) return 0;
  int32_t n = ((dstWidth - 1) / block) * block;
  while (n > 0) {
    const uint64_t x = G::kCentre + uint64_t{sx} * static_cast<uint32_t>(n - 4);
    if ((x >> G::kShift) + 16 <= static_cast<uint64_t>(srcWidth)) break;
    n -= block;
  }
  return n;
}

// Row driver shared by the vector kernels: vector blocks first, scalar tail,
// then the unfiltered last row.
template <bool kLuma, class Row>
inline void CentredDriver(uint8_t* dst, int32_t dstPitch, int32_t dstWidth, int32_t dstHeight, const uint8_t* src,
                          int32_t srcPitch, int32_t srcWidth, int32_t srcHeight, int32_t block, Row row) {
  if (dstWidth <= 0 || dstHeight <= 0) return;
  const ScaleFactors f = ComputeScaleFactors(srcWidth, srcHeight, dstWidth, dstHeight);
  const uint32_t sx = kLuma ? f.sx16 : f.sx15;
  const int32_t vector_cols = VectorColumns<kLuma>(srcWidth, dstWidth, sx, block);
  for (int32_t i = 0; i < dstHeight - 1; ++i) {
    const CentredRow r = CentredRowAt(src, srcPitch, srcHeight, f.sy15, i);
    uint8_t* out = dst + static_cast<intptr_t>(i) * dstPitch;
    row(out, r, sx, vector_cols);
    CentredRowTail<kLuma>(out, r.row0, r.row1, srcWidth, dstWidth, sx, r.fv, vector_cols);
  }
  CentredLastRow<kLuma>(dst + static_cast<intptr_t>(dstHeight - 1) * dstPitch,
                        CentredLastRowSource(src, srcPitch, srcHeight, f.sy15, dstHeight), srcWidth, dstWidth, sx);
}

TRV_SSSE3 void LumaRowSsse3(uint8_t* out, const CentredRow& r, uint32_t sx, int32_t n) {
  const __m128i v0 = _mm_set1_epi16(static_cast<int16_t>(32767 - r.fv));
  const __m128i v1 = _mm_set1_epi16(static_cast<int16_t>(r.fv));
  const __m128i steps = _mm_setr_epi32(0, static_cast<int>(sx), static_cast<int>(2 * sx), static_cast<int>(3 * sx));
  const __m128i four = _mm_set1_epi32(static_cast<int>(4 * sx));
  __m128i x = _mm_add_epi32(_mm_set1_epi32(32768), steps);
  for (int32_t j = 0; j < n; j += 8) {
    const __m128i a = LumaFour(r.row0, r.row1, x, v0, v1);
    x = _mm_add_epi32(x, four);
    const __m128i b = LumaFour(r.row0, r.row1, x, v0, v1);
    x = _mm_add_epi32(x, four);
    const __m128i w = _mm_packs_epi32(a, b);
    _mm_storel_epi64(reinterpret_cast<__m128i*>(out + j), _mm_packus_epi16(w, w));
  }
}

TRV_SSE41 void ChromaRowSse41(uint8_t* out, const CentredRow& r, uint32_t sx, int32_t n) {
  const __m128i vv = _mm_set1_epi32(static_cast<int>((32767u - r.fv) | (r.fv << 16)));
  const __m128i steps = _mm_setr_epi32(0, static_cast<int>(sx), static_cast<int>(2 * sx), static_cast<int>(3 * sx));
  const __m128i four = _mm_set1_epi32(static_cast<int>(4 * sx));
  __m128i x = _mm_add_epi32(_mm_set1_epi32(16384), steps);
  for (int32_t j = 0; j < n; j += 8) {
    const __m128i a = ChromaFour(r.row0, r.row1, x, vv);
    x = _mm_add_epi32(x, four);
    const __m128i b = ChromaFour(r.row0, r.row1, x, vv);
    x = _mm_add_epi32(x, four);
    const __m128i w = _mm_packus_epi32(a, b);
    _mm_storel_epi64(reinterpret_cast<__m128i*>(out + j), _mm_packus_epi16(w, w));
  }
}

TRV_AVX2 inline void StoreSixteen(uint8_t* out, __m256i a, __m256i b) {
  // a: outputs 0-3 | 4-7, b: 8-11 | 12-15 (32-bit lanes).
  const __m256i w = _mm256_permute4x64_epi64(_mm256_packus_epi32(a, b), 0xD8);  // 0-7 | 8-15 (16-bit)
  const __m256i p = _mm256_permute4x64_epi64(_mm256_packus_epi16(w, w), 0x08);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm256_castsi256_si128(p));
}

// The AVX2 kernels plan the columns once per strip of up to kStrip outputs:
// per block of 8 outputs a shuffle control, the horizontal weight pairs and
// the window starts. Every filtered row of the plane then reuses the plan.
// With a step of at most 2.0 the eight pairs share one 16-byte window; up to
// 4.0 each half of the block has its own. A window that would pass the row's
// end starts 16 bytes before it instead, and columns past the last one are
// replaced by the last one. Blocks end at or before dstWidth; the scalar tail
// then writes the rest of the row, including the unfiltered last column.
// One strip (an 18 KiB plan on the stack) covers destinations up to 2048
// wide, so that their source is read once, row by row: strip by strip, a
// plane larger than the cache would be fetched again for every strip.
constexpr int32_t kStrip = 2048;

struct ColumnBlock {
  alignas(32) uint8_t ctrl[32];
  alignas(32) uint32_t weights[8];
};

template <bool kLuma>
struct AvxColumnPlan {
  ColumnBlock blocks[kStrip / 8];
  int32_t bases[kStrip / 8][2];
  bool shared_window = false;
};

template <bool kLuma>
void PlanStrip(AvxColumnPlan<kLuma>& plan, int32_t first, int32_t count, int32_t srcWidth, uint32_t sx) {
  using G = PlaneGrid<kLuma>;
  const uint32_t unit = uint32_t{1} << G::kShift;
  plan.shared_window = sx <= 2 * unit;
  const int64_t last = srcWidth - 1;
  const int64_t last_window = srcWidth - 16;
  auto column = [&](int64_t j) { return G::kCentre + uint64_t{sx} * static_cast<uint64_t>(j); };
  for (int32_t b = 0; b < count / 8; ++b) {
    const int64_t j0 = first + 8 * b;
    ColumnBlock& blk = plan.blocks[b];
    int64_t base[2];
    base[0] = std::min(static_cast<int64_t>(column(j0) >> G::kShift), last_window);
    base[1] = plan.shared_window ? base[0] : std::min(static_cast<int64_t>(column(j0 + 4) >> G::kShift), last_window);
    plan.bases[b][0] = static_cast<int32_t>(base[0]);
    plan.bases[b][1] = static_cast<int32_t>(base[1]);
    for (int k = 0; k < 8; ++k) {
      const uint64_t x = column(j0 + k);
      const int64_t xi = std::min(static_cast<int64_t>(x >> G::kShift), last);
      const int64_t xn = std::min(xi + 1, last);
      const int64_t origin = base[k / 4];
      blk.ctrl[4 * k + 0] = static_cast<uint8_t>(xi - origin);
      blk.ctrl[4 * k + 1] = 0x80;
      blk.ctrl[4 * k + 2] = static_cast<uint8_t>(xn - origin);
      blk.ctrl[4 * k + 3] = 0x80;
      const uint32_t fu = static_cast<uint32_t>(x) & G::kMask;
      blk.weights[k] = (G::kMask - fu) | (fu << 16);
    }
  }
}

template <bool kShared>
TRV_AVX2 inline __m256i PlannedWindow(const uint8_t* row, const int32_t* base) {
  const __m128i first = _mm_loadu_si128(reinterpret_cast<const __m128i*>(row + base[0]));
  if constexpr (kShared) return _mm256_broadcastsi128_si256(first);
  return _mm256_inserti128_si256(_mm256_castsi128_si256(first),
                                 _mm_loadu_si128(reinterpret_cast<const __m128i*>(row + base[1])), 1);
}

// Eight luma outputs of one planned block. v0 = 32767 - fv, v1 = fv.
template <bool kShared>
TRV_AVX2 inline __m256i LumaBlock(const AvxColumnPlan<true>& plan, int32_t b, const CentredRow& r, __m256i v0,
                                  __m256i v1) {
  const ColumnBlock& blk = plan.blocks[b];
  const __m256i ctrl = _mm256_load_si256(reinterpret_cast<const __m256i*>(blk.ctrl));
  const __m256i u = _mm256_load_si256(reinterpret_cast<const __m256i*>(blk.weights));
  const __m256i p0 = _mm256_shuffle_epi8(PlannedWindow<kShared>(r.row0, plan.bases[b]), ctrl);
  const __m256i p1 = _mm256_shuffle_epi8(PlannedWindow<kShared>(r.row1, plan.bases[b]), ctrl);
  const __m256i s = _mm256_add_epi32(_mm256_madd_epi16(p0, _mm256_mulhi_epu16(u, v0)),
                                     _mm256_madd_epi16(p1, _mm256_mulhi_epu16(u, v1)));
  return _mm256_srli_epi32(_mm256_add_epi32(s, _mm256_set1_epi32(16384)), 15);
}

// Eight chroma outputs; see ChromaFour for the split of the 38-bit sum.
template <bool kShared>
TRV_AVX2 inline __m256i ChromaBlock(const AvxColumnPlan<false>& plan, int32_t b, const CentredRow& r, __m256i vv) {
  const ColumnBlock& blk = plan.blocks[b];
  const __m256i ctrl = _mm256_load_si256(reinterpret_cast<const __m256i*>(blk.ctrl));
  const __m256i u = _mm256_load_si256(reinterpret_cast<const __m256i*>(blk.weights));
  const __m256i t0 = _mm256_madd_epi16(_mm256_shuffle_epi8(PlannedWindow<kShared>(r.row0, plan.bases[b]), ctrl), u);
  const __m256i t1 = _mm256_madd_epi16(_mm256_shuffle_epi8(PlannedWindow<kShared>(r.row1, plan.bases[b]), ctrl), u);
  // T < 2^23: the high half of t1 << 1 is t1 >> 15, so two blends gather
  // (T0h, T1h) and (T0l, T1l) into the 16-bit halves of each lane. The
  // doubling is an add: the shift unit is what this kernel waits on.
  const __m256i hi = _mm256_blend_epi16(_mm256_srli_epi32(t0, 15), _mm256_add_epi32(t1, t1), 0xAA);
  const __m256i lo = _mm256_and_si256(_mm256_blend_epi16(t0, _mm256_slli_epi32(t1, 16), 0xAA),
                                      _mm256_set1_epi16(0x7fff));
  const __m256i a = _mm256_madd_epi16(hi, vv);
  const __m256i bs = _mm256_srli_epi32(_mm256_add_epi32(_mm256_madd_epi16(lo, vv), _mm256_set1_epi32(1 << 29)), 15);
  return _mm256_srli_epi32(_mm256_add_epi32(a, bs), 15);
}

TRV_AVX2 inline void StoreEight(uint8_t* out, __m256i a) {
  const __m256i w = _mm256_permute4x64_epi64(_mm256_packus_epi32(a, a), 0x08);  // 0-3 4-7 (16-bit)
  const __m128i lo = _mm256_castsi256_si128(w);
  _mm_storel_epi64(reinterpret_cast<__m128i*>(out), _mm_packus_epi16(lo, lo));
}

// Four blocks as 32 outputs: the packs leave four-output groups in the order
// 0 2 4 6 | 1 3 5 7, which one lane-crossing permute puts in place.
TRV_AVX2 inline void StoreThirtyTwo(uint8_t* out, __m256i a, __m256i b, __m256i c, __m256i d) {
  const __m256i p = _mm256_packus_epi16(_mm256_packus_epi32(a, b), _mm256_packus_epi32(c, d));
  const __m256i order = _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7);
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), _mm256_permutevar8x32_epi32(p, order));
}

// Eight outputs of planned block b: luma weights v0 = 32767 - fv and
// v1 = fv, chroma vv = (32767 - fv) | fv << 16.
template <bool kLuma, bool kShared>
struct PlannedBlocks;
template <bool kShared>
struct PlannedBlocks<true, kShared> {
  __m256i v0, v1;
  TRV_AVX2 explicit PlannedBlocks(uint32_t fv)
      : v0(_mm256_set1_epi16(static_cast<int16_t>(32767 - fv))), v1(_mm256_set1_epi16(static_cast<int16_t>(fv))) {}
  TRV_AVX2 __m256i operator()(const AvxColumnPlan<true>& plan, int32_t b, const CentredRow& r) const {
    return LumaBlock<kShared>(plan, b, r, v0, v1);
  }
};
template <bool kShared>
struct PlannedBlocks<false, kShared> {
  __m256i vv;
  TRV_AVX2 explicit PlannedBlocks(uint32_t fv) : vv(_mm256_set1_epi32(static_cast<int>((32767u - fv) | (fv << 16)))) {}
  TRV_AVX2 __m256i operator()(const AvxColumnPlan<false>& plan, int32_t b, const CentredRow& r) const {
    return ChromaBlock<kShared>(plan, b, r, vv);
  }
};

// The nb planned blocks of one row. The window choice is a template
// argument so that the block loop carries no branch.
template <bool kLuma, bool kShared>
TRV_AVX2 void PlannedRow(uint8_t* out, const AvxColumnPlan<kLuma>& plan, int32_t nb, const CentredRow& r) {
  const PlannedBlocks<kLuma, kShared> block(r.fv);
  int32_t b = 0;
  for (; b + 4 <= nb; b += 4) {
    StoreThirtyTwo(out + 8 * b, block(plan, b, r), block(plan, b + 1, r), block(plan, b + 2, r),
                   block(plan, b + 3, r));
  }
  for (; b + 2 <= nb; b += 2) StoreSixteen(out + 8 * b, block(plan, b, r), block(plan, b + 1, r));
  if (b < nb) StoreEight(out + 8 * b, block(plan, b, r));
}

// Each strip runs down every filtered row; the strip that ends the vector
// columns also writes each row's scalar tail while the row is in cache, so a
// plane as wide as one strip is read once, row by row.
template <bool kLuma>
TRV_AVX2 void CentredAvx2(uint8_t* dst, int32_t dstPitch, int32_t dstWidth, int32_t dstHeight, const uint8_t* src,
                          int32_t srcPitch, int32_t srcWidth, int32_t srcHeight) {
  if (dstWidth <= 0 || dstHeight <= 0) return;
  using G = PlaneGrid<kLuma>;
  const ScaleFactors f = ComputeScaleFactors(srcWidth, srcHeight, dstWidth, dstHeight);
  const uint32_t sx = kLuma ? f.sx16 : f.sx15;
  const bool vector = srcWidth >= 16 && sx <= 4 * (uint32_t{1} << G::kShift);
  const int32_t vector_cols = vector ? dstWidth / 8 * 8 : 0;
  const int32_t tail = std::min(vector_cols, dstWidth - 1);
  AvxColumnPlan<kLuma> plan;
  int32_t s0 = 0;
  do {
    const int32_t count = std::min(kStrip, vector_cols - s0);
    const bool last_strip = s0 + count == vector_cols;
    if (count > 0) PlanStrip<kLuma>(plan, s0, count, srcWidth, sx);
    for (int32_t i = 0; i < dstHeight - 1; ++i) {
      const CentredRow r = CentredRowAt(src, srcPitch, srcHeight, f.sy15, i);
      uint8_t* out = dst + static_cast<intptr_t>(i) * dstPitch;
      if (plan.shared_window) {
        PlannedRow<kLuma, true>(out + s0, plan, count / 8, r);
      } else {
        PlannedRow<kLuma, false>(out + s0, plan, count / 8, r);
      }
      if (last_strip) CentredRowTail<kLuma>(out, r.row0, r.row1, srcWidth, dstWidth, sx, r.fv, tail);
    }
    s0 += count;
  } while (s0 < vector_cols);
  CentredLastRow<kLuma>(dst + static_cast<intptr_t>(dstHeight - 1) * dstPitch,
                        CentredLastRowSource(src, srcPitch, srcHeight, f.sy15, dstHeight), srcWidth, dstWidth, sx);
}

}  // namespace

void HalfSse32(uint8_t* d, int32_t dp, const uint8_t* s, int32_t sp, int32_t w, int32_t h) { HalfSse<32>(d, dp, s, sp, w, h); }
void HalfSse16(uint8_t* d, int32_t dp, const uint8_t* s, int32_t sp, int32_t w, int32_t h) { HalfSse<16>(d, dp, s, sp, w, h); }
void HalfSse8(uint8_t* d, int32_t dp, const uint8_t* s, int32_t sp, int32_t w, int32_t h) { HalfSse<8>(d, dp, s, sp, w, h); }
void HalfSsse3_32(uint8_t* d, int32_t dp, const uint8_t* s, int32_t sp, int32_t w, int32_t h) { HalfSsse3<32>(d, dp, s, sp, w, h); }
void HalfSsse3_16(uint8_t* d, int32_t dp, const uint8_t* s, int32_t sp, int32_t w, int32_t h) { HalfSsse3<16>(d, dp, s, sp, w, h); }
void HalfSse41_32(uint8_t* d, int32_t dp, const uint8_t* s, int32_t sp, int32_t w, int32_t h) { HalfSse41<32>(d, dp, s, sp, w, h); }
void HalfSse41_16(uint8_t* d, int32_t dp, const uint8_t* s, int32_t sp, int32_t w, int32_t h) { HalfSse41<16>(d, dp, s, sp, w, h); }
void HalfAvx2(uint8_t* d, int32_t dp, const uint8_t* s, int32_t sp, int32_t w, int32_t h) { HalfAvx2Impl(d, dp, s, sp, w, h); }

// The corner-aligned grid has no vector form here: its SSE2 entries run the
// plain code, which gives the same pixels.
void LumaCornerSse2(uint8_t* dst, int32_t dstPitch, int32_t dstWidth, int32_t dstHeight, const uint8_t* src,
                    int32_t srcPitch, int32_t srcWidth, int32_t srcHeight) {
  LumaCornerPlain(dst, dstPitch, dstWidth, dstHeight, src, srcPitch, srcWidth, srcHeight);
}
void ChromaCornerSse2(uint8_t* dst, int32_t dstPitch, int32_t dstWidth, int32_t dstHeight, const uint8_t* src,
                      int32_t srcPitch, int32_t srcWidth, int32_t srcHeight) {
  ChromaCornerPlain(dst, dstPitch, dstWidth, dstHeight, src, srcPitch, srcWidth, srcHeight);
}

void LumaCentredSsse3(uint8_t* dst, int32_t dstPitch, int32_t dstWidth, int32_t dstHeight, const uint8_t* src,
                      int32_t srcPitch, int32_t srcWidth, int32_t srcHeight) {
  CentredDriver<true>(dst, dstPitch, dstWidth, dstHeight, src, srcPitch, srcWidth, srcHeight, 8, LumaRowSsse3);
}
void ChromaCentredSse41(uint8_t* dst, int32_t dstPitch, int32_t dstWidth, int32_t dstHeight, const uint8_t* src,
                        int32_t srcPitch, int32_t srcWidth, int32_t srcHeight) {
  CentredDriver<false>(dst, dstPitch, dstWidth, dstHeight, src, srcPitch, srcWidth, srcHeight, 8, ChromaRowSse41);
}
void LumaCentredAvx2(uint8_t* dst, int32_t dstPitch, int32_t dstWidth, int32_t dstHeight, const uint8_t* src,
                     int32_t srcPitch, int32_t srcWidth, int32_t srcHeight) {
  CentredAvx2<true>(dst, dstPitch, dstWidth, dstHeight, src, srcPitch, srcWidth, srcHeight);
}
void ChromaCentredAvx2(uint8_t* dst, int32_t dstPitch, int32_t dstWidth, int32_t dstHeight, const uint8_t* src,
                       int32_t srcPitch, int32_t srcWidth, int32_t srcHeight) {
  CentredAvx2<false>(dst, dstPitch, dstWidth, dstHeight, src, srcPitch, srcWidth, srcHeight);
}

}  // namespace trv::downsample
