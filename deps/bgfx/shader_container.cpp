/*
 * Packs a shader's stage and GLSL source into one block of bytes and unpacks it again. Both
 * directions rely on the same eight-byte header, so a change to one must be matched in the other.
 */
#include "deps/bgfx/shader_container.h"

#include <cstring>

namespace bgfx {
namespace {
constexpr char kVertexMagic[4] = {'V', 'S', 'H', 'G'};
constexpr char kFragmentMagic[4] = {'F', 'S', 'H', 'G'};
constexpr uint32_t kHeaderSize = 8;
}  // namespace

std::vector<uint8_t> encode_shader(const ShaderContainer& shader) {
  std::vector<uint8_t> out(kHeaderSize + shader.source.size());
  std::memcpy(out.data(), shader.stage == ShaderContainer::Stage::Vertex ? kVertexMagic : kFragmentMagic, 4);
  const auto n = uint32_t(shader.source.size());
  // Lowest byte first, whatever the host's byte order: a length of 300 is stored as 44, 1, 0, 0.
  for (int i = 0; i < 4; ++i) out[4 + i] = uint8_t(n >> (8 * i));
  std::memcpy(out.data() + kHeaderSize, shader.source.data(), shader.source.size());
  return out;
}

bool decode_shader(const uint8_t* data, uint32_t size, ShaderContainer& shader, std::string* error) {
  auto fail = [&](const char* why) {
    if (error != nullptr) *error = why;
    return false;
  };
  // Must come first: the magic and length reads need eight bytes, and size - kHeaderSize below
  // would wrap for less.
  if (data == nullptr || size < kHeaderSize) return fail("shader data shorter than its header");
  if (std::memcmp(data, kVertexMagic, 4) == 0) {
    shader.stage = ShaderContainer::Stage::Vertex;
  } else if (std::memcmp(data, kFragmentMagic, 4) == 0) {
    shader.stage = ShaderContainer::Stage::Fragment;
  } else {
    return fail("not a shader container (bad magic)");
  }
  uint32_t n = 0;
  for (int i = 0; i < 4; ++i) n |= uint32_t(data[4 + i]) << (8 * i);
  // An exact match is required, so both truncated data and trailing bytes are refused.
  if (n != size - kHeaderSize) return fail("shader source length does not match the container size");
  shader.source.assign(reinterpret_cast<const char*>(data + kHeaderSize), n);
  return true;
}

}  // namespace bgfx
