// The main function of a benchmark program that prints its ratios.
#include "testkit/bench_ratio/bench_ratio.h"

int main(int argc, char** argv) { return parlune::bench::RunWithRatios(argc, argv); }
