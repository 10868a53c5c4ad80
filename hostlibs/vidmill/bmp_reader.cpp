/*
 * Recognises an uncompressed BMP in memory and unpacks it to top-first BGRA. Header fields are
 * read byte by byte as little-endian, and the claimed size and pixel range are checked before the
 * output is allocated. The caller's width and height are set only on success.
 */
#include "hostlibs/vidmill/bmp_reader.h"

#include <cstdlib>

#include "hostlibs/vidmill/method.h"

namespace vidmill::internal {
namespace {

// Widening before the shift keeps a top byte of 128 or more out of the sign bit of an int.
uint32_t u32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
         static_cast<uint32_t>(p[3]) << 24;
}
uint16_t u16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }

constexpr size_t kFileHeader = 14;
constexpr size_t kInfoHeader = 40;

}  // namespace

bool looks_like_bmp(const uint8_t* data, size_t size) {
  return data != nullptr && size >= kFileHeader + kInfoHeader && data[0] == 'B' && data[1] == 'M';
}

int decode_bmp(const uint8_t* data, size_t size, std::vector<uint8_t>& pixels, int& width, int& height) {
  if (!looks_like_bmp(data, size)) return VP_RET_BAD_MEDIA;
  const uint32_t offset = u32(data + 10);
  // The signature check has established at least 54 bytes, so the fixed-offset reads stay inside
  // the data and the subtraction below cannot wrap.
  const uint32_t header = u32(data + 14);
  // The larger headers (V4, V5) begin with the same 40 bytes.
  if (header < kInfoHeader || header > size - kFileHeader) return VP_RET_BAD_MEDIA;
  const int64_t w = static_cast<int32_t>(u32(data + 18));
  const int64_t signed_h = static_cast<int32_t>(u32(data + 22));
  const uint16_t planes = u16(data + 26);
  const uint16_t bits = u16(data + 28);
  const uint32_t compression = u32(data + 30);
  const bool top_down = signed_h < 0;
  // In 64 bits even the lowest 32-bit height has a positive counterpart.
  const int64_t h = std::llabs(signed_h);
  if (planes != 1 || (bits != 24 && bits != 32) || compression != 0) return VP_RET_BAD_MEDIA;
  if (const int rc = check_decoded_size(w, h); rc != VP_RET_SUCCESS) return rc;
  const int bpp = bits / 8;
  // Rows are padded to four bytes: 5 pixels at 24 bits take 15 bytes, stored as 16.
  const uint64_t row = (static_cast<uint64_t>(w) * bpp + 3) & ~uint64_t{3};
  // Testing offset against size first keeps size - offset from wrapping.
  if (offset < kFileHeader + header || offset > size || row * static_cast<uint64_t>(h) > size - offset) {
    return VP_RET_BAD_MEDIA;
  }

  pixels.assign(static_cast<size_t>(w * h * 4), 0);
  for (int64_t y = 0; y < h; ++y) {
    // Bottom-up files store the last row first: with h = 3, output row 0 reads stored row 2.
    const uint8_t* in = data + offset + row * static_cast<uint64_t>(top_down ? y : h - 1 - y);
    uint8_t* out = pixels.data() + static_cast<size_t>(y * w * 4);
    for (int64_t x = 0; x < w; ++x, in += bpp, out += 4) {
      out[0] = in[0];
      out[1] = in[1];
      out[2] = in[2];
      out[3] = 255;
    }
  }
  width = static_cast<int>(w);
  height = static_cast<int>(h);
  return VP_RET_SUCCESS;
}

}  // namespace vidmill::internal
