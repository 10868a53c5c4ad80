// CCmConnectorOpenSslT: a TLS client connection for the connector driver. It
// reaches the peer over TCP by a direct leg (bit 0x4 of the type word) and a
// leg through a proxy (bit 0x8), at once when both bits are set; the first
// leg that connects wins and the other is closed. It then drives the TLS
// client handshake of that leg's CCmTransportOpenSsl on the network thread's
// reactor and hands the transport to the upper object once the handshake is
// complete. Reasons: that of the last failed leg; 20001 when the set-up or a
// handshake step fails or the socket closes during the handshake; 20025 when
// the peer's certificate was rejected.
//
// The proxy leg is a template of the upper class (ProxyLegT<Self>), built
// with the reactor and this connector and reporting through this connector's
// OnConnectIndication: by default the proxy connector of the HTTP layer
// (CCmConnectorProxyLegT), which hands over a TLS transport on its tunnel's
// socket. A proxy leg that answers anything but 0 has started nothing, so
// the connection fails at once with that answer.
//
// The caller's port is kept; port 0 means the TLS port 443.
//
// Network thread only; no locks.
#ifndef COMMKIT_TRANSPORT_CM_CONNECTOR_OPENSSL_H_
#define COMMKIT_TRANSPORT_CM_CONNECTOR_OPENSSL_H_

#include "commkit/core/cm_interfaces.h"
#include "commkit/core/cm_string.h"
#include "commkit/core/kvotrace.h"
#include "commkit/transport/cm_connector_internal.h"
#include "commkit/transport/cm_connector_proxy_leg.h"
#include "commkit/transport/cm_connector_tcp.h"
#include "commkit/transport/cm_inet_addr.h"
#include "commkit/transport/cm_socket.h"
#include "commkit/transport/cm_transport_openssl.h"

// One client handshake step on the transport's TLS object: the OpenSSL
// error class of SSL_connect (0 done, 2 or 3 wants to read or write, other
// values failed). CmSslSetConnectState puts the object in client mode.
CM_EXPORT int CmSslConnectStep(CCmTransportOpenSsl* aTransport);
CM_EXPORT void CmSslSetConnectState(CCmTransportOpenSsl* aTransport);

template <class Upper, template <class> class ProxyLegT = CCmConnectorProxyLegT>
class CCmConnectorOpenSslT : public ACmEventHandler, public ACmConnectorInternal {
 public:
  using Self = CCmConnectorOpenSslT<Upper, ProxyLegT>;
  using DirectLeg = CCmConnectorTcpT<Self, CCmTransportOpenSsl, CCmSocketTcp>;
  using ProxyLeg = ProxyLegT<Self>;
  // What the proxy leg hands over.
  using ProxyLegTransport = CCmTransportOpenSsl;
  enum : unsigned long { LEG_DIRECT = 0x4, LEG_PROXY = 0x8 };
  enum { TLS_PORT = 443 };

  CCmConnectorOpenSslT(ICmReactor* aReactor, Upper& aUpper, unsigned long aType)
      : m_pReactor(aReactor), m_pUpper(&aUpper), m_Direct(aReactor, *this), m_Proxy(aReactor, *this),
        m_dwRunning(aType), m_dwType(aType) {}
  ~CCmConnectorOpenSslT() override { Close(0); }

  // 0 under way on at least one leg; -1, or 20021 from the proxy leg.
  int Connect(const CCmInetAddr& aAddr, CCmInetAddr* aAddrLocal = nullptr) override {
    m_bCertAccepted = 1;
    m_strHostName = aAddr.GetHostName();
    CCmInetAddr addr(aAddr);
    // Only a port left open means the TLS port: the caller's port may be
    // another TLS service.
    if (!addr.IsLock() && addr.GetPort() == 0) addr.SetPort(TLS_PORT);
    m_dwRunning = m_dwType;
    if (!(m_dwRunning & (LEG_DIRECT | LEG_PROXY))) {
      CM_ERROR_TRACE_THIS("CCmConnectorOpenSslT::Connect, wrong type=" << m_dwRunning);
      return -1;
    }
    int last = 0;
    if (m_dwRunning & LEG_DIRECT) {
      last = m_Direct.Connect(addr, aAddrLocal);
      if (last == -1) {
        m_Direct.Close(0);
        m_dwRunning &= ~static_cast<unsigned long>(LEG_DIRECT);
      }
    }
    if (m_dwRunning & LEG_PROXY) {
      last = m_Proxy.Connect(addr, aAddrLocal);
      if (last != 0) {
        // The caller hears this failure: a direct leg left running would
        // report a second outcome later.
        m_Proxy.Close(0);
        m_Direct.Close(0);
        m_dwRunning &= ~static_cast<unsigned long>(LEG_PROXY | LEG_DIRECT);
        return last;
      }
    }
    return last == -1 ? -1 : 0;
  }

  int Close(long = 0) override {
    m_Direct.Close(0);
    m_Proxy.Close(0);
    if (m_pTransport) {
      m_pReactor->RemoveHandler(this, ALL_EVENTS_MASK);
      CCmTransportOpenSsl* transport = m_pTransport;
      m_pTransport = nullptr;
      transport->Disconnect(0);
      transport->ReleaseReference();
    }
    return 0;
  }

