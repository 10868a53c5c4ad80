// The machinery the IPv4 and IPv6 name resolvers share: a cache of answers
// that live 3 to 6 seconds, the list of look-ups waiting for the DNS thread,
// and one-shot observer registrations told on their own threads.
//
// Derived supplies: static Name() (trace prefix), Topic() (observer topic),
// ThreadType(), and Lookup_i(Record*), which runs without the lock and fills
// a record that nobody else sees yet.
//
// Thread rules: one recursive lock (m_Mutex) guards the cache, the pending
// list and the registrations; look-ups and observer callbacks run with it
// released. A record is published (put in the cache, state 2 or 3) only after
// its look-up wrote it, and is never written again.
#ifndef COMMKIT_TRANSPORT_CM_DNS_MANAGER_BASE_H_
#define COMMKIT_TRANSPORT_CM_DNS_MANAGER_BASE_H_

#include <algorithm>
#include <atomic>
#include <chrono>
#include <list>
#include <map>
#include <thread>
#include <vector>

#include "commkit/core/cm_interfaces.h"
#include "commkit/core/cm_mutex.h"
#include "commkit/core/cm_reference_control.h"
#include "commkit/core/cm_string.h"
#include "commkit/core/cm_thread.h"
#include "commkit/core/cm_thread_flags.h"
#include "commkit/core/cm_thread_manager.h"
#include "commkit/core/cm_time_value.h"
#include "commkit/core/cm_timer_wrapper.h"
#include "commkit/core/kvotrace.h"
#include "platform/clock.h"

template <class Derived, class Record>
class CCmDnsManagerT : public ICmEvent, public CCmTimerWrapperIDSink {
 public:
  // One registration; also the event that carries a callback to the
  // listener's thread.
  class CObserverAndListener : public ICmEvent {
   public:
    CObserverAndListener(Derived* aManager, ICmObserver* aObserver, ACmThread* aListener, const CCmString& aHost)
        : m_pManager(aManager), m_pObserver(aObserver), m_pThreadListener(aListener), m_strHostName(aHost) {}
    CmResult OnEventFire() override {
      if (!m_pManager) return CM_ERROR_NULL_POINTER;
      if (m_pManager->CancelResolve(m_pObserver) == CM_OK) {
        m_pObserver->OnObserve(Derived::Topic(), &m_nResult);
      }
      return CM_OK;
    }

    Derived* m_pManager;
    ICmObserver* m_pObserver;
    ACmThread* m_pThreadListener;
    int m_nResult = 0;
    CCmString m_strHostName;
  };

  // 0: answered from the cache (aRecord holds a reference the caller
  // releases); 10010: look-up pending, the observer (when given) is told;
  // 10001: no look-up can be started; 10012 or 10005: the look-up runs but
  // the observer could not be registered (already waiting, or no thread to
  // tell it on) and will not be called for this host.
  CmResult AsyncResolve(Record*& aRecord, const CCmString& aHostName, ICmObserver* aObserver = nullptr,
                        int aBypassCache = 0, ACmThread* aThreadListener = nullptr) {
    CM_INFO_TRACE(Derived::Name() << "::AsyncResolve, aHostName=" << aHostName
                                  << " aObserver=" << static_cast<const void*>(aObserver)
                                  << " aBypassCache=" << aBypassCache
                                  << " aThreadListener=" << static_cast<const void*>(aThreadListener)
                                  << " this=" << static_cast<const void*>(this));
    CCmMutexGuardT<CCmMutexThreadRecursive> guard(m_Mutex);
    if (!aBypassCache && FindInCache_l(aRecord, aHostName) == CM_OK) return CM_OK;
    CCmComAutoPtr<Record> record(Derived::NewRecord(aHostName));
    if (BeginResolve_l(record) != CM_OK) {
      Resolved_l(record, CM_ERROR_FAILURE, false);
      return CM_ERROR_FAILURE;
    }
    if (aObserver) {
      CmResult rv = TryAddObserver_l(aObserver, aThreadListener, aHostName);
      if (rv != CM_OK) return rv;
    }
    return CM_ERROR_WOULD_BLOCK;
  }

