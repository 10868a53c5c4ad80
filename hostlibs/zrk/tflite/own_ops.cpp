/*
 * Runs the engine's own operators as plain scalar loops over float buffers. run_own_op picks the
 * routine by kind and passes it the first input's shape; nothing is compared with the buffers'
 * sizes, so the graph must already be consistent, as load_graph leaves it. A matrix made by
 * landmarks_to_matrix can feed transform_tensor and transform_landmarks, which take it as their
 * second input.
 */
#include "hostlibs/zrk/tflite/own_ops.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>

namespace zrk::tflite {
namespace {

// Packs the picked elements without gaps, innermost axis fastest: begin 1, end 6 and stride 2 pick
// 1, 3 and 5. Steps must be positive, or a loop would not advance to its end.
void strided_slice(const Op& op, const std::vector<int32_t>& shape, const float* in, float* out) {
  // As four axes, missing outer ones of size 1.
  std::array<int32_t, 4> dims{1, 1, 1, 1}, begin{0, 0, 0, 0}, end{1, 1, 1, 1}, step{1, 1, 1, 1};
  // Shape [5, 7] gives skip 2 and dims {1, 1, 5, 7}. Relies on at most four axes.
  const size_t skip = 4 - shape.size();
  for (size_t i = 0; i < shape.size(); ++i) {
    dims[skip + i] = shape[i];
    begin[skip + i] = op.slice_begin[i];
    end[skip + i] = op.slice_end[i];
    step[skip + i] = op.slice_stride[i];
  }
  size_t o = 0;
  for (int32_t a = begin[0]; a < end[0]; a += step[0])
    for (int32_t b = begin[1]; b < end[1]; b += step[1])
      for (int32_t c = begin[2]; c < end[2]; c += step[2]) {
        // The cast widens the whole product to size_t, so it is not limited to the int32 range.
        const size_t row = ((static_cast<size_t>(a) * dims[1] + b) * dims[2] + c) * dims[3];
        for (int32_t d = begin[3]; d < end[3]; d += step[3]) out[o++] = in[row + d];
      }
}

// The crop about the op's subset of landmarks: its box once the line from
// the left to the right rotation point is turned to the target angle, grown
// by the op's scales, mapped onto crop_w x crop_h pixels.
void landmarks_to_matrix(const Op& op, const std::vector<int32_t>& shape, const float* in, float* m) {
  const int stride = shape[2];
  auto px = [&](int i) { return in[static_cast<size_t>(i) * stride]; };
  auto py = [&](int i) { return in[static_cast<size_t>(i) * stride + 1]; };
  const float dx = px(op.rotation_right) - px(op.rotation_left);
  const float dy = py(op.rotation_right) - py(op.rotation_left);
  // Coincident rotation points have no direction; target_rotation alone then turns the crop.
  const float angle = dx != 0.0f || dy != 0.0f ? std::atan2(dy, dx) : 0.0f;
  const float rotation = op.target_rotation - angle;
  const float c = std::cos(rotation), s = std::sin(rotation);
  // The subset must name at least one point, or these infinities would reach the matrix as NaN.
  float lo_x = INFINITY, hi_x = -INFINITY, lo_y = INFINITY, hi_y = -INFINITY;
  for (int32_t i : op.subset) {
    const float x = c * px(i) - s * py(i), y = s * px(i) + c * py(i);
    lo_x = std::min(lo_x, x);
    hi_x = std::max(hi_x, x);
    lo_y = std::min(lo_y, y);
    hi_y = std::max(hi_y, y);
  }
  const float mid_x = (lo_x + hi_x) / 2, mid_y = (lo_y + hi_y) / 2;
  // Back by -rotation: the box centre among the source's points.
  const float cx = c * mid_x + s * mid_y, cy = -s * mid_x + c * mid_y;
  // Source units per crop pixel: a box 40 wide, scale 1.5 and crop_w 20 give 3.
  const float sx = (hi_x - lo_x) * op.scale_x / static_cast<float>(op.crop_w);
  const float sy = (hi_y - lo_y) * op.scale_y / static_cast<float>(op.crop_h);
  // The crop's x axis runs along (c, -s), its y axis along (s, c).
  const float m00 = c * sx, m01 = s * sy, m10 = -s * sx, m11 = c * sy;
  const float half_w = static_cast<float>(op.crop_w) / 2, half_h = static_cast<float>(op.crop_h) / 2;
  // The last column puts the crop's centre on (cx, cy). Unrotated, with cx 50, m00 3 and crop_w
  // 20, it is 50 - 30 = 20, so the crop spans source x 20 to 80.
  const std::array<float, 16> matrix = {m00, m01, 0, cx - m00 * half_w - m01 * half_h,  //
                                        m10, m11, 0, cy - m10 * half_w - m11 * half_h,  //
                                        0,   0,   1, 0,                                  //
                                        0,   0,   0, 1};
  std::copy(matrix.begin(), matrix.end(), m);
}

// Bilinear samples of the source at the matrix's image of each crop pixel
// centre; the source is zero outside its pixels.
void transform_tensor(const Op& op, const std::vector<int32_t>& shape, const float* in, const float* m, float* out) {
  const int h = shape[1], w = shape[2], channels = shape[3];
  // Pixels skipped below keep this zero, and the others are summed onto it.
  std::fill(out, out + static_cast<size_t>(op.crop_h) * op.crop_w * channels, 0.0f);
  auto pixel = [&](int y, int x) { return in + (static_cast<size_t>(y) * w + x) * channels; };
  for (int i = 0; i < op.crop_h; ++i) {
    for (int j = 0; j < op.crop_w; ++j) {
      const float u = static_cast<float>(j) + 0.5f, v = static_cast<float>(i) + 0.5f;
      // Taking off 0.5 turns a position into a pixel index: under the identity matrix j = 3 gives
      // u = 3.5 and x = 3.
      const float x = m[0] * u + m[1] * v + m[3] - 0.5f;
      const float y = m[4] * u + m[5] * v + m[7] - 0.5f;
      // Also false for NaN: nothing is read for such a pixel.
      if (!(x > -1.0f && x < static_cast<float>(w) && y > -1.0f && y < static_cast<float>(h))) continue;
      // The range test keeps x0 within -1 to w - 1, so the conversion to int cannot overflow.
      const int x0 = static_cast<int>(std::floor(x)), y0 = static_cast<int>(std::floor(y));
      const float fx = x - static_cast<float>(x0), fy = y - static_cast<float>(y0);
      float* o = out + (static_cast<size_t>(i) * op.crop_w + j) * channels;
      const std::array<int, 4> ys = {y0, y0, y0 + 1, y0 + 1}, xs = {x0, x0 + 1, x0, x0 + 1};
      const std::array<float, 4> weights = {(1 - fx) * (1 - fy), fx * (1 - fy), (1 - fx) * fy, fx * fy};
      for (int k = 0; k < 4; ++k) {
        // The weights are not rescaled for neighbours left out, so the crop fades at the source's
        // edge: x = -0.25 takes 0.75 of column 0.
        if (ys[k] < 0 || ys[k] >= h || xs[k] < 0 || xs[k] >= w) continue;
        const float* p = pixel(ys[k], xs[k]);
        for (int ch = 0; ch < channels; ++ch) o[ch] += weights[k] * p[ch];
      }
    }
  }
}

// Points of two values count as z = 0. Input values are read before they could be overwritten, so
// in and out may be the same buffer.
void transform_landmarks(const std::vector<int32_t>& shape, const float* in, const float* m, float* out) {
  const int n = shape[1], stride = shape[2];
  for (int i = 0; i < n; ++i) {
    const float* p = in + static_cast<size_t>(i) * stride;
    float* o = out + static_cast<size_t>(i) * stride;
    const float z = stride > 2 ? p[2] : 0.0f;
    const float x = m[0] * p[0] + m[1] * p[1] + m[2] * z + m[3];
    const float y = m[4] * p[0] + m[5] * p[1] + m[6] * z + m[7];
    if (stride > 2) o[2] = m[8] * p[0] + m[9] * p[1] + m[10] * z + m[11];
    o[0] = x;
    o[1] = y;
  }
}

}  // namespace

// The matrix operators take inputs[1] as the matrix, row after row, without looking at its shape.
void run_own_op(const Graph& graph, const Op& op, const std::vector<const float*>& inputs, float* output) {
  const std::vector<int32_t>& shape = graph.tensors[op.inputs[0]].shape;
  switch (op.kind) {
    case OpKind::kStridedSlice: return strided_slice(op, shape, inputs[0], output);
    case OpKind::kLandmarksToTransformMatrix: return landmarks_to_matrix(op, shape, inputs[0], output);
    case OpKind::kTransformTensorBilinear: return transform_tensor(op, shape, inputs[0], inputs[1], output);
    case OpKind::kTransformLandmarks: return transform_landmarks(shape, inputs[0], inputs[1], output);
    default: throw ModelError(std::string("operator ") + op_kind_name(op.kind) + " is not one of our own");
  }
}

}  // namespace zrk::tflite
