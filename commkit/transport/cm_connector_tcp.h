// CCmConnectorTcpT: one non-blocking TCP connection to one address, handed
// as a new, unopened transport to the upper object (the connector driver,
// the TLS connector, ...) through its OnConnectIndication: reason 0 with the
// transport, 20001 when the socket failed while connecting, 20007 when the
// IPv4 look-up of a host name failed. The report always comes from the
// network thread's reactor or resolver callbacks, never from inside Connect.
//
// The connector owns its transport until the hand-over; afterwards the upper
// object does. It is reusable: after a hand-over or Close, Connect starts
// again. Network thread only; no locks.
#ifndef COMMKIT_TRANSPORT_CM_CONNECTOR_TCP_H_
#define COMMKIT_TRANSPORT_CM_CONNECTOR_TCP_H_

#include <sys/socket.h>

#include <cerrno>
#include <new>

#include "commkit/core/cm_interfaces.h"
#include "commkit/core/kvotrace.h"
#include "commkit/transport/cm_connector_internal.h"
#include "commkit/transport/cm_dns_manager.h"
#include "commkit/transport/cm_inet_addr.h"
#include "commkit/transport/cm_socket.h"

// Reports to an upper object of either shape: the connector driver's
// (reason, transport, id, skip-network-check) or the legs' (reason,
// transport, id).
template <class Upper, class Transport>
int CmReportToUpper(Upper* aUpper, long aReason, Transport* aTrpt, ACmConnectorInternal* aId) {
  if constexpr (requires { aUpper->OnConnectIndication(aReason, aTrpt, aId, 0); }) {
    return aUpper->OnConnectIndication(aReason, aTrpt, aId, 0);
  } else {
    return aUpper->OnConnectIndication(aReason, aTrpt, aId);
  }
}

template <class Upper, class TransportType, class SocketType>
class CCmConnectorTcpT : public ACmEventHandler, public ACmConnectorInternal, public ICmObserver {
 public:
  CCmConnectorTcpT(ICmReactor* aReactor, Upper& aUpper) : m_pReactor(aReactor), m_pUpper(&aUpper) {
    CM_INFO_TRACE_THIS("CCmConnectorTcpT::CCmConnectorTcpT");
  }
  CCmConnectorTcpT(const CCmConnectorTcpT&) = default;
  ~CCmConnectorTcpT() override {
    CM_INFO_TRACE_THIS("CCmConnectorTcpT::~CCmConnectorTcpT");
    Close(0);
  }

  // 0 under way (a pending look-up included), -1 failed.
  int Connect(const CCmInetAddr& aAddr, CCmInetAddr* aAddrLocal = nullptr) override {
    CM_INFO_TRACE_THIS("CCmConnectorTcpT::Connect aAddr.Host = " << aAddr.GetHostName());
    if (aAddrLocal && aAddrLocal != &m_AddrLocal) m_AddrLocal = *aAddrLocal;
    const CCmInetAddr* target = &aAddr;
    if (!aAddr.IsResolved()) {
      if (&aAddr != &m_AddrPeer) m_AddrPeer = aAddr;
      CCmDnsRecord* record = nullptr;
      const CmResult rv = CCmDnsManager::Instance()->AsyncResolve(record, m_AddrPeer.GetHostName(), this, 0, nullptr);
      if (rv == CM_ERROR_WOULD_BLOCK) {
        m_bResolving = 1;
        return 0;
      }
      if (rv != CM_OK) return -1;
      uint32_t ip = 0xffffffffu;
      if (record->GetState() == CCmDnsRecord::RSV_SUCCESS && record->begin() != record->end()) ip = *record->begin();
      record->ReleaseReference();
      m_AddrPeer.SetType(CM_AF_INET);
      m_AddrPeer.SetIpAddrBy4Bytes(ip, 1);
      m_AddrPeer.SetPort(m_AddrPeer.GetPort());
      if (m_bResolving) {
        CCmDnsManager::Instance()->CancelResolve(this);
        m_bResolving = 0;
      }
      target = &m_AddrPeer;
    }
    CM_ASSERTE_RETURN(!m_pTransport, -1);
    m_pTransport = new (std::nothrow) TransportType(m_pReactor);
    if (!m_pTransport) return -1;
    const int rv = Connect_i(m_pTransport, *target);
    if (rv == 1) return 0;
    if (rv == -1) return -1;
    CM_WARNING_TRACE_THIS("CCmConnectorTcpT::Connect, connect return 0.");
    // Completion goes through OnOutput like any other, after Connect returns.
    return m_pReactor->NotifyHandler(this, CONNECT_MASK | WRITE_MASK) == CM_OK ? 0 : -1;
  }

  int Close(long = 0) override {
    if (m_pTransport) {
      m_pReactor->RemoveHandler(this, ALL_EVENTS_MASK);
      delete m_pTransport;
      m_pTransport = nullptr;
    }
    if (m_bResolving) {
      CCmDnsManager::Instance()->CancelResolve(this);
      m_bResolving = 0;
    }
    return 0;
  }

