// Two HTTP client channels built on the plain client.
//
// CCmChannelHttpClientWithBrowerProxy takes its proxy from the proxy
// manager: while the manager's answer is still being worked out it waits for
// the manager's notice, and a proxy that fails moves it on to the manager's
// next candidate for the host, without telling the user, until the list is
// used up (OnConnect 10011). A "DIRECT" answer fails its open with 10001.
//
// CCmChannelHttpClientSelector races two channels for one request: a
// proxy-capable one, started at once, and a direct one, started when the
// proxy channel fails or has not connected within 45 seconds (never after
// the 45 seconds when the no-proxy flag is set). The first to connect serves
// the request and the other is dropped. Every callback names the selector,
// never an inner channel. A send that sees no response data within the
// response time-out (20 s, option 317) ends the channel with 10014.
//
// Thread rules: both are used on the one thread that opens them; it gets
// the inner channels' callbacks, the timers and the manager's notices. The
// reference counts are not atomic.
#ifndef COMMKIT_HTTP_CM_CHANNEL_HTTP_CLIENT_SELECTOR_H_
#define COMMKIT_HTTP_CM_CHANNEL_HTTP_CLIENT_SELECTOR_H_

#include <cstdint>

#include "commkit/core/cm_defines.h"
#include "commkit/core/cm_interfaces.h"
#include "commkit/core/cm_timer_wrapper.h"
#include "commkit/http/cm_channel_http_client.h"
#include "commkit/http/cm_channel_interfaces.h"
#include "commkit/http/cm_http_proxy_progress.h"

// Seconds without response data after a send, in the pointer argument itself.
#define CM_OPT_CHANNEL_HTTP_RESPONSE_TIMEOUT 317

class CM_EXPORT CCmChannelHttpClientWithBrowerProxy : public CCmChannelHttpClient, public ICmObserver {
 public:
  CCmChannelHttpClientWithBrowerProxy(CCmHttpUrl* aUrl, uint32_t aFlags);
  ~CCmChannelHttpClientWithBrowerProxy() override;

  CmResult AsyncOpen(ICmChannelSink* aSink) override;
  // The manager's notice ("HttpProxyManager"): the open goes on.
  void OnObserve(const char* aTopic, void* aData) override;
  void OnConnectIndication(CmResult aReason, ICmTransport* aTrpt, ICmAcceptorConnectorId* aRequestId) override;

  CCmChannelHttpClientWithBrowerProxy(const CCmChannelHttpClientWithBrowerProxy&) = delete;
  CCmChannelHttpClientWithBrowerProxy& operator=(const CCmChannelHttpClientWithBrowerProxy&) = delete;

 protected:
  CmResult Close_t(CmResult aReason) override;

 private:
  // Takes aProxy (or nothing) as the channel's proxy record.
  void SetProxy_i(CCmHttpProxyInfo* aProxy);

  ICmHttpProxyProgress* m_pProxyManager;
  ICmChannelSink* m_pOpenSink;
  int m_bConnectReported;
};

class CM_EXPORT CCmChannelHttpClientSelector : public ICmChannelHttpClient,
                                               public ICmChannelSink,
                                               public CCmReferenceControlTimerDeleteT<CCmMutexNullSingleThread>,
                                               public CCmTimerWrapperIDSink {
 public:
  static constexpr int32_t kStartDirectAfter = 45;
  static constexpr int32_t kDefaultResponseTimeout = 20;

  CCmChannelHttpClientSelector(CCmHttpUrl* aUrl, uint32_t aFlags, int aNoProxy);
  ~CCmChannelHttpClientSelector() override;

  uint32_t AddReference() override;
  uint32_t ReleaseReference() override;

  CmResult OpenWithSink(ICmTransportSink* aSink) override;
  ICmTransportSink* GetSink() override;
  CmResult SendData(CCmMessageBlock& aData, CCmTransportParameter* aPara = nullptr) override;
  CmResult SetOption(uint32_t aCommand, void* aArg) override;
  CmResult GetOption(uint32_t aCommand, void* aArg) override;
  CmResult Disconnect(CmResult aReason) override;

  CmResult AsyncOpen(ICmChannelSink* aSink) override;
  CmResult GetUrl(CCmHttpUrl*& aUrl) override;

  CmResult SetOrAddRequestHeader(const CCmString& aHeader, const CCmString& aValue) override;
  CmResult SetRequestMethod(const CCmString& aMethod) override;
  CmResult SetPath(const CCmString& aPath) override;
  CmResult GetRequestMethod(CCmString& aMethod) override;
  CmResult GetResponseStatus(int32_t& aStatus) override;
  CmResult GetResponseHeader(const CCmString& aHeader, CCmString& aValue) override;

  // The inner channels call these.
  void OnReceive(CCmMessageBlock& aData, ICmTransport* aTrptId, CCmTransportParameter* aPara = nullptr) override;
  void OnSend(ICmTransport* aTrptId, CCmTransportParameter* aPara = nullptr) override;
  void OnDisconnect(CmResult aReason, ICmTransport* aTrptId) override;
  void OnConnect(CmResult aReason, ICmChannel* aChannelId) override;

  void OnTimer(CCmTimerWrapperID* aId) override;

  // For tests and traces: the inner channels still held (null once dropped).
  CCmChannelHttpClient* GetDirectChannel() const { return m_pDirectChannel; }
  CCmChannelHttpClient* GetProxyChannel() const { return m_pProxyChannel; }
  int IsDirectAttempted() const { return m_bDirectAttempted; }

  CCmChannelHttpClientSelector(const CCmChannelHttpClientSelector&) = delete;
  CCmChannelHttpClientSelector& operator=(const CCmChannelHttpClientSelector&) = delete;

 private:
  void StartDirect_i();
  // Disconnects the inner channel with the reason and lets it go.
  static void Drop_i(CCmChannelHttpClient*& aChannel, CmResult aReason);
  void ReportConnect_i(CmResult aReason);
  // Both channels take the call: 0 when the direct channel accepted it,
  // else the proxy channel's result (the direct one's without it).
  template <class Fn>
  CmResult ToBoth_i(Fn aFn);
  // The answering channel: the direct one when it exists.
  CCmChannelHttpClient* Answering_i() const { return m_pDirectChannel ? m_pDirectChannel : m_pProxyChannel; }

  CCmChannelHttpClient* m_pDirectChannel;
  CCmChannelHttpClient* m_pProxyChannel;
  CCmHttpUrl* m_pUrl;
  ICmTransportSink* m_pSink;
  ICmChannelSink* m_pChannelSink;
  uint32_t m_dwFlags;
  CCmTimerWrapperID m_StartDirectTimer;
  CCmTimerWrapperID m_ResponseTimer;
  int32_t m_nResponseTimeout;
  int m_bDirectAttempted;
  int m_bNoProxy;
};

#endif  // COMMKIT_HTTP_CM_CHANNEL_HTTP_CLIENT_SELECTOR_H_
