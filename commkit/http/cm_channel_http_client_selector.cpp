/*
 * Carries one HTTP request over a proxied or a direct connection and hides from the user which one
 * was used. The selector makes both inner channels in its constructor, passes the request settings
 * to both and acts as the sink of each one it opens. Their connect results meet in its OnConnect,
 * which keeps the winner; sends then go down to that channel and its callbacks come back up. The
 * proxy channel may run its own AsyncOpen several times, resumed by OnObserve after a pending
 * answer or by OnConnectIndication after a failed proxy. Dropped channels are not made again, so a
 * selector serves one open.
 */
#include "commkit/http/cm_channel_http_client_selector.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "commkit/core/kvotrace.h"
#include "commkit/http/cm_http_proxy_getter.h"
#include "commkit/http/cm_http_url.h"
#include "commkit/transport/cm_connector_internal.h"

namespace {

// Goes through ICmChannelHttpClient so that the result can be compared with the ICmChannel pointer
// that OnConnect receives. With several bases, one object has different addresses for different
// base types.
ICmChannel* AsChannel(CCmChannelHttpClient* aChannel) {
  return aChannel ? static_cast<ICmChannel*>(static_cast<ICmChannelHttpClient*>(aChannel)) : nullptr;
}

}  // namespace

// The channel that takes its proxy from the proxy manager.

CCmChannelHttpClientWithBrowerProxy::CCmChannelHttpClientWithBrowerProxy(CCmHttpUrl* aUrl, uint32_t aFlags)
    : CCmChannelHttpClient(aUrl, aFlags), m_pProxyManager(CmGetOrMakeHttpProxyProgress()), m_pOpenSink(nullptr), m_bConnectReported(0) {}

// A virtual call in a destructor runs this class's own Close_t, so the observer is removed here,
// before the base part is destroyed.
CCmChannelHttpClientWithBrowerProxy::~CCmChannelHttpClientWithBrowerProxy() { Close_t(CM_OK); }

// The old record is released before the new one gets its reference. A caller that passes the
// record already held must therefore own a reference of its own, as the local candidate in
// AsyncOpen does.
void CCmChannelHttpClientWithBrowerProxy::SetProxy_i(CCmHttpProxyInfo* aProxy) {
  if (m_pProxyInfo) {
    // The progress kept for the proxy given back goes with it.
    if (ICmHttpProxyProgress* progress = CmGetHttpProxyProgress()) progress->RemoveProxyAccess(this);
    m_pProxyInfo->ReleaseReference();
    m_pProxyInfo = nullptr;
  }
  // Runs for null as well, so that the authentication state follows the channel's proxy and does
  // not keep the record just given back.
  m_ProxyAuth.SetRecord(aProxy);
  if (aProxy) {
    aProxy->AddReference();
    m_pProxyInfo = aProxy;
  }
}

// Can run more than once for one user request: OnObserve and OnConnectIndication call it again
// with the remembered sink. Each run starts without a proxy and asks the manager afresh.
CmResult CCmChannelHttpClientWithBrowerProxy::AsyncOpen(ICmChannelSink* aSink) {
  CM_ASSERTE_RETURN(aSink, CM_ERROR_INVALID_ARG);
  // Remembered before the manager is asked, because the later notice carries no sink and OnObserve
  // gives up without one.
  m_pOpenSink = aSink;
  SetProxy_i(nullptr);
  CM_ASSERTE_RETURN(m_pUrl, CM_ERROR_NOT_INITIALIZED);
  CM_ASSERTE_RETURN(m_pProxyManager, CM_ERROR_FAILURE);
  const CCmString host = m_pUrl->GetHostName();
  const uint16_t port = m_pUrl->GetPort();
  CCmComAutoPtr<CCmHttpProxyInfo> candidate;
  const int answer = m_pProxyManager->GetProxyInfo(host, port, candidate);
  if (answer == ICmHttpProxyInfoGetter::NEXT_PENDING) {
    CM_INFO_TRACE_THIS("CCmChannelHttpClientWithBrowerProxy::AsyncOpen, GetProxyInfo() pending. addr=" << host
                                                                                                        << " port=" << port);
    // CM_OK here means only that the open is under way. The result reaches the user later, through
    // OnObserve or OnConnectIndication.
    m_pProxyManager->AddObserver(this);
    return CM_OK;
  }
  // A null candidate is a direct connection as well: this channel never
  // connects without a proxy.
  if (answer != ICmHttpProxyInfoGetter::NEXT_OK || !candidate.Get()) {
    CM_WARNING_TRACE_THIS("CCmChannelHttpClientWithBrowerProxy::AsyncOpen, GetProxyInfo() none. addr=" << host
                                                                                                        << " port=" << port);
    return CM_ERROR_FAILURE;
  }
  SetProxy_i(candidate.Get());
  // The request line takes the whole URL now that a proxy is set.
  SetRequestMethod_i(m_RequestHead.GetMethod());
  return CCmChannelHttpClient::AsyncOpen(aSink);
}

