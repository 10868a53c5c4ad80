// Critical-section mutexes and their scoped guard.
//
// CCmMutexThread and CCmMutexThreadRecursive are the same re-entrant mutex:
// the thread that holds one may lock it again (each Lock needs its UnLock).
// CCmMutexNullSingleThread is the lock of objects that belong to one thread:
// it locks nothing. Any thread may use the real mutexes.
#ifndef COMMKIT_CORE_CM_MUTEX_H_
#define COMMKIT_CORE_CM_MUTEX_H_

#include <mutex>

#include "commkit/core/cm_defines.h"
#include "commkit/core/cm_thread_flags.h"

class CM_EXPORT CCmMutexThreadBase {
 public:
  // Traces its end at info level.
  virtual ~CCmMutexThreadBase();

  CCmMutexThreadBase(const CCmMutexThreadBase&) = delete;
  CCmMutexThreadBase& operator=(const CCmMutexThreadBase&) = delete;

  // Waits as long as needed; 0.
  CmResult Lock() {
    // A short spin first: the sections these mutexes guard are a few
    // instructions long, and a holder that is running lets go sooner than a
    // sleep and a wake-up of the waiter would take.
    for (int spin = 0; spin < kSpinTries; ++spin) {
      if (m_Lock.try_lock()) return CM_OK;
      CmCpuRelax();
    }
    m_Lock.lock();
    return CM_OK;
  }
  // 0 when entered (also when the caller already holds it), 10001 when
  // another thread holds it.
  CmResult TryLock() { return m_Lock.try_lock() ? CM_OK : CM_ERROR_FAILURE; }
  CmResult UnLock() {
    m_Lock.unlock();
    return CM_OK;
  }

  std::recursive_mutex& GetMutexType() { return m_Lock; }

 protected:
  CCmMutexThreadBase() = default;

  static constexpr int kSpinTries = 100;
  static void CmCpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
  }

  std::recursive_mutex m_Lock;
};

class CM_EXPORT CCmMutexThread : public CCmMutexThreadBase {
 public:
  CCmMutexThread() = default;
};

class CM_EXPORT CCmMutexThreadRecursive : public CCmMutexThreadBase {
 public:
  CCmMutexThreadRecursive() = default;
};

class CM_EXPORT CCmMutexNullSingleThread {
 public:
  CCmMutexNullSingleThread() = default;

  CmResult Lock() {
    m_Est.EnsureSingleThread();
    return CM_OK;
  }
  CmResult UnLock() {
    m_Est.EnsureSingleThread();
    return CM_OK;
  }
  CmResult TryLock() {
    m_Est.EnsureSingleThread();
    return CM_OK;
  }

 private:
  CCmEnsureSingleThread m_Est;
};

template <class MutexType>
class CCmMutexGuardT {
 public:
  explicit CCmMutexGuardT(MutexType& mutex) : m_Mutex(mutex), m_bLocked(0) { Lock(); }
  ~CCmMutexGuardT() { UnLock(); }

  CCmMutexGuardT(const CCmMutexGuardT&) = delete;
  CCmMutexGuardT& operator=(const CCmMutexGuardT&) = delete;

  CmResult Lock() {
    CmResult rv = m_Mutex.Lock();
    m_bLocked = CM_SUCCEEDED(rv) ? 1 : 0;
    return rv;
  }
  // Unlocks only when locked; 0 otherwise.
  CmResult UnLock() {
    if (!m_bLocked) return CM_OK;
    m_bLocked = 0;
    return m_Mutex.UnLock();
  }

 private:
  MutexType& m_Mutex;
  int m_bLocked;
};

#endif  // COMMKIT_CORE_CM_MUTEX_H_
