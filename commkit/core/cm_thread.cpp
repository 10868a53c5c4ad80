/*
 * Runs threads behind objects that may go before their thread has ended. Create starts the thread,
 * waits up to five seconds for its OnThreadInit, then registers the object with the thread
 * manager; ThreadProc runs OnThreadRun, raises the stop flag and wakes Join. Whichever comes
 * second, the end of the thread or Destory, deletes the object, while the std::thread handle moves
 * to a process-wide list that JoinEndedThreads clears of finished threads. The derived classes
 * supply the loops: a reactor, an event queue, or an event queue with timers; the dummy forwards
 * Stop to another thread object.
 */
#include "commkit/core/cm_thread.h"

#include <chrono>
#include <mutex>
#include <new>
#include <utility>
#include <vector>

#include "commkit/core/cm_thread_manager.h"
#include "commkit/core/kvotrace.h"
#include "platform/no_destructor.h"
#include "platform/clock.h"

namespace {

std::atomic<int> g_join_limit_ms{5000};

// Threads whose objects went while they still ran. Never freed: a thread
// left here may run until the process ends, and nothing it holds may go
// before it.
struct LeftThread {
  std::thread thread;
  std::shared_ptr<std::atomic<bool>> ended;
};
struct LeftThreads {
  std::mutex mutex;
  std::vector<LeftThread> threads;  // guarded by mutex
};
// Destroying a std::thread that was not joined terminates the process, hence a list that is not
// destroyed at exit.
LeftThreads& Left() {
  static parlune::NoDestructor<LeftThreads> left;
  return *left;
}

}  // namespace

// Moves ended threads out and closes the gaps in place. With A running, B ended and C running, B
// goes to the local list, C moves into slot 1, slot 2 is erased and the result is 2.
size_t ACmThread::JoinEndedThreads() {
  std::vector<LeftThread> ended;
  size_t running = 0;
  {
    LeftThreads& left = Left();
    std::lock_guard<std::mutex> lock(left.mutex);
    auto keep = left.threads.begin();
    for (auto it = left.threads.begin(); it != left.threads.end(); ++it) {
      // A thread cannot join itself, so the caller's own entry stays in the list.
      if (it->ended->load() && it->thread.get_id() != std::this_thread::get_id()) {
        ended.push_back(std::move(*it));
      } else {
        // Assigning to a std::thread that is still joinable terminates the process, so an element
        // must not be moved onto itself; when keep lags behind, its slot has already been emptied.
        if (keep != it) *keep = std::move(*it);
        ++keep;
      }
    }
    left.threads.erase(keep, left.threads.end());
    running = left.threads.size();
  }
  // Outside the lock: a thread past its run function ends at once.
  for (LeftThread& t : ended) t.thread.join();
  return running;
}

void ACmThread::LeaveThread() {
  if (!m_Thread.joinable()) return;
  LeftThreads& left = Left();
  std::lock_guard<std::mutex> lock(left.mutex);
  left.threads.push_back({std::move(m_Thread), m_pEnded});
}

void ACmThread::SetJoinLimitForTesting(int aMilliseconds) { g_join_limit_ms.store(aMilliseconds); }

ACmThread::ACmThread() = default;

ACmThread::~ACmThread() {
  if (m_bRegistered) {
    if (CCmThreadManager* mgr = CCmThreadManager::InstanceIfExists()) mgr->UnregisterThread(this);
    m_bRegistered = 0;
  }
  LeaveThread();
}

CmResult ACmThread::Stop(CCmTimeValue*) { return CM_ERROR_NOT_IMPLEMENTED; }

