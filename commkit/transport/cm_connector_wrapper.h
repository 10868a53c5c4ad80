// CCmConnectorWrapper: the connector driver behind every plain outbound
// connection. It owns a pair of inner connectors of one kind (IPv4 and
// IPv6), connects a numeric peer on the member of its family (a host text
// that is a numeric address counts as one: no look-up, no second family) or
// races the two families for a host name in the order of the network
// priority (the second family 200 ms after the first), applies the caller's time-out and
// reports exactly one outcome to the sink: reason 0 with the transport, or a
// reason without one (20001, 20005, 20006, 20007, 20013, 20025, ...). The
// outcome never arrives from inside AsycConnect.
//
// Thread rules: created, used and released on the network thread only (other
// threads go through the cross-thread connector proxy); every callback
// arrives there; no locks. The sink is not referenced: its owner cancels or
// releases the driver before the sink goes away. A release of the last
// reference inside a callback defers the deletion to a zero timer.
#ifndef COMMKIT_TRANSPORT_CM_CONNECTOR_WRAPPER_H_
#define COMMKIT_TRANSPORT_CM_CONNECTOR_WRAPPER_H_

#include <cstdint>
#include <list>
#include <utility>

#include "commkit/core/cm_interfaces.h"
#include "commkit/core/cm_string.h"
#include "commkit/core/cm_time_value.h"
#include "commkit/core/cm_timer_wrapper.h"
#include "commkit/transport/cm_connector_internal.h"
#include "commkit/transport/cm_inet_addr.h"

class CM_EXPORT CCmConnectorWrapper : public ICmConnector,
                                      public ICmTimerHandler,
                                      public CCmReferenceControlTimerDeleteT<CCmMutexNullSingleThread>,
                                      public CCmTimerWrapperIDSink,
                                      public ICmObserver {
 public:
  // Connection-type bits.
  enum : uint32_t {
    TYPE_TCP = 0x1,
    TYPE_UDP = 0x2,
    TYPE_SSL_DIRECT = 0x4,
    TYPE_SSL_PROXY = 0x8,
    TYPE_PROXY = 0x20,
    TYPE_SEND_USER_DATA = 0x100,
    TYPE_PROXY_ROAD_MASK = 0x80a8,
  };

  CCmConnectorWrapper();
  ~CCmConnectorWrapper() override;

  uint32_t AddReference() override;
  uint32_t ReleaseReference() override;
  int IsConnector() override { return 1; }

  // Makes the inner pair for the type: 1, 2, 4, 0x101 and 0x104 go direct;
  // 8, 12, 0x20, 0x108, 0x8000 and 0x8100 take the proxy road, where the
  // IPv4 member alone does the whole job (TLS through a proxy, the proxy
  // connector, plain TCP). 0; 10003 already made; 10002 no network
  // reactor; 10008 unknown type; 10007 out of memory.
  long Init(unsigned long aType);
  void AsycConnect(ICmAcceptorConnectorSink* aSink, const CCmInetAddr& aAddrPeer, CCmTimeValue* aTimeout = nullptr,
                   CCmInetAddr* aAddrLocal = nullptr) override;
  // Stops everything; the sink hears nothing more.
  void CancelConnect(CmResult aReason) override;
  // From the inner connectors: 0 consumed or ignored, -1 after a failure,
  // 10005 without a sink.
  int OnConnectIndication(long aReason, ICmTransport* aTrpt, ACmConnectorInternal* aId, int aSkipNetworkCheck);
  // Wraps an open socket handle (type 1 TCP, type 2 UDP connected to the
  // peer) into a transport with one reference for the caller. 0; 10003 after
  // Init; 10002 no reactor; 10008 other types; -1 failure.
  long Attach(unsigned long aType, void* aHandle, const CCmInetAddr& aAddrPeer, ICmTransport*& aTransport);

  // The time-out (argument 20006) and the deferred reports.
  void OnTimeout(const CCmTimeValue& aCurTime, void* aArg) override;
  // The start of the second address family.
  void OnTimer(CCmTimerWrapperID* aId) override;
  // A look-up finished.
  void OnObserve(const char* aTopic, void* aData) override;

  // Test seam: the members of the pair.
  ACmConnectorInternal* GetConnector4() const { return m_pConnector; }
  ACmConnectorInternal* GetConnector6() const { return m_pConnector6; }

 protected:
  void Close_i(long aReason);
  int start_connect(CCmInetAddr& aTarget);
  int do_connect(CCmInetAddr& aTarget);

 private:
  // Deferred reports run on their own timer handler, so that they never
  // replace a pending time-out in the timer queue.
  struct CDeferredReport : ICmTimerHandler {
    explicit CDeferredReport(CCmConnectorWrapper* aOwner) : m_pOwner(aOwner) {}
    void OnTimeout(const CCmTimeValue& aCurTime, void* aArg) override { m_pOwner->OnTimeout(aCurTime, aArg); }
    CCmConnectorWrapper* m_pOwner;
  };

  void ScheduleReport(long aReason);
  // A family's attempt failed before it could start: it counts, and when it
  // was the last one the sink hears aReason (deferred).
  void AttemptFailedAtStart(long aReason);
  // The last attempt failed: a kept UDP success of the other family wins,
  // else the sink hears aReason.
  void EndWithFailure(long aReason);
  void Report(long aReason, ICmTransport* aTrpt);
  // Reports a success (user data first for the 0x100 types).
  void Succeed(ICmTransport* aTrpt, ACmConnectorInternal* aId);
  bool IsProxyRoad() const { return (m_Type & TYPE_PROXY_ROAD_MASK) != 0; }
  // A credential dialog is up, or the destination's proxy is connected or
  // authenticating (traced).
  bool ProxyStillWorking();

  ICmReactor* m_pReactor = nullptr;
  ICmAcceptorConnectorSink* m_pSink = nullptr;
  ACmConnectorInternal* m_pConnector = nullptr;
  uint32_t m_Type = 0;
  CCmInetAddr m_AddrPeer;
  int m_bClosed = 1;
  CCmInetAddr m_AddrPeer4;
  CCmInetAddr m_AddrPeer6;
  CCmInetAddr m_AddrLocal;
  int m_bResolving4 = 0;
  int m_bResolving6 = 0;
  CCmTimeValue m_tvTimeout;
  int m_bHasTimeout = 0;
  int m_bHasLocal = 0;
  ACmConnectorInternal* m_pConnector6 = nullptr;
  ACmConnectorInternal* m_pFirstStarted = nullptr;
  int m_nOutstanding = 0;
  std::list<std::pair<ACmConnectorInternal*, bool>> m_Attempts;
  int m_bTimeoutArmed = 0;
  CCmTimerWrapperID m_TimerSecond;
  int m_bFallbackUsed = 0;
  CCmString m_strHostName;
  CDeferredReport m_DeferredReport{this};
  // A UDP success of the family the resolver does not prefer, kept while
  // the other attempt may still succeed.
  ICmTransport* m_pUdpSpare = nullptr;
  ACmConnectorInternal* m_pUdpSpareId = nullptr;
};

#endif  // COMMKIT_TRANSPORT_CM_CONNECTOR_WRAPPER_H_
