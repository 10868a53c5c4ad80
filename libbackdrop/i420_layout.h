// Plane geometry of the frames the backdrop resamplers read and write: one
// contiguous buffer, Y of W x H at offset 0, U at W*H and V at W*H + W*H/4,
// both chroma planes floor(W/2) x floor(H/2) with row pitch floor(W/2). For an
// odd size the chroma planes lose the last half column or row, so every plane
// lies inside the (W*H*3)/2 bytes of the frame.
#pragma once

#include <cstddef>
#include <cstdint>

namespace trv {

// Largest width or height the resamplers accept (their 16.16 positions stay
// inside 32 bits).
inline constexpr int32_t kMaxResampleDimension = 32768;

struct I420Layout {
  int32_t width = 0;
  int32_t height = 0;
  int32_t chroma_width = 0;
  int32_t chroma_height = 0;
  int32_t chroma_pitch = 0;
  size_t u_offset = 0;
  size_t v_offset = 0;

  // REQUIRES: width >= 0 and height >= 0.
  static I420Layout For(int32_t width, int32_t height) {
    I420Layout l;
    l.width = width;
    l.height = height;
    l.chroma_width = width >> 1;
    l.chroma_height = height >> 1;
    l.chroma_pitch = width >> 1;
    const size_t luma = static_cast<size_t>(width) * static_cast<size_t>(height);
    l.u_offset = luma;
    l.v_offset = luma + luma / 4;
    return l;
  }

  // Bytes the frame occupies: (W*H*3)/2.
  size_t FrameBytes() const { return static_cast<size_t>(width) * static_cast<size_t>(height) * 3 / 2; }
};

}  // namespace trv
