/*
 * Dispatches handle events, posted events and timers on one thread, through a table that binds
 * each handle to a handler and a mask. Open ties the object to the calling thread and must come
 * before timers are scheduled. Registration and removal change the table and tell a derived
 * reactor through the OnHandle hooks. Other threads enter through PostAndWake, which queues under
 * the queue's lock and wakes the loop; ProcessHandleEvent with CM_INVALID_HANDLE then runs a
 * limited batch. Handler callbacks may change the table while they run, so dispatch works on
 * copies of its entries.
 */
#include "commkit/core/cm_reactor_base.h"

#include <new>

#include "commkit/core/kvotrace.h"

// ------------------------------------------------------------ repository

CmResult CCmEventHandlerRepository::Open() {
  CM_ASSERTE_RETURN(m_Handlers.empty(), CM_ERROR_ALREADY_INITIALIZED);
  return CM_OK;
}

// aEle receives a copy, so it stays usable after the entry is changed or erased. It is left
// untouched when the handle is not bound.
CmResult CCmEventHandlerRepository::Find(CM_HANDLE aFd, CElement& aEle) const {
  CM_ASSERTE_RETURN(IsVaildHandle(aFd), CM_ERROR_INVALID_ARG);
  auto it = m_Handlers.find(aFd);
  if (it == m_Handlers.end()) return CM_ERROR_NOT_FOUND;
  aEle = it->second;
  return CM_OK;
}

CmResult CCmEventHandlerRepository::Bind(CM_HANDLE aFd, const CElement& aEle) {
  CM_ASSERTE_RETURN(IsVaildHandle(aFd), CM_ERROR_INVALID_ARG);
  CM_ASSERTE_RETURN(!aEle.IsCleared(), CM_ERROR_INVALID_ARG);
  // An existing entry is overwritten, and CM_ERROR_FOUND only reports that there was one: the new
  // element is stored in both cases.
  auto [it, inserted] = m_Handlers.insert_or_assign(aFd, aEle);
  (void)it;
  return inserted ? CM_OK : CM_ERROR_FOUND;
}

CmResult CCmEventHandlerRepository::UnBind(CM_HANDLE aFd) {
  CM_ASSERTE_RETURN(IsVaildHandle(aFd), CM_ERROR_INVALID_ARG);
  // Erasing a handle that is not bound is no error; the result is CM_OK as well.
  m_Handlers.erase(aFd);
  return CM_OK;
}

// ------------------------------------------------------------ reactor

CCmReactorBase::CCmReactorBase(int32_t aProperty) : ICmReactor(aProperty) {}

CCmReactorBase::~CCmReactorBase() {
  m_EhRepository.Close();
  delete m_pTimerQueue;
  m_pTimerQueue = nullptr;
}

CmResult CCmReactorBase::Open() {
  // The thread checks move to the caller here, so the reactor may be constructed on one thread and
  // run on another. Open therefore has to be called on the thread that will run the loop.
  m_Est.Reset2CurrentThreadId();
  CCmStopFlag::m_Est.Reset2CurrentThreadId();
  CCmEventQueueBase::Reset2CurrentThreadId();
  // A timer queue that already exists is kept, together with its timers.
  if (!m_pTimerQueue) {
    m_pTimerQueue = new (std::nothrow) CCmTimerQueueOrderedList(nullptr);
    if (!m_pTimerQueue) return CM_ERROR_OUT_OF_MEMORY;
  }
  return m_EhRepository.Open();
}

CmResult CCmReactorBase::Close() {
  // The null pointer is what later makes ScheduleTimer and CancelTimer return
  // CM_ERROR_NOT_INITIALIZED instead of using a deleted queue.
  delete m_pTimerQueue;
  m_pTimerQueue = nullptr;
  m_EhRepository.Close();
  // Pending events are released, not leaked.
  CCmEventQueueBase::EventsType dropped;
  {
    CCmMutexGuardT<CCmMutexThread> guard(GetMutex());
    PopPendingEvents(dropped, 0xffffffffu, nullptr);
  }
  // The events are destroyed after the lock is released, so posting threads do not wait for their
  // OnDestorySelf.
  for (ICmEvent* e : dropped) e->OnDestorySelf();
  return CM_OK;
}

CmResult CCmReactorBase::PostEvent(ICmEvent* aEvent, EPriority aPriority) {
  bool queued = false;
  return PostAndWake(aEvent, aPriority, queued);
}

