/*
 * Lets a user thread work with a transport that lives on a network thread. Calls travel to the
 * network thread as events, and the transport's callbacks, for which the proxy is the sink, travel
 * back as events to the user thread. Bytes accepted from the user count in m_dwQueuedBytes until
 * the actual transport takes them or they are dropped; what it cannot take at once waits in
 * m_Pending. Once the stop flag is set, no further callbacks are started. The last release leads
 * to a deletion request that is meant for the network thread.
 */
#include "commkit/transport/cm_transport_thread_proxy.h"

#include <cstring>
#include <functional>
#include <utility>

#include "commkit/core/cm_message_block.h"
#include "commkit/core/cm_string.h"
#include "commkit/core/cm_time_value.h"

namespace {

// Options applied on the network thread in posting order when set from
// another thread; 144 carries a string, the others a 4-byte value.
constexpr uint32_t kOptStringPosted = 144;

// These options do not make the caller wait, so it never learns how applying them went. The
// remaining ones go through RunOnNetwork and return the transport's own result.
bool IsPostedOption(uint32_t aId) {
  return aId == CM_OPT_TRANSPORT_KEEP_ALIVE || aId == 143 || aId == kOptStringPosted || aId == 150;
}

// An event that holds a reference to its proxy from construction to
// destruction, so that the proxy outlives every event in flight.
class CProxyEvent : public ICmEvent {
 protected:
  explicit CProxyEvent(CCmTransportThreadProxy* aOwner) : m_pOwner(aOwner) { m_pOwner->AddReference(); }
  ~CProxyEvent() override { m_pOwner->ReleaseReference(); }

  CCmTransportThreadProxy* const m_pOwner;
};

}  // namespace

// ------------------------------------------------------------------ events

// Network thread: hands a duplicate of the user's chain to Send_i.
class CCmTransportThreadProxy::CEventSendData : public CProxyEvent {
 public:
  // Only the priority is taken from the caller's record. The event runs after SendData has
  // returned, when that record may be gone, so no count can be reported through it.
  CEventSendData(CCmTransportThreadProxy* aOwner, CCmMessageBlock* aBlock, CCmTransportParameter* aPara,
                 uint32_t aLength)
      : CProxyEvent(aOwner), m_pMessageBlock(aBlock), m_bHavePara(aPara != nullptr), m_dwLength(aLength) {
    if (aPara) m_Para.m_Priority = aPara->m_Priority;
  }
  CmResult OnEventFire() override {
    CCmMessageBlock* block = m_pMessageBlock;
    // Send_i takes over the block and its share of the queued bytes. A pointer left here would
    // make the destructor free and uncount them a second time.
    m_pMessageBlock = nullptr;
    return m_pOwner->Send_i(block, m_bHavePara ? &m_Para : nullptr, true);
  }

 protected:
  // Runs before the base destructor gives up its reference, so the proxy is still alive while
  // Unqueue_i works on it and perhaps posts an OnSend event.
  ~CEventSendData() override {
    // Dropped unfired: its bytes no longer wait.
    if (m_pMessageBlock) {
      m_pMessageBlock->DestroyChained();
      m_pOwner->Unqueue_i(m_dwLength);
    }
  }

 private:
  CCmMessageBlock* m_pMessageBlock;
  CCmTransportParameter m_Para;
  bool m_bHavePara;
  uint32_t m_dwLength;
};

// Network thread: an option set from another thread, on a copy of its
// argument.
class CCmTransportThreadProxy::CEventSetOption : public CProxyEvent {
 public:
  // The bytes are copied with their length, as the caller's argument may be gone when the event
  // fires.
  CEventSetOption(CCmTransportThreadProxy* aOwner, uint32_t aId, const void* aArg, size_t aLength)
      : CProxyEvent(aOwner), m_dwId(aId), m_Arg(static_cast<const char*>(aArg), aLength) {}
  CmResult OnEventFire() override {
    ICmTransport* actual = m_pOwner->m_pTransportActual;
    if (!actual) return CM_ERROR_NULL_POINTER;
    if (m_dwId == kOptStringPosted) {
      CCmString value(m_Arg);
      return actual->SetOption(m_dwId, &value);
    }
    if (IsPostedOption(m_dwId) && m_Arg.size() == sizeof(int32_t)) {
      int32_t value = 0;
      std::memcpy(&value, m_Arg.data(), sizeof value);
      return actual->SetOption(m_dwId, &value);
    }
    return CM_ERROR_FAILURE;
  }

