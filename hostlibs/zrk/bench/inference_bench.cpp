// One inference of the installed 144x256 person-segmentation model ("low"),
// on one thread and on all cores, with the reference network as the
// baseline of the same run (the cost of the engine's own steps: input
// layer, mask copy, motion, output binding).
//
// Run: zrk_bench --benchmark_repetitions=1 (each case reports the median of
// 200 inferences).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <thread>
#include <vector>

#include "hostlibs/zrk/backends.h"
#include "hostlibs/zrk/ml_engine.h"
#include "hostlibs/zrk/model_folder.h"

namespace {

constexpr int kRuns = 200;

void fill_frame(zrk::detail::Network& n) {
  auto& in = n.layer("input").data;
  for (size_t i = 0; i < in.size(); ++i) in[i] = static_cast<float>((i * 37) % 256);
}

// Median of kRuns inferences, reported as the iteration time.
void run_median(benchmark::State& state, zrk::detail::Network& network) {
  fill_frame(network);
  network.infer();  // warm-up
  for (auto _ : state) {
    std::vector<double> ms(kRuns);
    for (double& t : ms) {
      const auto start = std::chrono::steady_clock::now();
      network.infer();
      t = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    }
    std::nth_element(ms.begin(), ms.begin() + kRuns / 2, ms.end());
    state.SetIterationTime(ms[kRuns / 2] / 1000.0);
    state.counters["median_ms"] = ms[kRuns / 2];
  }
}

void BM_Reference(benchmark::State& state) {
  auto network = zrk::detail::make_reference_network("Tensorflow-Lite");
  run_median(state, *network);
}

void BM_Landscape(benchmark::State& state) {
  auto network = zrk::detail::make_segmentation_network("Tensorflow-Lite", zrk::modelFilePath("low"),
                                                        static_cast<size_t>(state.range(0)));
  run_median(state, *network);
}

void BM_Square(benchmark::State& state) {
  auto network = zrk::detail::make_segmentation_network("Tensorflow-Lite", zrk::modelFilePath("medium"),
                                                        static_cast<size_t>(state.range(0)));
  run_median(state, *network);
}

const int kAllThreads = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));

BENCHMARK(BM_Reference)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Landscape)->ArgName("threads")->Arg(1)->Arg(2)->Arg(4)->Arg(kAllThreads)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Square)->ArgName("threads")->Arg(1)->Arg(kAllThreads)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
