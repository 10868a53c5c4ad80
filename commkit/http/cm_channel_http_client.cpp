/*
 * Runs HTTP requests as a client over a transport that a connector supplies. AsyncOpen picks the
 * target and connects, OnConnectIndication adopts the transport, SendData writes the head and
 * body, and ParserHttpProtocol_t acts on the response. Redirections and 401 or 407 challenges are
 * answered here: the request head is changed and the request goes out again, on the same
 * connection or a new one. The two CAuth members, one for the server and one for the proxy, write
 * their credentials into that same head. SendData needs a transport, so it fails until a connect
 * has succeeded. Responses that end only when the connection closes are finished in OnDisconnect.
 */
#include "commkit/http/cm_channel_http_client.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <cstdint>
#include <mutex>
#include <string>

#include "commkit/core/cm_time_value.h"
#include "commkit/core/kvotrace.h"
#include "commkit/http/cm_http_authenticator.h"
#include "commkit/http/cm_http_connector_factory.h"
#include "commkit/http/cm_http_proxy_progress.h"
#include "commkit/transport/cm_connector_wrapper.h"
#include "commkit/transport/cm_dns6_manager.h"
#include "commkit/transport/cm_dns_manager.h"
#include "commkit/transport/cm_inet_addr.h"
#include "commkit/transport/cm_transport_parameter.h"
#include "platform/no_destructor.h"

// Counts channels in use rather than objects alive: Init_i adds one, the first Disconnect takes it
// off, and an AsyncOpen after that adds it again. It is atomic because channels on different
// threads share it.
std::atomic<long> CCmChannelHttpClient::m_nInstanceCount{0};

namespace {

// The user agent is set by whichever thread configures the library and
// read by every thread that makes channels.
std::mutex g_agentMutex;
// Returns the bare reference without locking, so the caller must hold g_agentMutex for as long as
// it uses the reference. GetUserAgent hands out a copy for that reason.
CCmString& UserAgent() {
  static parlune::NoDestructor<CCmString> agent("halvix");  // lives as long as the process
  return *agent;
}

// A CR or LF inside a header or request line would end that line early and let the rest pass as a
// header of its own. The length 3 is given explicitly because the NUL would otherwise end the set
// after two characters.
bool HasLineBreakOrNul(const CCmString& aText) { return aText.find_first_of(CCmString("\r\n\0", 3)) != CCmString::npos; }

// MaskForTrace takes the length from sizeof kMask - 1, here 6, to step over the mask it has just
// written, so the text can be changed without touching that code.
constexpr char kMask[] = "******";

}  // namespace

// Makes a channel without a proxy record, so both CAuth sides start with no record. They receive
// this before the channel is fully built, which works because the CAuth constructor only stores
// the pointer; it must not call into the channel.
CCmChannelHttpClient::CCmChannelHttpClient(CCmHttpUrl* aUrl, uint32_t aFlags)
    : CCmChannelHttpBase(static_cast<ICmChannelHttpClient*>(this)),
      m_pUrl(aUrl),
      m_pConnector(nullptr),
      m_Parser(&m_ResponseHead),
      m_pChannelSink(nullptr),
      m_dwFlags(aFlags),
      m_dwRedirectionCount(0),
      m_dwConnectTimeout(kDefaultConnectTimeout),
      m_pProxyInfo(nullptr),
      m_bLockAddress(0),
      m_bCountDropped(0),
      m_ProxyAuth(this, CCmHttpAtomList::Proxy_Authorization, CCmHttpAtomList::Proxy_Authenticate, nullptr),
      m_WwwAuth(this, CCmHttpAtomList::Authorization, CCmHttpAtomList::WWW_Authenticate, nullptr),
      m_bSaveAuthInfo(0) {
  Init_i();
}

// Makes a channel that talks to the given proxy. The record is referenced twice, once by the
// channel and once by m_ProxyAuth, and each holder releases its own reference. m_pProxyInfo has to
// be set before Init_i runs, because SetRequestMethod_i looks at it to choose the form of the
// request URI.
CCmChannelHttpClient::CCmChannelHttpClient(CCmHttpUrl* aUrl, CCmHttpProxyInfo* aProxy)
    : CCmChannelHttpBase(static_cast<ICmChannelHttpClient*>(this)),
      m_pUrl(aUrl),
      m_pConnector(nullptr),
      m_Parser(&m_ResponseHead),
      m_pChannelSink(nullptr),
      m_dwFlags(0),
      m_dwRedirectionCount(0),
      m_dwConnectTimeout(kProxyConnectTimeout),
      m_pProxyInfo(aProxy),
      m_bLockAddress(0),
      m_bCountDropped(0),
      m_ProxyAuth(this, CCmHttpAtomList::Proxy_Authorization, CCmHttpAtomList::Proxy_Authenticate, aProxy),
      m_WwwAuth(this, CCmHttpAtomList::Authorization, CCmHttpAtomList::WWW_Authenticate, nullptr),
      m_bSaveAuthInfo(0) {
  if (m_pProxyInfo) m_pProxyInfo->AddReference();
  Init_i();
}

// The set-up both constructors share: it takes the reference on the URL and fills the request head
// with its defaults. The user agent is copied into the head here, so a later SetUserAgent does not
// reach channels that already exist.
void CCmChannelHttpClient::Init_i() {
  if (m_pUrl) m_pUrl->AddReference();
  m_RequestHead.SetVersion(CM_HTTP_VERSION_1_1);
  SetRequestMethod_i(CCmHttpAtomList::Get);
  m_RequestHead.SetHeader(CCmHttpAtomList::Accept, "*/*");
  m_RequestHead.SetHeader(CCmHttpAtomList::User_Agent, GetUserAgent());
  const long count = ++m_nInstanceCount;
  CM_INFO_TRACE_THIS("CCmChannelHttpClient::CCmChannelHttpClient, m_nInstanceCount=" << count);
}

// The progress manager forgets this channel first, while the object is still whole. Disconnect
// then ends open dialogs, the connector and the transport, and only afterwards are the proxy
// record and URL released. The CAuth members are destroyed after this body and give back their own
// record references.
CCmChannelHttpClient::~CCmChannelHttpClient() {
  CM_INFO_TRACE_THIS("CCmChannelHttpClient::~CCmChannelHttpClient, m_nInstanceCount=" << m_nInstanceCount.load());
  if (m_pProxyInfo) {
    if (ICmHttpProxyProgress* progress = CmGetHttpProxyProgress()) progress->RemoveProxyAccess(this);
  }
  Disconnect(CM_OK);
  if (m_pConnector) {
    m_pConnector->ReleaseReference();
    m_pConnector = nullptr;
  }
  if (m_pProxyInfo) {
    m_pProxyInfo->ReleaseReference();
    m_pProxyInfo = nullptr;
  }
  if (m_pUrl) {
    m_pUrl->ReleaseReference();
    m_pUrl = nullptr;
  }
}

uint32_t CCmChannelHttpClient::AddReference() {
  return CCmReferenceControlTimerDeleteT<CCmMutexNullSingleThread>::AddReference();
}

uint32_t CCmChannelHttpClient::ReleaseReference() {
  return CCmReferenceControlTimerDeleteT<CCmMutexNullSingleThread>::ReleaseReference();
}

long CCmChannelHttpClient::GetInstanceCount() { return m_nInstanceCount.load(); }

// Null, empty or multi-line text leaves the current agent in place. The string is built and
// checked before the lock is taken, so the mutex is held only for the assignment.
void CCmChannelHttpClient::SetUserAgent(const char* aAgent) {
  if (!aAgent || !*aAgent) return;
  const CCmString agent(aAgent);
  if (HasLineBreakOrNul(agent)) {
    CM_WARNING_TRACE("SetHttpUserAgent, agent with a line break refused, length=" << agent.size());
    return;
  }
  std::lock_guard<std::mutex> lock(g_agentMutex);
  UserAgent() = agent;
}

CCmString CCmChannelHttpClient::GetUserAgent() {
  std::lock_guard<std::mutex> lock(g_agentMutex);
  return UserAgent();
}

void SetHttpUserAgent(const char* aAgent) { CCmChannelHttpClient::SetUserAgent(aAgent); }

// Turns the merged Set-Cookie text into the value of a Cookie header. For example "a=1;
// Path=/\nCookie: b=2; Secure" is read as two lines; the prefix goes from the second, both are cut
// at the first ';' and trimmed, and the result is "a=1; b=2". Empty input gives an empty result.
CCmString CCmChannelHttpClient::CookiePairs(const CCmString& aSetCookie) {
  // The head merges repeated Set-Cookie lines as "\nCookie: " + value (and
  // a lookup joins separate entries with "; "); only the pair that leads
  // each cookie goes back.
  CCmString out;
  std::size_t start = 0;
  // The test is <= so that an empty text or an empty last line still takes one harmless pass. The
  // last line sets end to the size and start to one past it, which ends the loop.
  while (start <= aSetCookie.size()) {
    std::size_t end = aSetCookie.find('\n', start);
    if (end == CCmString::npos) end = aSetCookie.size();
    CCmString cookie = aSetCookie.substr(start, end - start);
    static const char kPrefix[] = "Cookie:";
    if (cookie.size() >= sizeof kPrefix - 1 &&
        std::equal(kPrefix, kPrefix + sizeof kPrefix - 1, cookie.begin(),
                   [](char a, char b) { return (a | 0x20) == (b | 0x20); })) {
      cookie.erase(0, sizeof kPrefix - 1);
    }
    const std::size_t semi = cookie.find(';');
    if (semi != CCmString::npos) cookie.resize(semi);
    const std::size_t first = cookie.find_first_not_of(" \t\r");
    const std::size_t last = cookie.find_last_not_of(" \t\r");
    if (first != CCmString::npos) {
      cookie = cookie.substr(first, last - first + 1);
      const std::size_t eq = cookie.find('=');
      // A piece with no '=' or with nothing before it is no name=value pair and is left out.
      if (eq != CCmString::npos && eq > 0) {
        if (!out.empty()) out += "; ";
        out += cookie;
      }
    }
    start = end + 1;
  }
  return out;
}

