// bgfx_shaderpack vertex|fragment <source.glsl> <out.bin>
// Wraps a GLSL source file into the renderer's shader container.
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>

#include "deps/bgfx/shader_container.h"

int main(int argc, char** argv) {
  // Bad usage exits with 2, a file that cannot be opened or written with 1. Past this check
  // argv[1] is one of the two stage names, so anything other than vertex means fragment below.
  if (argc != 4 || (std::strcmp(argv[1], "vertex") != 0 && std::strcmp(argv[1], "fragment") != 0)) {
    std::fprintf(stderr, "usage: %s vertex|fragment <source.glsl> <out.bin>\n", argv[0]);
    return 2;
  }
  std::ifstream in(argv[2], std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "%s: cannot read %s\n", argv[0], argv[2]);
    return 1;
  }
  bgfx::ShaderContainer shader;
  shader.stage = std::strcmp(argv[1], "vertex") == 0 ? bgfx::ShaderContainer::Stage::Vertex
                                                      : bgfx::ShaderContainer::Stage::Fragment;
  // Unformatted reading from a binary stream keeps white space and line ends as they are.
  shader.source.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  const auto bytes = bgfx::encode_shader(shader);
  std::ofstream out(argv[3], std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
  // A failed open is caught here too, since the stream stays in its failed state through the
  // write.
  if (!out) {
    std::fprintf(stderr, "%s: cannot write %s\n", argv[0], argv[3]);
    return 1;
  }
  return 0;
}
