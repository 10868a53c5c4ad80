/*
 * Turns the bytes of a TensorFlow Lite model into a Graph of tensors and operators, or throws
 * ModelError at the first thing it cannot accept. The bytes are verified as a flatbuffer first;
 * then the tensors are read, then the model's input and outputs, then the operators in file order.
 * Each operator reader looks up its inputs, works out the output shape from them and the options,
 * and requires the shape stored in the model to agree. The readers share a record of which tensors
 * have been computed so far, so an operator can use only constants, the model input and earlier
 * results. Float16 constants are widened to float32 while loading and leave no operator behind.
 */
#include "hostlibs/zrk/tflite/graph.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <limits>
#include <map>

#include <flatbuffers/flexbuffers.h>

#include "hostlibs/zrk/tflite/fp16.h"
#include "hostlibs/zrk/tflite/model_schema_generated.h"

namespace zrk::tflite {

namespace {

// Largest tensor we accept, in elements: far above any segmentation model and
// far below where sizes in bytes could overflow.
constexpr size_t kMaxElements = size_t{1} << 28;

// Indexed by the builtin operator code, so the order is the content: position 0 is ADD, 34 is PAD
// and 117 is HARD_SWISH. An entry inserted or dropped in the middle would shift every later name.
// In this file the names only go into messages; read_op chooses a reader by enum value.
constexpr std::array<const char*, 118> kBuiltinNames = {
    "ADD", "AVERAGE_POOL_2D", "CONCATENATION", "CONV_2D", "DEPTHWISE_CONV_2D", "DEPTH_TO_SPACE", "DEQUANTIZE",
    "EMBEDDING_LOOKUP", "FLOOR", "FULLY_CONNECTED", "HASHTABLE_LOOKUP", "L2_NORMALIZATION", "L2_POOL_2D",
    "LOCAL_RESPONSE_NORMALIZATION", "LOGISTIC", "LSH_PROJECTION", "LSTM", "MAX_POOL_2D", "MUL", "RELU",
    "RELU_N1_TO_1", "RELU6", "RESHAPE", "RESIZE_BILINEAR", "RNN", "SOFTMAX", "SPACE_TO_DEPTH", "SVDF", "TANH",
    "CONCAT_EMBEDDINGS", "SKIP_GRAM", "CALL", "CUSTOM", "EMBEDDING_LOOKUP_SPARSE", "PAD",
    "UNIDIRECTIONAL_SEQUENCE_RNN", "GATHER", "BATCH_TO_SPACE_ND", "SPACE_TO_BATCH_ND", "TRANSPOSE", "MEAN", "SUB",
    "DIV", "SQUEEZE", "UNIDIRECTIONAL_SEQUENCE_LSTM", "STRIDED_SLICE", "BIDIRECTIONAL_SEQUENCE_RNN", "EXP",
    "TOPK_V2", "SPLIT", "LOG_SOFTMAX", "DELEGATE", "BIDIRECTIONAL_SEQUENCE_LSTM", "CAST", "PRELU", "MAXIMUM",
    "ARG_MAX", "MINIMUM", "LESS", "NEG", "PADV2", "GREATER", "GREATER_EQUAL", "LESS_EQUAL", "SELECT", "SLICE",
    "SIN", "TRANSPOSE_CONV", "SPARSE_TO_DENSE", "TILE", "EXPAND_DIMS", "EQUAL", "NOT_EQUAL", "LOG", "SUM", "SQRT",
    "RSQRT", "SHAPE", "POW", "ARG_MIN", "FAKE_QUANT", "REDUCE_PROD", "REDUCE_MAX", "PACK", "LOGICAL_OR", "ONE_HOT",
    "LOGICAL_AND", "LOGICAL_NOT", "UNPACK", "REDUCE_MIN", "FLOOR_DIV", "REDUCE_ANY", "SQUARE", "ZEROS_LIKE", "FILL",
    "FLOOR_MOD", "RANGE", "RESIZE_NEAREST_NEIGHBOR", "LEAKY_RELU", "SQUARED_DIFFERENCE", "MIRROR_PAD", "ABS",
    "SPLIT_V", "UNIQUE", "CEIL", "REVERSE_V2", "ADD_N", "GATHER_ND", "COS", "WHERE", "RANK", "ELU",
    "REVERSE_SEQUENCE", "MATRIX_DIAG", "QUANTIZE", "MATRIX_SET_DIAG", "ROUND", "HARD_SWISH"};

// These four strings are compared with the custom code stored in the model, so they must match it
// byte for byte. op_kind_name returns the same constants, which keeps reported names and accepted
// names in step.
constexpr const char* kTransposeConvCustomCode = "Convolution2DTransposeBias";
constexpr const char* kLandmarksToMatrixCode = "Landmarks2TransformMatrix";
constexpr const char* kTransformTensorCode = "TransformTensorBilinear";
constexpr const char* kTransformLandmarksCode = "TransformLandmarks";
// Largest crop our own operators make, in pixels along each side.
constexpr int kMaxCropSide = 4096;

// Sets the kind alone; every other field keeps the default from Op's definition. The readers rely
// on this and fill in just the fields that apply to their operator.
Op make_op(OpKind kind) {
  Op op;
  op.kind = kind;
  return op;
}

// Every rejection in the loader goes through here, and the exception abandons the load, so a
// caller never receives a half-built graph. The noreturn mark also lets code after a failed check
// assume that the check passed.
[[noreturn]] void fail(const std::string& what) { throw ModelError(what); }

// Gives text such as [1,224,224,3]; an empty shape, which is a scalar, gives [].
std::string shape_text(const std::vector<int32_t>& shape) {
  std::string s = "[";
  for (size_t i = 0; i < shape.size(); ++i) s += (i ? "," : "") + std::to_string(shape[i]);
  return s + "]";
}

// Output size of a forward window along one axis, and the padding it needs.
struct Window {
  // For SAME padding the two pads can differ by one, which is why both are kept. For VALID padding
  // they stay 0.
  int out = 0, pad_before = 0, pad_after = 0;
};

// A dilated kernel covers (kernel - 1) * dilation + 1 positions. With SAME padding, in = 224,
// kernel = 3 and stride = 2 give out = 225 / 2 = 112 and a total padding of 111 * 2 + 3 - 224 = 1,
// split as 0 before and 1 after. VALID gives 221 / 2 + 1 = 111 for the same numbers. The stride
// must be at least 1, which spatial checks before calling.
Window window(fb::Padding padding, int in, int kernel, int stride, int dilation) {
  const int64_t effective = int64_t{kernel - 1} * dilation + 1;
  Window w;
  if (padding == fb::Padding::SAME) {
    w.out = static_cast<int>((int64_t{in} + stride - 1) / stride);
    // The total is negative when the stride skips past the end of the input, for example in = 4,
    // kernel = 1, stride = 2: out = 2 and 1 * 2 + 1 - 4 = -1. Clamping to 0 keeps the pads from
    // going negative.
    const int64_t total = std::max<int64_t>((int64_t{w.out} - 1) * stride + effective - in, 0);
    w.pad_before = static_cast<int>(total / 2);
    // An odd total puts the extra element after the input, the TensorFlow convention for SAME.
    // Swapping the two halves would shift the result of every such window by one element.
    w.pad_after = static_cast<int>(total - total / 2);
  } else {
    // Zero marks a window that does not fit; spatial turns it into an error. Without the
    // comparison a negative difference divided towards zero could still yield a size of 1.
    w.out = in >= effective ? static_cast<int>((in - effective) / stride + 1) : 0;
  }
  return w;
}

// A fused activation becomes a clamping range on the operator, so no separate operator is added to
// the graph. NONE leaves the op's default limits in place. Activations that are not a simple
// clamp, such as TANH, end in the failing default.
void set_activation(Op& op, fb::ActivationFunctionType act, const std::string& where) {
  switch (act) {
    case fb::ActivationFunctionType::NONE: return;
    case fb::ActivationFunctionType::RELU: op.out_min = 0.0f; return;
    case fb::ActivationFunctionType::RELU6: op.out_min = 0.0f; op.out_max = 6.0f; return;
    case fb::ActivationFunctionType::RELU_N1_TO_1: op.out_min = -1.0f; op.out_max = 1.0f; return;
    default: fail(where + ": unsupported fused activation " + std::to_string(static_cast<int>(act)));
  }
}

// Holds the state of one load and is good for one call of load, which moves the graph out at the
// end. The tensor vector gets its final size in read_tensors and is not resized afterwards, so the
// readers can hold references to shapes while they work.
class Loader {
 public:
  explicit Loader(std::span<const uint8_t> file) : file_(file) {}

