// Each operator the runner supports, loaded from a one-operator model file
// and run through the executor (and through the plain-loop executor that
// benchmarks use as its baseline), against values worked out by hand.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <filesystem>

#include <flatbuffers/flexbuffers.h>

#include "hostlibs/zrk/testing/plain_executor.h"
#include "hostlibs/zrk/tests/test_models.h"
#include "hostlibs/zrk/tflite/fp16.h"
#include "hostlibs/zrk/tflite/graph.h"
#include "hostlibs/zrk/tflite/xnn_executor.h"

namespace zrk::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::Pointwise;
using ::testing::FloatNear;
using ::testing::ElementsAre;

using B = fb::BuiltinOperator;
using fb::ActivationFunctionType;
using fb::Padding;

// Loads the file, runs it once through XnnExecutor and returns the output as a flat list. The
// graph is declared before the executor and so outlives it, and the output is copied into a vector
// because the executor is gone once the function returns.
std::vector<float> run(const std::vector<uint8_t>& file, const std::vector<float>& input, size_t threads = 1) {
  const tflite::Graph graph = tflite::load_graph(file);
  tflite::XnnExecutor executor(graph, threads);
  // The copy below writes input.size() values into the executor's own input memory, so that memory
  // must have room for at least that many.
  EXPECT_EQ(executor.input_size() >= input.size(), true);
  std::copy(input.begin(), input.end(), executor.input());
  executor.run();
  return {executor.output(), executor.output() + executor.output_size()};
}

// The same path as run(), but through PlainExecutor, which takes no thread count. Both helpers
// accept the same file and input, so a case can be checked on either executor against one list of
// expected values.
std::vector<float> run_plain(const std::vector<uint8_t>& file, const std::vector<float>& input) {
  tflite::PlainExecutor executor(tflite::load_graph(file));
  EXPECT_EQ(executor.input_size() >= input.size(), true);
  std::copy(input.begin(), input.end(), executor.input());
  executor.run();
  return {executor.output(), executor.output() + executor.output_size()};
}

// The options table has to be written into the builder that finish() creates, so this returns a
// function for finish() to call later. The arguments are captured by value because they no longer
// exist by then. One stride serves both width and height.
TinyModel::Options conv_options(Padding padding, int stride, ActivationFunctionType act = ActivationFunctionType::NONE) {
  return [=](flatbuffers::FlatBufferBuilder& b) {
    return std::pair{fb::BuiltinOptions::Conv2DOptions, fb::CreateConv2DOptions(b, padding, stride, stride, act).Union()};
  };
}

// One operator check. The model is a function, so its file is built when a test runs and not when
// the list of cases is put together. Input and expected values are flat lists in the order of the
// tensor's axes, with the channel running fastest, then the column, then the row.
struct OpCase {
  const char* name;
  std::function<std::vector<uint8_t>()> model;
  std::vector<float> input;
  std::vector<float> expected;
};
// GoogleTest finds this by its name and argument type and prints the case name in its messages;
// without it the parameter would show up as raw bytes.
void PrintTo(const OpCase& c, std::ostream* os) { *os << c.name; }

// Options of our own operators, as the model files carry them.
std::vector<uint8_t> crop_options(int w, int h, std::vector<int> subset = {}, int left = 0, int right = 0,
                                  float scale_x = 1.0f, float scale_y = 1.0f) {
  flexbuffers::Builder b;
  b.Map([&] {
    b.Int("output_width", w);
    b.Int("output_height", h);
    // Without a subset only the output size is written, which is what the TransformTensorBilinear
    // case passes. With one, the map also names the two points that set the rotation, the growth
    // factors and the points that span the box.
    if (!subset.empty()) {
      b.Int("left_rotation_idx", left);
      b.Int("right_rotation_idx", right);
      b.Float("scale_x", scale_x);
      b.Float("scale_y", scale_y);
      // With a target angle of 0 the line from the left to the right rotation point becomes the
      // crop's x axis, as the LandmarksToMatrixTurned case shows.
      b.Float("target_rotation_radians", 0.0f);
      b.Vector("subset_idxs", [&] {
        for (int i : subset) b.Int(i);
      });
    }
  });
  // The builder writes its root value only in Finish(), and GetBuffer() may not be called before
  // that.
  b.Finish();
  return b.GetBuffer();
}

// The shape is captured by value, so the pointer handed to the builder refers to the function's
// own copy and is still valid when finish() calls it.
TinyModel::Options reshape_options(std::vector<int32_t> shape) {
  return [=](flatbuffers::FlatBufferBuilder& b) {
    return std::pair{fb::BuiltinOptions::ReshapeOptions, fb::CreateReshapeOptionsDirect(b, &shape).Union()};
  };
}

// The four zeros are the begin, end, ellipsis and new-axis masks, so the begin and end tensors
// hold for every axis. In the shrink mask bit i drops axis i from the output: 8 is bit 3 and drops
// the last of four axes.
TinyModel::Options slice_options(int shrink = 0) {
  return [=](flatbuffers::FlatBufferBuilder& b) {
    return std::pair{fb::BuiltinOptions::StridedSliceOptions,
                     fb::CreateStridedSliceOptions(b, 0, 0, 0, 0, shrink).Union()};
  };
}

// Points [1, N, 3] (or 2) from a [1, 1, N, 3] input, then one of our crop operators.
std::vector<uint8_t> points_model(int n, int channels, const std::string& custom, std::vector<uint8_t> options,
                                  const std::vector<float>& matrix = {}) {
  // The matrix argument selects the form of the operator. Without it the custom operator reads the
  // points alone and yields a [1, 4, 4] matrix; with it the matrix becomes the second input and
  // the output keeps the shape of the points.
  TinyModel m;
  int in = m.variable({1, 1, n, channels});
  int pts = m.variable({1, n, channels});
  m.op(B::RESHAPE, {in}, {pts}, reshape_options({1, n, channels}));
  int out = 0;
  if (matrix.empty()) {
    out = m.variable({1, 4, 4});
    m.custom_op(custom, {pts}, {out}, std::move(options));
  } else {
    int mat = m.constant({1, 4, 4}, matrix);
    out = m.variable({1, n, channels});
    m.custom_op(custom, {pts, mat}, {out}, std::move(options));
  }
  return m.finish(in, out);
}

// 3x3 single-channel image 1..9, row after row.
const std::vector<float> kNine = {1, 2, 3, 4, 5, 6, 7, 8, 9};

