// Event queues: how work crosses threads.
//
// Any thread posts an event to the queue of a library thread; that thread
// fires it (OnEventFire, then OnDestorySelf) in posting order, outside the
// queue's lock. An event handed to a queue is always released by the queue
// side: after it fired, at once when the post is refused, and when the queue
// drops what is still pending (DestoryPendingEvents). SendEvent runs an event
// on the queue's thread and waits for its result.
//
// CCmEventQueueBase has no lock of its own: its owners hold their mutex
// around changes. CCmEventQueueUsingMutex serialises posts for reactors;
// CCmEventQueueUsingConditionVariable adds a wake-up for task threads.
#ifndef COMMKIT_CORE_CM_EVENT_QUEUE_H_
#define COMMKIT_CORE_CM_EVENT_QUEUE_H_

#include <atomic>
#include <cstdint>
#include <deque>

#include "commkit/core/cm_condition_variable.h"
#include "commkit/core/cm_defines.h"
#include "commkit/core/cm_event_thread.h"
#include "commkit/core/cm_interfaces.h"
#include "commkit/core/cm_mutex.h"
#include "commkit/core/cm_thread_flags.h"
#include "commkit/core/cm_time_value.h"

class CM_EXPORT CCmEventQueueBase : public ICmEventQueue {
 public:
  // A deque, not a list: one allocation per block of events instead of one
  // per event, made on the posting thread and freed on the queue's.
  using EventsType = std::deque<ICmEvent*>;

  CCmEventQueueBase();
  // Releases the events still pending.
  ~CCmEventQueueBase() override;

  // 10008 for a null event; 10002 (the event released) once stopped.
  CmResult PostEvent(ICmEvent* aEvent, EPriority aPriority = EPRIORITY_NORMAL) override;
  // On the queue's own thread the event runs at once; from another thread it
  // is wrapped, posted through this object's PostEvent and waited for.
  CmResult SendEvent(ICmEvent* aEvent) override;
  uint32_t GetPendingEventsCount() override { return m_dwSize.load(std::memory_order_relaxed); }

  CmResult PopOnePendingEvent(ICmEvent*& aEvent, uint32_t* aRemainSize = nullptr);
  CmResult PopPendingEvents(EventsType& aEvents, uint32_t aMaxCount, uint32_t* aRemainSize = nullptr);
  static CmResult ProcessEvents(const EventsType& aEvents);
  static CmResult ProcessOneEvent(ICmEvent* aEvent);
  // Drops every pending event, releasing each without firing it.
  void DestoryPendingEvents();

  void Reset2CurrentThreadId() { m_Tid.store(CmGetThreadSelfId()); }
  void Reset2ThreadId(uint32_t aTid) { m_Tid.store(aTid); }
  uint32_t GetThreadId() const { return m_Tid.load(); }
  void Stop() { m_bIsStopped.store(1); }
  int IsStopped() const { return m_bIsStopped.load(); }

  // A single event (or handler callback, or timer pass) running longer than
  // this is reported: 100 ms.
  static const CCmTimeValue s_tvReportInterval;

 private:
  // Fires and releases aEvent, which started at aStartUs (coarse monotonic
  // microseconds), reports it when it ran too long; the time it ended.
  static int64_t FireAndReport(ICmEvent* aEvent, int64_t aStartUs);

 protected:
  // Posts as SendEvent's wrapper would reach the queue: through the owner's
  // PostEvent (a reactor's wakes the reactor).
  virtual CmResult PostForSend(ICmEvent* aEvent) { return PostEvent(aEvent, EPRIORITY_NORMAL); }

  EventsType m_Events;
  std::atomic<uint32_t> m_dwSize{0};
  int64_t m_llLastBusyCheckUs;  // monotonic microseconds
  std::atomic<uint32_t> m_Tid{0};
  std::atomic<int> m_bIsStopped{0};
};

class CM_EXPORT CCmEventQueueUsingMutex : public CCmEventQueueBase {
 public:
  CmResult PostEvent(ICmEvent* aEvent, EPriority aPriority = EPRIORITY_NORMAL) override;
  CCmMutexThread& GetMutex() { return m_Mutex; }

 private:
  CCmMutexThread m_Mutex;
};

class CM_EXPORT CCmEventQueueUsingConditionVariable : public CCmEventQueueBase {
 public:
  CCmEventQueueUsingConditionVariable();

  CmResult PostEvent(ICmEvent* aEvent, EPriority aPriority = EPRIORITY_NORMAL) override;
  // Waits (NULL: without limit) for events when none is pending, then takes
  // at most aMaxCount of them; 10011 when the wait ended without one.
  CmResult PopOrWaitPendingEvents(EventsType& aEvents, CCmTimeValue* aTimeout, uint32_t aMaxCount);
  // Drops the pending events under the queue's mutex.
  void DestoryPendingEventsLocked();

 private:
  CCmMutexThread m_Mutex;
  CCmConditionVariableThread m_Condition;
};

// The wrapper of a cross-thread SendEvent. The first delivery runs the
// wrapped event and wakes the sender; the second, posted by the sender after
// it read the result, deletes the wrapper on the target thread.
class CM_EXPORT CCmEventSynchronous : public ICmEvent {
 public:
  CCmEventSynchronous(ICmEvent* aEventPost, ICmEventQueue* aEventQueue);

  CmResult OnEventFire() override;
  void OnDestorySelf() override;
  // Waits for the result, hands the wrapper back to the target queue for
  // deletion and returns the wrapped event's result.
  CmResult WaitResultAndDeleteThis();

 protected:
  ~CCmEventSynchronous() override;

 private:
  std::atomic<ICmEvent*> m_pEventPost;
  CmResult m_Result;  // written before m_SendEvent is signalled, read after
  ICmEventQueue* m_pEventQueue;
  std::atomic<int> m_bFired{0};
  // Releases seen; the second one deletes the wrapper, on whichever thread.
  std::atomic<int> m_nReleases{0};
  CCmEventThread m_SendEvent;
};

// Ends the loop of its owner (a task thread) when it fires.
template <class OwnerType>
class CCmEventStopT : public ICmEvent {
 public:
  explicit CCmEventStopT(OwnerType* aOwner) : m_pOwner(aOwner) {}
  CmResult OnEventFire() override {
    if (m_pOwner) m_pOwner->SetStopFlag();
    return CM_OK;
  }

 private:
  OwnerType* m_pOwner;
};

#endif  // COMMKIT_CORE_CM_EVENT_QUEUE_H_
