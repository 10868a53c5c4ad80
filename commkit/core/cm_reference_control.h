// Reference counting.
//
// CCmReferenceControlT<CCmMutexThread> counts with atomic operations: its
// objects may be referenced and released from any thread, and exactly one
// releaser (the one whose decrement reached 0) destroys the object.
// CCmReferenceControlT<CCmMutexNullSingleThread> counts plainly: its objects
// belong to one thread.
//
// A new object has count 0; its creator takes the first reference. The
// release that brings the count to 0 calls OnReferenceDestory(), whose
// default deletes the object; the object must not be touched afterwards.
// Releasing at count 0 wraps the count to -1 (reported as 4294967295) and
// destroys nothing.
#ifndef COMMKIT_CORE_CM_REFERENCE_CONTROL_H_
#define COMMKIT_CORE_CM_REFERENCE_CONTROL_H_

#include <cstdint>

#include "commkit/core/cm_atomic_operation.h"
#include "commkit/core/cm_defines.h"
#include "commkit/core/cm_mutex.h"

// The reference face of the public interfaces. A concrete class derives from
// an interface of this family and from a CCmReferenceControlT instance, and
// forwards AddReference and ReleaseReference to the base.
class ICmReferenceControl {
 public:
  virtual uint32_t AddReference() = 0;
  virtual uint32_t ReleaseReference() = 0;

 protected:
  virtual ~ICmReferenceControl() = default;
};

template <class MutexType>
class CCmReferenceControlT {
 public:
  CCmReferenceControlT() = default;
  // A copy is a new object: it starts without references.
  CCmReferenceControlT(const CCmReferenceControlT&) : m_Atomic(0) {}
  CCmReferenceControlT& operator=(const CCmReferenceControlT&) { return *this; }
  virtual ~CCmReferenceControlT() = default;

  virtual uint32_t AddReference() { return static_cast<uint32_t>(++m_Atomic); }

  virtual uint32_t ReleaseReference() {
    // The decision rests on the value the decrement itself returned.
    const int32_t count = --m_Atomic;
    if (count == 0) OnReferenceDestory();
    return static_cast<uint32_t>(count);
  }

  virtual uint32_t GetReference() { return static_cast<uint32_t>(m_Atomic.GetValue()); }

 protected:
  virtual void OnReferenceDestory() { delete this; }

  CCmAtomicOperationT<MutexType> m_Atomic;
};

// Holds one reference to an object of type T.
template <class T>
class CCmComAutoPtr {
 public:
  CCmComAutoPtr(T* aPtr = nullptr) : m_pRawPtr(aPtr) {  // NOLINT: implicit from a pointer
    if (m_pRawPtr) m_pRawPtr->AddReference();
  }
  CCmComAutoPtr(const CCmComAutoPtr& aOther) : CCmComAutoPtr(aOther.m_pRawPtr) {}
  ~CCmComAutoPtr() {
    if (m_pRawPtr) m_pRawPtr->ReleaseReference();
  }

  CCmComAutoPtr& operator=(const CCmComAutoPtr& aOther) { return operator=(aOther.m_pRawPtr); }
  CCmComAutoPtr& operator=(T* aPtr) {
    if (aPtr == m_pRawPtr) return *this;
    if (aPtr) aPtr->AddReference();
    T* old = m_pRawPtr;
    m_pRawPtr = aPtr;
    if (old) old->ReleaseReference();
    return *this;
  }

  T* Get() const { return m_pRawPtr; }
  T* operator->() const { return m_pRawPtr; }
  T& operator*() const { return *m_pRawPtr; }
  operator T*() const { return m_pRawPtr; }  // NOLINT: used where the interface takes a raw pointer

 private:
  T* m_pRawPtr;
};

#endif  // COMMKIT_CORE_CM_REFERENCE_CONTROL_H_
