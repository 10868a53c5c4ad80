/*
 * Sizes a tensor's byte storage from element type and shape, and moves it together with its lock.
 */
#include "deps/mediapipe/framework/formats/tensor.h"

namespace mediapipe {

Tensor::Tensor(ElementType element_type, const Shape& shape)
    : element_type_(element_type), shape_(shape), mu_(std::make_unique<std::shared_mutex>()) {
  // Zero-fills: kFloat32 with shape {2, 3} gives 6 * 4 = 24 bytes.
  data_.resize(bytes());
}

// The mutex moves too, so a moved-from tensor must not hand out views.
Tensor::Tensor(Tensor&&) noexcept = default;
Tensor& Tensor::operator=(Tensor&&) noexcept = default;
Tensor::~Tensor() = default;

int Tensor::ElementSize(ElementType type) {
  switch (type) {
    case ElementType::kFloat16:
      return 2;
    case ElementType::kFloat32:
    case ElementType::kInt32:
      return 4;
    case ElementType::kInt64:
      return 8;
    case ElementType::kUInt8:
    case ElementType::kInt8:
    case ElementType::kChar:
    case ElementType::kBool:
      return 1;
    case ElementType::kNone:
      return 0;
  }
  return 0;
}

}  // namespace mediapipe
