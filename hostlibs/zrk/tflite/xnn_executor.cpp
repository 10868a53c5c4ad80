/*
 * Turns a loaded graph into a list of steps and runs them in order. The constructor cuts the
 * operators into runs for XNNPACK and single operators of our own, gives a buffer to each tensor
 * that has to be visible outside one XNNPACK run, and lets Builder translate each run into a
 * subgraph. Each runtime is tied once to the addresses of its buffers, so those must not be
 * reallocated afterwards. run() then walks the steps, and data passes from one to the next through
 * buffers_.
 */
#include "hostlibs/zrk/tflite/xnn_executor.h"

#include "hostlibs/zrk/tflite/own_ops.h"

#include <pthreadpool.h>
#include <xnnpack.h>

#include <limits>
#include <memory>
#include <string>

namespace zrk::tflite {
namespace {

// XNNPACK kernels may read up to XNN_EXTRA_BYTES past the end of any tensor
// they are given (inputs and static data alike).
constexpr size_t kExtraFloats = (XNN_EXTRA_BYTES + sizeof(float) - 1) / sizeof(float);

// `what` completes the sentence, so callers pass either a thing ("tensor 'x'") or a phrase
// starting with "to".
void check(xnn_status status, const std::string& what) {
  if (status != xnn_status_success) {
    throw ModelError("XNNPACK refused " + what + " (status " + std::to_string(static_cast<int>(status)) + ")");
  }
}

// The static runs xnn_initialize once, even with several threads; later calls check the stored
// status again, so a failed start is reported for each executor. It has to come before other
// XNNPACK calls.
void initialize_once() {
  static const xnn_status status = xnn_initialize(nullptr);
  check(status, "to initialise on this CPU");
}

// Lets a unique_ptr own the subgraph, so it is freed when a definition throws halfway.
struct SubgraphDeleter {
  void operator()(xnn_subgraph* s) const { xnn_delete_subgraph(s); }
};

// One external value of a part: a model tensor read from or written to the
// executor's buffer for it.
struct External {
  // The id XNNPACK sees is the position in the externals list, not this tensor index.
  int tensor = -1;
  bool output = false;
};

// Builds the XNNPACK subgraph of one run of operators (`first` to `last`,
// exclusive) whose tensors in `externals` come from or go to our buffers.
class Builder {
 public:
  // Records the position of each external as its id, then defines all of them before any node is
  // added. `constants` must outlive the runtime made from this subgraph, because the subgraph
  // points into it.
  Builder(const Graph& graph, std::vector<std::vector<float>>& constants, const std::vector<External>& externals)
      : graph_(graph), constants_(constants), ids_(graph.tensors.size(), XNN_INVALID_VALUE_ID),
        external_(graph.tensors.size(), -1), output_(graph.tensors.size(), false) {
    for (size_t k = 0; k < externals.size(); ++k) {
      external_[externals[k].tensor] = static_cast<int>(k);
      output_[externals[k].tensor] = externals[k].output;
    }
    xnn_subgraph_t s = nullptr;
    // Reserves ids 0 to externals.size() - 1 for the externals: with three of them, internal
    // values start at 3.
    check(xnn_create_subgraph(static_cast<uint32_t>(externals.size()), 0, &s), "to create a subgraph");
    subgraph_.reset(s);
    for (const External& e : externals) value(e.tensor);
  }

  // Adds the operators in graph order, so each value's writer comes before its readers. The caller
  // owns the result; the builder holds no subgraph afterwards and cannot be used again.
  xnn_subgraph_t build(size_t first, size_t last) {
    for (size_t i = first; i < last; ++i) define(graph_.ops[i], i);
    return subgraph_.release();
  }