void CCmChannelHttpClientWithBrowerProxy::OnObserve(const char* aTopic, void* /*aData*/) {
  CM_INFO_TRACE_THIS("CCmChannelHttpClientWithBrowerProxy::OnObserve, topic=" << (aTopic ? aTopic : ""));
  // Notices on other topics, or without a topic, must not restart the open.
  if (!aTopic || std::strcmp(aTopic, "HttpProxyManager") != 0) return;
  ICmChannelSink* sink = m_pOpenSink;
  if (!sink) return;
  // The user may give the channel back in OnConnect.
  AddReference();
  const CmResult rv = AsyncOpen(sink);
  // The first AsyncOpen has already returned CM_OK, so a failure now can reach the user only
  // through OnConnect. Success is not reported here: the answer may be pending again, or the
  // connection is still being made.
  if (rv != CM_OK) sink->OnConnect(rv, this);
  ReleaseReference();
}

// Handles the first connection and later ones alike. A failure first tries the manager's next
// proxy; what remains is reported as OnConnect the first time and as OnDisconnect afterwards,
// while a later success sends the request again.
void CCmChannelHttpClientWithBrowerProxy::OnConnectIndication(CmResult aReason, ICmTransport* aTrpt,
                                                              ICmAcceptorConnectorId* aRequestId) {
  CM_INFO_TRACE_THIS("CCmChannelHttpClientWithBrowerProxy::OnConnectIndication, aReason="
                     << aReason << " aTrpt=" << static_cast<const void*>(aTrpt)
                     << " aRequestId=" << static_cast<const void*>(aRequestId) << " this=" << static_cast<const void*>(this));
  ICmChannelSink* sink = m_pOpenSink;
  AddReference();
  CmResult reason = aReason;
  if (reason != CM_OK) {
    // The connector of the failed attempt is let go before AsyncOpen can start another one.
    if (m_pConnector) {
      m_pConnector->ReleaseReference();
      m_pConnector = nullptr;
    }
    // CM_ERROR_HTTP_SERVER_ERROR_STATUS skips the search for another proxy and goes to the user
    // unchanged.
    if (reason != CM_ERROR_HTTP_SERVER_ERROR_STATUS && m_pProxyManager && m_pUrl) {
      const long next = m_pProxyManager->ClearCacheProxy(m_pUrl->GetHostName(), m_pUrl->GetPort());
      // CM_ERROR_FOUND is the good answer here: there is another proxy to try. With two proxies,
      // the first failure reopens and returns silently; if the second failure gets a different
      // answer, the user sees CM_ERROR_NOT_FOUND instead of the network error.
      if (next == CM_ERROR_FOUND && sink) {
        const CmResult reopened = AsyncOpen(sink);
        if (reopened == CM_OK) {
          ReleaseReference();
          return;
        }
        reason = reopened;
      } else {
        reason = CM_ERROR_NOT_FOUND;
      }
    }
  } else if (!aTrpt) {
    reason = CM_ERROR_NETWORK_CONNECT_ERROR;
  } else {
    // The transport is stored only after it has accepted this channel as its sink, so a failed
    // OpenWithSink does not leave it set as the channel's transport.
    reason = aTrpt->OpenWithSink(static_cast<CCmChannelHttpBase*>(this));
    if (reason == CM_OK) SetTransport_i(aTrpt);
  }
  if (!m_bConnectReported) {
    m_bConnectReported = 1;
    if (sink) sink->OnConnect(reason, this);
  } else if (reason != CM_OK) {
    // A later connection (redirection, authentication) that failed.
    Disconnect(reason);
    if (sink) sink->OnDisconnect(reason, this);
  } else {
    // The parser forgets the previous response and the next send counts as a first one again,
    // which the repeated request on the new connection needs.
    m_Parser.Reset();
    m_bFirstSend = 1;
    CCmString body = m_strRequestBody;
    // The block points into the local string and does not own it, so body has to stay alive until
    // SendData returns.
    CCmMessageBlock mb(static_cast<uint32_t>(body.size()), body.data(), CCmMessageBlock::DONT_DELETE,
                       static_cast<uint32_t>(body.size()));
    SendData(mb, nullptr);
  }
  ReleaseReference();
}

