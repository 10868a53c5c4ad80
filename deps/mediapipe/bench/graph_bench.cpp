// Packets through a chain of ten PassThroughCalculator nodes.
//
//   BM_GraphChainThroughput  node invocations per second with the input fed
//                            as fast as the graph takes it (20000 packets)
//   BM_GraphChainLatency     one packet at a time; per-hop latency median
//   BM_DirectCallBaseline    the same ten hops as plain function calls on
//                            packet copies, no scheduling: the baseline of
//                            both, for the same number of packets
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <vector>

#include "deps/mediapipe/framework/calculator.pb.h"
#include "deps/mediapipe/framework/calculator_graph.h"
#include "testkit/bench_ratio/bench_ratio.h"

namespace {

// The benchmarks name the last stream literally as s10, so a change here must be made there too.
constexpr int kHops = 10;

// Links the nodes by stream name: node i reads s<i> and writes s<i+1>, so the chain runs from s0
// to s10.
mediapipe::CalculatorGraphConfig ChainConfig() {
  mediapipe::CalculatorGraphConfig config;
  config.add_input_stream("s0");
  for (int i = 0; i < kHops; ++i) {
    auto* node = config.add_node();
    node->set_calculator("PassThroughCalculator");
    node->add_input_stream("s" + std::to_string(i));
    node->add_output_stream("s" + std::to_string(i + 1));
  }
  return config;
}

// Each iteration builds, runs and finishes a graph of its own, so set-up and shutdown are part of
// the measured time. With 20000 packets, one iteration counts 200000 invocations.
void BM_GraphChainThroughput(benchmark::State& state) {
  const int packets = static_cast<int>(state.range(0));
  int64_t invocations = 0;
  for (auto _ : state) {
    mediapipe::CalculatorGraph graph;
    if (!graph.Initialize(ChainConfig()).ok()) state.SkipWithError("init");
    int received = 0;
    if (!graph.ObserveOutputStream("s10", [&](const mediapipe::Packet&) {
               ++received;
               return absl::OkStatus();
             }).ok()) {
      state.SkipWithError("observe");
    }
    if (!graph.StartRun({}).ok()) state.SkipWithError("start");
    for (int i = 0; i < packets; ++i) {
      graph.AddPacketToInputStream("s0", mediapipe::MakePacket<int>(i).At(mediapipe::Timestamp(i))).IgnoreError();
    }
    // Closing the input tells the graph that no more packets will come; without it WaitUntilDone
    // would not return.
    graph.CloseAllInputStreams().IgnoreError();
    graph.WaitUntilDone().IgnoreError();
    // The count is read after WaitUntilDone, when the observer has no more packets to receive.
    if (received != packets) state.SkipWithError("packets lost");
    invocations += static_cast<int64_t>(packets) * kHops;
  }
  state.counters["invocations_per_s"] = benchmark::Counter(static_cast<double>(invocations), benchmark::Counter::kIsRate);
}
// Wall time is used so that work done on threads other than this one is counted as well.
BENCHMARK(BM_GraphChainThroughput)->Arg(20000)->Unit(benchmark::kMillisecond)->UseRealTime();

// One graph serves the whole run, so its set-up stays outside the timed loop. A failed set-up
// makes the loop run zero times, which leaves per_hop_us empty.
void BM_GraphChainLatency(benchmark::State& state) {
  mediapipe::CalculatorGraph graph;
  if (!graph.Initialize(ChainConfig()).ok()) state.SkipWithError("init");
  auto poller = graph.AddOutputStreamPoller("s10");
  if (!poller.ok()) state.SkipWithError("poller");
  if (!graph.StartRun({}).ok()) state.SkipWithError("start");
  std::vector<double> per_hop_us;
  int64_t ts = 0;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    // ts keeps rising across iterations because timestamps on a stream must increase.
    graph.AddPacketToInputStream("s0", mediapipe::MakePacket<int>(1).At(mediapipe::Timestamp(ts++))).IgnoreError();
    mediapipe::Packet p;
    // Blocks until the packet has left the last node, so a single packet is in the chain at a
    // time.
    poller->Next(&p);
    auto t1 = std::chrono::steady_clock::now();
    // This is the mean over the ten hops of one packet, with feeding and polling included: a 50 us
    // round trip is recorded as 5 us.
    per_hop_us.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count() / kHops);
  }
  graph.CloseAllInputStreams().IgnoreError();
  graph.WaitUntilDone().IgnoreError();
  std::sort(per_hop_us.begin(), per_hop_us.end());
  if (!per_hop_us.empty()) {
    // For 3000 sorted samples these are the elements at 1500 and 2700.
    state.counters["per_hop_median_us"] = per_hop_us[per_hop_us.size() / 2];
    state.counters["per_hop_p90_us"] = per_hop_us[per_hop_us.size() * 9 / 10];
  }
}
// The argument is the packets per iteration (one), to pair with the baseline's.
BENCHMARK(BM_GraphChainLatency)->Arg(1)->Iterations(3000)->UseRealTime();

void BM_DirectCallBaseline(benchmark::State& state) {
  const int packets = static_cast<int>(state.range(0));
  // Calling through std::function and returning a packet by value gives each hop an indirect call
  // and a packet copy.
  std::vector<std::function<mediapipe::Packet(const mediapipe::Packet&)>> hops(
      kHops, [](const mediapipe::Packet& p) { return p; });
  int64_t invocations = 0;
  for (auto _ : state) {
    for (int i = 0; i < packets; ++i) {
      mediapipe::Packet p = mediapipe::MakePacket<int>(i).At(mediapipe::Timestamp(i));
      for (auto& hop : hops) p = hop(p);
      // Keeps the compiler from discarding the hops, whose result is otherwise unused.
      benchmark::DoNotOptimize(p);
    }
    invocations += static_cast<int64_t>(packets) * kHops;
  }
  state.counters["invocations_per_s"] = benchmark::Counter(static_cast<double>(invocations), benchmark::Counter::kIsRate);
}
// The argument 1 matches the latency benchmark and 20000 the throughput one.
BENCHMARK(BM_DirectCallBaseline)->Arg(1)->Arg(20000)->UseRealTime();

PARLUNE_BENCHMARK_BASELINE(BM_GraphChainThroughput, BM_DirectCallBaseline);
PARLUNE_BENCHMARK_BASELINE(BM_GraphChainLatency, BM_DirectCallBaseline);

}  // namespace
