// SwitchContainer: a subgraph that holds several contained nodes of which one
// (the selected channel) receives the container's input packets at a time.
//
// The container node names its data streams and side packets like the
// contained nodes do, plus SELECT (int, channel index) or ENABLE (bool:
// channel 1 when true, 0 when false) as an input stream or side packet; the
// `select` and `enable` options give the initial channel. It expands into a
// SwitchDemuxCalculator that routes every input packet to the contained node
// of the channel selected at the packet's timestamp, the contained nodes (all
// of them are created and opened), and a SwitchMuxCalculator that forwards
// the outputs of the selected channel.
#include <string>
#include <vector>

#include "deps/mediapipe/framework/calculator.pb.h"
#include "deps/mediapipe/framework/collection.h"
#include "deps/mediapipe/framework/port/status_macros.h"
#include "deps/mediapipe/framework/subgraph.h"
#include "deps/mediapipe/framework/tool/switch_container.pb.h"

namespace mediapipe {
namespace tool {
namespace {

// Untagged entries keep their index by position (they are added in id order).
std::string Join(const std::string& tag, int index, const std::string& name) {
  return tag.empty() ? name : tag + ":" + std::to_string(index) + ":" + name;
}

bool IsControl(const std::string& tag) { return tag == "SELECT" || tag == "ENABLE"; }

}  // namespace

class SwitchContainer : public Subgraph {
 public:
  absl::StatusOr<CalculatorGraphConfig> GetConfig(const SubgraphOptions& node) override {
    SwitchContainerOptions options = Subgraph::GetOptions<SwitchContainerOptions>(node);
    if (options.contained_node_size() == 0) {
      return absl::InvalidArgumentError("SwitchContainer \"" + node.name() + "\" has no contained_node");
    }
    MP_ASSIGN_OR_RETURN(std::vector<TagIndexName> inputs, TagIndexNames(node.input_stream()));
    MP_ASSIGN_OR_RETURN(std::vector<TagIndexName> outputs, TagIndexNames(node.output_stream()));
    MP_ASSIGN_OR_RETURN(std::vector<TagIndexName> side_inputs, TagIndexNames(node.input_side_packet()));
    MP_ASSIGN_OR_RETURN(std::vector<TagIndexName> side_outputs, TagIndexNames(node.output_side_packet()));
    if (!side_outputs.empty()) {
      return absl::InvalidArgumentError("SwitchContainer does not pass output side packets");
    }

    CalculatorGraphConfig config;
    for (const auto& s : node.input_stream()) config.add_input_stream(s);
    for (const auto& s : node.output_stream()) config.add_output_stream(s);
    for (const auto& s : node.input_side_packet()) config.add_input_side_packet(s);

    SwitchContainerOptions routing = options;
    routing.clear_contained_node();

    auto* demux = config.add_node();
    demux->set_name("switchdemux");
    demux->set_calculator("SwitchDemuxCalculator");
    demux->add_node_options()->PackFrom(routing);
    auto* mux = config.add_node();
    mux->set_name("switchmux");
    mux->set_calculator("SwitchMuxCalculator");
    mux->add_node_options()->PackFrom(routing);
    for (const auto& info : node.input_stream_info()) *demux->add_input_stream_info() = info;

    for (const TagIndexName& e : inputs) {
      if (IsControl(e.tag)) {
        demux->add_input_stream(Join(e.tag, e.index, e.name));
        mux->add_input_stream(Join(e.tag, e.index, e.name));
      } else {
        demux->add_input_stream(Join(e.tag, e.index, e.name));
      }
    }
    for (const TagIndexName& e : side_inputs) {
      if (IsControl(e.tag)) {
        demux->add_input_side_packet(Join(e.tag, e.index, e.name));
        mux->add_input_side_packet(Join(e.tag, e.index, e.name));
      }
    }
    for (const TagIndexName& e : outputs) mux->add_output_stream(Join(e.tag, e.index, e.name));

    for (int c = 0; c < options.contained_node_size(); ++c) {
      const std::string channel_tag = "C" + std::to_string(c) + "__";
      const std::string channel_name = "c" + std::to_string(c) + "__";
      CalculatorGraphConfig::Node contained = options.contained_node(c);
      contained.clear_input_stream();
      contained.clear_output_stream();
      contained.clear_input_side_packet();
      contained.clear_output_side_packet();
      if (contained.name().empty()) contained.set_name(contained.calculator());
      for (const TagIndexName& e : inputs) {
        if (IsControl(e.tag)) continue;
        std::string inner = channel_name + e.name;
        demux->add_output_stream(Join(channel_tag + e.tag, e.index, inner));
        contained.add_input_stream(e.tag.empty() ? inner : Join(e.tag, e.index, inner));
      }
      for (const TagIndexName& e : outputs) {
        std::string inner = channel_name + "out__" + e.name;
        contained.add_output_stream(e.tag.empty() ? inner : Join(e.tag, e.index, inner));
        mux->add_input_stream(Join(channel_tag + e.tag, e.index, inner));
      }
      for (const TagIndexName& e : side_inputs) {
        if (!IsControl(e.tag)) contained.add_input_side_packet(Join(e.tag, e.index, e.name));
      }
      *config.add_node() = std::move(contained);
    }
    return config;
  }
};
REGISTER_MEDIAPIPE_GRAPH(SwitchContainer);

}  // namespace tool
}  // namespace mediapipe