  CM_HANDLE GetHandle() const override {
    CM_ASSERTE_RETURN(m_pTransport, CM_INVALID_HANDLE);
    return m_pTransport->GetHandle();
  }

  int OnOutput(CM_HANDLE) override {
    CM_ASSERTE_RETURN(m_pTransport, CM_ERROR_FAILURE);
    // The transport registers itself for the socket when it is opened; until
    // then nobody is: a second readiness report must not reach this
    // connector after the hand-over.
    m_pReactor->RemoveHandler(this, ALL_EVENTS_MASK);
    TransportType* transport = m_pTransport;
    m_pTransport = nullptr;
    return CmReportToUpper(m_pUpper, 0, transport, this);
  }

  int OnClose(CM_HANDLE, MASK) override {
    Close(0);
    CmReportToUpper(m_pUpper, CM_ERROR_NETWORK_SOCKET_ERROR, static_cast<TransportType*>(nullptr), this);
    return 0;
  }

  void OnObserve(const char*, void* aData) override {
    m_bResolving = 0;
    const int result = aData ? *static_cast<int*>(aData) : -1;
    if (result != 0 || Connect(m_AddrPeer, nullptr) == -1) {
      Close(0);
      CmReportToUpper(m_pUpper, CM_ERROR_NETWORK_DNS_FAILURE, static_cast<TransportType*>(nullptr), this);
    }
  }

 private:
  // 1 connecting, 0 connected at once, -1 failed.
  int Connect_i(TransportType* aTransport, const CCmInetAddr& aAddr) {
    SocketType& socket = aTransport->GetPeer();
    int rv;
    // Made non-blocking by the socket call itself where it can be: one
    // system call less per connection than a switch after it.
    bool nonBlocking = false;
    if (m_AddrLocal == CCmInetAddr::get_InetAddrAny()) {
      rv = socket.CCmSocketBase::Open(aAddr.GetType(), SOCK_STREAM | SOCK_NONBLOCK, 0, 1);
      nonBlocking = true;
    } else if (m_AddrLocal.GetType() == aAddr.GetType()) {
      rv = socket.Open(1, m_AddrLocal);
    } else {
      CmSetLastSocketError(CM_WSAEAFNOSUPPORT);
      rv = -1;
    }
    if (rv == -1) {
      CM_ERROR_TRACE_THIS("CCmConnectorTcpT::Connect_i, Open() failed! laddr="
                          << m_AddrLocal.GetIpDisplayName() << " lport=" << m_AddrLocal.GetPort()
                          << " err=" << CmGetLastSocketError());
      return -1;
    }
    if (!nonBlocking && socket.Enable(CCmIPCBase::NON_BLOCK) == -1) {
      CM_ERROR_TRACE_THIS("CCmConnectorTcpT::Connect_i, Enable(NON_BLOCK) failed! err=" << CmGetLastSocketError());
      return -1;
    }
    CM_INFO_TRACE_THIS("CCmConnectorTcpT::Connect_i, addr="
                       << aAddr.GetIpDisplayName() << " port=" << aAddr.GetPort()
                       << " laddr=" << m_AddrLocal.GetIpDisplayName() << " lport=" << m_AddrLocal.GetPort()
                       << " fd=" << socket.GetHandle());
    const CmResult reg = m_pReactor->RegisterHandler(this, CONNECT_MASK);
    if (reg != CM_OK) {
      CM_ERROR_TRACE_THIS("CCmConnectorTcpT::Connect_i, RegisterHandler failed! err=" << reg);
      return -1;
    }
    if (::connect(socket.Fd(), aAddr.GetPtr(), aAddr.GetSize()) == 0) {
      CM_INFO_TRACE_THIS("CCmConnectorTcpT::Connect_i, connect OK");
      return 0;
    }
    const int err = errno;
    CmSetLastSocketError(CmSocketErrorFromErrno(err));
    if (err == EINPROGRESS || err == EWOULDBLOCK) {
      // The ordinary outcome of a non-blocking connect: the result follows.
      CM_INFO_TRACE_THIS("CCmConnectorTcpT::Connect_i, CMEWOULDBLOCK");
      return 1;
    }
    CM_ERROR_TRACE_THIS("CCmConnectorTcpT::Connect_i, tp_connect() failed! addr="
                        << aAddr.GetIpDisplayName() << " port=" << aAddr.GetPort()
                        << " err=" << CmGetLastSocketError());
    return -1;
  }

  ICmReactor* m_pReactor;
  Upper* m_pUpper;
  TransportType* m_pTransport = nullptr;
  CCmInetAddr m_AddrPeer;
  CCmInetAddr m_AddrLocal;
  int m_bResolving = 0;
};

#endif  // COMMKIT_TRANSPORT_CM_CONNECTOR_TCP_H_