  // The order matters: read_io and the operator readers index the tensors and their types, which
  // read_tensors fills, and produced_ can be sized only when the tensor count is known. The budget
  // comes last because DEQUANTIZE turns some variables into constants on the way.
  Graph load() {
    check_container();
    model_ = fb::GetModel(file_.data());
    if (!model_->subgraphs() || model_->subgraphs()->size() == 0) fail("model has no subgraph");
    if (model_->subgraphs()->size() != 1) fail("models with several subgraphs are not supported");
    sg_ = model_->subgraphs()->Get(0);
    read_tensors();
    read_io();
    produced_.assign(graph_.tensors.size(), false);
    // The input counts as computed from the start. That lets the first operators read it, and it
    // also makes new_output refuse any operator that tries to write to it.
    produced_[graph_.input] = true;
    if (sg_->operators()) {
      for (flatbuffers::uoffset_t i = 0; i < sg_->operators()->size(); ++i) read_op(i, *sg_->operators()->Get(i));
    }
    // Checked after all operators, since an output may be computed by any of them. A DEQUANTIZE
    // result named as a model output fails here too, because folding it makes a constant and never
    // sets produced_.
    for (int out : graph_.outputs) {
      if (!produced_[out]) fail("model output '" + graph_.tensors[out].name + "' is never computed");
    }
    check_variable_budget();
    // graph_ is a member, so a plain return would copy every weight; the explicit move hands over
    // the storage instead.
    return std::move(graph_);
  }

 private:
  // The identifier sits in bytes 4 to 7, after the 32-bit root offset, so fewer than 8 bytes
  // cannot be examined. The full verification must pass before load calls GetModel and follows
  // offsets, because the generated accessors do no bounds checks of their own.
  void check_container() {
    if (file_.size() < 8) fail("file is truncated (" + std::to_string(file_.size()) + " bytes)");
    if (!fb::ModelBufferHasIdentifier(file_.data())) {
      fail("not a TensorFlow Lite model (file identifier is not TFL3)");
    }
    if (file_.size() >= FLATBUFFERS_MAX_BUFFER_SIZE) fail("file is too large");
    flatbuffers::Verifier verifier(file_.data(), file_.size());
    if (!fb::VerifyModelBuffer(verifier)) fail("file is truncated or malformed (flatbuffer verification failed)");
  }

  // Each tensor is bounded on its own; a small file can still name many
  // large ones, which an executor would then allocate together. Constants
  // (DEQUANTIZE results included) are bounded by the file's own size.
  void check_variable_budget() const {
    // At most kMaxElements each, and fewer tensors than the file has bytes:
    // the sum cannot overflow.
    size_t total = 0;
    for (const Tensor& t : graph_.tensors) {
      if (!t.constant) total += t.elements();
    }
    // The limit is divided rather than the total multiplied, so the comparison is made in
    // elements. All variables are counted as if they were alive at the same time; reuse of memory
    // between them is not considered.
    if (total > kMaxVariableBytes / sizeof(float)) {
      fail("the model's tensors need " + std::to_string((total * sizeof(float)) >> 20) +
           " MiB together, more than the " + std::to_string(kMaxVariableBytes >> 20) + " MiB a model may use");
    }
  }

  // Gives every tensor its name, shape and type, and constants their values. Whether a tensor is a
  // constant is decided by its buffer holding data, not by any flag. Constants then go to one of
  // three places: float32 into the tensor itself, float16 as a pointer for read_dequantize, int32
  // into ints_ for int_constant.
  void read_tensors() {
    const auto* tensors = sg_->tensors();
    if (!tensors || tensors->size() == 0) fail("model has no tensors");
    const auto* buffers = model_->buffers();
    graph_.tensors.resize(tensors->size());
    const_fp16_.resize(tensors->size());
    for (flatbuffers::uoffset_t i = 0; i < tensors->size(); ++i) {
      const fb::Tensor& src = *tensors->Get(i);
      Tensor& t = graph_.tensors[i];
      t.name = src.name() ? src.name()->str() : "#" + std::to_string(i);
      if (src.shape()) t.shape.assign(src.shape()->begin(), src.shape()->end());
      // Starting at 1 makes a tensor without dimensions a scalar with one element. The bound is
      // tested after each factor, so n is at most 2^28 before a multiplication by a value below
      // 2^31 and the product fits in 64 bits.
      size_t n = 1;
      for (int32_t d : t.shape) {
        if (d <= 0) fail("tensor '" + t.name + "' has dimension " + std::to_string(d));
        n *= static_cast<size_t>(d);
        if (n > kMaxElements) fail("tensor '" + t.name + "' is too large");
      }
      if (t.shape.size() > 4) fail("tensor '" + t.name + "' has more than 4 dimensions");
      const fb::Buffer* buffer = nullptr;
      // Buffer 0 is the format's conventional empty buffer, meaning the tensor has no stored data.
      // Any other index must exist, even if that buffer turns out to be empty.
      if (src.buffer() != 0) {
        if (!buffers || src.buffer() >= buffers->size()) {
          fail("tensor '" + t.name + "' names buffer " + std::to_string(src.buffer()) + " that does not exist");
        }
        buffer = buffers->Get(src.buffer());
      }
      const auto* data = buffer ? buffer->data() : nullptr;
      if (!data || data->size() == 0) {
        // A variable: float32 only. Integer tensors only appear as constants.
        types_.push_back(src.type());
        continue;
      }
      // Both paths through the loop push exactly one type, so types_[i] belongs to tensor i.
      // Adding another early continue without a push would misalign all later lookups.
      types_.push_back(src.type());
      size_t elem = 0;
      switch (src.type()) {
        case fb::TensorType::FLOAT32: elem = 4; break;
        case fb::TensorType::FLOAT16: elem = 2; break;
        case fb::TensorType::INT32: elem = 4; break;
        default: fail("tensor '" + t.name + "' has unsupported type " + std::to_string(static_cast<int>(src.type())));
      }
      // The exact match is what allows the copies below, and later the conversion in
      // read_dequantize, to take their lengths from the shape. For example, a float16 tensor of
      // shape [16,3,3,8] has 1152 elements and must hold 2304 bytes.
      if (data->size() != n * elem) {
        fail("constant tensor '" + t.name + "' holds " + std::to_string(data->size()) + " bytes, its shape " +
             shape_text(t.shape) + " needs " + std::to_string(n * elem));
      }
      // Float16 and int32 tensors are marked constant as well, but their data stays empty.
      // float_input uses that combination to reject them as operands of float operators.
      t.constant = true;
      if (src.type() == fb::TensorType::FLOAT32) {
        t.data.resize(n);
        std::memcpy(t.data.data(), data->data(), n * 4);
      } else if (src.type() == fb::TensorType::FLOAT16) {
        const_fp16_[i] = data;  // folded by its DEQUANTIZE
      } else {
        ints_.emplace(i, std::vector<int32_t>(n));
        std::memcpy(ints_[i].data(), data->data(), n * 4);
      }
    }
  }