// Works on a copy, so the request that goes out is unchanged. The first loop hides everything
// after "cred=" up to the next space or line end, so "GET /j?cred=ab&x=1 HTTP/1.1" becomes "GET
// /j?cred=****** HTTP/1.1". The second hides the values of the listed headers, matching whole
// names without regard to case.
CCmString CCmChannelHttpClient::MaskForTrace(const CCmString& aHead) {
  CCmString text = aHead;
  static const char kCred[] = "cred=";
  for (std::size_t at = text.find(kCred); at != CCmString::npos; at = text.find(kCred, at)) {
    at += sizeof kCred - 1;
    std::size_t end = text.find_first_of(" \r\n", at);
    if (end == CCmString::npos) end = text.size();
    text.replace(at, end - at, kMask);
    at += sizeof kMask - 1;
  }
  static const char* const kSecretHeaders[] = {"Authorization", "Proxy-Authorization", "Cookie"};
  std::size_t lineStart = 0;
  while (lineStart < text.size()) {
    std::size_t lineEnd = text.find("\r\n", lineStart);
    if (lineEnd == CCmString::npos) lineEnd = text.size();
    const std::size_t colon = text.find(':', lineStart);
    if (colon != CCmString::npos && colon < lineEnd) {
      const CCmString name = text.substr(lineStart, colon - lineStart);
      for (const char* secret : kSecretHeaders) {
        if (name.size() == std::char_traits<char>::length(secret) &&
            std::equal(name.begin(), name.end(), secret,
                       [](char a, char b) { return (a | 0x20) == (b | 0x20); })) {
          // Skips the colon and the space after it; the minimum keeps an empty value from running
          // into the next line. In "Cookie: a=1" the colon is at 6 and the value at 8, and after
          // the replacement lineEnd moves from 11 to 14. It has to be set again because the mask
          // changes the length of the text.
          const std::size_t valueStart = std::min(colon + 2, lineEnd);
          text.replace(valueStart, lineEnd - valueStart, kMask);
          lineEnd = valueStart + sizeof kMask - 1;
          break;
        }
      }
    }
    lineStart = lineEnd + 2;
  }
  return text;
}

CmResult CCmChannelHttpClient::OpenWithSink(ICmTransportSink* aSink) {
  CM_INFO_TRACE_THIS("CCmChannelHttpClient::OpenWithSink, old=" << static_cast<const void*>(m_pSink)
                                                                << " new=" << static_cast<const void*>(aSink));
  m_pSink = aSink;
  // A sink that is only a transport sink, or null, leaves m_pChannelSink null. Such a channel gets
  // no OnConnect call, and a redirection or an authentication that needs a new connection fails,
  // since AsyncOpen needs a channel sink.
  m_pChannelSink = dynamic_cast<ICmChannelSink*>(aSink);
  return CM_OK;
}

ICmTransportSink* CCmChannelHttpClient::GetSink() { return m_pSink; }

// Writes the head and the optional body as one chain. Content-Length is set before the head is
// flattened, since the flattened text is what goes out, and the extra line end makes the blank
// line that closes the head. Null or an empty chain means a request without a body.
CmResult CCmChannelHttpClient::SendHead_i(CCmMessageBlock* aBody) {
  const CmResult rv = SetContentLength_i(m_RequestHead, aBody);
  if (rv != CM_OK) return rv;
  CCmString head = m_RequestHead.Flatten();
  head += CCmHttpHeaderArray::s_szHttpHeaderNewLine;
  CM_INFO_TRACE_THIS("CCmChannelHttpClient::SendData, request=" << MaskForTrace(head));
  // The block only points at the characters of head and does not own them, so head must outlive
  // the send. The base copies whatever the transport does not take, so nothing refers to this
  // stack memory after the return.
  CCmMessageBlock mb(static_cast<uint32_t>(head.size()), head.data(), CCmMessageBlock::DONT_DELETE,
                     static_cast<uint32_t>(head.size()));
  if (aBody && aBody->GetChainedLength() > 0) {
    // The block over the head text is on the stack: send a chain of our own
    // so the base may keep whatever the transport does not take.
    CCmMessageBlock* body = aBody->DuplicateChained();
    if (!body) return CM_ERROR_OUT_OF_MEMORY;
    mb.Append(body);
    const CmResult sent = SendData_i(mb);
    body->DestroyChained();
    aBody->AdvanceChainedReadPtr(aBody->GetChainedLength());
    return sent;
  }
  return SendData_i(mb);
}

// Works in one of three ways. The first call on a connection sends the head with the data as its
// body. Later calls send a complete new request each when m_nRequestPerSend is 1, and otherwise
// pass the data on as raw continuation of the body. An empty first call is a request without a
// body; an empty continuation is refused.
CmResult CCmChannelHttpClient::SendData(CCmMessageBlock& aData, CCmTransportParameter*) {
  CM_ASSERTE_RETURN(m_pTransport, CM_ERROR_NOT_INITIALIZED);
  const uint32_t length = aData.GetChainedLength();
  if (m_bFirstSend) {
    // The body is kept for a redirection or an authentication that has to send the request again.
    // It must be flattened before the send, which consumes the chain. A resend passes the kept
    // body back in through here, so it is stored only when nothing is kept yet.
    if (length > 0 && m_strRequestBody.empty()) m_strRequestBody = aData.FlattenChained();
    const CmResult rv = SendHead_i(length > 0 ? &aData : nullptr);
    // 10013: the rest is queued, the ordinary case for a large body.
    if (rv != CM_OK && rv != CM_ERROR_PARTIAL_DATA) {
      CM_ERROR_TRACE_THIS(
          "CCmChannelHttpClient::SendPrivateData, It's impossible that sending first packet failed! But the data is "
          "still buffered to be sent again. rv="
          << rv);
    }
    m_bFirstSend = 0;
    return rv;
  }
  if (m_nRequestPerSend == 1) return SendHead_i(length > 0 ? &aData : nullptr);
  if (length == 0) return CM_ERROR_INVALID_ARG;
  return SendData_i(aData);
}

CmResult CCmChannelHttpClient::SetOption(uint32_t aCommand, void* aArg) {
  switch (aCommand) {
    case CM_OPT_CHANNEL_HTTP_STREAMING:
      CM_ASSERTE_RETURN(aArg, CM_ERROR_INVALID_ARG);
      m_Parser.SetStreaming(*static_cast<int*>(aArg));
      return CM_OK;
    case CM_OPT_CHANNEL_HTTP_LOCK_ADDRESS:
      CM_ASSERTE_RETURN(aArg, CM_ERROR_INVALID_ARG);
      m_bLockAddress = *static_cast<int*>(aArg);
      return CM_OK;
    case CM_OPT_CHANNEL_HTTP_CONNECT_TIMEOUT: {
      // The number of seconds travels in the pointer value itself and aArg is not dereferenced.
      // Null therefore reads as 0 and is refused like anything below 10, and 100000 becomes 86400.
      const intptr_t timeout = reinterpret_cast<intptr_t>(aArg);
      CM_ASSERTE_RETURN(timeout >= 10, CM_ERROR_INVALID_ARG);
      // Seconds; anything beyond a day is taken as a day rather than wrapped.
      m_dwConnectTimeout = static_cast<int32_t>(std::min<intptr_t>(timeout, 86400));
      return CM_OK;
    }
    default:
      return SetOption_i(aCommand, aArg);
  }
}

CmResult CCmChannelHttpClient::GetOption(uint32_t aCommand, void* aArg) {
  switch (aCommand) {
    case CM_OPT_TRANSPORT_KIND:
      // The caller must pass an unsigned long for this option, while the streaming option below
      // writes an int; a variable of the wrong size would be overrun or only half filled.
      CM_ASSERTE_RETURN(aArg, CM_ERROR_INVALID_ARG);
      *static_cast<unsigned long*>(aArg) = (m_pUrl && m_pUrl->GetScheme() == CCmHttpUrl::s_pszSchemeHttps)
                                               ? CM_TRANSPORT_KIND_HTTPS_CHANNEL
                                               : CM_TRANSPORT_KIND_HTTP_CHANNEL;
      return CM_OK;
    case CM_OPT_CHANNEL_HTTP_STREAMING:
      CM_ASSERTE_RETURN(aArg, CM_ERROR_INVALID_ARG);
      *static_cast<int*>(aArg) = m_Parser.GetStreaming();
      return CM_OK;
    default:
      return GetOption_i(aCommand, aArg);
  }
}

