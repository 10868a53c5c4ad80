/*
 * Runs a single node or a whole graph configuration inside a CalculatorGraph and records what its
 * streams deliver. CalculatorRunner gives each port a generated stream name based on its TagMap
 * id, so callers work with tags and indexes only, while GraphRunner keeps the configured names. In
 * both, StartRun creates the graph and attaches observers that append to outputs_ under mu_; the
 * feeding, waiting and finishing calls return an error until it has. Run chains the steps: start,
 * feed all packets merged by timestamp, then Finish.
 */
#include "deps/mediapipe/framework/calculator_runner.h"

#include <algorithm>
#include <tuple>

#include "deps/mediapipe/framework/port/parse_text_proto.h"
#include "deps/mediapipe/framework/port/status_macros.h"

namespace mediapipe {
namespace {

// Rebuilds a port entry around a generated name, keeping tag and index. Tag VIDEO, index 1 at id 3
// gives "VIDEO:1:runner_input_3". Untagged entries become the bare name, because the parser
// rejects an empty tag before a colon; their position supplies the index again.
std::string Entry(const TagMap& map, int id, const std::string& name) {
  auto [tag, index] = map.TagAndIndexFromId(CollectionItemId(id));
  return tag.empty() ? name : tag + ":" + std::to_string(index) + ":" + name;
}

// The number is the port's id in its TagMap, not its index within a tag. Declaring, feeding and
// observing a stream must all go through the same helper, or the names stop matching.
std::string InName(int i) { return "runner_input_" + std::to_string(i); }
std::string OutName(int i) { return "runner_output_" + std::to_string(i); }
std::string SideInName(int i) { return "runner_side_input_" + std::to_string(i); }
std::string SideOutName(int i) { return "runner_side_output_" + std::to_string(i); }

}  // namespace

CalculatorRunner::CalculatorRunner(const CalculatorGraphConfig::Node& node_config) : node_(node_config) {
  // A constructor cannot return a status, so the result is stored and StartRun reports it.
  init_status_ = Build();
}

CalculatorRunner::CalculatorRunner(const std::string& node_config) {
  if (!ParseTextProto(node_config, &node_)) {
    init_status_ = absl::InvalidArgumentError("The node configuration does not parse");
  } else {
    init_status_ = Build();
  }
  // Reached with null sets when parsing failed or Build returned early. The empty sets let a test
  // fill inputs before it looks at the status; lookups then land on the collections' placeholder
  // entry.
  if (!inputs_) {
    auto empty = std::make_shared<TagMap>();
    in_map_ = out_map_ = side_in_map_ = side_out_map_ = empty;
    inputs_ = std::make_unique<StreamContentsSet>(empty);
    outputs_ = std::make_unique<StreamContentsSet>(empty);
    side_packets_ = std::make_unique<PacketSet>(empty);
    output_side_packets_ = std::make_unique<PacketSet>(empty);
  }
}

CalculatorRunner::~CalculatorRunner() = default;

// All four port lists are parsed into locals before any member is set, so a malformed list leaves
// every map and set null. The text constructor's check of inputs_ relies on this.
absl::Status CalculatorRunner::Build() {
  MP_ASSIGN_OR_RETURN(auto in, TagMap::Create(node_.input_stream()));
  MP_ASSIGN_OR_RETURN(auto out, TagMap::Create(node_.output_stream()));
  MP_ASSIGN_OR_RETURN(auto side_in, TagMap::Create(node_.input_side_packet()));
  MP_ASSIGN_OR_RETURN(auto side_out, TagMap::Create(node_.output_side_packet()));
  in_map_ = in;
  out_map_ = out;
  side_in_map_ = side_in;
  side_out_map_ = side_out;
  inputs_ = std::make_unique<StreamContentsSet>(in_map_);
  outputs_ = std::make_unique<StreamContentsSet>(out_map_);
  side_packets_ = std::make_unique<PacketSet>(side_in_map_);
  output_side_packets_ = std::make_unique<PacketSet>(side_out_map_);
  return absl::OkStatus();
}

absl::Status CalculatorRunner::StartRun() {
  MP_RETURN_IF_ERROR(init_status_);
  CalculatorGraphConfig config;
  CalculatorGraphConfig::Node* node = config.add_node();
  *node = node_;
  // Only the port lists are replaced; the rest of the copied node, such as its options, stays as
  // configured.
  node->clear_input_stream();
  node->clear_output_stream();
  node->clear_input_side_packet();
  node->clear_output_side_packet();
  // Entries are added in id order, so the graph's own parse of the new lists arrives at the same
  // ids. Each input is also declared as a graph input, which is what lets AddPacket feed it by
  // name.
  for (int i = 0; i < in_map_->NumEntries(); ++i) {
    config.add_input_stream(InName(i));
    node->add_input_stream(Entry(*in_map_, i, InName(i)));
  }
  for (int i = 0; i < out_map_->NumEntries(); ++i) node->add_output_stream(Entry(*out_map_, i, OutName(i)));
  std::map<std::string, Packet> sides;
  for (int i = 0; i < side_in_map_->NumEntries(); ++i) {
    node->add_input_side_packet(Entry(*side_in_map_, i, SideInName(i)));
    const Packet& p = side_packets_->Get(CollectionItemId(i));
    // A side packet the test left empty is omitted, so the graph sees it as not provided rather
    // than as a value.
    if (!p.IsEmpty()) sides[SideInName(i)] = p;
  }
  for (int i = 0; i < side_out_map_->NumEntries(); ++i) {
    node->add_output_side_packet(Entry(*side_out_map_, i, SideOutName(i)));
  }
  graph_ = std::make_unique<CalculatorGraph>();
  MP_RETURN_IF_ERROR(graph_->Initialize(config));
  // Observers need an initialized graph and must be in place before it starts, so that no early
  // packet is missed.
  for (int i = 0; i < out_map_->NumEntries(); ++i) {
    MP_RETURN_IF_ERROR(graph_->ObserveOutputStream(
        OutName(i),
        [this, i](const Packet& p) {
          // The graph may call this from its own threads while the test thread is running.
          std::lock_guard<std::mutex> lock(mu_);
          StreamContents& c = outputs_->Get(CollectionItemId(i));
          // With bound observation on, an empty packet carries no data and only says that the
          // timestamp bound moved, so just its timestamp is kept.
          if (p.IsEmpty()) {
            c.bounds.push_back(p.Timestamp());
          } else {
            c.packets.push_back(p);
          }
          return absl::OkStatus();
        },
        /*observe_timestamp_bounds=*/true));
  }
  return graph_->StartRun(sides);
}

// Resolves tag and index to an id and then to the generated name. With inputs "A:x", "B:y" and
// "B:z", tag B index 1 is id 2, hence "runner_input_2".
absl::Status CalculatorRunner::AddPacket(const std::string& tag, int index, Packet packet) {
  if (!graph_) return absl::FailedPreconditionError("CalculatorRunner::StartRun was not called");
  CollectionItemId id = in_map_->GetId(tag, index);
  if (!id.IsValid()) return absl::NotFoundError("The node has no input " + tool::TagIndexString(tag, index));
  return graph_->AddPacketToInputStream(InName(id.value()), std::move(packet));
}

// Ends one input while the others stay open, which lets a test check how the node behaves when its
// streams finish at different times.
absl::Status CalculatorRunner::CloseInput(const std::string& tag, int index) {
  if (!graph_) return absl::FailedPreconditionError("CalculatorRunner::StartRun was not called");
  CollectionItemId id = in_map_->GetId(tag, index);
  if (!id.IsValid()) return absl::NotFoundError("The node has no input " + tool::TagIndexString(tag, index));
  return graph_->CloseInputStream(InName(id.value()));
}

absl::Status CalculatorRunner::WaitUntilIdle() {
  if (!graph_) return absl::FailedPreconditionError("CalculatorRunner::StartRun was not called");
  return graph_->WaitUntilIdle();
}

absl::Status CalculatorRunner::Finish() {
  if (!graph_) return absl::FailedPreconditionError("CalculatorRunner::StartRun was not called");
  // The inputs have to be closed first; a graph with open input streams would keep waiting for
  // packets and WaitUntilDone would not return.
  MP_RETURN_IF_ERROR(graph_->CloseAllInputStreams());
  // The status is held back until the side packets are collected, so those already produced remain
  // readable after a failed run.
  absl::Status s = graph_->WaitUntilDone();
  for (int i = 0; i < side_out_map_->NumEntries(); ++i) {
    auto p = graph_->GetOutputSidePacket(SideOutName(i));
    // A side output the node never set yields an error here and its entry is left as it was.
    if (p.ok()) output_side_packets_->Get(CollectionItemId(i)) = *p;
  }
  return s;
}

absl::Status CalculatorRunner::Run() {
  MP_RETURN_IF_ERROR(StartRun());
  // Every input packet, in timestamp order across streams.
  std::vector<std::tuple<Timestamp, int, size_t>> order;
  // Sorts by timestamp, then stream id, then position. Stream 0 with packets at 10 and 30 and
  // stream 1 at 10 and 20 are fed as 0@10, 1@10, 1@20, 0@30. Position in the key keeps packets
  // with equal timestamps on one stream in their given order.
  for (int i = 0; i < in_map_->NumEntries(); ++i) {
    const auto& packets = inputs_->Get(CollectionItemId(i)).packets;
    for (size_t k = 0; k < packets.size(); ++k) order.emplace_back(packets[k].Timestamp(), i, k);
  }
  std::stable_sort(order.begin(), order.end());
  absl::Status feed;
  for (auto& [ts, i, k] : order) {
    feed = graph_->AddPacketToInputStream(InName(i), inputs_->Get(CollectionItemId(i)).packets[k]);
    // Feeding stops at the first rejected packet, but Finish still runs so the graph is closed and
    // waited for.
    if (!feed.ok()) break;
  }
  absl::Status done = Finish();
  // The graph's own error wins, since a rejected packet is often just a consequence of the node
  // having failed. With no input packets, feed keeps its default OK value.
  if (!done.ok()) return done;
  return feed;
}

// Filled in by Finish, so these entries are of use only after Finish or Run.
const PacketSet& CalculatorRunner::OutputSidePackets() { return *output_side_packets_; }

GraphRunner::GraphRunner(CalculatorGraphConfig config) : config_(std::move(config)) {}

GraphRunner::GraphRunner(const std::string& config) {
  // The error is kept and returned by StartRun.
  if (!ParseTextProto(config, &config_)) parse_status_ = absl::InvalidArgumentError("The graph configuration does not parse");
}

GraphRunner::~GraphRunner() = default;

absl::Status GraphRunner::StartRun(const std::map<std::string, Packet>& side_packets) {
  MP_RETURN_IF_ERROR(parse_status_);
  graph_ = std::make_unique<CalculatorGraph>();
  MP_RETURN_IF_ERROR(graph_->Initialize(config_));
  std::vector<std::string> streams = observed_;
  // Output entries may carry a tag and index, as in "OUT:0:a"; parsing them through TagMap yields
  // the bare stream name that observers need.
  auto outs = TagMap::Create(config_.output_stream());
  if (!outs.ok()) return outs.status();
  for (const std::string& n : (*outs)->Names()) streams.push_back(n);
  // A stream that is both a graph output and requested through ObserveStream must be observed
  // once, or each of its packets would be recorded twice. Requests "b" and "a" plus output "a"
  // become "a", "b".
  std::sort(streams.begin(), streams.end());
  streams.erase(std::unique(streams.begin(), streams.end()), streams.end());
  for (const std::string& name : streams) {
    MP_RETURN_IF_ERROR(graph_->ObserveOutputStream(
        name,
        [this, name](const Packet& p) {
          std::lock_guard<std::mutex> lock(mu_);
          // Creates the stream's record on its first delivery. The name is captured by value
          // because the callback outlives the loop variable.
          StreamContents& c = outputs_[name];
          if (p.IsEmpty()) {
            c.bounds.push_back(p.Timestamp());
          } else {
            c.packets.push_back(p);
          }
          return absl::OkStatus();
        },
        /*observe_timestamp_bounds=*/true));
  }
  return graph_->StartRun(side_packets);
}

absl::Status GraphRunner::AddPacket(const std::string& stream, Packet packet) {
  if (!graph_) return absl::FailedPreconditionError("GraphRunner::StartRun was not called");
  return graph_->AddPacketToInputStream(stream, std::move(packet));
}

absl::Status GraphRunner::WaitUntilIdle() {
  if (!graph_) return absl::FailedPreconditionError("GraphRunner::StartRun was not called");
  return graph_->WaitUntilIdle();
}

absl::Status GraphRunner::Finish() {
  if (!graph_) return absl::FailedPreconditionError("GraphRunner::StartRun was not called");
  MP_RETURN_IF_ERROR(graph_->CloseAllInputStreams());
  return graph_->WaitUntilDone();
}

absl::Status GraphRunner::Run(const std::map<std::string, std::vector<Packet>>& inputs,
                              const std::map<std::string, Packet>& side_packets) {
  MP_RETURN_IF_ERROR(StartRun(side_packets));
  // Same merge as in CalculatorRunner::Run, with the stream name instead of an id breaking
  // timestamp ties.
  std::vector<std::tuple<Timestamp, std::string, size_t>> order;
  for (auto& [name, packets] : inputs) {
    for (size_t k = 0; k < packets.size(); ++k) order.emplace_back(packets[k].Timestamp(), name, k);
  }
  std::stable_sort(order.begin(), order.end());
  absl::Status feed;
  for (auto& [ts, name, k] : order) {
    feed = graph_->AddPacketToInputStream(name, inputs.at(name)[k]);
    if (!feed.ok()) break;
  }
  absl::Status done = Finish();
  if (!done.ok()) return done;
  return feed;
}

// Copies under the lock, so the result stays stable while the graph goes on delivering. A stream
// with no deliveries, or an unknown name, gives empty contents.
GraphRunner::StreamContents GraphRunner::Output(const std::string& stream) {
  std::lock_guard<std::mutex> lock(mu_);
  return outputs_[stream];
}

}  // namespace mediapipe
