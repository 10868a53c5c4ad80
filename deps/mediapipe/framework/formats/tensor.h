// Tensor: a dense, CPU-resident array with an element type and a shape.
//
// Move-only. Pixels are reached through views: any number of read views or
// one write view at a time; a view holds the tensor's lock until destroyed,
// so keep views short-lived and never hold a read and a write view of one
// tensor on the same thread.
#ifndef DEPS_MEDIAPIPE_FRAMEWORK_FORMATS_TENSOR_H_
#define DEPS_MEDIAPIPE_FRAMEWORK_FORMATS_TENSOR_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <vector>

namespace mediapipe {

class Tensor {
 public:
  enum class ElementType { kNone, kFloat16, kFloat32, kUInt8, kInt8, kInt32, kChar, kBool, kInt64 };

  struct Shape {
    Shape() = default;
    Shape(std::initializer_list<int> d) : dims(d) {}
    explicit Shape(std::vector<int> d) : dims(std::move(d)) {}
    // Product of the dimensions; 0 for a shape without dimensions.
    int num_elements() const {
      if (dims.empty()) return 0;
      int n = 1;
      for (int d : dims) n *= d;
      return n;
    }
    bool operator==(const Shape& o) const { return dims == o.dims; }
    std::vector<int> dims;
  };

  class CpuReadView {
   public:
    template <class T>
    const T* buffer() const {
      return static_cast<const T*>(data_);
    }
    CpuReadView(CpuReadView&&) = default;

   private:
    friend class Tensor;
    CpuReadView(const void* data, std::shared_mutex* mu) : data_(data), lock_(*mu) {}
    const void* data_;
    std::shared_lock<std::shared_mutex> lock_;
  };

  class CpuWriteView {
   public:
    template <class T>
    T* buffer() const {
      return static_cast<T*>(data_);
    }
    CpuWriteView(CpuWriteView&&) = default;

   private:
    friend class Tensor;
    CpuWriteView(void* data, std::shared_mutex* mu) : data_(data), lock_(*mu) {}
    void* data_;
    std::unique_lock<std::shared_mutex> lock_;
  };

  // Zero-filled elements.
  Tensor(ElementType element_type, const Shape& shape);
  Tensor(Tensor&&) noexcept;
  Tensor& operator=(Tensor&&) noexcept;
  Tensor(const Tensor&) = delete;
  Tensor& operator=(const Tensor&) = delete;
  ~Tensor();

  ElementType element_type() const { return element_type_; }
  const Shape& shape() const { return shape_; }
  int element_size() const { return ElementSize(element_type_); }
  size_t bytes() const { return static_cast<size_t>(shape_.num_elements()) * element_size(); }
  static int ElementSize(ElementType type);

  CpuReadView GetCpuReadView() const { return CpuReadView(data_.data(), mu_.get()); }
  CpuWriteView GetCpuWriteView() const { return CpuWriteView(const_cast<std::byte*>(data_.data()), mu_.get()); }

 private:
  ElementType element_type_;
  Shape shape_;
  std::vector<std::byte> data_;
  std::unique_ptr<std::shared_mutex> mu_;
};

}  // namespace mediapipe

#endif  // DEPS_MEDIAPIPE_FRAMEWORK_FORMATS_TENSOR_H_
