/*
 * Holds pending events in a deque and moves them from posting threads to the thread that fires
 * them. PostEvent appends, the Pop methods hand events out from the front, and ProcessEvents fires
 * and releases them with no access to the queue. m_dwSize mirrors the deque's length so that it
 * can be read without the lock, and so changes with the deque. SendEvent wraps its event in a
 * CCmEventSynchronous, which passes through the queue twice: once to run the event, once to be
 * deleted.
 */
#include "commkit/core/cm_event_queue.h"

#include "commkit/core/cm_clock.h"
#include "commkit/core/kvotrace.h"

const CCmTimeValue CCmEventQueueBase::s_tvReportInterval(0, 100000);

// Starting from the present puts the first size check more than 3 s after construction.
CCmEventQueueBase::CCmEventQueueBase() : m_llLastBusyCheckUs(CmCoarseMonotonicMicros()) {}

CCmEventQueueBase::~CCmEventQueueBase() { DestoryPendingEvents(); }

CmResult CCmEventQueueBase::PostEvent(ICmEvent* aEvent, EPriority /*aPriority*/) {
  CM_ASSERTE_RETURN(aEvent, CM_ERROR_INVALID_ARG);
  if (m_bIsStopped.load()) {
    CM_WARNING_TRACE_THIS("CCmEventQueueBase::PostEvent, has been stopped.");
    // The refused event is released here, so the caller must not touch it after this result. A
    // null argument returns earlier with nothing to release.
    aEvent->OnDestorySelf();
    return CM_ERROR_NOT_INITIALIZED;
  }
  m_Events.push_back(aEvent);
  const uint32_t size = m_dwSize.fetch_add(1) + 1;

  const int64_t now = CmCoarseMonotonicMicros();
  // The size is looked at when more than 3 s have passed since the last look, which keeps a
  // flooded queue from tracing on each post. The time moves on even when no warning was due.
  if (now - m_llLastBusyCheckUs > 3000000) {
    if (size > 100) {
      CM_WARNING_TRACE_THIS("CCmEventQueueBase::PostEvent, m_dwSize=" << size << " m_Tid=" << m_Tid.load());
    }
    m_llLastBusyCheckUs = now;
  }
  return CM_OK;
}

CmResult CCmEventQueueBase::SendEvent(ICmEvent* aEvent) {
  CM_ASSERTE_RETURN(aEvent, CM_ERROR_INVALID_ARG);
  if (m_bIsStopped.load()) {
    CM_WARNING_TRACE_THIS("CCmEventQueueBase::SendEvent, has been stopped.");
    aEvent->OnDestorySelf();
    return CM_ERROR_NOT_INITIALIZED;
  }
  // Posting and waiting here would hang: the thread that has to fire the event would be the one
  // asleep.
  if (CmGetThreadSelfId() == m_Tid.load()) {
    const CmResult rv = aEvent->OnEventFire();
    aEvent->OnDestorySelf();
    return rv;
  }
  CCmEventSynchronous* sync = new (std::nothrow) CCmEventSynchronous(aEvent, this);
  if (!sync) {
    aEvent->OnDestorySelf();
    return CM_ERROR_OUT_OF_MEMORY;
  }
  // A refused post releases the wrapper, and the wrapper releases the event.
  const CmResult rv = PostForSend(sync);
  if (CM_FAILED(rv)) return rv;
  return sync->WaitResultAndDeleteThis();
}

CmResult CCmEventQueueBase::PopOnePendingEvent(ICmEvent*& aEvent, uint32_t* aRemainSize) {
  if (m_Events.empty()) return CM_ERROR_NOT_FOUND;
  aEvent = m_Events.front();
  m_Events.pop_front();
  const uint32_t remain = m_dwSize.fetch_sub(1) - 1;
  if (aRemainSize) *aRemainSize = remain;
  return CM_OK;
}

