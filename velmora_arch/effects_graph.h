// The processor's effects graph: the main graph, embedded as text and parsed
// by GraphContainer::Initialize, and the four subgraphs it names. The texts
// are the files in graphs/ (effects_graph.pbtxt and one <subgraph>.pbtxt per
// subgraph), compiled into the program at build time.
//
// The subgraphs (mediapipe::EffectsStreamSubgraph,
// VelmoraBusinessLogicSubgraph, VelmoraCompositorSubgraph and
// VelmoraInferenceSubgraph) are generated from their files by
// parlune_simple_subgraph (velmora_arch/CMakeLists.txt) and register
// themselves under their class names when this code is linked; reach them
// through the subgraph registry. Each keeps its configuration in the program
// in binary form and parses it afresh on every GetConfig, so every expansion
// gets its own copy.
#ifndef VELMORA_ARCH_EFFECTS_GRAPH_H_
#define VELMORA_ARCH_EFFECTS_GRAPH_H_

#include <string_view>

namespace velmora {

// The main graph as text-format CalculatorGraphConfig.
std::string_view effects_graph_text();

}  // namespace velmora

#endif  // VELMORA_ARCH_EFFECTS_GRAPH_H_