 private:
  // Defines a model tensor on first use and returns the cached id later, which is what links the
  // node writing a tensor to the nodes reading it. An absent bias (-1) becomes the invalid id,
  // which XNNPACK takes as no bias.
  uint32_t value(int index) {
    if (index < 0) return XNN_INVALID_VALUE_ID;
    if (ids_[index] != XNN_INVALID_VALUE_ID) return ids_[index];
    const Tensor& t = graph_.tensors[index];
    std::vector<size_t> dims(t.shape.begin(), t.shape.end());
    const void* data = nullptr;
    uint32_t external = XNN_INVALID_VALUE_ID, flags = 0;
    if (t.constant) {
      // XNNPACK keeps the pointer instead of copying static data, so the values live in
      // constants_, with spare floats at the end for over-reads. When the outer vector grows, the
      // inner ones are moved and their data stays at the same address.
      auto& copy = constants_.emplace_back(t.data.size() + kExtraFloats, 0.0f);
      std::copy(t.data.begin(), t.data.end(), copy.begin());
      data = copy.data();
    } else if (external_[index] >= 0) {
      // A tensor that is neither constant nor external gets no id or flag here and stays in memory
      // that XNNPACK manages.
      external = static_cast<uint32_t>(external_[index]);
      flags = output_[index] ? XNN_VALUE_FLAG_EXTERNAL_OUTPUT : XNN_VALUE_FLAG_EXTERNAL_INPUT;
    }
    uint32_t id = XNN_INVALID_VALUE_ID;
    check(xnn_define_tensor_value(subgraph_.get(), xnn_datatype_fp32, dims.size(), dims.data(), data, external, flags,
                                  &id),
          "tensor '" + t.name + "'");
    ids_[index] = id;
    return id;
  }

  // XNNPACK takes PReLU slopes as one axis of channels; the model's slopes
  // may carry outer axes of 1.
  uint32_t slope_value(int index) {
    // Slopes of shape [1, 1, 16] are defined with dims {16}. The id is not stored in ids_, so
    // operators sharing slopes each get a copy.
    const Tensor& t = graph_.tensors[index];
    auto& copy = constants_.emplace_back(t.data.size() + kExtraFloats, 0.0f);
    std::copy(t.data.begin(), t.data.end(), copy.begin());
    const size_t dims[1] = {t.data.size()};
    uint32_t id = XNN_INVALID_VALUE_ID;
    check(xnn_define_tensor_value(subgraph_.get(), xnn_datatype_fp32, 1, dims, copy.data(), XNN_INVALID_VALUE_ID, 0,
                                  &id),
          "slopes '" + t.name + "'");
    return id;
  }

  // A value of the subgraph only: no tensor of the model holds it.
  uint32_t internal_value(const std::vector<int32_t>& shape) {
    const std::vector<size_t> dims(shape.begin(), shape.end());
    uint32_t id = XNN_INVALID_VALUE_ID;
    check(xnn_define_tensor_value(subgraph_.get(), xnn_datatype_fp32, dims.size(), dims.data(), nullptr,
                                  XNN_INVALID_VALUE_ID, 0, &id),
          "an intermediate tensor");
    return id;
  }

  // This XNNPACK has no concatenation node: each input is padded with zeros
  // to the output's shape at its place along the axis, and the padded inputs
  // are summed. Adding zeros changes no value.
  void define_concatenation(const Op& op, uint32_t out, const std::string& what) {
    xnn_subgraph_t s = subgraph_.get();
    const auto& os = graph_.tensors[op.output].shape;
    const float lowest = -std::numeric_limits<float>::infinity(), highest = std::numeric_limits<float>::infinity();
    uint32_t sum = XNN_INVALID_VALUE_ID;
    size_t offset = 0;
    for (size_t k = 0; k < op.inputs.size(); ++k) {
      const auto& ks = graph_.tensors[op.inputs[k]].shape;
      std::vector<size_t> before(os.size(), 0), after(os.size(), 0);
      before[op.axis] = offset;
      // Joining 3 and 5 channels into 8: the first input gets 0 before and 5 after, the second 3
      // before and 8 - 3 - 5 = 0 after.
      after[op.axis] = static_cast<size_t>(os[op.axis]) - offset - static_cast<size_t>(ks[op.axis]);
      offset += static_cast<size_t>(ks[op.axis]);
      const bool last = k + 1 == op.inputs.size();
      // False only for a single input with a fused clamp. With more inputs the last addition does
      // the clamping, and a single unclamped input is padded straight into `out`.
      const bool direct = op.inputs.size() > 1 || (op.out_min == lowest && op.out_max == highest);
      const uint32_t padded = last && direct && k == 0 ? out : internal_value(os);
      check(xnn_define_static_constant_pad(s, before.data(), after.data(), 0.0f, value(op.inputs[k]), padded, 0), what);
      if (k == 0) {
        sum = padded;
        if (last && !direct) check(xnn_define_clamp(s, op.out_min, op.out_max, padded, out, 0), what);
        continue;
      }
      const uint32_t next = last ? out : internal_value(os);
      // Only the last addition clamps. Partial sums still hold zeros where later inputs belong,
      // and a bound applied there could change those zeros.
      check(xnn_define_add2(s, last ? op.out_min : lowest, last ? op.out_max : highest, sum, padded, next, 0), what);
      sum = next;
    }
  }