// Lists the cases that both OpTest tests run. Each one declares the output shape as well as the
// values, because the loader compares the declared shape with the one it works out. The shapes
// follow [batch, height, width, channels], and the lambdas below share the parts that several
// cases have in common.
std::vector<OpCase> op_cases() {
  std::vector<OpCase> cases;

  // The four windows give 1 + 5, 2 + 6, 4 + 8 and 5 + 9, each plus 0.5. A filter applied upside
  // down would give the same sums here, as its diagonal is symmetric.
  cases.push_back({"Conv2DValid", [] {
                     // Diagonal 2x2 filter plus bias: out = in(y,x) + in(y+1,x+1) + 0.5.
                     TinyModel m;
                     int in = m.variable({1, 3, 3, 1});
                     int f = m.constant({1, 2, 2, 1}, {1, 0, 0, 1});
                     int b = m.constant({1}, {0.5f});
                     int out = m.variable({1, 2, 2, 1});
                     m.op(B::CONV_2D, {in, f, b}, {out}, conv_options(Padding::VALID, 1));
                     return m.finish(in, out);
                   },
                   kNine, {6.5f, 8.5f, 12.5f, 14.5f}});

  // SAME at stride 2 gives ceil(3 / 2) = 2 positions per axis. Less the bias of 20 the sums are
  // -8, -4, 4 and 8, so RELU has to come after the bias to turn the first two into 0.
  cases.push_back({"Conv2DSameStride2Relu", [] {
                     // 3x3 box sum, bias -20, stride 2 with one pixel of zero padding, then RELU:
                     // windows at (0,0) 12, (0,2) 16, (2,0) 24, (2,2) 28.
                     TinyModel m;
                     int in = m.variable({1, 3, 3, 1});
                     int f = m.constant({1, 3, 3, 1}, std::vector<float>(9, 1.0f));
                     int b = m.constant({1}, {-20.0f});
                     int out = m.variable({1, 2, 2, 1});
                     m.op(B::CONV_2D, {in, f, b}, {out}, conv_options(Padding::SAME, 2, ActivationFunctionType::RELU));
                     return m.finish(in, out);
                   },
                   kNine, {0.0f, 0.0f, 4.0f, 8.0f}});

  cases.push_back({"Conv2DChannels", [] {
                     // 1x1 filter mixing two input channels into two outputs:
                     // o0 = 1*c0 + 2*c1, o1 = -1*c0 + 0.5*c1 (filter [O, 1, 1, I]).
                     TinyModel m;
                     int in = m.variable({1, 1, 2, 2});
                     int f = m.constant({2, 1, 1, 2}, {1, 2, -1, 0.5f});
                     int out = m.variable({1, 1, 2, 2});
                     // Index -1 stands for an optional input that is left out, here the bias. The
                     // first pixel (1, 10) gives 1 + 20 = 21 and -1 + 5 = 4, the second (3, 4)
                     // gives 3 + 8 = 11 and -3 + 2 = -1.
                     m.op(B::CONV_2D, {in, f, -1}, {out}, conv_options(Padding::VALID, 1));
                     return m.finish(in, out);
                   },
                   {1, 10, 3, 4}, {21, 4, 11, -1}});

  // The filter values are interleaved by channel like the pixels: channel 0 has 1, 1, 1, 1 and
  // channel 1 has 0.5, 0, 0, 0. That gives 1 + 2 + 3 + 4 + 1 = 11 and 0.5 * 10 - 1 = 4.
  cases.push_back({"DepthwiseConv2D", [] {
                     // Two channels, 2x2 filter per channel [1, KH, KW, C]: channel 0 sums, channel 1
                     // takes half of the top-left pixel; biases 1 and -1.
                     TinyModel m;
                     int in = m.variable({1, 2, 2, 2});
                     int f = m.constant({1, 2, 2, 2}, {1, 0.5f, 1, 0, 1, 0, 1, 0});
                     int b = m.constant({2}, {1, -1});
                     int out = m.variable({1, 1, 1, 2});
                     m.op(B::DEPTHWISE_CONV_2D, {in, f, b}, {out}, [](flatbuffers::FlatBufferBuilder& fbb) {
                       return std::pair{fb::BuiltinOptions::DepthwiseConv2DOptions,
                                        fb::CreateDepthwiseConv2DOptions(fbb, Padding::VALID, 1, 1, 1).Union()};
                     });
                     return m.finish(in, out);
                   },
                   {1, 10, 2, 20, 3, 30, 4, 40}, {11, 4}});

  cases.push_back({"TransposeConvBias", [] {
                     // Each input pixel spreads into a 2x2 block (stride 2): [1, 2] with filter
                     // [[1, 2], [3, 4]] gives rows [1 2 2 4] and [3 4 6 8], plus bias 10.
                     TinyModel m;
                     int in = m.variable({1, 1, 2, 1});
                     int f = m.constant({1, 2, 2, 1}, {1, 2, 3, 4});
                     int b = m.constant({1}, {10});
                     int out = m.variable({1, 2, 4, 1});
                     // This operator's options are three raw 32-bit integers, padding and then the
                     // two strides, and not a flexbuffer like those of the crop operators. The
                     // bytes are therefore copied as they lie in memory.
                     const int32_t params[3] = {1 /* same */, 2, 2};
                     std::vector<uint8_t> options(sizeof params);
                     std::memcpy(options.data(), params, sizeof params);
                     m.custom_op("Convolution2DTransposeBias", {in, f, b}, {out}, options);
                     return m.finish(in, out);
                   },
                   {1, 2}, {11, 12, 12, 14, 13, 14, 16, 18}});

  // With c0 = 1 and c1 = 100 the first output is 1 * 1 + 100 * 0.1 = 11, then 22, 33 and 44. The
  // two weights of one filter position lie next to each other, so reading the filter with the
  // input channel as the outer axis would give other sums.
  cases.push_back({"TransposeConvBiasInputChannels", [] {
                     // Two input channels (filter [O, KH, KW, I]): out = c0 * w0 + c1 * w1.
                     TinyModel m;
                     int in = m.variable({1, 1, 1, 2});
                     int f = m.constant({1, 2, 2, 2}, {1, 0.1f, 2, 0.2f, 3, 0.3f, 4, 0.4f});
                     int b = m.constant({1}, {0});
                     int out = m.variable({1, 2, 2, 1});
                     const int32_t params[3] = {2 /* valid */, 2, 2};
                     std::vector<uint8_t> options(sizeof params);
                     std::memcpy(options.data(), params, sizeof params);
                     m.custom_op("Convolution2DTransposeBias", {in, f, b}, {out}, options);
                     return m.finish(in, out);
                   },
                   {1, 100}, {11, 22, 33, 44}});

  // Builds an average pool over a 2x2 single-channel image. The outer call fixes the settings and
  // returns the function that a case keeps as its model; everything is captured by value because
  // that function runs long after this call.
  auto pool = [](Padding padding, int filter, int stride, std::vector<int32_t> out_shape) {
    return [=] {
      TinyModel m;
      int in = m.variable({1, 2, 2, 1});
      int out = m.variable(out_shape);
      m.op(B::AVERAGE_POOL_2D, {in}, {out}, [=](flatbuffers::FlatBufferBuilder& fbb) {
        return std::pair{fb::BuiltinOptions::Pool2DOptions,
                         fb::CreatePool2DOptions(fbb, padding, stride, stride, filter, filter).Union()};
      });
      return m.finish(in, out);
    };
  };
  cases.push_back({"AveragePoolGlobal", pool(Padding::VALID, 2, 2, {1, 1, 1, 1}), {1, 2, 3, 4}, {2.5f}});
  // A 3x3 window with SAME padding averages only the pixels inside the image
  // (all four here), not the padding: 2.5, not 10/9.
  cases.push_back({"AveragePoolSameExcludesPadding", pool(Padding::SAME, 3, 1, {1, 2, 2, 1}), {1, 2, 3, 4},
                   {2.5f, 2.5f, 2.5f, 2.5f}});

  // Axes 1 and 2 are height and width, so each channel is averaged by itself: 10 / 4 = 2.5 and 102
  // / 4 = 25.5. The true option keeps the reduced axes with size 1, which is why the output still
  // has four axes.
  cases.push_back({"MeanSpatial", [] {
                     TinyModel m;
                     int in = m.variable({1, 2, 2, 2});
                     int axes = m.constant_int({2}, {1, 2});
                     int out = m.variable({1, 1, 1, 2});
                     m.op(B::MEAN, {in, axes}, {out}, [](flatbuffers::FlatBufferBuilder& fbb) {
                       return std::pair{fb::BuiltinOptions::ReducerOptions, fb::CreateReducerOptions(fbb, true).Union()};
                     });
                     return m.finish(in, out);
                   },
                   {1, 10, 2, 20, 3, 30, 4, 42}, {2.5f, 25.5f}});

  cases.push_back({"AddBroadcastRelu", [] {
                     // [1 2; 3 4] + [-2, 20] per channel, then RELU: [-1 22; 1 24] -> [0 22; 1 24].
                     TinyModel m;
                     int a = m.variable({1, 1, 2, 2});
                     int c = m.constant({1, 1, 1, 2}, {-2, 20});
                     int out = m.variable({1, 1, 2, 2});
                     m.op(B::ADD, {a, c}, {out}, [](flatbuffers::FlatBufferBuilder& fbb) {
                       return std::pair{fb::BuiltinOptions::AddOptions,
                                        fb::CreateAddOptions(fbb, ActivationFunctionType::RELU).Union()};
                     });
                     return m.finish(a, out);
                   },
                   {1, 2, 3, 4}, {0, 22, 1, 24}});

  // The two factors repeat for each pixel: 1 * 2, 2 * -1, 3 * 2, 4 * -1. No options function is
  // given, so the operator is written with options of type NONE.
  cases.push_back({"MulBroadcast", [] {
                     TinyModel m;
                     int a = m.variable({1, 1, 2, 2});
                     int c = m.constant({1, 1, 1, 2}, {2, -1});
                     int out = m.variable({1, 1, 2, 2});
                     m.op(B::MUL, {a, c}, {out});
                     return m.finish(a, out);
                   },
                   {1, 2, 3, 4}, {2, -2, 6, -4}});

  // Builds a model of one operator that maps each value by itself and needs no options. Its seven
  // channels match the seven values of ramp.
  auto unary = [](B code) {
    return [=] {
      TinyModel m;
      int in = m.variable({1, 1, 1, 7});
      int out = m.variable({1, 1, 1, 7});
      m.op(code, {in}, {out});
      return m.finish(in, out);
    };
  };
  // The values fall below, on and between the points where the functions change: -3 and 3 for
  // HARD_SWISH, 0 for RELU, and 7 lies above the cap of RELU6. For HARD_SWISH, -1 gives -1 * 2 / 6
  // = -1/3 and 1 gives 1 * 4 / 6 = 2/3.
  const std::vector<float> ramp = {-4, -3, -1, 0, 1, 3, 7};
  // x * relu6(x + 3) / 6
  cases.push_back({"HardSwish", unary(B::HARD_SWISH), ramp, {0, 0, -1.0f / 3, 0, 2.0f / 3, 3, 7}});
  cases.push_back({"Relu", unary(B::RELU), ramp, {0, 0, 0, 0, 1, 3, 7}});
  cases.push_back({"Relu6", unary(B::RELU6), ramp, {0, 0, 0, 0, 1, 3, 6}});
  // The function is 1 / (1 + e^-x), so the results for x and -x add up to 1: 0.0474259 for -3 and
  // 0.9525741 for 3.
  cases.push_back({"Logistic", unary(B::LOGISTIC), ramp,
                   {0.0179862f, 0.0474259f, 0.2689414f, 0.5f, 0.7310586f, 0.9525741f, 0.9990889f}});

  // Stretches a row of two pixels to out_w pixels. The cases feed the values 0 and 1, so each
  // output value equals the input position that was sampled, and the expected lists show the
  // sampling rule directly.
  auto resize = [](int out_w, bool align_corners, bool half_pixel) {
    return [=] {
      TinyModel m;
      int in = m.variable({1, 1, 2, 1});
      int size = m.constant_int({2}, {1, out_w});
      int out = m.variable({1, 1, out_w, 1});
      m.op(B::RESIZE_BILINEAR, {in, size}, {out}, [=](flatbuffers::FlatBufferBuilder& fbb) {
        fb::ResizeBilinearOptionsBuilder o(fbb);
        o.add_align_corners(align_corners);
        o.add_half_pixel_centers(half_pixel);
        return std::pair{fb::BuiltinOptions::ResizeBilinearOptions, o.Finish().Union()};
      });
      return m.finish(in, out);
    };
  };
  // Output x samples input position (x + 0.5) / 2 - 0.5, clamped: 0, 0.25, 0.75, 1.
  cases.push_back({"ResizeBilinearHalfPixel", resize(4, false, true), {0, 1}, {0, 0.25f, 0.75f, 1}});
  // With aligned corners the first and last pixels of input and output coincide, so the step is (2
  // - 1) / (3 - 1) = 0.5 and the positions are 0, 0.5 and 1.
  cases.push_back({"ResizeBilinearAlignCorners", resize(3, true, false), {0, 1}, {0, 0.5f, 1}});
  // Legacy sampling: x / 2.
  cases.push_back({"ResizeBilinearLegacy", resize(4, false, false), {0, 1}, {0, 0.5f, 1, 1}});

  // DEQUANTIZE reads a constant, and the ADD ties its result to the model input: 1 + 0.5 = 1.5 and
  // 1 - 2 = -1. Floats near 65504 lie about 0.004 apart, so for that value the tolerance of 1e-5
  // accepts the exact number alone.
  cases.push_back({"DequantizeFloat16", [] {
                     // 0.5, -2, 65504 (largest half), 2^-24 (smallest subnormal) added to the input.
                     TinyModel m;
                     int in = m.variable({1, 1, 1, 4});
                     int h = m.constant_fp16({1, 1, 1, 4}, {0x3800, 0xc000, 0x7bff, 0x0001});
                     int c = m.variable({1, 1, 1, 4});
                     int out = m.variable({1, 1, 1, 4});
                     m.op(B::DEQUANTIZE, {h}, {c});
                     m.op(B::ADD, {in, c}, {out});
                     return m.finish(in, out);
                   },
                   {1, 1, 0, 0}, {1.5f, -1, 65504, 5.9604645e-8f}});
  // The counterpart of pool for maxima, over a 3x3 image. The larger image lets windows overlap at
  // stride 1 and run past the edge at stride 2.
  auto max_pool = [](Padding padding, int filter, int stride, std::vector<int32_t> out_shape) {
    return [=] {
      TinyModel m;
      int in = m.variable({1, 3, 3, 1});
      int out = m.variable(out_shape);
      m.op(B::MAX_POOL_2D, {in}, {out}, [=](flatbuffers::FlatBufferBuilder& fbb) {
        return std::pair{fb::BuiltinOptions::Pool2DOptions,
                         fb::CreatePool2DOptions(fbb, padding, stride, stride, filter, filter).Union()};
      });
      return m.finish(in, out);
    };
  };
  // 2x2 windows at stride 1 over 1..9: the bottom-right pixel of each.
  cases.push_back({"MaxPoolValid", max_pool(Padding::VALID, 2, 1, {1, 2, 2, 1}), kNine, {5, 6, 8, 9}});
  // SAME windows reach past the image; the padding is no candidate, so all-
  // negative pixels keep their own maximum (zeros would win otherwise). The
  // 2x2 windows at stride 2 over a 3x3 image start at 0 and 2.
  cases.push_back({"MaxPoolSameIgnoresPadding", max_pool(Padding::SAME, 2, 2, {1, 2, 2, 1}),
                   {-9, -8, -7, -6, -5, -4, -3, -2, -1}, {-5, -4, -2, -1}});

  // The paddings tensor has one row per input axis, holding the count before and the count after.
  // Its first dimension comes from the rank of in_shape, so the list must hold twice as many
  // values as there are axes.
  auto pad = [](std::vector<int32_t> in_shape, std::vector<int32_t> paddings, std::vector<int32_t> out_shape) {
    return [=] {
      TinyModel m;
      int in = m.variable(in_shape);
      int p = m.constant_int({static_cast<int32_t>(in_shape.size()), 2}, paddings);
      int out = m.variable(out_shape);
      m.op(B::PAD, {in, p}, {out});
      return m.finish(in, out);
    };
  };
  // Channels 1 -> 3, the new ones after: each pixel gains two zeros.
  cases.push_back({"PadChannels", pad({1, 1, 2, 1}, {0, 0, 0, 0, 0, 0, 0, 2}, {1, 1, 2, 3}), {1, 2}, {1, 0, 0, 2, 0, 0}});
  // A row above, a column on the right.
  cases.push_back({"PadSpatial", pad({1, 1, 2, 1}, {0, 0, 1, 0, 0, 1, 0, 0}, {1, 2, 3, 1}), {1, 2}, {0, 0, 0, 1, 2, 0}});

  // The -1 in the shape tensor is worked out from the rest: 4 values / (1 * 2 * 1) = 2. The rows
  // are then [1 2] and [3 4], and the multiplier gives [10 2] and [30 4].
  cases.push_back({"ReshapeThenBroadcast", [] {
                     // [1,1,1,4] seen as [1,2,2,1]: the multiplier [10, 1] along the new width
                     // lands on values 1 and 3 only if the values moved to the new shape.
                     TinyModel m;
                     int in = m.variable({1, 1, 1, 4});
                     int shape = m.constant_int({4}, {1, 2, -1, 1});
                     int r = m.variable({1, 2, 2, 1});
                     int c = m.constant({1, 1, 2, 1}, {10, 1});
                     int out = m.variable({1, 2, 2, 1});
                     m.op(B::RESHAPE, {in, shape}, {r});
                     m.op(B::MUL, {r, c}, {out});
                     return m.finish(in, out);
                   },
                   {1, 2, 3, 4}, {10, 2, 30, 4}});

  // The slopes have no batch axis and hold one value per channel. Pixel (-2, -4) becomes -2 * 0.5
  // = -1 and -4 * 0.25 = -1; pixel (-4, 5) becomes -2 and keeps its 5.
  cases.push_back({"PreluPerChannel", [] {
                     // Negative values times their channel's slope (0.5, 0.25), others kept.
                     TinyModel m;
                     int in = m.variable({1, 1, 2, 2});
                     int slope = m.constant({1, 1, 2}, {0.5f, 0.25f});
                     int out = m.variable({1, 1, 2, 2});
                     m.op(B::PRELU, {in, slope}, {out});
                     return m.finish(in, out);
                   },
                   {-2, -4, -4, 5}, {-1, -1, -2, 5}});
  // The axis is passed on as given, so a case can count it from the end with a negative value. The
  // activation applies to the joined result.
  auto concat_options = [](int axis, ActivationFunctionType act = ActivationFunctionType::NONE) {
    return [=](flatbuffers::FlatBufferBuilder& fbb) {
      return std::pair{fb::BuiltinOptions::ConcatenationOptions, fb::CreateConcatenationOptions(fbb, axis, act).Union()};
    };
  };
  // Joining along the channels interleaves the inputs pixel by pixel: -1 is followed by 10 and
  // -20, then 2 by 30 and -40. Copying one whole input after the other would give the wrong order
  // here.
  cases.push_back({"ConcatenationChannels", [=] {
                     TinyModel m;
                     int in = m.variable({1, 1, 2, 1});
                     int c = m.constant({1, 1, 2, 2}, {10, -20, 30, -40});
                     int out = m.variable({1, 1, 2, 3});
                     m.op(B::CONCATENATION, {in, c}, {out}, concat_options(3));
                     return m.finish(in, out);
                   },
                   {-1, 2}, {-1, 10, -20, 2, 30, -40}});
  // Axis -3 of four is axis 1, the rows. The constant is listed first, so its two rows come before
  // the row from the model input: the order of the inputs decides, not which of them is constant.
  cases.push_back({"ConcatenationRowsNegativeAxis", [=] {
                     TinyModel m;
                     int in = m.variable({1, 1, 2, 1});
                     int c = m.constant({1, 2, 2, 1}, {5, 6, 7, 8});
                     int out = m.variable({1, 3, 2, 1});
                     m.op(B::CONCATENATION, {c, in}, {out}, concat_options(-3));
                     return m.finish(in, out);
                   },
                   {1, 2}, {5, 6, 7, 8, 1, 2}});
  cases.push_back({"ConcatenationThreeInputsRelu", [=] {
                     // The same input twice around a constant, along the width, then RELU.
                     TinyModel m;
                     int in = m.variable({1, 1, 2, 1});
                     int c = m.constant({1, 1, 1, 1}, {9});
                     int out = m.variable({1, 1, 5, 1});
                     m.op(B::CONCATENATION, {in, c, in}, {out}, concat_options(2, ActivationFunctionType::RELU));
                     return m.finish(in, out);
                   },
                   {-1, 2}, {0, 2, 9, 0, 2}});
  // With a single input there is nothing to join, but the activation still has to be applied: -1
  // is raised to 0 and 8 is cut to 6. Passing the input straight through would fail.
  cases.push_back({"ConcatenationOneInputRelu6", [=] {
                     TinyModel m;
                     int in = m.variable({1, 1, 1, 3});
                     int out = m.variable({1, 1, 1, 3});
                     m.op(B::CONCATENATION, {in}, {out}, concat_options(3, ActivationFunctionType::RELU6));
                     return m.finish(in, out);
                   },
                   {-1, 2, 8}, {0, 2, 6}});
  // The end is exclusive: rows 0 up to 3 in steps of 2 are rows 0 and 2, and columns 1 up to 3 are
  // columns 1 and 2. Out of 1..9 that leaves 2, 3 and 8, 9.
  cases.push_back({"StridedSliceRowsAndColumns", [] {
                     // Rows 0 and 2 (step 2), columns 1..2 of the 3x3 image.
                     TinyModel m;
                     int in = m.variable({1, 3, 3, 1});
                     int b = m.constant_int({4}, {0, 0, 1, 0}), e = m.constant_int({4}, {1, 3, 3, 1});
                     int st = m.constant_int({4}, {1, 2, 1, 1});
                     int out = m.variable({1, 2, 2, 1});
                     m.op(B::STRIDED_SLICE, {in, b, e, st}, {out}, slice_options());
                     return m.finish(in, out);
                   },
                   kNine, {2, 3, 8, 9}});
  // Negative bounds count from the end of the axis: -4 + 5 = 1 and -1 + 5 = 4, so indices 1 to 3
  // are kept, holding 2, 3 and 4.
  cases.push_back({"StridedSliceNegativeEnd", [] {
                     TinyModel m;
                     int in = m.variable({1, 1, 1, 5});
                     int b = m.constant_int({4}, {0, 0, 0, -4}), e = m.constant_int({4}, {1, 1, 1, -1});
                     int st = m.constant_int({4}, {1, 1, 1, 1});
                     int out = m.variable({1, 1, 1, 3});
                     m.op(B::STRIDED_SLICE, {in, b, e, st}, {out}, slice_options());
                     return m.finish(in, out);
                   },
                   {1, 2, 3, 4, 5}, {2, 3, 4}});
  // The matrix is stored row after row with the shift in the last column. Point (1, 2) becomes (2
  // * 1 + 1, 3 * 2 - 1) = (3, 5), and (3, 4) becomes (7, 11).
  cases.push_back({"TransformLandmarksByMatrix", [] {
                     // x' = 2x + 1, y' = 3y - 1.
                     return points_model(2, 2, "TransformLandmarks", {},
                                         {2, 0, 0, 1, 0, 3, 0, -1, 0, 0, 1, 0, 0, 0, 0, 1});
                   },
                   {1, 2, 3, 4}, {3, 5, 7, 11}});
  // The matrix leads from crop pixels back to image positions. Grown to 8 x 2 about (2, 1), the
  // box starts at x = 2 - 4 = -2, and 8 image units over 4 crop pixels give the factor 2; in y, 2
  // over 2 gives 1. The third coordinate of 9 leaves no trace in the result.
  cases.push_back({"LandmarksToMatrixScaled", [] {
                     // Level points (0,0), (4,0), (2,2): box 4 x 2 about (2, 1), x grown 2x onto 4 x 2.
                     return points_model(3, 3, "Landmarks2TransformMatrix", crop_options(4, 2, {0, 1, 2}, 0, 1, 2.0f));
                   },
                   {0, 0, 9, 4, 0, 9, 2, 2, 9}, {2, 0, 0, -2, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1}});
  // Crop position (4, 0) maps to (0, 4), the second rotation point, and (0, 2) maps to (-2, 0).
  // The crop's centre (2, 1) lands on (-1, 2), the middle of the box around the three points.
  cases.push_back({"LandmarksToMatrixTurned", [] {
                     // (0,0) to (0,4) runs down: the crop's x axis follows it, y points to -x.
                     return points_model(3, 3, "Landmarks2TransformMatrix", crop_options(4, 2, {0, 1, 2}, 0, 1));
                   },
                   {0, 0, 0, 0, 4, 0, -2, 2, 0}, {0, -1, 0, 0, 1, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1}});
  // Output x samples input x + 0.5. In the first row that is (1 + 2) / 2 = 1.5 and then (2 + 0) /
  // 2 = 1, since the neighbour past the edge counts as zero; repeating the edge pixel would give 2
  // instead.
  cases.push_back({"TransformTensorHalfPixelRight", [] {
                     // Crop pixel centres shifted half a pixel right; zero beyond the edge.
                     TinyModel m;
                     int in = m.variable({1, 2, 2, 1});
                     int mat = m.constant({1, 4, 4}, {1, 0, 0, 0.5f, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1});
                     int out = m.variable({1, 2, 2, 1});
                     m.custom_op("TransformTensorBilinear", {in, mat}, {out}, crop_options(2, 2));
                     return m.finish(in, out);
                   },
                   {1, 2, 3, 4}, {1.5f, 1.0f, 3.5f, 2.0f}});
  return cases;
}

