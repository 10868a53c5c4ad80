/*
 * Tests the ratio line, the speed and the pairing without running a benchmark. The line tests send
 * ratios through FormatLine and ParseLine, or hand ParseLine damaged text. The pairing tests fill
 * a Runs map by hand and check the rows PairUp makes of it. Sizes and optionals are asserted
 * before they are used, so that a failure ends the test instead of reading past the result.
 */
#include "testkit/bench_ratio/ratio.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "testkit/bench_ratio/pairing.h"

namespace ratio_test {
namespace {

using parlune::bench::Better;
using parlune::bench::Comparison;
using parlune::bench::FormatLine;
using parlune::bench::Pair;
using parlune::bench::PairUp;
using parlune::bench::ParseLine;
using parlune::bench::Ratio;
using parlune::bench::RunFigures;
using parlune::bench::Runs;
using parlune::bench::Speed;

TEST(RatioLine, EveryFieldSurvivesTheLine) {
  // A time without a target, a rate with one, and an error without figures. The figures have at
  // most six significant digits, so they come back equal.
  const std::vector<Ratio> cases = {
      {.component = "commkit", .name = "BM_A/64 vs BM_B/64", .ours = 0.0123, .baseline = 0.0101},
      {.component = "zrk",
       .name = "events, ours vs deque",
       .ours = 1.5e6,
       .baseline = 1.2e6,
       .unit = "items/s",
       .better = Better::kHigher,
       .min_speed = parlune::bench::TimeAtMost(1.1)},
      {.component = "backdrop", .name = "BM_X vs BM_Y", .error = "BM_X: model is not installed"},
  };
  for (const Ratio& r : cases) {
    SCOPED_TRACE(r.name);
    const std::string line = FormatLine(r);
    // rfind from position 0 can match only at the start, so this checks the prefix.
    EXPECT_EQ(line.rfind("bench-ratio\t", 0), 0u);
    EXPECT_EQ(line.find('\n'), std::string::npos);
    const auto back = ParseLine(line);
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(back->component, r.component);
    EXPECT_EQ(back->name, r.name);
    EXPECT_DOUBLE_EQ(back->ours, r.ours);
    EXPECT_DOUBLE_EQ(back->baseline, r.baseline);
    EXPECT_EQ(back->unit, r.unit);
    EXPECT_EQ(back->better, r.better);
    // The target is 0.90909... and is written as 0.909091, about 1e-7 off, hence a tolerance here.
    EXPECT_NEAR(back->min_speed, r.min_speed, 1e-6);
    EXPECT_EQ(back->error, r.error);
  }
}

TEST(RatioLine, TabsAndLineEndsInTextBecomeSpaces) {
  // A tab within a value would start a new field, and a line end would break the line in two. Each
  // is replaced one for one, so the '\r' leaves a space at the end of the name.
  const auto back = ParseLine(FormatLine({.component = "a\tb", .name = "one\ntwo\r", .error = "x\ty"}));
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->component, "a b");
  EXPECT_EQ(back->name, "one two ");
  EXPECT_EQ(back->error, "x y");
}

TEST(RatioLine, FoundBehindAColourResetAndBeforeALineEnd) {
  // ParseLine looks for the tag anywhere, which passes over the escape sequence, and trims the
  // line end before it splits the fields.
  const auto back = ParseLine("\033[m" + FormatLine({.name = "n", .ours = 2, .baseline = 1}) + "\r\n");
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->name, "n");
  EXPECT_DOUBLE_EQ(back->ours, 2);
}

TEST(RatioLine, OtherLinesAreNoRatios) {
  // The bad lines below are each this good line with one thing spoiled, so that only the spoiled
  // part can be the cause of a refusal.
  const std::string good = FormatLine({.name = "n", .ours = 2, .baseline = 1});
  // The error field comes last, so cutting there leaves the seven other keys intact.
  std::string no_error = good.substr(0, good.rfind("\terror="));
  std::string bad_better = good;
  bad_better.replace(bad_better.find("better=lower"), 12, "better=left");
  std::string bad_number = good;
  // The number passed to replace is the length of the text searched for, here "ours=2". strtod
  // reads the 2 and stops at the x.
  bad_number.replace(bad_number.find("ours=2"), 6, "ours=2x");
  std::string bad_target = good;
  // -1 is a valid number, so it is the check for a negative target that refuses this line.
  bad_target.replace(bad_target.find("target=0"), 8, "target=-1");
  // The bare tag fails for want of a tab after it; the last line has the tab, but its field has no
  // '='.
  for (const std::string& line : {std::string("ratio BM_A/BM_B: 4.77"), std::string("bench-ratio"),
                                  std::string("BM_A/64  123 ns  120 ns  1000"), no_error, bad_better, bad_number,
                                  bad_target, std::string("bench-ratio\tname")}) {
    SCOPED_TRACE(line);
    EXPECT_FALSE(ParseLine(line).has_value());
  }
}

