#include "testkit/bench_ratio/bench_ratio.h"

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <utility>
#include <vector>

#include "platform/no_destructor.h"
#include "platform/thread_affinity.h"
#include "testkit/bench_ratio/pairing.h"

namespace parlune::bench {
namespace {

std::vector<Pair>& Pairs() {
  static parlune::NoDestructor<std::vector<Pair>> pairs;  // filled by static initialisers
  return *pairs;
}

// The console table, plus the figures of every run: its time per iteration
// and its counters, one figure per repetition, or its error.
class CollectingReporter : public benchmark::ConsoleReporter {
 public:
  // Colours only on a terminal: scripts/bench output goes to files.
  CollectingReporter() : ConsoleReporter(isatty(STDOUT_FILENO) ? OO_Defaults : OO_Tabular) {}

  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      if (run.run_type != Run::RT_Iteration) continue;
      RunFigures& figures = runs_[run.run_name.function_name][run.run_name.args];
      if (run.error_occurred) {
        figures.error = run.error_message;
        continue;
      }
      if (run.iterations <= 0) continue;
      figures.seconds.push_back(run.real_accumulated_time / static_cast<double>(run.iterations));
      for (const auto& [name, counter] : run.counters) figures.counters[name].push_back(counter.value);
    }
    ConsoleReporter::ReportRuns(runs);
  }

  void PrintRatios() const {
    // A terminal's table may leave a colour reset at the start of the next
    // line: the ratio lines start on a line of their own.
    std::printf("\n");
    for (const Ratio& ratio : PairUp(runs_, Pairs(), ThisComponent())) std::printf("%s\n", FormatLine(ratio).c_str());
    std::fflush(stdout);
  }

 private:
  Runs runs_;
};

}  // namespace

void AddBaseline(std::string benchmark, std::string baseline, Comparison how) {
  Pairs().push_back({std::move(benchmark), std::move(baseline), std::move(how)});
}

int RunWithRatios(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  CollectingReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.PrintRatios();
  benchmark::Shutdown();
  return 0;
}

int AllowedProcessors() {
  static const int count = static_cast<int>(platform::thread_affinity::allowed_processors());
  return count;
}

std::vector<int64_t> ThreadCounts(std::vector<int64_t> wanted) {
  const int64_t allowed = AllowedProcessors();
  std::vector<int64_t> counts;
  for (int64_t n : wanted) {
    if (n >= 1 && n < allowed) counts.push_back(n);
  }
  counts.push_back(allowed);
  std::sort(counts.begin(), counts.end());
  counts.erase(std::unique(counts.begin(), counts.end()), counts.end());
  return counts;
}

}  // namespace parlune::bench