  // Requires one input and 1 to 16 distinct outputs. The order of the outputs is kept, and output
  // is the first of them. The type and shape rules are applied to a joined list so that input and
  // outputs pass through the same check.
  void read_io() {
    if (!sg_->inputs() || sg_->inputs()->size() != 1) fail("model must have exactly one input");
    if (!sg_->outputs() || sg_->outputs()->size() == 0) fail("model has no output");
    if (sg_->outputs()->size() > 16) fail("model has more than 16 outputs");
    graph_.input = tensor_index(sg_->inputs()->Get(0), "model input");
    for (flatbuffers::uoffset_t k = 0; k < sg_->outputs()->size(); ++k) {
      const int out = tensor_index(sg_->outputs()->Get(k), "model output");
      if (out == graph_.input) fail("model output is its input");
      if (std::find(graph_.outputs.begin(), graph_.outputs.end(), out) != graph_.outputs.end()) {
        fail("model names output '" + graph_.tensors[out].name + "' twice");
      }
      graph_.outputs.push_back(out);
    }
    graph_.output = graph_.outputs[0];
    std::vector<int> io = graph_.outputs;
    io.push_back(graph_.input);
    for (int idx : io) {
      const Tensor& t = graph_.tensors[idx];
      if (t.constant || types_[idx] != fb::TensorType::FLOAT32 || t.shape.empty()) {
        fail("model input and outputs must be float32 variables of 1 to 4 dimensions; '" + t.name + "' is not");
      }
    }
    if (shape(graph_.input).size() != 4) fail("model input must have 4 dimensions");
  }

  // Every index taken from the file passes through here before it is used on graph_.tensors,
  // types_, produced_ or const_fp16_, which all have one entry per tensor. Negative values, which
  // mark absent optional inputs, are refused, so optional_bias and read_reshape test for them
  // first.
  int tensor_index(int32_t idx, const std::string& where) const {
    if (idx < 0 || static_cast<size_t>(idx) >= graph_.tensors.size()) {
      fail(where + " names tensor " + std::to_string(idx) + " that does not exist");
    }
    return idx;
  }

  // A float input of an operator: constant or computed by an earlier operator.
  int float_input(const fb::Operator& src, size_t k, const std::string& where) {
    if (!src.inputs() || src.inputs()->size() <= k) fail(where + ": missing input " + std::to_string(k));
    const int idx = tensor_index(src.inputs()->Get(k), where);
    const Tensor& t = graph_.tensors[idx];
    if (!t.constant && !produced_[idx]) fail(where + ": input '" + t.name + "' is used before it is computed");
    if (!t.constant && types_[idx] != fb::TensorType::FLOAT32) fail(where + ": input '" + t.name + "' is not float32");
    if (t.constant && t.data.empty()) fail(where + ": input '" + t.name + "' is not a float constant");
    return idx;
  }

  // Integer inputs such as axes, paddings and sizes must be known at load time, since output
  // shapes are checked against them. The returned reference stays valid while further constants
  // are fetched, because ints_ is not changed after read_tensors.
  const std::vector<int32_t>& int_constant(const fb::Operator& src, size_t k, const std::string& where) {
    if (!src.inputs() || src.inputs()->size() <= k) fail(where + ": missing input " + std::to_string(k));
    const int idx = tensor_index(src.inputs()->Get(k), where);
    auto it = ints_.find(idx);
    if (it == ints_.end()) fail(where + ": input " + std::to_string(k) + " must be an int32 constant");
    return it->second;
  }

  // Checks that the output can be written but does not mark it as produced; finish does that once
  // the operator is complete. Allowing one writer per tensor means a value never changes after it
  // has been computed.
  int new_output(const fb::Operator& src, const std::string& where) {
    if (!src.outputs() || src.outputs()->size() != 1) fail(where + ": must have exactly one output");
    const int idx = tensor_index(src.outputs()->Get(0), where);
    Tensor& t = graph_.tensors[idx];
    if (t.constant || produced_[idx] || types_[idx] != fb::TensorType::FLOAT32) {
      fail(where + ": output '" + t.name + "' is a constant, not float32, or computed twice");
    }
    return idx;
  }

  const std::vector<int32_t>& shape(int idx) const { return graph_.tensors[idx].shape; }

  void expect_shape(int idx, const std::vector<int32_t>& want, const std::string& where) const {
    if (shape(idx) != want) {
      fail(where + ": tensor '" + graph_.tensors[idx].name + "' has shape " + shape_text(shape(idx)) +
           ", expected " + shape_text(want));
    }
  }

  void expect_rank4(int idx, const std::string& where) const {
    if (shape(idx).size() != 4) fail(where + ": tensor '" + graph_.tensors[idx].name + "' must have 4 dimensions");
  }

  // The last step of every reader that emits an operator. Appending in file order makes graph_.ops
  // an execution order, and marking the output here is what lets later operators read it.
  void finish(Op op, int out) {
    op.output = out;
    produced_[out] = true;
    graph_.ops.push_back(std::move(op));
  }

