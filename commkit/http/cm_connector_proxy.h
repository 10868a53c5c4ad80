// CCmConnectorProxyT: one outbound TCP connection to a destination through
// the proxy the proxy manager chooses for it, handed to the owner as a new
// transport (of the owner's type) on the connected socket. Per attempt it
// asks the manager for the destination's current candidate and connects
// directly (DIRECT or none), or through the HTTP CONNECT stage (types 1, 2)
// or the SOCKS stage (above 2). A stage attempt is watched by an 8-second
// timer while the proxy has not been reached; a failed or stalled attempt
// moves to the manager's next candidate, and when the list is used up every
// cursor is rewound and the owner hears 20021. 20008, 20019 and 20020 end
// the attempt without another proxy. At most one outcome per attempt.
//
// A stage that fails at once moves past its candidate as a failure reported
// later does (never the same candidate again), and the 8-second timer that
// finds a dialog up or the proxy reached is armed again, so a stalled
// attempt is still checked.
//
// Thread rules: network thread only (timers, stages, manager callbacks); no
// locks. The owner (not referenced) outlives the connector. The manager is
// the object installed with CmSetHttpProxyProgress.
#ifndef COMMKIT_HTTP_CM_CONNECTOR_PROXY_H_
#define COMMKIT_HTTP_CM_CONNECTOR_PROXY_H_

#include <strings.h>

#include <cstdint>

#include "commkit/core/cm_interfaces.h"
#include "commkit/core/cm_message_block.h"
#include "commkit/core/cm_reference_control.h"
#include "commkit/core/cm_time_value.h"
#include "commkit/core/cm_timer_wrapper.h"
#include "commkit/core/kvotrace.h"
#include "commkit/http/cm_connector_http_proxy.h"
#include "commkit/http/cm_connector_socks_proxy.h"
#include "commkit/http/cm_http_proxy_info.h"
#include "commkit/http/cm_http_proxy_progress.h"
#include "commkit/transport/cm_connector_internal.h"
#include "commkit/transport/cm_connector_tcp.h"
#include "commkit/transport/cm_inet_addr.h"
#include "commkit/transport/cm_transport_parameter.h"
#include "commkit/transport/cm_transport_tcp.h"

#define CM_ERROR_NETWORK_PROXY_NOT_STARTED 20009
#define CM_ERROR_NETWORK_AUTH_GIVEN_UP 20019
#define CM_ERROR_NETWORK_AUTH_CANCELLED 20020

template <class Owner, class TransportType, class SocketType>
class CCmConnectorProxyT : public ACmConnectorInternal, public ICmObserver, public CCmTimerWrapperIDSink {
 public:
  using Self = CCmConnectorProxyT<Owner, TransportType, SocketType>;
  static constexpr long kStageTimeoutSeconds = 8;

  CCmConnectorProxyT(ICmReactor* aReactor, Owner& aUpper, int aTunnel = 1)
      : m_pReactor(aReactor),
        m_pUpper(&aUpper),
        m_TcpConnector(aReactor, *this),
        m_HttpProxyConnector(aReactor, *this),
        m_SocksProxyConnector(aReactor, *this),
        m_bTunnel(aTunnel) {
    CM_DEBUG_TRACE_THIS("CCmConnectorProxyT::CCmConnectorProxyT()");
  }
  ~CCmConnectorProxyT() override {
    CM_DEBUG_TRACE_THIS("CCmConnectorProxyT::~CCmConnectorProxyT()");
    Close(0);
  }

