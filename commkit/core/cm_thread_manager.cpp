/*
 * Keeps the list of the library's threads, at most one per type, and runs start-up and shut-down
 * around it. Start-up goes from Instance() to InitMainThread(), which enters the calling thread in
 * the list and then starts the network thread through registered function pointers. Lookups take
 * the read lock and hand out plain pointers; registration and removal take the write lock. The
 * destructor stops, joins, runs the clean-up list and releases the thread objects, and only then
 * withdraws the instance pointer and forgets the network thread.
 */
#include "commkit/core/cm_thread_manager.h"

#include <chrono>
#include <new>
#include <thread>

#include "commkit/core/cm_atomic_operation.h"
#include "commkit/core/cm_cleanup.h"
#include "commkit/core/cm_reactor_select.h"
#include "commkit/core/cm_reactor_win32_message.h"
#include "commkit/core/cm_t120_trace.h"
#include "commkit/core/cm_thread.h"
#include "commkit/core/kvotrace.h"

namespace {

// Constant-initialised as well, so the value stored by the load-time constructor below is not
// overwritten by static initialisation.
const void* g_pReactorWin3Instance = nullptr;

// Constant-initialised, so a registration from another file's static
// initialiser is never undone by this file's.
std::atomic<bool (*)()> g_pfnStartNetworkThread{nullptr};
std::atomic<void (*)()> g_pfnForgetNetworkThread{nullptr};

bool StartNetworkThread() {
  // Loaded once into a local, so the pointer tested is the one called even if another factory is
  // registered meanwhile.
  bool (*start)() = g_pfnStartNetworkThread.load();
  if (!start) {
    CM_ERROR_TRACE("CCmThreadManager::InitMainThread, no network thread factory registered");
    return false;
  }
  return start();
}

void ForgetNetworkThread() {
  if (void (*forget)() = g_pfnForgetNetworkThread.load()) forget();
}

// The library's module entry: records the module when it is loaded.
__attribute__((constructor)) void CmModuleAttach() { g_pReactorWin3Instance = reinterpret_cast<const void*>(&CmModuleAttach); }

}  // namespace

const void* CmGetModuleInstance() { return g_pReactorWin3Instance; }

std::atomic<CCmThreadManager*> CCmThreadManager::s_pInstance{nullptr};
// Set to 1 once Instance() has allocated a manager; CleanupOnlyOne() deletes the manager only in
// that case.
int CCmThreadManager::s_bThreadManagerOnlyOneByNew = 0;
int CCmThreadManager::s_bSocketInited = 0;

// Publishes the object before InitMainThread() runs, so a call to Instance() made during start-up
// finds this manager instead of creating a second one.
CCmThreadManager::CCmThreadManager() { s_pInstance.store(this); }

CCmThreadManager* CCmThreadManager::InstanceIfExists() { return s_pInstance.load(); }

CCmThreadManager* CCmThreadManager::Instance() {
  if (CCmThreadManager* p = s_pInstance.load()) return p;
  CM_INFO_TRACE("CCmThreadManager::Instance, new CCmThreadManager.");
  CCmThreadManager* mgr = new (std::nothrow) CCmThreadManager;
  if (!mgr) return nullptr;
  s_bThreadManagerOnlyOneByNew = 1;
  if (CM_SUCCEEDED(mgr->InitMainThread(0, nullptr))) return mgr;
  delete mgr;
  s_pInstance.store(nullptr);
  return nullptr;
}

// Works only while the thread list is empty, so a second call gets CM_ERROR_ALREADY_INITIALIZED.
// The read guard has its own scope because creating the main thread registers it, and
// RegisterThread() takes the write lock on the same m_RwLock.
CmResult CCmThreadManager::InitMainThread(int aArgc, char** /*aArgv*/) {
  CM_INFO_TRACE_THIS("CCmThreadManager::InitMainThread, argc  = " << aArgc);
  {
    CCmRwLockReadGuard guard(m_RwLock);
    if (!m_Threads.empty()) {
      CM_WARNING_TRACE("CCmThreadManager::InitMainThread, You should InitMainThread before creating other thread!");
      return CM_ERROR_ALREADY_INITIALIZED;
    }
  }
  CCmAtomicOperationT<CCmMutexThread>::init_functions();
  CmResult rv = SocketStartup();
  if (CM_FAILED(rv)) return rv;

  ICmReactor* reactor = new (std::nothrow) CCmReactorWin32Message;
  if (!reactor) return CM_ERROR_OUT_OF_MEMORY;
  ACmThread* mainThread = nullptr;
  rv = CreateReactorThread(TT_MAIN, reactor, mainThread);
  if (CM_FAILED(rv)) return rv;

  if (!StartNetworkThread()) {
    // The thread object owns the reactor, so this one call releases both; the 0 is only the reason
    // handed over, and the caller still gets an error.
    mainThread->Destory(0);
    return CM_ERROR_UNEXPECTED;
  }
  // The main thread is the caller's own, so its initialisation is called directly, and only after
  // the network thread has started.
  mainThread->OnThreadInit();
  return CM_OK;
}

