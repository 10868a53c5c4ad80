/*
 * Carries listen and connect calls from a user thread to the network thread and their indications
 * back, as events. A start event makes the real object through the installed factory and gives it
 * the proxy as its sink; a stop or cancel event takes that object out of the proxy and releases
 * it. A new transport is wrapped on the network thread, and an indication event takes the wrapper
 * to the user thread, where the stop flag is tested as the event fires. Deletion from the user
 * thread is an event too, counted under a mutex.
 */
#include "commkit/transport/cm_acceptor_connector_thread_proxy.h"

#include <atomic>
#include <new>

#include "commkit/core/cm_thread_manager.h"
#include "commkit/core/kvotrace.h"
#include "commkit/transport/cm_transport_parameter.h"
#include "commkit/transport/cm_transport_thread_proxy.h"

namespace {

const void* P(const void* p) { return p; }

std::atomic<CmResult (*)(unsigned long, ICmConnector*&)> g_pCreateClient{nullptr};
std::atomic<CmResult (*)(unsigned long, ICmAcceptor*&)> g_pCreateServer{nullptr};

CmResult CreateClient(unsigned long aType, ICmConnector*& aOut) {
  aOut = nullptr;
  // Loaded once, so that the null test and the call use the same function even if another factory
  // is stored in between.
  auto fn = g_pCreateClient.load();
  return fn ? fn(aType, aOut) : CM_ERROR_UNEXPECTED;
}

CmResult CreateServer(unsigned long aType, ICmAcceptor*& aOut) {
  aOut = nullptr;
  auto fn = g_pCreateServer.load();
  return fn ? fn(aType, aOut) : CM_ERROR_UNEXPECTED;
}

// A thread given by the caller wins; otherwise the manager is asked for one of the given kind. The
// result is null when there is no manager, hence the null tests on the thread pointers further
// down.
ACmThread* ThreadOrDefault(ACmThread* aThread, int aType) {
  if (aThread) return aThread;
  CCmThreadManager* mgr = CCmThreadManager::InstanceIfExists();
  return mgr ? mgr->GetThread(aType) : nullptr;
}

// Takes over the event on both paths: without a thread or queue it is destroyed here, which also
// drops the references it holds, so a caller must not touch it afterwards.
CmResult Post(ACmThread* aThread, ICmEvent* aEvent) {
  ICmEventQueue* queue = aThread ? aThread->GetEventQueue() : nullptr;
  if (!queue) {
    aEvent->OnDestorySelf();
    return CM_ERROR_NULL_POINTER;
  }
  return queue->PostEvent(aEvent, ICmEventQueue::EPRIORITY_NORMAL);
}

// A flag bit in the connection type that the factory does not get to see: the start events mask it
// off, so a type of 0x20001 asks the factory for type 1.
constexpr unsigned long kForceProxy = 0x20000;

// Stops and releases a real listener or connector on the network thread,
// for a proxy that goes while it still holds one. A queue that is gone
// drops the event, which then releases it where it is.
class CEventReleaseActual : public ICmEvent {
 public:
  CEventReleaseActual(ICmAcceptor* aAcceptor, ICmConnector* aConnector)
      : m_pAcceptor(aAcceptor), m_pConnector(aConnector) {}
  CmResult OnEventFire() override {
    Release();
    return CM_OK;
  }
  // After a normal firing the members are null and only the delete is left; an event dropped
  // before firing still stops and releases its object here.
  void OnDestorySelf() override {
    Release();
    delete this;
  }

 private:
  void Release() {
    if (m_pAcceptor) {
      m_pAcceptor->StopListen(CM_OK);
      m_pAcceptor->ReleaseReference();
    }
    if (m_pConnector) {
      m_pConnector->CancelConnect(CM_OK);
      m_pConnector->ReleaseReference();
    }
    m_pAcceptor = nullptr;
    m_pConnector = nullptr;
  }
  ICmAcceptor* m_pAcceptor;
  ICmConnector* m_pConnector;
};

// Called from the proxies' destructors, so the event gets the real object itself and no reference
// to the proxy, whose count is already spent. With both pointers null, as after a completed stop,
// no event is made.
template <class ProxyType>
void ReleaseActualOnNetwork(ProxyType* aProxy, ICmAcceptor* aAcceptor, ICmConnector* aConnector) {
  if (!aAcceptor && !aConnector) return;
  auto* ev = new (std::nothrow) CEventReleaseActual(aAcceptor, aConnector);
  if (!ev) return;  // nothing better than leaving it: it is the network thread's
  ACmThread* net = aProxy->GetNetworkThread();
  if (net && net->GetThreadId() == CCmThreadManager::GetThreadSelfId()) {
    ev->OnEventFire();
    ev->OnDestorySelf();
    return;
  }
  Post(net, ev);
}

}  // namespace

