// The one pass over an input frame's colour planes that an infer makes.
//
// The frame is the input layer's planar B, G, R (each kHeight x kWidth,
// callers write 0..255). Each value is clamped to 0..255 (NaN as 0) once and
// goes, in the same pass, to every target given:
//   - the motion sums against the previous frame's clamped planes, which the
//     pass then replaces with this frame's;
//   - the segmentation model's input: interleaved R, G, B in 0..1;
//   - the face detector's input rows: the frame halved, each value the mean
//     of a 2 x 2 block, interleaved R, G, B in -1..1.
// Reading the frame once instead of once per consumer is what keeps the
// engine's own share of an infer small: the planes do not fit the core's
// cache next to the models.
#ifndef HOSTLIBS_ZRK_FRAME_PASS_H_
#define HOSTLIBS_ZRK_FRAME_PASS_H_

#include "hostlibs/zrk/network.h"

namespace zrk::detail {

inline constexpr int kHalfHeight = kHeight / 2;
inline constexpr int kHalfWidth = kWidth / 2;

// Where the pass writes; a null target is skipped.
struct FrameTargets {
  float* previous = nullptr;  // 3 planes of kHeight x kWidth: read, then overwritten
  float* rgb = nullptr;       // kHeight x kWidth x 3
  float* half_rgb = nullptr;  // kHalfHeight x kHalfWidth x 3
};

// The sums over all three planes of the element-wise minimum and maximum of
// this frame's and the previous frame's clamped values (zero without a
// previous target).
struct MotionSums {
  double low = 0.0;
  double high = 0.0;
};

MotionSums run_frame_pass(const float* planes, const FrameTargets& targets);

}  // namespace zrk::detail

#endif  // HOSTLIBS_ZRK_FRAME_PASS_H_