// Answers whether the event is in the queue, not whether the wake-up worked. When the event was
// queued but NotifyHandler failed, PostEvent returns that error while this returns CM_OK.
CmResult CCmReactorBase::PostForSend(ICmEvent* aEvent) {
  bool queued = false;
  const CmResult rv = PostAndWake(aEvent, EPRIORITY_NORMAL, queued);
  return queued ? CM_OK : rv;
}

// Wakes the loop only when the queue was empty, since otherwise a wake-up is already on its way.
// Three posts to an empty queue see sizes 0, 1 and 2, and only the first one notifies. After a
// failed notification every post tries again until one succeeds. A stopped reactor destroys the
// event, so the caller must not touch it after that error.
CmResult CCmReactorBase::PostAndWake(ICmEvent* aEvent, EPriority aPriority, bool& aQueued) {
  CM_ASSERTE_RETURN(aEvent, CM_ERROR_INVALID_ARG);
  if (IsFlagStopped()) {
    CM_ERROR_TRACE(__FILE__ << ":" << __LINE__ << " Assert failed: !CCmStopFlag::m_bStoppedFlag");
    aEvent->OnDestorySelf();
    return CM_ERROR_NOT_INITIALIZED;
  }
  uint32_t sizeBefore;
  CmResult rv;
  {
    // The size is read and the event added under one lock; otherwise two threads could both take
    // the queue for empty, or both leave the wake-up to the other.
    CCmMutexGuardT<CCmMutexThread> guard(GetMutex());
    sizeBefore = CCmEventQueueBase::GetPendingEventsCount();
    rv = CCmEventQueueBase::PostEvent(aEvent, aPriority);
  }
  aQueued = CM_SUCCEEDED(rv);
  const int notifyFailed = m_bNotifyFailed.load();
  if (sizeBefore != 0 && notifyFailed) CM_WARNING_TRACE_THIS("CCmReactorBase::PostEvent dwOldSize = " << sizeBefore);
  if (!notifyFailed && (CM_FAILED(rv) || sizeBefore != 0)) return rv;

  const CmResult rvNotify = NotifyHandler(nullptr, ACmEventHandler::EVENTQUEUE_MASK);
  m_bNotifyFailed.store(CM_FAILED(rvNotify) ? 1 : 0);
  return rvNotify;
}

CmResult CCmReactorBase::SendEvent(ICmEvent* aEvent) { return CCmEventQueueBase::SendEvent(aEvent); }

uint32_t CCmReactorBase::GetPendingEventsCount() { return CCmEventQueueBase::GetPendingEventsCount(); }

CmResult CCmReactorBase::ScheduleTimer(ICmTimerHandler* aEh, void* aToken, const CCmTimeValue& aInterval,
                                       uint32_t aCount) {
  m_Est.EnsureSingleThread();
  if (!m_pTimerQueue) {
    CM_WARNING_TRACE_THIS("CCmReactorBase::ScheduleTimer, m_pTimerQueue not inited or closed.");
    return CM_ERROR_NOT_INITIALIZED;
  }
  return m_pTimerQueue->ScheduleTimer(aEh, aToken, aInterval, aCount);
}

CmResult CCmReactorBase::CancelTimer(ICmTimerHandler* aEh) {
  m_Est.EnsureSingleThread();
  if (!m_pTimerQueue) {
    // Expected at shutdown: a timer's owner that outlives the closed reactor
    // cancels a timer that went with the queue. Nothing is left to cancel.
    CM_INFO_TRACE_THIS("CCmReactorBase::CancelTimer, m_pTimerQueue not inited or closed.");
    return CM_ERROR_NOT_INITIALIZED;
  }
  return m_pTimerQueue->CancelTimer(aEh);
}