// Takes over aReactor: it is deleted here when the thread object cannot be allocated, and with the
// thread when Create() fails, so a caller must not delete it after either error. aThread is
// written only on success.
CmResult CCmThreadManager::CreateReactorThread(int aType, ICmReactor* aReactor, ACmThread*& aThread) {
  CM_ASSERTE_RETURN(aReactor, CM_ERROR_INVALID_ARG);
  CCmThreadReactor* thread = new (std::nothrow) CCmThreadReactor;
  if (!thread) {
    delete aReactor;
    return CM_ERROR_OUT_OF_MEMORY;
  }
  thread->Init(aReactor);
  const CmResult rv = thread->Create(aType, TF_JOINABLE);
  if (CM_FAILED(rv)) {
    thread->Destory(rv);  // deletes the reactor with it
    return rv;
  }
  aThread = thread;
  return CM_OK;
}

ICmReactor* CCmThreadManager::CreateNetworkReactor() { return new (std::nothrow) CCmReactorSelect; }

void CCmThreadManager::RegisterNetworkThreadFactory(const CCmNetworkThreadFactory& aFactory) {
  g_pfnStartNetworkThread.store(aFactory.pfnStart);
  g_pfnForgetNetworkThread.store(aFactory.pfnForget);
}

// aWithTimerQueue chooses between a thread with events and timers and one with events only. An
// explicit aType must not be in the list yet, or registration fails; TT_UNKNOWN draws a fresh
// number instead. aThread stays untouched on failure.
CmResult CCmThreadManager::CreateUserTaskThread(ACmThread*& aThread, int aFlag, int aWithTimerQueue, int aType) {
  ACmThread* pThread = aWithTimerQueue ? static_cast<ACmThread*>(new (std::nothrow) CCmThreadTask)
                                       : static_cast<ACmThread*>(new (std::nothrow) CCmThreadTaskWithEventQueueOnly);
  CM_ASSERTE_RETURN(pThread, CM_ERROR_OUT_OF_MEMORY);
  if (aType == TT_UNKNOWN) aType = GetAndIncreamUserType();
  const CmResult rv = pThread->Create(aType, aFlag);
  if (CM_FAILED(rv)) {
    pThread->Destory(rv);
    return rv;
  }
  aThread = pThread;
  return CM_OK;
}

int CCmThreadManager::GetAndIncreamUserType() {
  CCmMutexGuardT<CCmMutexThread> guard(m_UserTypeMutex);
  // Increments before returning, so the first type drawn is 1001 and TT_USER_DEFINE_BASE itself is
  // not handed out.
  return ++m_nUserType;
}

ACmThread* CCmThreadManager::GetThread(int aType) {
  CCmRwLockReadGuard guard(m_RwLock);
  const uint32_t self = CmGetThreadSelfId();
  for (ACmThread* t : m_Threads) {
    // TT_CURRENT is a query, not a stored type: it compares system thread ids, while other values
    // compare the registered type. The first match in registration order wins.
    if (aType == TT_CURRENT ? t->GetThreadId() == self : t->GetThreadType() == aType) return t;
  }
  return nullptr;
}

ICmEventQueue* CCmThreadManager::GetThreadEventQueue(int aType) {
  ACmThread* t = GetThread(aType);
  return t ? t->GetEventQueue() : nullptr;
}

ICmReactor* CCmThreadManager::GetThreadReactor(int aType) {
  ACmThread* t = GetThread(aType);
  return t ? t->GetReactor() : nullptr;
}

ICmTimerQueue* CCmThreadManager::GetThreadTimerQueue(int aType) {
  ACmThread* t = GetThread(aType);
  return t ? t->GetTimerQueue() : nullptr;
}

