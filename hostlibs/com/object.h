// com::Object: reference counting and QueryInterface for implementations of
// one or more interface chains. An interface chain is an interface that names
// its parent as `Parent`, down to IUnknown; every id along each chain is
// answered. Objects are made by com::Make with one reference, and delete
// themselves when the last reference is released.
//
// The count is atomic, so references may be dropped on any thread; everything
// else about an object follows the thread rules of its interfaces.
#ifndef HOSTLIBS_COM_OBJECT_H_
#define HOSTLIBS_COM_OBJECT_H_

#include <atomic>
#include <type_traits>
#include <utility>

#include "hostlibs/com/com.h"
#include "hostlibs/com/com_ptr.h"

namespace com {

namespace internal {

// True when `riid` is the id of I or of one of its ancestors.
template <typename I>
bool InChain(REFIID riid) {
  if (IsEqualGUID(riid, I::kIid)) return true;
  if constexpr (std::is_same_v<I, IUnknown>) {
    return false;
  } else {
    return InChain<typename I::Parent>(riid);
  }
}

}  // namespace internal

template <typename... Interfaces>
class Object : public Interfaces... {
 public:
  Object() = default;
  Object(const Object&) = delete;
  Object& operator=(const Object&) = delete;

  HRESULT QueryInterface(REFIID riid, void** object) override {
    if (object == nullptr) return E_POINTER;
    *object = nullptr;
    if (!Find<Interfaces...>(riid, object)) {
      void* extra = QueryExtra(riid);
      if (extra == nullptr) return E_NOINTERFACE;
      *object = extra;
    }
    AddRef();
    return S_OK;
  }
  ULONG AddRef() override { return count_.fetch_add(1, std::memory_order_relaxed) + 1; }
  ULONG Release() override {
    ULONG left = count_.fetch_sub(1, std::memory_order_acq_rel) - 1;
    if (left == 0) delete this;
    return left;
  }

 protected:
  virtual ~Object() = default;
  // Lets an implementation refuse ids of its chains (nullptr) or answer more;
  // called only for ids no chain holds. Returns the interface without a reference.
  virtual void* QueryExtra(REFIID) { return nullptr; }
  // Called before a chain id is answered; false refuses it.
  virtual bool Offers(REFIID) { return true; }

 private:
  template <typename First, typename... Rest>
  bool Find(REFIID riid, void** object) {
    if (internal::InChain<First>(riid)) {
      if (!Offers(riid)) return false;
      *object = static_cast<First*>(this);
      return true;
    }
    if constexpr (sizeof...(Rest) > 0) {
      return Find<Rest...>(riid, object);
    } else {
      return false;
    }
  }

  std::atomic<ULONG> count_{0};
};

// A new object with one reference, owned by the returned pointer.
template <typename T, typename... Args>
ComPtr<T> Make(Args&&... args) {
  ComPtr<T> result;
  T* object = new T(std::forward<Args>(args)...);
  object->AddRef();
  result.Attach(object);
  return result;
}

}  // namespace com

#endif  // HOSTLIBS_COM_OBJECT_H_
