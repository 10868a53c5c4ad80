// Our shader file format (the ".bin" files under shaders/<renderer>/): a small
// header followed by GLSL source.
//
//   bytes 0-3   magic "VSHG" (vertex) or "FSHG" (fragment)
//   bytes 4-7   source length in bytes, little-endian
//   bytes 8-    the GLSL source (UTF-8, no terminator)
//
// The source is complete GLSL for an OpenGL 3.3 core context: "#version 330 core"
// is put in front when it has no #version line. Vertex inputs use the names
// a_position, a_normal, a_tangent, a_bitangent, a_color0..3, a_indices, a_weight,
// a_texcoord0..7; the built-in matrices are u_model[], u_view, u_invView,
// u_proj, u_invProj, u_viewProj, u_invViewProj, u_modelView, u_modelViewProj,
// with u_viewRect and u_viewTexel (column-major, applied as M * v). Render
// targets and textures have their first row at the top (texture coordinate
// v = 0), as on the renderer's Direct3D backends; the backend arranges this.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace bgfx {

struct ShaderContainer {
  enum class Stage { Vertex, Fragment };
  Stage stage = Stage::Vertex;
  std::string source;
};

std::vector<uint8_t> encode_shader(const ShaderContainer& shader);
// False (with a reason in *error) when the bytes are not a complete container.
bool decode_shader(const uint8_t* data, uint32_t size, ShaderContainer& shader, std::string* error = nullptr);

}  // namespace bgfx
