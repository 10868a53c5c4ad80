// CCmConnectorUdpT: one connected, non-blocking datagram socket toward one
// address, handed as a new, unopened transport to the upper object on the
// next timer tick of the network thread (never from inside Connect). A
// failed IPv4 look-up of a host name reports 20007. Never registered with
// the reactor. Reusable; network thread only; no locks.
#ifndef COMMKIT_TRANSPORT_CM_CONNECTOR_UDP_H_
#define COMMKIT_TRANSPORT_CM_CONNECTOR_UDP_H_

#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <new>

#include "commkit/core/cm_interfaces.h"
#include "commkit/core/cm_time_value.h"
#include "commkit/core/kvotrace.h"
#include "commkit/transport/cm_connector_internal.h"
#include "commkit/transport/cm_connector_tcp.h"
#include "commkit/transport/cm_dns_manager.h"
#include "commkit/transport/cm_inet_addr.h"
#include "commkit/transport/cm_socket.h"

// Builds a datagram socket already tied to its peer and hands it over once the caller's stack has
// unwound. Connect resolves the name if need be, creates the transport, opens and connects its
// socket, then arms a zero-delay timer whose OnTimeout passes the transport up. A pending look-up
// leaves through OnObserve instead, which runs Connect again with the stored peer. m_pTransport is
// non-null only between creation and hand-over, and Close deletes whatever is still held. After a
// Connect that returned -1, Close has to run before the next one, because a leftover transport
// makes it fail.
template <class Upper, class TransportType, class SocketType>
class CCmConnectorUdpT : public ACmEventHandler,
                         public ACmConnectorInternal,
                         public ICmTimerHandler,
                         public ICmObserver {
 public:
  CCmConnectorUdpT(ICmReactor* aReactor, Upper& aUpper) : m_pReactor(aReactor), m_pUpper(&aUpper) {}
  CCmConnectorUdpT(const CCmConnectorUdpT&) = default;
  ~CCmConnectorUdpT() override { Close(0); }

  // 0 under way (a pending look-up included), -1 failed.
  int Connect(const CCmInetAddr& aAddr, CCmInetAddr* aAddrLocal = nullptr) override {
    // The local address is copied because a pending look-up re-enters Connect with nullptr, and
    // the stored one must still apply then.
    if (aAddrLocal && aAddrLocal != &m_AddrLocal) {
      m_AddrLocal = *aAddrLocal;
      m_bHasLocal = 1;
    }
    if (&aAddr != &m_AddrPeer) m_AddrPeer = aAddr;
    if (!m_AddrPeer.IsResolved()) {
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
      // An earlier Connect may still have a look-up pending when this one gets its answer at once.
      // Left registered, that look-up would call OnObserve and start a second connect.
      if (m_bResolving) {
        CCmDnsManager::Instance()->CancelResolve(this);
        m_bResolving = 0;
      }
    }
    CM_ASSERTE_RETURN(!m_pTransport, -1);
    m_pTransport = new (std::nothrow) TransportType(m_pReactor, m_AddrPeer);
    if (!m_pTransport) return -1;
    SocketType& socket = m_pTransport->GetPeer();
    CCmInetAddr local;
    if (m_bHasLocal) {
      local = m_AddrLocal;
    } else if (m_AddrPeer.GetType() == CM_AF_INET6) {
      // Without a local address an IPv6 peer needs an IPv6 socket, so the bind address is the
      // all-zero sockaddr_in6, which is the wildcard address with port 0.
      sockaddr_storage any6{};
      any6.ss_family = AF_INET6;
      local.SetIpAddrPortBySock(&any6, static_cast<int>(sizeof(sockaddr_in6)));
    }
    if (socket.Open(local) == -1) {
      CM_WARNING_TRACE_THIS("CCmConnectorUdpT::Connect, m_Socket.Open() failed! addr="
                            << local.GetIpDisplayName() << " port=" << local.GetPort()
                            << "err=" << CmGetLastSocketError());
      return -1;
    }
    if (socket.Enable(CCmIPCBase::NON_BLOCK) == -1) {
      CM_ERROR_TRACE_THIS("CCmConnectorUdpT::Connect_i, Enable(NON_BLOCK) failed! err=" << CmGetLastSocketError());
      return -1;
    }
    // On a datagram socket connect only fixes the peer and sends nothing, so it finishes at once
    // and there is no readiness to wait for. Success says nothing about whether the peer can be
    // reached.
    if (::connect(socket.Fd(), m_AddrPeer.GetPtr(), m_AddrPeer.GetSize()) == -1) {
      CmSetLastSocketError(CmSocketErrorFromErrno(errno));
      CM_WARNING_TRACE_THIS("CCmConnectorUdpT::Connect, tp_connect() failed! addr="
                            << m_AddrPeer.GetIpDisplayName() << " port=" << m_AddrPeer.GetPort()
                            << " err=" << CmGetLastSocketError());
      return -1;
    }
    CM_INFO_TRACE_THIS("CCmConnectorUdpT::Connect, tp_connect() successful. addr="
                       << m_AddrPeer.GetIpDisplayName() << " port=" << m_AddrPeer.GetPort()
                       << " fd=" << socket.GetHandle());
    m_pReactor->ScheduleTimer(this, nullptr, CCmTimeValue::s_tvZero, 1);
    return 0;
  }

  int Close(long = 0) override {
    m_pReactor->CancelTimer(this);
    if (m_pTransport) {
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

  void OnTimeout(const CCmTimeValue&, void*) override {
    if (!m_pTransport) return;
    TransportType* transport = m_pTransport;
    // Cleared before the report, because the upper object may call Close from inside it, as
    // CCmConnectorWrapper does on success. Close would otherwise delete the transport just handed
    // over.
    m_pTransport = nullptr;
    CmReportToUpper(m_pUpper, 0, transport, this);
  }

  int OnClose(CM_HANDLE aFd, MASK aMask) override {
    CM_WARNING_TRACE_THIS("CCmConnectorUdpT::OnClose, it's impossible! aFd=" << aFd << " aMask=" << aMask);
    return 0;
  }

  // A null aData counts as a failed look-up. On success Connect asks the resolver again and takes
  // the address from the record. A failure of that second Connect, even one from opening the
  // socket, is reported with the same look-up reason.
  void OnObserve(const char*, void* aData) override {
    m_bResolving = 0;
    const int result = aData ? *static_cast<int*>(aData) : -1;
    if (result != 0 || Connect(m_AddrPeer, nullptr) == -1) {
      Close(0);
      CmReportToUpper(m_pUpper, CM_ERROR_NETWORK_DNS_FAILURE, static_cast<TransportType*>(nullptr), this);
    }
  }

 private:
  ICmReactor* m_pReactor;
  Upper* m_pUpper;
  TransportType* m_pTransport = nullptr;
  CCmInetAddr m_AddrPeer;
  CCmInetAddr m_AddrLocal;
  // Set by the first Connect that passes a local address and not cleared by Close, so later calls
  // without one reuse m_AddrLocal.
  int m_bHasLocal = 0;
  int m_bResolving = 0;
};

#endif  // COMMKIT_TRANSPORT_CM_CONNECTOR_UDP_H_