int CCmThreadManager::IsEqualCurrentThread(int aType) {
  // InstanceIfExists() keeps a mere query from starting the library. Without a manager, or with no
  // thread of that type, the answer is 0.
  CCmThreadManager* mgr = InstanceIfExists();
  ACmThread* t = mgr ? mgr->GetThread(aType) : nullptr;
  return t && t->GetThreadId() == CmGetThreadSelfId() ? 1 : 0;
}

// The argument's type picks the overload: an int is a thread type, a uint32_t a system thread id.
int CCmThreadManager::IsEqualCurrentThread(uint32_t aThreadId) { return aThreadId == CmGetThreadSelfId() ? 1 : 0; }

uint32_t CCmThreadManager::GetThreadSelfId() { return CmGetThreadSelfId(); }

CmResult CCmThreadManager::RegisterThread(ACmThread* aThread) {
  CM_ASSERTE_RETURN(aThread, CM_ERROR_INVALID_ARG);
  // The search and the insertion share one write lock, so two threads cannot both claim a type.
  // For example, a second thread of type 1 gets CM_ERROR_FOUND and the list stays as it was.
  CCmRwLockWriteGuard guard(m_RwLock);
  for (ACmThread* t : m_Threads) {
    if (t == aThread || t->GetThreadType() == aThread->GetThreadType()) {
      CM_WARNING_TRACE_THIS("CCmThreadManager::RegisterThread, have registered. aThread="
                            << static_cast<void*>(aThread) << " tid=" << aThread->GetThreadId()
                            << " type=" << aThread->GetThreadType());
      return CM_ERROR_FOUND;
    }
  }
  m_Threads.push_back(aThread);
  return CM_OK;
}

CmResult CCmThreadManager::UnregisterThread(ACmThread* aThread) {
  CM_ASSERTE_RETURN(aThread, CM_ERROR_INVALID_ARG);
  CCmRwLockWriteGuard guard(m_RwLock);
  for (auto it = m_Threads.begin(); it != m_Threads.end(); ++it) {
    if (*it == aThread || (*it)->GetThreadType() == aThread->GetThreadType()) {
      // erase() invalidates the iterator, so the loop has to be left at once.
      m_Threads.erase(it);
      return CM_OK;
    }
  }
  return CM_ERROR_NOT_FOUND;
}

size_t CCmThreadManager::GetThreadCount() {
  CCmRwLockReadGuard guard(m_RwLock);
  return m_Threads.size();
}

// Must run on the main thread when one is registered. The results of the individual Stop() calls
// are not passed on, so CM_OK does not mean that each thread accepted the stop.
CmResult CCmThreadManager::StopAllThreads(CCmTimeValue* aTimeout) {
  ACmThread* main = GetThread(TT_MAIN);
  if (main && !IsThreadEqual(main->GetThreadId(), GetThreadSelfId())) {
    CM_ERROR_TRACE(__FILE__ << ":" << __LINE__
                            << " Assert failed: IsThreadEqual(pMain->GetThreadId(), GetThreadSelfId())");
    return CM_ERROR_FAILURE;
  }
  std::vector<ACmThread*> copy;
  {
    // Copies the list so that m_RwLock is free during the Stop() calls and registry changes by
    // other threads are not held up.
    CCmRwLockReadGuard guard(m_RwLock);
    copy = m_Threads;
  }
  for (ACmThread* t : copy) {
    CM_INFO_TRACE_THIS("CCmThreadManager::StopAllThreads thread type = " << t->GetThreadType());
    if (t->GetThreadType() != TT_MAIN) t->Stop(aTimeout);
  }
  return CM_OK;
}

// Joins one thread after another, each with its own limit: with the default 5 s, three threads
// that do not end cost about 15 s. Such a timeout does not change the CM_OK result. The main
// thread is skipped because it is the caller and cannot join itself.
CmResult CCmThreadManager::JoinAllThreads() {
  ACmThread* main = GetThread(TT_MAIN);
  if (main && !IsThreadEqual(main->GetThreadId(), GetThreadSelfId())) {
    CM_ERROR_TRACE(__FILE__ << ":" << __LINE__
                            << " Assert failed: IsThreadEqual(pMain->GetThreadId(), GetThreadSelfId())");
    return CM_ERROR_FAILURE;
  }
  std::vector<ACmThread*> copy;
  {
    CCmRwLockReadGuard guard(m_RwLock);
    copy = m_Threads;
  }
  for (ACmThread* t : copy) {
    if (t->GetThreadType() != TT_MAIN) t->Join();
  }
  return CM_OK;
}

