// A condition variable over a CCmMutexThread, built from a semaphore and an
// event so that Broadcast returns only after every waiter it woke has left
// the semaphore.
//
// REQUIRES: the user's mutex is held (exactly once) around Wait and
// Broadcast, and normally around Signal. Wait releases it while waiting and
// holds it again when it returns. Like any condition variable it may wake
// without a matching Signal; callers re-check their condition.
#ifndef COMMKIT_CORE_CM_CONDITION_VARIABLE_H_
#define COMMKIT_CORE_CM_CONDITION_VARIABLE_H_

#include <cstdint>

#include "commkit/core/cm_defines.h"
#include "commkit/core/cm_event_thread.h"
#include "commkit/core/cm_mutex.h"

class CCmTimeValue;

class CM_EXPORT CCmConditionVariableThread {
 public:
  explicit CCmConditionVariableThread(CCmMutexThread& aMutex);
  ~CCmConditionVariableThread();

  CCmConditionVariableThread(const CCmConditionVariableThread&) = delete;
  CCmConditionVariableThread& operator=(const CCmConditionVariableThread&) = delete;

  // 0 woken, 10014 timed out, 10001 failure; the user's mutex is held again
  // in every case. NULL waits without limit.
  CmResult Wait(CCmTimeValue* aTimeout = nullptr);
  // Wakes one waiter when there is one.
  CmResult Signal();
  // Wakes every current waiter and returns after all of them have woken.
  CmResult Broadcast();

  CCmMutexThread& GetUnderlyingMutex() { return m_MutexExternal; }

 private:
  CCmMutexThread& m_MutexExternal;
  int32_t m_lWaiters;  // guarded by m_MutexWaiters
  CCmMutexThread m_MutexWaiters;
  CCmSemaphore m_Semaphore;
  CCmEventThread m_EventWaitersDone;
  int m_bWasBroadcast;  // guarded by m_MutexWaiters
};

#endif  // COMMKIT_CORE_CM_CONDITION_VARIABLE_H_
