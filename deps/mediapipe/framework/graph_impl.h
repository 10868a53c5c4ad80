// Internal: the runtime behind CalculatorGraph. Not for calculator code.
// It is built and wired by calculator_graph.cc and run by graph_scheduler.cc.
#ifndef DEPS_MEDIAPIPE_FRAMEWORK_GRAPH_IMPL_H_
#define DEPS_MEDIAPIPE_FRAMEWORK_GRAPH_IMPL_H_

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "deps/mediapipe/framework/calculator.pb.h"
#include "deps/mediapipe/framework/calculator_base.h"
#include "deps/mediapipe/framework/calculator_graph.h"
#include "deps/mediapipe/framework/calculator_registry.h"
#include "platform/clock.h"

namespace mediapipe::internal {

// The prefix of a run's combined errors.
inline constexpr char kRunFailed[] = "CalculatorGraph::Run() failed";

struct PollerQueue {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<Packet> packets;  // guarded by mu
  bool done = false;           // guarded by mu
  int max_size = -1;           // guarded by mu
};

enum class HandlerKind { kDefault, kImmediate, kSyncSet };

// What Initialize decides about one node; kept across runs.
struct NodeSpec {
  std::string name;
  std::string calculator;
  std::shared_ptr<CalculatorGraphConfig::Node> config;
  std::unique_ptr<CalculatorContract> contract;
  std::function<std::unique_ptr<CalculatorBase>()> create;
  HandlerKind handler = HandlerKind::kDefault;
  std::vector<std::vector<int>> sync_sets;  // input ids per set
  std::vector<bool> back_edge;              // by input id
  std::vector<int> input_stream;            // stream index by input id
  std::vector<int> output_stream;           // stream index by output id
  bool internal = false;                    // observer or poller
};

struct StreamSpec {
  std::string name;
  int producer_node = -1;  // -1: graph input stream
  int producer_output = -1;
  struct Consumer {
    int node;
    int input;
  };
  std::vector<Consumer> consumers;
};

struct InputQueue {
  std::deque<Packet> packets;
  // Next timestamp a packet may have once the queue is empty.
  Timestamp bound = Timestamp::PreStream();
  bool back_edge = false;
  int set = 0;
  Timestamp last_reported = Timestamp::Unstarted();  // immediate handler bounds
  const PacketType* type = nullptr;
  Timestamp Next() const { return packets.empty() ? bound : packets.front().Timestamp(); }
  bool Done() const { return packets.empty() && bound == Timestamp::Done(); }
};

struct SetState {
  std::vector<int> inputs;
  Timestamp last_processed = Timestamp::Unstarted();
};

struct NodeRuntime {
  const NodeSpec* spec = nullptr;
  int id = 0;
  std::unique_ptr<CalculatorBase> calculator;
  std::unique_ptr<CalculatorContext> cc;
  std::optional<TimestampDiff> offset;
  bool process_bounds = false;
  bool has_regular_input = false;

  std::mutex mu;  // guards inputs, sets, scheduled
  std::vector<InputQueue> inputs;
  std::vector<SetState> sets;
  bool scheduled = false;

  // Owned by whichever task runs the node (at most one at a time).
  bool opened = false;
  bool closed = false;

  // How long the latest Process call took, in nanoseconds, -1 before the
  // first: written by the task running the node, read by any worker.
  std::atomic<int64_t> last_process_ns{-1};
};

class GraphImpl {
 public:
  GraphImpl();
  ~GraphImpl();