// May be called repeatedly, and the destructor calls it too: the count is taken off once per open,
// and later calls find no dialog or body left. The channel can be opened again with AsyncOpen.
CmResult CCmChannelHttpClient::Disconnect(CmResult aReason) {
  CM_INFO_TRACE_THIS("CCmChannelHttpClient::Disconnect, aReason=" << aReason
                                                                  << " m_nInstanceCount=" << m_nInstanceCount.load());
  if (!m_bCountDropped) {
    m_bCountDropped = 1;
    --m_nInstanceCount;
  }
  for (CAuth* side : {&m_WwwAuth, &m_ProxyAuth}) {
    if (!side->m_bDialogPending) continue;
    // Cleared before the getter is interrupted, so an answer that arrives from inside that call is
    // ignored by OnObserve instead of restarting the exchange.
    side->m_bDialogPending = 0;
    ICmHttpProxyProgress* manager = CmGetHttpProxyProgress();
    if (ICmHttpAuthInfoGetter* getter = manager ? manager->GetHttpAuthInfoGetter() : nullptr) {
      getter->InterruptGetAuthInfoBlocked(side, 1);
    }
  }
  // clear() alone would only set the length to zero and leave the bytes in the buffer, so they are
  // overwritten first.
  std::fill(m_strRequestBody.begin(), m_strRequestBody.end(), '\0');
  m_strRequestBody.clear();
  return Close_t(aReason);
}

// Starts a connect to the proxy, when there is a record, or else to the URL's host; CM_OK means
// only that the connect has begun. The user calls it to open the channel, and ProcessRedirection_i
// and DoAuthorizationOpen_i call it to reopen with the sink already stored.
CmResult CCmChannelHttpClient::AsyncOpen(ICmChannelSink* aSink) {
  CM_INFO_TRACE_THIS("CCmChannelHttpClient::AsyncOpen, aSink=" << static_cast<const void*>(aSink));
  CM_ASSERTE_RETURN(aSink, CM_ERROR_INVALID_ARG);
  if (m_bCountDropped) {
    // A reopen after Disconnect counts the channel again, so the count
    // stays the number of channels in use.
    m_bCountDropped = 0;
    ++m_nInstanceCount;
  }
  // An internal reopen passes the same sink and skips this block, so the credential header that
  // the authentication has just chosen is not replaced. After Disconnect the sink is cleared, and
  // the next open counts as new.
  if (aSink != m_pSink) {
    m_pSink = aSink;
    m_pChannelSink = aSink;
    // Saved credentials go out with the first request: the server's
    // record first.
    CAuth* saved = m_WwwAuth.m_pProxyInfo ? &m_WwwAuth : (m_ProxyAuth.m_pProxyInfo ? &m_ProxyAuth : nullptr);
    // Only the scheme name is passed as the challenge, as no server has sent one yet. The old
    // authenticator is released first, so that SetCredentialHeader makes one to match the saved
    // scheme. ProcessAuthorization saves a scheme only for authenticators that say they are
    // preemptive.
    if (saved && !saved->m_pProxyInfo->GetAuthScheme().empty() && !saved->m_pProxyInfo->GetUserName().empty()) {
      saved->ReleaseAuthenticator();
      saved->SetCredentialHeader(saved->m_pProxyInfo->GetAuthScheme());
    }
  }
  if (m_pProxyInfo) {
    m_RequestHead.SetHeader(CCmHttpAtomList::Proxy_Connection, "keep-alive");
    m_RequestHead.SetHeader(CCmHttpAtomList::Connection, "");
  } else {
    m_RequestHead.SetHeader(CCmHttpAtomList::Connection, "keep-alive");
    m_RequestHead.SetHeader(CCmHttpAtomList::Proxy_Connection, "");
  }
  CCmString host;
  uint16_t port = 0;
  if (m_pProxyInfo) {
    if (m_pProxyInfo->GetProxyType() == CCmHttpProxyInfo::PROXY_DIRECT) {
      CM_INFO_TRACE_THIS("CCmChannelHttpClient::AsyncOpen() this is direct connection type, return directly");
      return CM_ERROR_FAILURE;
    }
    host = m_pProxyInfo->GetHostName();
    port = m_pProxyInfo->GetPort();
    if (ICmHttpProxyProgress* progress = CmGetHttpProxyProgress()) {
      progress->UpdateProxyProgress(host, ICmHttpProxyProgress::PROCESS_CONNECTING, this);
    }
  } else {
    CM_ASSERTE_RETURN(m_pUrl, CM_ERROR_NOT_INITIALIZED);
    host = m_pUrl->GetHostName();
    port = m_pUrl->GetPort();
  }
  // A new connection has to begin with a request head, so the next SendData must take the
  // first-send path even if the channel has sent before.
  m_bFirstSend = 1;
  CCmInetAddr addr;
  addr.Set();
  addr.SetHostName(host);
  addr.SetPort(port);
  // The connector looks the name up (a numeric one too) unless the flags
  // say the target needs no local look-up.
  addr.SetResolve(m_dwFlags == 2 ? 1 : 0);
  if (m_bLockAddress) addr.Lock();
  CCmDnsManager::Instance();
  CCmDns6Manager::Instance();
  return Connect_i(addr);
}

// Chooses the kind of connector from scheme, method and flags, and starts the connect. A CONNECT
// request stays on plain TCP for either scheme, because the request itself asks for the tunnel.
CmResult CCmChannelHttpClient::Connect_i(const CCmInetAddr& aAddr) {
  CCmInetAddr addr(aAddr);
  const bool https = m_pUrl && m_pUrl->GetScheme() == CCmHttpUrl::s_pszSchemeHttps;
  const bool http = m_pUrl && m_pUrl->GetScheme() == CCmHttpUrl::s_pszSchemeHttp;
  if (https) addr.SetUrlType(CCmInetAddr::URL_TYPE_HTTPS);
  const bool connect = m_RequestHead.GetMethod() == CCmHttpAtomList::Connect;
  uint32_t type = CCmConnectorWrapper::TYPE_TCP;
  // For https, either bit of 6 selects the proxy form: flags 2 or 4 give TYPE_SSL_PROXY, and flags
  // 0 or 1 give TYPE_SSL_DIRECT. Bit 1 does not affect this choice; it adds 0x100000 to the type
  // further down.
  if (https && !connect) {
    type = (m_dwFlags & 6) ? CCmConnectorWrapper::TYPE_SSL_PROXY : CCmConnectorWrapper::TYPE_SSL_DIRECT;
  } else if (http && !connect) {
    // With a proxy record the target is the proxy itself, which is always
    // reached directly: the proxy road would ask for a proxy to the proxy
    // and tunnel to it through itself.
    type = (m_dwFlags & 2) && !m_pProxyInfo ? CCmConnectorWrapper::TYPE_PROXY : CCmConnectorWrapper::TYPE_TCP;
  }
  if (m_dwFlags & 1) type |= 0x100000;
  // A connect still under way is cancelled first, so at most one connector can report to this
  // channel.
  if (m_pConnector) {
    m_pConnector->CancelConnect(CM_OK);
    m_pConnector->ReleaseReference();
    m_pConnector = nullptr;
  }
  ICmConnector* connector = nullptr;
  const CmResult rv = CmCreateHttpConnector(type, connector);
  if (rv != CM_OK) {
    CM_WARNING_TRACE_THIS("CCmChannelHttpClient::Connect_i, no connector for type=" << type << " rv=" << rv);
    return rv;
  }
  // The reference that came with the new connector passes to the member and is released wherever
  // the member is cleared. It is stored before AsycConnect, so code that runs from a callback can
  // already cancel it. The outcome is reported through OnConnectIndication.
  m_pConnector = connector;
  CCmTimeValue timeout(m_dwConnectTimeout, 0);
  m_pConnector->AsycConnect(this, addr, &timeout, nullptr);
  return CM_OK;
}

