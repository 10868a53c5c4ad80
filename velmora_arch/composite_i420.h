// Conversion of a BGRA composite back to planar I420 for a client that sends
// I420 frames. I420 has no odd sizes (its chroma planes are half the size),
// so an odd width or height is cropped to the even size below it: the last
// column or row is dropped.
#ifndef VELMORA_ARCH_COMPOSITE_I420_H_
#define VELMORA_ARCH_COMPOSITE_I420_H_

#include <optional>
#include <string>
#include <vector>

#include "velmora_arch/solution.h"

namespace velmora {

struct I420Composite {
  // The composite's descriptor with format I420 and the converted size; no
  // explicit pixel size, so num_elems() is width x height x 3/2.
  comms::media::ImageDetails details;
  std::vector<unsigned char> bytes;  // Y, then U, then V
};

// Fails (with the reason in `error`) for a composite without pixels, one
// that is not BGRA, or one smaller than 2x2 after cropping.
// REQUIRES: `composite.data` holds width x height x 4 bytes, rows contiguous.
std::optional<I420Composite> bgra_composite_to_i420(const SolutionImage& composite, std::string* error);

}  // namespace velmora

#endif  // VELMORA_ARCH_COMPOSITE_I420_H_