 private:
  uint32_t m_dwId;
  std::string m_Arg;
};

// Network thread: the user's Disconnect.
class CCmTransportThreadProxy::CEventDisconnect : public CProxyEvent {
 public:
  CEventDisconnect(CCmTransportThreadProxy* aOwner, CmResult aReason) : CProxyEvent(aOwner), m_lReason(aReason) {}
  CmResult OnEventFire() override {
    ICmTransport* actual = m_pOwner->m_pTransportActual;
    if (!actual) return CM_ERROR_NULL_POINTER;
    // What earlier sends left waiting is dropped, not flushed, before the transport is closed.
    m_pOwner->FailSends_i(CM_ERROR_NOT_INITIALIZED, true);
    return actual->Disconnect(m_lReason);
  }

 private:
  CmResult m_lReason;
};

// User thread: received bytes.
class CCmTransportThreadProxy::CEventOnReceive : public CProxyEvent {
 public:
  CEventOnReceive(CCmTransportThreadProxy* aOwner, CCmMessageBlock* aBlock, CCmTransportParameter* aPara)
      : CProxyEvent(aOwner), m_pMessageBlock(aBlock), m_bHavePara(aPara != nullptr) {
    if (aPara) m_Para = *aPara;
  }
  CmResult OnEventFire() override {
    // Checked again here because the user may have disconnected after the event was posted; the
    // destructor frees the block in either case.
    if (m_pOwner->IsFlagStopped()) return CM_OK;
    ICmTransportSink* sink = m_pOwner->GetSink();
    if (!sink) return CM_ERROR_NULL_POINTER;
    sink->OnReceive(*m_pMessageBlock, m_pOwner, m_bHavePara ? &m_Para : nullptr);
    return CM_OK;
  }

 protected:
  ~CEventOnReceive() override {
    if (m_pMessageBlock) m_pMessageBlock->DestroyChained();
  }

 private:
  CCmMessageBlock* m_pMessageBlock;
  CCmTransportParameter m_Para;
  bool m_bHavePara;
};

// User thread: a send may be retried.
class CCmTransportThreadProxy::CEventOnSend : public CProxyEvent {
 public:
  CEventOnSend(CCmTransportThreadProxy* aOwner, CCmTransportParameter* aPara)
      : CProxyEvent(aOwner), m_bHavePara(aPara != nullptr) {
    if (aPara) m_Para = *aPara;
  }
  CmResult OnEventFire() override {
    if (m_pOwner->IsFlagStopped()) return CM_OK;
    ICmTransportSink* sink = m_pOwner->GetSink();
    if (!sink) return CM_ERROR_NULL_POINTER;
    sink->OnSend(m_pOwner, m_bHavePara ? &m_Para : nullptr);
    return CM_OK;
  }

 private:
  CCmTransportParameter m_Para;
  bool m_bHavePara;
};

// User thread: the connection ended; the last callback the user gets.
class CCmTransportThreadProxy::CEventOnDisconnect : public CProxyEvent {
 public:
  CEventOnDisconnect(CCmTransportThreadProxy* aOwner, CmResult aReason) : CProxyEvent(aOwner), m_lReason(aReason) {}
  CmResult OnEventFire() override {
    if (m_pOwner->IsFlagStopped()) {
      CM_WARNING_TRACE("CEventOnDisconnect::OnEventFire, stopped. m_pOwnerThreadProxy="
                       << static_cast<const void*>(m_pOwner));
      return CM_OK;
    }
    // With the flag set first, events still queued behind this one reach nobody. The exchange
    // takes the sink out before the call, and the event's own reference keeps the proxy valid even
    // if the user releases it inside OnDisconnect.
    m_pOwner->SetStopFlag();
    ICmTransportSink* sink = m_pOwner->m_pSinkActual.exchange(nullptr);
    if (!sink) return CM_ERROR_NULL_POINTER;
    sink->OnDisconnect(m_lReason, m_pOwner);
    return CM_OK;
  }