// Takes the result of a connect. The transport is adopted only after it has accepted this channel
// as its sink; if that fails, its error becomes the result of the connect.
void CCmChannelHttpClient::OnConnectIndication(CmResult aReason, ICmTransport* aTrpt, ICmAcceptorConnectorId* aId) {
  CM_INFO_TRACE_THIS("CCmChannelHttpClient::OnConnectIndication, aReason=" << aReason << " aTrpt="
                                                                           << static_cast<const void*>(aTrpt)
                                                                           << " aRequestId="
                                                                           << static_cast<const void*>(aId)
                                                                           << " m_dwRedirectionCount="
                                                                           << m_dwRedirectionCount);
  if (aReason == CM_OK) {
    // Success without a transport would leave nothing to send on, so it is turned into a connect
    // error.
    if (!aTrpt) {
      aReason = CM_ERROR_NETWORK_CONNECT_ERROR;
    } else {
      aReason = aTrpt->OpenWithSink(static_cast<CCmChannelHttpBase*>(this));
      if (aReason == CM_OK) SetTransport_i(aTrpt);
    }
  }
  if (m_pProxyInfo) {
    if (ICmHttpProxyProgress* progress = CmGetHttpProxyProgress()) {
      progress->UpdateProxyProgress(m_pProxyInfo->GetHostName(), ICmHttpProxyProgress::PROCESS_CONNECTED, this);
    }
  }
  // After a redirection the user has already had its OnConnect, so a failure is reported as a
  // disconnect and a success sends the kept request again without asking. With a count of 0, which
  // includes a reopen for authentication, the user hears OnConnect below and sends the request
  // itself.
  if (m_dwRedirectionCount > 0) {
    m_Parser.Reset();
    if (aReason != CM_OK) {
      OnDisconnect(aReason, aTrpt);
      return;
    }
    m_bFirstSend = 1;
    // The block points at this local copy, so a Disconnect during the send, which overwrites
    // m_strRequestBody, does not alter the bytes being sent.
    CCmString body = m_strRequestBody;
    CCmMessageBlock mb(static_cast<uint32_t>(body.size()), body.data(), CCmMessageBlock::DONT_DELETE,
                       static_cast<uint32_t>(body.size()));
    SendData(mb, nullptr);
    return;
  }
  if (m_pChannelSink) m_pChannelSink->OnConnect(aReason, this);
}

// On success the caller gets a reference of its own and must release it; on failure aUrl is left
// as it was.
CmResult CCmChannelHttpClient::GetUrl(CCmHttpUrl*& aUrl) {
  if (!m_pUrl) return CM_ERROR_NOT_INITIALIZED;
  m_pUrl->AddReference();
  aUrl = m_pUrl;
  return CM_OK;
}

CmResult CCmChannelHttpClient::SetOrAddRequestHeader(const CCmString& aHeader, const CCmString& aValue) {
  // Checked before the name is resolved, so a text with a line break reaches neither the atom list
  // nor the head.
  if (HasLineBreakOrNul(aHeader) || HasLineBreakOrNul(aValue)) {
    CM_WARNING_TRACE_THIS("CCmChannelHttpClient::SetOrAddRequestHeader, line break refused");
    return CM_ERROR_INVALID_ARG;
  }
  const CCmHttpAtom atHead = CCmHttpAtomList::Instance()->ResolveAtom(aHeader, 1);
  CM_ASSERTE_RETURN(atHead.get(), CM_ERROR_NOT_FOUND);
  if (!m_RequestHead.SetHeader(atHead, aValue)) return CM_ERROR_INVALID_ARG;
  return CM_OK;
}

CmResult CCmChannelHttpClient::SetRequestMethod(const CCmString& aMethod) {
  if (HasLineBreakOrNul(aMethod)) return CM_ERROR_INVALID_ARG;
  const CCmHttpAtom method = CCmHttpAtomList::Instance()->ResolveAtom(aMethod, 0);
  if (!method.get()) return CM_ERROR_NOT_FOUND;
  return SetRequestMethod_i(method);
}

// Sets the method together with the request URI and Host, which depend on it and on m_pUrl.
// CONNECT uses name and port, a request to a proxy the whole URL, and any other the path. It must
// run again whenever m_pUrl changes, even for the same method, and it replaces a URI set through
// SetPath.
CmResult CCmChannelHttpClient::SetRequestMethod_i(const CCmHttpAtom& aMethod) {
  CCmString uri;
  if (m_pUrl) {
    if (aMethod == CCmHttpAtomList::Connect) {
      uri = m_pUrl->GetNameAndPort(1);
    } else if (m_pProxyInfo) {
      uri = m_pUrl->GetAsciiSpec();
    } else {
      uri = m_pUrl->GetPath();
    }
    // The fragment is meant for the client alone and is not sent: "/a?x=1#top" goes out as
    // "/a?x=1".
    const std::size_t hash = uri.find('#');
    if (hash != CCmString::npos) uri.resize(hash);
    m_RequestHead.SetHeader(CCmHttpAtomList::Host, m_pUrl->GetNameAndPort(0));
  }
  m_RequestHead.SetRequestURI(uri);
  return m_RequestHead.SetMethod(aMethod) ? CM_OK : CM_ERROR_FAILURE;
}

// Joins a base directory and a path, then resolves "." and ".." in place. A path that starts with
// '/' ignores the base. "/a/b" with "../c" becomes "/a/b/../c"; at the ".." the slash before "b"
// is found at index 2, five characters are erased, and "/a/c" remains. The returned pointer
// belongs to aResult; null means failure, and aResult is then empty.
const char* CCmChannelHttpClient::ParsePath(const char* aBasePath, const char* aInputPath, CCmString& aResult) {
  CM_INFO_TRACE("ParsePath base path = " << (aBasePath ? aBasePath : "") << " input path = "
                                         << (aInputPath ? aInputPath : ""));
  aResult.clear();
  if (!aInputPath) return nullptr;
  auto trim = [](const CCmString& t) -> CCmString {
    const std::size_t first = t.find_first_not_of(' ');
    if (first == CCmString::npos) return CCmString();
    return CCmString(t.substr(first, t.find_last_not_of(' ') - first + 1));
  };
  CCmString text;
  if (aInputPath[0] != '/') {
    text = trim(CCmString(aBasePath ? aBasePath : ""));
    if (!(text.size() == 1 && (text[0] == '/' || text[0] == '\\'))) text += '/';
  }
  text += aInputPath;
  text = trim(text);
  for (std::size_t i = 1; i < text.size(); ++i) {
    if (text[i] == '\\') text[i] = '/';
  }
  std::size_t i = 0;
  while (i < text.size()) {
    if (text[i] != '.' || i + 1 >= text.size()) {
      ++i;
      continue;
    }
    if (text[i + 1] == '/') {
      text.erase(i, 2);
      continue;
    }
    if (text[i + 1] != '.') {
      ++i;
      continue;
    }
    // ".." takes the segment before it along; there must be one.
    std::size_t slash = CCmString::npos;
    // The search starts at i - 2 to pass over the slash directly before the dots. In "/../x" the
    // dots start at index 1, so there is no segment to remove and the path is refused rather than
    // cut at the root.
    if (i >= 2) {
      for (std::size_t k = i - 2 + 1; k-- > 0;) {
        if (text[k] == '/') {
          slash = k;
          break;
        }
      }
    }
    if (slash == CCmString::npos) {
      CM_ERROR_TRACE("ParsePath can not access path");
      return nullptr;
    }
    text.erase(slash, i + 2 - slash);
    i = slash;
  }
  aResult = text;
  CM_INFO_TRACE("ParsePath get bind path = " << aResult);
  return aResult.c_str();
}

// Builds the URL that a Location value leads to: an absolute URL, "host:port/path", or a path
// relative to the current request. The result carries one reference that the caller owns; null
// means the location cannot be followed. It reads the current m_pUrl and request URI, so both must
// still be the old ones.
CCmHttpUrl* CCmChannelHttpClient::RedirectionUrl_i(const CCmString& aLocation, long aStatus) {
  // An absolute location names its scheme before "://"; only the two this
  // channel speaks are followed.
  const std::size_t sep = aLocation.find("://");
  const std::size_t firstSlash = aLocation.find('/');
  bool absolute = false;
  if (sep != CCmString::npos && sep > 0 && sep < firstSlash) {
    absolute = std::all_of(aLocation.begin(), aLocation.begin() + static_cast<std::ptrdiff_t>(sep), [](char c) {
      return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
    });
  }
  CCmString text;
  if (absolute) {
    CCmString scheme = aLocation.substr(0, sep);
    std::transform(scheme.begin(), scheme.end(), scheme.begin(),
                   [](char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); });
    if (scheme != CCmHttpUrl::s_pszSchemeHttp && scheme != CCmHttpUrl::s_pszSchemeHttps) {
      CM_ERROR_TRACE_THIS("CCmChannelHttpClient::ProcessRedirection_i, wrong strLocation = " << aLocation
                                                                                            << " aStatus=" << aStatus);
      return nullptr;
    }
    text = aLocation;
  } else {
    CM_INFO_TRACE_THIS("CCmChannelHttpClient::ProcessRedirection_i,  location = "
                       << aLocation << " have not host info, will append it");
    // A relative location continues over the scheme in use.
    text = (m_pUrl && m_pUrl->GetScheme() == CCmHttpUrl::s_pszSchemeHttps) ? "https://" : "http://";
    CCmString path;
    const std::size_t colon = aLocation.find(':');
    // In "host:8080/x" the colon at 4 comes before the slash at 9, so "host:8080" becomes the
    // authority and "/x" the path. Without a slash the form is refused.
    if (colon != CCmString::npos && colon < firstSlash) {
      // "host:port/path" without a scheme.
      if (firstSlash == CCmString::npos) {
        CM_ERROR_TRACE_THIS("CCmChannelHttpClient::ProcessRedirection_i, invalid location location = "
                            << aLocation << " have not host info, will append it");
        return nullptr;
      }
      text += aLocation.substr(0, firstSlash);
      path = aLocation.substr(firstSlash);
    } else {
      if (!m_pUrl) {
        CM_ERROR_TRACE_THIS("CCmChannelHttpClient::ProcessRedirection_i can not get host info");
        return nullptr;
      }
      text += m_pUrl->GetHostName() + ":" + std::to_string(m_pUrl->GetPort());
      path = aLocation;
    }
    // The directory of the request path; through a proxy the request line
    // carries the whole URL, so the URL's own path is used. A query takes
    // no part in it.
    CCmString uri = (m_pProxyInfo && m_pUrl) ? m_pUrl->GetPath() : m_RequestHead.GetRequestURI();
    const std::size_t query = uri.find('?');
    if (query != CCmString::npos) uri.resize(query);
    // Everything up to the last slash is the directory. A request for "/a/b.html?q=1" loses its
    // query, the last slash is at 2, and the location "c.html" is joined to "/a" to give
    // "/a/c.html".
    const std::size_t last = uri.rfind('/');
    if (last == CCmString::npos) {
      CM_ERROR_TRACE_THIS("CCmChannelHttpClient::ProcessRedirection_i, redirect url is invalid, url = " << uri);
      return nullptr;
    }
    CM_INFO_TRACE_THIS("CCmChannelHttpClient::ProcessRedirection_i, redirect location path = " << uri);
    CCmString joined;
    if (!ParsePath(uri.substr(0, last).c_str(), path.c_str(), joined)) {
      CM_ERROR_TRACE_THIS("CCmChannelHttpClient::ProcessRedirection_i can not bind path failed");
      return nullptr;
    }
    text += joined;
    // Only spaces are escaped, since one would end the URI within the request line; other
    // characters are passed on as they came.
    CCmString escaped;
    for (char c : text) {
      if (c == ' ') {
        escaped += "%20";
      } else {
        escaped += c;
      }
    }
    text = escaped;
    CM_INFO_TRACE_THIS("CCmChannelHttpClient::ProcessRedirection_i new location = " << text);
  }
  auto* url = new CCmHttpUrl();
  // This reference goes to the caller on success, and ProcessRedirection_i stores the pointer in
  // m_pUrl without taking another. On failure the release below gives it back.
  url->AddReference();
  if (!url->Init(text)) {
    CM_ERROR_TRACE_THIS("CCmChannelHttpClient::ProcessRedirection_i, wrong strLocation = " << text
                                                                                          << " aStatus=" << aStatus);
    url->ReleaseReference();
    return nullptr;
  }
  return url;
}

