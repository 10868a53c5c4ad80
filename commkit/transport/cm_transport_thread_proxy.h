// The transport thread proxy: a transport that lives on the network thread,
// used from another (user) thread.
//
// Towards the user the proxy is an ordinary ICmTransport whose callbacks
// arrive on the user thread; towards the actual transport it is the sink,
// called on the network thread. Every call and callback crosses as an event
// on the other thread's queue.
//
// Sends from the user thread never wait: the chain is duplicated and queued
// for the network thread, where blocks that the socket cannot take yet wait
// in the pending list. What waits (queued events plus pending list) is
// bounded by MAX_QUEUED_BYTES: above it SendData answers 10013 with nothing
// taken, and OnSend follows once the queue has room again. A send error of
// the actual transport (anything but 10013) is returned: at once on the
// network thread, and for a stream transport by every later SendData from
// any thread (what was still queued is dropped, since it can no longer go
// out in order). Datagrams are never kept: on the network thread a failed
// one returns its error, from another thread it is traced (each datagram
// stands alone, and the transport stays usable). The end of the connection
// reaches the user as one OnDisconnect after everything queued before it.
//
// Threads: SendData, Disconnect, OpenWithSink and the options come from the
// user thread (or the network thread); the ICmTransportSink slots are called
// by the actual transport on the network thread. The pending list, the
// buffer-full flag and the actual transport are touched on the network
// thread only; queries and options that are not posted reach the actual
// transport through a synchronous event. The reference count is atomic;
// the proxy is always deleted on the network thread.
//
// Lifetime: events in flight hold references, so a user that gives back
// its last reference without Disconnect may still get callbacks until they
// have run; after Disconnect nothing more reaches the sink.
#ifndef COMMKIT_TRANSPORT_CM_TRANSPORT_THREAD_PROXY_H_
#define COMMKIT_TRANSPORT_CM_TRANSPORT_THREAD_PROXY_H_

#include <atomic>
#include <cstdint>
#include <deque>
#include <new>

#include "commkit/core/cm_interfaces.h"
#include "commkit/core/cm_mutex.h"
#include "commkit/core/cm_reference_control.h"
#include "commkit/core/cm_thread.h"
#include "commkit/core/cm_thread_flags.h"
#include "commkit/core/cm_timer_wrapper.h"
#include "commkit/core/kvotrace.h"
#include "commkit/transport/cm_transport_parameter.h"

class CCmMessageBlock;

// Connection-type bits that the proxy reads.
#define CM_CONNECTION_TYPE_UDP_BIT 0x2
#define CM_THREAD_PROXY_FLAG 0x10000
#define CM_THREAD_PROXY_FORCED_FLAG 0x20000

// Deletes its owner on the owner's network thread. When it fires, or is
// dropped unfired by a queue that goes away, it hands the owner to
// OwnerType::OnDeleteEventFired, which deletes it if nobody took a
// reference again meanwhile.
template <class OwnerType>
class CCmEventDeleteRefT : public ICmEvent {
 public:
  explicit CCmEventDeleteRefT(OwnerType* aOwner) : m_pOwner(aOwner) {}

  // Posts the event to aThread; the event is consumed whatever the result.
  CmResult Launch(ACmThread* aThread) {
    if (m_bHaveLaunched) {
      CM_ERROR_TRACE(__FILE__ << ":" << __LINE__ << " Assert failed: !m_bHaveLaunched");
      return CM_ERROR_ALREADY_INITIALIZED;
    }
    m_bHaveLaunched = 1;
    ICmEventQueue* queue = aThread ? aThread->GetEventQueue() : nullptr;
    if (!aThread || !queue) {
      CM_ERROR_TRACE(__FILE__ << ":" << __LINE__ << " Assert failed: aThread");
      OnDestorySelf();
      return CM_ERROR_INVALID_ARG;
    }
    // A refused post releases the event, which then deletes the owner here.
    const CmResult rv = queue->PostEvent(this, ICmEventQueue::EPRIORITY_NORMAL);
    if (CM_FAILED(rv)) CM_ERROR_TRACE("CCmEventDeleteRefT::Launch, PostEvent() failed! rv=" << rv);
    return rv;
  }

  CmResult OnEventFire() override {
    OwnerType* owner = m_pOwner;
    m_pOwner = nullptr;
    if (owner) OwnerType::OnDeleteEventFired(owner);
    return CM_OK;
  }
  void OnDestorySelf() override {
    if (m_pOwner) OwnerType::OnDeleteEventFired(m_pOwner);
    delete this;
  }

 private:
  OwnerType* m_pOwner;
  int m_bHaveLaunched = 0;
};

