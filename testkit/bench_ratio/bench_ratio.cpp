#include "testkit/bench_ratio/bench_ratio.h"

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <utility>
#include <vector>

#include "platform/no_destructor.h"

namespace parlune::bench {
namespace {

struct Pair {
  std::string benchmark;
  std::string baseline;
};

std::vector<Pair>& Pairs() {
  static parlune::NoDestructor<std::vector<Pair>> pairs;  // filled by static initialisers
  return *pairs;
}

std::string RunLabel(const std::string& function, const std::string& args) {
  return args.empty() ? function : function + "/" + args;
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// The console table, plus the seconds per iteration of every run that
// finished: function name -> arguments -> one figure per repetition.
class CollectingReporter : public benchmark::ConsoleReporter {
 public:
  // Colours only on a terminal: scripts/bench output goes to logs.
  CollectingReporter() : ConsoleReporter(isatty(STDOUT_FILENO) ? OO_Defaults : OO_Tabular) {}

  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      if (run.run_type != Run::RT_Iteration || run.error_occurred || run.iterations <= 0) continue;
      seconds_[run.run_name.function_name][run.run_name.args].push_back(
          run.real_accumulated_time / static_cast<double>(run.iterations));
    }
    ConsoleReporter::ReportRuns(runs);
  }

  void PrintRatios() const {
    for (const Pair& pair : Pairs()) {
      auto measured = seconds_.find(pair.benchmark);
      if (measured == seconds_.end()) continue;  // not selected, or failed: its own line says so
      auto base = seconds_.find(pair.baseline);
      for (const auto& [args, times] : measured->second) {
        const std::vector<double>* base_times = nullptr;
        std::string base_args = args;
        if (base != seconds_.end()) {
          auto same = base->second.find(args);
          if (same != base->second.end()) {
            base_times = &same->second;
          } else if (base->second.size() == 1) {
            base_args = base->second.begin()->first;
            base_times = &base->second.begin()->second;
          }
        }
        const std::string label = RunLabel(pair.benchmark, args) + "/" + RunLabel(pair.baseline, base_args);
        if (base_times == nullptr) {
          std::printf("ratio %s: no baseline run\n", label.c_str());
        } else {
          std::printf("ratio %s: %.3g\n", label.c_str(), Median(times) / Median(*base_times));
        }
      }
    }
    std::fflush(stdout);
  }

 private:
  std::map<std::string, std::map<std::string, std::vector<double>>> seconds_;
};

}  // namespace

void AddBaseline(std::string benchmark, std::string baseline) {
  Pairs().push_back({std::move(benchmark), std::move(baseline)});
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

}  // namespace parlune::bench