 private:
  CmResult m_lReason;
};

// Network thread: a query or option that the caller waits for.
class CCmTransportThreadProxy::CEventCall : public ICmEvent {
 public:
  // Takes no reference to the proxy: the caller waits for the result, and so the proxy, the
  // argument pointer and captured locals outlive the call.
  explicit CEventCall(std::function<CmResult()> aFn) : m_Fn(std::move(aFn)) {}
  CmResult OnEventFire() override { return m_Fn(); }

 private:
  std::function<CmResult()> m_Fn;
};

// ------------------------------------------------------------------ proxy

CCmTransportThreadProxy::CCmTransportThreadProxy(ICmTransport* aActual, ACmThread* aThreadNetwork,
                                                 ACmThread* aThreadUser, uint32_t aType)
    : m_pTransportActual(aActual), m_pThreadUser(aThreadUser), m_pThreadNetwork(aThreadNetwork), m_dwType(aType) {
  if (m_pTransportActual) m_pTransportActual->AddReference();
  SetStartFlag();
  if (m_pThreadUser) m_Est.Reset2ThreadId(m_pThreadUser->GetThreadId());
  CM_INFO_TRACE_THIS("CCmTransportThreadProxy::CCmTransportThreadProxy, ctor, actual-transport:"
                     << static_cast<const void*>(m_pTransportActual) << " type=" << m_dwType);
}

CCmTransportThreadProxy::~CCmTransportThreadProxy() {
  CM_INFO_TRACE_THIS("CCmTransportThreadProxy::~CCmTransportThreadProxy()");
  // May pass through Unqueue_i, which could want to post an OnSend event. The stop flag set at the
  // release to 0 prevents that; otherwise an event would take a reference to a proxy that is being
  // destroyed.
  DropPending_i();
  if (m_pTransportActual) {
    // Disconnecting makes a CCmTransportBase forget its sink, so a transport that someone else
    // still holds no longer calls into this proxy.
    m_pTransportActual->Disconnect(0);
    m_pTransportActual->ReleaseReference();
    m_pTransportActual = nullptr;
  }
  m_TimerDelete.Cancel();
}

bool CCmTransportThreadProxy::OnNetworkThread() const {
  return m_pThreadNetwork && m_pThreadNetwork->GetThreadId() == CmGetThreadSelfId();
}

uint32_t CCmTransportThreadProxy::AddReference() { return static_cast<uint32_t>(++m_Atomic); }

uint32_t CCmTransportThreadProxy::ReleaseReference() {
  // The release to 0 and the recording of its deletion request happen under
  // the lock that the deletion decision takes, so the decision never sees a
  // count of 0 whose request is not recorded yet.
  bool launch = false;
  m_DeleteMutex.Lock();
  // Kept in a local, because the proxy may be deleted before the return statement.
  const int32_t count = --m_Atomic;
  if (count == 0) {
    // Nobody holds the proxy any more: nothing reaches the user from now on.
    SetStopFlag();
    m_pSinkActual.store(nullptr, std::memory_order_release);
    if (OnNetworkThread()) {
      // Deferred to a zero-interval timer, so that a release inside one of
      // the proxy's own network-side calls returns before the deletion.
      if (!m_bTimerScheduled) {
        const CmResult rv = m_TimerDelete.Schedule(this, CCmTimeValue::s_tvZero, 1);
        if (rv == CM_OK || rv == CM_ERROR_FOUND) {
          m_bTimerScheduled = 1;
          ++m_nDeleteRequests;
        } else {
          launch = true;
        }
      }
    } else {
      // The actual transport belongs to the network thread, and so does the
      // deletion.
      launch = true;
    }
    if (launch) ++m_nDeleteRequests;
  }
  m_DeleteMutex.UnLock();
  // The recorded request keeps the proxy alive until its event has run.
  if (launch) {
    auto* ev = new (std::nothrow) CCmEventDeleteRefT<CCmTransportThreadProxy>(this);
    if (ev) {
      ev->Launch(m_pThreadNetwork);
    } else {
      OnDeleteEventFired(this);
    }
  }
  return static_cast<uint32_t>(count);
}