// The proxy side is left alone, because the proxy stays the same across a redirection. With the
// record gone, the next 401 makes Authenticate ask the manager for one that belongs to the new
// host.
void CCmChannelHttpClient::OnOriginChanged_i() {
  // The first host's credentials never answer another host's challenge.
  m_WwwAuth.ReleaseAuthenticator();
  m_WwwAuth.RemoveCredentialHeader();
  m_WwwAuth.SetRecord(nullptr);
}

// Moves the channel to the response's Location and reopens it. CM_OK means a new connect is under
// way and the current response is to be ignored; any other result ends the exchange.
CmResult CCmChannelHttpClient::ProcessRedirection_i(long aStatus) {
  // The limit comes first: the tenth redirection response fails whatever
  // its Location says.
  if (++m_dwRedirectionCount >= 10) {
    CM_ERROR_TRACE_THIS("CCmChannelHttpClient::ProcessRedirection_i, redirection limit reached. aStatus=" << aStatus);
    return CM_ERROR_FAILURE;
  }
  CCmString location;
  if (!m_ResponseHead.GetHeader(CCmHttpAtomList::Location, location) || location.empty()) {
    CM_ERROR_TRACE_THIS("CCmChannelHttpClient::ProcessRedirection_i, no Location. aStatus=" << aStatus);
    return CM_ERROR_FAILURE;
  }
  const std::size_t first = location.find_first_not_of(" \t");
  if (first == CCmString::npos) {
    CM_ERROR_TRACE_THIS("CCmChannelHttpClient::ProcessRedirection_i, strLocation is empty" << location);
    return CM_ERROR_FAILURE;
  }
  location = location.substr(first, location.find_last_not_of(" \t") - first + 1);
  CCmHttpUrl* url = RedirectionUrl_i(location, aStatus);
  if (!url) return CM_ERROR_FAILURE;

  // The old connection goes only after the new URL has been built, so a bad Location leaves the
  // connection for the caller to close in the ordinary way. The sink and the kept body survive
  // this call.
  DropConnection_i();
  if (url->GetHostName().empty()) {
    CM_WARNING_TRACE_THIS("CCmChannelHttpClient::ProcessRedirection_i url host is empty");
  }
  // Another origin gets none of this one's cookies.
  const bool sameOrigin = m_pUrl && m_pUrl->GetScheme() == url->GetScheme() &&
                          m_pUrl->GetHostName() == url->GetHostName() && m_pUrl->GetPort() == url->GetPort();
  // A change of scheme or port is enough, so going from https to http on one host drops the
  // cookies and server credentials too. A relative location reuses scheme, host and port and so
  // keeps them.
  if (!sameOrigin) {
    m_RequestHead.SetHeader(CCmHttpAtomList::Cookie, "");
    OnOriginChanged_i();
  }
  if (m_pUrl) m_pUrl->ReleaseReference();
  m_pUrl = url;
  CCmHttpAtom method = m_RequestHead.GetMethod();
  // "See other" asks for the result with a GET: the body is not sent again.
  if (aStatus == 303 && method != CCmHttpAtomList::Get && method != CCmHttpAtomList::Head) {
    // A POST answered with 303 becomes a GET, and with the body cleared the resend consists of a
    // head alone. The other redirections keep both method and body, and HEAD stays HEAD.
    method = CCmHttpAtomList::Get;
    std::fill(m_strRequestBody.begin(), m_strRequestBody.end(), '\0');
    m_strRequestBody.clear();
  }
  SetRequestMethod_i(method);
  CM_INFO_TRACE_THIS("CCmChannelHttpClient::ProcessRedirection_i, strLocation" << location << " aStatus=" << aStatus);
  if (!m_pChannelSink) return CM_ERROR_FAILURE;
  return AsyncOpen(m_pChannelSink);
}

// ---- authentication ----

CCmChannelHttpClient::CAuth::CAuth(CCmChannelHttpClient* aChannel, const CCmHttpAtom& aCredential,
                                   const CCmHttpAtom& aChallenge, CCmHttpProxyInfo* aRecord)
    : m_pChannel(aChannel),
      m_pAuthenticator(nullptr),
      m_nTriesLeft(3),
      m_bDialogPending(0),
      m_bTryLogonCredentials(1),
      m_pProxyInfo(nullptr),
      m_atomCredential(aCredential),
      m_atomChallenge(aChallenge) {
  SetRecord(aRecord);
  // A record that already names a user is tried before the logged-on user's credentials, so that
  // attempt is switched off.
  if (aRecord && !aRecord->GetUserName().empty()) m_bTryLogonCredentials = 0;
}

CCmChannelHttpClient::CAuth::~CAuth() {
  ReleaseAuthenticator();
  SetRecord(nullptr);
}

// The new reference is taken before the old one is released, so setting the record that is already
// held cannot destroy it in between. Null just lets go of the record.
void CCmChannelHttpClient::CAuth::SetRecord(CCmHttpProxyInfo* aRecord) {
  if (aRecord) aRecord->AddReference();
  if (m_pProxyInfo) m_pProxyInfo->ReleaseReference();
  m_pProxyInfo = aRecord;
}

void CCmChannelHttpClient::CAuth::ReleaseAuthenticator() {
  if (m_pAuthenticator) {
    m_pAuthenticator->ReleaseReference();
    m_pAuthenticator = nullptr;
  }
}

void CCmChannelHttpClient::CAuth::RemoveCredentialHeader() { m_pChannel->m_RequestHead.SetHeader(m_atomCredential, ""); }

// The record is shared with its other holders, so the name and password disappear for them as
// well; the proxy side's record, for one, is also held by the channel.
void CCmChannelHttpClient::CAuth::WipeCredentials() {
  if (!m_pProxyInfo) return;
  m_pProxyInfo->SetUserName("");
  m_pProxyInfo->SetPasswd("");
}

