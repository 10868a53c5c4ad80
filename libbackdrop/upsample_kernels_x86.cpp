// SIMD kernels of the frame up-sampler, each with its own target attribute.
// They compute exactly the pixels of the plain kernels.
//
// Both kernels use the unsigned-by-signed byte multiply-add: samples have 0x80
// subtracted (so they are signed), the weights stay unsigned, and a 16-bit
// constant cancels the bias and adds the rounding term before the shift:
// 0x4040 = 128*128 + 64 for the column filter (weights 128 - f, f; shift 7),
// 0x8080 = 128*256 + 128 for the row blend (weights 256 - f, f; shift 8).
#include <immintrin.h>

#include <cstring>

#include "libbackdrop/upsample_kernels.h"

namespace trv::upsample {
namespace {

// The attribute enables an instruction set for one function only, so the file itself needs no
// special compiler flags. The caller must make sure the processor has the feature.
#define TRV_SSSE3 __attribute__((target("ssse3")))
#define TRV_AVX2 __attribute__((target("avx2")))

// Width must be a multiple of 16, because each round loads and stores 16 bytes; BlendRow sees to
// that.
TRV_SSSE3 inline void BlendBlocks16(uint8_t* dst, const uint8_t* upper, const uint8_t* lower, int32_t width,
                                    int32_t f) {
  // Not just a shortcut: at f = 0 the upper weight would be 256, which does not fit the 8-bit
  // weight used below.
  if (f == 0) {
    std::memcpy(dst, upper, static_cast<size_t>(width));
    return;
  }
  // At one half, (128 * u + 128 * l + 128) >> 8 equals (u + l + 1) >> 1, which is what the byte
  // average computes: 10 and 13 give 12 both ways.
  if (f == 128) {
    for (int32_t k = 0; k < width; k += 16) {
      const __m128i u = _mm_loadu_si128(reinterpret_cast<const __m128i*>(upper + k));
      const __m128i l = _mm_loadu_si128(reinterpret_cast<const __m128i*>(lower + k));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + k), _mm_avg_epu8(u, l));
    }
    return;
  }
  // The low byte weights the upper row and the high byte the lower row, matching the order the
  // unpack interleaves them. As the weights add up to 256, the signed pair sum stays within -32768
  // to 32512 and does not saturate.
  const __m128i w = _mm_set1_epi16(static_cast<int16_t>((f << 8) | (256 - f)));
  const __m128i bias = _mm_set1_epi8(static_cast<char>(0x80));
  const __m128i round = _mm_set1_epi16(static_cast<int16_t>(0x8080));
  for (int32_t k = 0; k < width; k += 16) {
    const __m128i u = _mm_xor_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(upper + k)), bias);
    const __m128i l = _mm_xor_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(lower + k)), bias);
    // With u = 10, l = 200 and f = 64 the biased samples are -118 and 72, the sum is -18048, and
    // adding 0x8080 gives 14848, or 58 after the shift. The shift must be logical, since the
    // unbiased sum can exceed 32767.
    const __m128i lo = _mm_srli_epi16(_mm_add_epi16(_mm_maddubs_epi16(w, _mm_unpacklo_epi8(u, l)), round), 8);
    const __m128i hi = _mm_srli_epi16(_mm_add_epi16(_mm_maddubs_epi16(w, _mm_unpackhi_epi8(u, l)), round), 8);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + k), _mm_packus_epi16(lo, hi));
  }
}

// The same arithmetic on 32 bytes per round; width must be a multiple of 32.
TRV_AVX2 inline void BlendBlocks32(uint8_t* dst, const uint8_t* upper, const uint8_t* lower, int32_t width,
                                   int32_t f) {
  if (f == 0) {
    std::memcpy(dst, upper, static_cast<size_t>(width));
    return;
  }
  if (f == 128) {
    for (int32_t k = 0; k < width; k += 32) {
      const __m256i u = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(upper + k));
      const __m256i l = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(lower + k));
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst + k), _mm256_avg_epu8(u, l));
    }
    return;
  }
  const __m256i w = _mm256_set1_epi16(static_cast<int16_t>((f << 8) | (256 - f)));
  const __m256i bias = _mm256_set1_epi8(static_cast<char>(0x80));
  const __m256i round = _mm256_set1_epi16(static_cast<int16_t>(0x8080));
  for (int32_t k = 0; k < width; k += 32) {
    const __m256i u = _mm256_xor_si256(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(upper + k)), bias);
    const __m256i l = _mm256_xor_si256(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(lower + k)), bias);
    // Unpack and pack both work within 128-bit lanes, so the pack restores the byte order and no
    // permute is needed.
    const __m256i lo =
        _mm256_srli_epi16(_mm256_add_epi16(_mm256_maddubs_epi16(w, _mm256_unpacklo_epi8(u, l)), round), 8);
    const __m256i hi =
        _mm256_srli_epi16(_mm256_add_epi16(_mm256_maddubs_epi16(w, _mm256_unpackhi_epi8(u, l)), round), 8);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst + k), _mm256_packus_epi16(lo, hi));
  }
}

// Whole blocks in place; the remainder of both rows goes through zero-filled
// 64-byte scratch rows so that no byte past `width` is touched.
template <int kBlock, class Blocks>
inline void BlendRow(uint8_t* dst, const uint8_t* upper, ptrdiff_t stride, int32_t width, int32_t f, Blocks blocks) {
  const uint8_t* lower = upper + stride;
  // For a block of 32 and a width of 50, 32 bytes go in place and 18 through the scratch rows.
  const int32_t whole = width - width % kBlock;
  if (whole > 0) blocks(dst, upper, lower, whole, f);
  const int32_t rest = width - whole;
  if (rest == 0) return;
  alignas(64) uint8_t su[64] = {};
  alignas(64) uint8_t sl[64] = {};
  alignas(64) uint8_t so[64];
  std::memcpy(su, upper + whole, static_cast<size_t>(rest));
  std::memcpy(sl, lower + whole, static_cast<size_t>(rest));
  // Writes a full block into the scratch output, of which only the first rest bytes are copied to
  // dst.
  blocks(so, su, sl, kBlock, f);
  std::memcpy(dst + whole, so, static_cast<size_t>(rest));
}

}  // namespace

