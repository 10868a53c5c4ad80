#include "velmora_arch/effects_graph.h"

#include "absl/status/status.h"
#include "deps/mediapipe/framework/port/logging.h"
#include "deps/mediapipe/framework/port/parse_text_proto.h"
#include "velmora_arch/effects_graph_files.h"

namespace velmora {

std::string_view effects_graph_text() { return graph_files::effects_graph(); }

}  // namespace velmora

namespace mediapipe {

namespace {

// The text is turned into the binary form once, on first use (not during
// static initialisation, when the options' descriptors may not be linked into
// the pool yet). A text that does not parse leaves bytes that never parse.
std::string Serialize(std::string_view text) {
  CalculatorGraphConfig config;
  if (!ParseTextProto(std::string(text), &config)) {
    LOG(ERROR) << "Embedded subgraph text does not parse";
    return std::string(1, '\xff');
  }
  return config.SerializeAsString();
}

}  // namespace

absl::StatusOr<CalculatorGraphConfig> ParseSubgraphConfig(std::string_view serialized) {
  CalculatorGraphConfig config;
  if (!config.ParseFromArray(serialized.data(), static_cast<int>(serialized.size()))) {
    return absl::InternalError("Could not parse subgraph.");
  }
  return config;
}

const std::string& EffectsStreamSubgraphConfig() {
  static const std::string bytes = Serialize(velmora::graph_files::effects_stream_subgraph());
  return bytes;
}
const std::string& VelmoraBusinessLogicSubgraphConfig() {
  static const std::string bytes = Serialize(velmora::graph_files::velmora_business_logic_subgraph());
  return bytes;
}
const std::string& VelmoraCompositorSubgraphConfig() {
  static const std::string bytes = Serialize(velmora::graph_files::velmora_compositor_subgraph());
  return bytes;
}
const std::string& VelmoraInferenceSubgraphConfig() {
  static const std::string bytes = Serialize(velmora::graph_files::velmora_inference_subgraph());
  return bytes;
}

absl::StatusOr<CalculatorGraphConfig> EffectsStreamSubgraph::GetConfig(const SubgraphOptions&) {
  return ParseSubgraphConfig(EffectsStreamSubgraphConfig());
}
absl::StatusOr<CalculatorGraphConfig> VelmoraBusinessLogicSubgraph::GetConfig(const SubgraphOptions&) {
  return ParseSubgraphConfig(VelmoraBusinessLogicSubgraphConfig());
}
absl::StatusOr<CalculatorGraphConfig> VelmoraCompositorSubgraph::GetConfig(const SubgraphOptions&) {
  return ParseSubgraphConfig(VelmoraCompositorSubgraphConfig());
}
absl::StatusOr<CalculatorGraphConfig> VelmoraInferenceSubgraph::GetConfig(const SubgraphOptions&) {
  return ParseSubgraphConfig(VelmoraInferenceSubgraphConfig());
}

REGISTER_MEDIAPIPE_GRAPH(EffectsStreamSubgraph);
REGISTER_MEDIAPIPE_GRAPH(VelmoraBusinessLogicSubgraph);
REGISTER_MEDIAPIPE_GRAPH(VelmoraCompositorSubgraph);
REGISTER_MEDIAPIPE_GRAPH(VelmoraInferenceSubgraph);

}  // namespace mediapipe
