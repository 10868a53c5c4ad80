// The thread registry and the library's start-up and shut-down.
//
// The first CCmThreadManager::Instance() starts the library: the calling
// thread becomes the main thread (type 0, a window-message reactor on a
// hidden window, pumped by the host's message loop) and the connection
// manager starts the network thread (type 1, a poll reactor) through the
// network-thread factory it registers when the library loads (the run time
// does not know the connection service). CleanupTP()
// on the main thread stops and joins every other thread, runs the clean-up
// list and destroys the thread objects; a thread that does not end stays
// alive rather than being destroyed while it runs.
//
// Instance() takes no lock: the first call must come from the thread meant
// to be the main thread before any other thread uses the library.
#ifndef COMMKIT_CORE_CM_THREAD_MANAGER_H_
#define COMMKIT_CORE_CM_THREAD_MANAGER_H_

#include <atomic>
#include <cstdint>
#include <vector>

#include "commkit/core/cm_defines.h"
#include "commkit/core/cm_interfaces.h"
#include "commkit/core/cm_mutex.h"
#include "commkit/core/cm_rw_lock.h"

class ACmThread;
class CCmTimeValue;

// How the run time starts the network thread and forgets it again; the
// connection service registers one when the library loads.
struct CCmNetworkThreadFactory {
  // Starts the network thread unless it runs; false when it cannot.
  bool (*pfnStart)();
  // Forgets the network thread (the thread manager stopped and destroyed
  // it), so that the next start makes a new one.
  void (*pfnForget)();
};

class CM_EXPORT CCmThreadManager {
 public:
  enum TType {
    TT_UNKNOWN = -1,
    TT_MAIN = 0,
    TT_NETWORK = 1,
    TT_DNS = 2,
    TT_CURRENT = 3,
    TT_TIMER_PRECISE = 4,
    TT_USER_DEFINE_BASE = 1000,
    TT_DNS6 = 2003,
  };
  enum TFlag { TF_NONE = 0, TF_JOINABLE = 1 };

  CCmThreadManager();
  // The shut-down sequence (must run on the main thread).
  ~CCmThreadManager();
  CCmThreadManager(const CCmThreadManager&) = delete;
  CCmThreadManager& operator=(const CCmThreadManager&) = delete;

  // The manager; the first call starts the library. NULL when start-up failed.
  static CCmThreadManager* Instance();
  // The manager when one exists, without starting anything.
  static CCmThreadManager* InstanceIfExists();

  CmResult InitMainThread(int aArgc, char** aArgv);
  CmResult CreateReactorThread(int aType, ICmReactor* aReactor, ACmThread*& aThread);
  static ICmReactor* CreateNetworkReactor();
  // Replaces the factory (NULL members: none). Without one the library
  // cannot start.
  static void RegisterNetworkThreadFactory(const CCmNetworkThreadFactory& aFactory);
  CmResult CreateUserTaskThread(ACmThread*& aThread, int aFlag = TF_JOINABLE, int aWithTimerQueue = 1,
                                int aType = TT_UNKNOWN);
  int GetAndIncreamUserType();

  ACmThread* GetThread(int aType);
  ICmEventQueue* GetThreadEventQueue(int aType);
  ICmReactor* GetThreadReactor(int aType);
  ICmTimerQueue* GetThreadTimerQueue(int aType);
  static int IsEqualCurrentThread(int aType);
  static int IsEqualCurrentThread(uint32_t aThreadId);
  static int IsThreadEqual(uint32_t aA, uint32_t aB) { return aA == aB; }
  static uint32_t GetThreadSelfId();

  CmResult RegisterThread(ACmThread* aThread);
  CmResult UnregisterThread(ACmThread* aThread);
  CmResult StopAllThreads(CCmTimeValue* aTimeout = nullptr);
  CmResult JoinAllThreads();
  size_t GetThreadCount();

  static void CleanupOnlyOne();
  static CmResult SocketStartup();
  static CmResult SocketCleanup();
  static void SleepMs(uint32_t aMilliseconds);

  CmResult GetSingletonMutex(CCmMutexThreadRecursive*& aMutex);
  CmResult GetReferenceControlMutex(CCmMutexThread*& aMutex);

  static int s_bSocketInited;

 private:
  CCmMutexThread m_ReferenceControlMutex;
  std::vector<ACmThread*> m_Threads;  // guarded by m_RwLock
  CCmRwLock m_RwLock;
  CCmMutexThread m_UserTypeMutex;
  int m_nUserType = TT_USER_DEFINE_BASE;  // guarded by m_UserTypeMutex

  static std::atomic<CCmThreadManager*> s_pInstance;
  static int s_bThreadManagerOnlyOneByNew;
};

// The library's shut-down entry.
extern "C" CM_EXPORT void CleanupTP();
CM_EXPORT void ms_sleep(uint32_t aMilliseconds);

// The library's module record (taken when the library is loaded).
CM_EXPORT const void* CmGetModuleInstance();

#endif  // COMMKIT_CORE_CM_THREAD_MANAGER_H_