void CCmTransportThreadProxy::OnReferenceDestory() {
  // Never reached: ReleaseReference above handles the release to 0.
}

void CCmTransportThreadProxy::OnTimer(CCmTimerWrapperID* /*aId*/) {
  // The flag is cleared before the deletion decision, so that if the proxy survives it, a later
  // release to 0 can schedule the timer again.
  m_TimerDelete.Cancel();
  m_DeleteMutex.Lock();
  m_bTimerScheduled = 0;
  m_DeleteMutex.UnLock();
  OnDeleteEventFired(this);
}

void CCmTransportThreadProxy::OnDeleteEventFired(CCmTransportThreadProxy* aProxy) {
  aProxy->m_DeleteMutex.Lock();
  // The count can rise from 0 again and drop back, which leaves several requests. With two of
  // them, the first to run lowers the number to 1 and does nothing; the second reaches 0 and
  // deletes, provided that nobody holds a reference. Deleting on the first would leave the second
  // with a dangling pointer.
  const bool last = --aProxy->m_nDeleteRequests == 0 && aProxy->m_Atomic.GetValue() == 0;
  aProxy->m_DeleteMutex.UnLock();
  if (last) delete aProxy;
}

CmResult CCmTransportThreadProxy::OpenWithSink(ICmTransportSink* aSink) {
  CM_ASSERTE_RETURN(aSink, CM_ERROR_INVALID_ARG);
  // Only stores the sink. The actual transport is neither opened nor given a sink here.
  m_pSinkActual.store(aSink, std::memory_order_release);
  return CM_OK;
}

CmResult CCmTransportThreadProxy::SendData(CCmMessageBlock& aData, CCmTransportParameter* aPara) {
  const uint32_t length = aData.GetChainedLength();
  if (aPara) aPara->m_dwHaveSent = 0;
  // A stream that has failed keeps answering with its first error, which takes precedence over the
  // stopped state.
  const CmResult failed = m_lSendError.load();
  if (failed != CM_OK) return failed;
  if (IsFlagStopped()) return CM_ERROR_NOT_INITIALIZED;

  // On the network thread the chain goes straight to Send_i, without a duplicate and without the
  // byte limit. While the transport is blocked, the send is refused, which keeps it from growing
  // m_Pending.
  if (OnNetworkThread()) {
    if (m_bIsBufferFull) {
      CM_ERROR_TRACE_THIS("CCmTransportThreadProxy::SendData, m_bIsBufferFull");
      return CM_ERROR_PARTIAL_DATA;
    }
    return Send_i(&aData, aPara, false);
  }

  // Nothing to carry over for a stream.
  if (length == 0 && !IsUdp()) return CM_OK;

  // The bound: a send that does not fit while others wait is refused whole;
  // a send into an empty queue is always taken.
  uint64_t queued = m_dwQueuedBytes.load();
  if (queued != 0 && queued + length > MAX_QUEUED_BYTES) {
    // The size is stored before the flag, so that Unqueue_i, once it sees the flag, tests the size
    // belonging to this refusal. If the second look finds room, the send goes on with the flag
    // still set, and the user may get an OnSend without having been refused.
    m_dwWantedBytes.store(length);
    m_bUserRefused.store(1);
    // The network thread may have made room between the two looks; the one
    // that sees the other's write tells the user.
    queued = m_dwQueuedBytes.load();
    if (queued != 0 && queued + length > MAX_QUEUED_BYTES) return CM_ERROR_PARTIAL_DATA;
  }

  ICmEventQueue* queue = m_pThreadNetwork ? m_pThreadNetwork->GetEventQueue() : nullptr;
  CM_ASSERTE_RETURN(queue, CM_ERROR_NULL_POINTER);
  CCmMessageBlock* dup = aData.DuplicateChained();
  if (!dup) return CM_ERROR_OUT_OF_MEMORY;
  // Counted before the post, since the event may run on the network thread at once. Subtracting
  // first would wrap the unsigned count.
  m_dwQueuedBytes.fetch_add(length);
  auto* ev = new (std::nothrow) CEventSendData(this, dup, aPara, length);
  if (!ev) {
    dup->DestroyChained();
    Unqueue_i(length);
    return CM_ERROR_OUT_OF_MEMORY;
  }
  // A refused post releases the event, which frees the duplicate.
  const CmResult rv = queue->PostEvent(ev, ICmEventQueue::EPRIORITY_NORMAL);
  if (CM_FAILED(rv)) {
    CM_ERROR_TRACE_THIS("CCmTransportThreadProxy::SendData, PostEvent() failed! rv=" << rv);
    return rv;
  }
  // The caller's chain moves only after the post succeeded. On the error returns above it is
  // untouched, so a send from another thread is taken whole or not at all.
  aData.AdvanceChainedReadPtr(length);
  if (aPara) aPara->m_dwHaveSent = length;
  return CM_OK;
}

