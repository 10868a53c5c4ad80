// VP_METHOD_UPSAMPLE: bilinear by default; box has nothing to average when enlarging.
#include "hostlibs/vidmill/scale.h"

namespace vidmill::internal {

std::unique_ptr<Method> make_upsample() { return std::make_unique<ScaleMethod>(ScaleFilter::kBilinear); }

}  // namespace vidmill::internal
