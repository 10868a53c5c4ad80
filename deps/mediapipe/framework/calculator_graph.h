// CalculatorGraph: builds a graph from its configuration and runs it on a
// pool of worker threads.
//
// Life of a graph: Initialize (subgraphs expanded, contracts checked, streams
// wired) -> optional ObserveOutputStream / AddOutputStreamPoller -> StartRun
// (calculators created and opened) -> AddPacketToInputStream ... ->
// CloseAllInputStreams -> WaitUntilDone. A graph may be run again after
// WaitUntilDone.
//
// Errors: the first error of a calculator or an observer callback puts the
// run into the error state: no further Process calls are made, every node is
// closed, AddPacketToInputStream fails, pollers end, and WaitUntilDone and
// GetCombinedErrors report the collected errors.
//
// Thread safety: all methods may be called from any thread. Calculators,
// observer callbacks and pollers' producers run on the graph's worker threads;
// one node (or one observer) is never run by two threads at once.
#ifndef DEPS_MEDIAPIPE_FRAMEWORK_CALCULATOR_GRAPH_H_
#define DEPS_MEDIAPIPE_FRAMEWORK_CALCULATOR_GRAPH_H_

#include <functional>
#include <map>
#include <memory>
#include <string>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "deps/mediapipe/framework/packet.h"

namespace platform {
class Clock;
}  // namespace platform

namespace mediapipe {

class CalculatorGraphConfig;

namespace internal {
class GraphImpl;
struct PollerQueue;
}  // namespace internal

// Pulls the packets of one output stream. Next blocks until a packet is there
// (true) or the stream has ended (false).
class OutputStreamPoller {
 public:
  OutputStreamPoller(OutputStreamPoller&&) noexcept;
  OutputStreamPoller& operator=(OutputStreamPoller&&) noexcept;
  ~OutputStreamPoller();

  bool Next(Packet* packet);
  // Packets waiting to be taken.
  int QueueSize();
  // Drops the waiting packets and reopens the poller for the next run.
  void Reset();
  // Beyond this many waiting packets the oldest are dropped (default: no limit).
  void SetMaxQueueSize(int queue_size);

 private:
  friend class internal::GraphImpl;
  explicit OutputStreamPoller(std::shared_ptr<internal::PollerQueue> queue);
  std::shared_ptr<internal::PollerQueue> queue_;
};

class CalculatorGraph {
 public:
  CalculatorGraph();
  // Initializes with `config`; a failure is logged (use Initialize to see it).
  explicit CalculatorGraph(const CalculatorGraphConfig& config);
  // Cancels a run in progress and waits for it to end.
  ~CalculatorGraph();
  CalculatorGraph(const CalculatorGraph&) = delete;
  CalculatorGraph& operator=(const CalculatorGraph&) = delete;

  absl::Status Initialize(const CalculatorGraphConfig& config);
  absl::Status Initialize(const CalculatorGraphConfig& config, const std::map<std::string, Packet>& side_packets);

  // Calls `packet_callback` with every packet of `stream_name`, in timestamp
  // order, on a worker thread. With `observe_timestamp_bounds` the callback
  // also receives an empty packet whose timestamp is the settled timestamp
  // whenever the stream's bound moves without a packet. An error returned by
  // the callback fails the run. Call after Initialize and before StartRun.
  absl::Status ObserveOutputStream(const std::string& stream_name,
                                   std::function<absl::Status(const Packet&)> packet_callback,
                                   bool observe_timestamp_bounds = false);

  // A poller of `stream_name`; same rules as ObserveOutputStream.
  absl::StatusOr<OutputStreamPoller> AddOutputStreamPoller(const std::string& stream_name,
                                                           bool observe_timestamp_bounds = false);

  absl::Status StartRun(const std::map<std::string, Packet>& extra_side_packets) {
    return StartRun(extra_side_packets, {});
  }
  absl::Status StartRun(const std::map<std::string, Packet>& extra_side_packets,
                        const std::map<std::string, Packet>& stream_headers);
  // StartRun, CloseAllInputStreams and WaitUntilDone in one call.
  absl::Status Run(const std::map<std::string, Packet>& extra_side_packets = {});

  // Adds a packet with a timestamp to a graph input stream. Timestamps on one
  // stream strictly increase. An empty packet with a timestamp only moves the
  // stream's bound.
  absl::Status AddPacketToInputStream(const std::string& stream_name, const Packet& packet);
  absl::Status AddPacketToInputStream(const std::string& stream_name, Packet&& packet);
  // No packet below `bound` will follow on the stream.
  absl::Status SetInputStreamTimestampBound(const std::string& stream_name, Timestamp bound);

  absl::Status CloseInputStream(const std::string& stream_name);
  absl::Status CloseAllInputStreams();
  absl::Status CloseAllPacketSources() { return CloseAllInputStreams(); }
  // True once every graph input stream has been closed (or no run is active).
  bool GraphInputStreamsClosed();
  bool HasInputStream(const std::string& stream_name);

  // Waits until every node has closed; returns the run's combined errors.
  absl::Status WaitUntilDone();
  // Waits until no node has work left (a graph with a source never idles).
  absl::Status WaitUntilIdle();
  // Fails the run with a cancellation; WaitUntilDone then returns CANCELLED.
  void Cancel();

  bool HasError();
  // True when the run has errors; then *error_status holds them combined,
  // with `error_prefix` before the messages.
  bool GetCombinedErrors(const std::string& error_prefix, absl::Status* error_status);
  bool GetCombinedErrors(absl::Status* error_status);

  // A side packet given to the graph or produced by a node's Open.
  absl::StatusOr<Packet> GetOutputSidePacket(const std::string& packet_name);

  // The configuration after subgraph expansion.
  const CalculatorGraphConfig& Config() const;

  // The clock that times each Process call, which the scheduler weighs when
  // it picks where a queued node runs (null: the real clock). Call before
  // StartRun; the clock outlives the graph's runs.
  void SetClockForTesting(const platform::Clock* clock);

 private:
  std::unique_ptr<internal::GraphImpl> impl_;
};

}  // namespace mediapipe

#endif  // DEPS_MEDIAPIPE_FRAMEWORK_CALCULATOR_GRAPH_H_