// The new mask replaces the bound one and is not merged with it: a handle bound for READ_MASK and
// registered again with WRITE_MASK alone is watched for writing only. Returns CM_OK for a new
// handle and CM_ERROR_FOUND when an existing binding was replaced.
CmResult CCmReactorBase::RegisterHandler(ACmEventHandler* aEh, ACmEventHandler::MASK aMask) {
  m_Est.EnsureSingleThread();
  CM_ASSERTE_RETURN(aEh, CM_ERROR_INVALID_ARG);
  const bool udp = (aMask & ACmEventHandler::UDP_LINK_MASK) != 0;
  const ACmEventHandler::MASK kept = aMask & ACmEventHandler::ALL_EVENTS_MASK;
  if (kept == ACmEventHandler::NULL_MASK) {
    CM_WARNING_TRACE_THIS("CCmReactorBase::RegisterHandler, NULL_MASK. aMask=" << aMask);
    return CM_ERROR_INVALID_ARG;
  }
  const CM_HANDLE fd = aEh->GetHandle();
  CCmEventHandlerRepository::CElement ele;
  const CmResult rvFind = m_EhRepository.Find(fd, ele);
  if (rvFind == CM_ERROR_INVALID_ARG) return rvFind;
  if (CM_SUCCEEDED(rvFind) && ele.m_Mask == kept && ele.m_pEh == aEh) {
    CM_WARNING_TRACE_THIS("CCmReactorBase::RegisterHandler, mask is equal. aEh=" << static_cast<void*>(aEh)
                                                                                 << " aMask=" << aMask << " fdNew="
                                                                                 << fd << " rv=" << rvFind);
    // Told again all the same: a handle closed and reopened under the same
    // number is watched afresh.
    OnHandleBindingChanged(fd, kept, false);
    return CM_OK;
  }
  const bool isNew = rvFind == CM_ERROR_NOT_FOUND;
  if (isNew) {
    // UDP_LINK_MASK is put back for this hook alone; the table stores the mask without it. The
    // hook runs before Bind, so a refusal leaves no entry to undo.
    const int rv = OnHandleRegister(fd, udp ? (kept | ACmEventHandler::UDP_LINK_MASK) : kept, aEh);
    if (rv != 0) return rv;
  }
  CCmEventHandlerRepository::CElement bound;
  bound.m_pEh = aEh;
  bound.m_Mask = kept;
  const CmResult rvBind = m_EhRepository.Bind(fd, bound);
  if (CM_FAILED(rvBind) && rvBind != CM_ERROR_FOUND) return rvBind;
  const CmResult rvWait = OnHandleBindingChanged(fd, kept, isNew);
  // A new handle that cannot be watched is rolled back in full, so the table never keeps an entry
  // for a registration that failed here.
  if (isNew && CM_FAILED(rvWait)) {
    m_EhRepository.UnBind(fd);
    OnHandleRemoved(fd);
    return rvWait;
  }
  return rvBind;
}

// Default for reactors that need no notice of binding changes.
CmResult CCmReactorBase::OnHandleBindingChanged(CM_HANDLE, ACmEventHandler::MASK, bool) { return CM_OK; }

CmResult CCmReactorBase::RemoveHandler(ACmEventHandler* aEh, ACmEventHandler::MASK aMask) {
  m_Est.EnsureSingleThread();
  CM_ASSERTE_RETURN(aEh, CM_ERROR_INVALID_ARG);
  const ACmEventHandler::MASK kept = aMask & ACmEventHandler::ALL_EVENTS_MASK;
  if (kept == ACmEventHandler::NULL_MASK) {
    CM_WARNING_TRACE_THIS("CCmReactorBase::RemoveHandler, NULL_MASK. aMask=" << aMask);
    return CM_ERROR_INVALID_ARG;
  }
  const CM_HANDLE fd = aEh->GetHandle();
  CCmEventHandlerRepository::CElement ele;
  const CmResult rvFind = m_EhRepository.Find(fd, ele);
  if (CM_FAILED(rvFind)) {
    CM_WARNING_TRACE_THIS("CCmReactorBase::RemoveHandler, handle not registed. aEh="
                          << static_cast<void*>(aEh) << " aMask=" << aMask << " fdNew=" << fd << " rv=" << rvFind);
    return rvFind;
  }
  CM_INFO_TRACE_THIS("call RemoveHandleWithoutFinding_i in RemoveHandler");
  // Passes on only event bits. ProcessHandleEvent adds SHOULD_CALL itself when the removal should
  // end in OnClose.
  return RemoveHandleWithoutFinding_i(fd, ele, kept);
}