  void read_op(flatbuffers::uoffset_t index, const fb::Operator& src) {
    const auto* codes = model_->operator_codes();
    if (!codes || src.opcode_index() >= codes->size()) {
      fail("operator " + std::to_string(index) + " names operator code " + std::to_string(src.opcode_index()) +
           " that does not exist");
    }
    const fb::OperatorCode& code = *codes->Get(src.opcode_index());
    // Old files carry the number only in the deprecated byte; newer ones in both.
    const int32_t builtin = std::max<int32_t>(code.deprecated_builtin_code(), static_cast<int32_t>(code.builtin_code()));
    std::string where = "operator " + std::to_string(index) + " (" + builtin_operator_name(builtin) + ")";
    using B = fb::BuiltinOperator;
    switch (static_cast<B>(builtin)) {
      case B::DEQUANTIZE: return read_dequantize(src, where);
      case B::CONV_2D: return read_conv(src, where);
      case B::DEPTHWISE_CONV_2D: return read_depthwise(src, where);
      case B::AVERAGE_POOL_2D: return read_pool(src, OpKind::kAveragePool2D, where);
      case B::MAX_POOL_2D: return read_pool(src, OpKind::kMaxPool2D, where);
      case B::PAD: return read_pad(src, where);
      case B::RESHAPE: return read_reshape(src, where);
      case B::PRELU: return read_prelu(src, where);
      case B::CONCATENATION: return read_concatenation(src, where);
      case B::MEAN: return read_mean(src, where);
      case B::ADD:
      case B::MUL: return read_binary(src, static_cast<B>(builtin) == B::ADD, where);
      case B::HARD_SWISH: return read_unary(src, OpKind::kHardSwish, where);
      case B::RELU: return read_unary(src, OpKind::kRelu, where);
      case B::RELU6: return read_unary(src, OpKind::kRelu6, where);
      case B::LOGISTIC: return read_unary(src, OpKind::kLogistic, where);
      case B::RESIZE_BILINEAR: return read_resize(src, where);
      case B::STRIDED_SLICE: return read_strided_slice(src, where);
      case B::CUSTOM: {
        // A missing custom code becomes an empty string, which matches none of the known names and
        // so ends in the failure below. The location text is rebuilt because CUSTOM alone would
        // not tell the reader which operator is meant.
        const std::string custom = code.custom_code() ? code.custom_code()->str() : "";
        const std::string cwhere = "operator " + std::to_string(index) + " (" + custom + ")";
        if (custom == kTransposeConvCustomCode) return read_transpose_conv(src, cwhere);
        if (custom == kLandmarksToMatrixCode) return read_landmarks_to_matrix(src, cwhere);
        if (custom == kTransformTensorCode) return read_transform_tensor(src, cwhere);
        if (custom == kTransformLandmarksCode) return read_transform_landmarks(src, cwhere);
        fail("unsupported custom operator \"" + custom + "\" (operator " + std::to_string(index) + ")");
      }
      default:
        fail("unsupported operator " + builtin_operator_name(builtin) + " (" + std::to_string(builtin) +
             "), operator " + std::to_string(index));
    }
  }

  // Does the conversion once, at load time, and turns the output tensor itself into a float
  // constant. No Op is appended, so later operators find the values through float_input like any
  // other weight. A second DEQUANTIZE into the same tensor is refused by new_output because the
  // tensor is by then constant.
  void read_dequantize(const fb::Operator& src, const std::string& where) {
    if (!src.inputs() || src.inputs()->size() != 1) fail(where + ": must have one input");
    const int in = tensor_index(src.inputs()->Get(0), where);
    if (!const_fp16_[in]) fail(where + ": only float16 constants can be dequantized");
    const int out = new_output(src, where);
    // Equal shapes guarantee that the output's element count is the number of halves stored, so
    // the conversion reads exactly the bytes that read_tensors measured.
    expect_shape(out, shape(in), where);
    Tensor& t = graph_.tensors[out];
    const auto* data = const_fp16_[in];
    t.data.resize(t.elements());
    fp16_to_fp32(data->data(), t.data.size(), t.data.data());
    t.constant = true;
  }

  // The output shape is derived, then compared with the model's. An input of [1,224,224,3] with a
  // [16,3,3,3] filter, stride 2 and SAME padding must produce [1,112,112,16]. The bias, if there
  // is one, holds one value per output channel.
  void read_conv(const fb::Operator& src, const std::string& where) {
    const auto* o = src.builtin_options_as_Conv2DOptions();
    if (!o) fail(where + ": missing options");
    Op op = make_op(OpKind::kConv2D);
    const int in = float_input(src, 0, where), filter = float_input(src, 1, where);
    const int bias = optional_bias(src, where);
    if (!graph_.tensors[filter].constant) fail(where + ": filter must be constant");
    const int out = new_output(src, where);
    expect_rank4(in, where);
    expect_rank4(filter, where);
    const auto& is = shape(in);
    const auto& fs = shape(filter);  // [O, KH, KW, I]
    if (fs[3] != is[3]) fail(where + ": filter depth " + std::to_string(fs[3]) + " differs from input depth " + std::to_string(is[3]));
    spatial(op, o->padding(), is, fs[1], fs[2], o->stride_h(), o->stride_w(), o->dilation_h_factor(),
            o->dilation_w_factor(), where);
    if (bias >= 0) expect_shape(bias, {fs[0]}, where);
    // out_h_ and out_w_ are the results of the spatial call just above. They are overwritten by
    // the next call, so they must be used before another window is computed.
    expect_shape(out, {is[0], out_h_, out_w_, fs[0]}, where);
    set_activation(op, o->fused_activation_function(), where);
    // The bias slot is always present and holds -1 when there is no bias. Code that walks the
    // inputs of a convolution has to test for that before indexing the tensors.
    op.inputs = {in, filter, bias};
    finish(std::move(op), out);
  }

  void read_depthwise(const fb::Operator& src, const std::string& where) {
    const auto* o = src.builtin_options_as_DepthwiseConv2DOptions();
    if (!o) fail(where + ": missing options");
    Op op = make_op(OpKind::kDepthwiseConv2D);
    const int in = float_input(src, 0, where), filter = float_input(src, 1, where);
    const int bias = optional_bias(src, where);
    if (!graph_.tensors[filter].constant) fail(where + ": filter must be constant");
    const int out = new_output(src, where);
    expect_rank4(in, where);
    expect_rank4(filter, where);
    const auto& is = shape(in);
    const auto& fs = shape(filter);  // [1, KH, KW, I * M]
    if (fs[0] != 1 || fs[3] % is[3] != 0) fail(where + ": filter shape " + shape_text(fs) + " does not fit input " + shape_text(is));
    // The multiplier comes from the shapes: input depth 16 and filter depth 32 give 2 output
    // channels per input channel. The value in the options is only a cross-check, and 0 there is
    // taken as not stated. The remainder test above cannot divide by zero because read_tensors
    // admits only positive dimensions.
    op.depth_multiplier = fs[3] / is[3];
    if (o->depth_multiplier() != 0 && o->depth_multiplier() != op.depth_multiplier) {
      fail(where + ": depth multiplier " + std::to_string(o->depth_multiplier()) + " does not fit the filter");
    }
    spatial(op, o->padding(), is, fs[1], fs[2], o->stride_h(), o->stride_w(), o->dilation_h_factor(),
            o->dilation_w_factor(), where);
    if (bias >= 0) expect_shape(bias, {fs[3]}, where);
    expect_shape(out, {is[0], out_h_, out_w_, fs[3]}, where);
    set_activation(op, o->fused_activation_function(), where);
    op.inputs = {in, filter, bias};
    finish(std::move(op), out);
  }

