// Frames per second of the renderer's per-frame road on the OpenGL backend:
// upload a 1280x720 BGRA frame, draw it through a full-screen quad with a
// 9-tap blur into a frame buffer and read the result back. The baseline is the
// same road with a plain copy shader; the ratio is reported as "vs_copy".
#include <benchmark/benchmark.h>

#include <sys/resource.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <vector>

#include "deps/bgfx/bgfx.h"
#include "deps/bgfx/tests/render_helpers.h"

namespace {

constexpr uint16_t kWidth = 1280;
constexpr uint16_t kHeight = 720;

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

// CPU time of the whole process (this thread and the rasteriser's threads).
double process_cpu_seconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

void run(benchmark::State& state, const char* fragment) {
  if (!bgfx::test::init_renderer(bgfx::RendererType::OpenGL, kWidth, kHeight)) {
    state.SkipWithError("no OpenGL context");
    return;
  }
  // Point sampling with clamping (330), as the compositor's views sample.
  constexpr uint64_t kSampler =
      BGFX_SAMPLER_U_CLAMP | BGFX_SAMPLER_V_CLAMP | BGFX_SAMPLER_MIN_POINT | BGFX_SAMPLER_MAG_POINT;
  std::vector<uint8_t> image(size_t(kWidth) * kHeight * 4);
  for (size_t i = 0; i < image.size(); ++i) image[i] = uint8_t((i * 31) ^ (i >> 11));
  std::vector<uint8_t> result(image.size());

  bgfx::TextureHandle input = bgfx::createTexture2D(kWidth, kHeight, false, 1, bgfx::TextureFormat::BGRA8, kSampler);
  bgfx::TextureHandle colour = bgfx::createTexture2D(kWidth, kHeight, false, 1, bgfx::TextureFormat::BGRA8,
                                                     kSampler | BGFX_TEXTURE_RT | BGFX_TEXTURE_READ_BACK);
  bgfx::FrameBufferHandle fb = bgfx::createFrameBuffer(1, &colour, true);
  bgfx::ProgramHandle program = bgfx::test::make_program(bgfx::test::kVertexShader, fragment);
  bgfx::UniformHandle sampler = bgfx::createUniform("s_tex", bgfx::UniformType::Sampler);
  bgfx::UniformHandle kernel = bgfx::createUniform("u_kernel", bgfx::UniformType::Vec4, 9);
  float taps[9][4];
  float sum = 0;
  for (int i = 0; i < 9; ++i) {
    const float x = float(i - 4);
    taps[i][0] = std::exp(-(x * x) / 8.0f);
    taps[i][1] = x;
    taps[i][2] = taps[i][3] = 0;
    sum += taps[i][0];
  }
  for (auto& t : taps) t[0] /= sum;
  auto quad = bgfx::test::make_quad();
  bgfx::setViewFrameBuffer(1, fb);
  bgfx::setViewRect(1, 0, 0, kWidth, kHeight);
  bgfx::setViewClear(1, BGFX_CLEAR_COLOR, 0x000000ff);
  bgfx::frame();

  const double cpu_start = process_cpu_seconds();
  for (auto _ : state) {
    bgfx::updateTexture2D(input, 0, 0, 0, 0, kWidth, kHeight, bgfx::makeRef(image.data(), uint32_t(image.size())),
                          kWidth * 4);
    bgfx::setUniform(kernel, taps, 9);
    bgfx::setTexture(0, sampler, input);
    bgfx::test::draw_quad(1, quad, program, BGFX_STATE_WRITE_RGB | BGFX_STATE_WRITE_A);
    const uint32_t ready = bgfx::readTexture(colour, result.data());
    bgfx::test::frames_until(ready);
    benchmark::DoNotOptimize(result.data());
  }
  state.SetItemsProcessed(state.iterations());
  // Summed over all threads: what one frame costs the machine, whatever else runs on it.
  state.counters["cpu_ms_per_frame"] =
      (process_cpu_seconds() - cpu_start) * 1e3 / double(std::max<int64_t>(1, state.iterations()));
  bgfx::shutdown();
}

void BM_CopyRoad(benchmark::State& state) {
  run(state, bgfx::test::kTextureShader);
}

void BM_BlurRoad(benchmark::State& state) {
  run(state, kBlurShader);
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
