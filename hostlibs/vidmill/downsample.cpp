// VP_METHOD_DOWNSAMPLE: area-averaging by default, as shrinking wants.
#include "hostlibs/vidmill/scale.h"

namespace vidmill::internal {

std::unique_ptr<Method> make_downsample() { return std::make_unique<ScaleMethod>(ScaleFilter::kBox); }

}  // namespace vidmill::internal