  void read_transpose_conv(const fb::Operator& src, const std::string& where) {
    // Custom options: padding (1 same, 2 valid), stride width, stride height, as int32.
    const auto* custom = src.custom_options();
    // Three int32 values need 12 bytes; anything beyond them is ignored. They are copied out with
    // memcpy because the option bytes need not be aligned for int32.
    if (!custom || custom->size() < 12) fail(where + ": missing or short custom options");
    int32_t params[3];
    std::memcpy(params, custom->data(), sizeof params);
    // Width comes before height here, the reverse of the height-first order used in shapes and in
    // the rest of the loader.
    const int32_t padding = params[0], stride_w = params[1], stride_h = params[2];
    if (padding != 1 && padding != 2) fail(where + ": unknown padding " + std::to_string(padding));
    if (stride_w < 1 || stride_h < 1 || stride_w > 64 || stride_h > 64) fail(where + ": bad stride");
    Op op = make_op(OpKind::kTransposeConv2DBias);
    const int in = float_input(src, 0, where), filter = float_input(src, 1, where);
    const int bias = optional_bias(src, where);
    if (!graph_.tensors[filter].constant) fail(where + ": filter must be constant");
    const int out = new_output(src, where);
    expect_rank4(in, where);
    expect_rank4(filter, where);
    expect_rank4(out, where);
    const auto& is = shape(in);
    const auto& fs = shape(filter);  // [O, KH, KW, I]
    const auto& os = shape(out);
    if (fs[3] != is[3]) fail(where + ": filter depth does not fit the input");
    if (bias >= 0) expect_shape(bias, {fs[0]}, where);
    if (os[0] != is[0] || os[3] != fs[0]) fail(where + ": output shape " + shape_text(os) + " does not fit");
    op.stride_h = stride_h;
    op.stride_w = stride_w;
    op.kernel_h = fs[1];
    op.kernel_w = fs[2];
    // The output size is the model's; derive the padding (and any extra rows)
    // that produce it: out = (in - 1) * stride + kernel - pad + adjust.
    auto axis = [&](int in_n, int k, int s, int out_n, int& before, int& after, int& adjust) {
      int64_t total = (int64_t{in_n} - 1) * s + k - out_n;
      adjust = 0;
      if (total < 0) {
        adjust = static_cast<int>(-total);
        total = 0;
      }
      // A shortfall of a whole stride would mean a larger input, and cropping a whole kernel would
      // remove more than overlap explains, so both are refused. Valid padding then demands exactly
      // (in - 1) * stride + kernel, and same padding exactly in * stride.
      if (adjust >= s) fail(where + ": output shape " + shape_text(os) + " cannot come from this input and stride");
      if (total >= k) fail(where + ": output shape " + shape_text(os) + " is too small");
      if (padding == 2 && (total != 0 || adjust != 0)) fail(where + ": output shape does not fit valid padding");
      if (padding == 1 && int64_t{in_n} * s != out_n) fail(where + ": output shape does not fit same padding");
      before = static_cast<int>(total / 2);
      after = static_cast<int>(total - total / 2);
    };
    axis(is[1], fs[1], stride_h, os[1], op.pad_top, op.pad_bottom, op.adjust_h);
    axis(is[2], fs[2], stride_w, os[2], op.pad_left, op.pad_right, op.adjust_w);
    op.inputs = {in, filter, bias};
    finish(std::move(op), out);
  }

  // Shared by average and maximum pooling, which differ only in kind. There is no filter tensor,
  // so the window comes from the options, dilation is fixed at 1, and the channel count must pass
  // through unchanged.
  void read_pool(const fb::Operator& src, OpKind kind, const std::string& where) {
    const auto* o = src.builtin_options_as_Pool2DOptions();
    if (!o) fail(where + ": missing options");
    Op op = make_op(kind);
    const int in = float_input(src, 0, where);
    const int out = new_output(src, where);
    expect_rank4(in, where);
    const auto& is = shape(in);
    spatial(op, o->padding(), is, o->filter_height(), o->filter_width(), o->stride_h(), o->stride_w(), 1, 1, where);
    expect_shape(out, {is[0], out_h_, out_w_, is[3]}, where);
    set_activation(op, o->fused_activation_function(), where);
    op.inputs = {in};
    finish(std::move(op), out);
  }

  // The paddings are a flat list of pairs, one pair for each axis. For an input of [1,64,64,24],
  // the values 0,0, 0,1, 0,1, 0,0 add one row at the bottom and one column at the right, so the
  // output must be [1,65,65,24].
  void read_pad(const fb::Operator& src, const std::string& where) {
    Op op = make_op(OpKind::kPad);
    const int in = float_input(src, 0, where);
    const std::vector<int32_t>& pads = int_constant(src, 1, where);  // [rank, 2]: before, after
    const int out = new_output(src, where);
    const auto& is = shape(in);
    if (pads.size() != 2 * is.size()) fail(where + ": paddings must hold two values for each input axis");
    std::vector<int32_t> want(is.size());
    for (size_t i = 0; i < is.size(); ++i) {
      const int32_t before = pads[2 * i], after = pads[2 * i + 1];
      // The output's own size check (read_tensors) bounds the sum.
      if (before < 0 || after < 0 || before > (1 << 20) || after > (1 << 20)) fail(where + ": bad padding");
      op.pad_before.push_back(before);
      op.pad_after.push_back(after);
      want[i] = is[i] + before + after;
    }
    expect_shape(out, want, where);
    op.inputs = {in};
    finish(std::move(op), out);
  }

  void read_reshape(const fb::Operator& src, const std::string& where) {
    Op op = make_op(OpKind::kReshape);
    const int in = float_input(src, 0, where);
    const int out = new_output(src, where);
    // The output tensor's shape is the result; a shape given as an input or
    // in the options must agree with it (one -1 standing for any size).
    std::vector<int32_t> asked;
    bool has_shape = true;
    // A shape given as the second input takes precedence over the options. An index of -1 means
    // the input is absent, and the options are tried next; if neither gives a shape, the output
    // tensor's own shape stands alone.
    if (src.inputs() && src.inputs()->size() >= 2 && src.inputs()->Get(1) >= 0) {
      asked = int_constant(src, 1, where);
    } else if (const auto* o = src.builtin_options_as_ReshapeOptions(); o && o->new_shape()) {
      asked.assign(o->new_shape()->begin(), o->new_shape()->end());
    } else {
      has_shape = false;
    }
    const auto& os = shape(out);
    if (has_shape) {
      bool fits = asked.size() == os.size();
      for (size_t i = 0; fits && i < asked.size(); ++i) fits = asked[i] == os[i] || asked[i] == -1;
      if (!fits) fail(where + ": shape " + shape_text(asked) + " does not fit output " + shape_text(os));
    }
    // This is the check that really protects the data: a -1 fits any size in the loop above, so
    // only the element counts show that the values fill the output exactly. For example
    // [1,1,1,126] may become [1,63,2].
    if (graph_.tensors[in].elements() != graph_.tensors[out].elements()) {
      fail(where + ": " + shape_text(shape(in)) + " cannot be reshaped to " + shape_text(os));
    }
    op.inputs = {in};
    finish(std::move(op), out);
  }

  void read_concatenation(const fb::Operator& src, const std::string& where) {
    const auto* o = src.builtin_options_as_ConcatenationOptions();
    if (!o) fail(where + ": missing options");
    Op op = make_op(OpKind::kConcatenation);
    if (!src.inputs() || src.inputs()->size() == 0) fail(where + ": no inputs");
    for (flatbuffers::uoffset_t k = 0; k < src.inputs()->size(); ++k) op.inputs.push_back(float_input(src, k, where));
    const int out = new_output(src, where);
    const std::vector<int32_t>& first = shape(op.inputs[0]);
    const int rank = static_cast<int>(first.size());
    // A negative axis counts from the end, so -1 on four dimensions becomes 3. Scalars have rank
    // 0, which leaves no valid axis, and are therefore refused by the range check.
    op.axis = o->axis() < 0 ? o->axis() + rank : o->axis();
    if (op.axis < 0 || op.axis >= rank) fail(where + ": axis " + std::to_string(o->axis()) + " outside the inputs");
    std::vector<int32_t> want = first;
    // The joined axis starts at 0 and collects the size of every input, the first included.
    // Joining [1,32,32,16] and [1,32,32,8] along axis 3 gives [1,32,32,24]; all other axes must
    // equal those of the first input.
    want[op.axis] = 0;
    for (int k : op.inputs) {
      const std::vector<int32_t>& ks = shape(k);
      bool fits = ks.size() == first.size();
      for (int a = 0; fits && a < rank; ++a) fits = a == op.axis || ks[a] == first[a];
      if (!fits) fail(where + ": input " + shape_text(ks) + " does not fit " + shape_text(first) + " along axis " + std::to_string(op.axis));
      want[op.axis] += ks[op.axis];
    }
    expect_shape(out, want, where);
    set_activation(op, o->fused_activation_function(), where);
    finish(std::move(op), out);
  }