// m_Type is set before anything starts and stays set on later failures, so a second call is
// refused. TT_MAIN starts no thread but takes the id of the calling one.
CmResult ACmThread::Create(int aType, int aFlag) {
  if (m_Type != CCmThreadManager::TT_UNKNOWN) {
    CM_ERROR_TRACE(__FILE__ << ":" << __LINE__ << " Assert failed: m_Type == CCmThreadManager::TT_UNKNOWN");
    return CM_ERROR_ALREADY_INITIALIZED;
  }
  if (aType == CCmThreadManager::TT_UNKNOWN) {
    CM_ERROR_TRACE(__FILE__ << ":" << __LINE__ << " Assert failed: aType != CCmThreadManager::TT_UNKNOWN");
    return CM_ERROR_INVALID_ARG;
  }
  m_Type = aType;
  m_Flag = aFlag == 0 ? 1 : aFlag;

  if (aType == CCmThreadManager::TT_MAIN) {
    m_Tid.store(CmGetThreadSelfId());
  } else {
    {
      CCmMutexGuardT<CCmMutexThread> guard(m_Mutex4Start);
      // ThreadProc signals this event and Create deletes it, both under m_Mutex4Start, so the
      // signal cannot reach a deleted event.
      m_pEvent4Start = new (std::nothrow) CCmEventThread(0, 0, nullptr);
      if (!m_pEvent4Start) return CM_ERROR_OUT_OF_MEMORY;
    }
    JoinEndedThreads();
    m_pEnded = std::make_shared<std::atomic<bool>>(false);
    try {
      // The flag is set after the object may be gone: the thread holds its
      // own reference.
      m_Thread = std::thread([this, ended = m_pEnded] {
        ThreadProc(this);
        ended->store(true);
      });
    } catch (const std::system_error& e) {
      CM_ERROR_TRACE_THIS("ACmThread::Create, _beginthreadex() failed! err=" << e.code().value());
      CCmMutexGuardT<CCmMutexThread> guard(m_Mutex4Start);
      delete m_pEvent4Start;
      m_pEvent4Start = nullptr;
      return CM_ERROR_UNEXPECTED;
    }
    CCmTimeValue fiveSeconds(5);
    // The event fires after OnThreadInit. A timeout is only traced: registration still follows,
    // with the initialisation perhaps unfinished.
    if (m_pEvent4Start->Wait(&fiveSeconds) != CM_OK) {
      CM_ERROR_TRACE_THIS("ACmThread::Create, m_pEvent4Start->Wait 5s timeout !!!");
    }
    CCmMutexGuardT<CCmMutexThread> guard(m_Mutex4Start);
    delete m_pEvent4Start;
    m_pEvent4Start = nullptr;
  }

  CCmThreadManager* mgr = CCmThreadManager::InstanceIfExists();
  CmResult rv = mgr ? mgr->RegisterThread(this) : CM_ERROR_FAILURE;
  if (CM_SUCCEEDED(rv)) {
    m_bRegistered = 1;
    return CM_OK;
  }
  // The thread already runs although the object could not be registered, so it is asked to stop
  // and waited for; the caller gets the registration's error.
  if (aType != CCmThreadManager::TT_MAIN) {
    Stop(nullptr);
    Join();
  }
  return rv;
}

void ACmThread::ThreadProc(ACmThread* aThread) {
  if (!aThread) {
    CM_ERROR_TRACE(__FILE__ << ":" << __LINE__ << " Assert failed: pThread");
    return;
  }
  aThread->m_Tid.store(CmGetThreadSelfId());
  aThread->OnThreadInit();
  {
    // Create may have given up waiting and deleted the event, which is why the pointer is tested
    // under the lock.
    CCmMutexGuardT<CCmMutexThread> guard(aThread->m_Mutex4Start);
    if (aThread->m_pEvent4Start) aThread->m_pEvent4Start->Signal();
  }
  aThread->OnThreadRun();
  // The flag must be up before the wake-up, because Join sleeps until GetStopFlag is not 0.
  aThread->SetStop();
  aThread->WakeJoiners_i();
  // The second of (thread end, Destory) deletes the object; Destory left the
  // thread's handle to the list before counting, so deleting here is safe.
  if (aThread->m_nDeletions.fetch_add(1) + 1 > 1) delete aThread;
}

CmResult ACmThread::Destory(CmResult aReason) {
  CM_INFO_TRACE_THIS("ACmThread::Destory, aReason=" << aReason);
  if (m_bRegistered) {
    if (CCmThreadManager* mgr = CCmThreadManager::InstanceIfExists()) mgr->UnregisterThread(this);
    m_bRegistered = 0;
  }
  const bool hasThread = m_Thread.joinable() || m_bJoined.load();
  if (!hasThread) {
    delete this;  // no thread of its own (the main thread, or never started)
    return CM_OK;
  }
  // Never detached: the list joins the thread once it has ended.
  LeaveThread();
  // If the thread still runs, the count goes from 0 to 1 here and ThreadProc deletes the object
  // later; if it has finished, the count goes from 1 to 2 and the object goes now. Either way no
  // member may be touched afterwards.
  if (m_nDeletions.fetch_add(1) + 1 > 1) delete this;
  JoinEndedThreads();
  return CM_OK;
}