void CmSetProxyConnectionFactory(const CmProxyConnectionFactory& aFactory) {
  g_pCreateClient.store(aFactory.create_client);
  g_pCreateServer.store(aFactory.create_server);
}

CmProxyConnectionFactory CmGetProxyConnectionFactory() { return {g_pCreateClient.load(), g_pCreateServer.load()}; }

// ------------------------------------------------------------ the indication

// Carries one indication to the user thread.
template <class ProxyType>
class CEventOnConnectIndication : public ICmEvent {
 public:
  CEventOnConnectIndication(ProxyType* aOwner, CmResult aReason, CCmTransportThreadProxy* aTransport)
      : m_pOwner(aOwner), m_lReason(aReason), m_pTransport(aTransport) {
    m_pOwner->AddReference();
    if (m_pTransport) m_pTransport->AddReference();
  }
  ~CEventOnConnectIndication() override {
    if (m_pTransport) m_pTransport->ReleaseReference();
    m_pOwner->ReleaseReference();
  }
  CmResult OnEventFire() override {
    CM_INFO_TRACE("get OnConnectIndication Event"
                  << " this=" << P(this));
    // Tested at firing, not at posting: the user may stop the proxy while the event is queued.
    // Closing the transport then keeps a connection nobody will be told about from staying open.
    if (m_pOwner->IsFlagStopped()) {
      CM_WARNING_TRACE(
          "CCmAcceptorConnectorSinkThreadProxyT::CEventOnConnectIndication::OnEventFire, stopped. "
          "m_pOwnerThreadProxy="
          << P(m_pOwner) << " this=" << P(this));
      if (m_pTransport) m_pTransport->Disconnect(CM_ERROR_NOT_INITIALIZED);
      return CM_OK;
    }
    // Read before SetStopFlag, because the connector's version clears the sink. The call goes to
    // ProxyType's own SetStopFlag: it ends a connector's single attempt, and for a listener it is
    // empty, so later connections are still indicated.
    ICmAcceptorConnectorSink* sink = m_pOwner->GetUserSink();
    // Set before the callback, so that a sink calling AsycConnect from inside it starts a new
    // attempt whose sink and start flag are not wiped afterwards.
    m_pOwner->SetStopFlag();
    if (!sink) return CM_ERROR_NULL_POINTER;
    sink->OnConnectIndication(m_lReason, m_pTransport, m_pOwner);
    return CM_OK;
  }

 private:
  ProxyType* m_pOwner;
  CmResult m_lReason;
  CCmTransportThreadProxy* m_pTransport;
};