// With aOwned true, the block comes from a send event: its bytes are counted already, and each
// path here must either free it or keep it in m_Pending. With aOwned false, it is the caller's
// chain, which is never freed and whose bytes are counted only if a duplicate is kept.
CmResult CCmTransportThreadProxy::Send_i(CCmMessageBlock* aBlock, CCmTransportParameter* aPara, bool aOwned) {
  auto release = [&](CCmMessageBlock* aMb) {
    if (!aOwned || !aMb) return;
    Unqueue_i(aMb->GetChainedLength());
    aMb->DestroyChained();
  };
  if (!m_pTransportActual) {
    CM_ERROR_TRACE(__FILE__ << ":" << __LINE__ << " Assert failed: m_pTransportActual");
    release(aBlock);
    return CM_ERROR_NULL_POINTER;
  }
  const CmResult failed = m_lSendError.load();
  if (failed != CM_OK) {
    release(aBlock);
    return failed;
  }

  bool blocked = false;
  // A direct send is allowed only when nothing waits; otherwise these bytes would overtake earlier
  // ones.
  if (aBlock && m_Pending.empty()) {
    const uint32_t before = aBlock->GetChainedLength();
    const CmResult rv = m_pTransportActual->SendData(*aBlock, aPara);
    // Uncounts just what was taken. If the transport takes 300 of 1000 bytes, 300 leave the count
    // and 700 stay in it until Flush_i sends them or they are dropped.
    if (aOwned) Unqueue_i(before - aBlock->GetChainedLength());
    if (rv == CM_OK) {
      release(aBlock);
      return CM_OK;
    }
    if (rv != CM_ERROR_PARTIAL_DATA || IsUdp()) {
      // Datagrams are never kept; a stream that failed is finished.
      if (rv != CM_ERROR_PARTIAL_DATA) CM_ERROR_TRACE_THIS("CCmTransportThreadProxy::Send_i, SendData() failed. rvSend=" << rv);
      release(aBlock);
      if (!IsUdp()) FailSends_i(rv, false);
      return rv;
    }
    blocked = true;
  }

  if (aBlock) {
    // Keep what the actual transport did not take, behind what waits.
    const uint32_t rest = aBlock->GetChainedLength();
    CCmMessageBlock* keep = aOwned ? aBlock : aBlock->DuplicateChained();
    // Only the duplicate of a caller's chain can be missing. After a partial send, the caller
    // keeps the rest and hears of room through OnSend, so the partial result is the right one.
    if (!keep) return blocked ? CM_ERROR_PARTIAL_DATA : CM_ERROR_OUT_OF_MEMORY;
    PendingEntry entry{keep, CCmTransportParameter(), aPara != nullptr};
    if (aPara) entry.para.m_Priority = aPara->m_Priority;
    m_Pending.push_back(entry);
    // The kept bytes enter the count now, because Flush_i will take them out again. To the caller
    // the send is complete: with 300 of 1000 bytes taken directly, the 700 kept here raise
    // m_dwHaveSent to 1000.
    if (!aOwned) {
      m_dwQueuedBytes.fetch_add(rest);
      aBlock->AdvanceChainedReadPtr(rest);
      if (aPara) aPara->m_dwHaveSent += rest;
    }
  }
  // The actual transport reports OnSend when it can take more; until then a
  // flush would only be refused again.
  if (blocked || m_bIsBufferFull) {
    m_bIsBufferFull = 1;
    return CM_OK;
  }
  return Flush_i();
}

