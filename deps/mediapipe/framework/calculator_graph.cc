// CalculatorGraph: the public wrappers, and the building of the runtime
// (GraphImpl): subgraph expansion, node contracts and handlers, the wiring
// of streams to their producers and consumers, the cycle check, and the sinks
// that observers and pollers add. Running the graph is in graph_scheduler.cc.
#include "deps/mediapipe/framework/calculator_graph.h"

#include <algorithm>

#include "deps/mediapipe/framework/graph_impl.h"
#include "deps/mediapipe/framework/port/logging.h"
#include "deps/mediapipe/framework/port/status_macros.h"
#include "deps/mediapipe/framework/stream_handler/sync_set_input_stream_handler.pb.h"
#include "deps/mediapipe/framework/subgraph.h"
#include "deps/mediapipe/framework/tool/status_util.h"
#include "deps/mediapipe/framework/tool/subgraph_expansion.h"
#include "platform/thread_affinity.h"

namespace mediapipe {
namespace internal {
namespace {

// Sink behind ObserveOutputStream.
class ObserverCalculator : public CalculatorBase {
 public:
  // The callback is shared and not owned alone, because the factory makes a new calculator object
  // each time while the callback stays the same.
  explicit ObserverCalculator(std::shared_ptr<std::function<absl::Status(const Packet&)>> callback)
      : callback_(std::move(callback)) {}
  // The callback's status is Process's status, so an error returned by an observer fails the graph
  // run. When bounds are observed too, the packet passed can be empty.
  absl::Status Process(CalculatorContext* cc) override { return (*callback_)(cc->Inputs().Index(0).Value()); }

 private:
  std::shared_ptr<std::function<absl::Status(const Packet&)>> callback_;
};

// Sink behind AddOutputStreamPoller.
class PollerCalculator : public CalculatorBase {
 public:
  // The queue links this sink, on the graph's side, with the OutputStreamPoller on the caller's
  // side. All access to it is under its mutex.
  explicit PollerCalculator(std::shared_ptr<PollerQueue> queue) : queue_(std::move(queue)) {}
  absl::Status Open(CalculatorContext*) override {
    std::lock_guard<std::mutex> lock(queue_->mu);
    // Clears the mark left by the Close of an earlier run; otherwise Next would report the end at
    // once on an empty queue.
    queue_->done = false;
    return absl::OkStatus();
  }
  absl::Status Process(CalculatorContext* cc) override {
    std::lock_guard<std::mutex> lock(queue_->mu);
    queue_->packets.push_back(cc->Inputs().Index(0).Value());
    // Zero or a negative size means no limit. With a limit of 2, the arrival of a third packet
    // drops the oldest one, so the producer is not held up by a slow reader.
    if (queue_->max_size > 0) {
      while (static_cast<int>(queue_->packets.size()) > queue_->max_size) queue_->packets.pop_front();
    }
    queue_->cv.notify_all();
    return absl::OkStatus();
  }
  absl::Status Close(CalculatorContext*) override {
    std::lock_guard<std::mutex> lock(queue_->mu);
    // Wakes readers that wait on an empty queue, so that Next can return false. Packets still
    // queued stay readable.
    queue_->done = true;
    queue_->cv.notify_all();
    return absl::OkStatus();
  }

