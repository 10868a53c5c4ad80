// Internal: replaces every subgraph node of a configuration by its nodes.
#ifndef DEPS_MEDIAPIPE_FRAMEWORK_TOOL_SUBGRAPH_EXPANSION_H_
#define DEPS_MEDIAPIPE_FRAMEWORK_TOOL_SUBGRAPH_EXPANSION_H_

#include "absl/status/status.h"

namespace mediapipe {
class CalculatorGraphConfig;
namespace tool {
absl::Status ExpandSubgraphs(CalculatorGraphConfig* config);
}  // namespace tool
}  // namespace mediapipe

#endif  // DEPS_MEDIAPIPE_FRAMEWORK_TOOL_SUBGRAPH_EXPANSION_H_