// Runs inside the real object's callback. A successful transport is wrapped and opened with the
// wrapper as its sink before the event is posted, so data arriving early has a receiver. An
// incoming failure skips all that and is posted with a null transport.
template <class ProxyType>
void CCmAcceptorConnectorSinkThreadProxyT<ProxyType>::OnConnectIndication(CmResult aReason, ICmTransport* aTrpt,
                                                                          ICmAcceptorConnectorId* aRequestId) {
  ProxyType* owner = m_pThreadProxy;
  CCmTransportThreadProxy* proxy = nullptr;
  CmResult reason = aReason;
  if (reason == CM_OK) {
    proxy = new (std::nothrow) CCmTransportThreadProxy(aTrpt, owner->GetNetworkThread(), owner->GetUserThread(),
                                                       static_cast<uint32_t>(owner->GetConnectionType()));
    if (!proxy) {
      reason = CM_ERROR_OUT_OF_MEMORY;
    } else {
      proxy->AddReference();
      const CmResult rv = aTrpt ? aTrpt->OpenWithSink(proxy) : CM_ERROR_NULL_POINTER;
      if (CM_FAILED(rv)) {
        proxy->ReleaseReference();
        proxy = nullptr;
        reason = rv;
      }
    }
    if (reason != CM_OK) {
      if (aTrpt) aTrpt->Disconnect(reason);
      // A listener just loses this one connection and goes on, whereas a connector must answer its
      // caller, so it falls through and posts the reason without a transport.
      if (!owner->IsConnector()) {
        CM_WARNING_TRACE("CCmAcceptorConnectorSinkThreadProxyT::OnConnectIndication, It's acceptor, don't callback."
                         << " this=" << P(this));
        return;
      }
    }
  }
  CM_INFO_TRACE("CCmAcceptorConnectorSinkThreadProxyT::OnConnectIndication aReason="
                << reason << " aTrpt=" << P(aTrpt) << " aRequestId=" << P(aRequestId)
                << " m_pThreadProxy=" << P(owner) << " this=" << P(this));
  auto* ev = new (std::nothrow) CEventOnConnectIndication<ProxyType>(owner, reason, proxy);
  if (proxy) proxy->ReleaseReference();  // the event holds it now
  if (!ev) return;
  Post(owner->GetUserThread(), ev);
  CM_INFO_TRACE("send the OnConnectIndication event to main thread"
                << " this=" << P(this));
}

// The member template is defined in this source file, so the two proxy types need it instantiated
// here for other sources to link against it.
template class CCmAcceptorConnectorSinkThreadProxyT<CCmAcceptorThreadProxy>;
template class CCmAcceptorConnectorSinkThreadProxyT<CCmConnectorThreadProxy>;

// -------------------------------------------------------------- the base

CCmThreadProxyBase::CCmThreadProxyBase(unsigned long aType, ACmThread* aNetwork, ACmThread* aUser)
    : m_pThreadUser(ThreadOrDefault(aUser, CCmThreadManager::TT_CURRENT)),
      m_pThreadNetwork(ThreadOrDefault(aNetwork, CCmThreadManager::TT_NETWORK)),
      m_dwType(aType) {}

bool CCmThreadProxyBase::OnUserThread() const {
  return m_pThreadUser && m_pThreadUser->GetThreadId() == CCmThreadManager::GetThreadSelfId();
}

bool CCmThreadProxyBase::OnNetworkThread() const {
  return m_pThreadNetwork && m_pThreadNetwork->GetThreadId() == CCmThreadManager::GetThreadSelfId();
}

CmResult CCmThreadProxyBase::PostToUser(ICmEvent* aEvent) { return Post(m_pThreadUser, aEvent); }
CmResult CCmThreadProxyBase::PostToNetwork(ICmEvent* aEvent) { return Post(m_pThreadNetwork, aEvent); }

// Deletion: on the user thread by an event, so that a release inside a
// callback does not delete the proxy under it; elsewhere at once.
// True: the caller deletes the proxy now.
template <class ProxyType>
bool ProxyReferenceDestory(ProxyType* aProxy, CCmMutexThread& aMutex, int& aRequests, bool aOnUser) {
  // The count is at 0, but an earlier deletion event may still be queued. Deleting now would leave
  // that event with a dangling pointer, so the caller deletes only when no request is outstanding.
  if (!aOnUser) {
    aMutex.Lock();
    const bool now = aRequests == 0;  // else the event in flight deletes it
    aMutex.UnLock();
    return now;
  }
  aMutex.Lock();
  ++aRequests;
  aMutex.UnLock();
  auto* ev = new (std::nothrow) CCmEventDeleteRefT<ProxyType>(aProxy);
  if (!ev) {
    // Without an event the same check runs directly, which takes back the request counted above
    // and deletes the proxy if nothing else holds it. False is returned since the caller must not
    // delete it again.
    ProxyType::OnDeleteEventFired(aProxy);
    return false;
  }
  ev->Launch(aProxy->GetUserThread());
  return false;
}

// ---------------------------------------------------- the listener proxy

