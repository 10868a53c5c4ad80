/*
 * Reads shader and texture files from the resource directory and turns them into bgfx handles.
 * load_program gets its shaders from load_shader, which picks a directory by the active renderer,
 * and both shaders and textures take their bytes from load_file. A file that cannot be opened
 * becomes a null block and then an invalid handle, so failure shows in the handle. bgfx has to be
 * initialised first, since the shader directory depends on its renderer type.
 */
#include "velmora_effects/src/loader.h"

#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <vector>

#include "velmora_effects/src/resource_path.h"

namespace velmora::effects {

std::string shader_dir(bgfx::RendererType::Enum type) {
  switch (type) {
    case bgfx::RendererType::Noop:
    case bgfx::RendererType::Direct3D9: return "shaders/dx9/";
    case bgfx::RendererType::Direct3D11:
    case bgfx::RendererType::Direct3D12: return "shaders/dx11/";
    case bgfx::RendererType::Gnm: return "shaders/pssl/";
    case bgfx::RendererType::Metal: return "shaders/metal/";
    case bgfx::RendererType::Nvn: return "shaders/nvn/";
    case bgfx::RendererType::OpenGLES: return "shaders/essl/";
    case bgfx::RendererType::OpenGL: return "shaders/glsl/";
    case bgfx::RendererType::Vulkan:
    case bgfx::RendererType::WebGPU: return "shaders/spirv/";
    default: return "???";
  }
}

const bgfx::Memory* load_file(const std::string& path) {
  namespace fs = std::filesystem;
  fs::path file(path);
  std::error_code ec;
  if (!file.is_absolute()) {
    const fs::path cwd = fs::current_path(ec);
    if (!ec) file = cwd / file;
  }
  std::ifstream in(file, std::ios::binary);
  // Opening a directory as a stream can succeed on some platforms, so it is tested separately.
  if (!in || fs::is_directory(file, ec)) {
    std::cout << "Invalid filepath (is 'VELMORA_EFFECTS_RESOURCES' set?): " << path << std::endl;
    return nullptr;
  }
  const std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // bytes ends with this function, so bgfx needs its own copy; a reference would dangle.
  return bgfx::copy(bytes.data(), uint32_t(bytes.size()));
}

bgfx::ShaderHandle load_shader(const std::string& name) {
  const std::string path = get_resource_path(shader_dir(bgfx::getRendererType()) + name + ".bin", true);
  const bgfx::Memory* mem = load_file(path);
  if (mem == nullptr) return BGFX_INVALID_HANDLE;
  const bgfx::ShaderHandle shader = bgfx::createShader(mem);
  if (bgfx::isValid(shader)) bgfx::setName(shader, name.c_str(), int32_t(name.size()));
  return shader;
}

bgfx::ProgramHandle load_program(const std::string& vertex, const std::string& fragment) {
  const bgfx::ShaderHandle vsh = load_shader(vertex);
  // An empty name asks for a program without a fragment shader; the invalid fsh is then not a
  // failure below.
  const bgfx::ShaderHandle fsh = fragment.empty() ? bgfx::ShaderHandle BGFX_INVALID_HANDLE : load_shader(fragment);
  if (!bgfx::isValid(vsh) || (!fragment.empty() && !bgfx::isValid(fsh))) {
    // No program without its shaders; the one that did load is not left
    // behind.
    if (bgfx::isValid(vsh)) bgfx::destroy(vsh);
    if (bgfx::isValid(fsh)) bgfx::destroy(fsh);
    return BGFX_INVALID_HANDLE;
  }
  // The last argument gives both shaders to the program, which destroys them along with itself.
  return bgfx::createProgram(vsh, fsh, true);
}

bgfx::TextureHandle load_texture(const std::string& name, uint64_t flags, uint8_t skip, bgfx::TextureInfo* info) {
  const bgfx::Memory* mem = load_file(get_resource_path("textures/" + name + ".dds", true));
  if (mem == nullptr) {
    if (info != nullptr) {
      *info = bgfx::TextureInfo{};
      // Zero is a real format in bgfx (BC1), so a cleared TextureInfo alone would not show that
      // loading failed.
      info->format = bgfx::TextureFormat::Unknown;
    }
    return BGFX_INVALID_HANDLE;
  }
  return bgfx::createTexture(mem, flags, skip, info);
}

}  // namespace velmora::effects
