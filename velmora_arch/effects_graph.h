// The processor's effects graph: the main graph, embedded as text and parsed
// by GraphContainer::Initialize, and the four subgraphs it names, which
// register themselves under their class names when this code is linked.
// The texts are the files in graphs/ (effects_graph.pbtxt and one
// <subgraph>.pbtxt per subgraph), compiled into the program at build time.
//
// Each subgraph keeps its configuration in the program as a serialized
// CalculatorGraphConfig and parses it afresh on every GetConfig, so every
// expansion gets its own copy.
#ifndef VELMORA_ARCH_EFFECTS_GRAPH_H_
#define VELMORA_ARCH_EFFECTS_GRAPH_H_

#include <string>
#include <string_view>

#include "absl/status/statusor.h"
#include "deps/mediapipe/framework/calculator.pb.h"
#include "deps/mediapipe/framework/subgraph.h"

namespace velmora {

// The main graph as text-format CalculatorGraphConfig.
std::string_view effects_graph_text();

}  // namespace velmora

namespace mediapipe {

// Parses a serialized subgraph configuration; an internal error "Could not
// parse subgraph." when the bytes do not parse.
absl::StatusOr<CalculatorGraphConfig> ParseSubgraphConfig(std::string_view serialized);

// The serialized configurations behind the subgraphs (built once, on first
// use, from the text kept beside them).
const std::string& EffectsStreamSubgraphConfig();
const std::string& VelmoraBusinessLogicSubgraphConfig();
const std::string& VelmoraCompositorSubgraphConfig();
const std::string& VelmoraInferenceSubgraphConfig();

class EffectsStreamSubgraph : public Subgraph {
 public:
  absl::StatusOr<CalculatorGraphConfig> GetConfig(const SubgraphOptions& options) override;
};

class VelmoraBusinessLogicSubgraph : public Subgraph {
 public:
  absl::StatusOr<CalculatorGraphConfig> GetConfig(const SubgraphOptions& options) override;
};

class VelmoraCompositorSubgraph : public Subgraph {
 public:
  absl::StatusOr<CalculatorGraphConfig> GetConfig(const SubgraphOptions& options) override;
};

class VelmoraInferenceSubgraph : public Subgraph {
 public:
  absl::StatusOr<CalculatorGraphConfig> GetConfig(const SubgraphOptions& options) override;
};

}  // namespace mediapipe

#endif  // VELMORA_ARCH_EFFECTS_GRAPH_H_
