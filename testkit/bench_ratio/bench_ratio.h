// Benchmarks against a baseline measured in the same run.
//
// A benchmark program names, for each benchmark it compares, the baseline
// that does the same work in the simplest way:
//
//   BENCHMARK(BM_GraphChain)->Arg(20000);
//   BENCHMARK(BM_DirectCalls)->Arg(20000);
//   PARLUNE_BENCHMARK_BASELINE(BM_GraphChain, BM_DirectCalls);
//
// and links `bench_ratio_main` (or calls parlune::bench::RunWithRatios from a
// main of its own). After Google Benchmark's table it prints one line per
// benchmark run that has a baseline:
//
//   ratio BM_GraphChain/20000/BM_DirectCalls/20000: 3.41
//
// the benchmark's real time per iteration (its manual time where it sets one)
// over the baseline's, to three significant figures; above 1 is slower than
// the baseline. A run with
// arguments pairs with the baseline run of the same arguments, else with the
// baseline's only run. With repetitions, each side is the median of its
// repetitions. A pair whose baseline did not run (or failed) prints that in
// place of a figure, so that a broken pairing shows.
#ifndef TESTKIT_BENCH_RATIO_BENCH_RATIO_H_
#define TESTKIT_BENCH_RATIO_BENCH_RATIO_H_

#include <string>

namespace parlune::bench {

// Pairs every run of the benchmark function `benchmark` with `baseline`
// (both names as BENCHMARK registered them). Call before RunWithRatios,
// usually through PARLUNE_BENCHMARK_BASELINE at namespace scope.
void AddBaseline(std::string benchmark, std::string baseline);

// Initialises Google Benchmark with the command line, runs the selected
// benchmarks with the console reporter, prints the ratio lines and returns
// the program's exit code.
int RunWithRatios(int argc, char** argv);

}  // namespace parlune::bench

#define PARLUNE_BENCHMARK_BASELINE_CONCAT2(a, b) a##b
#define PARLUNE_BENCHMARK_BASELINE_CONCAT(a, b) PARLUNE_BENCHMARK_BASELINE_CONCAT2(a, b)
#define PARLUNE_BENCHMARK_BASELINE(benchmark, baseline)                                             \
  [[maybe_unused]] static const bool PARLUNE_BENCHMARK_BASELINE_CONCAT(parlune_baseline_, __COUNTER__) = \
      (::parlune::bench::AddBaseline(#benchmark, #baseline), true)

#endif  // TESTKIT_BENCH_RATIO_BENCH_RATIO_H_