 private:
  std::shared_ptr<PollerQueue> queue_;
};

bool IsDefaultHandler(const std::string& name) {
  // The timestamp-aligning handler behaves as the default one: both process a
  // timestamp once every input has settled there.
  return name.empty() || name == "DefaultInputStreamHandler" || name == "TimestampAlignInputStreamHandler" ||
         name == "BarrierInputStreamHandler" || name == "EarlyCloseInputStreamHandler";
}

// Formats a port for error messages: tag IMAGE, index 0 and stream frames give "IMAGE:0:frames",
// and a port without tag gives "0:frames".
std::string Describe(const TagMap& map, int id) {
  auto [tag, index] = map.TagAndIndexFromId(CollectionItemId(id));
  std::string s = tag.empty() ? std::to_string(index) : tag + ":" + std::to_string(index);
  return "\"" + s + ":" + map.Names()[id] + "\"";
}

}  // namespace

GraphImpl::GraphImpl() = default;

GraphImpl::~GraphImpl() {
  // The lock covers only the read of running_ and is not held while waiting. A run still going is
  // cancelled and waited for before the workers are stopped, and its status is dropped, as a
  // destructor cannot return it.
  bool running;
  {
    std::lock_guard<std::mutex> lock(run_mu_);
    running = running_;
  }
  if (running) {
    Cancel();
    WaitUntilDone().IgnoreError();
  }
  StopWorkers();
}

// ---------------------------------------------------------------------------
// Initialisation

absl::Status GraphImpl::Initialize(const CalculatorGraphConfig& config,
                                   const std::map<std::string, Packet>& side_packets) {
  {
    std::lock_guard<std::mutex> lock(run_mu_);
    if (running_) return absl::FailedPreconditionError("CalculatorGraph::Initialize: the graph is running");
  }
  if (initialized_) return absl::FailedPreconditionError("CalculatorGraph::Initialize was already called");
  config_ = config;
  // The steps build on one another. Expansion works on the graph's own copy of the configuration,
  // BuildNodes creates the contracts from the result, WireStreams needs those contracts, and
  // CheckCycles needs the producers and back edges found by the wiring.
  MP_RETURN_IF_ERROR(tool::ExpandSubgraphs(&config_));
  initial_side_packets_ = side_packets;
  MP_RETURN_IF_ERROR(BuildNodes());
  MP_RETURN_IF_ERROR(WireStreams());
  MP_RETURN_IF_ERROR(CheckCycles());
  // Calculators may block (a renderer waiting for its thread, inference), so
  // small machines still get a few workers; beyond that, one a processor the
  // process may run on (not the machine's count, which a narrowed affinity
  // leaves idle workers fighting for).
  num_threads_ = config_.num_threads() > 0
                     ? config_.num_threads()
                     : std::max(4, static_cast<int>(platform::thread_affinity::allowed_processors()));
  // Set last, so that AddSink refuses a graph whose building failed part of the way.
  initialized_ = true;
  return absl::OkStatus();
}

absl::Status GraphImpl::BuildNodes() {
  // Canonical names: the node's name, else its calculator's; repeated names
  // get "_<n>" so that logs and errors can tell nodes apart.
  std::map<std::string, int> counts;
  // A full pass is needed before any name is given, because the first of several equal names must
  // get a number too. Two unnamed nodes of FooCalculator become FooCalculator_1 and
  // FooCalculator_2, while a single one keeps the plain name.
  for (const auto& node : config_.node()) {
    counts[node.name().empty() ? node.calculator() : node.name()]++;
  }
  std::map<std::string, int> seen;
  for (const auto& node : config_.node()) {
    auto spec = std::make_unique<NodeSpec>();
    std::string base = node.name().empty() ? node.calculator() : node.name();
    spec->name = counts[base] > 1 ? base + "_" + std::to_string(++seen[base]) : base;
    spec->calculator = node.calculator();
    // A shared copy, because the contract holds on to the node's configuration as well.
    spec->config = std::make_shared<CalculatorGraphConfig::Node>(node);
    const CalculatorEntry* entry = CalculatorRegistry::Find(node.calculator());
    if (entry == nullptr) {
      return absl::NotFoundError("Unable to find Calculator \"" + node.calculator() + "\"");
    }
    spec->create = entry->create;
    // The spec is stored before BuildNode runs, since that finds it by its index.
    specs_.push_back(std::move(spec));
    MP_RETURN_IF_ERROR(BuildNode(static_cast<int>(specs_.size()) - 1));
    // The contract function is only known here for registered calculators.
    NodeSpec& s = *specs_.back();
    // GetContract can run only now that BuildNode has created the contract with a type slot for
    // each port the node names.
    MP_RETURN_IF_ERROR(tool::AddStatusPrefix(
        "Calculator::GetContract() failed for node \"" + s.name + "\": ", entry->get_contract(s.contract.get())));
    // Every port the node names must be declared by the calculator, and every
    // required port the calculator declares must be named.
    auto check = [&](const PacketTypeSet& set, const TagMap& map, const char* what) -> absl::Status {
      // A slot that GetContract left without a type is a port the calculator does not know. For
      // instance, a single api2 port declares only index 0, so a node that also names index 1 of
      // that tag is refused here.
      for (int i = 0; i < map.NumEntries(); ++i) {
        if (!set.Get(CollectionItemId(i)).IsInitialized()) {
          return absl::InvalidArgumentError(std::string(what) + " " + Describe(map, i) + " of node \"" + s.name +
                                            "\" is not declared by calculator \"" + s.calculator + "\"");
        }
      }
      return absl::OkStatus();
    };
    const CalculatorContract& c = *s.contract;
    MP_RETURN_IF_ERROR(check(c.Inputs(), *c.Inputs().TagMap(), "Input stream"));
    MP_RETURN_IF_ERROR(check(c.Outputs(), *c.Outputs().TagMap(), "Output stream"));
    MP_RETURN_IF_ERROR(check(c.InputSidePackets(), *c.InputSidePackets().TagMap(), "Input side packet"));
    MP_RETURN_IF_ERROR(check(c.OutputSidePackets(), *c.OutputSidePackets().TagMap(), "Output side packet"));
  }
  return absl::OkStatus();
}

// Creates the contract and the handler set-up of specs_[index] (whose
// config, name and create are set). The calculator's GetContract is run by
// the caller afterwards for registered calculators, before the handler is
// chosen; internal sinks set their contract here.
absl::Status GraphImpl::BuildNode(int index) {
  NodeSpec& s = *specs_[index];
  auto contract = CalculatorContract::Create(s.config, s.name);
  if (!contract.ok()) {
    // The prefix tells which node has the malformed port list, as the contract's own parsing does
    // not add it.
    return tool::AddStatusPrefix("Node \"" + s.name + "\": ", contract.status());
  }
  s.contract = std::move(*contract);
  return absl::OkStatus();
}

// Connects streams by name in separate passes. All graph inputs and node outputs are entered
// before any input is looked up, so nodes may stand in any order in the configuration and a loop
// can refer to a stream of a later node.
absl::Status GraphImpl::WireStreams() {
  streams_.clear();
  stream_index_.clear();
  graph_inputs_.clear();
  // Enters a stream and returns its index, by which the specs refer to it from then on. The
  // producer starts as -1, and it stays so for a graph input stream.
  auto add_stream = [&](const std::string& name) {
    stream_index_[name] = static_cast<int>(streams_.size());
    streams_.push_back(StreamSpec{name, -1, -1, {}});
    return static_cast<int>(streams_.size()) - 1;
  };
  // Graph input streams.
  {
    auto map = TagMap::Create(config_.input_stream());
    if (!map.ok()) return tool::AddStatusPrefix("Graph input streams: ", map.status());
    for (const std::string& name : (*map)->Names()) {
      if (stream_index_.count(name)) return absl::InvalidArgumentError("Graph input stream \"" + name + "\" is given twice");
      add_stream(name);
      graph_inputs_.push_back(name);
    }
  }
  // Producers.
  for (size_t n = 0; n < specs_.size(); ++n) {
    NodeSpec& s = *specs_[n];
    const TagMap& out = *s.contract->Outputs().TagMap();
    s.output_stream.assign(out.NumEntries(), -1);
    for (int i = 0; i < out.NumEntries(); ++i) {
      const std::string& name = out.Names()[i];
      // Also catches an output named like a graph input stream, since those are already in the
      // index.
      if (stream_index_.count(name)) {
        return absl::InvalidArgumentError("Output stream \"" + name + "\" is produced more than once (again by node \"" +
                                          s.name + "\")");
      }
      int idx = add_stream(name);
      streams_[idx].producer_node = static_cast<int>(n);
      streams_[idx].producer_output = i;
      s.output_stream[i] = idx;
    }
  }
  // Consumers, handlers, back edges.
  for (size_t n = 0; n < specs_.size(); ++n) {
    NodeSpec& s = *specs_[n];
    const CalculatorContract& c = *s.contract;
    const TagMap& in = *c.Inputs().TagMap();
    s.input_stream.assign(in.NumEntries(), -1);
    s.back_edge.assign(in.NumEntries(), false);
    for (int i = 0; i < in.NumEntries(); ++i) {
      const std::string& name = in.Names()[i];
      auto it = stream_index_.find(name);
      if (it == stream_index_.end()) {
        return absl::InvalidArgumentError("Input stream \"" + name + "\" of node \"" + s.name +
                                          "\" is not produced by any node or graph input stream");
      }
      s.input_stream[i] = it->second;
      // Records the edge from both sides: the node knows its stream, and the stream knows the node
      // and the input id to deliver to.
      streams_[it->second].consumers.push_back({static_cast<int>(n), i});
      const StreamSpec& stream = streams_[it->second];
      // Types are compared only between two nodes. A graph input stream has no producing contract
      // to compare with.
      if (stream.producer_node >= 0) {
        const PacketType& produced = specs_[stream.producer_node]->contract->Outputs().Get(
            CollectionItemId(stream.producer_output));
        if (!c.Inputs().Get(CollectionItemId(i)).IsConsistentWith(produced)) {
          return absl::InvalidArgumentError(
              "Packet type mismatch on stream \"" + name + "\": node \"" + specs_[stream.producer_node]->name +
              "\" produces " + produced.DebugTypeName() + " but node \"" + s.name + "\" expects " +
              c.Inputs().Get(CollectionItemId(i)).DebugTypeName());
        }
      }
    }
    // Translates the tag and index of each info entry into an input id. An entry that matches no
    // input is an error and not ignored, so a misspelt back edge shows up here and not as a
    // puzzling cycle.
    for (const auto& info : s.config->input_stream_info()) {
      std::string tag;
      int index = 0;
      MP_RETURN_IF_ERROR(tool::AddStatusPrefix("Node \"" + s.name + "\": ", tool::ParseTagIndex(info.tag_index(), &tag, &index)));
      CollectionItemId id = in.GetId(tag, index);
      if (!id.IsValid()) {
        return absl::InvalidArgumentError("Input stream info \"" + info.tag_index() + "\" of node \"" + s.name +
                                          "\" names no input stream of the node");
      }
      // CheckCycles leaves out inputs marked here. The flag is only ever set, so a later entry for
      // the same input does not clear it.
      if (info.back_edge()) s.back_edge[id.value()] = true;
    }
    // Input stream handler: the node's configuration, else the calculator's
    // contract, else the graph's default.
    std::string handler = s.config->has_input_stream_handler()
                              ? s.config->input_stream_handler().input_stream_handler()
                              : std::string();
    // Each fallback applies only while the name is still empty, so a handler set on the node wins
    // over the contract's, and the contract's over the graph's.
    if (handler.empty()) handler = c.GetInputStreamHandler();
    if (handler.empty() && config_.has_input_stream_handler()) {
      handler = config_.input_stream_handler().input_stream_handler();
    }
    // Each sync set is a group of input ids. The sets of a node do not overlap and together cover
    // all its inputs, whichever handler is chosen.
    s.sync_sets.clear();
    if (IsDefaultHandler(handler)) {
      s.handler = HandlerKind::kDefault;
    } else if (handler == "ImmediateInputStreamHandler") {
      s.handler = HandlerKind::kImmediate;
    } else if (handler == "SyncSetInputStreamHandler") {
      s.handler = HandlerKind::kSyncSet;
      // Marks the inputs already placed, both to refuse an input listed twice and to find those
      // the options leave out.
      std::vector<bool> used(in.NumEntries(), false);
      if (s.config->has_input_stream_handler() && s.config->input_stream_handler().has_options()) {
        const auto& opts =
            s.config->input_stream_handler().options().GetExtension(SyncSetInputStreamHandlerOptions::ext);
        for (const auto& set : opts.sync_set()) {
          std::vector<int> ids;
          for (const std::string& ti : set.tag_index()) {
            std::string tag;
            int index = 0;
            MP_RETURN_IF_ERROR(tool::ParseTagIndex(ti, &tag, &index));
            CollectionItemId id = in.GetId(tag, index);
            if (!id.IsValid()) {
              return absl::InvalidArgumentError("Sync set entry \"" + ti + "\" of node \"" + s.name +
                                                "\" names no input stream of the node");
            }
            if (used[id.value()]) {
              return absl::InvalidArgumentError("Input stream \"" + ti + "\" of node \"" + s.name +
                                                "\" is in more than one sync set");
            }
            used[id.value()] = true;
            ids.push_back(id.value());
          }
          // A set without entries is skipped, so it does not become a group with nothing in it.
          if (!ids.empty()) s.sync_sets.push_back(std::move(ids));
        }
      }
      // Inputs not listed form one further set together. With inputs 0 to 3 and one configured set
      // of 0 and 2, the result is {0, 2} and {1, 3}; without options all inputs end up in a single
      // set.
      std::vector<int> rest;
      for (int i = 0; i < in.NumEntries(); ++i) {
        if (!used[i]) rest.push_back(i);
      }
      if (!rest.empty()) s.sync_sets.push_back(std::move(rest));
    } else {
      return absl::NotFoundError("Unknown input stream handler \"" + handler + "\" of node \"" + s.name + "\"");
    }
    // The other handlers get one set with all inputs. For a node without inputs that is one empty
    // set, whereas the sync set branch above would leave the list itself empty.
    if (s.handler != HandlerKind::kSyncSet) {
      std::vector<int> all;
      for (int i = 0; i < in.NumEntries(); ++i) all.push_back(i);
      s.sync_sets.push_back(std::move(all));
    }
  }
  // Graph outputs.
  {
    auto map = TagMap::Create(config_.output_stream());
    if (!map.ok()) return tool::AddStatusPrefix("Graph output streams: ", map.status());
    // Only checks that the names exist; nothing is wired. AddSink looks in the same index, so a
    // stream can be observed whether or not it is listed as a graph output.
    for (const std::string& name : (*map)->Names()) {
      if (!stream_index_.count(name)) {
        return absl::InvalidArgumentError("Graph output stream \"" + name + "\" is not produced by any node");
      }
    }
  }
  // Side packets: a node's input side packet comes from another node's Open
  // or from the side packets given to the graph (checked at StartRun).
  std::set<std::string> produced;
  // insert() reports false for a name already present, which covers both two nodes and two ports
  // of one node.
  for (const auto& s : specs_) {
    for (const std::string& name : s->contract->OutputSidePackets().TagMap()->Names()) {
      if (!produced.insert(name).second) {
        return absl::InvalidArgumentError("Output side packet \"" + name + "\" is produced more than once");
      }
    }
  }
  return absl::OkStatus();
}

absl::Status GraphImpl::CheckCycles() {
  // Depth-first search over producer -> consumer edges, back edges left out.
  int n = static_cast<int>(specs_.size());
  // next[p] lists the nodes that read from p. A node reading two streams of p appears twice, which
  // does no harm: by the second visit it is already done.
  std::vector<std::vector<int>> next(n);
  for (int c = 0; c < n; ++c) {
    const NodeSpec& s = *specs_[c];
    for (size_t i = 0; i < s.input_stream.size(); ++i) {
      if (s.back_edge[i]) continue;
      int p = streams_[s.input_stream[i]].producer_node;
      // Graph input streams have no producing node and cannot be part of a cycle.
      if (p >= 0) next[p].push_back(c);
    }
  }
  std::vector<int> state(n, 0);  // 0 new, 1 on stack, 2 done
  for (int start = 0; start < n; ++start) {
    if (state[start]) continue;
    // Holds the current path as pairs of a node and the next of its edges to try. Keeping it in a
    // vector means a long chain of nodes does not deepen the call stack.
    std::vector<std::pair<int, size_t>> stack{{start, 0}};
    state[start] = 1;
    while (!stack.empty()) {
      // v and i refer into the vector, so the push_back below may leave them dangling. That is why
      // i is advanced before the push and neither is used after it.
      auto& [v, i] = stack.back();
      if (i < next[v].size()) {
        int w = next[v][i++];
        // State 1 means w is on the current path, so this edge closes a loop. For A to B to A, the
        // search starts at A, reaches B and finds A still at 1, and the error names A. If A's
        // input is marked as a back edge, that edge is missing from next and the search ends
        // normally.
        if (state[w] == 1) {
          return absl::InvalidArgumentError("The graph has a cycle through node \"" + specs_[w]->name +
                                            "\" that no back edge breaks (mark the loop's input with "
                                            "input_stream_info { back_edge: true })");
        }
        if (state[w] == 0) {
          state[w] = 1;
          stack.push_back({w, 0});
        }
      } else {
        // All edges of v are followed and no loop was found through it, so later paths that reach
        // it need not look again.
        state[v] = 2;
        stack.pop_back();
      }
    }
  }
  return absl::OkStatus();
}

// Appends an internal node that reads one stream, after the graph has been wired. It bypasses the
// registry and WireStreams, so everything those would fill in is set by hand here. A sink has no
// outputs, so it cannot create a cycle and CheckCycles need not run again.
absl::Status GraphImpl::AddSink(const std::string& stream_name,
                                std::function<std::unique_ptr<CalculatorBase>()> create, bool observe_bounds) {
  if (!initialized_) return absl::FailedPreconditionError("The graph is not initialized");
  {
    std::lock_guard<std::mutex> lock(run_mu_);
    // Adding a sink grows specs_ and the stream's consumer list, which must not change under a
    // run.
    if (running_) return absl::FailedPreconditionError("Output streams cannot be observed while the graph runs");
  }
  auto it = stream_index_.find(stream_name);
  if (it == stream_index_.end()) {
    return absl::NotFoundError("Unable to attach observer to output stream \"" + stream_name +
                               "\" because it doesn't exist.");
  }
  auto spec = std::make_unique<NodeSpec>();
  // The running number keeps names distinct when one stream has several sinks.
  spec->name = "__sink_" + std::to_string(next_internal_id_++) + "_" + stream_name;
  spec->calculator = "__OutputStreamSink";
  spec->config = std::make_shared<CalculatorGraphConfig::Node>();
  spec->config->set_name(spec->name);
  spec->config->set_calculator(spec->calculator);
  spec->config->add_input_stream(stream_name);
  spec->create = std::move(create);
  spec->internal = true;
  specs_.push_back(std::move(spec));
  int index = static_cast<int>(specs_.size()) - 1;
  MP_RETURN_IF_ERROR(BuildNode(index));
  NodeSpec& s = *specs_[index];
  // The sink takes whatever the stream carries, so no type check against the producer is needed.
  s.contract->Inputs().Index(0).SetAny();
  // With observe_bounds set, the sink's Process is also called when only the bound moved, with an
  // empty packet.
  s.contract->SetProcessTimestampBounds(observe_bounds);
  s.handler = HandlerKind::kImmediate;
  // The one input has id 0, so there is a single set with that id, and the one-element vectors
  // below match it.
  s.sync_sets = {{0}};
  s.back_edge = {false};
  s.input_stream = {it->second};
  // From here on the stream counts the sink among its consumers. There is no call here to detach
  // it, so it stays for later runs.
  streams_[it->second].consumers.push_back({index, 0});
  return absl::OkStatus();
}

absl::Status GraphImpl::ObserveOutputStream(const std::string& stream_name,
                                            std::function<absl::Status(const Packet&)> callback,
                                            bool observe_bounds) {
  // An empty std::function is refused now, as calling it later in Process would throw.
  if (!callback) return absl::InvalidArgumentError("ObserveOutputStream needs a callback");
  auto shared = std::make_shared<std::function<absl::Status(const Packet&)>>(std::move(callback));
  return AddSink(
      stream_name, [shared] { return std::unique_ptr<CalculatorBase>(new ObserverCalculator(shared)); },
      observe_bounds);
}

// The sink factory and the returned poller share the queue, so either side may go away first
// without leaving the other with a dangling pointer.
absl::StatusOr<OutputStreamPoller> GraphImpl::AddPoller(const std::string& stream_name, bool observe_bounds) {
  auto queue = std::make_shared<PollerQueue>();
  MP_RETURN_IF_ERROR(AddSink(
      stream_name, [queue] { return std::unique_ptr<CalculatorBase>(new PollerCalculator(queue)); },
      observe_bounds));
  return OutputStreamPoller(queue);
}

}  // namespace internal

// ---------------------------------------------------------------------------
// Public wrappers

OutputStreamPoller::OutputStreamPoller(std::shared_ptr<internal::PollerQueue> queue) : queue_(std::move(queue)) {}
// Moving leaves the source with a null queue_, which is why the methods below test it before
// locking.
OutputStreamPoller::OutputStreamPoller(OutputStreamPoller&&) noexcept = default;
OutputStreamPoller& OutputStreamPoller::operator=(OutputStreamPoller&&) noexcept = default;
OutputStreamPoller::~OutputStreamPoller() = default;

// Blocks until a packet is there or the stream's sink has closed. Returns false on a poller that
// was moved from, or once the sink is closed and the queue is drained.
bool OutputStreamPoller::Next(Packet* packet) {
  if (!queue_) return false;
  std::unique_lock<std::mutex> lock(queue_->mu);
  // The condition is checked again on each wake-up, so a spurious one, or one where another reader
  // took the packet, just waits on.
  queue_->cv.wait(lock, [&] { return !queue_->packets.empty() || queue_->done; });
  // The queue decides and not the done flag, so packets queued before the close are still handed
  // out.
  if (queue_->packets.empty()) return false;
  *packet = std::move(queue_->packets.front());
  queue_->packets.pop_front();
  return true;
}

// A snapshot: the sink may add or drop packets as soon as the lock is released.
int OutputStreamPoller::QueueSize() {
  if (!queue_) return 0;
  std::lock_guard<std::mutex> lock(queue_->mu);
  return static_cast<int>(queue_->packets.size());
}

// Drops unread packets and forgets that the stream ended. A later Next therefore waits for a new
// packet or a new close, so after a finished run it blocks until another run delivers one of them.
void OutputStreamPoller::Reset() {
  if (!queue_) return;
  std::lock_guard<std::mutex> lock(queue_->mu);
  queue_->packets.clear();
  queue_->done = false;
}

// Takes effect when the next packet arrives; a queue that is already longer is not cut here. Zero
// or less removes the limit.
void OutputStreamPoller::SetMaxQueueSize(int queue_size) {
  if (!queue_) return;
  std::lock_guard<std::mutex> lock(queue_->mu);
  queue_->max_size = queue_size;
}

CalculatorGraph::CalculatorGraph() : impl_(std::make_unique<internal::GraphImpl>()) {}

// Delegates first so that impl_ exists before Initialize uses it. A constructor cannot return a
// status, so a failure is only logged; callers that need to react should use the default
// constructor and call Initialize themselves.
CalculatorGraph::CalculatorGraph(const CalculatorGraphConfig& config) : CalculatorGraph() {
  absl::Status s = Initialize(config);
  if (!s.ok()) LOG(ERROR) << "CalculatorGraph initialisation failed: " << s.message();
}

// Defined here, where GraphImpl is a complete type, as unique_ptr needs that to delete it.
// Destroying a graph during a run cancels the run and waits for it.
CalculatorGraph::~CalculatorGraph() = default;

absl::Status CalculatorGraph::Initialize(const CalculatorGraphConfig& config) { return impl_->Initialize(config, {}); }
absl::Status CalculatorGraph::Initialize(const CalculatorGraphConfig& config,
                                         const std::map<std::string, Packet>& side_packets) {
  return impl_->Initialize(config, side_packets);
}
absl::Status CalculatorGraph::ObserveOutputStream(const std::string& stream_name,
                                                  std::function<absl::Status(const Packet&)> packet_callback,
                                                  bool observe_timestamp_bounds) {
  return impl_->ObserveOutputStream(stream_name, std::move(packet_callback), observe_timestamp_bounds);
}
absl::StatusOr<OutputStreamPoller> CalculatorGraph::AddOutputStreamPoller(const std::string& stream_name,
                                                                          bool observe_timestamp_bounds) {
  return impl_->AddPoller(stream_name, observe_timestamp_bounds);
}
// The second map is accepted but ignored.
absl::Status CalculatorGraph::StartRun(const std::map<std::string, Packet>& extra_side_packets,
                                       const std::map<std::string, Packet>&) {
  return impl_->StartRun(extra_side_packets);
}
// Closes the graph's input streams right after the start, so it suits graphs fed by source nodes
// or side packets. To send packets in, use StartRun and close the streams when done.
absl::Status CalculatorGraph::Run(const std::map<std::string, Packet>& extra_side_packets) {
  MP_RETURN_IF_ERROR(StartRun(extra_side_packets));
  MP_RETURN_IF_ERROR(CloseAllInputStreams());
  return WaitUntilDone();
}
absl::Status CalculatorGraph::AddPacketToInputStream(const std::string& stream_name, const Packet& packet) {
  return impl_->AddPacket(stream_name, packet);
}
absl::Status CalculatorGraph::AddPacketToInputStream(const std::string& stream_name, Packet&& packet) {
  return impl_->AddPacket(stream_name, std::move(packet));
}
absl::Status CalculatorGraph::SetInputStreamTimestampBound(const std::string& stream_name, Timestamp bound) {
  return impl_->SetInputBound(stream_name, bound);
}
absl::Status CalculatorGraph::CloseInputStream(const std::string& stream_name) {
  return impl_->CloseInputStream(stream_name);
}
absl::Status CalculatorGraph::CloseAllInputStreams() { return impl_->CloseAllInputStreams(); }
bool CalculatorGraph::GraphInputStreamsClosed() { return impl_->GraphInputStreamsClosed(); }
bool CalculatorGraph::HasInputStream(const std::string& stream_name) { return impl_->HasInputStream(stream_name); }
absl::Status CalculatorGraph::WaitUntilDone() { return impl_->WaitUntilDone(); }
absl::Status CalculatorGraph::WaitUntilIdle() { return impl_->WaitUntilIdle(); }
void CalculatorGraph::Cancel() { impl_->Cancel(); }
bool CalculatorGraph::HasError() { return impl_->HasError(); }
bool CalculatorGraph::GetCombinedErrors(const std::string& error_prefix, absl::Status* error_status) {
  return impl_->GetCombinedErrors(error_prefix, error_status);
}
// Same as the overload above, with the standard run-failure text as the prefix.
bool CalculatorGraph::GetCombinedErrors(absl::Status* error_status) {
  return impl_->GetCombinedErrors(internal::kRunFailed, error_status);
}
absl::StatusOr<Packet> CalculatorGraph::GetOutputSidePacket(const std::string& packet_name) {
  return impl_->GetOutputSidePacket(packet_name);
}
const CalculatorGraphConfig& CalculatorGraph::Config() const { return impl_->Config(); }

void CalculatorGraph::SetClockForTesting(const platform::Clock* clock) { impl_->SetClockForTesting(clock); }

}  // namespace mediapipe
