// Conversion of IEEE half-precision constants to single precision.
#ifndef HOSTLIBS_ZRK_TFLITE_FP16_H_
#define HOSTLIBS_ZRK_TFLITE_FP16_H_

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace zrk::tflite {

// One half (its 16 bits) as a float: normals, subnormals, zeros, infinities
// and NaNs all convert exactly.
inline float fp16_to_fp32(uint16_t h) {
  const uint32_t sign = uint32_t{h & 0x8000u} << 16;
  const uint32_t exponent = (h >> 10) & 0x1fu;
  uint32_t mantissa = h & 0x3ffu;
  uint32_t bits;
  if (exponent == 0x1f) {
    bits = sign | 0x7f800000u | (mantissa << 13);
  } else if (exponent != 0) {
    bits = sign | ((exponent + 112) << 23) | (mantissa << 13);
  } else if (mantissa == 0) {
    bits = sign;
  } else {
    // Subnormal: normalise the mantissa.
    int e = 113;
    while ((mantissa & 0x400u) == 0) {
      mantissa <<= 1;
      --e;
    }
    bits = sign | (static_cast<uint32_t>(e) << 23) | ((mantissa & 0x3ffu) << 13);
  }
  return std::bit_cast<float>(bits);
}

// `count` little-endian halves at `src` (any alignment) into `dst`.
inline void fp16_to_fp32(const uint8_t* src, size_t count, float* dst) {
  for (size_t i = 0; i < count; ++i) {
    uint16_t h;
    std::memcpy(&h, src + 2 * i, 2);
    dst[i] = fp16_to_fp32(h);
  }
}

}  // namespace zrk::tflite

#endif  // HOSTLIBS_ZRK_TFLITE_FP16_H_
