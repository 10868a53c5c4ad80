/*
 * Renders ratios as an aligned text table, grouped by component, with a summary line. RenderTable
 * first builds every row as text and records the widest cell of each column, and only then lays
 * out the lines, since padding needs the final widths. FormatFigure picks the unit for each
 * figure, and Speed decides whether a row has figures at all.
 */
#include "testkit/bench_ratio/table.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <utility>

namespace parlune::bench {
namespace {

// "%.3g" turns 999.6 into "1e+03", which is why units change slightly below a full step.
std::string ThreeDigits(double value) {
  char text[32];
  std::snprintf(text, sizeof text, "%.3g", value);
  return text;
}

// The value scaled by `step` until below it, with the prefix of its scale.
std::pair<double, const char*> Scaled(double value, double step, const std::array<const char*, 4>& prefixes) {
  size_t at = 0;
  // With a step of 1000 the change comes at 999.5, where three digits would round up to 1000. The
  // index stops at the last prefix, so larger values simply grow there.
  while (at + 1 < prefixes.size() && std::fabs(value) >= step * 0.9995) {
    value /= step;
    ++at;
  }
  return {value, prefixes[at]};
}

// Two decimals would show a speed of 0.004 as 0.00, so small ones get two significant digits
// instead.
std::string SpeedText(double speed) {
  char text[32];
  std::snprintf(text, sizeof text, speed >= 0.01 ? "%.2f" : "%.2g", speed);
  return text;
}

struct Row {
  std::array<std::string, 6> cells;
};

}  // namespace

std::string FormatFigure(double value, const std::string& unit) {
  if (unit == "s") {
    // The largest unit that shows the value as 1 or more (after rounding).
    static constexpr std::pair<double, const char*> kUnits[] = {{1.0, " s"}, {1e-3, " ms"}, {1e-6, " us"}};
    for (const auto& [scale, name] : kUnits) {
      // 0.9996 s passes the first threshold and prints as "1 s", not as "1e+03 ms".
      if (std::fabs(value) >= scale * 0.9995) return ThreeDigits(value / scale) + name;
    }
    return value == 0 ? "0 s" : ThreeDigits(value * 1e9) + " ns";
  }
  if (unit == "B/s") {
    const auto [scaled, prefix] = Scaled(value, 1024, {"", "Ki", "Mi", "Gi"});
    return ThreeDigits(scaled) + " " + prefix + "B/s";
  }
  const auto [scaled, prefix] = Scaled(value, 1000, {"", "k", "M", "G"});
  return ThreeDigits(scaled) + prefix + " " + unit;
}

std::string RenderTable(const std::vector<Ratio>& ratios, const std::string& heading) {
  std::vector<std::string> components;
  for (const Ratio& r : ratios) {
    // A linear search keeps the components in the order they first appear, which a sorted set
    // would lose.
    if (std::find(components.begin(), components.end(), r.component) == components.end()) {
      components.push_back(r.component);
    }
  }
  const Row header{{"work", "ours", "baseline", "speed", "target", "result"}};
  std::array<size_t, 6> widths{};
  auto widen = [&widths](const Row& row) {
    for (size_t i = 0; i < widths.size(); ++i) widths[i] = std::max(widths[i], row.cells[i].size());
  };
  widen(header);
  int met = 0, missed = 0, untargeted = 0, errors = 0;
  std::vector<std::pair<std::string, std::vector<Row>>> groups;
  for (const std::string& component : components) {
    std::vector<Row> rows;
    for (const Ratio& r : ratios) {
      if (r.component != component) continue;
      Row row;
      row.cells[0] = r.name;
      row.cells[4] = r.min_speed > 0 ? ">= " + SpeedText(r.min_speed) : "-";
      const double speed = Speed(r);
      // Speed gives 0 both for an error and for figures that are not above 0, so a row may get
      // here without an error text of its own.
      if (speed <= 0) {
        row.cells[1] = row.cells[2] = row.cells[3] = "-";
        row.cells[5] = "error: " + (r.error.empty() ? std::string("no usable figures") : r.error);
        ++errors;
      } else {
        row.cells[1] = FormatFigure(r.ours, r.unit);
        row.cells[2] = FormatFigure(r.baseline, r.unit);
        row.cells[3] = SpeedText(speed);
        if (r.min_speed <= 0) {
          ++untargeted;
        } else if (speed >= r.min_speed) {
          row.cells[5] = "met";
          ++met;
        } else {
          // The unrounded speed decides: 0.949 against a target of 0.95 shows as 0.95 and is still
          // missed.
          row.cells[5] = "MISSED";
          ++missed;
        }
      }
      widen(row);
      rows.push_back(std::move(row));
    }
    groups.emplace_back(component, std::move(rows));
  }
  auto line = [&widths](const Row& row) {
    std::string text = "  ";
    for (size_t i = 0; i < row.cells.size(); ++i) {
      const std::string& cell = row.cells[i];
      // The subtraction is unsigned and would wrap if a cell were wider than its column, so every
      // printed row must have gone through widen first.
      const std::string pad(widths[i] - cell.size(), ' ');
      // Names left, figures right, the result as it stands.
      if (i == 0) {
        text += cell + pad;
      } else if (i == 5) {
        text += cell;
      } else {
        text += pad + cell;
      }
      if (i + 1 < row.cells.size()) text += "  ";
    }
    while (!text.empty() && text.back() == ' ') text.pop_back();
    return text + "\n";
  };
  std::string out = heading;
  if (!out.empty() && out.back() != '\n') out += '\n';
  if (groups.empty()) return out + "  no ratios\n";
  out += line(header);
  for (const auto& [component, rows] : groups) {
    out += component + "\n";
    for (const Row& row : rows) out += line(row);
  }
  // Each ratio falls into exactly one of the four counts, so they add up to the total. A row
  // without figures counts as an error even when it has a target.
  out += std::to_string(ratios.size()) + " comparisons: " + std::to_string(met) + " targets met, " +
         std::to_string(missed) + " missed, " + std::to_string(untargeted) + " without a target, " +
         std::to_string(errors) + " without figures\n";
  return out;
}

}  // namespace parlune::bench
