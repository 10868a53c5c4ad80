// The figures of a benchmark run, and each benchmark paired with its
// baseline into ratios (bench_ratio.h prints them).
#ifndef TESTKIT_BENCH_RATIO_PAIRING_H_
#define TESTKIT_BENCH_RATIO_PAIRING_H_

#include <map>
#include <string>
#include <vector>

#include "testkit/bench_ratio/ratio.h"

namespace parlune::bench {

// One benchmark run (one function with one set of arguments): a figure per
// repetition that finished.
struct RunFigures {
  std::vector<double> seconds = {};  // real (or manual) time per iteration
  std::map<std::string, std::vector<double>> counters = {};
  std::string error = {};  // the run's error, when a repetition failed
};

// Function name -> arguments ("" without) -> figures.
using Runs = std::map<std::string, std::map<std::string, RunFigures>>;

struct Pair {
  std::string benchmark;
  std::string baseline;
  Comparison how;
};

// One ratio per run of each pair's benchmark (of how.args only, when set):
// with the baseline's run of the same arguments, else with the baseline's
// only run. Each side is the median of its repetitions. A benchmark that did
// not run at all gives no ratio (not selected); one whose side failed or did
// not run gives a ratio with its error.
std::vector<Ratio> PairUp(const Runs& runs, const std::vector<Pair>& pairs, const std::string& component);

}  // namespace parlune::bench

#endif  // TESTKIT_BENCH_RATIO_PAIRING_H_