// The observer is removed before the base closes, so that a late manager notice does not reopen a
// closed channel. Clearing the flag makes the next connect result count as a first one.
CmResult CCmChannelHttpClientWithBrowerProxy::Close_t(CmResult aReason) {
  m_bConnectReported = 0;
  if (m_pProxyManager) m_pProxyManager->RemoveObserver(this);
  return CCmChannelHttpClient::Close_t(aReason);
}

// The selector.

CCmChannelHttpClientSelector::CCmChannelHttpClientSelector(CCmHttpUrl* aUrl, uint32_t aFlags, int aNoProxy)
    : m_pDirectChannel(nullptr),
      m_pProxyChannel(nullptr),
      m_pUrl(aUrl),
      m_pSink(nullptr),
      m_pChannelSink(nullptr),
      m_dwFlags(aFlags),
      m_nResponseTimeout(kDefaultResponseTimeout),
      m_bDirectAttempted(0),
      m_bNoProxy(aNoProxy) {
  CM_INFO_TRACE_THIS("CCmChannelHttpClientSelector::CCmChannelHttpClientSelector aURL="
                     << static_cast<const void*>(aUrl) << " aFlag=" << aFlags << " no proxy flag = " << aNoProxy);
  if (m_pUrl) m_pUrl->AddReference();
  // Only the http scheme gets the channel that asks the proxy manager. Any other scheme, or a
  // missing URL, gets the plain client with the caller's flags in the proxy role.
  if (m_pUrl && m_pUrl->GetScheme() == CCmHttpUrl::s_pszSchemeHttp) {
    m_pProxyChannel = new (std::nothrow) CCmChannelHttpClientWithBrowerProxy(aUrl, aFlags);
  } else {
    m_pProxyChannel = new (std::nothrow) CCmChannelHttpClient(aUrl, aFlags);
  }
  // The direct channel gets no flags at all, whatever the caller passed. Either allocation may
  // give null; AsyncOpen checks for that.
  m_pDirectChannel = new (std::nothrow) CCmChannelHttpClient(aUrl, uint32_t{0});
  if (m_pProxyChannel) m_pProxyChannel->AddReference();
  if (m_pDirectChannel) m_pDirectChannel->AddReference();
}

// Does the work of Disconnect and also gives back the URL. Disconnect leaves the URL in place, so
// GetUrl still answers after it.
CCmChannelHttpClientSelector::~CCmChannelHttpClientSelector() {
  Drop_i(m_pDirectChannel, CM_OK);
  Drop_i(m_pProxyChannel, CM_OK);
  m_StartDirectTimer.Cancel();
  m_ResponseTimer.Cancel();
  m_bDirectAttempted = 0;
  m_pSink = nullptr;
  m_pChannelSink = nullptr;
  if (m_pUrl) {
    m_pUrl->ReleaseReference();
    m_pUrl = nullptr;
  }
}

uint32_t CCmChannelHttpClientSelector::AddReference() {
  return CCmReferenceControlTimerDeleteT<CCmMutexNullSingleThread>::AddReference();
}

uint32_t CCmChannelHttpClientSelector::ReleaseReference() {
  return CCmReferenceControlTimerDeleteT<CCmMutexNullSingleThread>::ReleaseReference();
}

void CCmChannelHttpClientSelector::Drop_i(CCmChannelHttpClient*& aChannel, CmResult aReason) {
  CCmChannelHttpClient* channel = aChannel;
  if (!channel) return;
  // The caller's pointer is cleared before Disconnect, so if the channel calls back meanwhile,
  // OnConnect no longer recognises it and ignores the call.
  aChannel = nullptr;
  channel->Disconnect(aReason);
  channel->ReleaseReference();
}

CmResult CCmChannelHttpClientSelector::OpenWithSink(ICmTransportSink* aSink) {
  CM_INFO_TRACE_THIS("CCmChannelHttpClientSelector::OpenWithSink replace sink "
                     << static_cast<const void*>(m_pSink) << " with " << static_cast<const void*>(aSink));
  m_pSink = aSink;
  // A sink that is not an ICmChannelSink leaves this null. Data and disconnects still reach it
  // through m_pSink, but a connect result is then only traced.
  m_pChannelSink = dynamic_cast<ICmChannelSink*>(aSink);
  return CM_OK;
}

