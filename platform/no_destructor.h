// NoDestructor<T>: a function-local static that is built on first use and
// never destroyed.
//
//   const Registry& registry() {
//     static const parlune::NoDestructor<Registry> instance;
//     return *instance;
//   }
//
// For objects that threads may still reach while the process exits (after
// main returns, during the destruction of other statics, from a library that
// unloads late): the object's memory stays valid and its destructor never
// runs, so no thread meets a destroyed mutex or a freed table. What the object
// holds is reclaimed by the end of the process, and it stays reachable, so the
// leak checker does not report it.
//
// Thread safety: as a function-local static (built once, under the
// compiler's guard); the object itself has whatever rules T has.
#ifndef PLATFORM_NO_DESTRUCTOR_H_
#define PLATFORM_NO_DESTRUCTOR_H_

#include <new>
#include <utility>

namespace parlune {

template <typename T>
class NoDestructor {
 public:
  template <typename... Args>
  explicit NoDestructor(Args&&... args) {
    new (storage_) T(std::forward<Args>(args)...);
  }
  // Never runs T's destructor: that is the point.
  ~NoDestructor() = default;
  NoDestructor(const NoDestructor&) = delete;
  NoDestructor& operator=(const NoDestructor&) = delete;

  T& operator*() { return *get(); }
  const T& operator*() const { return *get(); }
  T* operator->() { return get(); }
  const T* operator->() const { return get(); }
  T* get() { return std::launder(reinterpret_cast<T*>(storage_)); }
  const T* get() const { return std::launder(reinterpret_cast<const T*>(storage_)); }

 private:
  alignas(T) unsigned char storage_[sizeof(T)];
};

}  // namespace parlune

#endif  // PLATFORM_NO_DESTRUCTOR_H_
