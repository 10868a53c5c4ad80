// The operators the engine runs in its own code, between XNNPACK parts: the
// strided slice and the three operators of the face-landmark model that crop
// its feature maps about groups of landmarks.
//
// A crop matrix is 4x4, row after row; it takes a crop's point (x, y, z, 1),
// in crop pixels with pixel i covering [i, i + 1), to the source's point in
// the same units. Only its first two rows move x and y.
#ifndef HOSTLIBS_ZRK_TFLITE_OWN_OPS_H_
#define HOSTLIBS_ZRK_TFLITE_OWN_OPS_H_

#include <vector>

#include "hostlibs/zrk/tflite/graph.h"

namespace zrk::tflite {

// Runs one operator for which is_own_op(op.kind) holds. `inputs` point at
// the values of op.inputs (each of its tensor's elements), `output` at room
// for the output tensor's.
void run_own_op(const Graph& graph, const Op& op, const std::vector<const float*>& inputs, float* output);

}  // namespace zrk::tflite

#endif  // HOSTLIBS_ZRK_TFLITE_OWN_OPS_H_
