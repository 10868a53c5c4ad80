// Object timers, precise timers and deferred deletion.
//
// CCmTimerWrapperID: an object's timer, bound to the timer queue of the
// thread that first schedules it and used only on that thread.
//
// CCmTimerPreciseWrapperID: a timer driven by the process-wide precise-timer
// thread (a 10 ms timing wheel); each firing is delivered as an event to the
// chosen thread, whose sink then runs there. A firing event still queued when
// the wrapper is cancelled or destroyed reaches nobody: the event checks the
// wrapper's shared state, which outlives the wrapper.
//
// CCmReferenceControlTimerDeleteT: a reference-count base whose last release
// defers the deletion to a zero-interval timer of the releasing thread (or,
// when that thread has no timer queue, to an event of its queue; with
// neither, the object is deleted at once), so that no callback returns into
// a deleted object.
#ifndef COMMKIT_CORE_CM_TIMER_WRAPPER_H_
#define COMMKIT_CORE_CM_TIMER_WRAPPER_H_

#include <atomic>
#include <memory>
#include <new>

#include "commkit/core/cm_defines.h"
#include "commkit/core/cm_interfaces.h"
#include "commkit/core/cm_mutex.h"
#include "commkit/core/cm_reference_control.h"
#include "commkit/core/cm_thread.h"
#include "commkit/core/cm_thread_manager.h"
#include "commkit/core/cm_time_value.h"
#include "commkit/core/cm_timer_queue.h"
#include "commkit/core/kvotrace.h"

class CCmTimerWrapperID;
class CCmTimerPreciseWrapperID;

class CM_EXPORT CCmTimerWrapperIDSink {
 public:
  virtual void OnTimer(CCmTimerWrapperID* aId) = 0;

 protected:
  virtual ~CCmTimerWrapperIDSink() = default;
};

class CM_EXPORT CCmTimerWrapperID : public ICmTimerHandler {
 public:
  CCmTimerWrapperID() = default;
  ~CCmTimerWrapperID() override;

  // 10005 when the calling thread has no timer queue; else the queue's
  // result (0, 10012 rescheduled, 10008). A count of 0 repeats without end.
  CmResult Schedule(CCmTimerWrapperIDSink* aSink, const CCmTimeValue& aInterval, uint32_t aCount = 0);
  // 0 when not scheduled; else the queue's CancelTimer result.
  CmResult Cancel();

  void OnTimeout(const CCmTimeValue& aCurTime, void* aArg) override;

 private:
  int m_bScheduled = 0;
  ICmTimerQueue* m_pTimerQueue = nullptr;
};

class CM_EXPORT CCmTimerPreciseWrapperIDSink {
 public:
  virtual void OnTimer(CCmTimerPreciseWrapperID* aId) = 0;

 protected:
  virtual ~CCmTimerPreciseWrapperIDSink() = default;
};

class CM_EXPORT CCmTimerPreciseWrapperID : public ICmTimerHandler {
 public:
  // Shared with the firing events.
  struct State {
    std::atomic<int> scheduled{0};
  };

  // Creates the precise-timer thread when it does not run yet.
  CCmTimerPreciseWrapperID();
  ~CCmTimerPreciseWrapperID() override;

  // Thread type 3 (current) or 4 (the precise thread) gives 10008; a missing
  // thread, event queue or manager 10005; else 0.
  CmResult Schedule(CCmTimerPreciseWrapperIDSink* aSink, const CCmTimeValue& aInterval, uint32_t aCount,
                    int aThreadType);
  // 10001 when not scheduled, 10005 without manager, else 0.
  CmResult Cancel();
  int GetStatus() const { return m_pState->scheduled.load(); }

  void OnTimeout(const CCmTimeValue& aCurTime, void* aArg) override;

 private:
  std::shared_ptr<State> m_pState;
  int m_nThreadType = -1;
  ACmThread* m_pThread = nullptr;
  ICmEventQueue* m_pEventQueue = nullptr;
};

