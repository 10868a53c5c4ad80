// The main function of the networking library's benchmarks: runs the
// registered benchmarks with their repetitions interleaved, prints their
// ratios (testkit/bench_ratio, or a reporter of the program's own), then
// cleans the library up.
#ifndef COMMKIT_CORE_BENCH_BENCH_MAIN_H_
#define COMMKIT_CORE_BENCH_BENCH_MAIN_H_

#include <benchmark/benchmark.h>

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "commkit/core/cm_thread_manager.h"
#include "hostlibs/dvologger/dvologger.h"
#include "testkit/bench_ratio/bench_ratio.h"

namespace cmbench {

// An event that runs a function on the thread it is posted to.
class FnEvent : public ICmEvent {
 public:
  explicit FnEvent(std::function<void()> aFn) : m_Fn(std::move(aFn)) {}
  CmResult OnEventFire() override {
    m_Fn();
    return CM_OK;
  }

 private:
  std::function<void()> m_Fn;
};

// Runs aFn on the network thread and waits for it.
inline void OnNetwork(std::function<void()> aFn) {
  CCmThreadManager::Instance()
      ->GetThreadEventQueue(CCmThreadManager::TT_NETWORK)
      ->SendEvent(new FnEvent(std::move(aFn)));
}

// The command line with the repetitions of different benchmarks
// interleaved unless it says otherwise, so that a slow spell of the machine
// is shared between a benchmark and its baseline. The result ends with a
// null entry and points into argv and static text.
inline std::vector<char*> WithInterleaving(int argc, char** argv) {
  static char interleave[] = "--benchmark_enable_random_interleaving=true";
  std::vector<char*> args(argv, argv + argc);
  bool given = false;
  for (int i = 1; i < argc; ++i)
    if (std::string(argv[i]).rfind("--benchmark_enable_random_interleaving", 0) == 0) given = true;
  if (!given) args.insert(args.begin() + 1, interleave);
  args.push_back(nullptr);
  return args;
}

// Runs the benchmarks and prints the ratios of their baselines
// (PARLUNE_BENCHMARK_BASELINE).
inline int Run(int argc, char** argv) {
  DVOLog_setLevel(DVOLogger_getLogger("dvo.tlcpp"), DVOLOG_WARNING);  // keep start-up lines out of the table
  CCmThreadManager::Instance();
  std::vector<char*> args = WithInterleaving(argc, argv);
  const int rv = parlune::bench::RunWithRatios(static_cast<int>(args.size()) - 1, args.data());
  CleanupTP();
  return rv;
}

// Reporter: a benchmark reporter with PrintRatios(), called after the runs.
template <class Reporter>
int RunWithRatios(int argc, char** argv) {
  DVOLog_setLevel(DVOLogger_getLogger("dvo.tlcpp"), DVOLOG_WARNING);  // keep start-up lines out of the table
  std::vector<char*> args = WithInterleaving(argc, argv);
  argc = static_cast<int>(args.size()) - 1;
  argv = args.data();
  benchmark::Initialize(&argc, argv);
  Reporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  // The table's last row may leave a colour reset at the start of the next
  // line: keep it off the first ratio line, which scripts/bench reads by its
  // prefix.
  std::printf("\n");
  reporter.PrintRatios();
  benchmark::Shutdown();
  CleanupTP();
  return 0;
}

}  // namespace cmbench

#endif  // COMMKIT_CORE_BENCH_BENCH_MAIN_H_