// The fixture holds no state of its own. Both tests below use it, so each case in op_cases() runs
// through the two executors.
class OpTest : public ::testing::TestWithParam<OpCase> {};

TEST_P(OpTest, MatchesHandComputedValues) {
  const OpCase& c = GetParam();
  // The result must not depend on the number of threads, so each case runs with one and with two.
  // The model is built and loaded afresh for each run.
  for (size_t threads : {size_t{1}, size_t{2}}) {
    const std::vector<float> out = run(c.model(), c.input, threads);
    // Pointwise also compares the lengths, so an output of the wrong size fails even if its
    // leading values agree.
    EXPECT_THAT(out, Pointwise(FloatNear(1e-5f), c.expected)) << c.name << " with " << threads << " threads";
  }
}

TEST_P(OpTest, PlainLoopsMatchHandComputedValues) {
  const OpCase& c = GetParam();
  EXPECT_THAT(run_plain(c.model(), c.input), Pointwise(FloatNear(1e-5f), c.expected)) << c.name;
}

// The case names become part of the test names, so they must be unique and made of letters, digits
// and underscores only.
INSTANTIATE_TEST_SUITE_P(Ops, OpTest, ::testing::ValuesIn(op_cases()),
                         [](const auto& info) { return std::string(info.param.name); });

