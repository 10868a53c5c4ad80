// Test runners for calculators and small graphs.
//
// CalculatorRunner runs one node: fill MutableInputs() (packets with
// timestamps, per tag and index) and MutableSidePackets(), then Run(); read
// Outputs() (packets, and the settled timestamps at which an output's bound
// moved without a packet) and OutputSidePackets(). For step-by-step tests,
// StartRun(), AddPacket() and WaitUntilIdle() feed the node while it runs,
// and Finish() closes the inputs and waits.
//
// GraphRunner does the same for a whole graph configuration, by stream name.
#ifndef DEPS_MEDIAPIPE_FRAMEWORK_CALCULATOR_RUNNER_H_
#define DEPS_MEDIAPIPE_FRAMEWORK_CALCULATOR_RUNNER_H_

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "absl/status/status.h"
#include "deps/mediapipe/framework/calculator.pb.h"
#include "deps/mediapipe/framework/calculator_context.h"
#include "deps/mediapipe/framework/calculator_graph.h"
#include "deps/mediapipe/framework/collection.h"
#include "deps/mediapipe/framework/packet.h"

namespace mediapipe {

class CalculatorRunner {
 public:
  struct StreamContents {
    std::vector<Packet> packets;
    // Outputs only: settled timestamps at which the bound moved without a packet.
    std::vector<Timestamp> bounds;
    Packet header;
  };
  using StreamContentsSet = Collection<StreamContents>;

  explicit CalculatorRunner(const CalculatorGraphConfig::Node& node_config);
  // `node_config` is a text-format CalculatorGraphConfig.Node.
  explicit CalculatorRunner(const std::string& node_config);
  ~CalculatorRunner();

  // Fails when the node configuration is malformed.
  absl::Status InitStatus() const { return init_status_; }

  StreamContentsSet* MutableInputs() { return inputs_.get(); }
  PacketSet* MutableSidePackets() { return side_packets_.get(); }

  // Builds the graph, feeds every input packet (in timestamp order across
  // streams), closes the inputs and waits until the node is done.
  absl::Status Run();

  // Step by step: start (side packets from MutableSidePackets()), then feed.
  absl::Status StartRun();
  absl::Status AddPacket(const std::string& tag, int index, Packet packet);
  absl::Status AddPacket(const std::string& tag, Packet packet) { return AddPacket(tag, 0, std::move(packet)); }
  absl::Status CloseInput(const std::string& tag, int index = 0);
  absl::Status WaitUntilIdle();
  absl::Status Finish();

  // Valid after Run (or, between steps, after WaitUntilIdle).
  const StreamContentsSet& Outputs() const { return *outputs_; }
  const PacketSet& OutputSidePackets();

  // The graph built around the node (after StartRun or Run).
  CalculatorGraph* graph() { return graph_.get(); }

 private:
  absl::Status Build();

  absl::Status init_status_;
  CalculatorGraphConfig::Node node_;
  std::shared_ptr<const TagMap> in_map_, out_map_, side_in_map_, side_out_map_;
  std::unique_ptr<StreamContentsSet> inputs_;
  std::unique_ptr<StreamContentsSet> outputs_;
  std::unique_ptr<PacketSet> side_packets_;
  std::unique_ptr<PacketSet> output_side_packets_;
  std::unique_ptr<CalculatorGraph> graph_;
  std::mutex mu_;  // guards outputs_ while the graph runs
};

class GraphRunner {
 public:
  struct StreamContents {
    std::vector<Packet> packets;
    std::vector<Timestamp> bounds;
  };

  explicit GraphRunner(CalculatorGraphConfig config);
  // `config` is a text-format CalculatorGraphConfig.
  explicit GraphRunner(const std::string& config);
  ~GraphRunner();

  // Every graph output stream is observed; further streams may be added.
  void ObserveStream(const std::string& name) { observed_.push_back(name); }

  absl::Status StartRun(const std::map<std::string, Packet>& side_packets = {});
  absl::Status AddPacket(const std::string& stream, Packet packet);
  absl::Status WaitUntilIdle();
  absl::Status Finish();
  // StartRun, every packet of `inputs` in timestamp order, Finish.
  absl::Status Run(const std::map<std::string, std::vector<Packet>>& inputs,
                   const std::map<std::string, Packet>& side_packets = {});

  // A copy of what the stream delivered so far.
  StreamContents Output(const std::string& stream);
  CalculatorGraph* graph() { return graph_.get(); }

 private:
  CalculatorGraphConfig config_;
  absl::Status parse_status_;
  std::vector<std::string> observed_;
  std::unique_ptr<CalculatorGraph> graph_;
  std::mutex mu_;
  std::map<std::string, StreamContents> outputs_;  // guarded by mu_
};

}  // namespace mediapipe

#endif  // DEPS_MEDIAPIPE_FRAMEWORK_CALCULATOR_RUNNER_H_
