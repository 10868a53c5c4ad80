#include <cstdint>

#include "hostlibs/vidmill/method.h"

namespace vidmill::internal {

int packed_bytes_per_pixel(int32_t format) {
  switch (format) {
    case VP_FMT_RGB:
    case VP_FMT_BGR:
      return 3;
    case VP_FMT_BGRA:
      return 4;
    case VP_FMT_GRAY:
      return 1;
    default:
      return 0;
  }
}

int check_picture(const SVPPictureInfo& p) {
  if (p.iWidth <= 0 || p.iHeight <= 0 || p.iWidth > kMaxDimension || p.iHeight > kMaxDimension) {
    return VP_RET_INVALID_ARG;
  }
  const int w = p.iWidth;
  switch (p.iFormat) {
    case VP_FMT_I420:
      // Chroma planes are exactly half: an odd size has no agreed layout.
      if (w % 2 != 0 || p.iHeight % 2 != 0) return VP_RET_INVALID_ARG;
      if (!p.pPlane[0] || !p.pPlane[1] || !p.pPlane[2]) return VP_RET_INVALID_ARG;
      if (p.iStride[0] < w || p.iStride[1] < w / 2 || p.iStride[2] < w / 2) return VP_RET_INVALID_ARG;
      return VP_RET_SUCCESS;
    case VP_FMT_NV12:
      // Y, then one plane of U/V pairs, each row w bytes, at half height.
      if (w % 2 != 0 || p.iHeight % 2 != 0) return VP_RET_INVALID_ARG;
      if (!p.pPlane[0] || !p.pPlane[1]) return VP_RET_INVALID_ARG;
      if (p.iStride[0] < w || p.iStride[1] < w) return VP_RET_INVALID_ARG;
      return VP_RET_SUCCESS;
    case VP_FMT_BGRP:
      if (!p.pPlane[0] || !p.pPlane[1] || !p.pPlane[2]) return VP_RET_INVALID_ARG;
      // One stride serves the three planes, as the picture set-up writes it.
      if (p.iStride[0] < w) return VP_RET_INVALID_ARG;
      return VP_RET_SUCCESS;
    default: {
      const int bpp = packed_bytes_per_pixel(p.iFormat);
      if (bpp == 0) return VP_RET_UNSUPPORTED;
      if (!p.pPlane[0] || p.iStride[0] < w * bpp) return VP_RET_INVALID_ARG;
      return VP_RET_SUCCESS;
    }
  }
}

}  // namespace vidmill::internal
