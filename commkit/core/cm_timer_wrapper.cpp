/*
 * Offers timer objects that pass their firings to a sink. CCmTimerWrapperID sits in the timer
 * queue of the thread that first schedules it. The precise kind registers with one shared manager,
 * whose own thread ticks a calendar under a mutex; a firing there posts an event to the chosen
 * thread, and that event calls the sink. A flag shared between timer and events decides at
 * delivery whether the sink is still called.
 */
#include "commkit/core/cm_timer_wrapper.h"

#include <mutex>

#include "commkit/core/cm_event_thread.h"
#include "platform/no_destructor.h"

// ------------------------------------------------------------ object timer

CCmTimerWrapperID::~CCmTimerWrapperID() {
  // The queue holds a raw pointer to this object as its handler, so the timer must leave the queue
  // before the object goes.
  if (m_bScheduled) {
    m_bScheduled = 0;
    if (m_pTimerQueue) m_pTimerQueue->CancelTimer(this);
  }
}

CmResult CCmTimerWrapperID::Schedule(CCmTimerWrapperIDSink* aSink, const CCmTimeValue& aInterval, uint32_t aCount) {
  // Looked up on the first call and then kept: later calls use the same queue, whichever thread
  // makes them.
  if (!m_pTimerQueue) {
    CCmThreadManager* mgr = CCmThreadManager::InstanceIfExists();
    m_pTimerQueue = mgr ? mgr->GetThreadTimerQueue(CCmThreadManager::TT_CURRENT) : nullptr;
    if (!m_pTimerQueue) {
      CM_ERROR_TRACE_THIS("CCmTimerWrapperID::Schedule, this thread doesn't suppport TimerQueue!");
      return CM_ERROR_NULL_POINTER;
    }
  }
  // Firing does not clear this flag, so a Cancel after the last firing still asks the queue and
  // returns its answer, CM_ERROR_NOT_FOUND for a timer it no longer holds.
  m_bScheduled = 1;
  return m_pTimerQueue->ScheduleTimer(this, aSink, aInterval, aCount);
}

CmResult CCmTimerWrapperID::Cancel() {
  if (!m_bScheduled) return CM_OK;
  m_bScheduled = 0;
  if (!m_pTimerQueue) return CM_ERROR_NULL_POINTER;
  return m_pTimerQueue->CancelTimer(this);
}

// The token is the sink given to Schedule; with a null sink the timer runs but its firings do
// nothing.
void CCmTimerWrapperID::OnTimeout(const CCmTimeValue&, void* aArg) {
  if (aArg) static_cast<CCmTimerWrapperIDSink*>(aArg)->OnTimer(this);
}

// ------------------------------------------------------------ precise timer

namespace {

// Carries one precise firing to the target thread.
class CEventTimer : public ICmEvent {
 public:
  CEventTimer(CCmTimerPreciseWrapperIDSink* aSink, CCmTimerPreciseWrapperID* aId,
              std::shared_ptr<CCmTimerPreciseWrapperID::State> aState)
      : m_pSink(aSink), m_pId(aId), m_pState(std::move(aState)) {}
  CmResult OnEventFire() override {
    // Tested on the target thread, so an event posted before a cancel is dropped. The event shares
    // ownership of the state and can read the flag even when the timer object is gone.
    if (m_pState->scheduled.load()) m_pSink->OnTimer(m_pId);
    return CM_OK;
  }

 private:
  CCmTimerPreciseWrapperIDSink* m_pSink;
  CCmTimerPreciseWrapperID* m_pId;
  std::shared_ptr<CCmTimerPreciseWrapperID::State> m_pState;
};

std::mutex& PreciseMutex() {
  static parlune::NoDestructor<std::mutex> mutex;
  return *mutex;
}
CCmTimerPreciseManager* g_precise = nullptr;  // guarded by PreciseMutex()

}  // namespace

CCmTimerPreciseWrapperID::CCmTimerPreciseWrapperID() : m_pState(std::make_shared<State>()) {
  CCmTimerPreciseManager::Instance();
}

CCmTimerPreciseWrapperID::~CCmTimerPreciseWrapperID() {
  // Clearing the flag first silences events already posted. InstanceIfExists is used so that a
  // destructor does not start a manager thread.
  if (m_pState->scheduled.exchange(0)) {
    if (CCmTimerPreciseManager* mgr = CCmTimerPreciseManager::InstanceIfExists()) mgr->Cancel(this);
  }
}

CmResult CCmTimerPreciseWrapperID::Schedule(CCmTimerPreciseWrapperIDSink* aSink, const CCmTimeValue& aInterval,
                                            uint32_t aCount, int aThreadType) {
  if (aThreadType == CCmThreadManager::TT_CURRENT || aThreadType == CCmThreadManager::TT_TIMER_PRECISE)
    return CM_ERROR_INVALID_ARG;
  CCmThreadManager* tm = CCmThreadManager::InstanceIfExists();
  ACmThread* thread = tm ? tm->GetThread(aThreadType) : nullptr;
  ICmEventQueue* queue = thread ? thread->GetEventQueue() : nullptr;
  if (!thread || !queue) return CM_ERROR_NULL_POINTER;
  CCmTimerPreciseManager* mgr = CCmTimerPreciseManager::Instance();
  if (!mgr) return CM_ERROR_NULL_POINTER;
  // Target queue and flag are set before the manager is told, because its thread may run OnTimeout
  // at once and that reads both.
  m_nThreadType = aThreadType;
  m_pThread = thread;
  m_pEventQueue = queue;
  m_pState->scheduled.store(1);
  mgr->Schedule(this, aSink, aInterval, aCount);
  return CM_OK;
}