  int Connect(const CCmInetAddr& aAddr, CCmInetAddr* aLocalAddr = nullptr) override {
    CM_INFO_TRACE_THIS("CCmConnectorProxyT::Connect, Host = "
                       << aAddr.GetHostName() << " addr =" << aAddr.GetIpDisplayName() << " port = " << aAddr.GetPort()
                       << " local = " << (aLocalAddr ? aLocalAddr->GetIpDisplayName() : CCmString(" default")));
    m_pHttpProxyManager = CmGetHttpProxyProgress();
    m_bIndicated = 0;
    m_Timer.Cancel();
    CM_ASSERTE_RETURN(m_pHttpProxyManager, CM_ERROR_FAILURE);
    if (&aAddr != &m_addrPeer) m_addrPeer = aAddr;
    m_pProxyInfo = nullptr;
    int answer = m_pHttpProxyManager->GetProxyInfo(Key(), m_addrPeer.GetPort(), m_pProxyInfo);
    // Every candidate that cannot even start is moved past, at most once each.
    for (;;) {
      if (answer == 2) {
        m_pHttpProxyManager->AddObserver(this);
        return 0;
      }
      if (answer != 0) {
        CM_WARNING_TRACE_THIS("CCmConnectorProxyT::Connect, GetProxyInfo() none. addr="
                              << m_addrPeer.GetIpDisplayName() << " port=" << m_addrPeer.GetPort());
        m_Timer.Cancel();
        return CM_ERROR_NETWORK_NO_PROXY;
      }
      m_Timer.Cancel();
      const int rv = StartCandidate(aLocalAddr);
      if (rv != 1) return rv;
      // The stage could not start: past this candidate, as a later failure would.
      if (m_pHttpProxyManager->ClearCacheProxy(Key(), m_addrPeer.GetPort()) != CM_ERROR_FOUND) {
        m_pHttpProxyManager->Rewind();
        CM_WARNING_TRACE_THIS("CCmConnectorProxyT::Connect, every proxy failed to start, rewound");
        m_pProxyInfo = nullptr;
        return CM_ERROR_NETWORK_NO_PROXY;
      }
      m_pProxyInfo = nullptr;
      answer = m_pHttpProxyManager->GetProxyInfo(Key(), m_addrPeer.GetPort(), m_pProxyInfo);
    }
  }

  int Close(long aReason = 0) override {
    m_Timer.Cancel();
    CM_INFO_TRACE_THIS("CCmConnectorProxyT::Close, aReason = " << aReason);
    if (!m_bIndicated && aReason == CM_ERROR_NETWORK_CONNECT_TIMEOUT && IsSameAsCachedProxy()) {
      CM_INFO_TRACE_THIS(
          "CCmConnectorProxyT::Close  same proxy as before, clear cached and try next if it is available");
      m_pHttpProxyManager->ClearCacheProxy(Key(), m_addrPeer.GetPort());
    }
    m_TcpConnector.Close(0);
    m_HttpProxyConnector.Close(0);
    m_SocksProxyConnector.Close(0);
    if (m_pHttpProxyManager) m_pHttpProxyManager->RemoveObserver(this);
    return 0;
  }

  // From the three stages; always 0.
  int OnConnectIndication(long aReason, ICmTransport* aTransport, ACmConnectorInternal* aConnector) {
    CM_INFO_TRACE_THIS("CCmConnectorProxyT::OnConnectIndication, aReason = "
                       << aReason << " Transport = " << static_cast<void*>(aTransport)
                       << " ACmConnectorInternal = " << static_cast<void*>(aConnector));
    if (m_bIndicated) return 0;
    m_Timer.Cancel();
    m_bIndicated = 1;
    CCmComAutoPtr<ICmTransport> hold(aTransport);
    if (aReason == 0 && aTransport) {
      HandOver(aTransport, aConnector);
      return 0;
    }
    Close(0);
    if (aReason == 0) aReason = CM_ERROR_NETWORK_SOCKET_ERROR;
    if (aReason == CM_ERROR_HTTP_SERVER_ERROR_STATUS) {
      Report(aReason);
      return 0;
    }
    if (aReason == CM_ERROR_NETWORK_AUTH_GIVEN_UP || aReason == CM_ERROR_NETWORK_AUTH_CANCELLED) {
      CM_INFO_TRACE_THIS("CCmConnectorProxyT::OnConnectIndication  aReason = " << aReason);
      Report(aReason);
      return 0;
    }
    if (!m_pProxyInfo.Get()) {
      Report(aReason);
      return 0;
    }
    if (IsSameAsCachedProxy()) {
      CM_INFO_TRACE_THIS("CCmConnectorProxyT::OnConnectIndication  same proxy as before, clear cached and try next if "
                         "it is available");
      if (m_pHttpProxyManager->ClearCacheProxy(Key(), m_addrPeer.GetPort()) != CM_ERROR_FOUND) {
        m_pHttpProxyManager->Rewind();
        CM_WARNING_TRACE_THIS(
            "CCmConnectorProxyT::OnConnectIndication already try all proxy items, now rewind and try directly once");
        Report(CM_ERROR_NETWORK_NO_PROXY);
        return 0;
      }
    } else {
      CM_INFO_TRACE_THIS("CCmConnectorProxyT::OnConnectIndication  not same proxy as before, not clear cached");
    }
    const int rv = Connect(m_addrPeer, nullptr);
    if (rv == -1) {
      Report(CM_ERROR_NETWORK_PROXY_NOT_STARTED);
    } else if (rv == CM_ERROR_NETWORK_NO_PROXY) {
      CM_WARNING_TRACE_THIS("CCmConnectorProxyT::OnConnectIndication have no proxy");
      Report(CM_ERROR_NETWORK_NO_PROXY);
    } else if (rv != 0) {
      Report(rv);
    }
    return 0;
  }