  // Adds the node or nodes of one operator. The output and first input are resolved here for every
  // kind; further inputs are resolved in the cases. `index` serves only the error text.
  void define(const Op& op, size_t index) {
    const std::string what = std::string("operator ") + std::to_string(index) + " (" + op_kind_name(op.kind) + ")";
    xnn_subgraph_t s = subgraph_.get();
    const uint32_t out = value(op.output);
    const uint32_t in = value(op.inputs[0]);
    const auto& is = graph_.tensors[op.inputs[0]].shape;
    xnn_status status = xnn_status_success;
    switch (op.kind) {
      case OpKind::kConv2D: {
        const auto& fs = graph_.tensors[op.inputs[1]].shape;
        // XNNPACK wants padding as top, right, bottom, left, unlike the field order in Op. The
        // filter's first axis is the output channels, and the literal 1 is the group count.
        status = xnn_define_convolution_2d(s, op.pad_top, op.pad_right, op.pad_bottom, op.pad_left, op.kernel_h,
                                           op.kernel_w, op.stride_h, op.stride_w, op.dilation_h, op.dilation_w, 1,
                                           is[3], fs[0], op.out_min, op.out_max, in, value(op.inputs[1]),
                                           value(op.inputs[2]), out, 0);
        break;
      }
      case OpKind::kDepthwiseConv2D:
        // The output has is[3] * depth_multiplier channels: 32 inputs with multiplier 2 give 64.
        status = xnn_define_depthwise_convolution_2d(s, op.pad_top, op.pad_right, op.pad_bottom, op.pad_left,
                                                     op.kernel_h, op.kernel_w, op.stride_h, op.stride_w,
                                                     op.dilation_h, op.dilation_w, op.depth_multiplier, is[3],
                                                     op.out_min, op.out_max, in, value(op.inputs[1]),
                                                     value(op.inputs[2]), out, 0);
        break;
      case OpKind::kTransposeConv2DBias: {
        const auto& fs = graph_.tensors[op.inputs[1]].shape;
        // The adjustment goes between padding and kernel, and dilation is fixed at 1. Eight rows
        // at stride 2 with a one-row kernel and no padding give 2 * 7 + 1 = 15 rows; adjust_h 1
        // makes that 16.
        status = xnn_define_deconvolution_2d(s, op.pad_top, op.pad_right, op.pad_bottom, op.pad_left, op.adjust_h,
                                             op.adjust_w, op.kernel_h, op.kernel_w, op.stride_h, op.stride_w, 1, 1,
                                             1, is[3], fs[0], op.out_min, op.out_max, in, value(op.inputs[1]),
                                             value(op.inputs[2]), out, 0);
        break;
      }
      case OpKind::kAveragePool2D:
        // A window over the whole unpadded input, such as 7x7 on [1, 7, 7, C], has one position,
        // so the strides do not matter. This test comes first, so a 1x1 window on a 1x1 input also
        // ends here.
        if (op.kernel_h == is[1] && op.kernel_w == is[2] && op.pad_top + op.pad_bottom + op.pad_left + op.pad_right == 0) {
          status = xnn_define_global_average_pooling_2d(s, op.out_min, op.out_max, in, out, 0);
        } else if (op.kernel_h == 1 && op.kernel_w == 1 && op.stride_h == 1 && op.stride_w == 1) {
          // A 1x1 window averages nothing.
          status = xnn_define_clamp(s, op.out_min, op.out_max, in, out, 0);
        } else {
          status = xnn_define_average_pooling_2d(s, op.pad_top, op.pad_right, op.pad_bottom, op.pad_left, op.kernel_h,
                                                 op.kernel_w, op.stride_h, op.stride_w, op.out_min, op.out_max, in,
                                                 out, 0);
        }
        break;
      case OpKind::kMean:
        // Averages over both spatial axes, so it needs no window from the operator.
        status = xnn_define_global_average_pooling_2d(s, op.out_min, op.out_max, in, out, 0);
        break;
      case OpKind::kAdd:
        status = xnn_define_add2(s, op.out_min, op.out_max, in, value(op.inputs[1]), out, 0);
        break;
      case OpKind::kMul:
        status = xnn_define_multiply2(s, op.out_min, op.out_max, in, value(op.inputs[1]), out, 0);
        break;
      case OpKind::kHardSwish:
        status = xnn_define_hardswish(s, in, out, 0);
        break;
      case OpKind::kRelu:
      case OpKind::kRelu6:
        // One node serves both kinds, as the bounds in the operator already tell them apart.
        status = xnn_define_clamp(s, op.out_min, op.out_max, in, out, 0);
        break;
      case OpKind::kLogistic:
        status = xnn_define_sigmoid(s, in, out, 0);
        break;
      case OpKind::kResizeBilinear: {
        const auto& os = graph_.tensors[op.output].shape;
        uint32_t flags = 0;  // XNNPACK's default is half-pixel centres
        // align_corners wins over half_pixel_centers. Going from 4 to 8 pixels, output pixel 1
        // samples input position 3/7 with aligned corners, 0.5 in legacy mode and 0.25 with
        // half-pixel centres.
        if (op.align_corners) {
          flags = XNN_FLAG_ALIGN_CORNERS;
        } else if (!op.half_pixel_centers) {
          flags = XNN_FLAG_TENSORFLOW_LEGACY_MODE;
        }
        status = xnn_define_static_resize_bilinear_2d(s, os[1], os[2], in, out, flags);
        break;
      }
      case OpKind::kMaxPool2D: {
        // TensorFlow's SAME windows leave the padding out of the maximum;
        // XNNPACK works that padding out itself under this flag.
        const bool padded = op.pad_top + op.pad_bottom + op.pad_left + op.pad_right > 0;
        // The explicit padding has to stay zero, since XNNPACK rejects it together with the SAME
        // flag.
        status = xnn_define_max_pooling_2d(s, 0, 0, 0, 0, op.kernel_h, op.kernel_w, op.stride_h, op.stride_w, 1, 1,
                                           op.out_min, op.out_max, in, out,
                                           padded ? XNN_FLAG_TENSORFLOW_SAME_PADDING : 0);
        break;
      }
      case OpKind::kPad: {
        // Widened because XNNPACK takes size_t amounts. No length is passed, so both lists need
        // one entry, not negative, for each axis of the input.
        const std::vector<size_t> before(op.pad_before.begin(), op.pad_before.end());
        const std::vector<size_t> after(op.pad_after.begin(), op.pad_after.end());
        status = xnn_define_static_constant_pad(s, before.data(), after.data(), 0.0f, in, out, 0);
        break;
      }
      case OpKind::kReshape: {
        const auto& os = graph_.tensors[op.output].shape;
        const std::vector<size_t> dims(os.begin(), os.end());
        status = xnn_define_static_reshape(s, dims.size(), dims.data(), in, out, 0);
        break;
      }
      case OpKind::kPrelu:
        status = xnn_define_prelu(s, in, slope_value(op.inputs[1]), out, 0);
        break;
      case OpKind::kConcatenation:
        // Checks its own nodes, so status stays at success for the check below.
        define_concatenation(op, out, what);
        break;
      case OpKind::kStridedSlice:
      case OpKind::kLandmarksToTransformMatrix:
      case OpKind::kTransformTensorBilinear:
      case OpKind::kTransformLandmarks:
        // The constructor keeps operators for which is_own_op holds out of the runs given to
        // Builder, so this is reached only if the two disagree.
        throw ModelError(what + " does not run in XNNPACK");
    }
    check(status, what);
  }

