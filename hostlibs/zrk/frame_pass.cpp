#include "hostlibs/zrk/frame_pass.h"

#include <cstddef>

namespace zrk::detail {
namespace {

constexpr size_t kPassPlane = size_t{kHeight} * kWidth;

using Doubles = double __attribute__((vector_size(16)));

// The first and the last two lanes of four floats as doubles (exact).
inline Doubles low_pair(Floats4 v) {
#ifdef __SSE2__
  return _mm_cvtps_pd(v);
#else
  using Floats2 = float __attribute__((vector_size(8)));
  return __builtin_convertvector(Floats2{v[0], v[1]}, Doubles);
#endif
}
inline Doubles high_pair(Floats4 v) {
#ifdef __SSE2__
  return _mm_cvtps_pd(_mm_movehl_ps(v, v));
#else
  using Floats2 = float __attribute__((vector_size(8)));
  return __builtin_convertvector(Floats2{v[2], v[3]}, Doubles);
#endif
}

// The motion sums run in eight interleaved partial sums (lanes of eight
// consecutive values of a plane): one running sum is a chain of dependent
// additions that costs more than the rest of the pass. Byte values (what
// callers write) and anything else with no bits below 2^-28 sum exactly in
// double in any order.
struct Sums {
  Doubles low0 = {}, low1 = {}, low2 = {}, low3 = {};
  Doubles high0 = {}, high1 = {}, high2 = {}, high3 = {};

  // Eight consecutive values of a plane, this frame's and the previous one's.
  void add(Floats4 a, Floats4 b, Floats4 c, Floats4 d) {
    const Floats4 low_ab = min4(a, b), high_ab = max4(a, b), low_cd = min4(c, d), high_cd = max4(c, d);
    low0 += low_pair(low_ab);
    low1 += high_pair(low_ab);
    high0 += low_pair(high_ab);
    high1 += high_pair(high_ab);
    low2 += low_pair(low_cd);
    low3 += high_pair(low_cd);
    high2 += low_pair(high_cd);
    high3 += high_pair(high_cd);
  }

  MotionSums total() const {
    return {(low0[0] + low0[1]) + (low1[0] + low1[1]) + (low2[0] + low2[1]) + (low3[0] + low3[1]),
            (high0[0] + high0[1]) + (high1[0] + high1[1]) + (high2[0] + high2[1]) + (high3[0] + high3[1])};
  }
};

// One row of the frame, eight pixels a step. `tops` holds, per plane, the
// sums of horizontal pixel pairs of the row pair's top row: written on a top
// row, completed into the 2 x 2 means on the bottom row, whose values are
// added in the order top left, top right, bottom left, bottom right.
template <bool kMotion, bool kRgb, bool kHalf, bool kBottom>
void run_row(const float* planes, const FrameTargets& t, int y, float (&tops)[3][kHalfWidth], Sums& sums) {
  constexpr float kScale = 1.0f / 255.0f;
  const size_t row = static_cast<size_t>(y) * kWidth;
  static_assert(kWidth % 8 == 0);
  for (int x = 0; x < kWidth; x += 8) {
    Floats4 first[3], second[3], means[3];  // per plane B, G, R: pixels x..x+3, x+4..x+7
    for (int k = 0; k < 3; ++k) {
      const size_t at = static_cast<size_t>(k) * kPassPlane + row + static_cast<size_t>(x);
      first[k] = to_byte_range(load4(planes + at));
      second[k] = to_byte_range(load4(planes + at + 4));
      if constexpr (kMotion) {
        float* previous = t.previous + at;
        const Floats4 before_first = load4(previous), before_second = load4(previous + 4);
        store4(previous, first[k]);
        store4(previous + 4, second[k]);
        sums.add(first[k], before_first, second[k], before_second);
      }
      if constexpr (kHalf) {
        const Floats4 left = __builtin_shufflevector(first[k], second[k], 0, 2, 4, 6);
        const Floats4 right = __builtin_shufflevector(first[k], second[k], 1, 3, 5, 7);
        float* top = tops[k] + x / 2;
        if constexpr (kBottom) {
          means[k] = (load4(top) + left + right) / (4.0f * 127.5f) - 1.0f;
        } else {
          store4(top, left + right);
        }
      }
    }
    if constexpr (kRgb) {
      float* out = t.rgb + 3 * (row + static_cast<size_t>(x));
      store_rgb4(out, first[2] * kScale, first[1] * kScale, first[0] * kScale);
      store_rgb4(out + 12, second[2] * kScale, second[1] * kScale, second[0] * kScale);
    }
    if constexpr (kHalf && kBottom) {
      store_rgb4(t.half_rgb + 3 * (static_cast<size_t>(y / 2) * kHalfWidth + static_cast<size_t>(x / 2)), means[2],
                 means[1], means[0]);
    }
  }
}

template <bool kMotion, bool kRgb, bool kHalf>
MotionSums run(const float* planes, const FrameTargets& t) {
  Sums sums;
  float tops[3][kHalfWidth];
  static_assert(kHeight % 2 == 0);
  for (int y = 0; y < kHeight; y += 2) {
    run_row<kMotion, kRgb, kHalf, false>(planes, t, y, tops, sums);
    run_row<kMotion, kRgb, kHalf, true>(planes, t, y + 1, tops, sums);
  }
  return sums.total();
}

}  // namespace

MotionSums run_frame_pass(const float* planes, const FrameTargets& t) {
  const int which = (t.previous ? 4 : 0) | (t.rgb ? 2 : 0) | (t.half_rgb ? 1 : 0);
  switch (which) {
    case 0: return {};
    case 1: return run<false, false, true>(planes, t);
    case 2: return run<false, true, false>(planes, t);
    case 3: return run<false, true, true>(planes, t);
    case 4: return run<true, false, false>(planes, t);
    case 5: return run<true, false, true>(planes, t);
    case 6: return run<true, true, false>(planes, t);
    default: return run<true, true, true>(planes, t);
  }
}

}  // namespace zrk::detail
