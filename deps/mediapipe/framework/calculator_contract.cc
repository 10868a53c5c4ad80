/*
 * Builds a node's contract from its configuration. The four port lists are parsed into tag maps
 * first, and the first list that fails ends the creation with its status. Each map then becomes a
 * set of packet types for GetContract to fill in.
 */
#include "deps/mediapipe/framework/calculator_contract.h"

#include "deps/mediapipe/framework/calculator.pb.h"

namespace mediapipe {

absl::StatusOr<std::unique_ptr<CalculatorContract>> CalculatorContract::Create(
    std::shared_ptr<const CalculatorGraphConfig_Node> node, std::string node_name) {
  std::unique_ptr<CalculatorContract> c(new CalculatorContract());
  auto in = TagMap::Create(node->input_stream());
  if (!in.ok()) return in.status();
  auto out = TagMap::Create(node->output_stream());
  if (!out.ok()) return out.status();
  auto in_side = TagMap::Create(node->input_side_packet());
  if (!in_side.ok()) return in_side.status();
  auto out_side = TagMap::Create(node->output_side_packet());
  if (!out_side.ok()) return out_side.status();
  c->inputs_ = std::make_unique<PacketTypeSet>(*in);
  c->outputs_ = std::make_unique<PacketTypeSet>(*out);
  c->input_side_packets_ = std::make_unique<PacketTypeSet>(*in_side);
  c->output_side_packets_ = std::make_unique<PacketTypeSet>(*out_side);
  // Must come before node_ takes the pointer, since the move leaves node null.
  c->options_ = std::make_unique<tool::OptionsMap>(node);
  c->node_ = std::move(node);
  c->node_name_ = std::move(node_name);
  return c;
}

}  // namespace mediapipe