  void OnObserve(const char*, void* aData) override {
    m_Timer.Cancel();
    if (m_bIndicated) return;
    m_bIndicated = 1;
    const int status = aData ? *static_cast<int*>(aData) : 0;
    if (status == CM_ERROR_NETWORK_AUTH_GIVEN_UP || status == CM_ERROR_NETWORK_AUTH_CANCELLED) {
      Close(0);
      m_pProxyInfo = nullptr;
      Report(status);
      return;
    }
    const int rv = Connect(m_addrPeer, nullptr);
    if (rv == -1) {
      CM_WARNING_TRACE_THIS("CCmConnectorProxyT::OnObserve, failed to connect");
      Close(0);
      m_pProxyInfo = nullptr;
      Report(CM_ERROR_NETWORK_PROXY_NOT_STARTED);
    } else if (rv == CM_ERROR_NETWORK_NO_PROXY) {
      CM_WARNING_TRACE_THIS("CCmConnectorProxyT::OnObserve have no proxy, failed to connect");
      Close(0);
      m_pProxyInfo = nullptr;
      Report(CM_ERROR_NETWORK_NO_PROXY);
    } else if (rv != 0) {
      Close(0);
      Report(rv);
    }
  }

  void OnTimer(CCmTimerWrapperID*) override {
    if (m_bIndicated || !m_pHttpProxyManager) return;
    if (m_pHttpProxyManager->IsAuthDialogPopup()) {
      CM_INFO_TRACE_THIS("CCmConnectorProxyT::OnTimer dialog popup, do nothing");
      ArmTimer();  // checked again once the dialog is gone
      return;
    }
    if (m_pProxyInfo.Get()) {
      const int progress = m_pHttpProxyManager->GetProxyProgress(m_pProxyInfo->GetHostName(), this);
      if (progress != 0 && progress != 1) {
        CM_INFO_TRACE_THIS("CCmConnectorProxyT::OnTimer other status, do nothing");
        ArmTimer();  // a stall after the proxy was reached is still checked
        return;
      }
    }
    CM_INFO_TRACE_THIS("CCmConnectorProxyT::OnTimer failed to connect proxy, try next if it is available");
    m_pProxyInfo = nullptr;
    if (m_pHttpProxyManager->GetNextProxyInfo(Key(), m_addrPeer.GetPort(), m_pProxyInfo) == 0 && m_pProxyInfo.Get() &&
        m_pProxyInfo->GetProxyType() == CCmHttpProxyInfo::PROXY_HTTP) {
      m_HttpProxyConnector.Close(0);
      m_SocksProxyConnector.Close(0);
      m_HttpProxyConnector.SetProxyInfo(m_pProxyInfo.Get());
      if (m_HttpProxyConnector.Connect(m_addrPeer, nullptr) == 0) {
        ArmTimer();
        return;
      }
      m_HttpProxyConnector.Close(0);
    }
    OnConnectIndication(CM_ERROR_NETWORK_CONNECT_TIMEOUT, nullptr, this);
  }

  int IsSameAsCachedProxy() {
    if (!m_pHttpProxyManager) m_pHttpProxyManager = CmGetHttpProxyProgress();
    if (!m_pHttpProxyManager || !m_pProxyInfo.Get()) return 0;
    CCmComAutoPtr<CCmHttpProxyInfo> cached;
    if (m_pHttpProxyManager->GetProxyInfo(Key(), m_addrPeer.GetPort(), cached) != 0 || !cached.Get()) return 0;
    CM_INFO_TRACE_THIS("CCmConnectorProxyT::IsSameAsCachedProxy,  current used proxy ="
                       << m_pProxyInfo->GetHostName() << " cached in manager proxy = " << cached->GetHostName());
    const CCmString a = m_pProxyInfo->GetHostName();
    const CCmString b = cached->GetHostName();
    return a.size() == b.size() && strcasecmp(a.c_str(), b.c_str()) == 0 &&
                   m_pProxyInfo->GetPort() == cached->GetPort() &&
                   m_pProxyInfo->GetProxyType() == cached->GetProxyType()
               ? 1
               : 0;
  }

 private:
  CCmString Key() const {
    return m_addrPeer.GetHostName().empty() ? m_addrPeer.GetIpDisplayName() : m_addrPeer.GetHostName();
  }

  void ArmTimer() { m_Timer.Schedule(this, CCmTimeValue(kStageTimeoutSeconds, 0), 1); }