// Follows the input -1, 2, -3, 4 through a graph that has to be split: RELU gives 0, 2, 0, 4, the
// slice takes indices 1 and 2, which are 2 and 0, and the ADD gives 12 and 20. The RELU result has
// to reach two slices and an output, so it must survive the first operator that reads it.
TEST(SplitExecutorTest, OurOperatorBetweenXnnpackPartsFeedsSeveralOutputs) {
  // RELU (XNNPACK), a slice (ours), ADD (XNNPACK again); the RELU result is
  // an output as well as the slice's input.
  TinyModel m;
  int in = m.variable({1, 1, 1, 4});
  int relu = m.variable({1, 1, 1, 4});
  m.op(B::RELU, {in}, {relu});
  int b = m.constant_int({4}, {0, 0, 0, 1}), e = m.constant_int({4}, {1, 1, 1, 3}), st = m.constant_int({4}, {1, 1, 1, 1});
  int mid = m.variable({1, 1, 1, 2});
  m.op(B::STRIDED_SLICE, {relu, b, e, st}, {mid}, slice_options());
  // A constant with one axis lines up with the last axis of mid, so 10 goes to its first channel
  // and 20 to its second.
  int c = m.constant({2}, {10, 20});
  int sum = m.variable({1, 1, 1, 2});
  m.op(B::ADD, {mid, c}, {sum});
  // A slice nobody reads still has somewhere to write.
  int unread = m.variable({1, 1, 1, 2});
  m.op(B::STRIDED_SLICE, {relu, b, e, st}, {unread}, slice_options());
  // The order of this list numbers the outputs: output 0 is the sum, output 1 the RELU result.
  const auto file = m.finish(in, std::vector<int>{sum, relu});
  const tflite::Graph graph = tflite::load_graph(file);
  for (size_t threads : {size_t{1}, size_t{2}}) {
    // A new executor is made for each thread count from the one loaded graph.
    tflite::XnnExecutor x(graph, threads);
    ASSERT_EQ(x.outputs(), 2u);
    const std::vector<float> input = {-1, 2, -3, 4};
    std::copy(input.begin(), input.end(), x.input());
    x.run();
    EXPECT_THAT(std::vector<float>(x.output(0), x.output(0) + x.output_size(0)), ElementsAre(12, 20));
    EXPECT_THAT(std::vector<float>(x.output(1), x.output(1) + x.output_size(1)), ElementsAre(0, 2, 0, 4));
  }
  tflite::PlainExecutor plain(graph);
  // The temporary vector lives until the end of this statement, so its iterator stays valid for
  // the whole copy.
  std::copy_n(std::vector<float>{-1, 2, -3, 4}.begin(), 4, plain.input());
  plain.run();
  EXPECT_THAT(std::vector<float>(plain.output(0), plain.output(0) + 2), ElementsAre(12, 20));
}