class CM_EXPORT CCmTransportThreadProxy : public ICmTransport,
                                          public ICmTransportSink,
                                          public CCmReferenceControlT<CCmMutexThread>,
                                          public CCmStopFlag,
                                          public CCmTimerWrapperIDSink {
 public:
  // Bytes accepted from other threads that the actual transport has not
  // taken yet; beyond this SendData answers 10013.
  enum : uint32_t { MAX_QUEUED_BYTES = 1024 * 1024 };

  // Takes a reference on aActual; does not open it (the creator opens it on
  // the network thread with this proxy as its sink).
  CCmTransportThreadProxy(ICmTransport* aActual, ACmThread* aThreadNetwork, ACmThread* aThreadUser,
                          uint32_t aType);

  // ICmTransport (user side).
  uint32_t AddReference() override;
  uint32_t ReleaseReference() override;
  CmResult OpenWithSink(ICmTransportSink* aSink) override;
  ICmTransportSink* GetSink() override { return m_pSinkActual.load(std::memory_order_acquire); }
  CmResult SendData(CCmMessageBlock& aData, CCmTransportParameter* aPara = nullptr) override;
  CmResult SetOption(uint32_t aCommand, void* aArg) override;
  CmResult GetOption(uint32_t aCommand, void* aArg) override;
  CmResult Disconnect(CmResult aReason) override;

  // ICmTransportSink (network side).
  void OnReceive(CCmMessageBlock& aData, ICmTransport* aTrptId, CCmTransportParameter* aPara = nullptr) override;
  void OnSend(ICmTransport* aTrptId, CCmTransportParameter* aPara = nullptr) override;
  void OnDisconnect(CmResult aReason, ICmTransport* aTrptId) override;

  // The deferred deletion: the zero-interval timer on the network thread.
  void OnTimer(CCmTimerWrapperID* aId) override;

  ACmThread* GetNetworkThread() const { return m_pThreadNetwork; }
  ACmThread* GetUserThread() const { return m_pThreadUser; }

  // Network thread: deletes the proxy unless a reference was taken again.
  static void OnDeleteEventFired(CCmTransportThreadProxy* aProxy);

 protected:
  ~CCmTransportThreadProxy() override;
  void OnReferenceDestory() override;

 private:
  class CEventSendData;
  class CEventSetOption;
  class CEventDisconnect;
  class CEventOnReceive;
  class CEventOnSend;
  class CEventOnDisconnect;
  class CEventCall;

  struct PendingEntry {
    CCmMessageBlock* block;  // owned (DUPLICATED chain)
    CCmTransportParameter para;
    bool havePara;
  };

  bool IsUdp() const { return (m_dwType & CM_CONNECTION_TYPE_UDP_BIT) != 0; }
  bool OnNetworkThread() const;
  // Network thread. aOwned: the block came from an event and is freed here;
  // otherwise it is the caller's chain, advanced by what was accepted.
  CmResult Send_i(CCmMessageBlock* aBlock, CCmTransportParameter* aPara, bool aOwned);
  // Network thread: sends what waits, in order, until the actual transport
  // refuses.
  CmResult Flush_i();
  // Network thread: the actual transport can no longer send; drops what
  // waits and makes later sends answer aReason. A datagram transport is
  // finished only when aAlsoDatagrams (its single send failures are not
  // final).
  void FailSends_i(CmResult aReason, bool aAlsoDatagrams);
  void DropPending_i();
  // Network thread: bytes that waited were taken (or dropped); tells a user
  // that was refused once there is room again.
  void Unqueue_i(uint32_t aBytes);
  // Posts OnSend to the user thread.
  void PostOnSend_i(CCmTransportParameter* aPara);
  CmResult PostToUser(ICmEvent* aEvent);
  // Runs aEvent on the network thread and waits for it (at once when called
  // there).
  CmResult RunOnNetwork(ICmEvent* aEvent);

  ICmTransport* m_pTransportActual;  // one reference; network thread
  std::atomic<ICmTransportSink*> m_pSinkActual{nullptr};
  ACmThread* m_pThreadUser;
  ACmThread* m_pThreadNetwork;
  uint32_t m_dwType;
  CCmTimerWrapperID m_TimerDelete;  // network thread
  int m_bIsBufferFull = 0;          // network thread
  std::deque<PendingEntry> m_Pending;  // network thread

  // Bytes accepted from other threads and not yet taken or dropped.
  std::atomic<uint32_t> m_dwQueuedBytes{0};
  // Set when SendData answered 10013 for a full queue; m_dwWantedBytes is
  // the size of that refused send.
  std::atomic<int> m_bUserRefused{0};
  std::atomic<uint32_t> m_dwWantedBytes{0};
  // The send error that ended sending on a stream transport (0: none).
  std::atomic<CmResult> m_lSendError{0};

  // Guards the step from the last release to the deletion: a release to 0
  // and the deletion decision never interleave.
  CCmMutexThread m_DeleteMutex;
  int m_nDeleteRequests = 0;   // guarded by m_DeleteMutex
  int m_bTimerScheduled = 0;   // guarded by m_DeleteMutex
};

#endif  // COMMKIT_TRANSPORT_CM_TRANSPORT_THREAD_PROXY_H_
