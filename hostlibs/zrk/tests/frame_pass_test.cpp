// The frame pass against plain per-value loops: every target to the bit, the
// motion sums against plain double sums, each target alone as in the pass
// that writes them all.
#include "hostlibs/zrk/frame_pass.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <random>
#include <vector>

namespace zrk::frame_pass_testing {
namespace {

using detail::FrameTargets;
using detail::kHalfHeight;
using detail::kHalfWidth;
using detail::kHeight;
using detail::kWidth;
using detail::MotionSums;

// Value i of plane k is at k * kPlane + i.
constexpr size_t kPlane = size_t{kHeight} * kWidth;

// A negative zero comes out as +0, because -0.0f > 0.0f is false; the sign matters since results
// are compared bit by bit.
float byte(float v) { return v > 0.0f ? (v < 255.0f ? v : 255.0f) : 0.0f; }  // NaN -> 0

// Compares memory, not values: 0.0f and -0.0f differ, and a NaN equals a NaN with the same bits.
// The sizes are tested first so that memcmp stays inside both vectors.
bool same_bits(const std::vector<float>& a, const std::vector<float>& b) {
  return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0;
}

struct Expected {
  std::vector<float> previous, rgb, half_rgb;
  MotionSums sums;
};

// The plain loops: one value at a time, in the order the pass promises.
Expected plain(const std::vector<float>& planes, const std::vector<float>& previous) {
  Expected e;
  e.previous.resize(3 * kPlane);
  for (size_t i = 0; i < 3 * kPlane; ++i) {
    e.previous[i] = byte(planes[i]);
    // The old frame comes from the parameter, since e.previous already holds the new one. A new
    // 100 against an old 200 adds 100 to low and 200 to high.
    e.sums.low += std::min(e.previous[i], previous[i]);
    e.sums.high += std::max(e.previous[i], previous[i]);
  }
  e.rgb.resize(3 * kPlane);
  for (size_t i = 0; i < kPlane; ++i) {
    // Plane 2 - c turns B, G, R planes into R, G, B triples: c = 0 reads plane 2. Dividing by 255
    // instead could round the last bit differently.
    for (size_t c = 0; c < 3; ++c) e.rgb[3 * i + c] = e.previous[(2 - c) * kPlane + i] * (1.0f / 255.0f);
  }
  e.half_rgb.resize(size_t{kHalfHeight} * kHalfWidth * 3);
  for (size_t y = 0; y < kHalfHeight; ++y) {
    for (size_t x = 0; x < kHalfWidth; ++x) {
      for (size_t c = 0; c < 3; ++c) {
        // The top left value of a 2 x 2 block: y = 1, x = 3 starts at row 2, column 6.
        const float* p = e.previous.data() + (2 - c) * kPlane + 2 * y * kWidth + 2 * x;
        // The four values add up to 0 to 1020, so the result runs from -1 to 1.
        e.half_rgb[(y * kHalfWidth + x) * 3 + c] = (p[0] + p[1] + p[kWidth] + p[kWidth + 1]) / 510.0f - 1.0f;
      }
    }
  }
  return e;
}

TEST(FramePassTest, EveryTargetMatchesThePlainLoops) {
  const float kNaN = std::numeric_limits<float>::quiet_NaN(), kInf = std::numeric_limits<float>::infinity();
  std::mt19937 rng(11);
  std::uniform_int_distribution<int> bytes(0, 255);
  struct Case {
    const char* name;
    std::function<float(size_t)> value;
    bool exact_sums;  // whether the double sums are exact in any order
  };
  const std::vector<Case> cases = {
      {"bytes", [&](size_t) { return static_cast<float>(bytes(rng)); }, true},
      {"fractions", [&](size_t i) { return static_cast<float>(bytes(rng)) * 0.93f + static_cast<float>(i % 13) * 0.071f; },
       true},
      {"out of range",
       [&](size_t i) {
         // Every third index takes the next odd value: index 0 the first, 3 the second, 24 the
         // last, 27 the first again.
         const float odd[] = {kNaN, kInf, -kInf, -0.0f, -3.5f, 300.25f, 255.0f, 254.999f, -kNaN};
         return i % 3 == 0 ? odd[(i / 3) % 9] : static_cast<float>(bytes(rng));
       },
       true},
      {"any floats",
       [&](size_t) {
         // The exponent lies between -39 and 0 (a draw of 45 gives -45 % 40 = -5), so tiny values
         // meet large ones and the double sum depends on the order of adding.
         return bytes(rng) % 2 ? std::ldexp(static_cast<float>(bytes(rng)), -bytes(rng) % 40)
                               : std::uniform_real_distribution<float>(-10.0f, 270.0f)(rng);
       },
       false},
  };
  // The previous frame's planes: clamped values, as the pass leaves them.
  std::vector<float> previous(3 * kPlane);
  for (float& v : previous) v = static_cast<float>(bytes(rng));

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<float> planes(3 * kPlane);
    for (size_t i = 0; i < planes.size(); ++i) planes[i] = c.value(i);
    const std::vector<float> original = planes;
    const Expected want = plain(planes, previous);

    // The buffer starts as the old frame: the pass takes its motion sums against it and leaves the
    // new frame there.
    std::vector<float> after = previous, rgb(3 * kPlane), half(want.half_rgb.size());
    const MotionSums sums = detail::run_frame_pass(planes.data(), {after.data(), rgb.data(), half.data()});
    EXPECT_TRUE(same_bits(after, want.previous));
    EXPECT_TRUE(same_bits(rgb, want.rgb));
    EXPECT_TRUE(same_bits(half, want.half_rgb));
    if (c.exact_sums) {
      EXPECT_EQ(sums.low, want.sums.low);
      EXPECT_EQ(sums.high, want.sums.high);
    } else {
      EXPECT_NEAR(sums.low, want.sums.low, want.sums.low * 1e-12);
      EXPECT_NEAR(sums.high, want.sums.high, want.sums.high * 1e-12);
    }

    // Each target alone gets what the full pass wrote, and the motion sums
    // do not depend on the other targets.
    std::vector<float> alone = previous;
    // Needs a fresh copy of the old frame, because the first call has replaced the one in after.
    const MotionSums motion_only = detail::run_frame_pass(planes.data(), {alone.data(), nullptr, nullptr});
    EXPECT_TRUE(same_bits(alone, after));
    EXPECT_EQ(motion_only.low, sums.low);
    EXPECT_EQ(motion_only.high, sums.high);
    // Every expected value is finite, so one that the pass fails to write stays NaN and breaks the
    // comparison.
    std::vector<float> rgb_alone(rgb.size(), kNaN), half_alone(half.size(), kNaN);
    const MotionSums none = detail::run_frame_pass(planes.data(), {nullptr, rgb_alone.data(), nullptr});
    EXPECT_EQ(none.low, 0.0);
    EXPECT_EQ(none.high, 0.0);
    EXPECT_TRUE(same_bits(rgb_alone, rgb));
    detail::run_frame_pass(planes.data(), {nullptr, nullptr, half_alone.data()});
    EXPECT_TRUE(same_bits(half_alone, half));
    EXPECT_TRUE(same_bits(planes, original));  // only read
    // The next case is compared with this case's clamped frame, as successive frames would be.
    previous = after;
  }
}

}  // namespace
}  // namespace zrk::frame_pass_testing