  // 0 when the observer's registration was removed, 10011 when it had none.
  CmResult CancelResolve(ICmObserver* aObserver) {
    CM_INFO_TRACE(Derived::Name() << "::CancelResolve, aObserver=" << static_cast<const void*>(aObserver)
                                  << " this=" << static_cast<const void*>(this));
    CCmMutexGuardT<CCmMutexThreadRecursive> guard(m_Mutex);
    auto it = std::find_if(m_Observers.begin(), m_Observers.end(),
                           [aObserver](const CObserverAndListener& o) { return o.m_pObserver == aObserver; });
    if (it == m_Observers.end()) return CM_ERROR_NOT_FOUND;
    m_Observers.erase(it);
    return CM_OK;
  }

  // Forgets the cached answer and looks the host up again with a new record;
  // 10010 or 10001.
  CmResult RefreshHost(const CCmString& aHostName) {
    CM_INFO_TRACE(Derived::Name() << "::RefreshHost, aHostName=" << aHostName
                                  << " this=" << static_cast<const void*>(this));
    CCmMutexGuardT<CCmMutexThreadRecursive> guard(m_Mutex);
    m_CacheRecords.erase(aHostName);
    CCmComAutoPtr<Record> record(Derived::NewRecord(aHostName));
    if (BeginResolve_l(record) != CM_OK) {
      Resolved_l(record, CM_ERROR_FAILURE, false);
      return CM_ERROR_FAILURE;
    }
    return CM_ERROR_WOULD_BLOCK;
  }

  // Runs on the DNS thread: drains the pending list.
  CmResult OnEventFire() override {
    CCmMutexGuardT<CCmMutexThreadRecursive> guard(m_Mutex);
    if (!static_cast<Derived*>(this)->AcceptsLookups_l()) return CM_ERROR_FAILURE;
    while (true) {
      // The first record not yet taken by a look-up; a synchronous caller may
      // be resolving one of them on its own thread.
      auto it = std::find_if(m_PendingRecords.begin(), m_PendingRecords.end(),
                             [](const CCmComAutoPtr<Record>& r) { return r->GetState() == Record::RSV_IDLE; });
      if (it == m_PendingRecords.end()) break;
      CCmComAutoPtr<Record> record = *it;
      CmResult rv = DoGetHostByName_l(record);
      Resolved_l(record, rv, true);
    }
    return CM_OK;
  }
  // The manager is posted as an event many times and outlives each post:
  // every post ends here once, fired or dropped.
  void OnDestorySelf() override { m_nPostsInFlight.fetch_sub(1, std::memory_order_release); }

  // Expiry sweep, every 3 seconds on the thread that made the manager.
  void OnTimer(CCmTimerWrapperID* /*aId*/) override {
    CCmMutexGuardT<CCmMutexThreadRecursive> guard(m_Mutex);
    if (m_CacheRecords.empty()) return;
    const CCmTimeValue now = CCmTimeValue::GetTimeOfDay();
    const CCmTimeValue life(3, 0);
    for (auto it = m_CacheRecords.begin(); it != m_CacheRecords.end();) {
      Record* r = it->second.Get();
      CM_INFO_TRACE(Derived::Name() << "::OnTimer,state=" << r->GetState() << ",tvCurrent=" << now.GetSec()
                                    << ",tvResolve=" << r->m_tvResolve.GetSec());
      const int state = r->GetState();
      if ((state == Record::RSV_SUCCESS || state == Record::RSV_FAILED) && now - r->m_tvResolve > life) {
        it = m_CacheRecords.erase(it);
      } else {
        ++it;
      }
    }
  }

 protected:
  CCmDnsManagerT() { m_Timer.Schedule(this, CCmTimeValue(3, 0), 0); }
  ~CCmDnsManagerT() override { m_Timer.Cancel(); }