ICmTransportSink* CCmChannelHttpClientSelector::GetSink() { return m_pSink; }

// Each send restarts the response time-out. With 20 seconds, sends at 0 and 15 without any data
// received let it expire at 35. The direct channel is asked first, which is right for a proxied
// request only because OnConnect has dropped the direct channel by then.
CmResult CCmChannelHttpClientSelector::SendData(CCmMessageBlock& aData, CCmTransportParameter* aPara) {
  m_ResponseTimer.Cancel();
  m_ResponseTimer.Schedule(this, CCmTimeValue(m_nResponseTimeout, 0), 1);
  if (m_pDirectChannel) return m_pDirectChannel->SendData(aData, aPara);
  if (m_pProxyChannel) return m_pProxyChannel->SendData(aData, aPara);
  return CM_ERROR_NOT_INITIALIZED;
}

template <class Fn>
CmResult CCmChannelHttpClientSelector::ToBoth_i(Fn aFn) {
  // The proxy channel gets the call even when the direct one refused it, since either may end up
  // carrying the request. A refusal by the proxy channel does not show when the direct one
  // accepted.
  const CmResult direct = m_pDirectChannel ? aFn(m_pDirectChannel) : CM_ERROR_NOT_INITIALIZED;
  if (!m_pProxyChannel) return direct;
  const CmResult proxy = aFn(m_pProxyChannel);
  return direct == CM_OK ? CM_OK : proxy;
}

CmResult CCmChannelHttpClientSelector::SetOption(uint32_t aCommand, void* aArg) {
  if (aCommand == CM_OPT_CHANNEL_HTTP_RESPONSE_TIMEOUT) {
    const intptr_t seconds = reinterpret_cast<intptr_t>(aArg);
    // Seconds: a negative or absurd value would wrap the timer; a day at most.
    CM_ASSERTE_RETURN(seconds > 0, CM_ERROR_INVALID_ARG);
    // An argument of 30 gives 30 seconds, 100000 becomes 86400. The value is read at the next
    // SendData; a time-out already running keeps its length.
    m_nResponseTimeout = static_cast<int32_t>(std::min<intptr_t>(seconds, 86400));
    return CM_OK;
  }
  return ToBoth_i([&](CCmChannelHttpClient* c) { return c->SetOption(aCommand, aArg); });
}

CmResult CCmChannelHttpClientSelector::GetOption(uint32_t aCommand, void* aArg) {
  const CmResult direct = m_pDirectChannel ? m_pDirectChannel->GetOption(aCommand, aArg) : CM_ERROR_NOT_INITIALIZED;
  if (direct == CM_OK) return CM_OK;
  if (m_pProxyChannel) return m_pProxyChannel->GetOption(aCommand, aArg);
  return direct;
}

// Final for this selector: both channels are gone, so a later AsyncOpen fails. A repeated call
// finds nothing left to drop.
CmResult CCmChannelHttpClientSelector::Disconnect(CmResult aReason) {
  CM_INFO_TRACE_THIS("CCmChannelHttpClientSelector::Disconnect, aReason=" << aReason);
  Drop_i(m_pDirectChannel, aReason);
  Drop_i(m_pProxyChannel, aReason);
  m_StartDirectTimer.Cancel();
  m_ResponseTimer.Cancel();
  m_bDirectAttempted = 0;
  m_pSink = nullptr;
  m_pChannelSink = nullptr;
  return CM_OK;
}

