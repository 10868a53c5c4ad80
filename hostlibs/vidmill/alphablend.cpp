// VP_METHOD_ALPHABLEND: destination = mask · destination + (255 − mask) · source,
// per channel, rounded to nearest. A mask byte of 255 keeps the destination
// (the person), 0 takes the source (the background).
#include <cstdint>

#include "hostlibs/vidmill/method.h"

namespace vidmill::internal {
namespace {

// x / 255 rounded to nearest, exact for 0 <= x <= 255 · 255.
inline uint8_t div255(uint32_t x) { return static_cast<uint8_t>((x + 128 + ((x + 128) >> 8)) >> 8); }

template <int kChannels>
void blend_rows(const SVPPictureInfo& s, SVPPictureInfo& d, const uint8_t* mask) {
  const int w = d.iWidth;
  for (int y = 0; y < d.iHeight; ++y) {
    const uint8_t* src = s.pPlane[0] + static_cast<std::ptrdiff_t>(y) * s.iStride[0];
    uint8_t* dst = d.pPlane[0] + static_cast<std::ptrdiff_t>(y) * d.iStride[0];
    const uint8_t* m = mask + static_cast<std::ptrdiff_t>(y) * w;
    for (int x = 0; x < w; ++x) {
      const uint32_t a = m[x];
      const uint32_t b = 255 - a;
      for (int c = 0; c < kChannels; ++c) {
        dst[x * kChannels + c] = div255(dst[x * kChannels + c] * a + src[x * kChannels + c] * b);
      }
    }
  }
}

class AlphaBlend final : public Method {
 public:
  int init(void* param, bool) override {
    if (param == nullptr) return VP_RET_INVALID_ARG;
    mask_ = static_cast<const uint8_t*>(param);
    return VP_RET_SUCCESS;
  }
  void uninit() override { mask_ = nullptr; }

  int process(const SVPPictureInfo& s, SVPPictureInfo& d) override {
    if (int rc = check_picture(s); rc != VP_RET_SUCCESS) return rc;
    if (int rc = check_picture(d); rc != VP_RET_SUCCESS) return rc;
    if (s.iFormat != d.iFormat) return VP_RET_UNSUPPORTED;
    if (s.iWidth != d.iWidth || s.iHeight != d.iHeight) return VP_RET_INVALID_ARG;
    switch (d.iFormat) {
      case VP_FMT_BGRA:
        blend_rows<4>(s, d, mask_);
        return VP_RET_SUCCESS;
      case VP_FMT_RGB:
      case VP_FMT_BGR:
        blend_rows<3>(s, d, mask_);
        return VP_RET_SUCCESS;
      case VP_FMT_GRAY:
        blend_rows<1>(s, d, mask_);
        return VP_RET_SUCCESS;
      default:
        return VP_RET_UNSUPPORTED;
    }
  }

 private:
  const uint8_t* mask_ = nullptr;
};

}  // namespace

std::unique_ptr<Method> make_alphablend() { return std::make_unique<AlphaBlend>(); }

}  // namespace vidmill::internal