  // A DNS thread let go by Shutdown still runs the posts it had queued, and
  // they point at this manager. The most derived destructor calls this, with
  // the lock released, before anything of the manager goes away. Real time
  // by default: a clock a test installs for the library may stand still.
  void WaitForPostsInFlight(const platform::Clock& clock = platform::Clock::real()) {
    const auto end = clock.deadline_after(std::chrono::seconds(5));
    while (m_nPostsInFlight.load(std::memory_order_acquire) > 0) {
      if (clock.steady_now() >= end) {
        CM_ERROR_TRACE(Derived::Name() << "::WaitForPostsInFlight, DNS thread still holds "
                                       << m_nPostsInFlight.load() << " posts of this=" << static_cast<const void*>(this));
        return;
      }
      clock.sleep_for(std::chrono::milliseconds(1));
    }
  }

  CmResult FindInCache_l(Record*& aRecord, const CCmString& aHostName) {
    auto it = m_CacheRecords.find(aHostName);
    if (it == m_CacheRecords.end()) return CM_ERROR_NOT_FOUND;
    Record* r = it->second.Get();
    switch (r->GetState()) {
      case Record::RSV_SUCCESS:
        CM_INFO_TRACE(Derived::Name() << "::FindInCache_l,find record for host " << aHostName);
        aRecord = r;
        r->AddReference();
        return CM_OK;
      case Record::RSV_FAILED:
        return CM_ERROR_NETWORK_DNS_FAILURE_CODE;
      default:
        CM_WARNING_TRACE(Derived::Name() << "::FindInCache_l, error state in m_CacheRecords aHostName=" << aHostName
                                         << " aRecord=" << static_cast<const void*>(r)
                                         << " state=" << r->GetState());
        return CM_ERROR_UNEXPECTED;
    }
  }

  CmResult BeginResolve_l(Record* aRecord) {
    CM_ASSERTE_RETURN(aRecord, -999);
    for (const auto& pending : m_PendingRecords) {
      if (pending->m_strHostName == aRecord->m_strHostName) {
        static_cast<Derived*>(this)->TracePendingJoin(aRecord->m_strHostName);
        return CM_OK;
      }
    }
    m_PendingRecords.push_back(CCmComAutoPtr<Record>(aRecord));
    if (!m_pDnsThread && SpawnDnsThread_l() != CM_OK) return -1;
    ICmEventQueue* queue = m_pDnsThread->GetEventQueue();
    if (!queue) return -1;
    // A refused post is ended through OnDestorySelf as well.
    m_nPostsInFlight.fetch_add(1, std::memory_order_relaxed);
    return queue->PostEvent(this, ICmEventQueue::EPRIORITY_NORMAL) == CM_OK ? CM_OK : -1;
  }

  CmResult SpawnDnsThread_l() {
    CCmThreadManager* mgr = CCmThreadManager::Instance();
    ACmThread* thread = nullptr;
    if (!mgr || mgr->CreateUserTaskThread(thread, CCmThreadManager::TF_JOINABLE, 0, Derived::ThreadType()) != CM_OK ||
        !thread) {
      static_cast<Derived*>(this)->TraceSpawnFailure();
      return -1;
    }
    m_pDnsThread = thread;
    return CM_OK;
  }

  // Marks the record running and looks it up with the lock released.
  CmResult DoGetHostByName_l(Record* aRecord) {
    CM_ASSERTE_RETURN(aRecord, -1);
    aRecord->m_nState.store(Record::RSV_PROCESSING, std::memory_order_release);
    m_Mutex.UnLock();
    CmResult rv = static_cast<Derived*>(this)->Lookup_i(aRecord);
    m_Mutex.Lock();
    return rv;
  }