  absl::Status Initialize(const CalculatorGraphConfig& config, const std::map<std::string, Packet>& side_packets);
  absl::Status AddSink(const std::string& stream_name, std::function<std::unique_ptr<CalculatorBase>()> create,
                       bool observe_bounds);
  absl::StatusOr<OutputStreamPoller> AddPoller(const std::string& stream_name, bool observe_bounds);
  absl::Status ObserveOutputStream(const std::string& stream_name,
                                   std::function<absl::Status(const Packet&)> callback, bool observe_bounds);
  absl::Status StartRun(const std::map<std::string, Packet>& extra_side_packets);
  absl::Status AddPacket(const std::string& stream_name, Packet packet);
  absl::Status SetInputBound(const std::string& stream_name, Timestamp bound);
  absl::Status CloseInputStream(const std::string& stream_name);
  absl::Status CloseAllInputStreams();
  bool GraphInputStreamsClosed();
  bool HasInputStream(const std::string& name);
  absl::Status WaitUntilDone();
  absl::Status WaitUntilIdle();
  void Cancel();
  bool HasError();
  bool GetCombinedErrors(const std::string& prefix, absl::Status* status);
  absl::StatusOr<Packet> GetOutputSidePacket(const std::string& name);
  const CalculatorGraphConfig& Config() const { return config_; }
  void SetClockForTesting(const platform::Clock* clock) { clock_ = clock ? clock : &platform::Clock::real(); }

 private:
  struct GraphInput {
    int stream = -1;
    std::mutex mu;  // serialises additions to the stream
    Timestamp next_allowed = Timestamp::PreStream();
    bool closed = false;
  };

  absl::Status BuildNodes();
  absl::Status BuildNode(int index);
  absl::Status WireStreams();
  absl::Status CheckCycles();

  // Run machinery.
  void StartWorkers();
  void StopWorkers();
  void WorkerLoop();
  // Queues a task for `node`. A worker's task wakes no other worker for the
  // first node it queues at the head of the queue, nor for a node whose
  // latest call was trivial (the worker takes them itself when it ends);
  // ReleaseKeptWake gives those wake-ups before the task runs anything long.
  void Enqueue(NodeRuntime* node);
  void ReleaseKeptWake();
  // Before `node` processes again: runs the nodes whose wake-ups this task
  // kept, and so on down their chains, on this worker while each costs at
  // most half of `node`'s latest Process call; releases the wake-ups
  // otherwise.
  void RunCheapKeptNodes(NodeRuntime* node);
  void ScheduleLocked(NodeRuntime* node);  // node->mu held
  void RunNode(NodeRuntime* node);
  void Propagate(NodeRuntime* node);
  void DeliverToConsumers(int stream, const std::vector<Packet>& packets, Timestamp bound,
                          const std::string& producer);
  void CloseNode(NodeRuntime* node);
  void RecordError(const absl::Status& status);
  absl::Status OpenNode(NodeRuntime* node);
  void PushToInput(NodeRuntime* consumer, int input, const std::vector<Packet>& packets, Timestamp bound);
  void TaskFinished();

  enum class Step { kIdle, kProcess, kClose, kAgain };
  Step Prepare(NodeRuntime* node);

  CalculatorGraphConfig config_;
  std::map<std::string, Packet> initial_side_packets_;
  std::vector<std::unique_ptr<NodeSpec>> specs_;
  std::vector<StreamSpec> streams_;
  std::map<std::string, int> stream_index_;
  std::vector<std::string> graph_inputs_;
  bool initialized_ = false;
  int next_internal_id_ = 0;

  // Run state.
  std::mutex run_mu_;  // guards the fields below and the run's life
  std::condition_variable run_cv_;
  bool running_ = false;
  int open_nodes_ = 0;
  std::vector<absl::Status> errors_;
  std::map<std::string, Packet> side_packets_;
  std::atomic<bool> has_error_{false};

  std::vector<std::unique_ptr<NodeRuntime>> nodes_;
  std::map<std::string, std::unique_ptr<GraphInput>> inputs_;

  // Worker pool.
  std::mutex queue_mu_;
  std::condition_variable queue_cv_;
  std::condition_variable idle_cv_;
  std::deque<NodeRuntime*> queue_;  // guarded by queue_mu_
  int busy_ = 0;                    // queued + running tasks, guarded by queue_mu_
  bool stop_workers_ = false;       // guarded by queue_mu_
  std::vector<std::thread> workers_;
  int num_threads_ = 0;
  // Times each Process call for RunCheapKeptNodes.
  const platform::Clock* clock_ = &platform::Clock::real();
};

}  // namespace mediapipe::internal

#endif  // DEPS_MEDIAPIPE_FRAMEWORK_GRAPH_IMPL_H_