  // 0 started, -1 the direct attempt failed, 1 the stage could not start.
  int StartCandidate(CCmInetAddr* aLocalAddr) {
    const CCmHttpProxyInfo* info = m_pProxyInfo.Get();
    if (!info || info->GetProxyType() == CCmHttpProxyInfo::PROXY_DIRECT) {
      if (!m_addrPeer.GetHostName().empty()) {
        const CCmString host = m_addrPeer.GetHostName();
        m_addrPeer.Set(host.c_str(), m_addrPeer.GetPort());
      }
      if (m_TcpConnector.Connect(m_addrPeer, nullptr) != 0) {
        m_TcpConnector.Close(0);
        CM_INFO_TRACE_THIS("CCmConnectorProxyT::Connect failed");
        m_Timer.Cancel();
        return -1;
      }
      return 0;
    }
    if (!m_bTunnel) {
      CCmInetAddr proxy(info->GetHostName().c_str(), info->GetPort());
      if (m_TcpConnector.Connect(proxy, nullptr) == 0) return 0;
      m_TcpConnector.Close(0);
      return 1;
    }
    if (info->GetProxyType() > CCmHttpProxyInfo::PROXY_HTTPS) {
      m_SocksProxyConnector.SetProxyInfo(m_pProxyInfo.Get());
      ArmTimer();
      if (m_SocksProxyConnector.Connect(m_addrPeer, aLocalAddr) == 0) return 0;
      m_SocksProxyConnector.Close(0);
    } else {
      m_HttpProxyConnector.SetProxyInfo(m_pProxyInfo.Get());
      ArmTimer();
      if (m_HttpProxyConnector.Connect(m_addrPeer, aLocalAddr) == 0) return 0;
      m_HttpProxyConnector.Close(0);
    }
    m_Timer.Cancel();
    return 1;
  }

  // Moves the stage's socket into a new transport of the owner's type.
  void HandOver(ICmTransport* aTransport, ACmConnectorInternal* aConnector) {
    int alive = 0;
    aTransport->GetOption(CM_OPT_TRANSPORT_IS_ALIVE, &alive);
    if (!alive) {
      CM_ERROR_TRACE_THIS("CCmConnectorProxyT::OnConnectIndication, transport isn't alive! err="
                          << CmGetLastSocketError());
      Close(0);
      Report(CM_ERROR_NETWORK_SOCKET_ERROR);
      return;
    }
    CM_HANDLE handle = CM_INVALID_HANDLE;
    aTransport->GetOption(CM_OPT_TRANSPORT_HANDLE, &handle);
    CM_HANDLE none = CM_INVALID_HANDLE;
    aTransport->SetOption(CM_OPT_TRANSPORT_HANDLE, &none);
    // The destination's first bytes, read with the SOCKS reply.
    const CCmString early =
        aConnector == &m_SocksProxyConnector ? m_SocksProxyConnector.TakeDataAfterReply() : CCmString();
    auto* transport = new TransportType(m_pReactor);
    transport->GetPeer().Attach(handle);
    CCmComAutoPtr<TransportType> keep(transport);
    CmReportToUpper(m_pUpper, 0, transport, this);
    if (!early.empty()) {
      if (ICmTransportSink* sink = transport->GetSink()) {
        CCmMessageBlock block(early.size(), early.data(), CCmMessageBlock::DONT_DELETE, early.size());
        sink->OnReceive(block, transport, nullptr);
      } else {
        CM_WARNING_TRACE_THIS("CCmConnectorProxyT::OnConnectIndication, " << early.size()
                                                                          << " early bytes and no sink, dropped");
      }
    }
  }

  void Report(long aReason) { CmReportToUpper(m_pUpper, aReason, static_cast<TransportType*>(nullptr), this); }

  ICmReactor* m_pReactor;
  Owner* m_pUpper;
  CCmConnectorTcpT<Self, CCmTransportTcp, CCmSocketTcp> m_TcpConnector;
  CCmConnectorHttpProxyT<Self, CCmTransportTcp, CCmSocketTcp> m_HttpProxyConnector;
  CCmConnectorSocksProxyT<Self, CCmTransportTcp, CCmSocketTcp> m_SocksProxyConnector;
  CCmComAutoPtr<CCmHttpProxyInfo> m_pProxyInfo;
  CCmInetAddr m_addrPeer;
  ICmHttpProxyProgress* m_pHttpProxyManager = nullptr;
  int m_bTunnel;
  int m_bIndicated = 0;
  CCmTimerWrapperID m_Timer;
};

#endif  // COMMKIT_HTTP_CM_CONNECTOR_PROXY_H_
