// The reactor base: the dispatcher of one library thread. It owns the
// thread's event queue, its timer queue and the map of event handlers by
// handle, and calls handlers back on its own thread.
//
// Any thread may call PostEvent, SendEvent, GetPendingEventsCount and
// NotifyHandler. Everything else (registration, timers, dispatch, Open,
// Close) belongs to the reactor's thread and takes no lock.
//
// A reactor is woken once when its queue goes from empty to not empty (and
// again after a failed wake-up), and takes at most 5 events per queue turn.
#ifndef COMMKIT_CORE_CM_REACTOR_BASE_H_
#define COMMKIT_CORE_CM_REACTOR_BASE_H_

#include <atomic>
#include <map>

#include "commkit/core/cm_defines.h"
#include "commkit/core/cm_event_queue.h"
#include "commkit/core/cm_interfaces.h"
#include "commkit/core/cm_thread_flags.h"
#include "commkit/core/cm_timer_queue.h"

class CM_EXPORT CCmEventHandlerRepository {
 public:
  struct CElement {
    ACmEventHandler* m_pEh = nullptr;
    ACmEventHandler::MASK m_Mask = ACmEventHandler::NULL_MASK;
    bool IsCleared() const { return m_pEh == nullptr; }
  };
  using HandlersType = std::map<CM_HANDLE, CElement>;

  CmResult Open();
  void Close() { m_Handlers.clear(); }
  CmResult Find(CM_HANDLE aFd, CElement& aEle) const;
  // 10012 when a handler was bound to the handle before (it is replaced).
  CmResult Bind(CM_HANDLE aFd, const CElement& aEle);
  CmResult UnBind(CM_HANDLE aFd);
  const HandlersType& GetHandlers() const { return m_Handlers; }

  static bool IsVaildHandle(CM_HANDLE aFd) { return aFd != CM_INVALID_HANDLE; }

 private:
  HandlersType m_Handlers;
};

class CM_EXPORT CCmReactorBase : public ICmReactor, public CCmStopFlag, public CCmEventQueueUsingMutex {
 public:
  explicit CCmReactorBase(int32_t aProperty);
  ~CCmReactorBase() override;

  // ICmEventQueue (both faces: posts through the embedded queue reach here).
  CmResult PostEvent(ICmEvent* aEvent, EPriority aPriority = EPRIORITY_NORMAL) override;
  CmResult SendEvent(ICmEvent* aEvent) override;
  uint32_t GetPendingEventsCount() override;
  // SendEvent's wrapper: once it is in the queue the sender waits for it,
  // even when the wake-up failed (a rebuilt notify pair wakes the queue
  // again), so it is never run after its sender gave up, nor leaked.
  CmResult PostForSend(ICmEvent* aEvent) override;

  // ICmTimerQueue: 10002 (with a warning) before Open or after Close.
  CmResult ScheduleTimer(ICmTimerHandler* aEh, void* aToken, const CCmTimeValue& aInterval, uint32_t aCount) override;
  CmResult CancelTimer(ICmTimerHandler* aEh) override;

  CmResult Open() override;
  CmResult RegisterHandler(ACmEventHandler* aEh, ACmEventHandler::MASK aMask) override;
  CmResult RemoveHandler(ACmEventHandler* aEh, ACmEventHandler::MASK aMask) override;
  CmResult Close() override;

  // A handle was unbound / is about to be bound for the first time (a
  // nonzero result refuses the registration).
  virtual void OnHandleRemoved(CM_HANDLE aFd) = 0;
  virtual int OnHandleRegister(CM_HANDLE aFd, ACmEventHandler::MASK aMask, ACmEventHandler* aEh) = 0;
  // The wait's own record of what it watches: called after every binding
  // of a handle, new, changed or given again unchanged (aMask its mask now),
  // and after its removal (aMask NULL_MASK). A nonzero result for a new
  // binding (aNew) undoes the registration and is what RegisterHandler
  // returns; other results are the wait's to report.
  virtual CmResult OnHandleBindingChanged(CM_HANDLE aFd, ACmEventHandler::MASK aMask, bool aNew);

  // The dispatch, on the reactor's thread. aFd CM_INVALID_HANDLE: the event
  // queue (at most 5 events).
  CmResult ProcessHandleEvent(CM_HANDLE aFd, ACmEventHandler::MASK aMask, CmResult aReason, int aIsNotify,
                              int aDropConnect = 0);
  // Runs the due timers.
  CmResult ProcessTimerTick();

  CCmTimerQueueBase* GetTimerQueue() { return m_pTimerQueue; }
  const CCmEventHandlerRepository& GetRepository() const { return m_EhRepository; }

  static constexpr uint32_t kEventsPerTurn = 5;

 protected:
  CmResult RemoveHandleWithoutFinding_i(CM_HANDLE aFd, const CCmEventHandlerRepository::CElement& aHe,
                                        ACmEventHandler::MASK aMask);
  CmResult ProcessEventQueue_i();
  // Posts and wakes the loop; aQueued tells whether the queue took the event
  // (the result is then the wake-up's).
  CmResult PostAndWake(ICmEvent* aEvent, EPriority aPriority, bool& aQueued);

  CCmEnsureSingleThread m_Est;
  CCmTimerQueueOrderedList* m_pTimerQueue = nullptr;
  std::atomic<int> m_bNotifyFailed{0};
  CCmEventHandlerRepository m_EhRepository;

 private:
  // One turn: pops at most 5 events into aEvents (empty) and fires them.
  CmResult ProcessEventQueueTurn_i(CCmEventQueueBase::EventsType& aEvents);

  // The events of the current queue turn, kept between turns so that a turn
  // allocates nothing; a turn started inside an event of another (a nested
  // loop) takes a list of its own.
  CCmEventQueueBase::EventsType m_TurnEvents;
  bool m_bTurnEventsInUse = false;
};

#endif  // COMMKIT_CORE_CM_REACTOR_BASE_H_
