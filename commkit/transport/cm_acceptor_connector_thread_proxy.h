// Listener and connector proxies for callers off the network thread.
//
// Listeners and connectors belong to the network thread. A caller on
// another library thread (the user thread) gets a proxy: it makes the real
// listener or connector on the network thread when started, carries each
// call there as an event, and carries every connect indication back to the
// user thread, the transport wrapped in a CCmTransportThreadProxy whose
// callbacks run on the user thread too. The user's sink sees every callback
// on its own thread.
//
// A connector proxy indicates once per AsycConnect, a failure included:
// a missing event (10007), a network thread without a queue (10005) and a
// real connector that cannot be made (its creation result) reach the sink
// as an indication without transport. A listener proxy indicates every
// accepted connection. An indication that arrives after the user stopped
// the proxy is dropped and its transport closed (10002).
//
// Threads: every public call and the user's sink on the user thread; the
// real object and the sink face on the network thread. The stop flag and
// the user's sink are the user thread's. The real object is stopped and
// released on the network thread, also when the proxy goes while it holds
// one. The count is atomic; the last release on the user thread defers the
// deletion to an event on it (so a sink may release inside its callback),
// on another thread it deletes at once.
#ifndef COMMKIT_TRANSPORT_CM_ACCEPTOR_CONNECTOR_THREAD_PROXY_H_
#define COMMKIT_TRANSPORT_CM_ACCEPTOR_CONNECTOR_THREAD_PROXY_H_

#include <cstdint>

#include "commkit/core/cm_interfaces.h"
#include "commkit/core/cm_mutex.h"
#include "commkit/core/cm_reference_control.h"
#include "commkit/core/cm_thread.h"
#include "commkit/core/cm_thread_flags.h"
#include "commkit/core/cm_time_value.h"
#include "commkit/transport/cm_inet_addr.h"

// How the proxies make the real objects on the network thread: the
// connection manager, which lives above this layer, installs itself when
// the library loads. Without it the creations answer 10006.
struct CmProxyConnectionFactory {
  CmResult (*create_client)(unsigned long aType, ICmConnector*& aOut);
  CmResult (*create_server)(unsigned long aType, ICmAcceptor*& aOut);
};
CM_EXPORT void CmSetProxyConnectionFactory(const CmProxyConnectionFactory& aFactory);
// The factory installed now (both null before the manager installs itself);
// also used by the detection connector. Tests save it, put their own in
// place and restore it.
CM_EXPORT CmProxyConnectionFactory CmGetProxyConnectionFactory();

// The sink the real listener or connector calls, on the network thread.
template <class ProxyType>
class CCmAcceptorConnectorSinkThreadProxyT : public ICmAcceptorConnectorSink {
 public:
  explicit CCmAcceptorConnectorSinkThreadProxyT(ProxyType* aOwner) : m_pThreadProxy(aOwner) {}
  // User thread.
  void ResetSink(ICmAcceptorConnectorSink* aSink) { m_pSink = aSink; }
  ICmAcceptorConnectorSink* GetUserSink() const { return m_pSink; }
  // Network thread: wraps the transport and posts the indication.
  void OnConnectIndication(CmResult aReason, ICmTransport* aTrpt, ICmAcceptorConnectorId* aRequestId) override;

 protected:
  ICmAcceptorConnectorSink* m_pSink = nullptr;  // user thread; not referenced
  ProxyType* m_pThreadProxy;
};

// Shared by both proxies: threads, type, the real object, the deferred
// deletion.
class CM_EXPORT CCmThreadProxyBase : public CCmStopFlag {
 public:
  ACmThread* GetNetworkThread() const { return m_pThreadNetwork; }
  ACmThread* GetUserThread() const { return m_pThreadUser; }
  unsigned long GetConnectionType() const { return m_dwType; }

 protected:
  CCmThreadProxyBase(unsigned long aType, ACmThread* aNetwork, ACmThread* aUser);
  virtual ~CCmThreadProxyBase() = default;
  bool OnUserThread() const;
  bool OnNetworkThread() const;
  // Posts to the user thread; the event is consumed whatever the result.
  CmResult PostToUser(ICmEvent* aEvent);
  CmResult PostToNetwork(ICmEvent* aEvent);

