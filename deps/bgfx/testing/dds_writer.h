// Writes small uncompressed DDS images (for tests and for making texture
// resources): BGRA8 and RGBA8 with the legacy pixel format or the DX10 header,
// R8 and R16 as luminance.
#pragma once

#include <cstdint>
#include <vector>

#include "deps/bgfx/bgfx.h"

namespace bgfx::testing {

// pixels: the levels one after the other, tightly packed, level 0 first.
std::vector<uint8_t> encode_dds(TextureFormat::Enum format, uint32_t width, uint32_t height,
                                const std::vector<uint8_t>& pixels, uint32_t mip_count = 1, bool dx10 = false);

}  // namespace bgfx::testing
