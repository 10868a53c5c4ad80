/*
 * Resizes one picture into another by picking the libyuv scaler that fits their shared pixel
 * format. Both pictures are checked first, so a missing plane or short stride is refused before
 * libyuv sees a pointer. The filter set through a parameter id is kept in the method object and
 * applies from the next picture processed.
 */
#include "hostlibs/vidmill/scale.h"

#include <libyuv/scale.h>
#include <libyuv/scale_argb.h>
#include <libyuv/scale_rgb.h>

namespace vidmill::internal {

// The id alone picks the filter and the value pointer is ignored; an unknown id leaves the earlier
// choice in place.
int ScaleMethod::set_param(int32_t id, void*) {
  switch (id) {
    case VP_PARAM_FILTER_BOX:
      filter_ = ScaleFilter::kBox;
      return VP_RET_SUCCESS;
    case VP_PARAM_FILTER_BILINEAR:
      filter_ = ScaleFilter::kBilinear;
      return VP_RET_SUCCESS;
    default:
      return VP_RET_UNKNOWN_PARAM;
  }
}

int scale_picture(const SVPPictureInfo& s, SVPPictureInfo& d, ScaleFilter filter) {
  if (int rc = check_picture(s); rc != VP_RET_SUCCESS) return rc;
  if (int rc = check_picture(d); rc != VP_RET_SUCCESS) return rc;
  if (s.iFormat != d.iFormat) return VP_RET_UNSUPPORTED;
  const libyuv::FilterMode mode = filter == ScaleFilter::kBox ? libyuv::kFilterBox : libyuv::kFilterBilinear;
  const int sw = s.iWidth, sh = s.iHeight, dw = d.iWidth, dh = d.iHeight;
  int rc = 0;
  switch (s.iFormat) {
    case VP_FMT_I420:
      rc = libyuv::I420Scale(s.pPlane[0], s.iStride[0], s.pPlane[1], s.iStride[1], s.pPlane[2], s.iStride[2], sw, sh,
                             d.pPlane[0], d.iStride[0], d.pPlane[1], d.iStride[1], d.pPlane[2], d.iStride[2], dw, dh,
                             mode);
      break;
    case VP_FMT_BGRA:
      rc = libyuv::ARGBScale(s.pPlane[0], s.iStride[0], sw, sh, d.pPlane[0], d.iStride[0], dw, dh, mode);
      break;
    case VP_FMT_RGB:
    case VP_FMT_BGR:
      rc = libyuv::RGBScale(s.pPlane[0], s.iStride[0], sw, sh, d.pPlane[0], d.iStride[0], dw, dh, mode);
      break;
    case VP_FMT_GRAY:
      libyuv::ScalePlane(s.pPlane[0], s.iStride[0], sw, sh, d.pPlane[0], d.iStride[0], dw, dh, mode);
      break;
    case VP_FMT_BGRP:
      // Each plane is scaled as its own 8-bit image, all with iStride[0], the only stride
      // check_picture verifies for this format.
      for (int i = 0; i < 3; ++i) {
        libyuv::ScalePlane(s.pPlane[i], s.iStride[0], sw, sh, d.pPlane[i], d.iStride[0], dw, dh, mode);
      }
      break;
    default:
      // NV12 ends here: it passes check_picture but has no scaler above.
      return VP_RET_UNSUPPORTED;
  }
  return rc == 0 ? VP_RET_SUCCESS : VP_RET_INVALID_ARG;
}

}  // namespace vidmill::internal
