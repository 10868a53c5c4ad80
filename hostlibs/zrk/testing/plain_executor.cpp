/*
 * Computes a model graph with plain loops, one op at a time, over one float buffer per tensor. The
 * constructor sizes the buffers and fills in the constants; a run then walks the ops in their
 * stored order, so an op's inputs must be constants, the model input or results of earlier ops.
 * Most kinds are computed here on shapes widened to four dimensions, the rest by the shared own-op
 * code. Shapes and tensor indices are used as they come, so the graph must already be consistent.
 */
#include "hostlibs/zrk/testing/plain_executor.h"

#include "hostlibs/zrk/tflite/own_ops.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>

namespace zrk::tflite {
namespace {

// A shape as four NHWC dimensions, missing outer ones as 1.
std::array<int, 4> dims4(const std::vector<int32_t>& shape) {
  std::array<int, 4> d = {1, 1, 1, 1};
  // The rank must be at most 4, or this unsigned subtraction wraps. A shape of [1, 9] has skip 2
  // and becomes {1, 1, 1, 9}.
  const size_t skip = 4 - shape.size();
  for (size_t i = 0; i < shape.size(); ++i) d[skip + i] = shape[i];
  return d;
}

// Channels vary fastest, then x, y and n. In a {1, 4, 6, 3} tensor, y 2, x 1, c 2 is at (2 * 6 +
// 1) * 3 + 2 = 41. The cast of n keeps the whole sum in size_t.
size_t at(const std::array<int, 4>& d, int n, int y, int x, int c) {
  return ((static_cast<size_t>(n) * d[1] + y) * d[2] + x) * d[3] + c;
}

// The limits belong to the op, which is how a fused activation takes effect. A NaN passes through,
// as both comparisons are false for it.
float clamp(float v, const Op& op) { return std::min(std::max(v, op.out_min), op.out_max); }

}  // namespace

PlainExecutor::PlainExecutor(const Graph& graph) : graph_(graph) {
  for (int out : graph_.outputs) {
    if (out == graph_.input) throw ModelError("model output is its input");
  }
  values_.resize(graph_.tensors.size());
  for (size_t i = 0; i < graph_.tensors.size(); ++i) {
    const Tensor& t = graph_.tensors[i];
    // Constants are copied into the same table, so ops read weights and computed values alike by
    // tensor index. Other buffers get their full size here, because the ops write by index and do
    // not grow them.
    values_[i] = t.constant ? t.data : std::vector<float>(t.elements(), 0.0f);
  }
}

void PlainExecutor::run() {
  for (const Op& op : graph_.ops) run_op(op);
}

void PlainExecutor::run_op(const Op& op) {
  // These kinds have no loop in the switch below. Each input index must name a tensor here; there
  // is no test for an absent one as there is for the bias.
  if (is_own_op(op.kind)) {
    std::vector<const float*> inputs;
    for (int t : op.inputs) inputs.push_back(values_[t].data());
    run_own_op(graph_, op, inputs, values_[op.output].data());
    return;
  }
  // Input and output must be different tensors: a convolution reads an input pixel again after it
  // has written earlier outputs.
  const std::vector<float>& in = values_[op.inputs[0]];
  std::vector<float>& out = values_[op.output];
  const auto is = dims4(graph_.tensors[op.inputs[0]].shape);
  const auto os = dims4(graph_.tensors[op.output].shape);
  // The bias may be absent, either as a missing third input or as a negative index. For a
  // concatenation the third input is just another block and this pointer goes unused.
  const float* bias = op.inputs.size() > 2 && op.inputs[2] >= 0 ? values_[op.inputs[2]].data() : nullptr;

  switch (op.kind) {
    case OpKind::kConv2D: {
      const std::vector<float>& f = values_[op.inputs[1]];
      const auto fs = dims4(graph_.tensors[op.inputs[1]].shape);  // [O, KH, KW, I]
      for (int n = 0; n < os[0]; ++n)
        for (int oy = 0; oy < os[1]; ++oy)
          for (int ox = 0; ox < os[2]; ++ox)
            for (int o = 0; o < os[3]; ++o) {
              float sum = bias ? bias[o] : 0.0f;
              for (int ky = 0; ky < fs[1]; ++ky) {
                // With stride 2, top padding 1 and dilation 1, output row 0 starts at input row -1
                // and output row 3 covers rows 5 to 7. Skipping rows and columns outside the image
                // is the same as padding with zeros.
                const int iy = oy * op.stride_h - op.pad_top + ky * op.dilation_h;
                if (iy < 0 || iy >= is[1]) continue;
                for (int kx = 0; kx < fs[2]; ++kx) {
                  const int ix = ox * op.stride_w - op.pad_left + kx * op.dilation_w;
                  if (ix < 0 || ix >= is[2]) continue;
                  // Each output channel sums over all input channels, so the filter's last
                  // dimension must equal the input's channel count.
                  for (int i = 0; i < is[3]; ++i) sum += in[at(is, n, iy, ix, i)] * f[at(fs, o, ky, kx, i)];
                }
              }
              out[at(os, n, oy, ox, o)] = clamp(sum, op);
            }
      break;
    }
    case OpKind::kDepthwiseConv2D: {
      const std::vector<float>& f = values_[op.inputs[1]];
      const auto fs = dims4(graph_.tensors[op.inputs[1]].shape);  // [1, KH, KW, I * M]
      for (int n = 0; n < os[0]; ++n)
        for (int oy = 0; oy < os[1]; ++oy)
          for (int ox = 0; ox < os[2]; ++ox)
            for (int c = 0; c < os[3]; ++c) {
              // Each input channel feeds depth_multiplier neighbouring outputs: with 2, outputs 4
              // and 5 both read input channel 2. The filter is indexed by the output channel, so
              // the two still have their own weights.
              const int i = c / op.depth_multiplier;
              float sum = bias ? bias[c] : 0.0f;
              for (int ky = 0; ky < fs[1]; ++ky) {
                const int iy = oy * op.stride_h - op.pad_top + ky * op.dilation_h;
                if (iy < 0 || iy >= is[1]) continue;
                for (int kx = 0; kx < fs[2]; ++kx) {
                  const int ix = ox * op.stride_w - op.pad_left + kx * op.dilation_w;
                  if (ix < 0 || ix >= is[2]) continue;
                  sum += in[at(is, n, iy, ix, i)] * f[at(fs, 0, ky, kx, c)];
                }
              }
              out[at(os, n, oy, ox, c)] = clamp(sum, op);
            }
      break;
    }
    case OpKind::kTransposeConv2DBias: {
      // Every input pixel spreads its filter-weighted value over the output
      // window it maps to; padding crops the top and left of the full result.
      const std::vector<float>& f = values_[op.inputs[1]];
      // Windows of neighbouring input pixels overlap, so the bias is laid down first, once per
      // output value, and the products are added to it.
      const auto fs = dims4(graph_.tensors[op.inputs[1]].shape);  // [O, KH, KW, I]
      for (int n = 0; n < os[0]; ++n)
        for (int y = 0; y < os[1]; ++y)
          for (int x = 0; x < os[2]; ++x)
            for (int o = 0; o < os[3]; ++o) out[at(os, n, y, x, o)] = bias ? bias[o] : 0.0f;
      for (int n = 0; n < is[0]; ++n)
        for (int iy = 0; iy < is[1]; ++iy)
          for (int ix = 0; ix < is[2]; ++ix)
            for (int ky = 0; ky < fs[1]; ++ky) {
              // With stride 2, a kernel of 3 and no padding, input rows 0 and 1 both reach output
              // row 2.
              const int oy = iy * op.stride_h + ky - op.pad_top;
              if (oy < 0 || oy >= os[1]) continue;
              for (int kx = 0; kx < fs[2]; ++kx) {
                const int ox = ix * op.stride_w + kx - op.pad_left;
                if (ox < 0 || ox >= os[2]) continue;
                for (int o = 0; o < os[3]; ++o) {
                  float sum = 0.0f;
                  for (int i = 0; i < is[3]; ++i) sum += in[at(is, n, iy, ix, i)] * f[at(fs, o, ky, kx, i)];
                  out[at(os, n, oy, ox, o)] += sum;
                }
              }
            }
      // Limits are applied only once the sums are complete; clamping a partial sum would change
      // the result.
      for (float& v : out) v = clamp(v, op);
      break;
    }
    case OpKind::kAveragePool2D:
      // The average of the window's pixels inside the image: padding counts
      // for nothing.
      for (int n = 0; n < os[0]; ++n)
        for (int oy = 0; oy < os[1]; ++oy)
          for (int ox = 0; ox < os[2]; ++ox)
            for (int c = 0; c < os[3]; ++c) {
              float sum = 0.0f;
              int count = 0;
              for (int ky = 0; ky < op.kernel_h; ++ky) {
                const int iy = oy * op.stride_h - op.pad_top + ky;
                if (iy < 0 || iy >= is[1]) continue;
                for (int kx = 0; kx < op.kernel_w; ++kx) {
                  const int ix = ox * op.stride_w - op.pad_left + kx;
                  if (ix < 0 || ix >= is[2]) continue;
                  sum += in[at(is, n, iy, ix, c)];
                  ++count;
                }
              }
              // A 3 x 3 window over a corner with padding 1 holds 4 image pixels and divides by 4,
              // not 9. A window wholly outside the image gives 0 before the limits and avoids
              // dividing by zero.
              out[at(os, n, oy, ox, c)] = clamp(count ? sum / static_cast<float>(count) : 0.0f, op);
            }
      break;
    case OpKind::kMean:
      for (int n = 0; n < is[0]; ++n)
        for (int c = 0; c < is[3]; ++c) {
          float sum = 0.0f;
          for (int y = 0; y < is[1]; ++y)
            for (int x = 0; x < is[2]; ++x) sum += in[at(is, n, y, x, c)];
          // Averages over height and width for each channel. An output shape of [1, C] works like
          // [1, 1, 1, C], since dims4 makes them equal.
          out[at(os, n, 0, 0, c)] = clamp(sum / static_cast<float>(is[1] * is[2]), op);
        }
      break;
    case OpKind::kAdd:
    case OpKind::kMul: {
      const std::vector<float>& b = values_[op.inputs[1]];
      const auto bs = dims4(graph_.tensors[op.inputs[1]].shape);
      // A dimension of 1 repeats along the output's.
      auto pick = [](const std::array<int, 4>& d, int n, int y, int x, int c) {
        // Index 0 is used on a dimension of 1, so a {1, 1, 1, 16} operand applies one value per
        // channel to the whole image. Either operand may be the smaller one.
        return at(d, d[0] == 1 ? 0 : n, d[1] == 1 ? 0 : y, d[2] == 1 ? 0 : x, d[3] == 1 ? 0 : c);
      };
      for (int n = 0; n < os[0]; ++n)
        for (int y = 0; y < os[1]; ++y)
          for (int x = 0; x < os[2]; ++x)
            for (int c = 0; c < os[3]; ++c) {
              const float l = in[pick(is, n, y, x, c)], r = b[pick(bs, n, y, x, c)];
              out[at(os, n, y, x, c)] = clamp(op.kind == OpKind::kAdd ? l + r : l * r, op);
            }
      break;
    }
    case OpKind::kHardSwish:
      // Inputs up to -3 give 0 and inputs from 3 up are unchanged; 1 gives 1 * 4 / 6, about 0.67.
      // The op's output limits are not applied.
      for (size_t i = 0; i < out.size(); ++i) out[i] = in[i] * std::min(std::max(in[i] + 3.0f, 0.0f), 6.0f) / 6.0f;
      break;
    case OpKind::kRelu:
    case OpKind::kRelu6:
      // Both kinds share this line, so what tells them apart must already be in the op's limits.
      for (size_t i = 0; i < out.size(); ++i) out[i] = clamp(in[i], op);
      break;
    case OpKind::kLogistic:
      // For a large negative input the exponential overflows to infinity and the result is 0, not
      // NaN.
      for (size_t i = 0; i < out.size(); ++i) out[i] = 1.0f / (1.0f + std::exp(-in[i]));
      break;
    case OpKind::kMaxPool2D:
      // The largest of the window's pixels inside the image.
      for (int n = 0; n < os[0]; ++n)
        for (int oy = 0; oy < os[1]; ++oy)
          for (int ox = 0; ox < os[2]; ++ox)
            for (int c = 0; c < os[3]; ++c) {
              // Starting at minus infinity lets a window of negative values keep its true maximum;
              // a window with no image pixel ends at the op's lower limit.
              float best = -std::numeric_limits<float>::infinity();
              for (int ky = 0; ky < op.kernel_h; ++ky) {
                const int iy = oy * op.stride_h - op.pad_top + ky;
                if (iy < 0 || iy >= is[1]) continue;
                for (int kx = 0; kx < op.kernel_w; ++kx) {
                  const int ix = ox * op.stride_w - op.pad_left + kx;
                  if (ix < 0 || ix >= is[2]) continue;
                  best = std::max(best, in[at(is, n, iy, ix, c)]);
                }
              }
              out[at(os, n, oy, ox, c)] = clamp(best, op);
            }
      break;
    case OpKind::kPad: {
      // Zeros everywhere, then each input row of the innermost axis copied to
      // its place, counting positions as an odometer over the outer axes.
      const std::vector<int32_t>& ishape = graph_.tensors[op.inputs[0]].shape;
      const std::vector<int32_t>& oshape = graph_.tensors[op.output].shape;
      std::fill(out.begin(), out.end(), 0.0f);
      const size_t rank = ishape.size();
      std::vector<int32_t> index(rank, 0);
      // Needs a rank of at least 1 and an innermost dimension that is not 0.
      const size_t rows = in.size() / static_cast<size_t>(ishape[rank - 1]);
      for (size_t row = 0; row < rows; ++row) {
        size_t offset = 0;
        // Builds the flat position axis by axis. For a [2, 3] input padded by 1 and 2 in front
        // into [4, 7], row 0 lands at 1 * 7 + 2 = 9 and row 1 at 2 * 7 + 2 = 16. The innermost
        // index stays 0, as whole rows are copied.
        for (size_t a = 0; a < rank; ++a) offset = offset * oshape[a] + index[a] + op.pad_before[a];
        std::copy_n(in.begin() + static_cast<std::ptrdiff_t>(row * ishape[rank - 1]), ishape[rank - 1],
                    out.begin() + static_cast<std::ptrdiff_t>(offset));
        // Starts at the axis just outside the innermost one. An axis that reaches its size returns
        // to 0 and carries to the next one out.
        for (size_t a = rank - 1; a-- > 0;) {
          if (++index[a] < ishape[a]) break;
          index[a] = 0;
        }
      }
      break;
    }
    case OpKind::kReshape:
      // Only the shape differs, so the element order is kept; the output must have at least as
      // many elements as the input.
      std::copy(in.begin(), in.end(), out.begin());
      break;
    case OpKind::kPrelu: {
      const std::vector<float>& slope = values_[op.inputs[1]];
      // The slopes repeat along the flat index. As channels vary fastest, C slopes give one per
      // channel, and a single slope serves every value.
      for (size_t i = 0; i < out.size(); ++i) out[i] = in[i] >= 0.0f ? in[i] : in[i] * slope[i % slope.size()];
      break;
    }
    case OpKind::kConcatenation: {
      // Per position of the axes before `axis`, each input's block in turn.
      const std::vector<int32_t>& oshape = graph_.tensors[op.output].shape;
      // Joining [1, 2, 2, 3] and [1, 2, 2, 1] on axis 3 gives outer 4 and inner 1: for each of the
      // 4 pixels, 3 values of the first input and then 1 of the second. The axis counts in the
      // tensor's own shape, not in four dimensions, and must not be negative.
      size_t outer = 1, inner = 1;
      for (int a = 0; a < op.axis; ++a) outer *= static_cast<size_t>(oshape[a]);
      for (size_t a = static_cast<size_t>(op.axis) + 1; a < oshape.size(); ++a) inner *= static_cast<size_t>(oshape[a]);
      size_t written = 0;
      for (size_t o = 0; o < outer; ++o) {
        for (int k : op.inputs) {
          const size_t block = static_cast<size_t>(graph_.tensors[k].shape[op.axis]) * inner;
          const std::vector<float>& src = values_[k];
          // The output is filled strictly front to back, while each input is read from its own
          // block for this outer position.
          for (size_t i = 0; i < block; ++i) out[written++] = clamp(src[o * block + i], op);
        }
      }
      break;
    }
    case OpKind::kResizeBilinear: {
      // Where output pixel `o` samples the input axis of `in_n` pixels.
      auto source = [&](int o, int in_n, int out_n) {
        // Aligned corners take precedence over half pixel centres. Enlarging 4 pixels to 8, output
        // 7 samples 3 with aligned corners, 3.25 with half pixel centres and 3.5 with neither.
        // Half pixel centres put output 0 at -0.25, which is raised to 0.
        if (op.align_corners) return out_n > 1 ? static_cast<float>(o) * (in_n - 1) / (out_n - 1) : 0.0f;
        const float scale = static_cast<float>(in_n) / out_n;
        if (op.half_pixel_centers) return std::max((o + 0.5f) * scale - 0.5f, 0.0f);
        return o * scale;
      };
      for (int n = 0; n < os[0]; ++n)
        for (int y = 0; y < os[1]; ++y) {
          const float sy = source(y, is[1], os[1]);
          // The second row is held at the last one, so a position of 3.25 in 4 rows takes row 3
          // twice and the fraction has no effect.
          const int y0 = std::min(static_cast<int>(sy), is[1] - 1), y1 = std::min(y0 + 1, is[1] - 1);
          const float fy = sy - static_cast<float>(y0);
          for (int x = 0; x < os[2]; ++x) {
            const float sx = source(x, is[2], os[2]);
            const int x0 = std::min(static_cast<int>(sx), is[2] - 1), x1 = std::min(x0 + 1, is[2] - 1);
            const float fx = sx - static_cast<float>(x0);
            for (int c = 0; c < os[3]; ++c) {
              const float top = in[at(is, n, y0, x0, c)] + (in[at(is, n, y0, x1, c)] - in[at(is, n, y0, x0, c)]) * fx;
              const float bottom = in[at(is, n, y1, x0, c)] + (in[at(is, n, y1, x1, c)] - in[at(is, n, y1, x0, c)]) * fx;
              // Blends along x in both rows first, then between the rows along y.
              out[at(os, n, y, x, c)] = top + (bottom - top) * fy;
            }
          }
        }
      break;
    }
    case OpKind::kStridedSlice:
    case OpKind::kLandmarksToTransformMatrix:
    case OpKind::kTransformTensorBilinear:
    case OpKind::kTransformLandmarks:
      break;  // run above
  }
}

}  // namespace zrk::tflite
