// CCmConnectorHttpProxyT: the proxy connector's stage that opens a tunnel
// through an HTTP proxy with CONNECT. It speaks no HTTP itself: one client
// channel per attempt, pointed at the candidate, sends the CONNECT head,
// parses the answer and runs any proxy authentication (407, three attempts,
// the credential dialog). On 200 the owner gets the channel's raw transport
// through its OnConnectIndication(0, transport, stage); every other ending is
// a reason without a transport (table in Failure handling of the header's
// users: 20008 for 5xx, 10001 for other statuses, the channel's 20019, 20020,
// 20001 for a plain end).
//
// The stage reports its progress under its own identity (1 at the start, 2
// when the channel's connection to the proxy completes) and withdraws those
// records when it closes, so a finished attempt never leaves a stale 2 that
// would keep the owner from checking a later attempt through the same proxy.
// A destination known only by its IPv6 address goes into the URL and the
// CONNECT target in brackets.
//
// Lives in the HTTP layer because it is built on the HTTP client channel.
//
// Thread rules: network thread only, like its owner and the channel; no
// locks. The owner (not referenced) outlives the stage.
#ifndef COMMKIT_HTTP_CM_CONNECTOR_HTTP_PROXY_H_
#define COMMKIT_HTTP_CM_CONNECTOR_HTTP_PROXY_H_

#include <cstdint>
#include <string>

#include "commkit/core/cm_interfaces.h"
#include "commkit/core/cm_message_block.h"
#include "commkit/core/cm_reference_control.h"
#include "commkit/core/kvotrace.h"
#include "commkit/http/cm_channel_http_client.h"
#include "commkit/http/cm_channel_interfaces.h"
#include "commkit/http/cm_http_interface.h"
#include "commkit/http/cm_http_proxy_info.h"
#include "commkit/http/cm_http_proxy_progress.h"
#include "commkit/http/cm_http_url.h"
#include "commkit/transport/cm_connector_internal.h"
#include "commkit/transport/cm_inet_addr.h"

#ifndef CM_ERROR_NETWORK_SOCKET_ERROR
#define CM_ERROR_NETWORK_SOCKET_ERROR 20001
#endif
#define CM_ERROR_HTTP_SERVER_ERROR_STATUS 20008

template <class Owner, class TransportType, class SocketType>
class CCmConnectorHttpProxyT : public ACmConnectorInternal, public ICmChannelSink {
 public:
  CCmConnectorHttpProxyT(ICmReactor* aReactor, Owner& aUpper) : m_pReactor(aReactor), m_pUpper(&aUpper) {}
  CCmConnectorHttpProxyT(const CCmConnectorHttpProxyT&) = default;
  ~CCmConnectorHttpProxyT() override { Close(0); }

  void SetProxyInfo(CCmHttpProxyInfo* aProxyInfo) {
    CM_ASSERTE_RETURN_VOID(aProxyInfo);
    m_pProxyInfo = aProxyInfo;
  }

  int Connect(const CCmInetAddr& aAddr, CCmInetAddr* aLocalAddr = nullptr) override {
    CM_INFO_TRACE_THIS("CCmConnectorHttpProxyT::Connect, Host = "
                       << aAddr.GetHostName() << " addr =" << aAddr.GetIpDisplayName() << " port = " << aAddr.GetPort()
                       << " local = " << (aLocalAddr ? aLocalAddr->GetIpDisplayName() : CCmString(" default")));
    CM_ASSERTE_RETURN(m_pProxyInfo.Get(), -1);
    if (&aAddr != &m_addrPeer) m_addrPeer = aAddr;
    const std::string url = UrlText(m_addrPeer);
    CCmHttpUrl* pUrl = nullptr;
    if (CCmChannelManager::Instance()->CreateUrl(pUrl, CCmString(url)) != CM_OK || !pUrl) {
      CM_ERROR_TRACE_THIS("CCmConnectorHttpProxyT::Connect, unknown URL=" << url);
      return -1;
    }
    CCmComAutoPtr<CCmHttpUrl> holder(pUrl);
    pUrl->ReleaseReference();  // the holder keeps the one reference
    DropChannel();
    m_HttpChannel = new CCmChannelHttpClient(pUrl, m_pProxyInfo.Get());
    CM_ASSERTE_RETURN(m_HttpChannel.Get(), -1);
    m_HttpChannel->SetRequestMethod("Connect");
    Progress(ICmHttpProxyProgress::PROCESS_CONNECTING);
    int one = 1;
    m_HttpChannel->SetOption(CM_OPT_CHANNEL_HTTP_STREAMING, &one);
    return m_HttpChannel->AsyncOpen(this) == CM_OK ? 0 : -1;
  }

