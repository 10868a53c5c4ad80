/*
 * Reads the header of a DDS image held in memory and lists its mip levels as pointers into the
 * same bytes, copying no pixels. The magic, header size, dimensions and kind of texture are
 * checked first; then the format comes from one of three routes: the DXGI table, the table of
 * Direct3D codes, or the channel masks. Bits per pixel then give the byte size of each level, and
 * the levels are walked from the largest down. The caller must keep the input bytes alive for as
 * long as it uses the resulting image.
 */
#include "deps/bgfx/src/dds.h"

#include <algorithm>
#include <cstring>

namespace bgfx::detail {
namespace {

constexpr uint32_t kMagic = 0x20534444;  // "DDS "
constexpr uint32_t kHeaderSize = 124;
constexpr uint32_t kDx10HeaderSize = 20;
constexpr uint32_t kFlagMipCount = 0x20000;
constexpr uint32_t kPfAlphaPixels = 0x1;
constexpr uint32_t kPfFourCC = 0x4;
constexpr uint32_t kPfRgb = 0x40;
constexpr uint32_t kPfLuminance = 0x20000;
constexpr uint32_t kCaps2Cubemap = 0x200;
constexpr uint32_t kCaps2Volume = 0x200000;
constexpr uint32_t kDx10 = 0x30315844;  // "DX10"
constexpr uint32_t kDimensionTexture2D = 3;

// Assembles the value byte by byte, so it reads little-endian on hosts of either byte order and p
// needs no alignment.
uint32_t u32(const uint8_t* p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24; }

struct DxgiRow {
  uint32_t dxgi;
  TextureFormat::Enum format;
  bool srgb;
};
// An sRGB row names the same format as its linear twin and differs in the flag, as 28 and 29 do. A
// number absent here is refused.
constexpr DxgiRow kDxgi[] = {
    {2, TextureFormat::RGBA32F, false},  {10, TextureFormat::RGBA16F, false}, {11, TextureFormat::RGBA16, false},
    {28, TextureFormat::RGBA8, false},   {29, TextureFormat::RGBA8, true},    {41, TextureFormat::R32F, false},
    {56, TextureFormat::R16, false},     {61, TextureFormat::R8, false},      {87, TextureFormat::BGRA8, false},
    {88, TextureFormat::BGRA8, false},   {91, TextureFormat::BGRA8, true},    {93, TextureFormat::BGRA8, true},
};

// Legacy Direct3D format codes stored in the four-cc field.
struct D3dRow {
  uint32_t code;
  TextureFormat::Enum format;
};
constexpr D3dRow kD3d[] = {
    {36, TextureFormat::RGBA16}, {111, TextureFormat::R16F}, {113, TextureFormat::RGBA16F},
    {114, TextureFormat::R32F},  {116, TextureFormat::RGBA32F},
};

// Masks must match exactly. Red in 0x00ff0000 is the third byte of a little-endian pixel, hence
// BGRA8. Without the alpha flag the alpha mask is ignored, so pixels with a padding byte are
// accepted too.
TextureFormat::Enum legacy_format(uint32_t flags, uint32_t bits, uint32_t r, uint32_t g, uint32_t b, uint32_t a) {
  const bool alpha = (flags & kPfAlphaPixels) != 0;
  if (flags & kPfRgb) {
    if (bits == 32 && r == 0x00ff0000 && g == 0x0000ff00 && b == 0x000000ff && (!alpha || a == 0xff000000)) {
      return TextureFormat::BGRA8;
    }
    if (bits == 32 && r == 0x000000ff && g == 0x0000ff00 && b == 0x00ff0000 && (!alpha || a == 0xff000000)) {
      return TextureFormat::RGBA8;
    }
    if (bits == 24 && r == 0x000000ff && g == 0x0000ff00 && b == 0x00ff0000) return TextureFormat::RGB8;
  }
  if ((flags & kPfLuminance) && !alpha) {
    if (bits == 8 && r == 0xff) return TextureFormat::R8;
    if (bits == 16 && r == 0xffff) return TextureFormat::R16;
  }
  return TextureFormat::Unknown;
}

}  // namespace

bool parse_dds(const uint8_t* data, uint32_t size, DdsImage& image, std::string& error) {
  if (data == nullptr || size < 4 + kHeaderSize || u32(data) != kMagic) {
    error = "not a DDS image";
    return false;
  }
  const uint8_t* h = data + 4;
  if (u32(h) != kHeaderSize) {
    error = "DDS header size is not 124";
    return false;
  }
  const uint32_t flags = u32(h + 4);
  const uint32_t height = u32(h + 8);
  const uint32_t width = u32(h + 12);
  // A stored count of 0 is read as one level, the base image.
  const uint32_t mip_count = (flags & kFlagMipCount) ? std::max(1u, u32(h + 24)) : 1;
  const uint8_t* pf = h + 72;
  const uint32_t pf_flags = u32(pf + 4);
  const uint32_t four_cc = u32(pf + 8);
  const uint32_t caps2 = u32(h + 108);
  uint32_t offset = 4 + kHeaderSize;

  if (width == 0 || height == 0 || width > 16384 || height > 16384) {
    error = "DDS size out of range";
    return false;
  }
  if (caps2 & (kCaps2Cubemap | kCaps2Volume)) {
    error = "DDS cube maps and volume textures are not supported";
    return false;
  }

  TextureFormat::Enum format = TextureFormat::Unknown;
  bool srgb = false;
  if ((pf_flags & kPfFourCC) && four_cc == kDx10) {
    // With the extra header the minimum is 128 + 20 = 148 bytes.
    if (size < offset + kDx10HeaderSize) {
      error = "DDS DX10 header is cut off";
      return false;
    }
    const uint8_t* d = data + offset;
    const uint32_t dxgi = u32(d);
    const uint32_t dimension = u32(d + 4);
    const uint32_t misc = u32(d + 8);
    const uint32_t array_size = u32(d + 12);
    offset += kDx10HeaderSize;
    if (dimension != kDimensionTexture2D || (misc & 0x4) != 0 || array_size > 1) {
      error = "DDS DX10 resource is not a single 2D texture";
      return false;
    }
    for (const auto& row : kDxgi) {
      if (row.dxgi == dxgi) {
        format = row.format;
        srgb = row.srgb;
      }
    }
    if (format == TextureFormat::Unknown) {
      error = "DDS DXGI format " + std::to_string(dxgi) + " is not supported";
      return false;
    }
  } else if (pf_flags & kPfFourCC) {
    for (const auto& row : kD3d) {
      if (row.code == four_cc) format = row.format;
    }
    if (format == TextureFormat::Unknown) {
      error = "DDS compressed or unknown four-cc format is not supported";
      return false;
    }
  } else {
    format = legacy_format(pf_flags, u32(pf + 12), u32(pf + 16), u32(pf + 20), u32(pf + 24), u32(pf + 28));
    if (format == TextureFormat::Unknown) {
      error = "DDS pixel format is not supported";
      return false;
    }
  }

  const uint32_t bpp = bits_per_pixel(format);
  // From here on the caller's image is overwritten, even if level 0 then proves to be cut off.
  image = DdsImage{};
  image.format = format;
  image.width = width;
  image.height = height;
  image.srgb = srgb;
  // Fifteen levels are enough for the largest accepted side: 16384 >> 14 is 1.
  for (uint32_t lod = 0; lod < mip_count && lod < 15; ++lod) {
    const uint64_t w = std::max(1u, width >> lod);
    const uint64_t hh = std::max(1u, height >> lod);
    // Needs 64 bits: 16384 x 16384 at 128 bits per pixel is 2^32 bytes, which would wrap to 0 in
    // 32 bits.
    const uint64_t bytes = w * hh * bpp / 8;
    if (offset + bytes > size) {
      if (lod == 0) {
        error = "DDS pixel data is cut off";
        return false;
      }
      break;  // keep the complete levels
    }
    // The bounds check above proves that the level fits in size, so narrowing bytes to 32 bits
    // loses nothing.
    image.mips.push_back({data + offset, uint32_t(bytes)});
    offset += uint32_t(bytes);
    if (w == 1 && hh == 1) break;
  }
  return true;
}

}  // namespace bgfx::detail
