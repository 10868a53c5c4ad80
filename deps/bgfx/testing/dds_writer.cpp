/*
 * Builds a DDS image in memory. The buffer is allocated zeroed at its final size, the
 * little-endian header fields are written at fixed byte offsets, and the pixels are copied
 * unchanged behind them. Fields left unwritten therefore stay zero.
 */
#include "deps/bgfx/testing/dds_writer.h"

#include <cstring>

namespace bgfx::testing {
namespace {
void put(std::vector<uint8_t>& out, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) out[at + i] = uint8_t(v >> (8 * i));
}
}  // namespace

std::vector<uint8_t> encode_dds(TextureFormat::Enum format, uint32_t width, uint32_t height,
                                const std::vector<uint8_t>& pixels, uint32_t mip_count, bool dx10) {
  // The pixel data starts here: at byte 128 with the legacy header, at 148 when the 20-byte DX10
  // block follows.
  const size_t header = 4 + 124 + (dx10 ? 20 : 0);
  std::vector<uint8_t> out(header + pixels.size(), 0);
  put(out, 0, 0x20534444);
  put(out, 4, 124);
  put(out, 8, 0x1 | 0x2 | 0x4 | 0x1000 | (mip_count > 1 ? 0x20000 : 0));
  put(out, 12, height);
  put(out, 16, width);
  uint32_t bpp = format == TextureFormat::R8 ? 8 : format == TextureFormat::R16 ? 16 : 32;
  put(out, 20, width * bpp / 8);
  put(out, 28, mip_count);
  const size_t pf = 4 + 72;
  put(out, pf, 32);
  if (dx10) {
    put(out, pf + 4, 0x4);
    put(out, pf + 8, 0x30315844);
    const uint32_t dxgi = format == TextureFormat::BGRA8 ? 87 : format == TextureFormat::RGBA8 ? 28
                          : format == TextureFormat::R8  ? 61 : 56;
    put(out, 128, dxgi);
    put(out, 132, 3);
    put(out, 140, 1);
  } else if (format == TextureFormat::R8 || format == TextureFormat::R16) {
    put(out, pf + 4, 0x20000);
    put(out, pf + 12, bpp);
    put(out, pf + 16, bpp == 8 ? 0xff : 0xffff);
  } else {
    put(out, pf + 4, 0x40 | 0x1);
    put(out, pf + 12, 32);
    const bool bgra = format == TextureFormat::BGRA8;
    // Masks apply to a little-endian 32-bit texel: BGRA8 keeps blue in byte 0, so its red mask
    // selects byte 2, while RGBA8 has the two exchanged.
    put(out, pf + 16, bgra ? 0x00ff0000 : 0x000000ff);
    put(out, pf + 20, 0x0000ff00);
    put(out, pf + 24, bgra ? 0x000000ff : 0x00ff0000);
    put(out, pf + 28, 0xff000000);
  }
  put(out, 4 + 104, 0x1000 | (mip_count > 1 ? 0x400008 : 0));
  if (!pixels.empty()) std::memcpy(out.data() + header, pixels.data(), pixels.size());
  return out;
}

}  // namespace bgfx::testing