// Works out the next credential header from the challenge in the response head. CM_OK means the
// header is set and the request can go again; CM_ERROR_WOULD_BLOCK means a dialog is open and
// OnObserve will continue. It first deals with refused credentials, then picks an authenticator,
// then finds a user name, and last builds the header. Without a record it fails at once.
CmResult CCmChannelHttpClient::CAuth::ProcessAuthorization() {
  CM_INFO_TRACE_THIS("CCmChannelHttpClient::ProcessAuthorization, tries auth times = " << (4 - m_nTriesLeft));
  CM_INFO_TRACE_THIS("CCmChannelHttpClient::CAuth::ProcessAuthorization() times "
                     << m_nTriesLeft << " authenticator=" << static_cast<const void*>(m_pAuthenticator)
                     << " record=" << static_cast<const void*>(m_pProxyInfo));
  if (!m_pProxyInfo) return CM_ERROR_FAILURE;
  bool firstAttempt = m_nTriesLeft == 3;
  if (m_pAuthenticator && m_pAuthenticator->HaveAuthenticateComplete()) {
    // The credentials just sent were refused.
    WipeCredentials();
    const bool logonAttempt = m_bTryLogonCredentials && m_pAuthenticator->CanUseLogonCredentials();
    ReleaseAuthenticator();
    RemoveCredentialHeader();
    m_bTryLogonCredentials = 0;
    // Refused logon credentials cost no try, because tries are counted only when the user is
    // asked. Starting from 3, the dialogs leave 2, 1 and 0, and a refusal after the third ends
    // with CM_ERROR_HTTP_AUTH_GIVEN_UP.
    if (logonAttempt) {
      firstAttempt = firstAttempt && m_nTriesLeft >= 3;
    } else {
      firstAttempt = false;
      if (m_nTriesLeft <= 0) {
        CM_WARNING_TRACE_THIS("CCmChannelHttpClient::ProcessAuthorization, exceed auth times.");
        return CM_ERROR_HTTP_AUTH_GIVEN_UP;
      }
    }
  }
  CCmString all;
  m_pChannel->m_ResponseHead.GetHeader(m_atomChallenge, all);
  CCmString challenge;
  if (m_pAuthenticator) {
    challenge = all;  // a later step of a multi-step scheme
  } else {
    CCmString scheme;
    std::size_t start = 0;
    // Challenges are separated by line feeds and taken in the order received: the first one whose
    // scheme has an authenticator wins. Unknown schemes and a refused Basic are passed over, so a
    // usable challenge further down can still be chosen.
    while (start <= all.size() && !m_pAuthenticator) {
      std::size_t end = all.find('\n', start);
      if (end == CCmString::npos) end = all.size();
      const CCmString line(all.substr(start, end - start));
      start = end + 1;
      scheme = ACmHttpAuthenticator::GetSchemeFromChallenge(line);
      if (scheme.empty()) continue;
      // The scheme word is read by the same rule as the authenticator is
      // chosen by, so no spelling of Basic slips past the refusal.
      if (RefusesBasic() && ACmHttpAuthenticator::IsBasicChallenge(scheme)) {
        CM_WARNING_TRACE_THIS("CCmChannelHttpClient::ProcessAuthorization, Basic refused for a proxy no setting named, "
                              "proxy=" << m_pProxyInfo->GetHostName() << ":" << m_pProxyInfo->GetPort());
        continue;
      }
      if (ACmHttpAuthenticator* auth = ACmHttpAuthenticator::GetAuthenticatorFromScheme(scheme)) {
        auth->AddReference();
        m_pAuthenticator = auth;
        challenge = line;
      }
    }
    if (!m_pAuthenticator) {
      CM_ERROR_TRACE_THIS("CCmChannelHttpClient::ProcessAuthorization, unknown strChallengeAll=" << all);
      return CM_ERROR_NOT_FOUND;
    }
    if (m_pAuthenticator->IsPreemptive()) m_pProxyInfo->SetAuthScheme(scheme);
    // Kept because a dialog may answer much later; OnObserve then builds the credentials from this
    // line. Dropping the connection for NTLM below makes DoAuthorizationOpen_i find no live
    // transport and open a new one.
    m_strChallenge = challenge;
    // The NTLM steps belong to one connection that starts with them.
    if (scheme == g_strNTLMScheme) m_pChannel->DropConnection_i();
  }
  if (m_pProxyInfo->GetUserName().empty()) {
    // The logged-on user's credentials go to any proxy, but to a server
    // only when the bypass (intranet) rules name it.
    if (m_bTryLogonCredentials && m_pAuthenticator->CanUseLogonCredentials() && &m_pChannel->m_WwwAuth == this) {
      // This applies to the server side only. A host the rules do not name clears the flag, which
      // leads straight into the dialog branch below.
      ICmHttpProxyProgress* manager = CmGetOrMakeHttpProxyProgress();
      const bool intranet = manager && m_pChannel->m_pUrl &&
                            manager->MayUseLogonCredentials(m_pChannel->m_pUrl->GetHostName(),
                                                            m_pChannel->m_pUrl->GetPort());
      if (!intranet) {
        CM_INFO_TRACE_THIS("CCmChannelHttpClient::ProcessAuthorization, no logged-on credentials for a host outside "
                           "the intranet rules");
        m_bTryLogonCredentials = 0;
      }
    }
    if (!(m_bTryLogonCredentials && m_pAuthenticator->CanUseLogonCredentials())) {
      // Counted before the dialog opens, so a dialog that stays pending or fails has used up its
      // try as well.
      --m_nTriesLeft;
      CM_WARNING_TRACE_THIS(
          "CCmChannelHttpClient::ProcessAuthorization, need input user name and password. strChallenge="
          << challenge);
      ICmHttpProxyProgress* manager = CmGetOrMakeHttpProxyProgress();
      const int got = manager ? manager->GetAuthInfoFromDialog(challenge, m_pProxyInfo, this, firstAttempt ? 1 : 0)
                              : static_cast<int>(ICmHttpAuthInfoGetter::GETTER_FAILED);
      switch (got) {
        case ICmHttpAuthInfoGetter::GETTER_SUCCESS:
          // With the connection gone, DoAuthorizationOpen_i opens a new one for the request that
          // carries the new credentials.
          m_pChannel->DropConnection_i();
          break;
        case ICmHttpAuthInfoGetter::GETTER_CANCELLED:
        case ICmHttpAuthInfoGetter::GETTER_INTERRUPTED:
          CM_INFO_TRACE_THIS("CCmChannelHttpClient::ProcessAuthorization dialog canceled by user");
          m_nTriesLeft = 0;
          ReleaseAuthenticator();
          return CM_ERROR_HTTP_AUTH_CANCELLED;
        case ICmHttpAuthInfoGetter::GETTER_PENDING:
          CM_INFO_TRACE_THIS("CCmChannelHttpClient::ProcessAuthorization dialog is poping up");
          return CM_ERROR_WOULD_BLOCK;
        default:
          ReleaseAuthenticator();
          return CM_ERROR_FAILURE;
      }
    }
  }
  const CmResult rv = SetCredentialHeader(challenge);
  if (rv != CM_OK && rv != CM_ERROR_WOULD_BLOCK) ReleaseAuthenticator();
  return rv;
}

// True only on the proxy side, and only when the record says a script named the proxy. Basic sends
// the password merely encoded, so whoever runs such a proxy could read it.
bool CCmChannelHttpClient::CAuth::RefusesBasic() const {
  return &m_pChannel->m_ProxyAuth == this && m_pProxyInfo && m_pProxyInfo->IsNamedByScript();
}

// Generates the credentials and puts them into the request head. aChallenge may be a full
// challenge line or just a scheme name, as AsyncOpen passes it. An authenticator already held is
// reused, which lets a scheme with several steps continue. Without a record, user and password are
// empty.
CmResult CCmChannelHttpClient::CAuth::SetCredentialHeader(const CCmString& aChallenge) {
  if (!m_pAuthenticator) {
    ACmHttpAuthenticator* auth =
        ACmHttpAuthenticator::GetAuthenticatorFromScheme(ACmHttpAuthenticator::GetSchemeFromChallenge(aChallenge));
    if (!auth) return CM_ERROR_NOT_FOUND;
    auth->AddReference();
    m_pAuthenticator = auth;
  }
  // The last gate before a header is made: whatever chose the
  // authenticator (a challenge, a late answer, a scheme remembered on the
  // record), Basic never goes to a proxy that only a script named.
  if (RefusesBasic() && g_strBasicScheme == m_pAuthenticator->GetSchemeName()) {
    CM_WARNING_TRACE_THIS("CCmChannelHttpClient::SetCredentialHeader, Basic refused for a proxy no setting named, proxy="
                          << m_pProxyInfo->GetHostName() << ":" << m_pProxyInfo->GetPort());
    ReleaseAuthenticator();
    return CM_ERROR_NOT_FOUND;
  }
  CCmString user;
  CCmString password;
  if (m_pProxyInfo) {
    user = m_pProxyInfo->GetUserName();
    password = m_pProxyInfo->GetPasswd();
  }
  CCmString value = m_pAuthenticator->GenerateCredentials(m_pChannel, aChallenge.c_str(), user.c_str(),
                                                          password.c_str());
  // The copies are overwritten once they are no longer needed: the password after
  // GenerateCredentials has read it through the raw pointer, and the value after the head has been
  // given it. Neither may be wiped earlier.
  std::fill(password.begin(), password.end(), '\0');
  if (value.empty()) return CM_ERROR_FAILURE;
  const int set = m_pChannel->m_RequestHead.SetHeader(m_atomCredential, value);
  std::fill(value.begin(), value.end(), '\0');
  return set ? CM_OK : CM_ERROR_FAILURE;
}

