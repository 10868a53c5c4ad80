/*
 * Lets threads sleep on a semaphore while m_lWaiters, under its own small mutex, tells Signal and
 * Broadcast whom to post for. Wait counts itself in, drops the user's mutex, sleeps, counts itself
 * out and takes the mutex back. Broadcast posts once per waiter, then sleeps on m_EventWaitersDone
 * until the last of them reports.
 */
#include "commkit/core/cm_condition_variable.h"

#include "commkit/core/cm_time_value.h"
#include "commkit/core/kvotrace.h"

CCmConditionVariableThread::CCmConditionVariableThread(CCmMutexThread& aMutex)
    : m_MutexExternal(aMutex),
      m_lWaiters(0),
      m_Semaphore(0, nullptr, 0x7fffffff),
      m_EventWaitersDone(0, 0, nullptr),
      m_bWasBroadcast(0) {}

CCmConditionVariableThread::~CCmConditionVariableThread() = default;

CmResult CCmConditionVariableThread::Wait(CCmTimeValue* aTimeout) {
  {
    CCmMutexGuardT<CCmMutexThread> guard(m_MutexWaiters);
    // Counted while the user's mutex is still held, so a Signal that follows its release finds
    // this waiter.
    ++m_lWaiters;
  }
  const int64_t ms = CmWaitLimitMsec(aTimeout);

  CmResult rv = m_MutexExternal.UnLock();
  if (CM_FAILED(rv)) {
    CM_ASSERTE(CM_SUCCEEDED(rv));
    CCmMutexGuardT<CCmMutexThread> guard(m_MutexWaiters);
    --m_lWaiters;
    return rv;
  }

  const CmResult waitResult = m_Semaphore.LockTimed(ms);

  bool lastOfBroadcast = false;
  {
    CCmMutexGuardT<CCmMutexThread> guard(m_MutexWaiters);
    --m_lWaiters;
    // With three waiters woken the count falls 2, 1, 0, and the one that reaches 0 reports.
    lastOfBroadcast = m_bWasBroadcast && m_lWaiters == 0;
  }

  if (waitResult == CM_OK) {
    rv = CM_OK;
  } else if (waitResult == CM_ERROR_TIMEOUT) {
    rv = CM_ERROR_TIMEOUT;
  } else {
    CM_WARNING_TRACE_THIS("CCmConditionVariableThread::Wait, WaitForSingleObject() failed! result=" << waitResult
                                                                                                     << " err=" << 0);
    rv = CM_ERROR_FAILURE;
  }

  // This comes before the user's mutex is taken back: the broadcaster holds that mutex while it
  // waits for this event, so locking first would deadlock.
  if (lastOfBroadcast && CM_FAILED(m_EventWaitersDone.Signal())) {
    CM_WARNING_TRACE_THIS("CCmConditionVariableThread::Wait, SetEvent() failed! err=" << 0);
  }

  m_MutexExternal.Lock();
  return rv;
}

CmResult CCmConditionVariableThread::Signal() {
  int32_t waiters;
  {
    CCmMutexGuardT<CCmMutexThread> guard(m_MutexWaiters);
    waiters = m_lWaiters;
  }
  // With no waiter nothing is posted, so a signal is not stored up for a later Wait.
  if (waiters > 0) return m_Semaphore.UnLock();
  return CM_OK;
}

CmResult CCmConditionVariableThread::Broadcast() {
  int32_t waiters;
  {
    CCmMutexGuardT<CCmMutexThread> guard(m_MutexWaiters);
    waiters = m_lWaiters;
    if (waiters <= 0) return CM_OK;
    m_bWasBroadcast = 1;
  }
  CmResult rv = m_Semaphore.PostN(waiters);
  if (CM_SUCCEEDED(rv)) {
    if (CM_FAILED(m_EventWaitersDone.Wait(nullptr))) {
      CM_WARNING_TRACE_THIS("CCmConditionVariableThread::Broadcast, WaitForSingleObject() failed! result="
                            << -1 << " err=" << 0);
      rv = CM_ERROR_FAILURE;
    }
  }
  {
    CCmMutexGuardT<CCmMutexThread> guard(m_MutexWaiters);
    m_bWasBroadcast = 0;
  }
  return rv;
}
