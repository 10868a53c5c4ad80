// Reader of DDS images: uncompressed 2D textures with an optional mip chain,
// described either by a legacy pixel format or by the DX10 header.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "deps/bgfx/src/frame.h"

namespace bgfx::detail {

struct DdsImage {
  TextureFormat::Enum format = TextureFormat::Unknown;
  uint32_t width = 0;
  uint32_t height = 0;
  bool srgb = false;
  std::vector<MipData> mips;  // level 0 first, pointing into the parsed bytes
};

// False with a reason when the bytes are not a DDS image this reader handles;
// never reads outside [data, data + size).
bool parse_dds(const uint8_t* data, uint32_t size, DdsImage& image, std::string& error);

}  // namespace bgfx::detail
