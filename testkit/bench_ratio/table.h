// The table of every ratio of a benchmark run (scripts/bench prints it last,
// through the bench_table program).
#ifndef TESTKIT_BENCH_RATIO_TABLE_H_
#define TESTKIT_BENCH_RATIO_TABLE_H_

#include <string>
#include <vector>

#include "testkit/bench_ratio/ratio.h"

namespace parlune::bench {

// A figure in its unit with three significant digits: times in ns, us, ms or
// s; bytes per second in KiB/s, MiB/s or GiB/s; other rates with k, M or G.
std::string FormatFigure(double value, const std::string& unit);

// The ratios grouped by component (in the order each component first
// appears, rows in their order), each row with ours, the baseline, the speed
// against the baseline (above 1 faster), the target and whether it is met;
// a count of rows, targets met and missed and errors at the end. `heading`
// comes first, as it stands.
std::string RenderTable(const std::vector<Ratio>& ratios, const std::string& heading);

}  // namespace parlune::bench

#endif  // TESTKIT_BENCH_RATIO_TABLE_H_