CCmThreadManager::~CCmThreadManager() {
  CM_INFO_TRACE_THIS("CCmThreadManager::~CCmThreadManager");
  // All stop requests go out before the first join, so the threads can wind down side by side. The
  // clean-up list follows the joins, so threads that ended in time no longer use what it removes.
  StopAllThreads(nullptr);
  JoinAllThreads();
  CCmCleanUpBase::CleanupAll();
  std::vector<ACmThread*> threads;
  {
    CCmRwLockWriteGuard guard(m_RwLock);
    // Empties the list under the lock and releases the lock before the Destory() calls, which end
    // registrations and so may need it again. The main thread's object is among those released.
    threads.swap(m_Threads);
  }
  // A thread that is still running is not destroyed: Destory leaves its
  // object to the thread, which frees it when it ends.
  for (ACmThread* t : threads) t->Destory(0);

  const std::string className = CCmReactorWin32Message::GetRegisteredClassName();
  if (!className.empty()) {
    if (CCmReactorWin32Message::UnregisterWindowClass()) {
      CM_INFO_TRACE_THIS("CCmThreadManager::~CCmThreadManager, g_atomRegisterClass="
                         << className << " g_pReactorWin3Instance=" << g_pReactorWin3Instance);
    } else {
      CM_INFO_TRACE_THIS("CCmThreadManager::~CCmThreadManager, UnregisterClass() failed! g_atomRegisterClass="
                         << className << " g_pReactorWin3Instance=" << g_pReactorWin3Instance << " err=" << 0);
    }
  }
  SocketCleanup();
  // The exchange clears the pointer only if it still names this manager. It needs a local variable
  // because a failed exchange writes the value it found there.
  CCmThreadManager* self = this;
  s_pInstance.compare_exchange_strong(self, nullptr);
  ForgetNetworkThread();
  // The threads that ended after their objects went are joined here; one
  // that still runs stays in the list.
  ACmThread::JoinEndedThreads();
}

void CCmThreadManager::CleanupOnlyOne() {
  CM_INFO_TRACE("CCmThreadManager::CleanupOnlyOne,");
  if (CCmThreadManager* mgr = s_pInstance.load()) {
    // A manager that Instance() did not allocate is left to its owner and only withdrawn here,
    // which is why the two steps below repeat what the destructor does.
    if (s_bThreadManagerOnlyOneByNew) delete mgr;
    s_pInstance.store(nullptr);
    ForgetNetworkThread();
    CM_INFO_TRACE("CCmThreadManager::CleanupOnlyOne close tracer");
    // The tracer is closed last because the destructor and the line above still write to it.
    CCmT120Trace::instance()->Close();
    return;
  }
  CM_INFO_TRACE("CCmThreadManager::CleanupOnlyOne() already cleanup, s_bThreadManagerOnlyOneByNew = "
                << s_bThreadManagerOnlyOneByNew);
}

// No socket library needs starting here; the flag keeps the start and end
// steps and their order.
CmResult CCmThreadManager::SocketStartup() {
  if (s_bSocketInited) return CM_OK;
  s_bSocketInited = 1;
  return CM_OK;
}

CmResult CCmThreadManager::SocketCleanup() {
  if (!s_bSocketInited) return CM_OK;
  s_bSocketInited = 0;
  return CM_OK;
}

void CCmThreadManager::SleepMs(uint32_t aMilliseconds) {
  std::this_thread::sleep_for(std::chrono::milliseconds(aMilliseconds));
}

CmResult CCmThreadManager::GetSingletonMutex(CCmMutexThreadRecursive*& aMutex) {
  aMutex = &CmGetSingletonMutex();
  return CM_OK;
}

// Unlike the singleton mutex, this one is a member, so the pointer is valid only as long as the
// manager lives.
CmResult CCmThreadManager::GetReferenceControlMutex(CCmMutexThread*& aMutex) {
  aMutex = &m_ReferenceControlMutex;
  return CM_OK;
}

void CleanupTP() {
  CM_INFO_TRACE("CleanupTP, delete CCmThreadManager::Instance()");
  if (CCmThreadManager* mgr = CCmThreadManager::Instance()) delete mgr;
}

void ms_sleep(uint32_t aMilliseconds) { CCmThreadManager::SleepMs(aMilliseconds); }
