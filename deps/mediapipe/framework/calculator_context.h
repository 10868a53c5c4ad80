// CalculatorContext: what Open, Process and Close of one node see: the input
// packets of the current timestamp, the output streams, the side packets and
// the node's options. One context per node, used by one call at a time.
#ifndef DEPS_MEDIAPIPE_FRAMEWORK_CALCULATOR_CONTEXT_H_
#define DEPS_MEDIAPIPE_FRAMEWORK_CALCULATOR_CONTEXT_H_

#include <memory>
#include <string>
#include <vector>

#include "absl/status/status.h"
#include "deps/mediapipe/framework/collection.h"
#include "deps/mediapipe/framework/packet.h"
#include "deps/mediapipe/framework/packet_type.h"
#include "deps/mediapipe/framework/timestamp.h"
#include "deps/mediapipe/framework/tool/options_map.h"

namespace mediapipe {

namespace internal {
class GraphImpl;
struct NodeRuntime;
}  // namespace internal

// The packet of one input stream at the current input timestamp.
class InputStreamShard {
 public:
  // Empty when the stream has no packet at this timestamp; the timestamp of
  // an empty value is then the stream's settled timestamp.
  const Packet& Value() const { return packet_; }
  template <class T>
  const T& Get() const {
    return packet_.Get<T>();
  }
  bool IsEmpty() const { return packet_.IsEmpty(); }
  // The stream is closed and holds no more packets.
  bool IsDone() const { return done_; }
  const std::string& Name() const { return name_; }

 private:
  friend class internal::GraphImpl;
  friend struct internal::NodeRuntime;
  Packet packet_;
  bool done_ = false;
  std::string name_;
};

// Sends packets on one output stream. Timestamps on a stream strictly
// increase and never fall below its bound; an offending packet fails the
// node's current call.
class OutputStreamShard {
 public:
  void AddPacket(const Packet& packet);
  void AddPacket(Packet&& packet);
  // Takes ownership of `ptr`.
  template <class T>
  void Add(T* ptr, Timestamp timestamp) {
    AddPacket(Adopt(ptr).At(timestamp));
  }
  // No packet below `bound` will follow.
  void SetNextTimestampBound(Timestamp bound);
  Timestamp NextTimestampBound() const { return next_allowed_; }
  // No packet at all will follow.
  void Close();
  bool IsClosed() const { return closed_; }
  const std::string& Name() const { return name_; }
  // Stream headers are accepted and not carried.
  void SetHeader(const Packet&) {}

 private:
  friend class internal::GraphImpl;
  friend struct internal::NodeRuntime;
  void Fail(std::string text);

  std::string name_;
  const PacketType* type_ = nullptr;
  bool connected_ = false;
  // Producer-side state: touched only by the node's own calls.
  Timestamp next_allowed_ = Timestamp::PreStream();
  bool closed_ = false;
  // Filled during one call, drained by the graph after it.
  std::vector<Packet> pending_;
  bool bound_changed_ = false;
  bool close_requested_ = false;
  std::string error_;
};

class OutputSidePacketShard {
 public:
  void Set(const Packet& packet);
  const Packet& Value() const { return packet_; }

 private:
  friend class internal::GraphImpl;
  friend struct internal::NodeRuntime;
  Packet packet_;
  bool set_ = false;
  std::string error_;
  std::string name_;
};

using InputStreamShardSet = Collection<InputStreamShard>;
using OutputStreamShardSet = Collection<OutputStreamShard>;
using PacketSet = Collection<Packet>;
using OutputSidePacketSet = Collection<OutputSidePacketShard>;

class CalculatorContext {
 public:
  InputStreamShardSet& Inputs() { return *inputs_; }
  const InputStreamShardSet& Inputs() const { return *inputs_; }
  OutputStreamShardSet& Outputs() { return *outputs_; }
  const OutputStreamShardSet& Outputs() const { return *outputs_; }
  const PacketSet& InputSidePackets() const { return *input_side_packets_; }
  OutputSidePacketSet& OutputSidePackets() { return *output_side_packets_; }

  // Timestamp of the current input set (Unstarted in Open, Done in Close).
  Timestamp InputTimestamp() const { return input_timestamp_; }
  const std::string& NodeName() const { return node_name_; }
  const std::string& CalculatorType() const { return calculator_type_; }
  template <class T>
  const T& Options() const {
    return options_->Get<T>();
  }
  const tool::OptionsMap& GetOptionsMap() const { return *options_; }
  // In Close: the graph's status (an error when the run failed).
  const absl::Status& GraphStatus() const { return graph_status_; }

 private:
  friend class internal::GraphImpl;
  friend struct internal::NodeRuntime;
  CalculatorContext() = default;

  std::unique_ptr<InputStreamShardSet> inputs_;
  std::unique_ptr<OutputStreamShardSet> outputs_;
  std::unique_ptr<PacketSet> input_side_packets_;
  std::unique_ptr<OutputSidePacketSet> output_side_packets_;
  Timestamp input_timestamp_ = Timestamp::Unstarted();
  std::string node_name_;
  std::string calculator_type_;
  const tool::OptionsMap* options_ = nullptr;
  absl::Status graph_status_;
};

}  // namespace mediapipe

#endif  // DEPS_MEDIAPIPE_FRAMEWORK_CALCULATOR_CONTEXT_H_
