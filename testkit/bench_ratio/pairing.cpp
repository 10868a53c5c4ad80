/*
 * Reduces each benchmark run to one median figure and sets it against the matching baseline run.
 * PairUp walks the pairs in their order and picks a baseline run for each measured one. SideOf
 * then turns either run into a figure or a reason there is none. A reason goes into the ratio's
 * error, so a failed comparison stays in the result as a row of its own.
 */
#include "testkit/bench_ratio/pairing.h"

#include <algorithm>
#include <optional>

namespace parlune::bench {
namespace {

std::string RunLabel(const std::string& function, const std::string& args) {
  return args.empty() ? function : function + "/" + args;
}

// Takes a copy, so that sorting leaves the run's figures in their order. The list must not be
// empty: the even branch would index before its start. {5, 1, 3} gives 3 and {10, 40, 20, 30}
// gives 25.
double MedianOf(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// The figure a side is compared by, or the reason there is none.
struct Side {
  std::optional<double> value;
  std::string error;
};

// Figures win over an error: a run with one failed repetition is still compared by those that
// finished.
Side SideOf(const RunFigures& figures, const Comparison& how, const std::string& label) {
  const std::vector<double>* values = &figures.seconds;
  if (!how.counter.empty()) {
    auto counter = figures.counters.find(how.counter);
    values = counter == figures.counters.end() ? nullptr : &counter->second;
  }
  if (values != nullptr && !values->empty()) return {MedianOf(*values), ""};
  if (!figures.error.empty()) return {std::nullopt, label + ": " + figures.error};
  // A null list means the counter is absent; with times present the run did work, so the message
  // names the counter.
  if (values == nullptr && !figures.seconds.empty()) return {std::nullopt, label + " has no counter " + how.counter};
  return {std::nullopt, label + " has no figures"};
}

}  // namespace

std::vector<Ratio> PairUp(const Runs& runs, const std::vector<Pair>& pairs, const std::string& component) {
  std::vector<Ratio> ratios;
  for (const Pair& pair : pairs) {
    auto measured = runs.find(pair.benchmark);
    if (measured == runs.end()) continue;  // not selected
    auto base = runs.find(pair.baseline);
    for (const auto& [args, figures] : measured->second) {
      if (!pair.how.args.empty() && args != pair.how.args) continue;
      const RunFigures* base_figures = nullptr;
      std::string base_args = args;
      if (base != runs.end()) {
        auto same = base->second.find(args);
        if (same != base->second.end()) {
          // Other arguments are accepted only when the baseline has a single run; with two or
          // more, none is picked and the row gets an error.
          base_figures = &same->second;
        } else if (base->second.size() == 1) {
          base_args = base->second.begin()->first;
          base_figures = &base->second.begin()->second;
        }
      }
      Ratio ratio;
      ratio.component = component;
      const std::string ours_label = RunLabel(pair.benchmark, args);
      const std::string base_label = RunLabel(pair.baseline, base_args);
      if (pair.how.name.empty()) {
        ratio.name = ours_label + " vs " + base_label;
      } else {
        ratio.name = args.empty() ? pair.how.name : pair.how.name + " [" + args + "]";
      }
      if (pair.how.counter.empty()) {
        ratio.unit = "s";
        ratio.better = Better::kLower;
      } else {
        // FormatFigure scales "B/s" in steps of 1024 and other rates in steps of 1000.
        ratio.unit = pair.how.counter == "items_per_second"   ? "items/s"
                     : pair.how.counter == "bytes_per_second" ? "B/s"
                                                              : pair.how.counter;
        ratio.better = pair.how.counter_better;
      }
      ratio.min_speed = pair.how.min_speed;
      const Side ours = SideOf(figures, pair.how, ours_label);
      const Side theirs = base_figures ? SideOf(*base_figures, pair.how, base_label)
                                       : Side{std::nullopt, "no baseline run (" + RunLabel(pair.baseline, args) + ")"};
      // When both sides lack a figure only ours is reported, and both figures stay 0.
      if (!ours.value) {
        ratio.error = ours.error;
      } else if (!theirs.value) {
        ratio.error = theirs.error;
      } else {
        ratio.ours = *ours.value;
        ratio.baseline = *theirs.value;
      }
      ratios.push_back(std::move(ratio));
    }
  }
  return ratios;
}

}  // namespace parlune::bench
