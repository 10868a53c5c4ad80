/*
 * Fans one message out to a list of member transports. SendDataToAll calls Distribute_i directly
 * on the network thread; from another thread it posts an event holding a duplicate of the chain
 * and a session reference, and the event calls Distribute_i there. Distribute_i offers each entry
 * its own duplicate under the mutex and collects members that took only part of it. Once the mutex
 * is free, DropMember_i unlists and closes those.
 */
#include "commkit/transport/cm_session.h"

#include <algorithm>
#include <new>

#include "commkit/core/cm_event_queue.h"
#include "commkit/core/cm_message_block.h"
#include "commkit/core/cm_thread.h"
#include "commkit/core/cm_thread_manager.h"
#include "commkit/core/cm_time_value.h"
#include "commkit/core/kvotrace.h"
#include "commkit/transport/cm_transport_parameter.h"
#include "platform/no_destructor.h"

namespace {

// Carries one SendDataToAll from another thread to the network thread.
class CEventSendDataToAll : public ICmEvent {
 public:
  // Only the priority is copied, because the caller's parameter object may be gone when the event
  // fires. The event owns aBlock from here on, and its session reference keeps the session alive
  // while it is queued.
  CEventSendDataToAll(CCmSessionOneForwardMany* aSession, CCmMessageBlock* aBlock, CCmTransportParameter* aPara,
                      ICmTransport* aExcept)
      : m_pSession(aSession), m_pMessageBlock(aBlock), m_bHavePara(aPara != nullptr), m_pExcept(aExcept) {
    if (aPara) m_Para.m_Priority = aPara->m_Priority;
    m_pSession->AddReference();
  }
  CmResult OnEventFire() override {
    m_pSession->Distribute_i(*m_pMessageBlock, m_bHavePara ? &m_Para : nullptr, m_pExcept);
    return CM_OK;
  }

 protected:
  // Cleanup sits here rather than in OnEventFire, so an event released without having fired also
  // gives back its block and its session reference.
  ~CEventSendDataToAll() override {
    m_pMessageBlock->DestroyChained();
    m_pSession->ReleaseReference();
  }

 private:
  CCmSessionOneForwardMany* m_pSession;
  CCmMessageBlock* m_pMessageBlock;
  CCmTransportParameter m_Para;
  // m_Para exists in every event, so this flag preserves the difference between a null parameter
  // and one with default values.
  bool m_bHavePara;
  // Only compared, never used: no reference is taken on the caller's
  // thread, where a network-thread transport's count must not be touched.
  ICmTransport* m_pExcept;
};

}  // namespace

// ---------------------------------------------------------------- session

CCmSessionOneForwardMany::CCmSessionOneForwardMany() {
  CCmThreadManager* mgr = CCmThreadManager::InstanceIfExists();
  // Looked up once per session. If there was no thread manager at this moment the pointer stays
  // null, and SendDataToAll then returns CM_ERROR_NULL_POINTER.
  m_pThreadNetwork = mgr ? mgr->GetThread(CCmThreadManager::TT_NETWORK) : nullptr;
}

CCmSessionOneForwardMany::~CCmSessionOneForwardMany() { RemoveAllTransports(); }

uint32_t CCmSessionOneForwardMany::AddReference() { return CCmReferenceControlT<CCmMutexThread>::AddReference(); }

uint32_t CCmSessionOneForwardMany::ReleaseReference() {
  return CCmReferenceControlT<CCmMutexThread>::ReleaseReference();
}

CmResult CCmSessionOneForwardMany::AddTransport(ICmTransport* aTrpt) {
  CM_ASSERTE_RETURN(aTrpt, CM_ERROR_INVALID_ARG);
  CCmMutexGuardT<CCmMutexThread> guard(m_Mutex);
  m_Transports.push_back(aTrpt);
  // Taken under the same lock as the insertion, so no other thread can find the entry and release
  // it before its reference exists.
  aTrpt->AddReference();
  return CM_OK;
}

