// Atomic counters.
//
// CCmAtomicOperationT<CCmMutexThread> changes its 32-bit value with atomic
// (locked) instructions and may be shared by threads; the instance over
// CCmMutexNullSingleThread changes it plainly and belongs to one thread.
// Increment and decrement return the new value in prefix form and the old
// one in postfix form; += and -= return the new value. Values wrap at 32
// bits.
#ifndef COMMKIT_CORE_CM_ATOMIC_OPERATION_H_
#define COMMKIT_CORE_CM_ATOMIC_OPERATION_H_

#include <atomic>
#include <cstdint>

#include "commkit/core/cm_defines.h"
#include "commkit/core/cm_mutex.h"
#include "commkit/core/cm_thread_flags.h"

template <class MutexType>
class CCmAtomicOperationT;

namespace cm_atomic_detail {
inline int32_t Wrap(int64_t v) { return static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(v))); }
}  // namespace cm_atomic_detail

template <>
class CM_EXPORT CCmAtomicOperationT<CCmMutexThread> {
 public:
  CCmAtomicOperationT(int32_t aValue = 0) : m_lValue(aValue) {}  // NOLINT: implicit like the value it holds
  CCmAtomicOperationT(const CCmAtomicOperationT& aOther) : m_lValue(aOther.GetValue()) {}

  CCmAtomicOperationT& operator=(const CCmAtomicOperationT& aOther) {
    if (this != &aOther) m_lValue.exchange(aOther.GetValue());
    return *this;
  }
  CCmAtomicOperationT& operator=(int32_t aValue) {
    m_lValue.exchange(aValue);
    return *this;
  }

  int32_t operator++() { return cm_atomic_detail::Wrap(int64_t{m_lValue.fetch_add(1)} + 1); }
  int32_t operator++(int) { return m_lValue.fetch_add(1); }
  int32_t operator--() { return cm_atomic_detail::Wrap(int64_t{m_lValue.fetch_sub(1)} - 1); }
  int32_t operator--(int) { return m_lValue.fetch_sub(1); }
  int32_t operator+=(int32_t aDelta) { return cm_atomic_detail::Wrap(int64_t{m_lValue.fetch_add(aDelta)} + aDelta); }
  int32_t operator-=(int32_t aDelta) { return cm_atomic_detail::Wrap(int64_t{m_lValue.fetch_sub(aDelta)} - aDelta); }

  bool operator==(int32_t v) const { return GetValue() == v; }
  bool operator!=(int32_t v) const { return GetValue() != v; }
  bool operator<(int32_t v) const { return GetValue() < v; }
  bool operator<=(int32_t v) const { return GetValue() <= v; }
  bool operator>(int32_t v) const { return GetValue() > v; }
  bool operator>=(int32_t v) const { return GetValue() >= v; }

  int32_t GetValue() const { return m_lValue.load(); }

  // The exported operation table, for callers that work on a plain
  // `volatile int32_t`. Filled by init_functions(); empty before.
  //   increment_fn_(p), decrement_fn_(p): change *p by one, return the new value;
  //   exchange_fn_(p, v): store v, return the old value;
  //   exchange_add_fn_(p, v): add v, return the old value.
  // All are atomic on any number of processors.
  static void init_functions();
  static int32_t (*increment_fn_)(volatile int32_t*);
  static int32_t (*decrement_fn_)(volatile int32_t*);
  static int32_t (*exchange_fn_)(volatile int32_t*, int32_t);
  static int32_t (*exchange_add_fn_)(volatile int32_t*, int32_t);

 private:
  std::atomic<int32_t> m_lValue;
};

template <>
class CCmAtomicOperationT<CCmMutexNullSingleThread> {
 public:
  CCmAtomicOperationT(int32_t aValue = 0) : m_lValue(aValue) {}  // NOLINT
  CCmAtomicOperationT(const CCmAtomicOperationT& aOther) : m_lValue(aOther.m_lValue) {}
  CCmAtomicOperationT& operator=(const CCmAtomicOperationT& aOther) {
    m_lValue = aOther.m_lValue;
    return *this;
  }
  CCmAtomicOperationT& operator=(int32_t aValue) {
    m_lValue = aValue;
    return *this;
  }

  int32_t operator++() { return m_lValue = cm_atomic_detail::Wrap(int64_t{m_lValue} + 1); }
  int32_t operator++(int) {
    const int32_t old = m_lValue;
    ++*this;
    return old;
  }
  int32_t operator--() { return m_lValue = cm_atomic_detail::Wrap(int64_t{m_lValue} - 1); }
  int32_t operator--(int) {
    const int32_t old = m_lValue;
    --*this;
    return old;
  }
  int32_t operator+=(int32_t aDelta) { return m_lValue = cm_atomic_detail::Wrap(int64_t{m_lValue} + aDelta); }
  int32_t operator-=(int32_t aDelta) { return m_lValue = cm_atomic_detail::Wrap(int64_t{m_lValue} - aDelta); }

  bool operator==(int32_t v) const { return m_lValue == v; }
  bool operator!=(int32_t v) const { return m_lValue != v; }
  bool operator<(int32_t v) const { return m_lValue < v; }
  bool operator<=(int32_t v) const { return m_lValue <= v; }
  bool operator>(int32_t v) const { return m_lValue > v; }
  bool operator>=(int32_t v) const { return m_lValue >= v; }

  int32_t GetValue() const { return m_lValue; }

 private:
  CCmEnsureSingleThread m_Est;
  int32_t m_lValue;
};

#endif  // COMMKIT_CORE_CM_ATOMIC_OPERATION_H_