  void read_prelu(const fb::Operator& src, const std::string& where) {
    Op op = make_op(OpKind::kPrelu);
    const int in = float_input(src, 0, where), alpha = float_input(src, 1, where);
    const int out = new_output(src, where);
    expect_rank4(in, where);
    expect_shape(out, shape(in), where);
    // One slope per channel: every axis of the slopes but the last is 1.
    const auto& as = shape(alpha);
    // The number of slopes must equal the channel count, with any leading axes of size 1: for 16
    // channels, [16] and [1,1,16] are accepted, while one slope per pixel, such as [32,32,16], is
    // not.
    bool per_channel = graph_.tensors[alpha].constant && !as.empty() && as.size() <= 4 && as.back() == shape(in)[3];
    for (size_t i = 0; per_channel && i + 1 < as.size(); ++i) per_channel = as[i] == 1;
    if (!per_channel) fail(where + ": slopes " + shape_text(as) + " must be a constant with one value per channel");
    op.inputs = {in, alpha};
    finish(std::move(op), out);
  }

  void read_mean(const fb::Operator& src, const std::string& where) {
    Op op = make_op(OpKind::kMean);
    const int in = float_input(src, 0, where);
    // A copy, because the list is sorted next and the stored constant must stay as it is. Sorting
    // makes 2,1 equal to 1,2. Negative axes are not translated, so they are refused along with
    // every other choice.
    std::vector<int32_t> axes = int_constant(src, 1, where);
    const int out = new_output(src, where);
    expect_rank4(in, where);
    std::sort(axes.begin(), axes.end());
    if (axes != std::vector<int32_t>{1, 2}) fail(where + ": only the mean over the two spatial axes is supported");
    const auto& is = shape(in);
    // The averaged axes stay in the shape with size 1; an output of [N, C] is not accepted.
    expect_shape(out, {is[0], 1, 1, is[3]}, where);
    op.inputs = {in};
    finish(std::move(op), out);
  }

  void read_binary(const fb::Operator& src, bool add, const std::string& where) {
    Op op = make_op(add ? OpKind::kAdd : OpKind::kMul);
    const int a = float_input(src, 0, where), b = float_input(src, 1, where);
    const int out = new_output(src, where);
    // The options are optional here, unlike for the convolutions: without them no activation is
    // fused and the default limits remain.
    if (add) {
      if (const auto* o = src.builtin_options_as_AddOptions()) set_activation(op, o->fused_activation_function(), where);
    } else {
      if (const auto* o = src.builtin_options_as_MulOptions()) set_activation(op, o->fused_activation_function(), where);
    }
    // Broadcast as numpy does: align the trailing dimensions; each pair must
    // be equal or one of them 1.
    const auto& as = shape(a);
    const auto& bs = shape(b);
    const size_t rank = std::max(as.size(), bs.size());
    std::vector<int32_t> want(rank);
    for (size_t i = 0; i < rank; ++i) {
      // The shorter shape is treated as if it had leading ones. For [1,32,32,16] and [16], the
      // first three axes compare against 1 and the last compares 16 with 16, giving [1,32,32,16].
      // As sizes are at least 1, the larger of a fitting pair is the result.
      const int32_t da = i < rank - as.size() ? 1 : as[i - (rank - as.size())];
      const int32_t db = i < rank - bs.size() ? 1 : bs[i - (rank - bs.size())];
      if (da != db && da != 1 && db != 1) fail(where + ": shapes " + shape_text(as) + " and " + shape_text(bs) + " do not broadcast");
      want[i] = std::max(da, db);
    }
    expect_shape(out, want, where);
    op.inputs = {a, b};
    finish(std::move(op), out);
  }

  void read_unary(const fb::Operator& src, OpKind kind, const std::string& where) {
    Op op = make_op(kind);
    const int in = float_input(src, 0, where);
    const int out = new_output(src, where);
    expect_shape(out, shape(in), where);
    // RELU and RELU6 are recorded as limits in the same fields that a fused activation uses. The
    // other unary kinds keep the default limits, and their function is known from the kind alone.
    if (kind == OpKind::kRelu) op.out_min = 0.0f;
    if (kind == OpKind::kRelu6) {
      op.out_min = 0.0f;
      op.out_max = 6.0f;
    }
    op.inputs = {in};
    finish(std::move(op), out);
  }

  void read_resize(const fb::Operator& src, const std::string& where) {
    Op op = make_op(OpKind::kResizeBilinear);
    const int in = float_input(src, 0, where);
    const std::vector<int32_t>& size = int_constant(src, 1, where);
    const int out = new_output(src, where);
    expect_rank4(in, where);
    // The size holds height, then width. It is checked against the output shape below, so the
    // constant and the output tensor cannot disagree about the scaling.
    if (size.size() != 2 || size[0] <= 0 || size[1] <= 0) fail(where + ": size must be two positive values");
    const auto& is = shape(in);
    expect_shape(out, {is[0], size[0], size[1], is[3]}, where);
    if (const auto* o = src.builtin_options_as_ResizeBilinearOptions()) {
      op.align_corners = o->align_corners();
      op.half_pixel_centers = o->half_pixel_centers();
    }
    // The two flags are different ways to map output positions to input positions, so at most one
    // of them can hold. Without options both keep the defaults of Op.
    if (op.align_corners && op.half_pixel_centers) fail(where + ": align_corners and half_pixel_centers together");
    op.inputs = {in};
    finish(std::move(op), out);
  }

