// VP_METHOD_MOTION_DETECT: whether a picture moved since the previous one.
//
// The method keeps a packed B, G, R copy of the last picture it saw and counts
// the pixels where any channel differs from it by more than kMotionStep; the
// verdict is 1 when their share of the picture exceeds area_thresh. A step
// keeps sensor noise from counting as motion.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "hostlibs/vidmill/method.h"

namespace vidmill::internal {
namespace {

class MotionDetect final : public Method {
 public:
  int init(void* param, bool) override {
    if (param == nullptr) return VP_RET_INVALID_ARG;
    const auto& p = *static_cast<const SVPMotionDetectParam*>(param);
    if (p.width < 0 || p.height < 0 || p.width > kMaxDimension || p.height > kMaxDimension ||
        p.min_predict_step < 0 || !std::isfinite(p.area_thresh)) {
      return VP_RET_INVALID_ARG;
    }
    params_ = p;
    calls_ = 0;
    previous_.clear();
    return VP_RET_SUCCESS;
  }

  void uninit() override {
    calls_ = 0;
    previous_.clear();
  }

  int set_param(int32_t id, void* value) override {
    if (id != VP_PARAM_MOTION_VERDICT) return VP_RET_UNKNOWN_PARAM;
    verdict_ = static_cast<uint8_t*>(value);
    return VP_RET_SUCCESS;
  }

  int process(const SVPPictureInfo& s, SVPPictureInfo&) override {
    if (verdict_ == nullptr) return VP_RET_INVALID_ARG;
    if (int rc = check_picture(s); rc != VP_RET_SUCCESS) return rc;
    if (s.iWidth != params_.width || s.iHeight != params_.height) return VP_RET_INVALID_ARG;
    if (s.iFormat == VP_FMT_GRAY || s.iFormat == VP_FMT_I420 || s.iFormat == VP_FMT_NV12) return VP_RET_UNSUPPORTED;

    const std::size_t pixels = static_cast<std::size_t>(s.iWidth) * s.iHeight;
    current_.resize(pixels * 3);
    gather_bgr(s, current_.data());

    const bool forced = calls_ == 0 || previous_.size() != current_.size() ||
                        (params_.min_predict_step > 0 && calls_ % params_.min_predict_step == 0);
    bool moved = true;
    if (!forced) {
      std::size_t changed = 0;
      for (std::size_t i = 0; i < pixels; ++i) {
        const uint8_t* a = &current_[3 * i];
        const uint8_t* b = &previous_[3 * i];
        if (std::abs(a[0] - b[0]) > kMotionStep || std::abs(a[1] - b[1]) > kMotionStep ||
            std::abs(a[2] - b[2]) > kMotionStep) {
          ++changed;
        }
      }
      moved = static_cast<double>(changed) / static_cast<double>(pixels) > params_.area_thresh;
    }
    previous_.swap(current_);
    ++calls_;
    *verdict_ = moved ? 1 : 0;
    return VP_RET_SUCCESS;
  }

 private:
  // The picture's pixels as packed B, G, R, whatever its layout.
  static void gather_bgr(const SVPPictureInfo& s, uint8_t* out) {
    for (int y = 0; y < s.iHeight; ++y) {
      const std::ptrdiff_t row = static_cast<std::ptrdiff_t>(y) * s.iStride[0];
      for (int x = 0; x < s.iWidth; ++x, out += 3) {
        switch (s.iFormat) {
          case VP_FMT_BGRP:  // one stride serves the three planes
            out[0] = s.pPlane[0][row + x];
            out[1] = s.pPlane[1][row + x];
            out[2] = s.pPlane[2][row + x];
            break;
          case VP_FMT_RGB: {
            const uint8_t* p = s.pPlane[0] + row + 3 * x;
            out[0] = p[2];
            out[1] = p[1];
            out[2] = p[0];
            break;
          }
          default: {  // BGR, BGRA
            const uint8_t* p = s.pPlane[0] + row + packed_bytes_per_pixel(s.iFormat) * x;
            out[0] = p[0];
            out[1] = p[1];
            out[2] = p[2];
            break;
          }
        }
      }
    }
  }

  SVPMotionDetectParam params_{};
  uint8_t* verdict_ = nullptr;
  long long calls_ = 0;
  std::vector<uint8_t> previous_;
  std::vector<uint8_t> current_;
};

}  // namespace

std::unique_ptr<Method> make_motion_detect() { return std::make_unique<MotionDetect>(); }

}  // namespace vidmill::internal
