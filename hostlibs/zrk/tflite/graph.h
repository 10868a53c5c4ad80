// A TensorFlow Lite model as the engine runs it: float tensors and the
// operators between them, checked and with every constant already in fp32.
//
// `load_graph` reads a model file (the flatbuffer), verifies it, folds the
// fp16 constants of DEQUANTIZE operators into fp32 constants and checks that
// every operator is one we run, with shapes that agree with each other. A
// graph that loads can be handed to an executor without further checks: every
// tensor index is valid, every constant holds exactly its shape's elements,
// and every operator's output shape is the one its inputs and parameters give.
#ifndef HOSTLIBS_ZRK_TFLITE_GRAPH_H_
#define HOSTLIBS_ZRK_TFLITE_GRAPH_H_

#include <cstddef>
#include <cstdint>
#include <limits>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

namespace zrk::tflite {

// Thrown for a file that is not a model we can run. The message says what is
// wrong ("unsupported operator SOFTMAX (25)", "file is truncated", ...).
class ModelError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct Tensor {
  std::string name;
  std::vector<int32_t> shape;  // outermost first, 0 to 4 dimensions
  bool constant = false;
  std::vector<float> data;     // constants only: product(shape) values

  size_t elements() const;
};

enum class OpKind {
  kConv2D,
  kDepthwiseConv2D,
  kTransposeConv2DBias,  // the custom "Convolution2DTransposeBias"
  kAveragePool2D,
  kMean,                 // over the two spatial axes, dimensions kept
  kAdd,
  kMul,
  kHardSwish,
  kRelu,
  kRelu6,
  kLogistic,
  kResizeBilinear,
  kMaxPool2D,
  kPad,      // constant zeros around any axis
  kReshape,  // the same values in the output's shape
  kPrelu,    // one slope per channel (the last axis)
  kConcatenation,
  kStridedSlice,  // every stride-th element of [begin, end) along each axis
  // Our own operators of the face-landmark model (not in XNNPACK).
  kLandmarksToTransformMatrix,  // landmarks [1, N, 3] -> the crop's 4x4 matrix
  kTransformTensorBilinear,     // bilinear crop of [1, H, W, C] by a 4x4 matrix
  kTransformLandmarks,          // [1, N, 2] points through a 4x4 matrix
};

// Whether an operator runs in our own code rather than in XNNPACK.
bool is_own_op(OpKind kind);

const char* op_kind_name(OpKind kind);

struct Op {
  OpKind kind = OpKind::kAdd;
  std::vector<int> inputs;   // tensor indices; -1 for an absent optional bias
  int output = -1;

  // Convolutions and pooling. Padding is explicit (already resolved from the
  // model's SAME/VALID), in input pixels.
  int stride_h = 1, stride_w = 1;
  int dilation_h = 1, dilation_w = 1;
  int kernel_h = 1, kernel_w = 1;  // filter or pooling window
  int pad_top = 0, pad_bottom = 0, pad_left = 0, pad_right = 0;
  int depth_multiplier = 1;
  int adjust_h = 0, adjust_w = 0;  // transposed convolution: extra output rows/columns

  // Clamp of the fused activation (or of RELU/RELU6 themselves).
  float out_min = -std::numeric_limits<float>::infinity();
  float out_max = std::numeric_limits<float>::infinity();

  // Concatenation: the axis the inputs are joined along.
  int axis = 0;

  // Pad: elements added before and after each axis of the input, outermost first.
  std::vector<int32_t> pad_before, pad_after;

  // Resize.
  bool align_corners = false;
  bool half_pixel_centers = false;

  // Strided slice: first element, end (exclusive) and step per axis, resolved
  // against the input's shape (steps are positive).
  std::vector<int32_t> slice_begin, slice_end, slice_stride;

  // Landmarks to transform matrix: the points whose box is the crop, the two
  // points whose line is turned to `target_rotation`, the crop's size in
  // output pixels and how much larger than the box it is.
  std::vector<int32_t> subset;
  int rotation_left = 0, rotation_right = 0;
  float target_rotation = 0.0f;
  float scale_x = 1.0f, scale_y = 1.0f;
  int crop_w = 0, crop_h = 0;
};

struct Graph {
  std::vector<Tensor> tensors;
  std::vector<Op> ops;  // in execution order
  int input = -1;             // the model's only input
  std::vector<int> outputs;   // the model's outputs, in the model's order
  int output = -1;            // outputs[0]
};

// The most a model's non-constant tensors may need together, as floats:
// an executor allocates them all, and a small file can name any number of
// large ones. Far above what our own models need (the 256x256 person
// segmentation model, the largest, under 30 MiB).
inline constexpr size_t kMaxVariableBytes = size_t{1} << 30;

// Reads a model. Throws ModelError for anything it cannot run (a model over
// kMaxVariableBytes included, before anything of that size is allocated).
Graph load_graph(std::span<const uint8_t> file);

// Name of a builtin operator number of the format ("CONV_2D"), or
// "BUILTIN_<n>" for a number we have no name for.
std::string builtin_operator_name(int32_t code);

}  // namespace zrk::tflite

#endif  // HOSTLIBS_ZRK_TFLITE_GRAPH_H_