  // Stores begin and end in resolved form, so whoever runs the operator needs no masks or negative
  // positions. On an axis of length 10, begin -3 with the end masked and stride 2 gives b = 7, e =
  // 10 and (3 + 2 - 1) / 2 = 2 elements, at positions 7 and 9.
  void read_strided_slice(const fb::Operator& src, const std::string& where) {
    const auto* o = src.builtin_options_as_StridedSliceOptions();
    Op op = make_op(OpKind::kStridedSlice);
    const int in = float_input(src, 0, where);
    const std::vector<int32_t>& begin = int_constant(src, 1, where);
    const std::vector<int32_t>& end = int_constant(src, 2, where);
    const std::vector<int32_t>& strides = int_constant(src, 3, where);
    const int out = new_output(src, where);
    const auto& is = shape(in);
    const size_t rank = is.size();
    if (begin.size() != rank || end.size() != rank || strides.size() != rank) {
      fail(where + ": begin, end and strides must hold one value for each input axis");
    }
    const int32_t begin_mask = o ? o->begin_mask() : 0, end_mask = o ? o->end_mask() : 0;
    if (o && (o->ellipsis_mask() || o->new_axis_mask() || o->shrink_axis_mask() || o->offset())) {
      fail(where + ": ellipsis, new-axis, shrink-axis and offset slices are not supported");
    }
    std::vector<int32_t> want(rank);
    for (size_t i = 0; i < rank; ++i) {
      if (strides[i] < 1) fail(where + ": only positive strides are supported");
      // Negative positions count from the end; both ends are clamped to the axis.
      auto resolve = [&](int32_t v, bool masked, int32_t whole) {
        // A set mask bit means the given value is ignored and the slice runs from the start, or to
        // the end, of the axis. Bit i belongs to axis i.
        if (masked) return whole;
        const int64_t p = v < 0 ? int64_t{v} + is[i] : int64_t{v};
        return static_cast<int32_t>(std::clamp<int64_t>(p, 0, is[i]));
      };
      const int32_t b = resolve(begin[i], (begin_mask >> i) & 1, 0);
      const int32_t e = resolve(end[i], (end_mask >> i) & 1, is[i]);
      // Dimensions of 0 are not allowed in any tensor, so an empty slice could never match an
      // output shape; failing here names the axis.
      if (e <= b) fail(where + ": empty slice along axis " + std::to_string(i));
      op.slice_begin.push_back(b);
      op.slice_end.push_back(e);
      op.slice_stride.push_back(strides[i]);
      want[i] = (e - b + strides[i] - 1) / strides[i];
    }
    expect_shape(out, want, where);
    op.inputs = {in};
    finish(std::move(op), out);
  }

  // The custom options of our own operators: a flexbuffer map.
  flexbuffers::Map custom_map(const fb::Operator& src, const std::string& where) {
    const auto* custom = src.custom_options();
    if (!custom || custom->size() == 0) fail(where + ": missing custom options");
    if (!flexbuffers::VerifyBuffer(custom->data(), custom->size())) fail(where + ": malformed custom options");
    const flexbuffers::Reference root = flexbuffers::GetRoot(custom->data(), custom->size());
    if (!root.IsMap()) fail(where + ": custom options are not a map");
    return root.AsMap();
  }

  // The option is required: a missing key yields a null reference, which fails the type test. Both
  // limits are inclusive, and the range is tested in 64 bits before narrowing, so a huge value
  // cannot wrap into the range.
  static int int_option(const flexbuffers::Map& map, const char* key, int low, int high, const std::string& where) {
    const flexbuffers::Reference v = map[key];
    if (!v.IsInt() && !v.IsUInt()) fail(where + ": option '" + key + "' is missing or not an integer");
    const int64_t n = v.AsInt64();
    if (n < low || n > high) fail(where + ": option '" + key + "' is " + std::to_string(n) + ", outside " +
                                  std::to_string(low) + ".." + std::to_string(high));
    return static_cast<int>(n);
  }

  // A missing option takes the fallback, but one that is present with a wrong type is an error.
  // Integers count as numbers, so a scale written as 1 works. NaN, infinities and magnitudes above
  // 1e6 are refused.
  static float float_option(const flexbuffers::Map& map, const char* key, float fallback, const std::string& where) {
    const flexbuffers::Reference v = map[key];
    if (v.IsNull()) return fallback;
    if (!v.IsNumeric()) fail(where + ": option '" + key + "' is not a number");
    const double d = v.AsDouble();
    if (!std::isfinite(d) || std::fabs(d) > 1e6) fail(where + ": option '" + key + "' is not a usable number");
    return static_cast<float>(d);
  }

  // The last two axes must be 4 and the total 16, which forces any leading axes to 1: [4,4] and
  // [1,4,4] pass, [2,4,4] does not.
  void expect_matrix(int idx, const std::string& where) const {
    const auto& ms = shape(idx);
    if (ms.size() < 2 || ms[ms.size() - 1] != 4 || ms[ms.size() - 2] != 4 || graph_.tensors[idx].elements() != 16) {
      fail(where + ": tensor '" + graph_.tensors[idx].name + "' must be one 4x4 matrix");
    }
  }

  void read_landmarks_to_matrix(const fb::Operator& src, const std::string& where) {
    Op op = make_op(OpKind::kLandmarksToTransformMatrix);
    const int in = float_input(src, 0, where);
    const int out = new_output(src, where);
    const auto& is = shape(in);
    if (is.size() != 3 || is[0] != 1 || (is[2] != 2 && is[2] != 3)) {
      fail(where + ": landmarks " + shape_text(is) + " must be [1, N, 2 or 3]");
    }
    expect_matrix(out, where);
    const flexbuffers::Map map = custom_map(src, where);
    // The number of points bounds every index read below. It is at least 1, so the range 0 to n -
    // 1 is never empty.
    const int n = is[1];
    op.rotation_left = int_option(map, "left_rotation_idx", 0, n - 1, where);
    op.rotation_right = int_option(map, "right_rotation_idx", 0, n - 1, where);
    op.crop_w = int_option(map, "output_width", 1, kMaxCropSide, where);
    op.crop_h = int_option(map, "output_height", 1, kMaxCropSide, where);
    op.scale_x = float_option(map, "scale_x", 1.0f, where);
    op.scale_y = float_option(map, "scale_y", 1.0f, where);
    op.target_rotation = float_option(map, "target_rotation_radians", 0.0f, where);
    const flexbuffers::Reference subset = map["subset_idxs"];
    if (!subset.IsVector() && !subset.IsTypedVector()) fail(where + ": option 'subset_idxs' is missing");
    std::vector<flexbuffers::Reference> items;
    // Flexbuffers encode a list either with one common element type or with a type for each
    // element, and each form has its own accessor. AsVector on a typed list would give an empty
    // vector, so the two are told apart and gathered into one list for the checks.
    if (subset.IsTypedVector()) {
      const flexbuffers::TypedVector v = subset.AsTypedVector();
      for (size_t k = 0; k < v.size(); ++k) items.push_back(v[k]);
    } else {
      const flexbuffers::Vector v = subset.AsVector();
      for (size_t k = 0; k < v.size(); ++k) items.push_back(v[k]);
    }
    // The subset needs at least one point and at most n. Repeated indices are kept as they are.
    if (items.empty() || items.size() > static_cast<size_t>(n)) fail(where + ": option 'subset_idxs' has a bad length");
    for (const flexbuffers::Reference& item : items) {
      if (!item.IsInt() && !item.IsUInt()) fail(where + ": option 'subset_idxs' holds a non-integer");
      const int64_t idx = item.AsInt64();
      if (idx < 0 || idx >= n) fail(where + ": option 'subset_idxs' names point " + std::to_string(idx) + " of " + std::to_string(n));
      op.subset.push_back(static_cast<int32_t>(idx));
    }
    op.inputs = {in};
    finish(std::move(op), out);
  }

  void read_transform_tensor(const fb::Operator& src, const std::string& where) {
    Op op = make_op(OpKind::kTransformTensorBilinear);
    const int in = float_input(src, 0, where), matrix = float_input(src, 1, where);
    const int out = new_output(src, where);
    expect_rank4(in, where);
    expect_matrix(matrix, where);
    const auto& is = shape(in);
    if (is[0] != 1) fail(where + ": only a batch of one is supported");
    const flexbuffers::Map map = custom_map(src, where);
    op.crop_w = int_option(map, "output_width", 1, kMaxCropSide, where);
    op.crop_h = int_option(map, "output_height", 1, kMaxCropSide, where);
    // The crop size is stated twice, in the options and in the output tensor, and both must agree.
    // Height precedes width in the shape, so output_width 256 and output_height 128 require
    // [1,128,256,C].
    expect_shape(out, {1, op.crop_h, op.crop_w, is[3]}, where);
    op.inputs = {in, matrix};
    finish(std::move(op), out);
  }