CmResult CCmChannelHttpClientSelector::AsyncOpen(ICmChannelSink* aSink) {
  CM_ASSERTE_RETURN(aSink, CM_ERROR_INVALID_ARG);
  // A sink already set, by an earlier open or by OpenWithSink, refuses the call. OpenWithSink is
  // therefore for replacing the sink after AsyncOpen.
  CM_ASSERTE_RETURN(!m_pSink, CM_ERROR_ALREADY_INITIALIZED);
  m_pSink = aSink;
  m_pChannelSink = aSink;
  CM_ASSERTE_RETURN(m_pDirectChannel && m_pProxyChannel, CM_ERROR_ALREADY_INITIALIZED);
  const CmResult rv = m_pProxyChannel->AsyncOpen(this);
  // A failure returned at once is dealt with here, without OnConnect: the direct channel starts
  // immediately and no timer is set. If that fails too, the caller gets its error as the return
  // value.
  if (rv != CM_OK) {
    Drop_i(m_pProxyChannel, rv);
    const CmResult direct = m_pDirectChannel->AsyncOpen(this);
    if (direct != CM_OK) {
      Drop_i(m_pDirectChannel, direct);
      m_pSink = nullptr;
      m_pChannelSink = nullptr;
      CM_ERROR_TRACE_THIS("CCmChannelHttpClientSelector::AsyncOpen, both channels start failed!");
      return direct;
    }
    m_bDirectAttempted = 1;
    CM_INFO_TRACE_THIS("CCmChannelHttpClientSelector::AsyncOpen, only start direct channel="
                       << static_cast<const void*>(m_pDirectChannel));
    return CM_OK;
  }
  if (!m_bNoProxy) m_StartDirectTimer.Schedule(this, CCmTimeValue(kStartDirectAfter, 0), 1);
  CM_INFO_TRACE_THIS("CCmChannelHttpClientSelector::AsyncOpen, start proxy channel first. m_pDirectChannel="
                     << static_cast<const void*>(m_pDirectChannel) << " m_pProxyChannel="
                     << static_cast<const void*>(m_pProxyChannel) << " no proxy flag = " << m_bNoProxy);
  return CM_OK;
}

CmResult CCmChannelHttpClientSelector::GetUrl(CCmHttpUrl*& aUrl) {
  if (!m_pUrl) return CM_ERROR_NOT_INITIALIZED;
  // The caller receives a reference of its own and has to release it.
  m_pUrl->AddReference();
  aUrl = m_pUrl;
  return CM_OK;
}

CmResult CCmChannelHttpClientSelector::SetOrAddRequestHeader(const CCmString& aHeader, const CCmString& aValue) {
  return ToBoth_i([&](CCmChannelHttpClient* c) { return c->SetOrAddRequestHeader(aHeader, aValue); });
}

CmResult CCmChannelHttpClientSelector::SetRequestMethod(const CCmString& aMethod) {
  return ToBoth_i([&](CCmChannelHttpClient* c) { return c->SetRequestMethod(aMethod); });
}

CmResult CCmChannelHttpClientSelector::SetPath(const CCmString& aPath) {
  CM_ASSERTE_RETURN(!aPath.empty(), CM_ERROR_NOT_FOUND);
  // The channels' own results are not passed on; a non-empty path gives CM_OK.
  if (m_pDirectChannel) m_pDirectChannel->SetPath(aPath);
  if (m_pProxyChannel) m_pProxyChannel->SetPath(aPath);
  return CM_OK;
}

CmResult CCmChannelHttpClientSelector::GetRequestMethod(CCmString& aMethod) {
  const CmResult direct = m_pDirectChannel ? m_pDirectChannel->GetRequestMethod(aMethod) : CM_ERROR_NOT_INITIALIZED;
  if (direct == CM_OK) return CM_OK;
  if (m_pProxyChannel) return m_pProxyChannel->GetRequestMethod(aMethod);
  return direct;
}

CmResult CCmChannelHttpClientSelector::GetResponseStatus(int32_t& aStatus) {
  // Once the race is decided only the winner is left, so the answer comes from the channel that
  // carried the request.
  CCmChannelHttpClient* channel = Answering_i();
  return channel ? channel->GetResponseStatus(aStatus) : CM_ERROR_NOT_INITIALIZED;
}

CmResult CCmChannelHttpClientSelector::GetResponseHeader(const CCmString& aHeader, CCmString& aValue) {
  CCmChannelHttpClient* channel = Answering_i();
  return channel ? channel->GetResponseHeader(aHeader, aValue) : CM_ERROR_NOT_INITIALIZED;
}

void CCmChannelHttpClientSelector::OnReceive(CCmMessageBlock& aData, ICmTransport*, CCmTransportParameter*) {
  // Any data received ends the wait, not just a complete response.
  m_ResponseTimer.Cancel();
  if (m_pSink) m_pSink->OnReceive(aData, this, nullptr);
}

void CCmChannelHttpClientSelector::OnSend(ICmTransport*, CCmTransportParameter*) {
  if (m_pSink) m_pSink->OnSend(this, nullptr);
}

void CCmChannelHttpClientSelector::OnDisconnect(CmResult aReason, ICmTransport*) {
  if (m_pSink) m_pSink->OnDisconnect(aReason, this);
}

