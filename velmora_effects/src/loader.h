// Loading resource files into bgfx objects: shader containers per renderer,
// programs, DDS textures. Names are resource names (resource_path.h).
//
// Thread rules: run on the thread that builds the material or texture; they
// touch only bgfx's resource calls and the lookup state.
#ifndef VELMORA_EFFECTS_SRC_LOADER_H_
#define VELMORA_EFFECTS_SRC_LOADER_H_

#include <cstdint>
#include <string>

#include "deps/bgfx/bgfx.h"

namespace velmora::effects {

// "shaders/<folder>/" for the renderer type, "???" for one without shaders.
std::string shader_dir(bgfx::RendererType::Enum type);

// A bgfx memory block with a copy of the file, or null after writing
// "Invalid filepath (is 'VELMORA_EFFECTS_RESOURCES' set?): <path>" to stdout.
// A relative path is taken from the current folder.
const bgfx::Memory* load_file(const std::string& path);

// The shader "<shader dir of the current renderer><name>.bin"; an invalid
// handle when the file is missing or not a shader container.
bgfx::ShaderHandle load_shader(const std::string& name);

// A program of the two shaders (the vertex shader alone when `fragment` is
// empty), owning them; invalid when the vertex shader cannot be loaded.
bgfx::ProgramHandle load_program(const std::string& vertex, const std::string& fragment);

// The texture "textures/<name>.dds" (".dds" is appended even after another
// extension); an invalid handle when missing or unreadable. `info`, when
// given, is filled.
bgfx::TextureHandle load_texture(const std::string& name, uint64_t flags = BGFX_TEXTURE_NONE | BGFX_SAMPLER_NONE,
                                 uint8_t skip = 0, bgfx::TextureInfo* info = nullptr);

}  // namespace velmora::effects

#endif  // VELMORA_EFFECTS_SRC_LOADER_H_
