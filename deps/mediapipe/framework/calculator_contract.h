// CalculatorContract: what a calculator declares in GetContract about its
// ports (packet types), timing (timestamp offset, bound processing) and input
// stream handler. Built by the graph from the node's configuration.
#ifndef DEPS_MEDIAPIPE_FRAMEWORK_CALCULATOR_CONTRACT_H_
#define DEPS_MEDIAPIPE_FRAMEWORK_CALCULATOR_CONTRACT_H_

#include <memory>
#include <optional>
#include <string>

#include "absl/status/status.h"
#include "deps/mediapipe/framework/packet_type.h"
#include "deps/mediapipe/framework/timestamp.h"
#include "deps/mediapipe/framework/tool/options_map.h"

namespace mediapipe {

class CalculatorGraphConfig_Node;

class CalculatorContract {
 public:
  // `node` must outlive the contract.
  static absl::StatusOr<std::unique_ptr<CalculatorContract>> Create(
      std::shared_ptr<const CalculatorGraphConfig_Node> node, std::string node_name);

  PacketTypeSet& Inputs() { return *inputs_; }
  const PacketTypeSet& Inputs() const { return *inputs_; }
  PacketTypeSet& Outputs() { return *outputs_; }
  const PacketTypeSet& Outputs() const { return *outputs_; }
  PacketTypeSet& InputSidePackets() { return *input_side_packets_; }
  const PacketTypeSet& InputSidePackets() const { return *input_side_packets_; }
  PacketTypeSet& OutputSidePackets() { return *output_side_packets_; }
  const PacketTypeSet& OutputSidePackets() const { return *output_side_packets_; }

  template <class T>
  const T& Options() const {
    return options_->Get<T>();
  }
  const tool::OptionsMap& GetOptionsMap() const { return *options_; }
  const CalculatorGraphConfig_Node& GetNode() const { return *node_; }
  const std::string& GetNodeName() const { return node_name_; }

  // Every output carries the timestamp of its input set plus `offset`, so the
  // framework can move output bounds on before Process is called.
  void SetTimestampOffset(TimestampDiff offset) { offset_ = offset; }
  void SetTimestampOffset(int64_t offset) { offset_ = TimestampDiff(offset); }
  std::optional<TimestampDiff> GetTimestampOffset() const { return offset_; }

  void SetInputStreamHandler(const std::string& name) { input_stream_handler_ = name; }
  const std::string& GetInputStreamHandler() const { return input_stream_handler_; }

  // When true, Process is also called when only the inputs' timestamp bounds
  // moved (all inputs empty; InputTimestamp is the settled timestamp).
  void SetProcessTimestampBounds(bool process) { process_timestamp_bounds_ = process; }
  bool GetProcessTimestampBounds() const { return process_timestamp_bounds_; }

  // The node's streams in "TAG:index:name" form, by id.
  const TagMap& InputTagMap() const { return *inputs_->TagMap(); }
  const TagMap& OutputTagMap() const { return *outputs_->TagMap(); }

 private:
  CalculatorContract() = default;

  std::shared_ptr<const CalculatorGraphConfig_Node> node_;
  std::string node_name_;
  std::unique_ptr<tool::OptionsMap> options_;
  std::unique_ptr<PacketTypeSet> inputs_, outputs_, input_side_packets_, output_side_packets_;
  std::optional<TimestampDiff> offset_;
  std::string input_stream_handler_;
  bool process_timestamp_bounds_ = false;
};

}  // namespace mediapipe

#endif  // DEPS_MEDIAPIPE_FRAMEWORK_CALCULATOR_CONTRACT_H_
