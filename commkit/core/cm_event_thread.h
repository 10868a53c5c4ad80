// Event and semaphore objects.
//
// Both exist inside this process only. A name, when given, makes objects of
// the same kind and name share one state within the process (the first
// creation decides reset mode, initial state and maximum); it never reaches
// the file system or other processes.
//
// Waits take a CCmTimeValue: NULL waits without limit, otherwise the limit is
// seconds x 1000 + microseconds / 1000 milliseconds, negative values counting
// as 0 and a limit of 2^32 - 1 ms or more counting as no limit. Waits measure
// time on the monotonic clock. Any thread may use them.
#ifndef COMMKIT_CORE_CM_EVENT_THREAD_H_
#define COMMKIT_CORE_CM_EVENT_THREAD_H_

#include <cstdint>
#include <memory>

#include "commkit/core/cm_defines.h"

class CCmTimeValue;

// Milliseconds of a wait limit as described above; -1 for no limit.
CM_EXPORT int64_t CmWaitLimitMsec(const CCmTimeValue* aTimeout);

class CM_EXPORT CCmEventThread {
 public:
  CCmEventThread(int aManualReset = 0, int aInitialState = 0, const char* aName = nullptr);
  ~CCmEventThread();

  CCmEventThread(const CCmEventThread&) = delete;
  CCmEventThread& operator=(const CCmEventThread&) = delete;

  // 0 signalled, 10014 timed out, 10001 failure.
  CmResult Wait(CCmTimeValue* aTimeout = nullptr);
  // Sets the event: wakes every waiter of a manual-reset event (it stays set
  // until Reset), one waiter of an auto-reset event (or the next one to come).
  CmResult Signal();
  // Wakes the waiters present now (all of them for manual reset, one for auto
  // reset) and leaves the event reset.
  CmResult Pulse();
  CmResult Reset();

  struct State;

 private:
  std::shared_ptr<State> m_Event;
};

class CM_EXPORT CCmSemaphore {
 public:
  CCmSemaphore(int32_t aInitialCount = 0, const char* aName = nullptr, int32_t aMaximumCount = 0x7fffffff);
  ~CCmSemaphore();

  CCmSemaphore(const CCmSemaphore&) = delete;
  CCmSemaphore& operator=(const CCmSemaphore&) = delete;

  // Waits without limit for one unit; 0, or 10001 when the semaphore could not
  // be made.
  CmResult Lock();
  // Waits at most aMilliseconds (-1: no limit) for one unit; 0, 10014 timed
  // out, 10001 failure. Used by the condition variable.
  CmResult LockTimed(int64_t aMilliseconds);
  // Releases aCount units; 10001 when aCount is not positive or the count
  // would pass the maximum (nothing is released then).
  CmResult PostN(int32_t aCount);
  CmResult UnLock() { return PostN(1); }

  struct State;
  State* GetSemaphoreType() { return m_Semaphore.get(); }

 private:
  std::shared_ptr<State> m_Semaphore;
};

#endif  // COMMKIT_CORE_CM_EVENT_THREAD_H_