void CCmChannelHttpClientSelector::ReportConnect_i(CmResult aReason) {
  if (m_pChannelSink) {
    m_pChannelSink->OnConnect(aReason, this);
  } else {
    CM_ERROR_TRACE_THIS("CCmChannelHttpClientSelector::OnConnect Sink is NULL!");
  }
}

void CCmChannelHttpClientSelector::StartDirect_i() {
  CM_INFO_TRACE_THIS("CCmChannelHttpClientSelector::StartDirect_i() direct start status = " << m_bDirectAttempted);
  CM_ASSERTE_RETURN_VOID(m_pDirectChannel);
  if (m_bDirectAttempted) return;
  const CmResult rv = m_pDirectChannel->AsyncOpen(this);
  // With the proxy channel still running, an immediate direct failure stays silent. The attempt is
  // marked as made, and the proxy channel's result becomes the one reported.
  if (rv == CM_OK || m_pProxyChannel) {
    m_bDirectAttempted = 1;
    return;
  }
  Drop_i(m_pDirectChannel, rv);
  CM_ERROR_TRACE_THIS("CCmChannelHttpClientSelector::StartDirect_i, all channels failed.");
  ReportConnect_i(rv);
}

void CCmChannelHttpClientSelector::OnConnect(CmResult aReason, ICmChannel* aChannelId) {
  CM_INFO_TRACE_THIS("CCmChannelHttpClientSelector::OnConnect, aReason="
                     << aReason << " aChannelId=" << static_cast<const void*>(aChannelId) << " m_pDirectChannel="
                     << static_cast<const void*>(m_pDirectChannel) << " m_pProxyChannel="
                     << static_cast<const void*>(m_pProxyChannel));
  const bool fromDirect = m_pDirectChannel && aChannelId == AsChannel(m_pDirectChannel);
  const bool fromProxy = m_pProxyChannel && aChannelId == AsChannel(m_pProxyChannel);
  if (!fromDirect && !fromProxy) return;  // a channel already dropped
  // The user may give the selector back in its OnConnect.
  AddReference();
  // The loser is dropped before the user hears of the connection, because a SendData made inside
  // the user's OnConnect must already find the winner alone.
  if (aReason == CM_OK) {
    if (fromDirect) {
      Drop_i(m_pProxyChannel, CM_OK);
    } else {
      Drop_i(m_pDirectChannel, CM_OK);
    }
    m_StartDirectTimer.Cancel();
    ReportConnect_i(CM_OK);
  } else if (fromProxy) {
    Drop_i(m_pProxyChannel, aReason);
    if (m_bDirectAttempted) {
      ReportConnect_i(aReason);
    } else if (aReason == CM_ERROR_NETWORK_NO_PROXY) {
      // A missing proxy leads to the direct channel even with the no-proxy flag set; other proxy
      // failures do so only without it.
      m_StartDirectTimer.Cancel();
      StartDirect_i();
    } else if (m_bNoProxy) {
      ReportConnect_i(aReason);
    } else {
      // A proxy failure at 10 seconds starts the direct channel at once, so the timer due at 45
      // has nothing left to start.
      m_StartDirectTimer.Cancel();
      StartDirect_i();
    }
  } else if (!m_pProxyChannel) {
    // Reached when the direct channel was the last one running, after the proxy channel failed at
    // its start or later.
    Drop_i(m_pDirectChannel, aReason);
    CM_ERROR_TRACE_THIS("CCmChannelHttpClientSelector::OnConnect, all channels failed.");
    ReportConnect_i(aReason);
  }
  // A direct failure while the proxy channel still runs: its result decides.
  ReleaseReference();
}

void CCmChannelHttpClientSelector::OnTimer(CCmTimerWrapperID* aId) {
  if (aId == &m_StartDirectTimer) {
    CM_INFO_TRACE_THIS("CCmChannelHttpClientSelector::OnTimer, start direct.");
    StartDirect_i();
    return;
  }
  if (aId == &m_ResponseTimer) {
    CM_ERROR_TRACE_THIS("CCmChannelHttpClientSelector::OnTimer, HTTP response timeout.");
    // The user may release the selector in OnDisconnect, yet Disconnect still has to run on it
    // afterwards.
    AddReference();
    if (m_pSink) m_pSink->OnDisconnect(CM_ERROR_TIMEOUT, this);
    Disconnect(CM_ERROR_TIMEOUT);
    ReleaseReference();
  }
}
