// The renderer's per-frame road on the OpenGL backend, as the benchmarks
// that compare against it run it: upload a 1280x720 BGRA frame, draw it
// through a full-screen quad with one fragment program into a frame buffer
// and wait for its read-back. With a plain copy program it is the baseline
// of the renderer's benchmarks.
#ifndef DEPS_BGFX_BENCH_TEXTURE_ROAD_H_
#define DEPS_BGFX_BENCH_TEXTURE_ROAD_H_

#include <benchmark/benchmark.h>

#include <cstdint>

namespace bgfx::bench {

constexpr uint16_t kRoadWidth = 1280;
constexpr uint16_t kRoadHeight = 720;

// CPU time of the whole process (the calling thread, the rasteriser's
// threads and any worker), in seconds.
double process_cpu_seconds();

// Runs the road once per iteration of `state` with `fragment` (GLSL 330,
// reading s_tex at v_uv; u_kernel, 9 vec4, holds normalised Gaussian taps in
// x). Brings the renderer up on the calling thread and shuts it down before
// returning, so nothing else may hold the renderer meanwhile. Sets the
// cpu_ms_per_frame counter; skips with an error when there is no OpenGL.
void run_texture_road(benchmark::State& state, const char* fragment);

// run_texture_road with the plain copy program.
void run_copy_road(benchmark::State& state);

}  // namespace bgfx::bench

#endif  // DEPS_BGFX_BENCH_TEXTURE_ROAD_H_
