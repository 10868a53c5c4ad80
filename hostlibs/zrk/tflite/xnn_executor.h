// Runs a loaded Graph on the CPU through XNNPACK's subgraph runtime.
//
// The executor owns the model's input and output buffers (NHWC floats, the
// shapes of Graph::input and Graph::outputs); `run` reads the one and fills
// the others. Operators XNNPACK lacks (see is_own_op) run in our own code
// between XNNPACK parts, each part reading and writing buffers of ours for
// the tensors that cross between them. The executor keeps its own copy of
// the graph's operators and constants, so the Graph may go away after
// construction.
//
// Thread rules: one thread at a time per executor. With `threads` above 1 the
// executor owns a pool of that many workers that `run` fans out to.
#ifndef HOSTLIBS_ZRK_TFLITE_XNN_EXECUTOR_H_
#define HOSTLIBS_ZRK_TFLITE_XNN_EXECUTOR_H_

#include <cstddef>
#include <vector>

#include "hostlibs/zrk/tflite/graph.h"

struct xnn_runtime;
struct pthreadpool;

namespace zrk::tflite {

class XnnExecutor {
 public:
  // Throws ModelError when XNNPACK refuses an operator or cannot start.
  XnnExecutor(const Graph& graph, size_t threads);
  ~XnnExecutor();
  XnnExecutor(const XnnExecutor&) = delete;
  XnnExecutor& operator=(const XnnExecutor&) = delete;

  float* input() { return buffers_[graph_.input].data(); }
  size_t input_size() const { return graph_.tensors[graph_.input].elements(); }
  // Output k of the model (0: the first).
  size_t outputs() const { return graph_.outputs.size(); }
  const float* output(size_t k = 0) const { return buffers_[graph_.outputs.at(k)].data(); }
  size_t output_size(size_t k = 0) const { return graph_.tensors[graph_.outputs.at(k)].elements(); }

  void run();

 private:
  struct Step {
    xnn_runtime* runtime = nullptr;  // an XNNPACK part, or
    size_t own_op = 0;               // the operator our own code runs
  };

  Graph graph_;
  // Per tensor: our buffer for it (empty when it lives inside one XNNPACK
  // part only), with the slack XNNPACK may read past the end.
  std::vector<std::vector<float>> buffers_;
  std::vector<Step> steps_;
  // Padded copies of the model's constants; XNNPACK points into them.
  std::vector<std::vector<float>> constants_;
  pthreadpool* pool_ = nullptr;
};

}  // namespace zrk::tflite

#endif  // HOSTLIBS_ZRK_TFLITE_XNN_EXECUTOR_H_
