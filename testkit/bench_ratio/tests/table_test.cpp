/*
 * Tests the text of single figures and of the whole table. The table test splits the output into
 * lines and checks their order exactly, but looks for cells by their sequence, so that column
 * widths may change without breaking it.
 */
#include "testkit/bench_ratio/table.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

namespace table_test {
namespace {

using parlune::bench::Better;
using parlune::bench::FormatFigure;
using parlune::bench::Ratio;
using parlune::bench::RenderTable;

TEST(BenchTableFigure, ThreeDigitsInAFittingUnit) {
  struct Case {
    double value;
    const char* unit;
    const char* text;
  };
  // The values sit in different units and at their edges: 0.9996 s rounds up into "1 s", 3.2e-5 s
  // is too small for milliseconds and becomes 32 us, and 512 B/s stays below the first step of
  // 1024.
  const Case cases[] = {
      {1.5, "s", "1.5 s"},
      {0.0123, "s", "12.3 ms"},
      {0.9996, "s", "1 s"},
      {3.2e-5, "s", "32 us"},
      {2.5e-7, "s", "250 ns"},
      {0, "s", "0 s"},
      {12.3 * 1024 * 1024, "B/s", "12.3 MiB/s"},
      {512, "B/s", "512 B/s"},
      {1234, "items/s", "1.23k items/s"},
      {2.5e6, "items/s", "2.5M items/s"},
      {24.1, "fps", "24.1 fps"},
  };
  for (const Case& c : cases) EXPECT_EQ(FormatFigure(c.value, c.unit), c.text) << c.value << " " << c.unit;
}

// getline drops the line ends, and the one that closes the text adds no empty line.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

TEST(BenchTable, GroupedByComponentEveryRowInOneDirection) {
  // The components are interleaved, so the rows come out right only if they are grouped and keep
  // their order within a group.
  const std::vector<Ratio> ratios = {
      {.component = "zrk", .name = "slow time", .ours = 0.004, .baseline = 0.001},
      {.component = "commkit",
       .name = "fast rate",
       .ours = 3000,
       .baseline = 1000,
       .unit = "items/s",
       .better = Better::kHigher,
       .min_speed = 0.9},
      {.component = "zrk", .name = "time on target", .ours = 0.001, .baseline = 0.001, .min_speed = 0.95},
      {.component = "zrk", .name = "time off target", .ours = 0.002, .baseline = 0.001, .min_speed = 0.9},
      {.component = "commkit", .name = "broken", .min_speed = 0.9, .error = "BM_X: model is not installed"},
  };
  const std::vector<std::string> lines = Lines(RenderTable(ratios, "== heading\n   second line"));
  // Two heading lines, the column header, two component names, five rows and the summary make 11.
  ASSERT_EQ(lines.size(), 11u) << RenderTable(ratios, "");
  EXPECT_EQ(lines[0], "== heading");
  EXPECT_EQ(lines[1], "   second line");
  EXPECT_NE(lines[2].find("work"), std::string::npos);
  EXPECT_NE(lines[2].find("speed"), std::string::npos);
  EXPECT_NE(lines[2].find("target"), std::string::npos);
  // The components in the order they first came, each row under its own.
  EXPECT_EQ(lines[3], "zrk");
  EXPECT_EQ(lines[7], "commkit");
  // Each search starts behind the cell found before, which checks the order from left to right
  // whatever the padding. The ASSERT leaves only this lambda, so the later rows are still checked.
  auto row = [&lines](size_t at, const std::vector<std::string>& cells) {
    size_t from = 0;
    for (const std::string& cell : cells) {
      const size_t found = lines[at].find(cell, from);
      ASSERT_NE(found, std::string::npos) << "'" << cell << "' in '" << lines[at] << "'";
      from = found + cell.size();
    }
  };
  // 0.001 / 0.004 is 0.25: a longer time gives a lower speed.
  row(4, {"slow time", "4 ms", "1 ms", "0.25", "-"});
  row(5, {"time on target", "1 ms", "1 ms", "1.00", ">= 0.95", "met"});
  row(6, {"time off target", "2 ms", "1 ms", "0.50", ">= 0.90", "MISSED"});
  // For a rate the division is the other way round, 3000 / 1000.
  row(8, {"fast rate", "3k items/s", "1k items/s", "3.00", ">= 0.90", "met"});
  row(9, {"broken", "-", "-", "-", ">= 0.90", "error: BM_X: model is not installed"});
  EXPECT_EQ(lines[10], "5 comparisons: 2 targets met, 1 missed, 1 without a target, 1 without figures");
  // A row without a target leaves its result cell empty.
  EXPECT_EQ(lines[4].find("met"), std::string::npos);
}

TEST(BenchTable, NoRatiosSaysSo) {
  // With no rows the column header and the summary are left out too.
  EXPECT_EQ(RenderTable({}, "heading"), "heading\n  no ratios\n");
}

}  // namespace
}  // namespace table_test
