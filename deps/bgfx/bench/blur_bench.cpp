// Frames per second of the renderer's per-frame road on the OpenGL backend:
// upload a 1280x720 BGRA frame, draw it through a full-screen quad with a
// 9-tap blur into a frame buffer and read the result back. The baseline is the
// same road with a plain copy shader, compared by frames per second
// (testkit/bench_ratio).
#include <benchmark/benchmark.h>

#include "deps/bgfx/bench/texture_road.h"
#include "testkit/bench_ratio/bench_ratio.h"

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

void set_frame_rate(benchmark::State& state) {
  state.counters["fps"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
}

void BM_CopyRoad(benchmark::State& state) {
  bgfx::bench::run_copy_road(state);
  set_frame_rate(state);
}

void BM_BlurRoad(benchmark::State& state) {
  bgfx::bench::run_texture_road(state, kBlurShader);
  set_frame_rate(state);
}

BENCHMARK(BM_CopyRoad)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_BlurRoad)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
PARLUNE_BENCHMARK_BASELINE(BM_BlurRoad, BM_CopyRoad, {.name = "9-tap blur road vs copy road", .counter = "fps"});

}  // namespace