// aHe must be the caller's copy and not a reference into the table, because it is still read after
// UnBind has erased the entry.
CmResult CCmReactorBase::RemoveHandleWithoutFinding_i(CM_HANDLE aFd, const CCmEventHandlerRepository::CElement& aHe,
                                                      ACmEventHandler::MASK aMask) {
  const ACmEventHandler::MASK newMask = aHe.m_Mask & ~(aMask & ACmEventHandler::ALL_EVENTS_MASK);
  if (newMask == aHe.m_Mask) {
    CM_WARNING_TRACE_THIS("CCmReactorBase::RemoveHandleWithoutFinding_i, mask is equal. aMask=" << aMask);
    return CM_OK;
  }
  // Some events remain, so the handle stays bound: READ_MASK and WRITE_MASK less WRITE_MASK leaves
  // READ_MASK. Bind overwrites the present entry here and so yields CM_ERROR_FOUND.
  if (newMask != ACmEventHandler::NULL_MASK) {
    CCmEventHandlerRepository::CElement bound = aHe;
    bound.m_Mask = newMask;
    const CmResult rvBind = m_EhRepository.Bind(aFd, bound);
    OnHandleBindingChanged(aFd, newMask, false);
    return rvBind;
  }
  const CmResult rv = m_EhRepository.UnBind(aFd);
  if (CM_FAILED(rv)) {
    CM_WARNING_TRACE_THIS("CCmReactorBase::RemoveHandleWithoutFinding_i, UnBind() failed! aFd="
                          << aFd << " aMask=" << aMask << " rv=" << rv);
  }
  OnHandleBindingChanged(aFd, ACmEventHandler::NULL_MASK, false);
  OnHandleRemoved(aFd);
  if (aMask & ACmEventHandler::SHOULD_CALL) {
    CM_INFO_TRACE_THIS("close the fd: " << aFd);
    // OnClose comes last, when the table and the derived reactor have already let go of the
    // handle. The handler may thus delete itself or register again, and nothing here touches it
    // afterwards. It is given the whole former mask, not just the bits removed.
    aHe.m_pEh->OnClose(aFd, aHe.m_Mask);
  }
  return CM_OK;
}

CmResult CCmReactorBase::ProcessEventQueue_i() {
  // An event may run the loop again while the outer turn is still going through m_TurnEvents. The
  // nested turn then uses a list of its own, and only the outermost one reuses the member.
  if (m_bTurnEventsInUse) {
    CCmEventQueueBase::EventsType events;
    return ProcessEventQueueTurn_i(events);
  }
  m_bTurnEventsInUse = true;
  const CmResult rv = ProcessEventQueueTurn_i(m_TurnEvents);
  m_TurnEvents.clear();
  m_bTurnEventsInUse = false;
  return rv;
}

CmResult CCmReactorBase::ProcessEventQueueTurn_i(CCmEventQueueBase::EventsType& aEvents) {
  uint32_t remain = 0;
  CmResult rv;
  {
    CCmMutexGuardT<CCmMutexThread> guard(GetMutex());
    rv = PopPendingEvents(aEvents, kEventsPerTurn, &remain);
  }
  // Events run without the lock, so they and other threads can post meanwhile.
  if (CM_SUCCEEDED(rv)) rv = ProcessEvents(aEvents);
  // Posts to a non-empty queue do not notify, so the loop must wake itself for what it left
  // behind, or those events would wait without a signal. With twelve events and turns of five, 7
  // and then 2 remain, giving two more wake-ups.
  if (remain > 0) {
    // Handles get their turn before the next five events.
    const CmResult rvNotify = NotifyHandler(nullptr, ACmEventHandler::EVENTQUEUE_MASK);
    m_bNotifyFailed.store(CM_FAILED(rvNotify) ? 1 : 0);
    if (CM_FAILED(rvNotify)) return rvNotify;
  }
  return rv;
}