// Cancelling an idle timer is a failure here, whereas CCmTimerWrapperID answers CM_OK.
CmResult CCmTimerPreciseWrapperID::Cancel() {
  if (!m_pState->scheduled.load()) return CM_ERROR_FAILURE;
  CCmTimerPreciseManager* mgr = CCmTimerPreciseManager::InstanceIfExists();
  if (!mgr) return CM_ERROR_NULL_POINTER;
  mgr->Cancel(this);
  // Stops events still waiting in the target queue. The manager's result is not used, so a timer
  // whose last firing is past also yields CM_OK.
  m_pState->scheduled.store(0);
  return CM_OK;
}

// Called from the calendar with the manager's mutex held, so it only posts; the sink's own work
// happens later on the target thread.
void CCmTimerPreciseWrapperID::OnTimeout(const CCmTimeValue&, void* aArg) {
  if (!m_pState->scheduled.load() || !aArg || !m_pEventQueue) return;
  auto* ev = new (std::nothrow) CEventTimer(static_cast<CCmTimerPreciseWrapperIDSink*>(aArg), this, m_pState);
  if (ev) m_pEventQueue->PostEvent(ev, ICmEventQueue::EPRIORITY_NORMAL);
}

CCmTimerPreciseManager* CCmTimerPreciseManager::InstanceIfExists() {
  std::lock_guard<std::mutex> lock(PreciseMutex());
  return g_precise;
}

CCmTimerPreciseManager* CCmTimerPreciseManager::Instance() {
  // Held through the whole creation, so two threads cannot both build a manager, and g_precise is
  // set only once the thread has been created.
  std::lock_guard<std::mutex> lock(PreciseMutex());
  if (g_precise) return g_precise;
  if (!CCmThreadManager::InstanceIfExists()) return nullptr;
  auto* mgr = new (std::nothrow) CCmTimerPreciseManager;
  if (!mgr) return nullptr;
  if (CM_FAILED(mgr->Create(CCmThreadManager::TT_TIMER_PRECISE, CCmThreadManager::TF_JOINABLE))) {
    mgr->Destory(0);
    return nullptr;
  }
  g_precise = mgr;
  return g_precise;
}

CCmTimerPreciseManager::CCmTimerPreciseManager() {
  CCmThreadManager* tm = CCmThreadManager::InstanceIfExists();
  // TT_CURRENT is the thread that creates the manager, so zero-interval timers pass through that
  // thread's event queue and not through the tick loop.
  ICmEventQueue* queue = tm ? tm->GetThreadEventQueue(CCmThreadManager::TT_CURRENT) : nullptr;
  // Slots of 10 ms over 7200000 ms: the farthest slot is 719999 away, just under two hours, and
  // longer intervals are cut to that.
  m_pCalendarTimer = new (std::nothrow) CCmTimerQueueCalendar(10, 7200000, queue);
  if (m_pCalendarTimer) m_pCalendarTimer->SetEventMutex(&m_Mutex);
}

CCmTimerPreciseManager::~CCmTimerPreciseManager() {
  {
    // Withdrawn in a scope of its own, so that InstanceIfExists stops returning this object before
    // the calendar goes and the two mutexes are not held together.
    std::lock_guard<std::mutex> lock(PreciseMutex());
    if (g_precise == this) g_precise = nullptr;
  }
  CCmMutexGuardT<CCmMutexThread> guard(m_Mutex);
  delete m_pCalendarTimer;
  m_pCalendarTimer = nullptr;
}

CmResult CCmTimerPreciseManager::Schedule(CCmTimerPreciseWrapperID* aId, CCmTimerPreciseWrapperIDSink* aSink,
                                          const CCmTimeValue& aInterval, uint32_t aCount) {
  CCmMutexGuardT<CCmMutexThread> guard(m_Mutex);
  if (m_pCalendarTimer) m_pCalendarTimer->ScheduleTimer(aId, aSink, aInterval, aCount);
  return CM_OK;
}

CmResult CCmTimerPreciseManager::Cancel(CCmTimerPreciseWrapperID* aId) {
  if (!aId) return CM_ERROR_NULL_POINTER;
  CCmMutexGuardT<CCmMutexThread> guard(m_Mutex);
  if (!m_pCalendarTimer) return CM_ERROR_NULL_POINTER;
  return m_pCalendarTimer->CancelTimer(aId);
}

// Only raises the flag; the loop in OnThreadRun sees it after finishing its current wait and tick.
CmResult CCmTimerPreciseManager::Stop(CCmTimeValue*) {
  SetStopFlag();
  return CM_OK;
}

void CCmTimerPreciseManager::OnThreadInit() {
  CCmStopFlag::m_Est.Reset2CurrentThreadId();
  SetStartFlag();
}

void CCmTimerPreciseManager::OnThreadRun() {
  CCmEventThread tick(0, 0, nullptr);
  // Must match the calendar's 10 ms slot width, since each pass advances one slot. Nothing signals
  // the local event, so the wait serves as a plain pause.
  CCmTimeValue wait(0, 10000);
  while (!IsFlagStopped()) {
    tick.Wait(&wait);
    // Taken after the wait, which leaves Schedule and Cancel free to get in between ticks.
    CCmMutexGuardT<CCmMutexThread> guard(m_Mutex);
    if (m_pCalendarTimer) m_pCalendarTimer->TimerTick();
  }
}
