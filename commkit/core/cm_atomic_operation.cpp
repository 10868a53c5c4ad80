#include "commkit/core/cm_atomic_operation.h"

namespace {

int32_t AtomicIncrement(volatile int32_t* p) { return __atomic_add_fetch(p, 1, __ATOMIC_SEQ_CST); }
int32_t AtomicDecrement(volatile int32_t* p) { return __atomic_sub_fetch(p, 1, __ATOMIC_SEQ_CST); }
int32_t AtomicExchange(volatile int32_t* p, int32_t v) { return __atomic_exchange_n(p, v, __ATOMIC_SEQ_CST); }
int32_t AtomicExchangeAdd(volatile int32_t* p, int32_t v) { return __atomic_fetch_add(p, v, __ATOMIC_SEQ_CST); }

}  // namespace

int32_t (*CCmAtomicOperationT<CCmMutexThread>::increment_fn_)(volatile int32_t*) = nullptr;
int32_t (*CCmAtomicOperationT<CCmMutexThread>::decrement_fn_)(volatile int32_t*) = nullptr;
int32_t (*CCmAtomicOperationT<CCmMutexThread>::exchange_fn_)(volatile int32_t*, int32_t) = nullptr;
int32_t (*CCmAtomicOperationT<CCmMutexThread>::exchange_add_fn_)(volatile int32_t*, int32_t) = nullptr;

// Always the locked forms: an unlocked read-modify-write is atomic only while
// a single processor runs the process, which the library cannot promise.
void CCmAtomicOperationT<CCmMutexThread>::init_functions() {
  increment_fn_ = &AtomicIncrement;
  decrement_fn_ = &AtomicDecrement;
  exchange_fn_ = &AtomicExchange;
  exchange_add_fn_ = &AtomicExchangeAdd;
}
