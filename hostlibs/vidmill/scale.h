// The picture scaler shared by VP_METHOD_DOWNSAMPLE and VP_METHOD_UPSAMPLE.
#ifndef HOSTLIBS_VIDMILL_SCALE_H_
#define HOSTLIBS_VIDMILL_SCALE_H_

#include "hostlibs/vidmill/method.h"

namespace vidmill::internal {

enum class ScaleFilter { kBox, kBilinear };

// Scales `source` to the size of `destination`; both must have the same format.
int scale_picture(const SVPPictureInfo& source, SVPPictureInfo& destination, ScaleFilter filter);

// A scaling method: box or bilinear by VP_PARAM_FILTER_BOX / _BILINEAR.
class ScaleMethod final : public Method {
 public:
  explicit ScaleMethod(ScaleFilter initial) : filter_(initial) {}
  int init(void*, bool) override { return VP_RET_SUCCESS; }
  int process(const SVPPictureInfo& source, SVPPictureInfo& destination) override {
    return scale_picture(source, destination, filter_);
  }
  int set_param(int32_t id, void* value) override;

 private:
  ScaleFilter filter_;
};

}  // namespace vidmill::internal

#endif  // HOSTLIBS_VIDMILL_SCALE_H_
