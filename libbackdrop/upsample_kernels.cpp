// Plain kernels of the frame up-sampler.
#include <cstring>

#include "libbackdrop/upsample_kernels.h"

namespace trv::upsample {

void RowBlendPlain(uint8_t* dst, const uint8_t* upper, ptrdiff_t stride, int32_t width, int32_t fraction) {
  if (fraction == 0) {
    std::memcpy(dst, upper, static_cast<size_t>(width));
    return;
  }
  const uint8_t* lower = upper + stride;
  const int32_t f1 = fraction;
  const int32_t f0 = 256 - fraction;
  for (int32_t k = 0; k < width; ++k) {
    dst[k] = static_cast<uint8_t>((upper[k] * f0 + lower[k] * f1 + 128) >> 8);
  }
}

void ColumnFilterPlain(uint8_t* dst, const uint8_t* src, int32_t srcWidth, int32_t dstWidth, int64_t x0, int64_t dx) {
  // Positions in 64 bits: at a source width of 32768 they reach 2^31.
  int64_t x = x0;
  for (int32_t k = 0; k < dstWidth; ++k, x += dx) {
    const int64_t xi = x >> 16;
    const int32_t f = static_cast<int32_t>((x >> 9) & 127);
    const int32_t a = src[xi];
    const int32_t b = xi + 1 < srcWidth ? src[xi + 1] : a;
    dst[k] = static_cast<uint8_t>(a + ((f * (b - a) + 64) >> 7));
  }
}

}  // namespace trv::upsample