class CEventStartListen : public ICmEvent {
 public:
  CEventStartListen(CCmAcceptorThreadProxy* aProxy, const CCmInetAddr& aAddr, int aTraceInterval)
      : m_pProxy(aProxy), m_addr(aAddr), m_nTraceInterval(aTraceInterval) {
    m_pProxy->AddReference();
  }
  ~CEventStartListen() override { m_pProxy->ReleaseReference(); }
  CmResult OnEventFire() override {
    CCmAcceptorThreadProxy* p = m_pProxy;
    if (p->m_pAcceptorActual) {
      p->m_pAcceptorActual->ReleaseReference();
      p->m_pAcceptorActual = nullptr;
    }
    CmResult rv = CreateServer(p->GetConnectionType() & ~kForceProxy, p->m_pAcceptorActual);
    if (CM_FAILED(rv)) {
      CM_ERROR_TRACE("CEventStartListen::OnEventFire, can't create acceptor in the network thread. rv="
                     << rv << " this=" << P(this));
      return rv;
    }
    // Sizes go in before StartListen, because the TCP listener applies them only while it sets up
    // its socket. 0 leaves the system's size.
    uint32_t rcv = p->m_dwRcvBufLen;
    uint32_t snd = p->m_dwSndBufLen;
    p->m_pAcceptorActual->SetOption(CM_OPT_TRANSPORT_RECV_BUFFER, &rcv);
    p->m_pAcceptorActual->SetOption(CM_OPT_TRANSPORT_SEND_BUFFER, &snd);
    rv = p->m_pAcceptorActual->StartListen(p, m_addr, m_nTraceInterval);
    if (CM_FAILED(rv)) {
      p->m_pAcceptorActual->ReleaseReference();
      p->m_pAcceptorActual = nullptr;
    }
    return rv;
  }

 private:
  CCmAcceptorThreadProxy* m_pProxy;
  CCmInetAddr m_addr;
  int m_nTraceInterval;
};

class CEventStopListen : public ICmEvent {
 public:
  CEventStopListen(CCmAcceptorThreadProxy* aProxy, CmResult aReason) : m_pProxy(aProxy), m_lReason(aReason) {
    m_pProxy->AddReference();
  }
  ~CEventStopListen() override { m_pProxy->ReleaseReference(); }
  CmResult OnEventFire() override {
    ICmAcceptor* real = m_pProxy->m_pAcceptorActual;
    if (!real) return CM_ERROR_NULL_POINTER;
    // Taken out of the proxy before it is stopped, so the proxy no longer refers to it while
    // StopListen runs, and its destructor will not stop it a second time.
    m_pProxy->m_pAcceptorActual = nullptr;
    const CmResult rv = real->StopListen(m_lReason);
    real->ReleaseReference();
    return rv;
  }

 private:
  CCmAcceptorThreadProxy* m_pProxy;
  CmResult m_lReason;
};

CCmAcceptorThreadProxy::CCmAcceptorThreadProxy(unsigned long aType, ACmThread* aNetworkThread, ACmThread* aUserThread)
    : CCmAcceptorConnectorSinkThreadProxyT<CCmAcceptorThreadProxy>(this),
      CCmThreadProxyBase(aType, aNetworkThread, aUserThread) {}

CCmAcceptorThreadProxy::~CCmAcceptorThreadProxy() {
  // No start or stop event can still be pending, since each of them holds a reference. Whatever
  // listener is left is handed over to the network thread.
  ICmAcceptor* real = m_pAcceptorActual;
  m_pAcceptorActual = nullptr;
  ReleaseActualOnNetwork(this, real, nullptr);
}

void CCmAcceptorThreadProxy::OnReferenceDestory() {
  if (ProxyReferenceDestory(this, m_DeleteMutex, m_nDeleteRequests, OnUserThread())) delete this;
}

void CCmAcceptorThreadProxy::OnDeleteEventFired(CCmAcceptorThreadProxy* aProxy) {
  // Only the last outstanding request may delete, and only if nobody took a new reference. Say the
  // count drops to 0, a callback adds a reference and releases it again: two requests are queued,
  // the first event leaves 1 and does nothing, the second reaches 0 with a count of 0 and deletes.
  aProxy->m_DeleteMutex.Lock();
  const bool last = --aProxy->m_nDeleteRequests == 0 && aProxy->GetReference() == 0;
  // Unlocked before the delete, since the mutex is a member of the proxy.
  aProxy->m_DeleteMutex.UnLock();
  if (last) delete aProxy;
}

