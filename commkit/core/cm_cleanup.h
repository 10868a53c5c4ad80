// The clean-up list and the library's singletons.
//
// Every singleton of the library is an entry of one process-wide list;
// CCmCleanUpBase::CleanupAll(), run at library clean-up, deletes the entries
// newest first. An entry destroyed any other way must first be unlinked by
// its owner. The list and the lazy creation of singletons are guarded by the
// singleton lock, a process-wide recursive mutex (a singleton's construction
// may make another singleton on the same thread).
#ifndef COMMKIT_CORE_CM_CLEANUP_H_
#define COMMKIT_CORE_CM_CLEANUP_H_

#include <atomic>
#include <new>

#include "commkit/core/cm_defines.h"
#include "commkit/core/cm_mutex.h"
#include "commkit/core/kvotrace.h"

// The singleton lock. Lives for the process.
CM_EXPORT CCmMutexThreadRecursive& CmGetSingletonMutex();

class CM_EXPORT CCmCleanUpBase {
 public:
  // Links this entry at the head of the list, under the singleton lock.
  CCmCleanUpBase();
  virtual ~CCmCleanUpBase();
  // Default: deletes the entry.
  virtual void CleanUp();

  // Takes the entries from the head in turn and calls their CleanUp(); the
  // list is empty afterwards.
  static void CleanupAll();

  CCmCleanUpBase(const CCmCleanUpBase&) = delete;
  CCmCleanUpBase& operator=(const CCmCleanUpBase&) = delete;

 protected:
  // Unlinks this entry when it is still on the list (for owners that destroy
  // an entry themselves).
  void UnlinkFromCleanupList();

 private:
  CCmCleanUpBase* m_pNext;
  static CCmCleanUpBase* s_pHeader;  // guarded by the singleton lock
};

// A singleton of T on the clean-up list, made on first Instance() under the
// singleton lock. Instance() is cheap once made.
template <class T>
class CCmSingletonT : public CCmCleanUpBase {
 public:
  static T* Instance() {
    CCmSingletonT* p = s_psInstance.load(std::memory_order_acquire);
    if (!p) {
      CCmMutexGuardT<CCmMutexThreadRecursive> guard(CmGetSingletonMutex());
      p = s_psInstance.load(std::memory_order_relaxed);
      if (!p) {
        p = new (std::nothrow) CCmSingletonT;
        if (!p) {
          CM_ERROR_TRACE(__FILE__ << ":" << __LINE__ << " Assert failed: m_psInstance");
          return nullptr;
        }
        s_psInstance.store(p, std::memory_order_release);
      }
    }
    return &p->m_Instance;
  }

 protected:
  CCmSingletonT() = default;
  ~CCmSingletonT() override {
    CM_INFO_TRACE_THIS("CCmSingletonT::~CCmSingletonT() instance = " << static_cast<const void*>(&m_Instance));
    s_psInstance.store(nullptr, std::memory_order_release);
  }

 private:
  T m_Instance;
  static std::atomic<CCmSingletonT*> s_psInstance;
};

template <class T>
std::atomic<CCmSingletonT<T>*> CCmSingletonT<T>::s_psInstance{nullptr};

#endif  // COMMKIT_CORE_CM_CLEANUP_H_
