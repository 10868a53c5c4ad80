// The main function of the networking library's benchmarks: runs the
// registered benchmarks through a reporter that collects their times, lets it
// print its ratios, then cleans the library up.
#ifndef COMMKIT_CORE_BENCH_BENCH_MAIN_H_
#define COMMKIT_CORE_BENCH_BENCH_MAIN_H_

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "commkit/core/cm_thread_manager.h"
#include "hostlibs/dvologger/dvologger.h"

namespace cmbench {

// Reporter: a benchmark reporter with PrintRatios(), called after the runs.
template <class Reporter>
int RunWithRatios(int argc, char** argv) {
  DVOLog_setLevel(DVOLogger_getLogger("dvo.tlcpp"), DVOLOG_WARNING);  // keep start-up lines out of the table
  // Interleave the repetitions of different benchmarks unless told
  // otherwise, so that a slow spell of the machine is shared between them.
  std::vector<char*> args(argv, argv + argc);
  char interleave[] = "--benchmark_enable_random_interleaving=true";
  bool interleaveGiven = false;
  for (int i = 1; i < argc; ++i)
    if (std::string(argv[i]).rfind("--benchmark_enable_random_interleaving", 0) == 0) interleaveGiven = true;
  if (!interleaveGiven) args.insert(args.begin() + 1, interleave);
  args.push_back(nullptr);
  argc = static_cast<int>(args.size()) - 1;
  argv = args.data();
  benchmark::Initialize(&argc, argv);
  Reporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.PrintRatios();
  benchmark::Shutdown();
  CleanupTP();
  return 0;
}

}  // namespace cmbench

#endif  // COMMKIT_CORE_BENCH_BENCH_MAIN_H_