CmResult CCmAcceptorThreadProxy::StartListen(ICmAcceptorConnectorSink* aSink, const CCmInetAddr& aAddrListen,
                                             int aTraceInterval) {
  if (!IsFlagStopped()) {
    CM_ERROR_TRACE(__FILE__ << ":" << __LINE__ << " Assert failed: CCmStopFlag::IsFlagStopped()");
    return CM_ERROR_ALREADY_INITIALIZED;
  }
  CM_INFO_TRACE("CCmAcceptorThreadProxy::StartListen, aSink=" << P(aSink) << " addr=" << aAddrListen.GetIpDisplayName()
                                                              << " port=" << aAddrListen.GetPort() << " this=" << P(this));
  CM_ASSERTE_RETURN(aSink, CM_ERROR_INVALID_ARG);
  ResetSink(aSink);
  CmResult rv = CM_ERROR_OUT_OF_MEMORY;
  auto* ev = new (std::nothrow) CEventStartListen(this, aAddrListen, aTraceInterval);
  ICmEventQueue* queue = m_pThreadNetwork ? m_pThreadNetwork->GetEventQueue() : nullptr;
  if (ev && !queue) {
    ev->OnDestorySelf();
    rv = CM_ERROR_NULL_POINTER;
  } else if (ev) {
    // SendEvent, not a post: the caller needs the bind or listen result, and the proxy counts as
    // started only on CM_OK.
    rv = queue->SendEvent(ev);
  }
  if (rv == CM_OK) {
    SetStartFlag();
    return CM_OK;
  }
  CM_WARNING_TRACE("CCmAcceptorThreadProxy::StartListen, SendEvent() failed."
                   << " this=" << P(this));
  // The start flag was not set, so with the sink cleared the proxy is as before the call and
  // StartListen may be tried again.
  ResetSink(nullptr);
  return rv;
}

CmResult CCmAcceptorThreadProxy::StopListen(CmResult aReason) {
  if (IsFlagStopped()) return CM_OK;
  // The base's version must be named: this class hides SetStopFlag with an empty one, which would
  // leave the proxy started. From here on, indications already queued close their transports
  // instead of reaching the sink.
  CCmStopFlag::SetStopFlag();
  ResetSink(nullptr);
  auto* ev = new (std::nothrow) CEventStopListen(this, aReason);
  if (!ev) return CM_ERROR_OUT_OF_MEMORY;
  return PostToNetwork(ev);
}

CmResult CCmAcceptorThreadProxy::SetOption(uint32_t aCommand, void* aArg) {
  CM_INFO_TRACE("CCmAcceptorThreadProxy::SetOption aCommand = " << aCommand << " aArg = " << aArg
                                                               << " this=" << P(this));
  CM_ASSERTE_RETURN(aArg, CM_ERROR_FAILURE);
  // Only remembered here. The next start event copies the value to the real listener, so a change
  // while listening has no effect on the open socket.
  if (aCommand == CM_OPT_TRANSPORT_RECV_BUFFER) {
    m_dwRcvBufLen = *static_cast<const uint32_t*>(aArg);
    return CM_OK;
  }
  if (aCommand == CM_OPT_TRANSPORT_SEND_BUFFER) {
    m_dwSndBufLen = *static_cast<const uint32_t*>(aArg);
    return CM_OK;
  }
  CM_ERROR_TRACE(__FILE__ << ":" << __LINE__ << " Assert failed: 0");
  return CM_ERROR_FAILURE;
}