  // Needs no custom options: the matrix carries the whole transform, and the points keep their
  // count and number of coordinates. The matrix may be a constant or the result of an earlier
  // operator.
  void read_transform_landmarks(const fb::Operator& src, const std::string& where) {
    Op op = make_op(OpKind::kTransformLandmarks);
    const int in = float_input(src, 0, where), matrix = float_input(src, 1, where);
    const int out = new_output(src, where);
    const auto& is = shape(in);
    if (is.size() != 3 || is[0] != 1 || (is[2] != 2 && is[2] != 3)) {
      fail(where + ": landmarks " + shape_text(is) + " must be [1, N, 2 or 3]");
    }
    expect_matrix(matrix, where);
    expect_shape(out, is, where);
    op.inputs = {in, matrix};
    finish(std::move(op), out);
  }

  // Returns -1 when the third input is left out or marked absent with a negative index. A bias
  // that is present but not constant is an error, not a missing bias.
  int optional_bias(const fb::Operator& src, const std::string& where) {
    if (!src.inputs() || src.inputs()->size() < 3 || src.inputs()->Get(2) < 0) return -1;
    const int bias = float_input(src, 2, where);
    if (!graph_.tensors[bias].constant) fail(where + ": bias must be constant");
    return bias;
  }

  // Fills the op's window and padding and out_h_/out_w_ for an NHWC input.
  void spatial(Op& op, fb::Padding padding, const std::vector<int32_t>& is, int kh, int kw, int sh, int sw, int dh,
               int dw, const std::string& where) {
    // The upper bounds keep the arithmetic small: the widest dilated kernel is 1023 * 64 + 1 =
    // 65473 positions. The lower bounds rule out a division by zero in window.
    if (kh < 1 || kw < 1 || sh < 1 || sw < 1 || dh < 1 || dw < 1 || kh > 1024 || kw > 1024 || sh > 1024 ||
        sw > 1024 || dh > 64 || dw > 64) {
      fail(where + ": bad window, stride or dilation");
    }
    if (padding != fb::Padding::SAME && padding != fb::Padding::VALID) fail(where + ": unknown padding");
    const Window h = window(padding, is[1], kh, sh, dh);
    const Window w = window(padding, is[2], kw, sw, dw);
    // Only VALID padding can end up here, when the dilated kernel is larger than the input. SAME
    // gives at least 1 for any input of positive size.
    if (h.out < 1 || w.out < 1) fail(where + ": window larger than the input");
    op.kernel_h = kh;
    op.kernel_w = kw;
    op.stride_h = sh;
    op.stride_w = sw;
    op.dilation_h = dh;
    op.dilation_w = dw;
    op.pad_top = h.pad_before;
    op.pad_bottom = h.pad_after;
    op.pad_left = w.pad_before;
    op.pad_right = w.pad_after;
    out_h_ = h.out;
    out_w_ = w.out;
  }

  // Not owned. model_, sg_ and const_fp16_ all point into these bytes, so they must outlive the
  // load; the values that reach the graph are copied or converted.
  std::span<const uint8_t> file_;
  const fb::Model* model_ = nullptr;
  const fb::SubGraph* sg_ = nullptr;
  Graph graph_;
  // One type per tensor, kept beside the graph because it matters only for the checks made while
  // loading.
  std::vector<fb::TensorType> types_;
  // One entry per tensor, null unless the tensor is a float16 constant. A non-null entry is
  // therefore the test for whether DEQUANTIZE may fold it.
  std::vector<const flatbuffers::Vector<uint8_t>*> const_fp16_;
  // Values of the int32 constants by tensor index. Tensors of other types have no entry, which is
  // how int_constant recognises a wrong input.
  std::map<int, std::vector<int32_t>> ints_;
  // True for the model input and for each tensor written by an operator already read. Constants
  // stay false and are recognised by their own flag.
  std::vector<bool> produced_;
  // Second result of spatial, valid until its next call.
  int out_h_ = 0, out_w_ = 0;
};

}  // namespace

// An empty product is 1, so a scalar has one element. For tensors from the loader the product is
// at most kMaxElements.
size_t Tensor::elements() const {
  size_t n = 1;
  for (int32_t d : shape) n *= static_cast<size_t>(d);
  return n;
}

// Builtin kinds give the TensorFlow Lite names and custom kinds the custom codes found in the
// model. The switch has no default, so a compiler that warns about unhandled enumerators can point
// out a new kind; a value outside the enum gives a question mark.
const char* op_kind_name(OpKind kind) {
  switch (kind) {
    case OpKind::kConv2D: return "CONV_2D";
    case OpKind::kDepthwiseConv2D: return "DEPTHWISE_CONV_2D";
    case OpKind::kTransposeConv2DBias: return kTransposeConvCustomCode;
    case OpKind::kAveragePool2D: return "AVERAGE_POOL_2D";
    case OpKind::kMean: return "MEAN";
    case OpKind::kAdd: return "ADD";
    case OpKind::kMul: return "MUL";
    case OpKind::kHardSwish: return "HARD_SWISH";
    case OpKind::kRelu: return "RELU";
    case OpKind::kRelu6: return "RELU6";
    case OpKind::kLogistic: return "LOGISTIC";
    case OpKind::kResizeBilinear: return "RESIZE_BILINEAR";
    case OpKind::kMaxPool2D: return "MAX_POOL_2D";
    case OpKind::kPad: return "PAD";
    case OpKind::kReshape: return "RESHAPE";
    case OpKind::kPrelu: return "PRELU";
    case OpKind::kConcatenation: return "CONCATENATION";
    case OpKind::kStridedSlice: return "STRIDED_SLICE";
    case OpKind::kLandmarksToTransformMatrix: return kLandmarksToMatrixCode;
    case OpKind::kTransformTensorBilinear: return kTransformTensorCode;
    case OpKind::kTransformLandmarks: return kTransformLandmarksCode;
  }
  return "?";
}

// Not the same as being a custom operator in the file: STRIDED_SLICE is a builtin and counts here,
// while the transposed convolution with bias is custom and does not.
bool is_own_op(OpKind kind) {
  return kind == OpKind::kStridedSlice || kind == OpKind::kLandmarksToTransformMatrix ||
         kind == OpKind::kTransformTensorBilinear || kind == OpKind::kTransformLandmarks;
}

// Works for any number, so messages can name operators that the table does not cover: 150 becomes
// BUILTIN_150, and negative codes get the same form.
std::string builtin_operator_name(int32_t code) {
  if (code >= 0 && static_cast<size_t>(code) < kBuiltinNames.size()) return kBuiltinNames[code];
  return "BUILTIN_" + std::to_string(code);
}

// The loader is a temporary, so its pointers into the file vanish with it. The bytes need to stay
// alive only for the duration of this call.
Graph load_graph(std::span<const uint8_t> file) { return Loader(file).load(); }

}  // namespace zrk::tflite
