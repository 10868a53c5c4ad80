// Runs a loaded Graph with plain loops: every operator written out as the
// arithmetic it stands for, on one thread, with no packing, tiling or vector
// code. It is the baseline that the XNNPACK executor is measured against (the
// same model, the same operators, the simplest code), and a second opinion on
// what an operator computes. Far too slow for the engine itself.
//
// Same interface and buffer rules as XnnExecutor. One thread at a time.
#ifndef HOSTLIBS_ZRK_TESTING_PLAIN_EXECUTOR_H_
#define HOSTLIBS_ZRK_TESTING_PLAIN_EXECUTOR_H_

#include <cstddef>
#include <vector>

#include "hostlibs/zrk/tflite/graph.h"

namespace zrk::tflite {

class PlainExecutor {
 public:
  // Keeps a copy of the graph; throws ModelError for a graph whose output is
  // its input.
  explicit PlainExecutor(const Graph& graph);

  float* input() { return values_[graph_.input].data(); }
  size_t input_size() const { return values_[graph_.input].size(); }
  size_t outputs() const { return graph_.outputs.size(); }
  const float* output(size_t k = 0) const { return values_[graph_.outputs.at(k)].data(); }
  size_t output_size(size_t k = 0) const { return values_[graph_.outputs.at(k)].size(); }

  void run();

 private:
  void run_op(const Op& op);

  Graph graph_;
  std::vector<std::vector<float>> values_;  // per tensor; constants hold their data
};

}  // namespace zrk::tflite

#endif  // HOSTLIBS_ZRK_TESTING_PLAIN_EXECUTOR_H_
