// VP_METHOD_COLORSPACE_CONVERT on libyuv. libyuv names packed formats by
// their little-endian word: its ARGB is our BGRA byte order, its RGB24 our
// BGR and its RAW our RGB.
#include <libyuv/convert.h>
#include <libyuv/convert_argb.h>
#include <libyuv/convert_from.h>
#include <libyuv/convert_from_argb.h>
#include <libyuv/planar_functions.h>

#include "hostlibs/vidmill/method.h"

namespace vidmill::internal {
namespace {

// Holds no state: each call picks the libyuv routine from the source format first and the
// destination format second. Pairs without a branch answer VP_RET_UNSUPPORTED.
class ColorspaceConvert final : public Method {
 public:
  // There is nothing to set up, so the parameter is ignored and may be null.
  int init(void*, bool) override { return VP_RET_SUCCESS; }

  int process(const SVPPictureInfo& s, SVPPictureInfo& d) override {
    if (int rc = check_picture(s); rc != VP_RET_SUCCESS) return rc;
    if (int rc = check_picture(d); rc != VP_RET_SUCCESS) return rc;
    // Conversion does not scale; the source's width and height serve for both pictures from here
    // on.
    if (s.iWidth != d.iWidth || s.iHeight != d.iHeight) return VP_RET_INVALID_ARG;
    const int w = s.iWidth;
    const int h = s.iHeight;
    // Each conversion below overwrites this, and unsupported pairs return before it is read.
    int rc = -1;
    // I420 has three planes, Y, U and V, each passed with its own stride.
    if (s.iFormat == VP_FMT_I420) {
      switch (d.iFormat) {
        case VP_FMT_BGRA:
          rc = libyuv::I420ToARGB(s.pPlane[0], s.iStride[0], s.pPlane[1], s.iStride[1], s.pPlane[2], s.iStride[2],
                                  d.pPlane[0], d.iStride[0], w, h);
          break;
        case VP_FMT_BGR:
          rc = libyuv::I420ToRGB24(s.pPlane[0], s.iStride[0], s.pPlane[1], s.iStride[1], s.pPlane[2], s.iStride[2],
                                   d.pPlane[0], d.iStride[0], w, h);
          break;
        case VP_FMT_RGB:
          rc = libyuv::I420ToRAW(s.pPlane[0], s.iStride[0], s.pPlane[1], s.iStride[1], s.pPlane[2], s.iStride[2],
                                 d.pPlane[0], d.iStride[0], w, h);
          break;
        default:
          return VP_RET_UNSUPPORTED;
      }
    } else if (s.iFormat == VP_FMT_NV12) {
      // What the media decoder hands out for some codecs; only the way out.
      switch (d.iFormat) {
        // NV12 has two planes: Y, then U and V interleaved, so a single chroma pointer and stride
        // are passed.
        case VP_FMT_BGRA:
          rc = libyuv::NV12ToARGB(s.pPlane[0], s.iStride[0], s.pPlane[1], s.iStride[1], d.pPlane[0], d.iStride[0], w,
                                  h);
          break;
        case VP_FMT_BGR:
          rc = libyuv::NV12ToRGB24(s.pPlane[0], s.iStride[0], s.pPlane[1], s.iStride[1], d.pPlane[0], d.iStride[0],
                                   w, h);
          break;
        case VP_FMT_RGB:
          rc = libyuv::NV12ToRAW(s.pPlane[0], s.iStride[0], s.pPlane[1], s.iStride[1], d.pPlane[0], d.iStride[0], w,
                                 h);
          break;
        default:
          return VP_RET_UNSUPPORTED;
      }
    } else if (d.iFormat == VP_FMT_I420) {
      // I420 and NV12 sources were taken by the branches above, so only packed sources can match
      // here. I420 to I420 and NV12 to I420 therefore end as unsupported.
      switch (s.iFormat) {
        // Chroma is halved in both directions with odd sizes rounded up: a 5 x 3 picture needs U
        // and V planes of 3 x 2.
        case VP_FMT_BGRA:
          rc = libyuv::ARGBToI420(s.pPlane[0], s.iStride[0], d.pPlane[0], d.iStride[0], d.pPlane[1], d.iStride[1],
                                  d.pPlane[2], d.iStride[2], w, h);
          break;
        case VP_FMT_BGR:
          rc = libyuv::RGB24ToI420(s.pPlane[0], s.iStride[0], d.pPlane[0], d.iStride[0], d.pPlane[1], d.iStride[1],
                                   d.pPlane[2], d.iStride[2], w, h);
          break;
        case VP_FMT_RGB:
          rc = libyuv::RAWToI420(s.pPlane[0], s.iStride[0], d.pPlane[0], d.iStride[0], d.pPlane[1], d.iStride[1],
                                 d.pPlane[2], d.iStride[2], w, h);
          break;
        default:
          return VP_RET_UNSUPPORTED;
      }
    } else if (s.iFormat == VP_FMT_BGRA && d.iFormat == VP_FMT_BGRP) {
      // Planes B, G, R in that order; libyuv names its outputs R, G, B by word order.
      libyuv::SplitARGBPlane(s.pPlane[0], s.iStride[0], d.pPlane[2], d.iStride[0], d.pPlane[1], d.iStride[0],
                             d.pPlane[0], d.iStride[0], nullptr, 0, w, h);
      // SplitARGBPlane returns nothing, so success is set by hand. All three output planes were
      // written with the stride of plane 0, and the null alpha plane drops the source's alpha.
      rc = 0;
    } else {
      return VP_RET_UNSUPPORTED;
    }
    // A nonzero libyuv result means it refused its arguments, such as a null plane or an empty
    // size.
    return rc == 0 ? VP_RET_SUCCESS : VP_RET_INVALID_ARG;
  }
};

}  // namespace

std::unique_ptr<Method> make_colorspace_convert() { return std::make_unique<ColorspaceConvert>(); }

}  // namespace vidmill::internal