  const Graph& graph_;
  std::vector<std::vector<float>>& constants_;
  // Per tensor: its value id in this subgraph, or the invalid id until value() defines it.
  std::vector<uint32_t> ids_;
  std::vector<int> external_;  // per tensor: its external id, or -1
  std::vector<bool> output_;   // per tensor: external output
  std::unique_ptr<xnn_subgraph, SubgraphDeleter> subgraph_;
};

}  // namespace

// Works on a copy of the graph. The order matters: makers and readers are found first, then the
// runs, then all buffers, and only then the runtimes, because whether a tensor has a buffer
// decides if it is external to a run.
XnnExecutor::XnnExecutor(const Graph& graph, size_t threads) : graph_(graph) {
  initialize_once();
  if (graph.input < 0 || graph.outputs.empty()) throw ModelError("model has no input or output");
  for (int out : graph.outputs) {
    if (out == graph.input) throw ModelError("model output is its input");
  }
  const size_t n_ops = graph.ops.size();
  // Where each tensor is made and last read (ops index; the model's outputs
  // are read after the last op).
  std::vector<ptrdiff_t> made(graph.tensors.size(), -1);
  std::vector<std::vector<size_t>> readers(graph.tensors.size());
  for (size_t i = 0; i < n_ops; ++i) {
    // Stays -1 for tensors that no operator makes, such as the model's input and constants.
    made[graph.ops[i].output] = static_cast<ptrdiff_t>(i);
    for (int t : graph.ops[i].inputs) {
      if (t >= 0) readers[t].push_back(i);
    }
  }
  std::vector<bool> is_output(graph.tensors.size(), false);
  for (int out : graph.outputs) is_output[out] = true;

  // Runs of XNNPACK operators, with our own operators between them.
  std::vector<std::pair<size_t, size_t>> runs;
  // Two XNNPACK operators, one of ours and another XNNPACK one give [0, 2), [2, 3) and [3, 4).
  // Each of our own operators is a run by itself, even next to another.
  for (size_t i = 0; i < n_ops;) {
    size_t j = i;
    if (is_own_op(graph.ops[i].kind)) {
      j = i + 1;
    } else {
      while (j < n_ops && !is_own_op(graph.ops[j].kind)) ++j;
    }
    runs.emplace_back(i, j);
    i = j;
  }
  // Returns runs.size() for an operator in no run; `home` below uses the same number for a tensor
  // that nothing makes.
  auto run_of = [&](size_t op) {
    for (size_t r = 0; r < runs.size(); ++r) {
      if (op >= runs[r].first && op < runs[r].second) return r;
    }
    return runs.size();
  };
  // A tensor needs a buffer of ours when it is the model's input or an
  // output, is a constant read by our own code, or passes between runs.
  buffers_.resize(graph.tensors.size());
  // May be called repeatedly for a tensor: only the first call allocates, so the address stays
  // fixed. An empty vector means "no buffer" in the code below.
  auto need_buffer = [&](int t) {
    if (buffers_[t].empty()) buffers_[t].assign(graph.tensors[t].elements() + kExtraFloats, 0.0f);
    if (graph.tensors[t].constant) std::copy(graph.tensors[t].data.begin(), graph.tensors[t].data.end(), buffers_[t].begin());
  };
  need_buffer(graph.input);
  for (int out : graph.outputs) need_buffer(out);
  for (const Op& op : graph.ops) {
    if (is_own_op(op.kind)) need_buffer(op.output);  // written by our code even when nothing reads it
    // XNNPACK gives a value that no node reads and that is no external
    // output no memory, and the node that writes it then fails its
    // assertion on a null output: such an output is written to a buffer of
    // ours that nothing reads.
    if (readers[op.output].empty() && !is_output[op.output]) need_buffer(op.output);
  }
  for (size_t t = 0; t < graph.tensors.size(); ++t) {
    const bool constant = graph.tensors[t].constant;
    const size_t home = made[t] >= 0 ? run_of(static_cast<size_t>(made[t])) : runs.size();
    for (size_t reader : readers[t]) {
      const size_t r = run_of(reader);
      const bool own = is_own_op(graph.ops[reader].kind);
      // A tensor made in run 0 and read in runs 0 and 2 gets a buffer because of run 2. The
      // model's input has no home, so any reader counts as another run. Constants read only by
      // XNNPACK need none, as Builder copies them.
      if (own || (!constant && r != home)) need_buffer(static_cast<int>(t));
    }
  }

  // With 0 or 1 threads the pool stays null, and XNNPACK works on the calling thread.
  if (threads > 1) {
    pool_ = pthreadpool_create(threads);
    if (!pool_) throw ModelError("cannot start " + std::to_string(threads) + " inference threads");
  }
  // The destructor does not run for an object whose constructor throws, so the runtimes and the
  // pool have to be released by hand here.
  try {
    for (const auto& [first, last] : runs) {
      Step step;
      if (is_own_op(graph.ops[first].kind)) {
        // The step's runtime is left unset, which is how run() recognises an operator of ours.
        step.own_op = first;
        steps_.push_back(step);
        continue;
      }
      // The run's externals: non-constant tensors with a buffer that it reads
      // without making them, or makes.
      std::vector<External> externals;
      std::vector<bool> seen(graph.tensors.size(), false);
      for (size_t i = first; i < last; ++i) {
        const Op& op = graph.ops[i];
        for (int t : op.inputs) {
          if (t < 0 || seen[t] || graph.tensors[t].constant || buffers_[t].empty()) continue;
          const ptrdiff_t m = made[t];
          // Made inside this run, so it is no input even though it has a buffer; it was added as
          // an output when its maker was visited.
          if (m >= static_cast<ptrdiff_t>(first) && m < static_cast<ptrdiff_t>(last)) continue;
          seen[t] = true;
          externals.push_back({t, false});
        }
        if (!buffers_[op.output].empty() && !seen[op.output]) {
          seen[op.output] = true;
          externals.push_back({op.output, true});
        }
      }
      Builder builder(graph, constants_, externals);
      // The subgraph is needed only until the runtime exists and is freed at the end of this
      // iteration. The constants it points to stay in constants_.
      std::unique_ptr<xnn_subgraph, SubgraphDeleter> subgraph(builder.build(first, last));
      check(xnn_create_runtime_v2(subgraph.get(), pool_, 0, &step.runtime), "to create the runtime");
      // Stored before the set-up call, so that the handler below finds and deletes this runtime if
      // set-up fails.
      steps_.push_back(step);
      std::vector<xnn_external_value> values;
      for (size_t k = 0; k < externals.size(); ++k) {
        // k is the same id that Builder gave this external, so the list must keep its order
        // between the two uses.
        values.push_back({static_cast<uint32_t>(k), buffers_[externals[k].tensor].data()});
      }
      check(xnn_setup_runtime(step.runtime, values.size(), values.data()), "to set up the runtime");
    }
  } catch (...) {
    for (Step& step : steps_) {
      if (step.runtime) xnn_delete_runtime(step.runtime);
    }
    if (pool_) pthreadpool_destroy(pool_);
    throw;
  }
  // The parts and our buffers hold the constants now.
  for (Tensor& t : graph_.tensors) std::vector<float>().swap(t.data);
}

// Runtimes go before the pool, since they were created with it and refer to it.
XnnExecutor::~XnnExecutor() {
  for (Step& step : steps_) {
    if (step.runtime) xnn_delete_runtime(step.runtime);
  }
  if (pool_) pthreadpool_destroy(pool_);
}

// Expects the model's input values in that tensor's buffer. Calls must not overlap on one
// executor, because they would share all buffers.
void XnnExecutor::run() {
  std::vector<const float*> inputs;
  for (const Step& step : steps_) {
    if (step.runtime) {
      check(xnn_invoke_runtime(step.runtime), "to run the model");
      continue;
    }
    const Op& op = graph_.ops[step.own_op];
    inputs.clear();
    // The constructor gave a buffer to every tensor our operators read or write, constants
    // included. An index of -1 is not handled here, so these operators cannot have absent inputs.
    for (int t : op.inputs) inputs.push_back(buffers_[t].data());
    run_own_op(graph_, op, inputs, buffers_[op.output].data());
  }
}

}  // namespace zrk::tflite
