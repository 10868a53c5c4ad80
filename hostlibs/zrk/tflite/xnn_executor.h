// Runs a loaded Graph on the CPU through XNNPACK's subgraph runtime.
//
// The executor owns the model's input and output buffers (NHWC floats, the
// shapes of Graph::input and Graph::output); `run` reads the one and fills
// the other. The executor keeps its own copies of the constants, so the Graph
// may go away after construction.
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

  float* input() { return input_.data(); }
  size_t input_size() const { return input_.size(); }
  const float* output() const { return output_.data(); }
  size_t output_size() const { return output_.size(); }

  void run();

 private:
  std::vector<float> input_;
  std::vector<float> output_;
  // Padded copies of the model's constants; XNNPACK points into them.
  std::vector<std::vector<float>> constants_;
  pthreadpool* pool_ = nullptr;
  xnn_runtime* runtime_ = nullptr;
};

}  // namespace zrk::tflite

#endif  // HOSTLIBS_ZRK_TFLITE_XNN_EXECUTOR_H_