TEST(RatioSpeed, AboveOneIsFasterInBothDirections) {
  // Our time half the baseline's, and our rate twice the baseline's: both twice as fast.
  EXPECT_DOUBLE_EQ(Speed({.ours = 1, .baseline = 2}), 2.0);
  EXPECT_DOUBLE_EQ(Speed({.ours = 2e6, .baseline = 1e6, .unit = "items/s", .better = Better::kHigher}), 2.0);
  // A time four times the baseline's gives 1 / 4.
  EXPECT_DOUBLE_EQ(Speed({.ours = 4, .baseline = 1}), 0.25);
  EXPECT_DOUBLE_EQ(Speed({.ours = 1, .baseline = 4, .unit = "fps", .better = Better::kHigher}), 0.25);
  // No figures, or an error: no speed.
  EXPECT_EQ(Speed({.ours = 0, .baseline = 1}), 0);
  EXPECT_EQ(Speed({.ours = 1, .baseline = 0}), 0);
  // These figures alone would give a speed of 1; the error is what makes it 0.
  EXPECT_EQ(Speed({.ours = 1, .baseline = 1, .error = "failed"}), 0);
  EXPECT_NEAR(parlune::bench::TimeAtMost(1.1), 0.909, 1e-3);
}

// A run that has only times, one for each repetition.
RunFigures Times(std::vector<double> seconds) { return {.seconds = std::move(seconds), .counters = {}, .error = {}}; }

TEST(RatioPairing, SameArgumentsElseTheBaselinesOnlyRun) {
  Runs runs;
  runs["BM_A"]["64"] = Times({3});
  // Added second but first in the results: the map orders its keys as text, and "1024" sorts
  // before "64".
  runs["BM_A"]["1024"] = Times({8});
  runs["BM_B"]["64"] = Times({1});
  runs["BM_B"]["1024"] = Times({2});
  runs["BM_C"]["threads:1"] = Times({6});
  runs["BM_C"]["threads:4"] = Times({2});
  // Neither argument of BM_C exists here, so this only run serves as the baseline of both.
  runs["BM_Plain"][""] = Times({3});
  const std::vector<Ratio> ratios = PairUp(runs, {{"BM_A", "BM_B", {}}, {"BM_C", "BM_Plain", {}}}, "zrk");
  ASSERT_EQ(ratios.size(), 4u);
  // Runs in the order of their arguments' names.
  EXPECT_EQ(ratios[0].name, "BM_A/1024 vs BM_B/1024");
  EXPECT_DOUBLE_EQ(ratios[0].ours, 8);
  EXPECT_DOUBLE_EQ(ratios[0].baseline, 2);
  EXPECT_EQ(ratios[1].name, "BM_A/64 vs BM_B/64");
  // The baseline's label shows the arguments of the run actually used, here none.
  EXPECT_EQ(ratios[2].name, "BM_C/threads:1 vs BM_Plain");
  EXPECT_DOUBLE_EQ(ratios[3].ours, 2);
  EXPECT_DOUBLE_EQ(ratios[3].baseline, 3);
  for (const Ratio& r : ratios) {
    EXPECT_EQ(r.component, "zrk");
    EXPECT_EQ(r.unit, "s");
    EXPECT_EQ(r.better, Better::kLower);
    EXPECT_TRUE(r.error.empty()) << r.error;
  }
}

