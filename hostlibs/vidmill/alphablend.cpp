// VP_METHOD_ALPHABLEND: destination = mask · destination + (255 − mask) · source,
// per channel, rounded to nearest. A mask byte of 255 keeps the destination
// (the person), 0 takes the source (the background).
//
// BGRA pictures, the compositor's, blend four pixels a step in 16-bit lanes
// where the processor has SSE2; every step computes exactly the scalar
// formula, so the pixels do not depend on the path.
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "hostlibs/vidmill/method.h"

namespace vidmill::internal {
namespace {

// x / 255 rounded to nearest, exact for 0 <= x <= 255 · 255.
inline uint8_t div255(uint32_t x) { return static_cast<uint8_t>((x + 128 + ((x + 128) >> 8)) >> 8); }

// Pixels of one BGRA row from 0 on that the vector step covered; the caller
// blends the rest.
int blend_bgra_vector(const uint8_t* src, uint8_t* dst, const uint8_t* m, int w) {
#if defined(__SSE2__)
  // d * a + s * (255 - a) <= 255 * 255, and adding 128 and then the high byte
  // stays below 2^16: the whole of div255 fits the unsigned 16-bit lanes.
  const __m128i zero = _mm_setzero_si128();
  const __m128i full = _mm_set1_epi16(255);
  const __m128i half = _mm_set1_epi16(128);
  int x = 0;
  for (; x + 4 <= w; x += 4) {
    int32_t quad;
    std::memcpy(&quad, m + x, 4);
    __m128i a = _mm_cvtsi32_si128(quad);
    a = _mm_unpacklo_epi8(a, a);
    a = _mm_unpacklo_epi16(a, a);  // each mask byte under its pixel's 4 bytes
    const __m128i d = _mm_loadu_si128(reinterpret_cast<const __m128i*>(dst + 4 * x));
    const __m128i s = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + 4 * x));
    __m128i out[2];
    for (int k = 0; k < 2; ++k) {
      const __m128i ak = k == 0 ? _mm_unpacklo_epi8(a, zero) : _mm_unpackhi_epi8(a, zero);
      const __m128i dk = k == 0 ? _mm_unpacklo_epi8(d, zero) : _mm_unpackhi_epi8(d, zero);
      const __m128i sk = k == 0 ? _mm_unpacklo_epi8(s, zero) : _mm_unpackhi_epi8(s, zero);
      __m128i t = _mm_add_epi16(_mm_mullo_epi16(dk, ak), _mm_mullo_epi16(sk, _mm_sub_epi16(full, ak)));
      t = _mm_add_epi16(t, half);
      out[k] = _mm_srli_epi16(_mm_add_epi16(t, _mm_srli_epi16(t, 8)), 8);
    }
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + 4 * x), _mm_packus_epi16(out[0], out[1]));
  }
  return x;
#else
  (void)src;
  (void)dst;
  (void)m;
  (void)w;
  return 0;
#endif
}

template <int kChannels>
void blend_rows(const SVPPictureInfo& s, SVPPictureInfo& d, const uint8_t* mask) {
  const int w = d.iWidth;
  for (int y = 0; y < d.iHeight; ++y) {
    const uint8_t* src = s.pPlane[0] + static_cast<std::ptrdiff_t>(y) * s.iStride[0];
    uint8_t* dst = d.pPlane[0] + static_cast<std::ptrdiff_t>(y) * d.iStride[0];
    const uint8_t* m = mask + static_cast<std::ptrdiff_t>(y) * w;
    int x = 0;
    if constexpr (kChannels == 4) x = blend_bgra_vector(src, dst, m, w);
    for (; x < w; ++x) {
      const uint32_t a = m[x];
      const uint32_t b = 255 - a;
      for (int c = 0; c < kChannels; ++c) {
        dst[x * kChannels + c] = div255(dst[x * kChannels + c] * a + src[x * kChannels + c] * b);
      }
    }
  }
}

class AlphaBlend final : public Method {
 public:
  int init(void* param, bool) override {
    if (param == nullptr) return VP_RET_INVALID_ARG;
    mask_ = static_cast<const uint8_t*>(param);
    return VP_RET_SUCCESS;
  }
  void uninit() override { mask_ = nullptr; }

  int process(const SVPPictureInfo& s, SVPPictureInfo& d) override {
    if (int rc = check_picture(s); rc != VP_RET_SUCCESS) return rc;
    if (int rc = check_picture(d); rc != VP_RET_SUCCESS) return rc;
    if (s.iFormat != d.iFormat) return VP_RET_UNSUPPORTED;
    if (s.iWidth != d.iWidth || s.iHeight != d.iHeight) return VP_RET_INVALID_ARG;
    switch (d.iFormat) {
      case VP_FMT_BGRA:
        blend_rows<4>(s, d, mask_);
        return VP_RET_SUCCESS;
      case VP_FMT_RGB:
      case VP_FMT_BGR:
        blend_rows<3>(s, d, mask_);
        return VP_RET_SUCCESS;
      case VP_FMT_GRAY:
        blend_rows<1>(s, d, mask_);
        return VP_RET_SUCCESS;
      default:
        return VP_RET_UNSUPPORTED;
    }
  }

 private:
  const uint8_t* mask_ = nullptr;
};

}  // namespace

std::unique_ptr<Method> make_alphablend() { return std::make_unique<AlphaBlend>(); }

}  // namespace vidmill::internal
