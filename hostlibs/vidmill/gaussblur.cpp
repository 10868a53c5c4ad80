// VP_METHOD_GAUSSBLUR on OpenCV: the Init parameter is the sigma in pixels;
// the kernel size follows from it. A sigma of 0 copies the picture.
#include <cmath>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "hostlibs/vidmill/method.h"

namespace vidmill::internal {
namespace {

// The type only fixes the channel count, since channels are blurred independently; RGB and BGR can
// therefore share one. OpenCV's types here are not negative, which leaves -1 free for unsupported
// formats.
int cv_type(int32_t format) {
  switch (format) {
    case VP_FMT_BGRA:
      return CV_8UC4;
    case VP_FMT_RGB:
    case VP_FMT_BGR:
      return CV_8UC3;
    case VP_FMT_GRAY:
      return CV_8UC1;
    default:
      return -1;
  }
}

class GaussBlur final : public Method {
 public:
  int init(void* param, bool) override {
    if (param == nullptr) return VP_RET_INVALID_ARG;
    const float sigma = *static_cast<const float*>(param);
    // NaN would slip past the sign comparison alone, so finiteness is tested too.
    if (!std::isfinite(sigma) || sigma < 0.0f) return VP_RET_INVALID_ARG;
    sigma_ = sigma;
    return VP_RET_SUCCESS;
  }

  int process(const SVPPictureInfo& s, SVPPictureInfo& d) override {
    if (int rc = check_picture(s); rc != VP_RET_SUCCESS) return rc;
    if (int rc = check_picture(d); rc != VP_RET_SUCCESS) return rc;
    if (s.iFormat != d.iFormat) return VP_RET_UNSUPPORTED;
    if (s.iWidth != d.iWidth || s.iHeight != d.iHeight) return VP_RET_INVALID_ARG;
    const int type = cv_type(s.iFormat);
    if (type < 0) return VP_RET_UNSUPPORTED;
    // Both matrices wrap the callers' memory without copying. Equal size and type let OpenCV write
    // into dst in place of allocating a new buffer.
    const cv::Mat src(s.iHeight, s.iWidth, type, s.pPlane[0], static_cast<size_t>(s.iStride[0]));
    cv::Mat dst(d.iHeight, d.iWidth, type, d.pPlane[0], static_cast<size_t>(d.iStride[0]));
    // GaussianBlur cannot derive a kernel when both size and sigma are zero.
    if (sigma_ == 0.0f) {
      src.copyTo(dst);
    } else {
      // The border mirrors without repeating the edge pixel: left of a b c come c b.
      cv::GaussianBlur(src, dst, cv::Size(0, 0), sigma_, sigma_, cv::BORDER_REFLECT_101);
    }
    return VP_RET_SUCCESS;
  }

 private:
  float sigma_ = 0.0f;
};

}  // namespace

std::unique_ptr<Method> make_gaussblur() { return std::make_unique<GaussBlur>(); }

}  // namespace vidmill::internal
