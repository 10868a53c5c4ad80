// Benchmarks against a baseline measured in the same run.
//
// A benchmark program names, for each benchmark it compares, the baseline
// that does the same work in the simplest way:
//
//   BENCHMARK(BM_GraphChain)->Arg(20000);
//   BENCHMARK(BM_DirectCalls)->Arg(20000);
//   PARLUNE_BENCHMARK_BASELINE(BM_GraphChain, BM_DirectCalls);
//
// optionally with how to compare them (ratio.h's Comparison: the row's name,
// a counter such as "items_per_second" in place of the times, which way that
// counter is better, the project's target as the lowest speed against the
// baseline, the arguments to compare):
//
//   PARLUNE_BENCHMARK_BASELINE(BM_GraphChain, BM_DirectCalls,
//                              {.min_speed = parlune::bench::TimeAtMost(1.1)});
//
// and links `bench_ratio_main` (or calls parlune::bench::RunWithRatios from a
// main of its own). After Google Benchmark's table it prints one line per
// benchmark run that has a baseline (ratio.h tells its fields):
//
//   bench-ratio  component=mediapipe  name=BM_GraphChain/20000 vs BM_DirectCalls/20000
//                ours=0.0121  baseline=0.00355  unit=s  better=lower  target=0  error=
//
// by default each side's real time per iteration (its manual time where it
// sets one). A run with arguments pairs with the baseline run of the same
// arguments, else with the baseline's only run. With repetitions, each side
// is the median of its repetitions. A pair whose side failed or whose
// baseline did not run says so in its error field, so that a broken pairing
// shows. scripts/bench collects the lines of every program into one table
// of speeds against the baselines (above 1 faster).
//
// A program that works its figures out itself prints them with
// parlune::bench::PrintRatio (ratio.h).
#ifndef TESTKIT_BENCH_RATIO_BENCH_RATIO_H_
#define TESTKIT_BENCH_RATIO_BENCH_RATIO_H_

#include <cstdint>
#include <string>
#include <vector>

#include "testkit/bench_ratio/ratio.h"

namespace parlune::bench {

// Pairs every run of the benchmark function `benchmark` with `baseline`
// (both names as BENCHMARK registered them). Call before RunWithRatios,
// usually through PARLUNE_BENCHMARK_BASELINE at namespace scope.
void AddBaseline(std::string benchmark, std::string baseline, Comparison how = {});

// Initialises Google Benchmark with the command line, runs the selected
// benchmarks with the console reporter, prints the ratio lines and returns
// the program's exit code.
int RunWithRatios(int argc, char** argv);

// The number of processors this process may run on (its affinity at the
// first call, at least 1): thread counts of benchmarks come from this, never
// from the machine's count.
int AllowedProcessors();

// The thread counts of `wanted` that fit on AllowedProcessors(), and that
// count itself: ascending, each once (for ->Apply of a benchmark taking a
// thread count as its argument).
std::vector<int64_t> ThreadCounts(std::vector<int64_t> wanted);

}  // namespace parlune::bench

#define PARLUNE_BENCHMARK_BASELINE_CONCAT2(a, b) a##b
#define PARLUNE_BENCHMARK_BASELINE_CONCAT(a, b) PARLUNE_BENCHMARK_BASELINE_CONCAT2(a, b)
#define PARLUNE_BENCHMARK_BASELINE(benchmark, baseline, ...)                                        \
  [[maybe_unused]] static const bool PARLUNE_BENCHMARK_BASELINE_CONCAT(parlune_baseline_, __COUNTER__) = \
      (::parlune::bench::AddBaseline(#benchmark, #baseline __VA_OPT__(, ::parlune::bench::Comparison __VA_ARGS__)), true)

#endif  // TESTKIT_BENCH_RATIO_BENCH_RATIO_H_
