/*
 * Turns a Ratio into one tagged text line and back, and works out its speed. PrintRatio fills in a
 * missing component and prints what FormatLine makes; ParseLine reads such a line back. The two
 * must agree on the tag, the eight keys and the words for the direction, since ParseLine refuses a
 * line that lacks a key.
 */
#include "testkit/bench_ratio/ratio.h"

#include <errno.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <map>

namespace parlune::bench {
namespace {

constexpr std::string_view kLineTag = "bench-ratio";

// A value on one line: tabs and line ends become spaces.
std::string OneLine(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c == '\t' || c == '\n' || c == '\r') c = ' ';
  }
  return out;
}

// Six significant digits, so a value may come back slightly changed: 1/1.1 is written as 0.909091.
std::string Number(double value) {
  char text[32];
  std::snprintf(text, sizeof text, "%.6g", value);
  return text;
}

std::optional<double> ParseNumber(const std::string& text) {
  if (text.empty()) return std::nullopt;
  char* end = nullptr;
  const double value = std::strtod(text.c_str(), &end);
  // strtod stops at the first character it can't use, so "2x" ends early and is refused. It also
  // accepts "inf" and "nan", which the second test turns away.
  if (end != text.c_str() + text.size() || !std::isfinite(value)) return std::nullopt;
  return value;
}

}  // namespace

double Speed(const Ratio& ratio) {
  // The negated comparisons also catch NaN, which a test for <= 0 would let through.
  if (!ratio.error.empty() || !(ratio.ours > 0) || !(ratio.baseline > 0)) return 0;
  return ratio.better == Better::kLower ? ratio.baseline / ratio.ours : ratio.ours / ratio.baseline;
}

std::string FormatLine(const Ratio& ratio) {
  std::string line(kLineTag);
  auto field = [&line](std::string_view key, std::string_view value) {
    line += '\t';
    line += key;
    line += '=';
    line += OneLine(value);
  };
  field("component", ratio.component);
  field("name", ratio.name);
  field("ours", Number(ratio.ours));
  field("baseline", Number(ratio.baseline));
  field("unit", ratio.unit);
  field("better", ratio.better == Better::kLower ? "lower" : "higher");
  field("target", Number(ratio.min_speed));
  field("error", ratio.error);
  return line;
}

std::optional<Ratio> ParseLine(std::string_view line) {
  const size_t at = line.find(std::string(kLineTag) + "\t");
  if (at == std::string_view::npos) return std::nullopt;
  // Only the tag goes; its tab stays, because the loop below expects each field to start with one.
  line.remove_prefix(at + kLineTag.size());
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  std::map<std::string, std::string> fields;
  while (!line.empty()) {
    line.remove_prefix(1);  // the tab
    // The last field has no tab after it, so npos is cut down to the rest of the line.
    const size_t end = std::min(line.find('\t'), line.size());
    const std::string_view field = line.substr(0, end);
    // Splits at the first '=', so a value may itself hold one. A repeated key keeps its last
    // value.
    const size_t equals = field.find('=');
    if (equals == std::string_view::npos) return std::nullopt;
    fields[std::string(field.substr(0, equals))] = std::string(field.substr(equals + 1));
    line.remove_prefix(end);
  }
  for (const char* key : {"component", "name", "ours", "baseline", "unit", "better", "target", "error"}) {
    if (!fields.count(key)) return std::nullopt;
  }
  Ratio ratio;
  ratio.component = fields["component"];
  ratio.name = fields["name"];
  ratio.unit = fields["unit"];
  ratio.error = fields["error"];
  if (fields["better"] == "lower") {
    ratio.better = Better::kLower;
  } else if (fields["better"] == "higher") {
    ratio.better = Better::kHigher;
  } else {
    return std::nullopt;
  }
  const std::optional<double> ours = ParseNumber(fields["ours"]);
  const std::optional<double> baseline = ParseNumber(fields["baseline"]);
  const std::optional<double> target = ParseNumber(fields["target"]);
  if (!ours || !baseline || !target || *target < 0) return std::nullopt;
  ratio.ours = *ours;
  ratio.baseline = *baseline;
  ratio.min_speed = *target;
  return ratio;
}

std::string ThisComponent() {
  const char* label = std::getenv("PARLUNE_BENCH_COMPONENT");
  // A variable set to nothing counts as unset.
  if (label != nullptr && *label != '\0') return label;
  return program_invocation_short_name;
}

void PrintRatio(Ratio ratio) {
  if (ratio.component.empty()) ratio.component = ThisComponent();
  std::printf("%s\n", FormatLine(ratio).c_str());
  // On a pipe, standard output is buffered in blocks; the flush hands the line over at once.
  std::fflush(stdout);
}

}  // namespace parlune::bench
