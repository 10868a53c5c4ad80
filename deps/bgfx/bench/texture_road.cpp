/*
 * Times how long one frame takes to go through upload, draw and read-back with a given fragment
 * shader. Resources are built once and a first frame() carries out their queued creation, so the
 * loop holds only per-frame work. The copy variant takes the same path with another shader, so the
 * two runs differ in the shader alone.
 */
#include "deps/bgfx/bench/texture_road.h"

#include <sys/resource.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "deps/bgfx/bgfx.h"
#include "deps/bgfx/tests/render_helpers.h"

namespace bgfx::bench {

double process_cpu_seconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  // The microsecond parts are added before the division, so they need no carry: 1.6 s user and 0.7
  // s system give 1 + 1300000 / 1e6 = 2.3.
  return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

void run_texture_road(benchmark::State& state, const char* fragment) {
  if (!bgfx::test::init_renderer(bgfx::RendererType::OpenGL, kRoadWidth, kRoadHeight)) {
    state.SkipWithError("no OpenGL context");
    return;
  }
  // Point sampling with clamping (330), as the compositor's views sample.
  constexpr uint64_t kSampler =
      BGFX_SAMPLER_U_CLAMP | BGFX_SAMPLER_V_CLAMP | BGFX_SAMPLER_MIN_POINT | BGFX_SAMPLER_MAG_POINT;
  std::vector<uint8_t> image(size_t(kRoadWidth) * kRoadHeight * 4);
  for (size_t i = 0; i < image.size(); ++i) image[i] = uint8_t((i * 31) ^ (i >> 11));
  std::vector<uint8_t> result(image.size());

  bgfx::TextureHandle input =
      bgfx::createTexture2D(kRoadWidth, kRoadHeight, false, 1, bgfx::TextureFormat::BGRA8, kSampler);
  bgfx::TextureHandle colour = bgfx::createTexture2D(kRoadWidth, kRoadHeight, false, 1, bgfx::TextureFormat::BGRA8,
                                                     kSampler | BGFX_TEXTURE_RT | BGFX_TEXTURE_READ_BACK);
  bgfx::FrameBufferHandle fb = bgfx::createFrameBuffer(1, &colour, true);
  bgfx::ProgramHandle program = bgfx::test::make_program(bgfx::test::kVertexShader, fragment);
  bgfx::UniformHandle sampler = bgfx::createUniform("s_tex", bgfx::UniformType::Sampler);
  bgfx::UniformHandle kernel = bgfx::createUniform("u_kernel", bgfx::UniformType::Vec4, 9);
  float taps[9][4];
  float sum = 0;
  for (int i = 0; i < 9; ++i) {
    const float x = float(i - 4);
    // Gaussian with a sigma of 2 texels: the centre gives 1, the outer taps at x = -4 and 4 give
    // exp(-2), about 0.135.
    taps[i][0] = std::exp(-(x * x) / 8.0f);
    taps[i][1] = x;
    taps[i][2] = taps[i][3] = 0;
    sum += taps[i][0];
  }
  // The raw weights add up to about 4.90; dividing makes them add up to 1, so the blur keeps
  // brightness. The centre tap becomes about 0.204.
  for (auto& t : taps) t[0] /= sum;
  auto quad = bgfx::test::make_quad();
  bgfx::setViewFrameBuffer(1, fb);
  bgfx::setViewRect(1, 0, 0, kRoadWidth, kRoadHeight);
  bgfx::setViewClear(1, BGFX_CLEAR_COLOR, 0x000000ff);
  bgfx::frame();

  const double cpu_start = process_cpu_seconds();
  for (auto _ : state) {
    // makeRef points at image without copying it, so image must stay alive and unchanged until the
    // frame that uses it has returned.
    bgfx::updateTexture2D(input, 0, 0, 0, 0, kRoadWidth, kRoadHeight,
                          bgfx::makeRef(image.data(), uint32_t(image.size())), kRoadWidth * 4);
    bgfx::setUniform(kernel, taps, 9);
    bgfx::setTexture(0, sampler, input);
    bgfx::test::draw_quad(1, quad, program, BGFX_STATE_WRITE_RGB | BGFX_STATE_WRITE_A);
    const uint32_t ready = bgfx::readTexture(colour, result.data());
    // result holds this iteration's pixels only once frame number ready is done, so the wait
    // belongs inside the timed loop.
    bgfx::test::frames_until(ready);
    benchmark::DoNotOptimize(result.data());
  }
  state.SetItemsProcessed(state.iterations());
  // Summed over all threads: what one frame costs the machine, whatever else runs on it.
  state.counters["cpu_ms_per_frame"] =
      (process_cpu_seconds() - cpu_start) * 1e3 / double(std::max<int64_t>(1, state.iterations()));
  bgfx::shutdown();
}

void run_copy_road(benchmark::State& state) { run_texture_road(state, bgfx::test::kTextureShader); }

}  // namespace bgfx::bench