// Takes the late answer of a dialog that ProcessAuthorization left pending. Success sets the
// credentials and sends the request again; any other result wipes them and tells the user the
// channel is disconnected. Missing data counts as a failed dialog.
void CCmChannelHttpClient::CAuth::OnObserve(const char* aTopic, void* aData) {
  if (!aTopic || std::strcmp(aTopic, "AuthInfoGetter") != 0) return;
  // An answer nobody waits for any more (the channel was disconnected).
  if (!m_bDialogPending) return;
  if (ICmHttpProxyProgress* manager = CmGetHttpProxyProgress()) manager->ClearAuthDialogFlag();
  m_bDialogPending = 0;
  const auto* answer = static_cast<const CCmHttpAuthInfoAnswer*>(aData);
  const int result = answer ? answer->m_Result : static_cast<int>(ICmHttpAuthInfoGetter::GETTER_FAILED);
  CM_INFO_TRACE_THIS("CCmChannelHttpClient::OnObserve, m_Result=" << result << " UserName="
                                                                   << (answer ? answer->m_strUserName : CCmString())
                                                                   << " Password=****");
  // This object is a member of the channel and dies with it, so the pointer is copied to a local.
  // The release at the end must stay the last step, since no member may be touched after it.
  CCmChannelHttpClient* channel = m_pChannel;
  // The channel may be released by its user inside the callbacks below.
  channel->AddReference();
  if (result == ICmHttpAuthInfoGetter::GETTER_SUCCESS) {
    ReleaseAuthenticator();
    CmResult rv = CM_OK;
    if (m_pProxyInfo) {
      m_pProxyInfo->SetUserName(answer->m_strUserName);
      m_pProxyInfo->SetPasswd(answer->m_strPassword);
      rv = SetCredentialHeader(m_strChallenge);
    }
    if (rv == CM_OK) rv = channel->DoAuthorizationOpen_i();
    // The base version is named on purpose: the channel's own OnDisconnect would see the 401 or
    // 407 still in the response head and could start authenticating again.
    if (rv != CM_OK) channel->CCmChannelHttpBase::OnDisconnect(rv, channel->m_pTransport);
  } else {
    // A cancel ends the side's tries; either way the exchange ends here.
    const bool cancelled = result == ICmHttpAuthInfoGetter::GETTER_CANCELLED ||
                           result == ICmHttpAuthInfoGetter::GETTER_INTERRUPTED;
    if (cancelled) m_nTriesLeft = 0;
    ReleaseAuthenticator();
    WipeCredentials();
    channel->CCmChannelHttpBase::OnDisconnect(cancelled ? CM_ERROR_HTTP_AUTH_CANCELLED : CM_ERROR_FAILURE,
                                              channel->m_pTransport);
  }
  channel->ReleaseReference();
}

// Lets go of the connection but, unlike Close_t, keeps the sink, the URL and the kept body, so
// that the channel can be reopened at once.
void CCmChannelHttpClient::DropConnection_i() {
  if (m_pConnector) {
    m_pConnector->CancelConnect(CM_OK);
    m_pConnector->ReleaseReference();
    m_pConnector = nullptr;
  }
  if (m_pTransport) {
    m_pTransport->Disconnect(CM_OK);
    SetTransport_i(nullptr);
  }
  // Unsent bytes belong to the old request; left in the queue, they would go out on the next
  // connection and corrupt it.
  if (m_pmbPending) {
    m_pmbPending->DestroyChained();
    m_pmbPending = nullptr;
  }
}

// Answers a 401 or 407 and does not return CM_OK. CM_ERROR_PARTIAL_DATA tells the caller to wait,
// because the request was sent again, a reconnect or dialog is under way, or the channel was
// closed meanwhile. Any other result ends the exchange.
CmResult CCmChannelHttpClient::Authenticate() {
  const int32_t status = m_ResponseHead.GetStatus();
  ICmHttpProxyProgress* manager = CmGetHttpProxyProgress();
  if (m_ProxyAuth.m_pProxyInfo && manager) {
    manager->UpdateProxyProgress(m_ProxyAuth.m_pProxyInfo->GetHostName(), ICmHttpProxyProgress::PROCESS_AUTHENTICATING,
                                 this);
  }
  m_bSaveAuthInfo = 1;
  // A dialog may let the user close and release the channel before it returns, so a reference is
  // held across it.
  AddReference();
  CAuth& side = status == 407 ? m_ProxyAuth : m_WwwAuth;
  // The server's record comes from the manager, made now when nothing has
  // made it yet.
  if (&side == &m_WwwAuth && !m_WwwAuth.m_pProxyInfo && m_pUrl) manager = CmGetOrMakeHttpProxyProgress();
  if (&side == &m_WwwAuth && !m_WwwAuth.m_pProxyInfo && m_pUrl && manager) {
    if (m_pUrl->GetNameAndPort(0) == m_pUrl->GetHostName()) {
      CM_INFO_TRACE_THIS("CCmChannelHttpClient::Authenticate, have no port information, url = "
                         << m_pUrl->GetAsciiSpec());
    }
    CCmHttpProxyInfo* record = nullptr;
    if (manager->CreateWwwAuthenticateInfo(m_pUrl->GetNameAndPort(1), record) == CM_OK && record) {
      m_WwwAuth.SetRecord(record);
      // SetRecord has taken its own reference, so the one that came with the new record is given
      // back here.
      record->ReleaseReference();
    }
  }
  CM_INFO_TRACE_THIS("CCmChannelHttpClient::Authenticate, status=" << status << " side=" << static_cast<const void*>(&side)
                                                                   << " sink=" << static_cast<const void*>(m_pSink)
                                                                   << (m_pSink ? "" : " channel is closed when dialog."));
  // Set for the length of the call so that a Disconnect from inside a blocking dialog can
  // interrupt it. It is set again below only when the answer is still to come.
  side.m_bDialogPending = 1;
  CmResult rv = side.ProcessAuthorization();
  side.m_bDialogPending = 0;
  // Read before the reference is dropped, because the release may destroy the channel; the closed
  // case then returns without touching a member.
  const bool closed = !m_pSink;
  ReleaseReference();
  if (closed) return CM_ERROR_PARTIAL_DATA;
  if (rv == CM_ERROR_WOULD_BLOCK) {
    side.m_bDialogPending = 1;
    return CM_ERROR_PARTIAL_DATA;
  }
  if (rv == CM_OK) {
    rv = DoAuthorizationOpen_i();
    return rv == CM_OK ? CM_ERROR_PARTIAL_DATA : rv;
  }
  side.WipeCredentials();
  return rv;
}

// Sends the request again with the new credentials. The parser is reset so that the next response
// is read from its start. A live transport is reused with the kept body; otherwise the channel
// reconnects.
CmResult CCmChannelHttpClient::DoAuthorizationOpen_i() {
  CM_INFO_TRACE_THIS("CCmChannelHttpClient::DoAuthorizationOpen_i()");
  m_Parser.Reset();
  m_bFirstSend = 1;
  if (IsTransportAlive()) {
    CCmString body = m_strRequestBody;
    CCmMessageBlock mb(static_cast<uint32_t>(body.size()), body.data(), CCmMessageBlock::DONT_DELETE,
                       static_cast<uint32_t>(body.size()));
    return SendData(mb, nullptr);
  }
  DropConnection_i();
  if (!m_pChannelSink) return CM_ERROR_NOT_INITIALIZED;
  return AsyncOpen(m_pChannelSink);
}

// Switches the channel to sending a complete form request with every SendData. SetRequestMethod
// builds the URI anew from the URL, so it has to be called before this, not after.
CmResult CCmChannelHttpClient::SetPath(const CCmString& aPath) {
  CM_ASSERTE_RETURN(!aPath.empty(), CM_ERROR_NOT_FOUND);
  if (HasLineBreakOrNul(aPath)) return CM_ERROR_INVALID_ARG;
  m_RequestHead.SetRequestURI(aPath);
  m_Parser.SetUseContentHandler(0);
  SetOrAddRequestHeader("Content-Type", "application/x-www-form-urlencoded; charset=UTF-8");
  int keepAlive = 20;
  SetOption(CM_OPT_TRANSPORT_KEEP_ALIVE, &keepAlive);
  // With this set, SendData writes a new head each time, and ParserHttpProtocol_t resets the
  // parser after each response so that the next one can follow on the same connection.
  m_nRequestPerSend = 1;
  return CM_OK;
}

CmResult CCmChannelHttpClient::GetRequestMethod(CCmString& aMethod) {
  const CCmHttpAtom method = m_RequestHead.GetMethod();
  if (!method.get()) return CM_ERROR_FAILURE;
  aMethod = method.get();
  return CM_OK;
}

CmResult CCmChannelHttpClient::GetResponseStatus(int32_t& aStatus) {
  // A status of -1 means there is none to report; aStatus is written even then.
  aStatus = m_ResponseHead.GetStatus();
  return aStatus == -1 ? CM_ERROR_FAILURE : CM_OK;
}

CmResult CCmChannelHttpClient::GetResponseHeader(const CCmString& aHeader, CCmString& aValue) {
  const CCmHttpAtom atHead = HasLineBreakOrNul(aHeader) ? CCmHttpAtom() : CCmHttpAtomList::Instance()->ResolveAtom(aHeader, 1);
  CM_ASSERTE_RETURN(atHead.get(), CM_ERROR_NOT_FOUND);
  return m_ResponseHead.GetHeader(atHead, aValue) ? CM_OK : CM_ERROR_FAILURE;
}

// Hands the transport over without disconnecting it. The caller's reference is added before the
// channel's is released, so the transport survives the change, and the caller must release it.
// aTransport is null when there was none.
void CCmChannelHttpClient::TransferTransport(ICmTransport*& aTransport) {
  aTransport = m_pTransport;
  if (!m_pTransport) return;
  m_pTransport->AddReference();
  SetTransport_i(nullptr);
}