CmResult CCmAcceptorThreadProxy::GetOption(uint32_t aCommand, void* aArg) {
  CM_INFO_TRACE("CCmAcceptorThreadProxy::GetOption aCommand = " << aCommand << " aArg = " << aArg
                                                               << " this=" << P(this));
  CM_ASSERTE_RETURN(aArg, CM_ERROR_FAILURE);
  if (aCommand == CM_OPT_TRANSPORT_RECV_BUFFER) {
    *static_cast<uint32_t*>(aArg) = m_dwRcvBufLen;
    return CM_OK;
  }
  if (aCommand == CM_OPT_TRANSPORT_SEND_BUFFER) {
    *static_cast<uint32_t*>(aArg) = m_dwSndBufLen;
    return CM_OK;
  }
  CM_ERROR_TRACE(__FILE__ << ":" << __LINE__ << " Assert failed: 0");
  return CM_ERROR_FAILURE;
}

// --------------------------------------------------- the connector proxy

class CEventAsycConnect : public ICmEvent {
 public:
  // Posted rather than sent, so the caller's timeout and local address may be gone when it fires;
  // both are copied. The pointers lead to those copies, or stay null to keep an omitted argument
  // distinct from a zero one.
  CEventAsycConnect(CCmConnectorThreadProxy* aProxy, const CCmInetAddr& aPeer, CCmTimeValue* aTimeout,
                    CCmInetAddr* aLocal)
      : m_pProxy(aProxy),
        m_addrPeer(aPeer),
        m_tvTimeout(aTimeout ? *aTimeout : CCmTimeValue()),
        m_pTimeout(aTimeout ? &m_tvTimeout : nullptr),
        m_addrLocal(aLocal ? *aLocal : CCmInetAddr()),
        m_pLocal(aLocal ? &m_addrLocal : nullptr) {
    m_pProxy->AddReference();
  }
  ~CEventAsycConnect() override { m_pProxy->ReleaseReference(); }
  CmResult OnEventFire() override {
    CCmConnectorThreadProxy* p = m_pProxy;
    // This may be the connector of a finished attempt, which stays with the proxy after its
    // indication until the next connect or the destructor.
    if (p->m_pConnectorActual) {
      p->m_pConnectorActual->ReleaseReference();
      p->m_pConnectorActual = nullptr;
    }
    const CmResult rv = CreateClient(p->GetConnectionType() & ~kForceProxy, p->m_pConnectorActual);
    if (CM_FAILED(rv) || !p->m_pConnectorActual) {
      CM_ERROR_TRACE("CEventAsycConnect::OnEventFire, can't create connector in the network thread. rv="
                     << rv << " this=" << P(this));
      // The user hears of it as of any failed connect.
      p->IndicateFailure(CM_FAILED(rv) ? rv : CM_ERROR_NULL_POINTER);
      return CM_FAILED(rv) ? rv : CM_ERROR_NULL_POINTER;
    }
    // Success or failure of the attempt comes later through OnConnectIndication; the CM_OK below
    // only says that it was begun.
    p->m_pConnectorActual->AsycConnect(p, m_addrPeer, m_pTimeout, m_pLocal);
    return CM_OK;
  }

 private:
  CCmConnectorThreadProxy* m_pProxy;
  CCmInetAddr m_addrPeer;
  CCmTimeValue m_tvTimeout;
  CCmTimeValue* m_pTimeout;
  CCmInetAddr m_addrLocal;
  CCmInetAddr* m_pLocal;
};

class CEventCancelConnect : public ICmEvent {
 public:
  CEventCancelConnect(CCmConnectorThreadProxy* aProxy, CmResult aReason) : m_pProxy(aProxy), m_lReason(aReason) {
    m_pProxy->AddReference();
  }
  ~CEventCancelConnect() override { m_pProxy->ReleaseReference(); }
  CmResult OnEventFire() override {
    ICmConnector* real = m_pProxy->m_pConnectorActual;
    if (!real) return CM_ERROR_NULL_POINTER;
    m_pProxy->m_pConnectorActual = nullptr;
    real->CancelConnect(m_lReason);
    real->ReleaseReference();
    return CM_OK;
  }

 private:
  CCmConnectorThreadProxy* m_pProxy;
  CmResult m_lReason;
};

CCmConnectorThreadProxy::CCmConnectorThreadProxy(unsigned long aType, ACmThread* aNetworkThread,
                                                 ACmThread* aUserThread)
    : CCmAcceptorConnectorSinkThreadProxyT<CCmConnectorThreadProxy>(this),
      CCmThreadProxyBase(aType, aNetworkThread, aUserThread) {
  CM_INFO_TRACE("CCmConnectorThreadProxy::CCmConnectorThreadProxy"
                << " this=" << P(this));
}

