// Small helpers shared by the renderer tests and the benchmark.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "deps/bgfx/bgfx.h"

namespace bgfx::test {

// Brings the renderer up single-threaded on the calling thread.
bool init_renderer(RendererType::Enum type, uint32_t width = 64, uint32_t height = 64);

ShaderHandle make_shader(bool vertex, const std::string& source);
ProgramHandle make_program(const std::string& vs, const std::string& fs);

// A quad from (x0, y0) to (x1, y1) in clip space at depth z, with texture
// coordinates (0, 0) at the top left; static buffers.
struct Quad {
  VertexBufferHandle vb;
  IndexBufferHandle ib;
};
const VertexLayout& pos_uv_layout();
std::vector<float> quad_vertices(float x0, float y0, float x1, float y1, float z);
Quad make_quad(float x0 = -1, float y0 = 1, float x1 = 1, float y1 = -1, float z = 0);
void destroy_quad(const Quad& q);
void draw_quad(ViewId view, const Quad& q, ProgramHandle program, uint64_t state);

// Submits frames until frame() returns at least `number`.
void frames_until(uint32_t number);

// Positions and uvs as given; the colour shader paints u_color.
extern const char* const kVertexShader;
extern const char* const kTextureShader;  // samples s_tex at the uv
extern const char* const kColorShader;    // outputs u_color

}  // namespace bgfx::test