CmResult CCmEventQueueBase::PopPendingEvents(EventsType& aEvents, uint32_t aMaxCount, uint32_t* aRemainSize) {
  if (m_Events.empty()) return CM_ERROR_NOT_FOUND;
  const uint32_t size = m_dwSize.load();
  // With 8 pending and a limit of 5, the first five move over in order and 3 stay. The loop does
  // not test for an empty deque; it relies on m_dwSize matching it.
  if (aMaxCount < size) {
    // One at a time: a turn takes a handful, where the range forms of
    // insert and erase cost more than they move.
    for (uint32_t i = 0; i < aMaxCount; ++i) {
      aEvents.push_back(m_Events.front());
      m_Events.pop_front();
    }
    m_dwSize.fetch_sub(aMaxCount);
  } else {
    // Swapping into an empty container moves no elements. Otherwise the events are appended behind
    // those already there, and the clear below keeps them from being handed out twice.
    if (aEvents.empty()) {
      aEvents.swap(m_Events);
    } else {
      aEvents.insert(aEvents.end(), m_Events.begin(), m_Events.end());
    }
    m_Events.clear();
    m_dwSize.store(0);
  }
  if (aRemainSize) *aRemainSize = m_dwSize.load();
  return CM_OK;
}

CmResult CCmEventQueueBase::ProcessEvents(const EventsType& aEvents) {
  // One clock read per event: the end of one event is the start of the next.
  int64_t start = CmCoarseMonotonicMicros();
  // The container is left as it was, but its events have been released. The caller must empty it
  // before reuse, since PopPendingEvents appends to what it finds.
  for (ICmEvent* e : aEvents) {
    if (!e) {
      CM_ASSERTE(e);
      continue;
    }
    start = FireAndReport(e, start);
  }
  return CM_OK;
}

CmResult CCmEventQueueBase::ProcessOneEvent(ICmEvent* aEvent) {
  CM_ASSERTE_RETURN(aEvent, CM_ERROR_INVALID_ARG);
  FireAndReport(aEvent, CmCoarseMonotonicMicros());
  return CM_OK;
}

int64_t CCmEventQueueBase::FireAndReport(ICmEvent* aEvent, int64_t aStartUs) {
  aEvent->OnEventFire();
  // From here on aEvent may be gone; the report below prints its address without reading through
  // it.
  aEvent->OnDestorySelf();
  const int64_t end = CmCoarseMonotonicMicros();
  const int64_t spent = end - aStartUs;
  if (spent > 100000) {  // s_tvReportInterval
    // 1250000 microseconds print as sec=1 usec=250000.
    CM_WARNING_TRACE("CCmEventQueueBase::ProcessOneEvent, report, sec=" << spent / 1000000 << " usec="
                                                                         << spent % 1000000 << " aEvent="
                                                                         << static_cast<void*>(aEvent));
  }
  return end;
}

void CCmEventQueueBase::DestoryPendingEvents() {
  EventsType dropped;
  // Emptying the queue first means a release that posts to this queue cannot disturb the loop
  // below.
  dropped.swap(m_Events);
  m_dwSize.store(0);
  for (ICmEvent* e : dropped) e->OnDestorySelf();
}

CmResult CCmEventQueueUsingMutex::PostEvent(ICmEvent* aEvent, EPriority aPriority) {
  // Covers the stopped check and the append together. The base method is named in full because a
  // plain call would come back to this override.
  CCmMutexGuardT<CCmMutexThread> guard(m_Mutex);
  return CCmEventQueueBase::PostEvent(aEvent, aPriority);
}

CCmEventQueueUsingConditionVariable::CCmEventQueueUsingConditionVariable() : m_Condition(m_Mutex) {}

CmResult CCmEventQueueUsingConditionVariable::PostEvent(ICmEvent* aEvent, EPriority aPriority) {
  CmResult rv;
  {
    CCmMutexGuardT<CCmMutexThread> guard(m_Mutex);
    rv = CCmEventQueueBase::PostEvent(aEvent, aPriority);
  }
  // Signalling after the mutex is free spares the woken thread a wait for it. No wake-up is lost:
  // the reader tests m_Events and is counted as a waiter under that same mutex.
  if (CM_SUCCEEDED(rv)) m_Condition.Signal();
  return rv;
}