  CmResult Resolved_l(Record* aRecord, CmResult aError, bool aCallback) {
    CM_ASSERTE_RETURN(aRecord, CM_ERROR_FAILURE);
    CM_INFO_TRACE(Derived::Name() << "::Resolved_l, pRecord=" << static_cast<const void*>(aRecord)
                                  << " hostname=" << aRecord->m_strHostName << " aError=" << aError);
    aRecord->m_tvResolve = CCmTimeValue::GetTimeOfDay();
    // Published from here on: the state is the last write.
    aRecord->m_nState.store(aError ? Record::RSV_FAILED : Record::RSV_SUCCESS, std::memory_order_release);
    auto it = std::find_if(m_PendingRecords.begin(), m_PendingRecords.end(),
                           [aRecord](const CCmComAutoPtr<Record>& r) { return r.Get() == aRecord; });
    if (it == m_PendingRecords.end()) {
      // Only a look-up that outlived a Shutdown gets here: its answer is not
      // cached, so the emptied tables stay empty.
      CM_WARNING_TRACE(Derived::Name()
                       << "::Resolved_l, can't find pending. maybe it's removed due to Sync and Aysnc resolve the "
                          "same hostname. hsotname"
                       << aRecord->m_strHostName);
    } else {
      m_CacheRecords[aRecord->m_strHostName] = aRecord;
      m_PendingRecords.erase(it);
    }
    if (aCallback) DoCallback_l(aError, aRecord->m_strHostName);
    return CM_OK;
  }

  CmResult TryAddObserver_l(ICmObserver* aObserver, ACmThread* aThreadListener, const CCmString& aHostName) {
    if (!aObserver) return CM_ERROR_INVALID_ARG;
    if (!aThreadListener) {
      CCmThreadManager* mgr = CCmThreadManager::Instance();
      aThreadListener = mgr ? mgr->GetThread(CCmThreadManager::TT_CURRENT) : nullptr;
    }
    if (!aThreadListener) {
      // Neither a listener nor a library thread to deliver to.
      CM_WARNING_TRACE(Derived::Name() << "::TryAddObserver_l, no listener thread. aObserver="
                                       << static_cast<const void*>(aObserver));
      return CM_ERROR_NULL_POINTER;
    }
    for (const auto& o : m_Observers) {
      if (o.m_pObserver == aObserver) {
        CM_WARNING_TRACE(Derived::Name() << "::TryAddObserver_l, observer already exist. aObserver="
                                         << static_cast<const void*>(aObserver)
                                         << " aThreadListener=" << static_cast<const void*>(aThreadListener));
        return CM_ERROR_FOUND;
      }
    }
    m_Observers.emplace_back(static_cast<Derived*>(this), aObserver, aThreadListener, aHostName);
    return CM_OK;
  }

  void DoCallback_l(CmResult aResult, const CCmString& aHostName) {
    if (m_Observers.empty()) return;
    std::vector<CObserverAndListener> copy(m_Observers);
    m_Mutex.UnLock();
    const uint32_t self = CmGetThreadSelfId();
    for (auto& o : copy) {
      if (o.m_strHostName != aHostName) continue;
      if (o.m_pThreadListener->GetThreadId() == self) {
        int result = aResult;
        if (CancelResolve(o.m_pObserver) == CM_OK) o.m_pObserver->OnObserve(Derived::Topic(), &result);
      } else if (ICmEventQueue* queue = o.m_pThreadListener->GetEventQueue()) {
        auto* ev = new CObserverAndListener(o);
        ev->m_nResult = aResult;
        queue->PostEvent(ev, ICmEventQueue::EPRIORITY_NORMAL);
      }
    }
    m_Mutex.Lock();
  }

  static constexpr CmResult CM_ERROR_NETWORK_DNS_FAILURE_CODE = 20007;

  // Guards m_CacheRecords, m_PendingRecords and m_Observers.
  CCmMutexThreadRecursive m_Mutex;
  std::map<CCmString, CCmComAutoPtr<Record>> m_CacheRecords;
  std::list<CCmComAutoPtr<Record>> m_PendingRecords;
  std::vector<CObserverAndListener> m_Observers;
  ACmThread* m_pDnsThread = nullptr;  // guarded by m_Mutex
  // Posts of this manager not yet fired or dropped by a DNS thread.
  std::atomic<int> m_nPostsInFlight{0};
  CCmTimerWrapperID m_Timer;
};

#endif  // COMMKIT_TRANSPORT_CM_DNS_MANAGER_BASE_H_