// Sends what waits, oldest first. With entries of 400 and 200 bytes and a transport that takes
// 450, the first is freed and the second stays at the front with 150 left. CM_OK therefore means
// that the stream is intact, not that the queue is empty.
CmResult CCmTransportThreadProxy::Flush_i() {
  while (!m_Pending.empty()) {
    PendingEntry& entry = m_Pending.front();
    const uint32_t before = entry.block->GetChainedLength();
    CmResult rv = CM_OK;
    if (before != 0) rv = m_pTransportActual->SendData(*entry.block, entry.havePara ? &entry.para : nullptr);
    Unqueue_i(before - entry.block->GetChainedLength());
    if (rv == CM_ERROR_PARTIAL_DATA) {
      // A partly sent entry stays first; its read pointer shows the rest.
      m_bIsBufferFull = 1;
      return CM_OK;
    }
    if (rv != CM_OK) {
      CM_ERROR_TRACE_THIS("CCmTransportThreadProxy::Send_i, SendData() failed. rvSend=" << rv);
      // Frees the front entry along with the others, so entry must not be used after this call.
      FailSends_i(rv, false);
      return rv;
    }
    entry.block->DestroyChained();
    m_Pending.pop_front();
  }
  m_bIsBufferFull = 0;
  return CM_OK;
}

void CCmTransportThreadProxy::FailSends_i(CmResult aReason, bool aAlsoDatagrams) {
  // One datagram that cannot be sent says nothing about the next, so a UDP proxy goes on; only a
  // disconnect, which passes true, ends its sends.
  if (IsUdp() && !aAlsoDatagrams) return;
  CmResult none = CM_OK;
  // Only the first error is stored, so a disconnect that follows does not replace the cause. It is
  // stored before the queue is emptied, because the freed room may wake the user, whose retry must
  // then see the error.
  m_lSendError.compare_exchange_strong(none, aReason);
  DropPending_i();
  m_bIsBufferFull = 0;
}

void CCmTransportThreadProxy::DropPending_i() {
  while (!m_Pending.empty()) {
    PendingEntry entry = m_Pending.front();
    m_Pending.pop_front();
    Unqueue_i(entry.block->GetChainedLength());
    entry.block->DestroyChained();
  }
}

void CCmTransportThreadProxy::Unqueue_i(uint32_t aBytes) {
  if (aBytes == 0) return;
  // fetch_sub returns the value before the subtraction, hence the second one.
  const uint64_t remaining = m_dwQueuedBytes.fetch_sub(aBytes) - aBytes;
  if (!m_bUserRefused.load()) return;
  // A refused send of 10 bytes is announced once at most MAX_QUEUED_BYTES - 10 remain. An empty
  // queue always wakes the user, or a send larger than the whole limit would never be retried.
  if (remaining != 0 && remaining + m_dwWantedBytes.load() > MAX_QUEUED_BYTES) return;
  // The exchange lets one caller win, so a refusal leads to a single OnSend even when the user and
  // network threads both get here.
  if (m_bUserRefused.exchange(0)) PostOnSend_i(nullptr);
}

void CCmTransportThreadProxy::PostOnSend_i(CCmTransportParameter* aPara) {
  if (IsFlagStopped()) return;
  auto* ev = new (std::nothrow) CEventOnSend(this, aPara);
  if (ev) PostToUser(ev);
}

// Takes over the event in every case; callers must not touch it afterwards, whatever the result.
CmResult CCmTransportThreadProxy::PostToUser(ICmEvent* aEvent) {
  ICmEventQueue* queue = m_pThreadUser ? m_pThreadUser->GetEventQueue() : nullptr;
  if (!queue) {
    CM_ERROR_TRACE_THIS("CCmTransportThreadProxy::PostToUser, no user thread queue.");
    aEvent->OnDestorySelf();
    return CM_ERROR_NULL_POINTER;
  }
  const CmResult rv = queue->PostEvent(aEvent, ICmEventQueue::EPRIORITY_NORMAL);
  if (CM_FAILED(rv)) CM_WARNING_TRACE_THIS("CCmTransportThreadProxy::PostToUser, PostEvent() failed! rv=" << rv);
  return rv;
}