CmResult CCmEventQueueUsingConditionVariable::PopOrWaitPendingEvents(EventsType& aEvents, CCmTimeValue* aTimeout,
                                                                     uint32_t aMaxCount) {
  CCmMutexGuardT<CCmMutexThread> guard(m_Mutex);
  if (m_Events.empty()) {
    // Waits once, without a loop. After a time-out or a wake-up with nothing queued, the pop below
    // reports 10011 and the caller has to come back.
    const CmResult rv = m_Condition.Wait(aTimeout);
    if (rv != CM_OK && rv != CM_ERROR_TIMEOUT) {
      CM_ERROR_TRACE_THIS("CCmEventQueueUsingConditionVariable::PopOrWaitPendingEvents,m_Events is not empty. nSize="
                          << m_dwSize.load() << " rv=" << rv);
    }
  }
  return PopPendingEvents(aEvents, aMaxCount, nullptr);
}

void CCmEventQueueUsingConditionVariable::DestoryPendingEventsLocked() {
  EventsType dropped;
  {
    CCmMutexGuardT<CCmMutexThread> guard(m_Mutex);
    dropped.swap(m_Events);
    m_dwSize.store(0);
  }
  // Runs with the mutex free, so slow releases do not hold up posting threads.
  for (ICmEvent* e : dropped) e->OnDestorySelf();
}

CCmEventSynchronous::CCmEventSynchronous(ICmEvent* aEventPost, ICmEventQueue* aEventQueue)
    : m_pEventPost(aEventPost), m_Result(CM_ERROR_NOT_AVAILABLE), m_pEventQueue(aEventQueue), m_SendEvent(0, 0, nullptr) {}

CCmEventSynchronous::~CCmEventSynchronous() {
  if (ICmEvent* e = m_pEventPost.exchange(nullptr)) e->OnDestorySelf();
}

CmResult CCmEventSynchronous::OnEventFire() {
  if (m_bFired.exchange(1)) return CM_OK;  // the second delivery fires nothing
  ICmEvent* e = m_pEventPost.load();
  // The result is stored before the signal, because the sender reads it as soon as it wakes.
  m_Result = e ? e->OnEventFire() : CM_ERROR_NULL_POINTER;
  const CmResult rv = m_Result;
  m_SendEvent.Signal();
  return rv;
}

void CCmEventSynchronous::OnDestorySelf() {
  // The exchange hands the wrapped event to one caller, so it is released once although this
  // method runs twice and the destructor tries again.
  if (ICmEvent* e = m_pEventPost.exchange(nullptr)) e->OnDestorySelf();
  if (!m_bFired.exchange(1)) {
    // Dropped without firing (its queue closed): wake the sender, which gets
    // 10002 and hands the wrapper back for the second release.
    m_Result = CM_ERROR_NOT_INITIALIZED;
    m_SendEvent.Signal();
  }
  // fetch_add returns the count before the addition: the first release sees 0 and leaves the
  // wrapper alive, the second sees 1 and deletes it. The sender may still be reading m_Result at
  // the first one, and either thread can be the second.
  if (m_nReleases.fetch_add(1) == 1) delete this;
}

CmResult CCmEventSynchronous::WaitResultAndDeleteThis() {
  const CmResult rvWait = m_SendEvent.Wait(nullptr);
  if (CM_FAILED(rvWait)) {
    CM_WARNING_TRACE_THIS("CCmEventSynchronous::WaitResultAndDeleteThis, m_SendEvent.Wait() failed!");
    return rvWait;
  }
  // Copied before the post below, after which the wrapper may already be deleted; no member may be
  // used from then on.
  const CmResult result = m_Result;
  // The second delivery deletes the wrapper on the target thread. When the
  // queue refuses it (stopped meanwhile), the refusal releases it: with the
  // done flag set that release deletes it here.
  m_pEventQueue->PostEvent(this, ICmEventQueue::EPRIORITY_NORMAL);
  return result;
}
