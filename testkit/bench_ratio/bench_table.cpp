// bench_table [--heading TEXT] [FILE...]: the table of the ratio lines
// (ratio.h) in the files, or on standard input without any; other lines are
// passed over. scripts/bench prints it at the end of a run.
#include <cstdio>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "testkit/bench_ratio/ratio.h"
#include "testkit/bench_ratio/table.h"

namespace {

void ReadRatios(std::istream& in, std::vector<parlune::bench::Ratio>& ratios) {
  std::string line;
  while (std::getline(in, line)) {
    if (auto ratio = parlune::bench::ParseLine(line)) ratios.push_back(std::move(*ratio));
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::string heading;
  std::vector<std::string> files;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--heading" && i + 1 < argc) {
      heading = argv[++i];
    } else {
      files.push_back(arg);
    }
  }
  std::vector<parlune::bench::Ratio> ratios;
  if (files.empty()) ReadRatios(std::cin, ratios);
  for (const std::string& file : files) {
    std::ifstream in(file);
    if (!in) {
      std::fprintf(stderr, "bench_table: cannot read %s\n", file.c_str());
      return 2;
    }
    ReadRatios(in, ratios);
  }
  std::fputs(parlune::bench::RenderTable(ratios, heading).c_str(), stdout);
  return 0;
}
