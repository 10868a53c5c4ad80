// Plain kernels of the frame up-sampler.
#include <algorithm>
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

void ColumnFilterPlainFrom(uint8_t* dst, const uint8_t* src, const ColumnPlan& plan, int32_t first) {
  // Positions in 64 bits: at a source width of 32768 they reach 2^31.
  int64_t x = plan.x0 + first * plan.dx;
  for (int32_t k = first; k < plan.dst_width; ++k, x += plan.dx) {
    const int64_t xi = x >> 16;
    const int32_t f = static_cast<int32_t>((x >> 9) & 127);
    const int32_t a = src[xi];
    const int32_t b = xi + 1 < plan.src_width ? src[xi + 1] : a;
    dst[k] = static_cast<uint8_t>(a + ((f * (b - a) + 64) >> 7));
  }
}

void ColumnFilterPlain(uint8_t* dst, const uint8_t* src, const ColumnPlan& plan) {
  ColumnFilterPlainFrom(dst, src, plan, 0);
}

size_t ColumnPlanBytes(int32_t dstWidth) {
  const size_t blocks = (static_cast<size_t>(dstWidth) + 15) / 16;
  return blocks * 64 + blocks * 2 * sizeof(int32_t);
}

void PlanColumns(ColumnPlan& plan, uint8_t* storage) {
  plan.vector_outputs = 0;
  plan.table = storage;
  const size_t blocks = (static_cast<size_t>(plan.dst_width) + 15) / 16;
  int32_t* bases = reinterpret_cast<int32_t*>(storage + blocks * 64);
  plan.bases = bases;
  // With a step of at most one sample, the eight pairs (xi, xi + 1) of a
  // group lie in 9 bytes. The window starts at the group's first column, or
  // earlier so that it ends at the row's end; indices are clamped to the last
  // column, which is also the right neighbour of the last column itself.
  // Outputs past dst_width (up to the next multiple of 16) are computed from
  // clamped indices into the padding of the caller's row.
  if (plan.dx < 0 || plan.dx > 65536 || plan.x0 < 0 || plan.src_width < 16) return;
  const int64_t last = plan.src_width - 1;
  const int64_t last_window = plan.src_width - 16;
  // Two passes: first with each block's second group indexed from the first
  // group's window; if any index leaves it, again with a window per group.
  for (const bool shared : {true, false}) {
    bool fits = true;
    for (size_t b = 0; b < blocks && fits; ++b) {
      uint8_t* entry = storage + b * 64;
      int64_t base = 0;
      for (int g = 0; g < 2; ++g) {
        const int64_t k0 = static_cast<int64_t>(b * 16) + g * 8;
        if (g == 0 || !shared) base = std::min((plan.x0 + k0 * plan.dx) >> 16, last_window);
        bases[2 * b + static_cast<size_t>(g)] = static_cast<int32_t>(base);
        for (int i = 0; i < 8; ++i) {
          const int64_t x = plan.x0 + (k0 + i) * plan.dx;
          const int64_t xi = std::min(x >> 16, last);
          const int64_t xn = std::min(xi + 1, last);
          const int32_t f = static_cast<int32_t>((x >> 9) & 127);
          if (xn - base > 15) fits = false;
          entry[g * 16 + 2 * i] = static_cast<uint8_t>(xi - base);
          entry[g * 16 + 2 * i + 1] = static_cast<uint8_t>(xn - base);
          entry[32 + g * 16 + 2 * i] = static_cast<uint8_t>(128 - f);
          entry[32 + g * 16 + 2 * i + 1] = static_cast<uint8_t>(f);
        }
      }
    }
    if (fits) {
      plan.shared_window = shared;
      break;
    }
  }
  plan.vector_outputs = static_cast<int32_t>(blocks * 16);
}

}  // namespace trv::upsample
