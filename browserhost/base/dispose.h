// Ownership of every object the module hands out or holds through one of its
// interfaces: the object derives from IDispose last, is allocated here, and
// lives in a std::shared_ptr whose deleter calls Dispose(), so memory of this
// module is always freed by this module, whichever side drops the last pointer.
#ifndef BROWSERHOST_BASE_DISPOSE_H_
#define BROWSERHOST_BASE_DISPOSE_H_

#include <memory>
#include <type_traits>
#include <utility>

#include "browserhost/base/win_types.h"

class IDispose {
 public:
  virtual ~IDispose() = default;
  // Destroys the object and frees its memory; returns true.
  virtual bool Dispose() = 0;
};

template <typename Impl, typename... Args>
class ClassDisposable final : public Impl, public IDispose {
 public:
  explicit ClassDisposable(Args... args) : Impl(std::forward<Args>(args)...) {}
  bool Dispose() override {
    delete this;
    return true;
  }
};

namespace base {

// Hands a Dispose() to the thread that owns `ui_thread_window` when the last
// pointer is dropped elsewhere; runs it at once on that thread, or when that
// thread can no longer take it.
void DisposeOnThreadOf(HWND ui_thread_window, IDispose* object);
// A window of the calling thread through which DisposeOnThreadOf reaches it
// (made on first use, one per thread).
HWND ThreadDisposerWindow();

namespace internal {
template <typename Impl, typename... Args>
std::shared_ptr<Impl> MakeShared(HWND ui_thread_window, Args&&... args) {
  auto* object = new ClassDisposable<Impl, Args...>(std::forward<Args>(args)...);
  IDispose* disposable = object;
  // std::shared_ptr's constructor disposes the object itself when its own
  // bookkeeping cannot be allocated, and binds enable_shared_from_this.
  if (ui_thread_window == 0) {
    return std::shared_ptr<Impl>(object, [disposable](Impl*) { disposable->Dispose(); });
  }
  return std::shared_ptr<Impl>(object, [disposable, ui_thread_window](Impl*) {
    DisposeOnThreadOf(ui_thread_window, disposable);
  });
}
}  // namespace internal

// Creates Impl as a ClassDisposable and returns it as Interface. It may be
// destroyed on any thread.
template <typename Interface, typename Impl, typename... Args>
std::shared_ptr<Interface> MakeDisposable(Args&&... args) {
  return internal::MakeShared<Impl>(0, std::forward<Args>(args)...);
}

// As MakeDisposable, for objects whose destructor must run on the creating
// thread (they own windows): a last release on another thread is carried to
// the creating thread and runs there when it next dispatches messages.
template <typename Interface, typename Impl, typename... Args>
std::shared_ptr<Interface> MakeThreadBoundDisposable(Args&&... args) {
  return internal::MakeShared<Impl>(ThreadDisposerWindow(), std::forward<Args>(args)...);
}

}  // namespace base

#endif  // BROWSERHOST_BASE_DISPOSE_H_
