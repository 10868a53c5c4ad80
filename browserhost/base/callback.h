// Cloneable callback interfaces and their std::function implementation.
#ifndef BROWSERHOST_BASE_CALLBACK_H_
#define BROWSERHOST_BASE_CALLBACK_H_

#include <functional>
#include <memory>
#include <utility>

namespace base {

template <typename T>
class ICloneable {
 public:
  virtual ~ICloneable() = default;
  // A new heap copy of this object.
  virtual std::unique_ptr<T> Clone() = 0;
};

// Implements `Interface` (an ICloneable with Run(Arg&&)) over a std::function.
template <typename Interface, typename Function, typename Arg>
class Callback : public Interface {
 public:
  explicit Callback(Function function) : function_(std::move(function)) {}
  std::unique_ptr<Interface> Clone() override { return std::make_unique<Callback>(function_); }
  // Calls the function when it is set; does nothing otherwise.
  void Run(Arg&& arg) override {
    if (function_) function_(std::move(arg));
  }

 private:
  Function function_;
};

}  // namespace base

#endif  // BROWSERHOST_BASE_CALLBACK_H_
