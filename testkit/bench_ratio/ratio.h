// One benchmark compared with its baseline, as a benchmark program reports
// it: one line per comparison after Google Benchmark's table, which
// scripts/bench collects from every program into one table.
//
// A line is "bench-ratio" and then tab-separated key=value fields:
//
//   bench-ratio  component=commkit  name=BM_CmDownload/0 vs BM_CurlDownload/0
//                ours=0.0123  baseline=0.0101  unit=s  better=lower
//                target=0.909  error=
//
// ours and baseline in the unit ("s": a time per iteration; anything else is
// a rate, e.g. "items/s" or a counter's name), better says which way is
// better (lower for times), target is the lowest speed against the baseline
// the project asks for (0: none set) and error, when not empty, why there are
// no figures. Values hold no tab or line end.
//
// Every figure is said one way in the table: the speed against the
// baseline, above 1 faster (baseline time / our time, our rate / baseline
// rate), and so is every target.
#ifndef TESTKIT_BENCH_RATIO_RATIO_H_
#define TESTKIT_BENCH_RATIO_RATIO_H_

#include <optional>
#include <string>
#include <string_view>

namespace parlune::bench {

// Which way a figure is better.
enum class Better { kLower, kHigher };

// The target "our time at most `factor` times the baseline's" (e.g. the
// project's "<= 1.1x") as the lowest speed against the baseline.
constexpr double TimeAtMost(double factor) { return 1.0 / factor; }

// The target "our rate at least `fraction` of the baseline's" as the lowest
// speed against the baseline.
constexpr double RateAtLeast(double fraction) { return fraction; }

// How a benchmark is compared with its baseline (PARLUNE_BENCHMARK_BASELINE's
// optional third argument; every field may be left out):
//
//   PARLUNE_BENCHMARK_BASELINE(BM_CmTcpConnect, BM_PlainTcpConnect,
//                              {.name = "TCP connections, ours vs plain sockets",
//                               .counter = "items_per_second",
//                               .min_speed = parlune::bench::TimeAtMost(1.1)});
// Every field has a default initializer, so that designated initializers
// may leave any out without a missing-initializer warning.
struct Comparison {
  // What the table's row says; default "<benchmark>/<args> vs
  // <baseline>/<args>". The run's arguments are added in brackets when the
  // benchmark has any.
  std::string name = {};
  // A counter of both runs to compare (e.g. "items_per_second",
  // "bytes_per_second", "fps") in place of their real times per iteration.
  std::string counter = {};
  // Which way the counter is better; times are always better lower.
  Better counter_better = Better::kHigher;
  // The lowest speed against the baseline the project asks for (above 1:
  // faster than the baseline); 0: no target. TimeAtMost() turns a "time at
  // most 1.1x the baseline's" into this.
  double min_speed = 0;
  // Only the benchmark's runs of these arguments (as Google Benchmark names
  // them: "64", "threads:4"); empty: every run.
  std::string args = {};
};

// As Comparison, every field has a default initializer.
struct Ratio {
  std::string component = {};  // the component's label (ctest's), else the program's name
  std::string name = {};       // what is compared
  double ours = 0;
  double baseline = 0;
  std::string unit = "s";  // of both figures: "s" a time, anything else a rate
  Better better = Better::kLower;
  double min_speed = 0;  // 0: no target
  std::string error = {};  // why there are no figures; empty when there are
};

// The speed against the baseline, above 1 faster: baseline / ours for
// figures better lower, ours / baseline for figures better higher; 0 when
// there are no usable figures.
double Speed(const Ratio& ratio);

// The one line of `ratio`, without a line end.
std::string FormatLine(const Ratio& ratio);

// The ratio of a line FormatLine made, found anywhere in `line` (a
// terminal's colour codes may come first); nullopt for any other line.
std::optional<Ratio> ParseLine(std::string_view line);

// The component the programs' lines name: PARLUNE_BENCH_COMPONENT
// (scripts/bench sets it to the label), else the program's own name.
std::string ThisComponent();

// Prints the line of `ratio` on standard output (its component set to
// ThisComponent() when empty): for a program that works its figures out
// itself.
void PrintRatio(Ratio ratio);

}  // namespace parlune::bench

#endif  // TESTKIT_BENCH_RATIO_RATIO_H_