// The precise-timer thread (type 4): ticks its wheel every 10 ms.
class CM_EXPORT CCmTimerPreciseManager : public ACmThread, public CCmStopFlag {
 public:
  // Made once, safely against concurrent first use; made again after the
  // thread manager destroyed it at shut-down.
  static CCmTimerPreciseManager* Instance();
  // The manager when it exists, without making one.
  static CCmTimerPreciseManager* InstanceIfExists();

  CmResult Schedule(CCmTimerPreciseWrapperID* aId, CCmTimerPreciseWrapperIDSink* aSink,
                    const CCmTimeValue& aInterval, uint32_t aCount);
  CmResult Cancel(CCmTimerPreciseWrapperID* aId);

  CmResult Stop(CCmTimeValue* aTimeout = nullptr) override;
  void OnThreadInit() override;
  void OnThreadRun() override;

 protected:
  CCmTimerPreciseManager();
  ~CCmTimerPreciseManager() override;

 private:
  CCmMutexThread m_Mutex;
  CCmTimerQueueCalendar* m_pCalendarTimer = nullptr;  // guarded by m_Mutex
};

template <class OwnerType>
class CCmTimerDeleteT : public ICmTimerHandler {
 public:
  explicit CCmTimerDeleteT(OwnerType* aOwner) : m_pOwner(aOwner) {}

  // Schedules the deletion on the calling thread; 10003 when launched before.
  CmResult Launch() {
    if (m_bHaveLaunched) {
      CM_ERROR_TRACE(__FILE__ << ":" << __LINE__ << " Assert failed: !m_bHaveLaunched");
      return CM_ERROR_ALREADY_INITIALIZED;
    }
    m_bHaveLaunched = 1;
    CCmThreadManager* mgr = CCmThreadManager::InstanceIfExists();
    ICmTimerQueue* queue = mgr ? mgr->GetThreadTimerQueue(CCmThreadManager::TT_CURRENT) : nullptr;
    CmResult rv = CM_ERROR_NULL_POINTER;
    if (queue) {
      rv = queue->ScheduleTimer(this, nullptr, CCmTimeValue::s_tvZero, 1);
      if (rv == CM_OK || rv == CM_ERROR_FOUND) return CM_OK;
    }
    CM_ERROR_TRACE_THIS("CCmTimerDeleteT::Launch, ScheduleTimer() failde! rv=" << rv);
    // Fall back to deletion by an event of this thread, else delete now:
    // an object nobody references must not stay alive for ever.
    ICmEventQueue* events = mgr ? mgr->GetThreadEventQueue(CCmThreadManager::TT_CURRENT) : nullptr;
    if (events) {
      auto* ev = new (std::nothrow) CDeleteEvent(m_pOwner);
      if (ev && CM_SUCCEEDED(events->PostEvent(ev, ICmEventQueue::EPRIORITY_NORMAL))) return CM_OK;
    }
    delete m_pOwner;
    return rv;
  }

  void OnTimeout(const CCmTimeValue&, void*) override {
    if (m_pOwner) delete m_pOwner;
  }

 private:
  class CDeleteEvent : public ICmEvent {
   public:
    explicit CDeleteEvent(OwnerType* aOwner) : m_pOwner(aOwner) {}
    CmResult OnEventFire() override {
      delete m_pOwner;
      m_pOwner = nullptr;
      return CM_OK;
    }
    // A queue that drops the event unfired still frees the object.
    void OnDestorySelf() override {
      delete m_pOwner;
      delete this;
    }

   private:
    OwnerType* m_pOwner;
  };

  OwnerType* m_pOwner;
  int m_bHaveLaunched = 0;
};

template <class MutexType>
class CCmReferenceControlTimerDeleteT : public CCmReferenceControlT<MutexType> {
 public:
  CCmReferenceControlTimerDeleteT() : m_TimerDelete(this) {}
  ~CCmReferenceControlTimerDeleteT() override = default;

 protected:
  void OnReferenceDestory() override { m_TimerDelete.Launch(); }

 private:
  CCmTimerDeleteT<CCmReferenceControlTimerDeleteT> m_TimerDelete;
};

#endif  // COMMKIT_CORE_CM_TIMER_WRAPPER_H_