CmResult CCmTransportThreadProxy::RunOnNetwork(ICmEvent* aEvent) {
  // The network thread serves the queue itself and could not wait for it, so the event runs in
  // place and is destroyed by hand.
  if (OnNetworkThread()) {
    const CmResult rv = aEvent->OnEventFire();
    aEvent->OnDestorySelf();
    return rv;
  }
  ICmEventQueue* queue = m_pThreadNetwork ? m_pThreadNetwork->GetEventQueue() : nullptr;
  if (!queue) {
    aEvent->OnDestorySelf();
    return CM_ERROR_NULL_POINTER;
  }
  return queue->SendEvent(aEvent);
}

CmResult CCmTransportThreadProxy::SetOption(uint32_t aCommand, void* aArg) {
  if (!m_pTransportActual) return CM_ERROR_NULL_POINTER;
  if (IsPostedOption(aCommand) && !OnNetworkThread()) {
    CM_ASSERTE_RETURN(aArg, CM_ERROR_INVALID_ARG);
    ICmEventQueue* queue = m_pThreadNetwork ? m_pThreadNetwork->GetEventQueue() : nullptr;
    CM_ASSERTE_RETURN(queue, CM_ERROR_NULL_POINTER);
    CEventSetOption* ev = nullptr;
    if (aCommand == kOptStringPosted) {
      const CCmString* value = static_cast<const CCmString*>(aArg);
      ev = new (std::nothrow) CEventSetOption(this, aCommand, value->data(), value->size());
    } else {
      // Reads four bytes at aArg now, whatever the caller's variable is, and the event applies
      // that copy.
      ev = new (std::nothrow) CEventSetOption(this, aCommand, aArg, sizeof(int32_t));
    }
    if (!ev) return CM_ERROR_OUT_OF_MEMORY;
    return queue->PostEvent(ev, ICmEventQueue::EPRIORITY_NORMAL);
  }
  // The raw aArg can be captured because RunOnNetwork returns only after the call is done.
  auto* ev = new (std::nothrow) CEventCall([this, aCommand, aArg] {
    return m_pTransportActual ? m_pTransportActual->SetOption(aCommand, aArg) : CM_ERROR_NULL_POINTER;
  });
  if (!ev) return CM_ERROR_OUT_OF_MEMORY;
  return RunOnNetwork(ev);
}

CmResult CCmTransportThreadProxy::GetOption(uint32_t aCommand, void* aArg) {
  if (!m_pTransportActual) return CM_ERROR_NULL_POINTER;
  // Answered on the calling thread. No reference is added for the caller, so the pointer is good
  // only as long as the transport is kept alive by others.
  if (aCommand == CM_OPT_TRANSPORT_ACTUAL) {
    CM_ASSERTE_RETURN(aArg, CM_ERROR_INVALID_ARG);
    *static_cast<ICmTransport**>(aArg) = m_pTransportActual;
    return CM_OK;
  }
  if (aCommand == CM_OPT_TRANSPORT_KIND) {
    if (!aArg) {
      CM_ERROR_TRACE(__FILE__ << ":" << __LINE__ << " Assert failed: pType");
      return CM_ERROR_INVALID_ARG;
    }
    // Collected in a local, so the caller's variable stays unchanged when the query fails. The
    // proxy then adds one flag of its own, the forced one taking precedence over the plain one.
    unsigned long kind = 0;
    auto* ev = new (std::nothrow) CEventCall([this, &kind] {
      return m_pTransportActual ? m_pTransportActual->GetOption(CM_OPT_TRANSPORT_KIND, &kind)
                                : CM_ERROR_NULL_POINTER;
    });
    if (!ev) return CM_ERROR_OUT_OF_MEMORY;
    const CmResult rv = RunOnNetwork(ev);
    if (CM_FAILED(rv)) return rv;
    if (m_dwType & CM_THREAD_PROXY_FORCED_FLAG) {
      kind |= CM_THREAD_PROXY_FORCED_FLAG;
    } else if (m_dwType & CM_THREAD_PROXY_FLAG) {
      kind |= CM_THREAD_PROXY_FLAG;
    }
    *static_cast<unsigned long*>(aArg) = kind;
    return CM_OK;
  }
  auto* ev = new (std::nothrow) CEventCall([this, aCommand, aArg] {
    return m_pTransportActual ? m_pTransportActual->GetOption(aCommand, aArg) : CM_ERROR_NULL_POINTER;
  });
  if (!ev) return CM_ERROR_OUT_OF_MEMORY;
  return RunOnNetwork(ev);
}