// The unread operator sits between two that are needed, so it cannot be cut off at the end of the
// graph. The path that counts is RELU6 three times over: -1, 2, 7, 3 becomes 0, 2, 6, 3 in the
// first step and stays so.
TEST(SplitExecutorTest, AnOperatorResultNothingReadsStillHasSomewhereToGo) {
  // RELU6, RELU6, HARD_SWISH, RELU6: the HARD_SWISH result is read by no
  // operator and is no model output.
  TinyModel m;
  int in = m.variable({1, 1, 2, 2});
  int a = m.variable({1, 1, 2, 2});
  m.op(B::RELU6, {in}, {a});
  int b = m.variable({1, 1, 2, 2});
  m.op(B::RELU6, {a}, {b});
  int unread = m.variable({1, 1, 2, 2});
  m.op(B::HARD_SWISH, {a}, {unread});
  int out = m.variable({1, 1, 2, 2});
  m.op(B::RELU6, {b}, {out});
  const auto file = m.finish(in, out);
  for (size_t threads : {size_t{1}, size_t{2}}) {
    EXPECT_THAT(run(file, {-1, 2, 7, 3}, threads), ElementsAre(0, 2, 6, 3));
  }
}

// Goes through zero, negative zero, normal numbers of both signs, a subnormal, infinity and NaN,
// using bit patterns of the half format: one sign bit, five exponent bits and ten fraction bits.
TEST(Fp16Test, ConvertsEveryKindOfValue) {
  EXPECT_EQ(tflite::fp16_to_fp32(uint16_t{0x0000}), 0.0f);
  // Negative zero compares equal to zero, so only the sign bit can show that the sign was kept.
  EXPECT_TRUE(std::signbit(tflite::fp16_to_fp32(uint16_t{0x8000})));
  EXPECT_EQ(tflite::fp16_to_fp32(uint16_t{0x3c00}), 1.0f);
  EXPECT_EQ(tflite::fp16_to_fp32(uint16_t{0xbc00}), -1.0f);
  // Subnormals count in steps of 2^-24: 0x0200 is 512 steps, which is 2^-15.
  EXPECT_EQ(tflite::fp16_to_fp32(uint16_t{0x0200}), std::ldexp(1.0f, -15));  // subnormal
  EXPECT_EQ(tflite::fp16_to_fp32(uint16_t{0x7c00}), INFINITY);
  // NaN is not equal to itself, so a plain comparison could not check this one.
  EXPECT_TRUE(std::isnan(tflite::fp16_to_fp32(uint16_t{0x7e00})));
}