TEST(RatioPairing, MediansOfRepetitionsOfTimeOrCounter) {
  Runs runs;
  // Deliberately unsorted, with odd and even counts: the times have the median 3, and the rates
  // 10, 20, 30, 40 have (20 + 30) / 2 = 25.
  runs["BM_Ours"]["bytes:64"] = {.seconds = {5, 1, 3}, .counters = {{"bytes_per_second", {10, 40, 20, 30}}}, .error = {}};
  runs["BM_Base"]["bytes:64"] = {.seconds = {2, 4}, .counters = {{"bytes_per_second", {50, 10, 30}}}, .error = {}};
  const std::vector<Ratio> by_time = PairUp(runs, {{"BM_Ours", "BM_Base", {}}}, "c");
  ASSERT_EQ(by_time.size(), 1u);
  // By time both sides come to 3, while by rate they are 25 and 30, so mixing up the two sources
  // would show.
  EXPECT_DOUBLE_EQ(by_time[0].ours, 3);
  EXPECT_DOUBLE_EQ(by_time[0].baseline, 3);
  const std::vector<Ratio> by_rate = PairUp(
      runs, {{"BM_Ours", "BM_Base", {.name = "throughput", .counter = "bytes_per_second", .min_speed = 0.8}}}, "c");
  ASSERT_EQ(by_rate.size(), 1u);
  // A given name replaces the two labels, and the run's arguments follow in brackets.
  EXPECT_EQ(by_rate[0].name, "throughput [bytes:64]");
  EXPECT_DOUBLE_EQ(by_rate[0].ours, 25);
  EXPECT_DOUBLE_EQ(by_rate[0].baseline, 30);
  EXPECT_EQ(by_rate[0].unit, "B/s");
  EXPECT_EQ(by_rate[0].better, Better::kHigher);
  EXPECT_DOUBLE_EQ(by_rate[0].min_speed, 0.8);
  // The same counter with its direction turned round: the pair's setting must reach the ratio.
  const std::vector<Ratio> lower = PairUp(
      runs, {{"BM_Ours", "BM_Base", {.counter = "bytes_per_second", .counter_better = Better::kLower}}}, "c");
  ASSERT_EQ(lower.size(), 1u);
  EXPECT_EQ(lower[0].better, Better::kLower);
}

TEST(RatioPairing, OnlyTheArgumentsAskedFor) {
  Runs runs;
  runs["BM_Ours"]["bytes:64"] = Times({1});
  runs["BM_Ours"]["bytes:65536"] = Times({2});
  runs["BM_Base16K"]["bytes:65536"] = Times({4});
  // Without the filter the 64-byte run would also give a row, paired with the baseline's only run.
  const std::vector<Ratio> ratios = PairUp(runs, {{"BM_Ours", "BM_Base16K", {.args = "bytes:65536"}}}, "c");
  ASSERT_EQ(ratios.size(), 1u);
  EXPECT_EQ(ratios[0].name, "BM_Ours/bytes:65536 vs BM_Base16K/bytes:65536");
}

TEST(RatioPairing, AFailedOrMissingSideIsAnErrorRow) {
  Runs runs;
  runs["BM_Failed"][""] = {.seconds = {}, .counters = {}, .error = "model is not installed"};
  runs["BM_Fine"][""] = Times({1});
  runs["BM_Args"]["1"] = Times({1});
  runs["BM_Args"]["2"] = Times({1});
  const std::vector<Pair> pairs = {
      {"BM_Failed", "BM_Fine", {}},                  // our side failed
      {"BM_Fine", "BM_Failed", {}},                  // the baseline failed
      {"BM_Fine", "BM_Absent", {}},                  // the baseline did not run
      {"BM_Fine", "BM_Args", {}},                    // no run of the same arguments, and more than one
      {"BM_Fine", "BM_Args", {.counter = "fps"}},    // no such counter
      {"BM_Absent", "BM_Fine", {}},                  // not selected: no row
  };
  // In the fifth pair both sides lack a figure, as the baseline has no matching run either; the
  // row reports our side's reason.
  const std::vector<Ratio> ratios = PairUp(runs, pairs, "c");
  // Six pairs but five rows, since a benchmark that did not run is left out.
  ASSERT_EQ(ratios.size(), 5u);
  EXPECT_EQ(ratios[0].error, "BM_Failed: model is not installed");
  EXPECT_EQ(ratios[1].error, "BM_Failed: model is not installed");
  EXPECT_EQ(ratios[2].error, "no baseline run (BM_Absent)");
  EXPECT_EQ(ratios[3].error, "no baseline run (BM_Args)");
  EXPECT_EQ(ratios[4].error, "BM_Fine has no counter fps");
  for (const Ratio& r : ratios) EXPECT_EQ(Speed(r), 0) << r.name;
}

}  // namespace
}  // namespace ratio_test