CmResult CCmSessionOneForwardMany::RemoveTransport(ICmTransport* aTrpt) {
  CM_ASSERTE_RETURN(aTrpt, CM_ERROR_INVALID_ARG);
  ICmTransport* removed = nullptr;
  {
    CCmMutexGuardT<CCmMutexThread> guard(m_Mutex);
    auto it = std::find(m_Transports.begin(), m_Transports.end(), aTrpt);
    if (it == m_Transports.end()) return CM_ERROR_NOT_FOUND;
    removed = *it;
    m_Transports.erase(it);
  }
  // Released outside the mutex, so whatever a last release runs does not execute with m_Mutex
  // held.
  removed->ReleaseReference();
  return CM_OK;
}

CmResult CCmSessionOneForwardMany::RemoveAllTransports() {
  std::vector<ICmTransport*> removed;
  {
    CCmMutexGuardT<CCmMutexThread> guard(m_Mutex);
    // The swap empties the list in one step under the lock; the references are then given back
    // without it.
    removed.swap(m_Transports);
  }
  for (ICmTransport* t : removed) t->ReleaseReference();
  return CM_OK;
}

CmResult CCmSessionOneForwardMany::SendDataToAll(CCmMessageBlock& aData, CCmTransportParameter* aPara,
                                                 ICmTransport* aExcept) {
  const uint32_t length = aData.GetChainedLength();
  // Reset first, so each error return below leaves 0 here.
  if (aPara) aPara->m_dwHaveSent = 0;
  if (m_pThreadNetwork && m_pThreadNetwork->GetThreadId() == CmGetThreadSelfId()) {
    Distribute_i(aData, aPara, aExcept);
  } else {
    ICmEventQueue* queue = m_pThreadNetwork ? m_pThreadNetwork->GetEventQueue() : nullptr;
    CM_ASSERTE_RETURN(queue, CM_ERROR_NULL_POINTER);
    CCmMessageBlock* dup = aData.DuplicateChained();
    if (!dup) return CM_ERROR_OUT_OF_MEMORY;
    // The event takes over dup. Until it exists, a failure must destroy dup by hand; afterwards
    // dup must not be touched here.
    auto* ev = new (std::nothrow) CEventSendDataToAll(this, dup, aPara, aExcept);
    if (!ev) {
      dup->DestroyChained();
      return CM_ERROR_OUT_OF_MEMORY;
    }
    // A refused post releases the event and its duplicate.
    const CmResult rv = queue->PostEvent(ev, ICmEventQueue::EPRIORITY_NORMAL);
    if (CM_FAILED(rv)) {
      CM_ERROR_TRACE_THIS("CCmSessionOneForwardMany::SendDataToAll, PostEvent() failed! rv=" << rv);
      return rv;
    }
  }
  // Distribute_i and the event work on duplicates, so the caller's chain is advanced here, by the
  // full length, whatever the individual members did.
  aData.AdvanceChainedReadPtr(length);
  if (aPara) aPara->m_dwHaveSent = length;
  return CM_OK;
}