// Files the loader must refuse, with the text its refusal must contain.
struct BadCase {
  const char* name;
  // Called inside the test, so the bad file is built there and not when the cases are listed.
  std::function<std::vector<uint8_t>()> file;
  const char* message;
};
void PrintTo(const BadCase& c, std::ostream* os) { *os << c.name; }

// A small valid model. The cases that damage bytes start from it, and the truncation test cuts it
// at each length.
std::vector<uint8_t> good_relu_model() {
  TinyModel m;
  int in = m.variable({1, 1, 1, 4});
  int out = m.variable({1, 1, 1, 4});
  m.op(B::RELU, {in}, {out});
  return m.finish(in, out);
}

// The cases run from damaged bytes, through operators the loader does not know, to files that are
// well formed but describe an inconsistent graph. In the latter the rest of the model is kept
// consistent where possible, so that the check named by the message is the one that speaks up.
std::vector<BadCase> bad_cases() {
  return {
      {"Empty", [] { return std::vector<uint8_t>{}; }, "truncated"},
      {"FourBytes", [] { return std::vector<uint8_t>{1, 2, 3, 4}; }, "truncated"},
      {"WrongMagic",
       [] {
         auto f = good_relu_model();
         // A FlatBuffers file starts with a four-byte offset to its root table, and the four-byte
         // identifier follows at byte 4.
         std::memcpy(f.data() + 4, "ABCD", 4);
         return f;
       },
       "file identifier is not TFL3"},
      {"Truncated",
       [] {
         auto f = good_relu_model();
         // Half of the file still holds the root offset and the identifier, so the refusal has to
         // come from checking the tables behind them.
         f.resize(f.size() / 2);
         return f;
       },
       "truncated or malformed"},
      {"GarbageAfterMagic",
       [] {
         std::vector<uint8_t> f(256, 0xff);
         // The first four bytes are the root offset in little-endian order. 16 lies well inside
         // the 256 bytes and the identifier is right, so the loader gets as far as the table at
         // byte 16, where it finds nothing but 0xff.
         f[0] = 16;
         f[1] = f[2] = f[3] = 0;
         std::memcpy(f.data() + 4, "TFL3", 4);
         return f;
       },
       "malformed"},
      {"UnknownOperator",
       [] {
         TinyModel m;
         int in = m.variable({1, 1, 1, 4});
         int out = m.variable({1, 1, 1, 4});
         // The code is cast from its number, and the message has to give both the name and the
         // number.
         m.op(B(25), {in}, {out});  // SOFTMAX
         return m.finish(in, out);
       },
       "unsupported operator SOFTMAX (25)"},
      {"UnknownCustomOperator",
       [] {
         TinyModel m;
         int in = m.variable({1, 1, 1, 4});
         int out = m.variable({1, 1, 1, 4});
         // The name is one the loader does not know. The message has to quote it, so that whoever
         // reads it can tell which operator is wanted.
         m.custom_op("FancyUpsample", {in}, {out}, {});
         return m.finish(in, out);
       },
       "unsupported custom operator \"FancyUpsample\""},
      {"ConcatenationAxisOutside",
       [] {
         TinyModel m;
         int in = m.variable({1, 1, 2, 1});
         int out = m.variable({1, 1, 2, 1});
         // With four axes the last valid one is 3. Input and output shapes agree, so only the axis
         // is wrong.
         m.op(B::CONCATENATION, {in}, {out}, [](flatbuffers::FlatBufferBuilder& fbb) {
           return std::pair{fb::BuiltinOptions::ConcatenationOptions, fb::CreateConcatenationOptions(fbb, 4).Union()};
         });
         return m.finish(in, out);
       },
       "axis 4 outside"},
      {"ConcatenationMismatchedInputs",
       [] {
         TinyModel m;
         int in = m.variable({1, 1, 2, 1});
         // Along axis 3 the other axes have to match, but this constant is 3 wide and the first
         // input 2.
         int c = m.constant({1, 1, 3, 2}, {1, 2, 3, 4, 5, 6});
         int out = m.variable({1, 1, 2, 3});
         m.op(B::CONCATENATION, {in, c}, {out}, [](flatbuffers::FlatBufferBuilder& fbb) {
           return std::pair{fb::BuiltinOptions::ConcatenationOptions, fb::CreateConcatenationOptions(fbb, 3).Union()};
         });
         return m.finish(in, out);
       },
       "does not fit [1,1,2,1] along axis 3"},
      {"ConcatenationOutputOfAnotherSize",
       [] {
         TinyModel m;
         int in = m.variable({1, 1, 2, 1});
         // One channel joined to one channel makes 2, while the output declares 3.
         int out = m.variable({1, 1, 2, 3});
         m.op(B::CONCATENATION, {in, in}, {out}, [](flatbuffers::FlatBufferBuilder& fbb) {
           return std::pair{fb::BuiltinOptions::ConcatenationOptions, fb::CreateConcatenationOptions(fbb, 3).Union()};
         });
         return m.finish(in, out);
       },
       "expected [1,1,2,2]"},
      {"PadWithoutTwoValuesPerAxis",
       [] {
         TinyModel m;
         int in = m.variable({1, 1, 2, 1});
         // The input has four axes and the paddings only three rows. The last pair would fit the
         // declared output if it were taken for the channels.
         int p = m.constant_int({3, 2}, {0, 0, 0, 0, 0, 2});
         int out = m.variable({1, 1, 2, 3});
         m.op(B::PAD, {in, p}, {out});
         return m.finish(in, out);
       },
       "two values for each input axis"},
      {"PadNegative",
       [] {
         TinyModel m;
         int in = m.variable({1, 1, 2, 2});
         // Taking one channel away would give just the declared output, so a comparison of shapes
         // could not catch this; the negative count itself has to be refused.
         int p = m.constant_int({4, 2}, {0, 0, 0, 0, 0, 0, 0, -1});
         int out = m.variable({1, 1, 2, 1});
         m.op(B::PAD, {in, p}, {out});
         return m.finish(in, out);
       },
       "bad padding"},
      {"PadOutputOfAnotherSize",
       [] {
         TinyModel m;
         int in = m.variable({1, 1, 2, 1});
         int p = m.constant_int({4, 2}, {0, 0, 0, 0, 0, 0, 0, 2});
         // One channel plus two added makes 3, while the output declares 2.
         int out = m.variable({1, 1, 2, 2});
         m.op(B::PAD, {in, p}, {out});
         return m.finish(in, out);
       },
       "expected [1,1,2,3]"},
      {"ReshapeToOtherElementCount",
       [] {
         TinyModel m;
         int in = m.variable({1, 1, 1, 4});
         // Four values cannot fill six places; there is neither a shape tensor nor an option here,
         // so the output shape alone shows the conflict.
         int out = m.variable({1, 1, 1, 6});
         m.op(B::RESHAPE, {in}, {out});
         return m.finish(in, out);
       },
       "cannot be reshaped"},
      {"ReshapeShapeDisagrees",
       [] {
         TinyModel m;
         int in = m.variable({1, 1, 1, 4});
         // Both shapes hold four values, so counting elements is not enough: the requested shape
         // has to be compared with the output axis by axis.
         int shape = m.constant_int({4}, {1, 4, 1, 1});
         int out = m.variable({1, 2, 2, 1});
         m.op(B::RESHAPE, {in, shape}, {out});
         return m.finish(in, out);
       },
       "does not fit output"},
      {"ReshapeOptionsDisagree",
       [] {
         TinyModel m;
         int in = m.variable({1, 1, 1, 4});
         int out = m.variable({1, 2, 2, 1});
         // The same conflict, with the shape given in the operator's options and not in a second
         // input. Both sources have to be checked.
         m.op(B::RESHAPE, {in}, {out}, [](flatbuffers::FlatBufferBuilder& fbb) {
           return std::pair{fb::BuiltinOptions::ReshapeOptions,
                            fb::CreateReshapeOptions(fbb, fbb.CreateVector(std::vector<int32_t>{1, 1, 4})).Union()};
         });
         return m.finish(in, out);
       },
       "shape [1,1,4] does not fit output [1,2,2,1]"},
      {"PreluSlopesOfAnotherCount",
       [] {
         TinyModel m;
         int in = m.variable({1, 1, 2, 2});
         int slope = m.constant({3}, {1, 2, 3});
         int out = m.variable({1, 1, 2, 2});
         m.op(B::PRELU, {in, slope}, {out});
         return m.finish(in, out);
       },
       "one value per channel"},
      {"PreluSlopesAcrossPixels",
       [] {
         TinyModel m;
         int in = m.variable({1, 1, 2, 2});
         // These slopes would broadcast over the input, as their last axis matches the two
         // channels, but they differ from pixel to pixel as well. The count of four gives them
         // away.
         int slope = m.constant({1, 2, 2}, {1, 2, 3, 4});
         int out = m.variable({1, 1, 2, 2});
         m.op(B::PRELU, {in, slope}, {out});
         return m.finish(in, out);
       },
       "one value per channel"},
      {"WrongOutputShape",
       [] {
         TinyModel m;
         int in = m.variable({1, 3, 3, 1});
         int f = m.constant({1, 2, 2, 1}, {1, 0, 0, 1});
         // A 2x2 filter without padding fits a 3x3 image at 3 - 2 + 1 = 2 positions per axis, so
         // the declared 3x3 output is too large.
         int out = m.variable({1, 3, 3, 1});
         m.op(B::CONV_2D, {in, f, -1}, {out}, conv_options(Padding::VALID, 1));
         return m.finish(in, out);
       },
       "expected [1,2,2,1]"},
      {"ShortConstant",
       [] {
         TinyModel m;
         int in = m.variable({1, 1, 1, 4});
         // The shape asks for four floats, 16 bytes, and the buffer holds two, 8 bytes. Running
         // such a model would read past the end of the constant.
         int c = m.constant({1, 1, 1, 4}, {1, 2});
         int out = m.variable({1, 1, 1, 4});
         m.op(B::ADD, {in, c}, {out});
         return m.finish(in, out);
       },
       "holds 8 bytes"},
      {"TensorIndexOutOfRange",
       [] {
         TinyModel m;
         int in = m.variable({1, 1, 1, 4});
         int out = m.variable({1, 1, 1, 4});
         // The model has tensors 0 and 1 only, so index 99 points past the list.
         m.op(B::ADD, {in, 99}, {out});
         return m.finish(in, out);
       },
       "tensor 99 that does not exist"},
      {"InputUsedBeforeComputed",
       [] {
         TinyModel m;
         int in = m.variable({1, 1, 1, 4});
         int mid = m.variable({1, 1, 1, 4});
         int out = m.variable({1, 1, 1, 4});
         // Operators run in file order, and the ADD reads mid before the RELU after it has written
         // it. Swapping the two calls would make the model valid.
         m.op(B::ADD, {in, mid}, {out});
         m.op(B::RELU, {in}, {mid});
         return m.finish(in, out);
       },
       "used before it is computed"},
      {"SliceShrinkingAnAxis",
       [] {
         TinyModel m;
         int in = m.variable({1, 1, 1, 4});
         int b = m.constant_int({4}, {0, 0, 0, 0}), e = m.constant_int({4}, {1, 1, 1, 1});
         int st = m.constant_int({4}, {1, 1, 1, 1});
         int out = m.variable({1, 1, 1});
         // Mask 8 drops axis 3, and the output has three axes to match, so the model is consistent
         // in itself; it is the use of the mask that is refused.
         m.op(B::STRIDED_SLICE, {in, b, e, st}, {out}, slice_options(8));
         return m.finish(in, out);
       },
       "shrink-axis"},
      {"CropWithoutOptions",
       [] { return points_model(3, 3, "Landmarks2TransformMatrix", {}); }, "missing custom options"},
      {"CropOfPointPastTheList",
       [] { return points_model(3, 3, "Landmarks2TransformMatrix", crop_options(4, 2, {0, 1, 7}, 0, 1)); },
       "names point 7 of 3"},
      {"CropOptionsNotFlexbuffer",
       [] { return points_model(3, 3, "Landmarks2TransformMatrix", {1, 2, 3, 4, 5}); }, "custom options"},
      {"TensorsTooLargeTogether",
       [] {
         // Each tensor is within its own limit (1 GiB); the two together are not.
         TinyModel m;
         // 8192 * 8192 * 4 values of 4 bytes are 2^30 bytes, 1024 MiB per tensor. Variables carry
         // no data, so the file itself stays small and the test allocates none of this.
         int in = m.variable({1, 8192, 8192, 4});
         int out = m.variable({1, 8192, 8192, 4});
         m.op(B::RELU, {in}, {out});
         return m.finish(in, out);
       },
       "the model's tensors need 2048 MiB together, more than the 1024 MiB a model may use"},
      {"OutputNeverComputed",
       [] {
         TinyModel m;
         int in = m.variable({1, 1, 1, 4});
         int out = m.variable({1, 1, 1, 4});
         // No operator is added at all, so nothing ever writes the output tensor.
         return m.finish(in, out);
       },
       "never computed"},
  };
}

