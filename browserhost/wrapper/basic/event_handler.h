// A runtime event handler object over a function. The runtime holds the only
// reference while subscribed; whatever the function captures must therefore
// be safe to reach for as long as the subscription lives (weak references to
// the wrapper objects, never plain pointers).
#ifndef BROWSERHOST_WRAPPER_BASIC_EVENT_HANDLER_H_
#define BROWSERHOST_WRAPPER_BASIC_EVENT_HANDLER_H_

#include <functional>
#include <utility>

#include "hostlibs/com/object.h"

template <typename Interface, typename Sender, typename Args>
class FunctionHandler : public com::Object<Interface> {
 public:
  using Function = std::function<void(Sender*, Args*)>;
  explicit FunctionHandler(Function function) : function_(std::move(function)) {}
  HRESULT Invoke(Sender* sender, Args* args) override {
    if (function_) function_(sender, args);
    return S_OK;
  }

 private:
  Function function_;
};

// Makes a handler of `Interface` whose Invoke takes (Sender*, Args*).
template <typename Interface, typename Sender, typename Args>
com::ComPtr<Interface> MakeHandler(std::function<void(Sender*, Args*)> function) {
  return com::Make<FunctionHandler<Interface, Sender, Args>>(std::move(function));
}

#endif  // BROWSERHOST_WRAPPER_BASIC_EVENT_HANDLER_H_