void CCmSessionOneForwardMany::Distribute_i(CCmMessageBlock& aData, CCmTransportParameter* aPara,
                                            ICmTransport* aExcept) {
  const CCmTimeValue start = CCmTimeValue::GetTimeOfDay();
  uint32_t succeeded = 0, failed = 0, skipped = 0;
  // One copy of the bytes; every member gets its own blocks over it.
  CCmMessageBlock* message = aData.DuplicateChained();
  if (!message) {
    CM_ERROR_TRACE_THIS("CCmSessionOneForwardMany::Distribute_i, DuplicateChained() failed!");
    return;
  }
  const uint32_t length = message->GetChainedLength();
  std::vector<ICmTransport*> dropped;  // one reference each
  {
    // Held for the whole loop, so the list cannot change under the iterator; adding or removing
    // from another thread waits until every member was offered the message.
    CCmMutexGuardT<CCmMutexThread> guard(m_Mutex);
    for (ICmTransport* member : m_Transports) {
      if (member == aExcept) {
        ++skipped;
        continue;
      }
      CCmMessageBlock* copy = message->DuplicateChained();
      if (!copy) {
        ++failed;
        CM_ERROR_TRACE_THIS("CCmSessionOneForwardMany::Distribute_i, DuplicateChained() failed! member="
                            << static_cast<const void*>(member));
        continue;
      }
      // A fresh object per member keeps one member's results out of the next call and out of the
      // caller's object.
      CCmTransportParameter para;
      if (aPara) para.m_Priority = aPara->m_Priority;
      const CmResult rv = member->SendData(*copy, aPara ? &para : nullptr);
      // SendData advances the copy past what it took, so the remainder must be read before the
      // copy is destroyed. With length 1000 and left 400, the member took 600.
      const uint32_t left = copy->GetChainedLength();
      copy->DestroyChained();
      if (rv == CM_OK && left == 0) {
        ++succeeded;
        continue;
      }
      ++failed;
      if (rv == CM_ERROR_PARTIAL_DATA) {
        CM_WARNING_TRACE_THIS("CCmSessionOneForwardMany::Distribute_i, member took " << (length - left) << " of "
                              << length << " bytes, dropping it. member=" << static_cast<const void*>(member));
        // A transport added twice can fail twice but is listed once, so it is closed once. The
        // extra reference keeps it alive after the mutex is released, when its session entries may
        // go.
        if (std::find(dropped.begin(), dropped.end(), member) == dropped.end()) {
          member->AddReference();
          dropped.push_back(member);
        }
      } else {
        CM_WARNING_TRACE_THIS("CCmSessionOneForwardMany::Distribute_i, SendData() failed! rv=" << rv
                              << " member=" << static_cast<const void*>(member));
      }
    }
  }
  message->DestroyChained();

  // Runs after the lock's scope because DropMember_i takes m_Mutex itself and calls out to the
  // sink.
  for (ICmTransport* member : dropped) {
    DropMember_i(member);
    member->ReleaseReference();
  }

  const CCmTimeValue elapsed = CCmTimeValue::GetTimeOfDay() - start;
  if (elapsed > CCmEventQueueBase::s_tvReportInterval) {
    CM_WARNING_TRACE("CEventSendDataToAll::OnEventFire, report, sec=" << elapsed.GetSec()
                     << " usec=" << elapsed.GetUsec() << " dwSendSuccessful=" << succeeded
                     << " dwSendFailed=" << failed << " dwSendSkip=" << skipped
                     << " this=" << static_cast<const void*>(this));
  }
}

void CCmSessionOneForwardMany::DropMember_i(ICmTransport* aTrpt) {
  // Every entry of it: the connection is about to end.
  std::vector<ICmTransport*> removed;
  {
    CCmMutexGuardT<CCmMutexThread> guard(m_Mutex);
    // Erase returns the next valid position, so the iterator advances by hand only when nothing
    // was removed.
    for (auto it = m_Transports.begin(); it != m_Transports.end();) {
      if (*it == aTrpt) {
        removed.push_back(*it);
        it = m_Transports.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (ICmTransport* t : removed) t->ReleaseReference();

  // Close the transport that holds the socket: behind a thread proxy that is
  // the proxy's actual transport, whose sink (the proxy) then carries the
  // end to the user's thread.
  ICmTransport* actual = nullptr;
  if (aTrpt->GetOption(CM_OPT_TRANSPORT_ACTUAL, &actual) != CM_OK || !actual) actual = aTrpt;
  // Fetched before Disconnect, so the notification does not depend on what Disconnect leaves in
  // the transport.
  ICmTransportSink* sink = actual->GetSink();
  actual->Disconnect(CM_ERROR_NETWORK_SOCKET_ERROR);
  if (sink) sink->OnDisconnect(CM_ERROR_NETWORK_SOCKET_ERROR, actual);
}

// ---------------------------------------------------------------- manager

CCmSessionManager* CCmSessionManager::Instance() {
  static parlune::NoDestructor<CCmSessionManager> s_instance;
  return s_instance.get();
}

CmResult CCmSessionManager::CreateSessionForward(ICmSessionOneForwardMany*& aSession) {
  aSession = nullptr;
  auto* session = new (std::nothrow) CCmSessionOneForwardMany;
  if (!session) return CM_ERROR_OUT_OF_MEMORY;
  // This reference belongs to the caller, who ends it with ReleaseReference.
  session->AddReference();
  aSession = session;
  return CM_OK;
}