  ACmThread* m_pThreadUser;
  ACmThread* m_pThreadNetwork;
  unsigned long m_dwType;
  // Deletion requests in flight (events not yet fired); the proxy goes when
  // the last one finds the count at 0.
  CCmMutexThread m_DeleteMutex;
  int m_nDeleteRequests = 0;  // guarded by m_DeleteMutex
};

class CM_EXPORT CCmAcceptorThreadProxy : public ICmAcceptor,
                                         public CCmReferenceControlT<CCmMutexThread>,
                                         public CCmAcceptorConnectorSinkThreadProxyT<CCmAcceptorThreadProxy>,
                                         public CCmThreadProxyBase {
 public:
  // Null threads: the network thread, the calling thread.
  CCmAcceptorThreadProxy(unsigned long aType, ACmThread* aNetworkThread, ACmThread* aUserThread);

  uint32_t AddReference() override { return CCmReferenceControlT<CCmMutexThread>::AddReference(); }
  uint32_t ReleaseReference() override { return CCmReferenceControlT<CCmMutexThread>::ReleaseReference(); }
  int IsConnector() override { return 0; }

  // Waits for the network thread: the real listener's result (10003
  // started already, 10008 no sink).
  CmResult StartListen(ICmAcceptorConnectorSink* aSink, const CCmInetAddr& aAddrListen, int aTraceInterval = 0) override;
  // 0 when stopped already; else posts the stop.
  CmResult StopListen(CmResult aReason) override;
  // 109 and 110 only: the buffer sizes handed to the real listener when it
  // starts.
  CmResult SetOption(uint32_t aCommand, void* aArg) override;
  CmResult GetOption(uint32_t aCommand, void* aArg) override;

  ICmAcceptor* GetActualAcceptorConnectorId() const { return m_pAcceptorActual; }
  // Every accepted connection is indicated: an indication stops nothing.
  void SetStopFlag() {}

  static void OnDeleteEventFired(CCmAcceptorThreadProxy* aProxy);

 protected:
  ~CCmAcceptorThreadProxy() override;
  void OnReferenceDestory() override;

 private:
  friend class CEventStartListen;
  friend class CEventStopListen;
  ICmAcceptor* m_pAcceptorActual = nullptr;  // network thread; one reference
  // Handed to the real acceptor; 0: the system's.
  uint32_t m_dwRcvBufLen = 0;
  uint32_t m_dwSndBufLen = 0;
};

class CM_EXPORT CCmConnectorThreadProxy : public ICmConnector,
                                          public CCmAcceptorConnectorSinkThreadProxyT<CCmConnectorThreadProxy>,
                                          public CCmReferenceControlT<CCmMutexThread>,
                                          public CCmThreadProxyBase {
 public:
  CCmConnectorThreadProxy(unsigned long aType, ACmThread* aNetworkThread, ACmThread* aUserThread);

  uint32_t AddReference() override { return CCmReferenceControlT<CCmMutexThread>::AddReference(); }
  uint32_t ReleaseReference() override { return CCmReferenceControlT<CCmMutexThread>::ReleaseReference(); }
  int IsConnector() override { return 1; }

  void AsycConnect(ICmAcceptorConnectorSink* aSink, const CCmInetAddr& aAddrPeer, CCmTimeValue* aTimeout = nullptr,
                   CCmInetAddr* aAddrLocal = nullptr) override;
  // Nothing when stopped (the indication was delivered, or never asked).
  void CancelConnect(CmResult aReason) override;

  ICmConnector* GetActualAcceptorConnectorId() const { return m_pConnectorActual; }
  // The indication is the last: clears the sink and stops.
  void SetStopFlag() {
    ResetSink(nullptr);
    CCmStopFlag::SetStopFlag();
  }

  static void OnDeleteEventFired(CCmConnectorThreadProxy* aProxy);

 protected:
  ~CCmConnectorThreadProxy() override;
  void OnReferenceDestory() override;

 private:
  friend class CEventAsycConnect;
  friend class CEventCancelConnect;
  // Posts a failure indication to the user thread.
  void IndicateFailure(CmResult aReason);
  ICmConnector* m_pConnectorActual = nullptr;  // network thread; one reference
};

#endif  // COMMKIT_TRANSPORT_CM_ACCEPTOR_CONNECTOR_THREAD_PROXY_H_
