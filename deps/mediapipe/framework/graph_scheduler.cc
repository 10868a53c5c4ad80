// GraphImpl's scheduler: the worker pool, a run's start and end, each node's
// readiness under its input stream handler, running Open, Process and Close,
// and handing packets and bounds to the consumers. What it runs is built and
// wired by calculator_graph.cc.
#include <algorithm>
#include <chrono>

#include "deps/mediapipe/framework/graph_impl.h"
#include "deps/mediapipe/framework/port/logging.h"
#include "deps/mediapipe/framework/port/status_macros.h"
#include "deps/mediapipe/framework/tool/status_util.h"

namespace mediapipe::internal {

namespace {

// Process calls one task makes on a node before it yields the worker.
constexpr int kMaxCallsPerTask = 16;

// The graph whose task this thread is running, and how many nodes that task
// has queued without waking a worker for them. The worker takes them itself
// (once its task ends, or before its node's next Process call), so waking
// another worker for them would only add a thread switch to every hop.
struct WorkerTask {
  const GraphImpl* graph = nullptr;
  int kept = 0;
};

// A node whose latest Process call took at most this long is queued without
// a wake-up even behind other nodes: waking a worker costs more than such a
// call, and a packet fanned out to many small nodes would otherwise move to
// a new worker at every hop.
constexpr int64_t kTrivialNs = 20000;
thread_local WorkerTask current_task;

}  // namespace

void GraphImpl::StartWorkers() {
  if (!workers_.empty()) return;
  {
    std::lock_guard<std::mutex> lock(queue_mu_);
    stop_workers_ = false;
  }
  for (int i = 0; i < num_threads_; ++i) workers_.emplace_back([this] { WorkerLoop(); });
}

void GraphImpl::StopWorkers() {
  {
    std::lock_guard<std::mutex> lock(queue_mu_);
    stop_workers_ = true;
  }
  queue_cv_.notify_all();
  for (auto& t : workers_) t.join();
  workers_.clear();
}

void GraphImpl::WorkerLoop() {
  current_task.graph = this;
  for (;;) {
    NodeRuntime* node;
    {
      std::unique_lock<std::mutex> lock(queue_mu_);
      if (queue_.empty()) current_task.kept = 0;
      queue_cv_.wait(lock, [&] { return stop_workers_ || !queue_.empty(); });
      if (queue_.empty()) return;
      node = queue_.front();
      queue_.pop_front();
      if (current_task.kept > 0) --current_task.kept;
    }
    RunNode(node);
  }
}

void GraphImpl::Enqueue(NodeRuntime* node) {
  bool first_in_line;
  {
    std::lock_guard<std::mutex> lock(queue_mu_);
    first_in_line = queue_.empty();
    queue_.push_back(node);
    ++busy_;
  }
  // This worker takes the head of the queue when its task ends; a node behind
  // others gets a worker of its own, or chains fed faster than they run would
  // lose their parallelism, unless it is trivial (it then runs on this worker
  // after the others it kept).
  const int64_t cost = node->last_process_ns.load(std::memory_order_relaxed);
  const bool trivial = cost >= 0 && cost <= kTrivialNs;
  if (current_task.graph == this && ((first_in_line && current_task.kept == 0) || trivial)) {
    ++current_task.kept;
    return;
  }
  queue_cv_.notify_one();
}

void GraphImpl::ReleaseKeptWake() {
  if (current_task.graph != this || current_task.kept == 0) return;
  const int kept = current_task.kept;
  current_task.kept = 0;
  for (int i = 0; i < kept; ++i) queue_cv_.notify_one();
}

void GraphImpl::RunCheapKeptNodes(NodeRuntime* node) {
  while (current_task.graph == this && current_task.kept > 0) {
    const int64_t budget = node->last_process_ns.load(std::memory_order_relaxed) / 2;
    NodeRuntime* next = nullptr;
    {
      std::lock_guard<std::mutex> lock(queue_mu_);
      if (queue_.empty()) {
        // Another worker took it.
        current_task.kept = 0;
        return;
      }
      const int64_t cost = queue_.front()->last_process_ns.load(std::memory_order_relaxed);
      if (cost >= 0 && cost <= budget) {
        next = queue_.front();
        queue_.pop_front();
        --current_task.kept;
      }
    }
    if (next == nullptr) {
      ReleaseKeptWake();
      return;
    }
    // A task of its own, nested in this one: it may keep a wake-up in turn,
    // which the next round looks at. A node stays scheduled while it runs,
    // so none on the stack is taken again: the nesting is at most as deep as
    // the graph has nodes.
    RunNode(next);
  }
}

void GraphImpl::TaskFinished() {
  bool idle;
  {
    std::lock_guard<std::mutex> lock(queue_mu_);
    idle = --busy_ == 0;
  }
  if (idle) idle_cv_.notify_all();
}

void GraphImpl::ScheduleLocked(NodeRuntime* node) {
  if (node->scheduled) return;
  node->scheduled = true;
  Enqueue(node);
}

absl::Status GraphImpl::StartRun(const std::map<std::string, Packet>& extra_side_packets) {
  if (!initialized_) return absl::FailedPreconditionError("The graph is not initialized");
  {
    std::lock_guard<std::mutex> lock(run_mu_);
    if (running_) return absl::FailedPreconditionError("The graph is already running");
    running_ = true;
    errors_.clear();
    has_error_ = false;
    side_packets_ = initial_side_packets_;
    for (auto& [k, v] : extra_side_packets) side_packets_[k] = v;
  }
  // Required side packets must be given or produced.
  std::set<std::string> produced;
  for (const auto& s : specs_) {
    for (const std::string& name : s->contract->OutputSidePackets().TagMap()->Names()) produced.insert(name);
  }
  for (const auto& s : specs_) {
    const PacketTypeSet& set = s->contract->InputSidePackets();
    for (int i = 0; i < set.NumEntries(); ++i) {
      const std::string& name = set.TagMap()->Names()[i];
      if (!produced.count(name) && !side_packets_.count(name) && !set.Get(CollectionItemId(i)).IsOptional()) {
        std::lock_guard<std::mutex> lock(run_mu_);
        running_ = false;
        return absl::InvalidArgumentError("Missing input side packet \"" + name + "\" of node \"" + s->name + "\"");
      }
    }
  }

  nodes_.clear();
  inputs_.clear();
  for (size_t i = 0; i < specs_.size(); ++i) {
    const NodeSpec& s = *specs_[i];
    auto node = std::make_unique<NodeRuntime>();
    node->spec = &s;
    node->id = static_cast<int>(i);
    node->calculator = s.create();
    node->cc.reset(new CalculatorContext());
    CalculatorContext& cc = *node->cc;
    const CalculatorContract& c = *s.contract;
    cc.inputs_ = std::make_unique<InputStreamShardSet>(c.Inputs().TagMap());
    cc.outputs_ = std::make_unique<OutputStreamShardSet>(c.Outputs().TagMap());
    cc.input_side_packets_ = std::make_unique<PacketSet>(c.InputSidePackets().TagMap());
    cc.output_side_packets_ = std::make_unique<OutputSidePacketSet>(c.OutputSidePackets().TagMap());
    cc.node_name_ = s.name;
    cc.calculator_type_ = s.calculator;
    cc.options_ = &c.GetOptionsMap();
    for (int j = 0; j < c.Inputs().NumEntries(); ++j) {
      cc.inputs_->Get(CollectionItemId(j)).name_ = c.Inputs().TagMap()->Names()[j];
    }
    for (int j = 0; j < c.Outputs().NumEntries(); ++j) {
      OutputStreamShard& out = cc.outputs_->Get(CollectionItemId(j));
      out.name_ = c.Outputs().TagMap()->Names()[j];
      out.type_ = &c.Outputs().Get(CollectionItemId(j));
      out.connected_ = true;
    }
    for (int j = 0; j < c.OutputSidePackets().NumEntries(); ++j) {
      cc.output_side_packets_->Get(CollectionItemId(j)).name_ = c.OutputSidePackets().TagMap()->Names()[j];
    }
    node->offset = c.GetTimestampOffset();
    node->process_bounds = c.GetProcessTimestampBounds();
    node->inputs.resize(c.Inputs().NumEntries());
    for (int j = 0; j < c.Inputs().NumEntries(); ++j) {
      node->inputs[j].back_edge = s.back_edge[j];
      node->inputs[j].type = &c.Inputs().Get(CollectionItemId(j));
      if (!s.back_edge[j]) node->has_regular_input = true;
    }
    for (size_t k = 0; k < s.sync_sets.size(); ++k) {
      SetState st;
      st.inputs = s.sync_sets[k];
      for (int j : st.inputs) node->inputs[j].set = static_cast<int>(k);
      node->sets.push_back(std::move(st));
    }
    nodes_.push_back(std::move(node));
  }
  for (const std::string& name : graph_inputs_) {
    auto gi = std::make_unique<GraphInput>();
    gi->stream = stream_index_[name];
    inputs_[name] = std::move(gi);
  }
  {
    std::lock_guard<std::mutex> lock(run_mu_);
    open_nodes_ = static_cast<int>(nodes_.size());
  }

  // Open every node, in an order that lets side packets flow.
  std::vector<NodeRuntime*> pending;
  for (auto& n : nodes_) pending.push_back(n.get());
  absl::Status open_status;
  while (!pending.empty() && open_status.ok()) {
    bool progress = false;
    std::vector<NodeRuntime*> still;
    for (NodeRuntime* n : pending) {
      const PacketTypeSet& set = n->spec->contract->InputSidePackets();
      bool ready = true;
      for (int i = 0; i < set.NumEntries(); ++i) {
        const std::string& name = set.TagMap()->Names()[i];
        std::lock_guard<std::mutex> lock(run_mu_);
        if (side_packets_.count(name)) {
          n->cc->input_side_packets_->Get(CollectionItemId(i)) = side_packets_[name];
        } else if (produced.count(name)) {
          ready = false;
        }
      }
      if (!ready) {
        still.push_back(n);
        continue;
      }
      progress = true;
      open_status = OpenNode(n);
      if (!open_status.ok()) break;
    }
    pending = std::move(still);
    if (!progress && open_status.ok()) {
      open_status = absl::InvalidArgumentError("Side packets depend on each other in a cycle");
    }
  }
  StartWorkers();
  if (!open_status.ok()) {
    RecordError(open_status);
    absl::Status done = WaitUntilDone();
    return done.ok() ? open_status : done;
  }
  // Packets sent from Open go out now; then every node looks at its inputs
  // once (sources start, nodes without regular inputs close).
  for (auto& n : nodes_) Propagate(n.get());
  for (auto& n : nodes_) {
    std::lock_guard<std::mutex> lock(n->mu);
    ScheduleLocked(n.get());
  }
  return absl::OkStatus();
}

absl::Status GraphImpl::OpenNode(NodeRuntime* node) {
  CalculatorContext& cc = *node->cc;
  cc.input_timestamp_ = Timestamp::Unstarted();
  absl::Status s = node->calculator->Open(&cc);
  node->opened = true;
  std::string shard_error;
  for (auto& out : *cc.outputs_) {
    if (!out.error_.empty() && shard_error.empty()) shard_error = out.error_;
  }
  for (auto& side : *cc.output_side_packets_) {
    if (!side.error_.empty() && shard_error.empty()) shard_error = side.error_;
  }
  if (s.ok() && !shard_error.empty()) s = absl::InternalError(shard_error);
  if (!s.ok() && !tool::IsStatusStop(s)) {
    return tool::AddStatusPrefix("Calculator::Open() for node \"" + node->spec->name + "\" failed: ", s);
  }
  {
    std::lock_guard<std::mutex> lock(run_mu_);
    const TagMap& map = *cc.output_side_packets_->TagMap();
    for (int i = 0; i < map.NumEntries(); ++i) {
      const OutputSidePacketShard& side = cc.output_side_packets_->Get(CollectionItemId(i));
      if (side.set_) side_packets_[map.Names()[i]] = side.packet_;
    }
  }
  if (tool::IsStatusStop(s)) {
    // Stopping in Open closes the node at once (when it is first run).
    for (auto& out : *cc.outputs_) out.Close();
  }
  return absl::OkStatus();
}

void GraphImpl::RecordError(const absl::Status& status) {
  {
    std::lock_guard<std::mutex> lock(run_mu_);
    errors_.push_back(status);
    LOG(ERROR) << status.message();
  }
  if (has_error_.exchange(true)) return;
  // Every node closes as soon as it runs next.
  for (auto& n : nodes_) {
    std::lock_guard<std::mutex> lock(n->mu);
    ScheduleLocked(n.get());
  }
  // Graph inputs refuse packets from now on.
}

GraphImpl::Step GraphImpl::Prepare(NodeRuntime* node) {
  // Called with node->mu held.
  const int num_inputs = static_cast<int>(node->inputs.size());
  if (num_inputs == 0) {
    // A source runs until it stops; a node without any stream has nothing to do.
    return node->cc->outputs_->NumEntries() == 0 ? Step::kClose : Step::kProcess;
  }
  // Done when every regular input is done (back edges do not keep a node open).
  bool all_done = true;
  bool any_regular = node->has_regular_input;
  for (const InputQueue& q : node->inputs) {
    if ((any_regular ? !q.back_edge : true) && !q.Done()) {
      all_done = false;
      break;
    }
  }
  if (all_done) return Step::kClose;

  InputStreamShardSet& shards = *node->cc->inputs_;
  auto settled = [](const InputQueue& q) { return q.Next().PreviousAllowedInStream(); };

  if (node->spec->handler == HandlerKind::kImmediate) {
    Timestamp t = Timestamp::Done();
    for (const InputQueue& q : node->inputs) {
      if (!q.packets.empty()) t = std::min(t, q.packets.front().Timestamp());
    }
    if (t != Timestamp::Done()) {
      for (int i = 0; i < num_inputs; ++i) {
        InputQueue& q = node->inputs[i];
        InputStreamShard& shard = shards.Get(CollectionItemId(i));
        if (!q.packets.empty() && q.packets.front().Timestamp() == t) {
          shard.packet_ = std::move(q.packets.front());
          q.packets.pop_front();
          q.last_reported = std::max(q.last_reported, t);
        } else {
          shard.packet_ = Packet().At(settled(q));
        }
        shard.done_ = q.Done();
      }
      node->cc->input_timestamp_ = t;
      return Step::kProcess;
    }
    if (node->process_bounds) {
      Timestamp report = Timestamp::Unset();
      for (InputQueue& q : node->inputs) {
        Timestamp st = settled(q);
        if (st > q.last_reported && st != Timestamp::PostStream() && st.IsAllowedInStream()) {
          if (report == Timestamp::Unset()) report = st;
          q.last_reported = st;
        }
      }
      if (report != Timestamp::Unset()) {
        for (int i = 0; i < num_inputs; ++i) {
          InputStreamShard& shard = shards.Get(CollectionItemId(i));
          shard.packet_ = Packet().At(settled(node->inputs[i]));
          shard.done_ = node->inputs[i].Done();
        }
        node->cc->input_timestamp_ = report;
        return Step::kProcess;
      }
    }
    return Step::kIdle;
  }

  // Default and sync-set handlers: each set is aligned on its own.
  int best_set = -1;
  Timestamp best_ts = Timestamp::Done();
  bool best_is_packet = false;
  for (size_t k = 0; k < node->sets.size(); ++k) {
    SetState& set = node->sets[k];
    Timestamp min_next = Timestamp::Done();        // next possible timestamp of the set
    Timestamp min_empty_bound = Timestamp::Done();  // of the regular inputs without a packet
    Timestamp min_packet = Timestamp::Done();
    for (int i : set.inputs) {
      InputQueue& q = node->inputs[i];
      if (q.back_edge) {
        // A loop packet for a timestamp already processed is of no use.
        while (!q.packets.empty() && q.packets.front().Timestamp() <= set.last_processed) q.packets.pop_front();
      } else {
        min_next = std::min(min_next, q.Next());
        if (q.packets.empty()) min_empty_bound = std::min(min_empty_bound, q.bound);
      }
      if (!q.packets.empty()) min_packet = std::min(min_packet, q.packets.front().Timestamp());
    }
    // Ready at the earliest packet once no regular input can still bring one
    // at that timestamp or before.
    if (min_packet != Timestamp::Done() && min_packet < min_empty_bound) {
      if (best_set < 0 || min_packet < best_ts || (min_packet == best_ts && !best_is_packet)) {
        best_set = static_cast<int>(k);
        best_ts = min_packet;
        best_is_packet = true;
      }
      continue;
    }
    if (node->process_bounds && min_next != Timestamp::Done()) {
      Timestamp st = min_next.PreviousAllowedInStream();
      if (st > set.last_processed && st.IsAllowedInStream() && st != Timestamp::PostStream()) {
        if (best_set < 0 || st < best_ts) {
          best_set = static_cast<int>(k);
          best_ts = st;
          best_is_packet = false;
        }
      }
    }
  }
  if (best_set < 0) return Step::kIdle;
  SetState& set = node->sets[best_set];
  for (int i = 0; i < num_inputs; ++i) {
    InputStreamShard& shard = shards.Get(CollectionItemId(i));
    InputQueue& q = node->inputs[i];
    if (q.set == best_set && best_is_packet && !q.packets.empty() && q.packets.front().Timestamp() == best_ts) {
      shard.packet_ = std::move(q.packets.front());
      q.packets.pop_front();
    } else if (q.set == best_set) {
      shard.packet_ = Packet().At(settled(q));
    } else {
      shard.packet_ = Packet();
    }
    shard.done_ = q.Done();
  }
  set.last_processed = best_ts;
  node->cc->input_timestamp_ = best_ts;
  return Step::kProcess;
}

void GraphImpl::RunNode(NodeRuntime* node) {
  for (int calls = 0;; ++calls) {
    if (calls >= kMaxCallsPerTask) {
      // Let other nodes run; this node keeps its scheduled mark.
      Enqueue(node);
      break;
    }
    Step step;
    Timestamp offset_bound = Timestamp::Unset();
    {
      std::lock_guard<std::mutex> lock(node->mu);
      if (node->closed) {
        node->scheduled = false;
        break;
      }
      if (has_error_) {
        step = Step::kClose;
      } else {
        step = Prepare(node);
        if (node->offset && step == Step::kIdle) {
          // Outputs with an offset follow the inputs' settled bound.
          Timestamp min_next = Timestamp::Done();
          for (const InputQueue& q : node->inputs) {
            if (!q.back_edge) min_next = std::min(min_next, q.Next());
          }
          if (min_next.IsRangeValue()) {
            offset_bound = min_next + *node->offset;
          } else if (min_next == Timestamp::PostStream() && node->offset->Value() == 0) {
            offset_bound = min_next;
          }
        }
        if (step == Step::kIdle) {
          bool moves = false;
          if (offset_bound != Timestamp::Unset()) {
            for (auto& out : *node->cc->outputs_) {
              if (!out.closed_ && offset_bound > out.next_allowed_) moves = true;
            }
          }
          if (!moves) {
            node->scheduled = false;
            break;
          }
          step = Step::kAgain;
        }
      }
    }
    if (step == Step::kClose) {
      ReleaseKeptWake();
      CloseNode(node);
      continue;  // the next round clears the scheduled mark
    }
    if (offset_bound != Timestamp::Unset()) {
      for (auto& out : *node->cc->outputs_) out.SetNextTimestampBound(offset_bound);
    }
    if (step == Step::kAgain) {
      Propagate(node);
      continue;
    }
    // Process. A node queued by this task must not wait for a Process call
    // that may take long. One that is cheap beside this node runs here first
    // instead: it reads what the call before wrote while that is still in
    // this core's caches, where a worker beside this one would read it back
    // from memory while this node writes its next output. Feeding such a
    // chain faster than it runs costs it at most a third of its rate.
    RunCheapKeptNodes(node);
    CalculatorContext& cc = *node->cc;
    const platform::Clock::SteadyTime started = clock_->steady_now();
    absl::Status s = node->calculator->Process(&cc);
    node->last_process_ns.store(
        std::chrono::duration_cast<std::chrono::nanoseconds>(clock_->steady_now() - started).count(),
        std::memory_order_relaxed);
    for (auto& in : *cc.inputs_) in.packet_ = Packet();
    bool stop = tool::IsStatusStop(s);
    if (s.ok() || stop) {
      for (auto& out : *cc.outputs_) {
        if (!out.error_.empty()) {
          s = absl::InternalError(out.error_);
          stop = false;
          break;
        }
      }
    }
    if (!s.ok() && !stop) {
      for (auto& out : *cc.outputs_) {
        out.pending_.clear();
        out.error_.clear();
      }
      RecordError(tool::AddStatusPrefix("Calculator::Process() for node \"" + node->spec->name + "\" failed: ", s));
      continue;
    }
    Timestamp t = cc.input_timestamp_;
    if (node->offset && t.IsRangeValue()) {
      Timestamp b = (t + *node->offset).NextAllowedInStream();
      for (auto& out : *cc.outputs_) out.SetNextTimestampBound(b);
    }
    Propagate(node);
    if (stop) CloseNode(node);
  }
  TaskFinished();
}

void GraphImpl::Propagate(NodeRuntime* node) {
  for (int j = 0; j < node->cc->outputs_->NumEntries(); ++j) {
    OutputStreamShard& out = node->cc->outputs_->Get(CollectionItemId(j));
    if (out.pending_.empty() && !out.bound_changed_ && !out.close_requested_) continue;
    Timestamp bound = out.closed_ ? Timestamp::Done() : out.next_allowed_;
    DeliverToConsumers(node->spec->output_stream[j], out.pending_, bound, node->spec->name);
    out.pending_.clear();
    out.bound_changed_ = false;
    out.close_requested_ = false;
  }
}

void GraphImpl::DeliverToConsumers(int stream, const std::vector<Packet>& packets, Timestamp bound,
                                   const std::string& producer) {
  for (const StreamSpec::Consumer& c : streams_[stream].consumers) {
    NodeRuntime* consumer = nodes_[c.node].get();
    const InputQueue& q = consumer->inputs[c.input];
    for (const Packet& p : packets) {
      absl::Status s = q.type->Validate(p);
      if (!s.ok()) {
        RecordError(absl::InvalidArgumentError("Packet type mismatch on stream \"" + streams_[stream].name +
                                               "\" from node \"" + producer + "\" to node \"" +
                                               consumer->spec->name + "\": " + std::string(s.message())));
        return;
      }
    }
    PushToInput(consumer, c.input, packets, bound);
  }
}

void GraphImpl::PushToInput(NodeRuntime* consumer, int input, const std::vector<Packet>& packets, Timestamp bound) {
  std::lock_guard<std::mutex> lock(consumer->mu);
  if (consumer->closed) return;
  InputQueue& q = consumer->inputs[input];
  for (const Packet& p : packets) q.packets.push_back(p);
  if (bound > q.bound) q.bound = bound;
  ScheduleLocked(consumer);
}

void GraphImpl::CloseNode(NodeRuntime* node) {
  if (node->closed) return;
  CalculatorContext& cc = *node->cc;
  {
    std::lock_guard<std::mutex> lock(run_mu_);
    cc.graph_status_ = tool::CombinedStatus(kRunFailed, errors_);
  }
  for (auto& in : *cc.inputs_) {
    in.packet_ = Packet().At(Timestamp::Done());
    in.done_ = true;
  }
  cc.input_timestamp_ = Timestamp::Done();
  absl::Status s = node->opened ? node->calculator->Close(&cc) : absl::OkStatus();
  if (!s.ok() && !tool::IsStatusStop(s)) {
    RecordError(tool::AddStatusPrefix("Calculator::Close() for node \"" + node->spec->name + "\" failed: ", s));
  }
  if (has_error_) {
    for (auto& out : *cc.outputs_) out.pending_.clear();
  }
  for (auto& out : *cc.outputs_) out.Close();
  Propagate(node);
  {
    std::lock_guard<std::mutex> lock(node->mu);
    node->closed = true;
    for (auto& q : node->inputs) q.packets.clear();
  }
  bool last;
  {
    std::lock_guard<std::mutex> lock(run_mu_);
    last = --open_nodes_ == 0;
  }
  if (last) run_cv_.notify_all();
}

absl::Status GraphImpl::AddPacket(const std::string& stream_name, Packet packet) {
  {
    std::lock_guard<std::mutex> lock(run_mu_);
    if (!running_) {
      return absl::FailedPreconditionError("Graph input stream \"" + stream_name +
                                           "\" cannot take packets: the graph is not running");
    }
    if (has_error_) return tool::CombinedStatus("Graph has errors", errors_);
  }
  auto it = inputs_.find(stream_name);
  if (it == inputs_.end()) return absl::NotFoundError("Graph has no input stream \"" + stream_name + "\"");
  GraphInput& gi = *it->second;
  std::lock_guard<std::mutex> lock(gi.mu);
  if (gi.closed) return absl::FailedPreconditionError("Graph input stream \"" + stream_name + "\" is closed");
  Timestamp ts = packet.Timestamp();
  if (packet.IsEmpty()) {
    if (ts == Timestamp::Unset()) return absl::OkStatus();
    ts = ts.NextAllowedInStream();
    if (ts <= gi.next_allowed) return absl::OkStatus();
    gi.next_allowed = ts;
    DeliverToConsumers(gi.stream, {}, ts, "graph input");
    return absl::OkStatus();
  }
  if (!ts.IsAllowedInStream()) {
    return absl::InvalidArgumentError("Packet on graph input stream \"" + stream_name +
                                      "\" has a timestamp that is not allowed in a stream: " + ts.DebugString());
  }
  if (ts < gi.next_allowed) {
    return absl::InvalidArgumentError("Packet timestamp mismatch on graph input stream \"" + stream_name +
                                      "\": timestamp " + ts.DebugString() +
                                      " is not greater than the previous one (next allowed " +
                                      gi.next_allowed.DebugString() + ")");
  }
  for (const StreamSpec::Consumer& c : streams_[gi.stream].consumers) {
    absl::Status s = nodes_[c.node]->inputs[c.input].type->Validate(packet);
    if (!s.ok()) {
      return absl::InvalidArgumentError("Graph input stream \"" + stream_name + "\" feeding node \"" +
                                        nodes_[c.node]->spec->name + "\": " + std::string(s.message()));
    }
  }
  gi.next_allowed = ts.NextAllowedInStream();
  std::vector<Packet> one{std::move(packet)};
  for (const StreamSpec::Consumer& c : streams_[gi.stream].consumers) {
    PushToInput(nodes_[c.node].get(), c.input, one, gi.next_allowed);
  }
  return absl::OkStatus();
}

absl::Status GraphImpl::SetInputBound(const std::string& stream_name, Timestamp bound) {
  return AddPacket(stream_name, Packet().At(bound.PreviousAllowedInStream()));
}

absl::Status GraphImpl::CloseInputStream(const std::string& stream_name) {
  {
    std::lock_guard<std::mutex> lock(run_mu_);
    if (!running_) return absl::OkStatus();
  }
  auto it = inputs_.find(stream_name);
  if (it == inputs_.end()) return absl::NotFoundError("Graph has no input stream \"" + stream_name + "\"");
  GraphInput& gi = *it->second;
  std::lock_guard<std::mutex> lock(gi.mu);
  if (gi.closed) return absl::OkStatus();
  gi.closed = true;
  gi.next_allowed = Timestamp::Done();
  DeliverToConsumers(gi.stream, {}, Timestamp::Done(), "graph input");
  return absl::OkStatus();
}

absl::Status GraphImpl::CloseAllInputStreams() {
  for (const std::string& name : graph_inputs_) MP_RETURN_IF_ERROR(CloseInputStream(name));
  return absl::OkStatus();
}

bool GraphImpl::GraphInputStreamsClosed() {
  {
    std::lock_guard<std::mutex> lock(run_mu_);
    if (!running_) return true;
  }
  for (auto& [name, gi] : inputs_) {
    std::lock_guard<std::mutex> lock(gi->mu);
    if (!gi->closed) return false;
  }
  return true;
}

bool GraphImpl::HasInputStream(const std::string& name) {
  return std::find(graph_inputs_.begin(), graph_inputs_.end(), name) != graph_inputs_.end();
}

absl::Status GraphImpl::WaitUntilDone() {
  std::unique_lock<std::mutex> lock(run_mu_);
  if (!running_) return tool::CombinedStatus(kRunFailed, errors_);
  run_cv_.wait(lock, [&] { return open_nodes_ == 0; });
  lock.unlock();
  // Let the last tasks finish before the run state goes away.
  {
    std::unique_lock<std::mutex> qlock(queue_mu_);
    idle_cv_.wait(qlock, [&] { return busy_ == 0; });
  }
  lock.lock();
  running_ = false;
  return tool::CombinedStatus(kRunFailed, errors_);
}

absl::Status GraphImpl::WaitUntilIdle() {
  {
    std::lock_guard<std::mutex> lock(run_mu_);
    if (!running_) return absl::OkStatus();
  }
  std::unique_lock<std::mutex> qlock(queue_mu_);
  idle_cv_.wait(qlock, [&] { return busy_ == 0; });
  qlock.unlock();
  std::lock_guard<std::mutex> lock(run_mu_);
  return tool::CombinedStatus(kRunFailed, errors_);
}

void GraphImpl::Cancel() {
  {
    std::lock_guard<std::mutex> lock(run_mu_);
    if (!running_) return;
  }
  RecordError(absl::CancelledError("CalculatorGraph::Cancel() was called"));
}

bool GraphImpl::HasError() { return has_error_; }

bool GraphImpl::GetCombinedErrors(const std::string& prefix, absl::Status* status) {
  std::lock_guard<std::mutex> lock(run_mu_);
  if (errors_.empty()) return false;
  *status = tool::CombinedStatus(prefix, errors_);
  return true;
}

absl::StatusOr<Packet> GraphImpl::GetOutputSidePacket(const std::string& name) {
  std::lock_guard<std::mutex> lock(run_mu_);
  auto it = side_packets_.find(name);
  if (it == side_packets_.end()) return absl::NotFoundError("No side packet \"" + name + "\"");
  return it->second;
}

}  // namespace mediapipe::internal
