// Frames per second of the renderer's per-frame road on the OpenGL backend:
// upload a 1280x720 BGRA frame, draw it through a full-screen quad with a
// 9-tap blur into a frame buffer and read the result back. The baseline is the
// same road with a plain copy shader; the ratio is reported as "vs_copy".
#include <benchmark/benchmark.h>

#include <cstdio>
#include <vector>

#include "deps/bgfx/bench/texture_road.h"

namespace {

const char* const kBlurShader = R"(#version 330 core
in vec2 v_uv;
uniform sampler2D s_tex;
uniform vec4 u_kernel[9];
layout(location = 0) out vec4 o_color;
void main() {
  vec4 sum = texture(s_tex, v_uv) * u_kernel[4].x;
  sum += textureOffset(s_tex, v_uv, ivec2(-4, 0)) * u_kernel[0].x;
  sum += textureOffset(s_tex, v_uv, ivec2(-3, 0)) * u_kernel[1].x;
  sum += textureOffset(s_tex, v_uv, ivec2(-2, 0)) * u_kernel[2].x;
  sum += textureOffset(s_tex, v_uv, ivec2(-1, 0)) * u_kernel[3].x;
  sum += textureOffset(s_tex, v_uv, ivec2(1, 0)) * u_kernel[5].x;
  sum += textureOffset(s_tex, v_uv, ivec2(2, 0)) * u_kernel[6].x;
  sum += textureOffset(s_tex, v_uv, ivec2(3, 0)) * u_kernel[7].x;
  sum += textureOffset(s_tex, v_uv, ivec2(4, 0)) * u_kernel[8].x;
  o_color = sum;
}
)";

double g_copy_fps = 0;

void BM_CopyRoad(benchmark::State& state) {
  bgfx::bench::run_copy_road(state);
}

void BM_BlurRoad(benchmark::State& state) {
  bgfx::bench::run_texture_road(state, kBlurShader);
}

BENCHMARK(BM_CopyRoad)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_BlurRoad)->Unit(benchmark::kMillisecond)->MinTime(2.0);

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      const double seconds = run.GetAdjustedRealTime() / 1e3;  // milliseconds per frame
      const double fps = seconds > 0 ? 1.0 / seconds : 0;
      if (run.benchmark_name() == "BM_CopyRoad/min_time:2.000") g_copy_fps = fps;
      std::printf("%s: %.1f frames per second", run.benchmark_name().c_str(), fps);
      if (g_copy_fps > 0 && run.benchmark_name() != "BM_CopyRoad/min_time:2.000") {
        std::printf(" (vs_copy %.2f)", fps / g_copy_fps);
      }
      std::printf("\n");
    }
  }
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