CmResult CCmReactorBase::ProcessHandleEvent(CM_HANDLE aFd, ACmEventHandler::MASK aMask, CmResult aReason,
                                            int aIsNotify, int aDropConnect) {
  m_Est.EnsureSingleThread();
  // The invalid handle stands for the event queue, which has no table entry.
  if (aFd == CM_INVALID_HANDLE) return ProcessEventQueue_i();

  const CCmTimeValue start = CmMonotonicTimeValue();
  CCmEventHandlerRepository::CElement ele;
  CmResult rv = m_EhRepository.Find(aFd, ele);
  if (CM_FAILED(rv)) {
    if (!aDropConnect) {
      CM_WARNING_TRACE_THIS("CCmReactorBase::ProcessHandleEvent, handle not registed. aFd="
                            << aFd << " aMask=" << aMask << " aReason=" << aReason << " rv=" << rv);
    }
    return rv;
  }

  // A close outranks the other bits: the binding is removed entirely with OnClose, and
  // CM_ERROR_FAILURE tells the caller that the handle is gone.
  if (aMask & ACmEventHandler::CLOSE_MASK) {
    CM_INFO_TRACE_THIS("call RemoveHandleWithoutFinding_i");
    RemoveHandleWithoutFinding_i(aFd, ele, ACmEventHandler::ALL_EVENTS_MASK | ACmEventHandler::SHOULD_CALL);
    rv = CM_ERROR_FAILURE;
  } else {
    // Only events both reported and still asked for are delivered. A late report for a bit no
    // longer bound ends with CM_OK and no callback.
    const ACmEventHandler::MASK common = aMask & ele.m_Mask;
    if (common == ACmEventHandler::NULL_MASK) {
      if (!aIsNotify) {
        CM_WARNING_TRACE_THIS("CCmReactorBase::ProcessHandleEvent, mask not registed. aFd="
                              << aFd << " aMask=" << aMask << " m_Mask=" << ele.m_Mask << " aReason=" << aReason);
      }
      return CM_OK;
    }
    int onCall = 0;
    bool ran = false;
    if (aDropConnect && (common & ACmEventHandler::CONNECT_MASK)) {
      CM_WARNING_TRACE_THIS("CCmReactorBase::ProcessHandleEvent, drop connect. aFd=" << aFd << " aMask=" << aMask
                                                                                       << " m_Mask=" << ele.m_Mask);
      // Acts as if a callback had returned -1, so the connection is removed and closed below
      // without OnOutput being called.
      onCall = -1;
      ran = true;
    } else {
      if (common & (ACmEventHandler::ACCEPT_MASK | ACmEventHandler::READ_MASK)) {
        onCall = ele.m_pEh->OnInput(aFd);
        ran = true;
      }
      // Output follows input only when OnInput returned 0 or -2; after another value the handler
      // is due for removal or may already be gone. If both run, the result of OnOutput decides.
      if ((!ran || onCall == 0 || onCall == -2) &&
          (common & (ACmEventHandler::CONNECT_MASK | ACmEventHandler::WRITE_MASK))) {
        onCall = ele.m_pEh->OnOutput(aFd);
        ran = true;
        CM_INFO_TRACE_THIS("OnOutput return nOnCall: " << onCall);
      }
    }
    if (!ran || onCall == 0) {
      rv = CM_OK;
    } else if (onCall == -2) {
      // -2 keeps the binding and is passed to the caller as CM_ERROR_WOULD_BLOCK.
      rv = CM_ERROR_WOULD_BLOCK;
    } else {
      // Remove only when the handle is still bound to this handler: the
      // callback may have removed or replaced itself already.
      CCmEventHandlerRepository::CElement now;
      if (CM_SUCCEEDED(m_EhRepository.Find(aFd, now)) && now.m_pEh == ele.m_pEh) {
        CM_INFO_TRACE_THIS("call RemoveHandleWithoutFinding_i, nOnCall: " << onCall);
        // Uses the entry as it is now, since the callback may have changed its mask.
        RemoveHandleWithoutFinding_i(aFd, now, ACmEventHandler::ALL_EVENTS_MASK | ACmEventHandler::SHOULD_CALL);
      }
      rv = CM_ERROR_FAILURE;
    }
  }

  const CCmTimeValue spent = CmMonotonicTimeValue() - start;
  // The handler may have been deleted by now, so the report prints its address and does not use
  // the object.
  if (spent > CCmEventQueueBase::s_tvReportInterval) {
    CM_WARNING_TRACE_THIS("CCmReactorBase::ProcessHandleEvent, report, sec="
                          << spent.GetSec() << " usec=" << spent.GetUsec() << " aFd=" << aFd << " aMask=" << aMask
                          << " maskFind=" << ele.m_Mask << " ehFind=" << static_cast<void*>(ele.m_pEh)
                          << " aReason=" << aReason);
  }
  return rv;
}

CmResult CCmReactorBase::ProcessTimerTick() {
  m_Est.EnsureSingleThread();
  CM_ASSERTE_RETURN(m_pTimerQueue, CM_ERROR_NOT_INITIALIZED);
  // A monotonic clock keeps changes of the system time from looking like a slow tick.
  const CCmTimeValue start = CmMonotonicTimeValue();
  m_pTimerQueue->CheckExpire(nullptr);
  const CCmTimeValue spent = CmMonotonicTimeValue() - start;
  if (spent > CCmEventQueueBase::s_tvReportInterval) {
    CM_WARNING_TRACE_THIS("CCmReactorBase::ProcessTimerTick, report, sec=" << spent.GetSec()
                                                                           << " usec=" << spent.GetUsec());
  }
  return CM_OK;
}