CmResult ACmThread::Join(const platform::Clock& aClock) {
  if (CmGetThreadSelfId() == m_Tid.load()) return CM_ERROR_FAILURE;
  // With no handle to join, the result is success for the main thread or one joined before, and
  // failure otherwise, such as for a thread never started.
  if (!m_Thread.joinable()) return m_bJoined.load() || m_Type == CCmThreadManager::TT_MAIN ? CM_OK : CM_ERROR_FAILURE;
  // Wait for the run function to return; never kill the thread.
  const auto end = aClock.deadline_after(std::chrono::milliseconds(g_join_limit_ms.load()));
  {
    std::unique_lock<std::mutex> lock(m_EndMutex);
    // A timeout leaves the handle joinable, so Join can be called again later.
    if (!aClock.wait_until(lock, m_EndCv, end, [this] { return GetStopFlag() != 0; })) {
      CM_WARNING_TRACE_THIS("ACmThread::Join, WaitForSingleObject() timeout!");
      return CM_ERROR_TIMEOUT;
    }
  }
  CM_INFO_TRACE_THIS("ACmThread::Join() thread has stopped normally");
  m_Thread.join();
  m_bJoined.store(true);
  return CM_OK;
}

void ACmThread::Terminate() {
  SetStop();
  WakeJoiners_i();
}

void ACmThread::WakeJoiners_i() {
  // Taking the mutex keeps the notification from falling between Join's test of the flag and its
  // going to sleep, where it would be lost and Join would wait out its full limit.
  std::lock_guard<std::mutex> lock(m_EndMutex);
  m_EndCv.notify_all();
}

// ------------------------------------------------------------ reactor thread

CCmThreadReactor::~CCmThreadReactor() { delete m_pReactor; }

CmResult CCmThreadReactor::Init(ICmReactor* aReactor) {
  CM_ASSERTE_RETURN(!m_pReactor, CM_ERROR_ALREADY_INITIALIZED);
  CM_ASSERTE_RETURN(aReactor, CM_ERROR_INVALID_ARG);
  m_pReactor = aReactor;
  return CM_OK;
}

CmResult CCmThreadReactor::Create(int aType, int aFlag) {
  CmResult rv = ACmThread::Create(aType, aFlag);
  // For TT_MAIN the base starts no thread and so does not reach OnThreadInit; the reactor is
  // opened here on the calling thread instead.
  if (CM_SUCCEEDED(rv) && aType == CCmThreadManager::TT_MAIN) {
    rv = m_pReactor ? m_pReactor->Open() : CM_ERROR_NULL_POINTER;
    if (CM_FAILED(rv)) CM_ERROR_TRACE_THIS("CCmThreadReactor::OnThreadRun, m_pReactor->Open() failed! rv=" << rv);
  }
  return rv;
}

void CCmThreadReactor::OnThreadInit() {
  CM_ASSERTE_RETURN_VOID(m_pReactor);
  if (m_Type != CCmThreadManager::TT_MAIN) {
    const CmResult rv = m_pReactor->Open();
    if (CM_FAILED(rv)) CM_ERROR_TRACE_THIS("CCmThreadReactor::OnThreadInit, m_pReactor->Open() failed! rv=" << rv);
  }
}

void CCmThreadReactor::OnThreadRun() {
  CM_ASSERTE_RETURN_VOID(m_pReactor);
  CM_INFO_TRACE_THIS("CCmThreadReactor::OnThreadRun, Begin. m_pReactor = " << static_cast<void*>(m_pReactor));
  m_pReactor->RunEventLoop();
  m_pReactor->Close();
  CM_INFO_TRACE_THIS("CCmThreadReactor::OnThreadRun, End.");
}

CmResult CCmThreadReactor::Stop(CCmTimeValue*) {
  CM_ASSERTE_RETURN(m_pReactor, CM_ERROR_NOT_INITIALIZED);
  return m_pReactor->StopEventLoop();
}

// ------------------------------------------------------------ task threads

