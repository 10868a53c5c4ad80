/*
 * Sets up a renderer for tests and draws textured or plain-coloured quads with it. init_renderer
 * has to run before the helpers that create, draw or destroy resources. make_program wraps GLSL
 * into shader containers, make_quad builds buffers in the layout of pos_uv_layout, and draw_quad
 * submits the two together to a view.
 */
#include "deps/bgfx/tests/render_helpers.h"

#include "deps/bgfx/shader_container.h"

namespace bgfx::test {

const char* const kVertexShader = R"(#version 330 core
in vec3 a_position;
in vec2 a_texcoord0;
out vec2 v_uv;
uniform mat4 u_modelViewProj;
void main() {
  v_uv = a_texcoord0;
  gl_Position = u_modelViewProj * vec4(a_position, 1.0);
}
)";

const char* const kTextureShader = R"(#version 330 core
in vec2 v_uv;
uniform sampler2D s_tex;
layout(location = 0) out vec4 o_color;
void main() { o_color = texture(s_tex, v_uv); }
)";

const char* const kColorShader = R"(#version 330 core
uniform vec4 u_color;
layout(location = 0) out vec4 o_color;
void main() { o_color = u_color; }
)";

bool init_renderer(RendererType::Enum type, uint32_t width, uint32_t height) {
  // Calling renderFrame before init keeps bgfx from starting its own render thread, so the order
  // matters.
  renderFrame();
  Init in;
  in.type = type;
  in.resolution.width = width;
  in.resolution.height = height;
  in.resolution.reset = BGFX_RESET_NONE;
  return init(in);
}

ShaderHandle make_shader(bool vertex, const std::string& source) {
  ShaderContainer shader;
  shader.stage = vertex ? ShaderContainer::Stage::Vertex : ShaderContainer::Stage::Fragment;
  shader.source = source;
  const auto bytes = encode_shader(shader);
  // The local bytes die on return, so bgfx gets a copy.
  return createShader(copy(bytes.data(), uint32_t(bytes.size())));
}

ProgramHandle make_program(const std::string& vs, const std::string& fs) {
  // The final true ties both shaders to the program, so destroying the program releases them too.
  return createProgram(make_shader(true, vs), make_shader(false, fs), true);
}

const VertexLayout& pos_uv_layout() {
  static const VertexLayout layout = [] {
    VertexLayout l;
    l.begin().add(Attrib::Position, 3, AttribType::Float).add(Attrib::TexCoord0, 2, AttribType::Float).end();
    return l;
  }();
  return layout;
}

std::vector<float> quad_vertices(float x0, float y0, float x1, float y1, float z) {
  return {x0, y0, z, 0, 0, x1, y0, z, 1, 0, x0, y1, z, 0, 1, x1, y1, z, 1, 1};
}

Quad make_quad(float x0, float y0, float x1, float y1, float z) {
  // The triangles share the edge between corners 1 and 2. makeRef keeps a pointer, so the indices
  // must be static; the local vertices are copied instead.
  static const uint16_t kIndices[] = {0, 2, 1, 1, 2, 3};
  const auto vertices = quad_vertices(x0, y0, x1, y1, z);
  Quad q;
  q.vb = createVertexBuffer(copy(vertices.data(), uint32_t(vertices.size() * sizeof(float))), pos_uv_layout());
  q.ib = createIndexBuffer(makeRef(kIndices, sizeof(kIndices)));
  return q;
}

void destroy_quad(const Quad& q) {
  destroy(q.vb);
  destroy(q.ib);
}

// Set textures and uniforms before calling this, because it ends in submit.
void draw_quad(ViewId view, const Quad& q, ProgramHandle program, uint64_t state) {
  setVertexBuffer(0, q.vb);
  setIndexBuffer(q.ib);
  setState(state);
  submit(view, program);
}

void frames_until(uint32_t number) {
  // Gives up after 16 frames without telling the caller.
  for (int i = 0; i < 16; ++i) {
    if (frame() >= number) return;
  }
}

}  // namespace bgfx::test