  int Close(long = 0) override {
    DropChannel();
    m_pProxyInfo = nullptr;
    WithdrawProgress();
    return 0;
  }

  void OnConnect(CmResult aReason, ICmChannel* aChannel) override {
    Progress(ICmHttpProxyProgress::PROCESS_CONNECTED);
    if (aReason == 0) {
      CCmMessageBlock empty(0, nullptr, 0, 0);
      const CmResult rv = m_HttpChannel.Get() ? m_HttpChannel->SendData(empty, nullptr) : CM_ERROR_FAILURE;
      if (rv == 0) return;
      OnDisconnect(rv, aChannel);
      return;
    }
    OnDisconnect(aReason, aChannel);
  }

  void OnReceive(CCmMessageBlock& aData, ICmTransport* aTransport, CCmTransportParameter* = nullptr) override {
    int32_t lState = -1;
    if (m_HttpChannel.Get()) m_HttpChannel->GetResponseStatus(lState);
    CM_INFO_TRACE_THIS("CCmConnectorHttpProxyT::OnReceive, len=" << aData.GetChainedLength() << " lState=" << lState);
    if (lState == 200) {
      ICmTransport* tunnel = nullptr;
      CCmComAutoPtr<CCmChannelHttpClient> channel = m_HttpChannel;
      channel->TransferTransport(tunnel);
      channel->Disconnect(0);
      m_HttpChannel = nullptr;
      WithdrawProgress();
      if (!tunnel) {
        m_pUpper->OnConnectIndication(CM_ERROR_NETWORK_SOCKET_ERROR, static_cast<ICmTransport*>(nullptr), this);
        return;
      }
      m_pUpper->OnConnectIndication(0, tunnel, this);
      tunnel->ReleaseReference();
      return;
    }
    if (lState == 401 || lState == 407) {
      CM_WARNING_TRACE_THIS("CCmConnectorHttpProxyT::OnReceive, do nothing");
      return;
    }
    OnDisconnect(lState >= 500 && lState <= 599 ? CM_ERROR_HTTP_SERVER_ERROR_STATUS : CM_ERROR_FAILURE, aTransport);
  }

  void OnSend(ICmTransport*, CCmTransportParameter* = nullptr) override {}

  void OnDisconnect(CmResult aReason, ICmTransport*) override {
    Close(0);
    m_pUpper->OnConnectIndication(aReason ? aReason : CM_ERROR_NETWORK_SOCKET_ERROR,
                                  static_cast<ICmTransport*>(nullptr), this);
  }

  // The URL text for a destination: "https://name" for port 443, else
  // "http://name:port"; a numeric IPv6 name in brackets.
  static std::string UrlText(const CCmInetAddr& aAddr) {
    std::string name = aAddr.GetHostName();
    if (name.empty()) name = aAddr.GetIpDisplayName();
    if (name.find(':') != std::string::npos && name.front() != '[') name = "[" + name + "]";
    if (aAddr.GetPort() == 443) return "https://" + name;
    return "http://" + name + ":" + std::to_string(aAddr.GetPort());
  }

 private:
  void Progress(ICmHttpProxyProgress::PROCESS_STATUS aStatus) {
    ICmHttpProxyProgress* progress = CmGetHttpProxyProgress();
    if (progress && m_pProxyInfo.Get()) {
      progress->UpdateProxyProgress(m_pProxyInfo->GetHostName(), aStatus, this);
      m_bReported = true;
    }
  }
  void WithdrawProgress() {
    if (!m_bReported) return;
    m_bReported = false;
    if (ICmHttpProxyProgress* progress = CmGetHttpProxyProgress()) progress->RemoveProxyAccess(this);
  }
  void DropChannel() {
    if (m_HttpChannel.Get()) {
      CCmComAutoPtr<CCmChannelHttpClient> channel = m_HttpChannel;
      m_HttpChannel = nullptr;
      channel->Disconnect(0);
    }
  }

  ICmReactor* m_pReactor;
  Owner* m_pUpper;
  CCmInetAddr m_addrPeer;
  CCmComAutoPtr<CCmChannelHttpClient> m_HttpChannel;
  CCmComAutoPtr<CCmHttpProxyInfo> m_pProxyInfo;
  // Progress records exist under this stage's identity.
  bool m_bReported = false;
};

#endif  // COMMKIT_HTTP_CM_CONNECTOR_HTTP_PROXY_H_
