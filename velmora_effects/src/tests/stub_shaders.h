// Shader containers with a stub body for the recording backend, which
// compiles nothing, written into a test's own resources folder.
#ifndef VELMORA_EFFECTS_SRC_TESTS_STUB_SHADERS_H_
#define VELMORA_EFFECTS_SRC_TESTS_STUB_SHADERS_H_

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "deps/bgfx/shader_container.h"

namespace velmora::effects::test {

inline void write_stub_shaders(const std::filesystem::path& resources, const std::vector<std::string>& names) {
  for (const std::string& name : names) {
    bgfx::ShaderContainer shader;
    shader.stage =
        name.ends_with(".vs") ? bgfx::ShaderContainer::Stage::Vertex : bgfx::ShaderContainer::Stage::Fragment;
    shader.source = "void main() {}";
    const auto bytes = bgfx::encode_shader(shader);
    const std::filesystem::path path = resources / "shaders/dx9" / (name + ".bin");
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
  }
}

}  // namespace velmora::effects::test

#endif  // VELMORA_EFFECTS_SRC_TESTS_STUB_SHADERS_H_