CCmThreadTaskWithEventQueueOnly::~CCmThreadTaskWithEventQueueOnly() = default;

void CCmThreadTaskWithEventQueueOnly::OnThreadInit() {
  m_EventQueue.Reset2CurrentThreadId();
  CCmStopFlag::m_Est.Reset2CurrentThreadId();
  SetStartFlag();
}

void CCmThreadTaskWithEventQueueOnly::OnThreadRun() {
  CM_INFO_TRACE_THIS("CCmThreadTaskWithEventQueueOnly::OnThreadRun, Begin.");
  while (!IsFlagStopped()) {
    CCmEventQueueBase::EventsType events;
    if (m_EventQueue.PopOrWaitPendingEvents(events, nullptr, 0xffffffffu) == CM_OK)
      CCmEventQueueBase::ProcessEvents(events);
  }
  m_EventQueue.DestoryPendingEventsLocked();
  CM_INFO_TRACE_THIS("CCmThreadTaskWithEventQueueOnly::OnThreadRun, End.");
}

CmResult CCmThreadTaskWithEventQueueOnly::Stop(CCmTimeValue*) {
  CM_INFO_TRACE_THIS("CCmThreadTaskWithEventQueueOnly::Stop");
  // The loop tests its stop flag only between batches, so a sleeping one needs an event to wake
  // for. The queue is stopped even when the event could not be made or posted, and the caller
  // still gets that error.
  auto* stop = new (std::nothrow) CCmEventStopT<CCmThreadTaskWithEventQueueOnly>(this);
  CmResult rv = stop ? m_EventQueue.PostEvent(stop, ICmEventQueue::EPRIORITY_NORMAL) : CM_ERROR_OUT_OF_MEMORY;
  m_EventQueue.Stop();
  return rv;
}

CCmThreadTask::~CCmThreadTask() { delete m_pTimerQueue; }

void CCmThreadTask::OnThreadInit() {
  // Without memory the pointer stays null and the loop runs on events alone.
  m_pTimerQueue = new (std::nothrow) CCmTimerQueueOrderedList(nullptr);
  CCmThreadTaskWithEventQueueOnly::OnThreadInit();
}

void CCmThreadTask::OnThreadRun() {
  CM_INFO_TRACE_THIS("CCmThreadTask::OnThreadRun, Begin.");
  while (!IsFlagStopped()) {
    CCmTimeValue wait = CCmTimeValue::s_tvMax;
    // Timers are checked before each wait. If wait is still s_tvMax afterwards, as it is without a
    // timer queue, null is passed instead of a limit.
    if (m_pTimerQueue) m_pTimerQueue->CheckExpire(&wait);
    CCmEventQueueBase::EventsType events;
    if (m_EventQueue.PopOrWaitPendingEvents(events, wait == CCmTimeValue::s_tvMax ? nullptr : &wait, 5) == CM_OK)
      CCmEventQueueBase::ProcessEvents(events);
  }
  m_EventQueue.DestoryPendingEventsLocked();
  CM_INFO_TRACE_THIS("CCmThreadTask::OnThreadRun, End.");
}

// ------------------------------------------------------------ dummy

CmResult CCmThreadDummy::Init(ACmThread* aThread, int aType) {
  CM_ASSERTE_RETURN(!m_pActualThread, CM_ERROR_ALREADY_INITIALIZED);
  CM_ASSERTE_RETURN(aThread, CM_ERROR_INVALID_ARG);
  m_Type = aType;
  // The id is copied once, so aThread needs to have its own already, which ThreadProc or a TT_MAIN
  // Create sets.
  m_Tid.store(aThread->GetThreadId());
  m_pActualThread = aThread;
  CCmThreadManager* mgr = CCmThreadManager::InstanceIfExists();
  if (!mgr) return CM_ERROR_FAILURE;
  const CmResult rv = mgr->RegisterThread(this);
  if (CM_SUCCEEDED(rv)) m_bRegistered = 1;
  return rv;
}

CmResult CCmThreadDummy::Stop(CCmTimeValue* aTimeout) {
  if (!m_pActualThread) return CM_ERROR_NOT_INITIALIZED;
  // The dummy has no thread of its own to stop, so the request, time limit included, goes to the
  // one given to Init.
  return m_pActualThread->Stop(aTimeout);
}