class BadModelTest : public ::testing::TestWithParam<BadCase> {};

TEST_P(BadModelTest, IsRefusedWithAClearMessage) {
  const BadCase& c = GetParam();
  // Built outside the try block, so an error while building the file cannot pass for a refusal by
  // the loader.
  const std::vector<uint8_t> file = c.file();
  try {
    tflite::load_graph(file);
    // Reached only if the file loads. An exception of another type is not caught below and also
    // fails the test, so the loader has to report these files as ModelError.
    FAIL() << "loaded";
  } catch (const tflite::ModelError& e) {
    EXPECT_THAT(e.what(), HasSubstr(c.message));
  }
}

INSTANTIATE_TEST_SUITE_P(Files, BadModelTest, ::testing::ValuesIn(bad_cases()),
                         [](const auto& info) { return std::string(info.param.name); });

// What the engine's own models need of the tensor budget: a small share,
// so that the budget refuses only files no model of ours resembles.
TEST(TensorBudgetTest, OwnModelsNeedASmallShareOfIt) {
  const std::string low = installed_model("low");
  ASSERT_FALSE(low.empty()) << "models are not installed: run scripts/install-deps";
  // The path has the form models/low/file, so going up twice leads to the folder that holds all
  // the models.
  const std::filesystem::path models = std::filesystem::path(low).parent_path().parent_path();
  for (const std::filesystem::path& file :
       {models / "low" / "model.tflite", models / "medium" / "model.tflite",
        models / "faces" / "face_detection_short_range.tflite",
        models / "faces" / "face_landmark_with_attention.tflite"}) {
    SCOPED_TRACE(file.string());
    const tflite::Graph graph = tflite::load_graph(read_file(file.string()));
    size_t bytes = 0;
    for (const tflite::Tensor& t : graph.tensors) {
      // Constants are left out, as the sum is for tensors that need memory at run time. Each
      // element counts as a four-byte float.
      if (!t.constant) bytes += t.elements() * sizeof(float);
    }
    ::testing::Test::RecordProperty(file.parent_path().filename().string() + "/" + file.filename().string(),
                                    std::to_string(bytes));
    // The sum treats all variables as if they were alive at once. A larger model added to the list
    // above must still stay below a sixteenth of the limit.
    EXPECT_LT(bytes, tflite::kMaxVariableBytes / 16);
  }
}