CmResult CCmTransportThreadProxy::Disconnect(CmResult aReason) {
  CM_INFO_TRACE_THIS("CCmTransportThreadProxy::Disconnect, aReason=" << aReason << " tran="
                     << static_cast<const void*>(m_pTransportActual) << " stop flag = " << IsFlagStopped());
  if (IsFlagStopped()) return CM_OK;
  // From here on SendData is refused and events already queued for the user are dropped when they
  // fire. The user gets no OnDisconnect for its own Disconnect, and a second call returns CM_OK
  // without posting.
  SetStopFlag();
  m_pSinkActual.store(nullptr, std::memory_order_release);
  ICmEventQueue* queue = m_pThreadNetwork ? m_pThreadNetwork->GetEventQueue() : nullptr;
  CM_ASSERTE_RETURN(queue, CM_ERROR_NULL_POINTER);
  auto* ev = new (std::nothrow) CEventDisconnect(this, aReason);
  if (!ev) return CM_ERROR_OUT_OF_MEMORY;
  return queue->PostEvent(ev, ICmEventQueue::EPRIORITY_NORMAL);
}

void CCmTransportThreadProxy::OnReceive(CCmMessageBlock& aData, ICmTransport* /*aTrptId*/,
                                        CCmTransportParameter* aPara) {
  if (IsFlagStopped()) return;
  // The actual transport's block is valid only during this call.
  CCmMessageBlock* dup = aData.DuplicateChained();
  if (!dup) {
    CM_ERROR_TRACE_THIS("CCmTransportThreadProxy::OnReceive, DuplicateChained() failed!");
    return;
  }
  auto* ev = new (std::nothrow) CEventOnReceive(this, dup, aPara);
  if (!ev) {
    dup->DestroyChained();
    return;
  }
  PostToUser(ev);
}

void CCmTransportThreadProxy::OnSend(ICmTransport* /*aTrptId*/, CCmTransportParameter* aPara) {
  if (!IsUdp() && m_pTransportActual) {
    // Waiting bytes are flushed before the user is told, so what the user sends in reply goes
    // behind them. The flush may fill the transport again and set the flag back.
    m_bIsBufferFull = 0;
    Flush_i();
  }
  PostOnSend_i(aPara);
}

void CCmTransportThreadProxy::OnDisconnect(CmResult aReason, ICmTransport* aTrptId) {
  CM_INFO_TRACE_THIS("CCmTransportThreadProxy::OnDisconnect aReason = " << aReason
                     << " aTrptId = " << static_cast<const void*>(aTrptId));
  if (aTrptId != m_pTransportActual) {
    CM_ERROR_TRACE_THIS("CCmTransportThreadProxy::OnDisconnect input = " << static_cast<const void*>(aTrptId)
                        << " holder = " << static_cast<const void*>(m_pTransportActual));
  }
  // Nothing more can go out; later sends answer "not open".
  FailSends_i(CM_ERROR_NOT_INITIALIZED, true);
  // Closes the actual transport and makes it drop its sink, even when the user has stopped already
  // and no event follows.
  if (m_pTransportActual) m_pTransportActual->Disconnect(aReason);
  if (IsFlagStopped()) return;
  // The stop flag is left for the event to set. Setting it here would discard received data that
  // is still queued for the user ahead of the disconnect.
  auto* ev = new (std::nothrow) CEventOnDisconnect(this, aReason);
  if (ev) PostToUser(ev);
}