int CCmChannelHttpClient::IsTransportAlive() {
  if (!m_pTransport) return 0;
  int alive = 0;
  // A transport that cannot answer the question is treated as dead, which leads to a reconnect
  // rather than a send that may be lost.
  if (m_pTransport->GetOption(CM_OPT_TRANSPORT_IS_ALIVE, &alive) != CM_OK) return 0;
  return alive;
}

// The connector is cancelled first, so a connect still under way cannot deliver a transport after
// the base has cleared the sink.
CmResult CCmChannelHttpClient::Close_t(CmResult aReason) {
  if (m_pConnector) {
    m_pConnector->CancelConnect(aReason);
    m_pConnector->ReleaseReference();
    m_pConnector = nullptr;
  }
  return CCmChannelHttpBase::Close_t(aReason);
}

// Feeds arriving bytes to the parser and, once that is done, acts on the status. Redirections and
// challenges are handled here, and their result replaces the parser's. For other statuses the
// cookies are kept, the body is delivered and the result says whether the channel goes on.
CmResult CCmChannelHttpClient::ParserHttpProtocol_t(CCmMessageBlock& aData) {
  // Once a response is complete, further bytes are left unread and the base passes them to the
  // sink as they are. A response without a length in the request-per-send mode is the exception
  // and goes on being parsed.
  if (m_Parser.IsFinished() && !(m_nRequestPerSend == 1 && m_Parser.IsNoLength())) return CM_OK;
  CmResult rv = m_Parser.Analyse(aData);
  if (rv != CM_OK && rv != CM_ERROR_HTTP_STREAM_END) return rv;
  const int32_t status = m_ResponseHead.GetStatus();
  // Any other status ends the authentication, so authenticators and credential headers are dropped
  // and later requests go out without them. A side without a record is skipped.
  if (status != 401 && status != 407) {
    for (CAuth* side : {&m_WwwAuth, &m_ProxyAuth}) {
      if (!side->m_pProxyInfo) continue;
      side->ReleaseAuthenticator();
      side->RemoveCredentialHeader();
    }
  }
  switch (status) {
    case 200:
    case 203:
      // Set by Authenticate, so the getter is asked to save only after a challenge was followed by
      // success, and once per such exchange.
      if (m_bSaveAuthInfo) {
        ICmHttpProxyProgress* manager = CmGetHttpProxyProgress();
        if (ICmHttpAuthInfoGetter* getter = manager ? manager->GetHttpAuthInfoGetter() : nullptr) {
          getter->SaveAuthInfo();
        } else {
          CM_INFO_TRACE_THIS(
              "CCmChannelHttpClient::ParserHttpProtocol_t, authentication information already has saved");
        }
        m_bSaveAuthInfo = 0;
      }
      if (m_pProxyInfo) {
        if (ICmHttpProxyProgress* progress = CmGetHttpProxyProgress()) {
          progress->UpdateProxyProgress(m_pProxyInfo->GetHostName(), ICmHttpProxyProgress::PROCESS_PASSED, this);
        }
      }
      break;
    case 501:
    case 502:
    case 503:
    case 505:
      // No more tries are left after these statuses. The body is still delivered below before the
      // error is returned.
      m_WwwAuth.m_nTriesLeft = 0;
      m_ProxyAuth.m_nTriesLeft = 0;
      CM_WARNING_TRACE_THIS("CCmChannelHttpClient::ParserHttpProtocol_t error status="
                            << status << " text=" << m_ResponseHead.GetStatusText());
      rv = CM_ERROR_HTTP_SERVER_ERROR_STATUS;
      break;
    case 300:
    case 301:
    case 302:
    case 303:
    case 307: {
      // The body of a redirection response is not delivered.
      const CmResult redirect = ProcessRedirection_i(status);
      return redirect == CM_OK ? CM_ERROR_PARTIAL_DATA : redirect;
    }
    case 401:
    case 407:
      // The body of a challenge is not delivered.
      return Authenticate();
    default:
      CM_WARNING_TRACE_THIS("CCmChannelHttpClient::ParserHttpProtocol_t error status="
                            << status << " text=" << m_ResponseHead.GetStatusText());
      // A status without a case of its own, such as 404, fails the channel, but only after its
      // body has been delivered; 500 is the one whose body is held back.
      rv = CM_ERROR_FAILURE;
      break;
  }
  // Only the close of the connection shows where such a body ends, so delivery is left to
  // OnDisconnect.
  if (m_nRequestPerSend == 1 && m_Parser.IsNoLength()) return CM_ERROR_PARTIAL_DATA;
  if (status != 500) {
    CCmString setCookie;
    if (m_ResponseHead.GetCookie(setCookie)) {
      const CCmString pairs = CookiePairs(setCookie);
      // Without a usable pair the Cookie header from an earlier response stays in place.
      if (!pairs.empty()) m_RequestHead.SetHeader(CCmHttpAtomList::Cookie, pairs);
    }
    m_Parser.DeliverContent(m_pSink, m_pChannel);
  }
  // Comes after the delivery, because the content is held in the parser until then.
  if (m_nRequestPerSend == 1) m_Parser.Reset();
  return rv;
}

// Decides whether a closed connection really ends the exchange. A challenge or redirection without
// a length is complete only now, so it is acted on here, and the user hears nothing if a new
// request follows. Otherwise a body that ran until the close is delivered before the disconnect is
// passed on.
void CCmChannelHttpClient::OnDisconnect(CmResult aReason, ICmTransport* aTrptId) {
  const int32_t status = m_ResponseHead.GetStatus();
  if (status == 401 || status == 407 || status == -1) {
    for (CAuth* side : {&m_WwwAuth, &m_ProxyAuth}) {
      if (!side->m_pProxyInfo) continue;
      if (side->m_bTryLogonCredentials && side->m_pAuthenticator && side->m_pAuthenticator->CanUseLogonCredentials()) {
        CM_WARNING_TRACE_THIS("CCmChannelHttpClient::OnDisconnect, NTLM again! aReason"
                              << aReason << " transport=" << static_cast<const void*>(aTrptId)
                              << " auth=" << static_cast<const void*>(side) << " status=" << status);
        // Cleared before the retry, so a second close cannot lead back here and repeat it without
        // end.
        side->m_bTryLogonCredentials = 0;
        side->ReleaseAuthenticator();
        side->RemoveCredentialHeader();
        if (DoAuthorizationOpen_i() == CM_OK) return;
        break;
      }
      // A finished response has already been through ParserHttpProtocol_t; authenticating again
      // would answer one challenge twice. A status of -1 carries no challenge to answer.
      if (status != -1 && !m_Parser.IsFinished()) {
        const CmResult rv = Authenticate();
        if (rv == CM_OK || rv == CM_ERROR_PARTIAL_DATA) {
          CM_INFO_TRACE_THIS("CCmChannelHttpClient::OnDisconnect, has no content length, authenticating! aReason"
                             << aReason);
          return;
        }
        if (rv == CM_ERROR_HTTP_AUTH_GIVEN_UP || rv == CM_ERROR_HTTP_AUTH_CANCELLED) {
          CCmChannelHttpBase::OnDisconnect(rv, aTrptId);
          return;
        }
      }
    }
  }
  if (IsRedirection(status) && !m_Parser.IsFinished()) {
    CM_INFO_TRACE_THIS("CCmChannelHttpClient::OnDisconnect that has no content length with status = "
                       << status << ", try redirect");
    // When the redirection cannot be followed, control falls through and the user is told of the
    // disconnect.
    if (ProcessRedirection_i(status) == CM_OK) return;
  }
  // The exchange still waits for the user's answer, so losing the connection does not end it. Once
  // the answer comes, OnObserve finds no live transport and reconnects.
  if (m_WwwAuth.m_bDialogPending || m_ProxyAuth.m_bDialogPending) {
    CM_WARNING_TRACE_THIS("CCmChannelHttpClient::OnDisconnect, dialog auth, don't callback OnDisconnect(). aReason="
                          << aReason);
    DropConnection_i();
    return;
  }
  // A body that is framed by the close is complete at this point. With a decoder it may have been
  // cut short, and an empty one has nothing to deliver.
  const bool untilClose = m_Parser.GetContentLength() == CCmHttpParserT<CCmHttpResponseHead>::kUntilClose &&
                          !m_Parser.HasDecoder() && !m_Parser.GetContent().empty();
  // A 500 body is never handed over, however it is framed.
  if (!m_Parser.IsFinished() && status != 500 && (untilClose || m_Parser.IsNoLength())) {
    const std::size_t length = m_Parser.GetContent().size();
    m_Parser.DeliverContent(m_pSink, m_pChannel);
    CM_INFO_TRACE_THIS("CCmChannelHttpClient::OnDisconnect, GetNoContextLengthData_len="
                       << length << " aReason=" << aReason << " aTrptId=" << static_cast<const void*>(aTrptId)
                       << " status=" << status);
  }
  // The sink may have closed the channel while it received the content; that clears m_pSink, and
  // the user is then not told of a disconnect it asked for.
  if (m_pSink) CCmChannelHttpBase::OnDisconnect(aReason, aTrptId);
}