TEST(BadModelTest, EveryTruncationIsRefused) {
  // Cutting a model anywhere must give an error, never a crash or a read
  // past the end (this suite also runs under ASan): every length of a small
  // model, and cuts through the installed landscape model.
  const auto model = good_relu_model();
  // The loop stops one byte short of the full size, since the uncut file is valid and must not
  // throw.
  for (size_t size = 0; size < model.size(); ++size) {
    std::vector<uint8_t> cut(model.begin(), model.begin() + static_cast<std::ptrdiff_t>(size));
    EXPECT_THROW(tflite::load_graph(cut), tflite::ModelError) << "size " << size;
  }
  const std::string path = installed_model("low");
  ASSERT_FALSE(path.empty()) << "model low is not installed: run scripts/install-deps";
  const auto real = read_file(path);
  // The whole file has to load first; otherwise the refusals in the loop could have some cause
  // other than the cut.
  EXPECT_NO_THROW(tflite::load_graph(real));
  // The step keeps the number of loads small for a large file. It is odd, so successive cuts fall
  // at different alignments and not only on four-byte boundaries.
  for (size_t size = 0; size < real.size(); size += 16411) {
    std::vector<uint8_t> cut(real.begin(), real.begin() + static_cast<std::ptrdiff_t>(size));
    EXPECT_THROW(tflite::load_graph(cut), tflite::ModelError) << "size " << size;
  }
}

}  // namespace
}  // namespace zrk::testing
