// Backdrop resamplers against libyuv's I420Scale on the same frames, in the
// same run: bilinear filtering for enlargement, box filtering for reduction.
// After the runs, prints each case's comparison with libyuv (testkit/bench_ratio's
// line: CPU times), from the fastest repetition of each (run with
// --benchmark_repetitions=N on a busy machine).
#include <benchmark/benchmark.h>
#include <libyuv/scale.h>

#include <cstdio>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "libbackdrop/cpu_features.h"
#include "libbackdrop/downsampling.h"
#include "libbackdrop/upsampling.h"
#include "testkit/bench_ratio/ratio.h"

namespace {

// One I420 picture in a single buffer: w * h luma bytes, then the two chroma planes at a quarter
// of that size each. For 640x360, y() starts at 0, u() at 230400, v() at 288000, and the buffer
// ends at 345600. The offsets and the w / 2 chroma strides hold for even widths and heights only.
struct Frame {
  int w, h;
  std::vector<uint8_t> bytes;
  Frame(int width, int height) : w(width), h(height), bytes(static_cast<size_t>(width) * height * 3 / 2) {
    // The fixed seed gives each benchmark the same source bytes, so the variants of a case differ
    // only in the scaler.
    std::mt19937 rng(42);
    for (size_t i = 0; i < bytes.size(); ++i) {
      // Smooth content with a little noise, like a camera frame.
      bytes[i] = static_cast<uint8_t>((i % static_cast<size_t>(width)) / 5 + (rng() & 15));
    }
  }
  uint8_t* y() { return bytes.data(); }
  uint8_t* u() { return bytes.data() + static_cast<size_t>(w) * h; }
  uint8_t* v() { return bytes.data() + static_cast<size_t>(w) * h * 5 / 4; }
};

void LibyuvScale(Frame& s, Frame& d, libyuv::FilterMode mode) {
  libyuv::I420Scale(s.y(), s.w, s.u(), s.w / 2, s.v(), s.w / 2, s.w, s.h, d.y(), d.w, d.u(), d.w / 2, d.v(), d.w / 2,
                    d.w, d.h, mode);
}

// Frames and resampler are built before the loop, so their set-up stays out of the measured time.
void BM_Up_Ours(benchmark::State& state) {
  Frame s(640, 360), d(1280, 720);
  trv::CUpsampling up;
  for (auto _ : state) {
    up.UpsampleI420(s.y(), s.w, s.h, d.y(), d.w, d.h);
    // Makes the output count as used, so the compiler cannot discard the scaling work.
    benchmark::DoNotOptimize(d.bytes.data());
  }
}
void BM_Up_OursPlain(benchmark::State& state) {
  Frame s(640, 360), d(1280, 720);
  // Replaces CPU detection with a function that reports no features; the unary plus turns the
  // lambda into a plain function pointer.
  trv::CUpsampling up(+[]() -> uint32_t { return 0; });
  for (auto _ : state) {
    up.UpsampleI420(s.y(), s.w, s.h, d.y(), d.w, d.h);
    benchmark::DoNotOptimize(d.bytes.data());
  }
}
void BM_Up_Libyuv(benchmark::State& state) {
  Frame s(640, 360), d(1280, 720);
  for (auto _ : state) {
    LibyuvScale(s, d, libyuv::kFilterBilinear);
    benchmark::DoNotOptimize(d.bytes.data());
  }
}

// The target size is fixed at compile time, while the CPU flags arrive as the benchmark argument,
// so one body serves both "ours" and "ours_plain".
template <int kDstW, int kDstH>
void BM_Down_Ours(benchmark::State& state) {
  Frame s(1280, 720), d(kDstW, kDstH);
  const trv::CDownsampling down(static_cast<uint32_t>(state.range(0)));
  for (auto _ : state) {
    down.DownsampleI420(s.y(), s.w, s.h, d.y(), d.w, d.h);
    benchmark::DoNotOptimize(d.bytes.data());
  }
}
template <int kDstW, int kDstH>
void BM_Down_Libyuv(benchmark::State& state) {
  Frame s(1280, 720), d(kDstW, kDstH);
  for (auto _ : state) {
    LibyuvScale(s, d, libyuv::kFilterBox);
    benchmark::DoNotOptimize(d.bytes.data());
  }
}

// Must stay above the registrations: they read it during static initialisation, which runs from
// top to bottom within a source file.
const int64_t kDetected = static_cast<int64_t>(trv::DetectCpuFeatures());

// PrintRatios splits these names at the slash into case and variant, and looks for the variant
// "libyuv" as the baseline.
BENCHMARK(BM_Up_Ours)->Name("up_640x360_to_1280x720/ours");
BENCHMARK(BM_Up_OursPlain)->Name("up_640x360_to_1280x720/ours_plain");
BENCHMARK(BM_Up_Libyuv)->Name("up_640x360_to_1280x720/libyuv");
BENCHMARK(BM_Down_Ours<640, 360>)->Name("down_1280x720_to_640x360/ours")->Arg(kDetected);
BENCHMARK(BM_Down_Ours<640, 360>)->Name("down_1280x720_to_640x360/ours_plain")->Arg(0);
BENCHMARK(BM_Down_Libyuv<640, 360>)->Name("down_1280x720_to_640x360/libyuv");
BENCHMARK(BM_Down_Ours<960, 540>)->Name("down_1280x720_to_960x540/ours")->Arg(kDetected);
BENCHMARK(BM_Down_Ours<960, 540>)->Name("down_1280x720_to_960x540/ours_plain")->Arg(0);
BENCHMARK(BM_Down_Libyuv<960, 540>)->Name("down_1280x720_to_960x540/libyuv");

// Console output plus the per-case times for the ratio table.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs) {
      // Repetitions also produce aggregate rows such as mean and median, which are no measurements
      // of their own; the iteration check guards the division below.
      if (r.run_type != Run::RT_Iteration || r.iterations <= 0) continue;
      // The fastest repetition in CPU time: the least disturbed by other load.
      const std::string name = r.run_name.function_name + (r.run_name.args.empty() ? "" : "/" + r.run_name.args);
      auto it = times_.find(name);
      // The accumulated time covers all iterations: 0.5 s over 1000 iterations gives 0.0005 s.
      const double t = r.cpu_accumulated_time / static_cast<double>(r.iterations);  // seconds
      if (it == times_.end() || t < it->second) times_[name] = t;
    }
    ConsoleReporter::ReportRuns(runs);
  }
  // Regroups the flat names by case, then compares each variant with libyuv.
  // "down_1280x720_to_640x360/ours_plain/0" becomes case "down_1280x720_to_640x360", variant
  // "ours_plain"; the trailing "/0" is the benchmark argument and is cut off.
  void PrintRatios() const {
    std::printf("\ncpu flags : %u (0x%x)\n", static_cast<unsigned>(kDetected), static_cast<unsigned>(kDetected));
    std::map<std::string, std::map<std::string, double>> cases;
    for (const auto& [name, t] : times_) {
      const size_t slash = name.find('/');
      std::string variant = name.substr(slash + 1);
      const size_t extra = variant.find('/');
      if (extra != std::string::npos) variant = variant.substr(0, extra);
      cases[name.substr(0, slash)][variant] = t;
    }
    for (const auto& [c, v] : cases) {
      // A benchmark filter can leave the baseline out, and v.at below would then throw.
      if (!v.count("libyuv")) continue;
      for (const auto& [variant, t] : v) {
        if (variant == "libyuv") continue;
        // The one target: the vectorised 720p to 960x540 down-sampler no
        // slower than libyuv.
        const bool targeted = c == "down_1280x720_to_960x540" && variant == "ours";
        parlune::bench::PrintRatio({.name = c + " " + variant + " vs libyuv (CPU time)",
                                    .ours = t,
                                    .baseline = v.at("libyuv"),
                                    .min_speed = targeted ? parlune::bench::TimeAtMost(1.0) : 0.0});
      }
    }
  }

 private:
  // Fastest CPU seconds per iteration, keyed by full run name, argument included.
  std::map<std::string, double> times_;
};

}  // namespace

// Initialize has to come first, as it takes the library's flags from the command line; the ratios
// need the times the reporter gathers during the run.
int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.PrintRatios();
  benchmark::Shutdown();
  return 0;
}