CCmConnectorThreadProxy::~CCmConnectorThreadProxy() {
  CM_INFO_TRACE("CCmConnectorThreadProxy::~CCmConnectorThreadProxy"
                << " this=" << P(this));
  // Needed even after a good connect: CancelConnect returns early once the indication has fired,
  // so the finished connector is still held here.
  ICmConnector* real = m_pConnectorActual;
  m_pConnectorActual = nullptr;
  ReleaseActualOnNetwork(this, nullptr, real);
}

void CCmConnectorThreadProxy::OnReferenceDestory() {
  if (!OnUserThread()) {
    CM_INFO_TRACE("CCmConnectorThreadProxy::OnReferenceDestory"
                  << " this=" << P(this));
  }
  if (ProxyReferenceDestory(this, m_DeleteMutex, m_nDeleteRequests, OnUserThread())) delete this;
}

void CCmConnectorThreadProxy::OnDeleteEventFired(CCmConnectorThreadProxy* aProxy) {
  aProxy->m_DeleteMutex.Lock();
  const bool last = --aProxy->m_nDeleteRequests == 0 && aProxy->GetReference() == 0;
  aProxy->m_DeleteMutex.UnLock();
  if (last) delete aProxy;
}

// Goes through the queue even when called on the user thread, so the sink is not called from
// inside AsycConnect. A proxy cancelled before the event fires stays silent.
void CCmConnectorThreadProxy::IndicateFailure(CmResult aReason) {
  auto* ev = new (std::nothrow) CEventOnConnectIndication<CCmConnectorThreadProxy>(this, aReason, nullptr);
  if (ev) PostToUser(ev);
}

void CCmConnectorThreadProxy::AsycConnect(ICmAcceptorConnectorSink* aSink, const CCmInetAddr& aAddrPeer,
                                          CCmTimeValue* aTimeout, CCmInetAddr* aAddrLocal) {
  CM_INFO_TRACE("CCmConnectorThreadProxy::AsycConnect, aSink="
                << P(aSink) << " host=" << aAddrPeer.GetHostName() << " addr=" << aAddrPeer.GetIpDisplayName()
                << " port=" << aAddrPeer.GetPort() << " sec=" << (aTimeout ? aTimeout->GetSec() : -1)
                << " usec=" << (aTimeout ? aTimeout->GetUsec() : -1) << " this=" << P(this));
  ResetSink(aSink);
  // Started from here on, so that the failure below reaches the sink.
  SetStartFlag();
  auto* ev = new (std::nothrow) CEventAsycConnect(this, aAddrPeer, aTimeout, aAddrLocal);
  if (!ev) {
    IndicateFailure(CM_ERROR_OUT_OF_MEMORY);
    return;
  }
  ICmEventQueue* queue = m_pThreadNetwork ? m_pThreadNetwork->GetEventQueue() : nullptr;
  if (!queue) {
    ev->OnDestorySelf();
    IndicateFailure(CM_ERROR_NULL_POINTER);
    return;
  }
  CM_INFO_TRACE("CCmConnectorThreadProxy::AsycConnect, pEventQueue: " << P(queue) << " this=" << P(this));
  const CmResult rv = queue->PostEvent(ev, ICmEventQueue::EPRIORITY_NORMAL);
  if (CM_FAILED(rv)) IndicateFailure(rv);
}

void CCmConnectorThreadProxy::CancelConnect(CmResult aReason) {
  if (IsFlagStopped()) return;
  // This class's own version, which clears the sink as well. An indication already in the queue
  // then finds the proxy stopped, and a connection that has just been made is closed instead of
  // delivered.
  SetStopFlag();
  CM_INFO_TRACE("CCmConnectorThreadProxy::CancelConnect,ref = " << GetReference() << ", Reason = " << aReason
                                                               << " this=" << P(this));
  auto* ev = new (std::nothrow) CEventCancelConnect(this, aReason);
  if (ev) PostToNetwork(ev);
}