  // From the legs; always 0.
  int OnConnectIndication(long aReason, CCmTransportOpenSsl* aTrpt, ACmConnectorInternal* aId) {
    CM_INFO_TRACE_THIS("CCmConnectorOpenSslT::OnConnectIndication, aReason="
                       << aReason << " aTrpt=" << static_cast<void*>(aTrpt) << " aId=" << static_cast<void*>(aId));
    const unsigned long bit = aId == &m_Direct ? LEG_DIRECT : LEG_PROXY;
    ACmConnectorInternal& other = bit == LEG_DIRECT ? static_cast<ACmConnectorInternal&>(m_Proxy)
                                                    : static_cast<ACmConnectorInternal&>(m_Direct);
    if (aReason != 0 || !aTrpt) {
      if (aTrpt) {
        aTrpt->AddReference();
        aTrpt->ReleaseReference();
      }
      aId->Close(0);
      m_dwRunning &= ~bit;
      if (m_dwRunning & (LEG_DIRECT | LEG_PROXY)) return 0;
      return Fail(aReason);
    }
    other.Close(0);
    m_dwRunning &= ~(LEG_DIRECT | LEG_PROXY);
    m_dwRunning |= bit;
    aTrpt->AddReference();
    if (m_pTransport) {
      m_pReactor->RemoveHandler(this, ALL_EVENTS_MASK);
      m_pTransport->ReleaseReference();
    }
    m_pTransport = aTrpt;
    const MASK mask = (m_pReactor->GetProperty() & 1) ? READ_MASK : (READ_MASK | WRITE_MASK);
    const CmResult rv = m_pReactor->RegisterHandler(this, mask);
    if (rv != CM_OK && rv != CM_ERROR_FOUND) {
      CM_ERROR_TRACE_THIS("CCmConnectorOpenSslT::OnConnectIndication, RegisterHandler(READ_MASK|WRITE_MASK) failed!");
      return Fail(0);
    }
    if (m_pTransport->InitSsl(m_dwRunning, m_strHostName) == -1) return Fail(0);
    CmSslSetConnectState(m_pTransport);
    const int hs = DoHandshake();
    if (hs == -1) return Fail(0);
    if (hs == 0) CM_WARNING_TRACE_THIS("CCmConnectorOpenSslT::OnConnectIndication, connnect return 0.");
    return 0;
  }

  CM_HANDLE GetHandle() const override {
    CM_ASSERTE_RETURN(m_pTransport, CM_INVALID_HANDLE);
    return m_pTransport->GetHandle();
  }

  int OnInput(CM_HANDLE) override {
    CM_ASSERTE_RETURN(m_pTransport, -1);
    const int r = m_pTransport->RecvFromSocket();
    if (r <= 0) return r;
    return DoHandshake() == -1 ? -1 : 0;
  }

  int OnOutput(CM_HANDLE) override { return DoHandshake() == -1 ? -1 : 0; }

  int OnClose(CM_HANDLE, MASK) override {
    const bool accepted = m_bCertAccepted != 0;
    Close(0);
    CmReportToUpper(m_pUpper, accepted ? CM_ERROR_NETWORK_SOCKET_ERROR : CM_ERROR_NETWORK_CERT_REJECTED,
                    static_cast<CCmTransportOpenSsl*>(nullptr), this);
    return 0;
  }

  // Test seam: the legs.
  DirectLeg& GetDirectLeg() { return m_Direct; }
  ProxyLeg& GetProxyLeg() { return m_Proxy; }

 private:
  // 0 finished (the transport was handed over), 1 waiting, -1 failed.
  int DoHandshake() {
    CM_ASSERTE_RETURN(m_pTransport, -1);
    const int err = CmSslConnectStep(m_pTransport);
    if (err == 0) {
      // The transport registers itself for the socket when it is opened.
      m_pReactor->RemoveHandler(this, ALL_EVENTS_MASK);
      CCmTransportOpenSsl* transport = m_pTransport;
      m_pTransport = nullptr;
      CmReportToUpper(m_pUpper, 0, transport, this);
      // The upper object took its own reference when it kept the transport.
      transport->ReleaseReference();
      return 0;
    }
    if (err == 2 || err == 3) return 1;
    CM_ERROR_TRACE_THIS("CCmConnectorOpenSslT::DoHandshake, SSL_connect() failed! err:" << err);
    m_bCertAccepted = m_pTransport->GetCertState() ? 1 : 0;
    return -1;
  }

  int Fail(long aReason) {
    Close(0);
    CmReportToUpper(m_pUpper, aReason == 0 ? CM_ERROR_NETWORK_SOCKET_ERROR : aReason,
                    static_cast<CCmTransportOpenSsl*>(nullptr), this);
    return 0;
  }

  int m_bCertAccepted = 1;
  ICmReactor* m_pReactor;
  Upper* m_pUpper;
  DirectLeg m_Direct;
  ProxyLeg m_Proxy;
  CCmTransportOpenSsl* m_pTransport = nullptr;
  unsigned long m_dwRunning;
  unsigned long m_dwType;
  CCmString m_strHostName;
};

#endif  // COMMKIT_TRANSPORT_CM_CONNECTOR_OPENSSL_H_