TRV_SSSE3 void RowBlendSsse3(uint8_t* dst, const uint8_t* upper, ptrdiff_t stride, int32_t width, int32_t fraction) {
  // BlendRow has no target attribute of its own; it reaches the SIMD code by calling the function
  // passed here.
  BlendRow<16>(dst, upper, stride, width, fraction, BlendBlocks16);
}

TRV_AVX2 void RowBlendAvx2(uint8_t* dst, const uint8_t* upper, ptrdiff_t stride, int32_t width, int32_t fraction) {
  BlendRow<32>(dst, upper, stride, width, fraction, BlendBlocks32);
}

// Produces 8 outputs per round, each group with its own window from bases, so it works whether or
// not the plan shares windows.
TRV_SSSE3 void ColumnFilterSsse3(uint8_t* dst, const uint8_t* src, const ColumnPlan& plan) {
  const __m128i bias = _mm_set1_epi8(static_cast<char>(0x80));
  const __m128i round = _mm_set1_epi16(0x4040);
  for (int32_t k = 0; k < plan.vector_outputs; k += 8) {
    // For k = 24 this is block 1, second group: controls at byte 80, weights 32 bytes further on,
    // and window start bases[3].
    const uint8_t* entry = plan.table + (k / 16) * 64 + ((k / 8) % 2) * 16;
    const __m128i ctrl = _mm_load_si128(reinterpret_cast<const __m128i*>(entry));
    const __m128i w = _mm_load_si128(reinterpret_cast<const __m128i*>(entry + 32));
    const __m128i window = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + plan.bases[k / 8]));
    // The shuffle lays out each output's sample and its right neighbour as a byte pair, in the
    // order of the weights 128 - f and f.
    const __m128i pix = _mm_xor_si128(_mm_shuffle_epi8(window, ctrl), bias);
    // For samples 10 and 200 with f = 42: 86 * -118 + 42 * 72 = -7124, plus 0x4040 is 9324, and
    // the shift by 7 gives 72.
    const __m128i r = _mm_srli_epi16(_mm_add_epi16(_mm_maddubs_epi16(w, pix), round), 7);
    _mm_storel_epi64(reinterpret_cast<__m128i*>(dst + k), _mm_packus_epi16(r, r));
  }
  // Does the whole row when the plan has no table (vector_outputs is 0); otherwise vector_outputs
  // is at least dst_width and nothing is left.
  ColumnFilterPlainFrom(dst, src, plan, plan.vector_outputs);
}

// Returns 16 results as 16-bit values, outputs k to k + 7 in the low lane and the rest in the high
// lane. k must be a multiple of 16, and the aligned loads rely on the table's 32-byte alignment.
TRV_AVX2 inline __m256i FilterSixteen(const uint8_t* src, const ColumnPlan& plan, int32_t k, __m256i bias,
                                      __m256i round) {
  const uint8_t* entry = plan.table + (k / 16) * 64;
  const int32_t* base = plan.bases + k / 8;
  const __m256i ctrl = _mm256_load_si256(reinterpret_cast<const __m256i*>(entry));
  const __m256i w = _mm256_load_si256(reinterpret_cast<const __m256i*>(entry + 32));
  const __m128i first = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + base[0]));
  // The byte shuffle cannot cross lanes, so each lane needs its own window: the same one twice if
  // shared, else one per group.
  const __m256i window =
      plan.shared_window
          ? _mm256_broadcastsi128_si256(first)
          : _mm256_inserti128_si256(_mm256_castsi128_si256(first),
                                    _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + base[1])), 1);
  const __m256i pix = _mm256_xor_si256(_mm256_shuffle_epi8(window, ctrl), bias);
  return _mm256_srli_epi16(_mm256_add_epi16(_mm256_maddubs_epi16(w, pix), round), 7);
}

TRV_AVX2 void ColumnFilterAvx2(uint8_t* dst, const uint8_t* src, const ColumnPlan& plan) {
  const __m256i bias = _mm256_set1_epi8(static_cast<char>(0x80));
  const __m256i round = _mm256_set1_epi16(0x4040);
  int32_t k = 0;
  for (; k + 32 <= plan.vector_outputs; k += 32) {
    const __m256i a = FilterSixteen(src, plan, k, bias, round);
    const __m256i b = FilterSixteen(src, plan, k + 16, bias, round);
    // Lanes after the pack: 0-7 16-23 | 8-15 24-31.
    const __m256i packed = _mm256_permute4x64_epi64(_mm256_packus_epi16(a, b), 0xD8);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst + k), packed);
  }
  // Happens when vector_outputs is an odd multiple of 16: a width of 40 is rounded up to 48, one
  // round of 32 and this one. The store then reaches past dst_width into the room the caller must
  // provide.
  if (k < plan.vector_outputs) {
    const __m256i a = FilterSixteen(src, plan, k, bias, round);
    // Packing a with itself leaves outputs 0-7 in quadword 0 and 8-15 in quadword 2; 0x08 brings
    // these two together in the low half.
    const __m256i packed = _mm256_permute4x64_epi64(_mm256_packus_epi16(a, a), 0x08);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + k), _mm256_castsi256_si128(packed));
    k += 16;
  }
  ColumnFilterPlainFrom(dst, src, plan, plan.vector_outputs);
}

}  // namespace trv::upsample
