/*
 * Serves the server side of HTTP: an acceptor wraps each accepted transport in a channel, which
 * reads one request and writes the response. The acceptor hands the new channel to its sink, and
 * the user then opens it with a sink of its own. Incoming bytes pass through the parser, which
 * fills the request head read by the getters and delivers the content to the sink. The response
 * head is collected by the setters and goes out with the first SendData, so status and headers
 * have to be set between OpenWithSink and that send.
 */
#include "commkit/http/cm_channel_http_server.h"

#include <new>

#include "commkit/core/cm_message_block.h"
#include "commkit/core/kvotrace.h"
#include "commkit/http/cm_http_connector_factory.h"
#include "commkit/transport/cm_inet_addr.h"

namespace {

// The length 3 is needed because a plain C string would end at the NUL and leave it out of the
// search. A value such as "a\r\nb" is refused, as the break would start a new header line in the
// response.
bool ServerTextHasLineBreakOrNul(const CCmString& aText) { return aText.find_first_of(CCmString("\r\n\0", 3)) != CCmString::npos; }

}  // namespace

CCmChannelHttpServer::CCmChannelHttpServer(ICmTransport* aTransport)
    : CCmChannelHttpBase(static_cast<ICmChannelHttpServer*>(this)), m_Parser(&m_RequestHead) {
  m_RequestHead.Clear();
  SetTransport_i(aTransport);
}

// Runs this class's Close_t, since virtual calls in a destructor do not reach further derived
// classes.
CCmChannelHttpServer::~CCmChannelHttpServer() { Close_t(CM_OK); }

uint32_t CCmChannelHttpServer::AddReference() {
  return CCmReferenceControlTimerDeleteT<CCmMutexNullSingleThread>::AddReference();
}

uint32_t CCmChannelHttpServer::ReleaseReference() {
  return CCmReferenceControlTimerDeleteT<CCmMutexNullSingleThread>::ReleaseReference();
}

CmResult CCmChannelHttpServer::OpenWithSink(ICmTransportSink* aSink) {
  CM_ASSERTE_RETURN(aSink, CM_ERROR_INVALID_ARG);
  CM_ASSERTE_RETURN(m_pTransport, CM_ERROR_NOT_INITIALIZED);
  m_pSink = aSink;
  // Sets the default answer, 200 OK with HTTP/1.1. A status set before this call is overwritten,
  // so SetResponseStatus belongs after it.
  m_ResponseHead.SetStatus(200);
  m_ResponseHead.SetStatusText("OK");
  m_ResponseHead.SetVerion(CM_HTTP_VERSION_1_1);
  return m_pTransport->OpenWithSink(static_cast<CCmChannelHttpBase*>(this));
}

ICmTransportSink* CCmChannelHttpServer::GetSink() { return m_pSink; }

// The first call sends the head and whatever body it is given; an empty block is allowed there and
// sends the head alone. Later calls send plain body data and refuse an empty block.
CmResult CCmChannelHttpServer::SendData(CCmMessageBlock& aData, CCmTransportParameter*) {
  CM_ASSERTE_RETURN(m_pTransport, CM_ERROR_NOT_INITIALIZED);
  if (!m_bFirstSend) {
    if (aData.GetChainedLength() == 0) return CM_ERROR_INVALID_ARG;
    return SendData_i(aData);
  }
  m_bFirstSend = 0;
  // The length has to enter the head before Flatten turns the head into text.
  CmResult rv = SetContentLength_i(m_ResponseHead, &aData);
  if (rv != CM_OK) return rv;
  CCmString head = m_ResponseHead.Flatten();
  // The extra line break forms the empty line that ends an HTTP head.
  head += CCmHttpHeaderArray::s_szHttpHeaderNewLine;
  CCmMessageBlock mb(static_cast<uint32_t>(head.size()), head.data(), CCmMessageBlock::DONT_DELETE,
                     static_cast<uint32_t>(head.size()));
  if (aData.GetChainedLength() > 0) {
    // The head block is on the stack: the base keeps a copy of whatever the
    // connection does not take.
    CCmMessageBlock* body = aData.DuplicateChained();
    if (!body) return CM_ERROR_OUT_OF_MEMORY;
    // Head and body are chained so that they leave in one send. A duplicate is appended, which
    // keeps the caller's own blocks out of the chain; it is destroyed here after the send.
    mb.Append(body);
    rv = SendData_i(mb);
    body->DestroyChained();
    // The caller's block is marked as fully read even after a partial send, because the base has
    // kept the rest and a second send of it would repeat data.
    aData.AdvanceChainedReadPtr(aData.GetChainedLength());
  } else {
    rv = SendData_i(mb);
  }
  // 10013: the connection did not take everything and the rest is queued,
  // the ordinary case for a large body.
  if (rv != CM_OK && rv != CM_ERROR_PARTIAL_DATA) {
    CM_WARNING_TRACE_THIS(
        "CCmChannelHttpServer::SendPrivateData, It's impossible that sending first packet failed! But the data is "
        "still buffered to be sent again.");
  }
  return rv;
}

CmResult CCmChannelHttpServer::SetOption(uint32_t aCommand, void* aArg) {
  if (aCommand == CM_OPT_CHANNEL_HTTP_STREAMING) {
    CM_ASSERTE_RETURN(aArg, CM_ERROR_INVALID_ARG);
    // The argument points to an int here and is read during the call. GetOption writes the current
    // value back through the same kind of pointer.
    m_Parser.SetStreaming(*static_cast<int*>(aArg));
    return CM_OK;
  }
  return SetOption_i(aCommand, aArg);
}

CmResult CCmChannelHttpServer::GetOption(uint32_t aCommand, void* aArg) {
  if (aCommand == CM_OPT_CHANNEL_HTTP_STREAMING) {
    CM_ASSERTE_RETURN(aArg, CM_ERROR_INVALID_ARG);
    *static_cast<int*>(aArg) = m_Parser.GetStreaming();
    return CM_OK;
  }
  return GetOption_i(aCommand, aArg);
}

// What is still queued goes out first; then the connection is closed.
CmResult CCmChannelHttpServer::Disconnect(CmResult aReason) { return CloseAfterPending_i(aReason); }

CmResult CCmChannelHttpServer::Close_t(CmResult aReason) { return CCmChannelHttpBase::Close_t(aReason); }

CmResult CCmChannelHttpServer::SetOrAddResponseHeader(const CCmString& aHeader, const CCmString& aValue) {
  if (ServerTextHasLineBreakOrNul(aHeader) || ServerTextHasLineBreakOrNul(aValue)) {
    CM_WARNING_TRACE_THIS("CCmChannelHttpServer::SetOrAddResponseHeader, line break refused");
    return CM_ERROR_INVALID_ARG;
  }
  const CCmHttpAtom atHead = CCmHttpAtomList::Instance()->ResolveAtom(aHeader, 1);
  // A name that gives no atom returns CM_ERROR_NOT_FOUND, while a header the response head refuses
  // returns CM_ERROR_INVALID_ARG.
  CM_ASSERTE_RETURN(atHead.get(), CM_ERROR_NOT_FOUND);
  return m_ResponseHead.SetHeader(atHead, aValue) ? CM_OK : CM_ERROR_INVALID_ARG;
}

// Only the text is checked; the number is taken as given. Nothing is sent until the first
// SendData.
CmResult CCmChannelHttpServer::SetResponseStatus(uint32_t aStatus, const CCmString& aText) {
  if (ServerTextHasLineBreakOrNul(aText)) {
    CM_WARNING_TRACE_THIS("CCmChannelHttpServer::SetResponseStatus, line break refused");
    return CM_ERROR_INVALID_ARG;
  }
  m_ResponseHead.SetStatus(static_cast<int32_t>(aStatus));
  m_ResponseHead.SetStatusText(aText);
  return CM_OK;
}

CmResult CCmChannelHttpServer::GetRequestMethod(CCmString& aMethod) {
  const CCmHttpAtom method = m_RequestHead.GetMethod();
  // A string must not be built from a null pointer, so a method not yet known becomes an empty
  // string and the call returns CM_ERROR_FAILURE.
  aMethod = method.get() ? CCmString(method.get()) : CCmString();
  return aMethod.empty() ? CM_ERROR_FAILURE : CM_OK;
}

CmResult CCmChannelHttpServer::GetRequestHeader(const CCmString& aHeader, CCmString& aValue) {
  const CCmHttpAtom atHead =
      ServerTextHasLineBreakOrNul(aHeader) ? CCmHttpAtom() : CCmHttpAtomList::Instance()->ResolveAtom(aHeader, 1);
  CM_ASSERTE_RETURN(atHead.get(), CM_ERROR_NOT_FOUND);
  return m_RequestHead.GetHeader(atHead, aValue) ? CM_OK : CM_ERROR_FAILURE;
}

CmResult CCmChannelHttpServer::GetRequestPath(CCmString& aPath) {
  aPath = m_RequestHead.GetRequestURI();
  return aPath.empty() ? CM_ERROR_FAILURE : CM_OK;
}

// Gives null once a close is waiting for queued data, so that nobody writes to the connection
// behind that data. Callers have to check for null.
ICmTransport* CCmChannelHttpServer::GetTcpTransport() { return IsClosingAfterPending_i() ? nullptr : m_pTransport; }

CmResult CCmChannelHttpServer::ParserHttpProtocol_t(CCmMessageBlock& aData) {
  // One request per channel: later bytes go to the user raw.
  if (m_Parser.IsFinished()) return CM_OK;
  const CmResult rv = m_Parser.Analyse(aData);
  // CM_ERROR_HTTP_STREAM_END counts as success here, and content is still delivered. Any other
  // error returns before the sink sees anything.
  if (rv != CM_OK && rv != CM_ERROR_HTTP_STREAM_END) return rv;
  m_Parser.DeliverContent(m_pSink, m_pChannel);
  return CM_OK;
}

// ---- acceptor ----

CCmChannelHttpServerAcceptor::CCmChannelHttpServerAcceptor(unsigned long aFlags)
    : m_pSink(nullptr), m_pAcceptor(nullptr), m_dwFlags(aFlags) {}

CCmChannelHttpServerAcceptor::~CCmChannelHttpServerAcceptor() {
  if (m_pAcceptor) {
    m_pAcceptor->StopListen(CM_OK);
    m_pAcceptor->ReleaseReference();
    m_pAcceptor = nullptr;
  }
}

uint32_t CCmChannelHttpServerAcceptor::AddReference() {
  return CCmReferenceControlT<CCmMutexNullSingleThread>::AddReference();
}

uint32_t CCmChannelHttpServerAcceptor::ReleaseReference() {
  return CCmReferenceControlT<CCmMutexNullSingleThread>::ReleaseReference();
}

// May be called again while listening: the old listener is stopped and released before a new one
// is made, and the new sink replaces the old.
CmResult CCmChannelHttpServerAcceptor::StartListen(ICmChannelServerSink* aSink, const CCmInetAddr& aAddrListen,
                                                   int aReuse) {
  CM_ASSERTE_RETURN(aSink, CM_ERROR_INVALID_ARG);
  m_pSink = aSink;
  if (m_pAcceptor) {
    m_pAcceptor->StopListen(CM_OK);
    m_pAcceptor->ReleaseReference();
    m_pAcceptor = nullptr;
  }
  ICmAcceptor* listener = nullptr;
  // Only bit 0 of the flags matters here: flags 3 ask for 0x100001, flags 2 for 1.
  CmResult rv = CmCreateHttpListener((m_dwFlags & 1) ? 0x100001u : 1u, listener);
  // Success without a listener is turned into a failure, so the null pointer is not used below.
  if (rv == CM_OK && !listener) rv = CM_ERROR_FAILURE;
  if (rv == CM_OK) {
    // Stored before listening starts, so that StopListen can release it if the start fails.
    m_pAcceptor = listener;
    rv = m_pAcceptor->StartListen(this, aAddrListen, aReuse);
  }
  // 10013: the connection did not take everything and the rest is queued,
  // the ordinary case for a large body.
  if (rv != CM_OK && rv != CM_ERROR_PARTIAL_DATA) {
    CM_WARNING_TRACE_THIS("CCmChannelHttpServerAcceptor::StartListen, failed rv=" << rv);
    StopListen(rv);
    return rv;
  }
  return CM_OK;
}

// Also forgets the sink, so a connection that still arrives is not announced. Without a listener
// it returns CM_OK and can be repeated.
CmResult CCmChannelHttpServerAcceptor::StopListen(CmResult aReason) {
  CmResult rv = CM_OK;
  if (m_pAcceptor) {
    rv = m_pAcceptor->StopListen(aReason);
    m_pAcceptor->ReleaseReference();
    m_pAcceptor = nullptr;
  }
  m_pSink = nullptr;
  return rv;
}

void CCmChannelHttpServerAcceptor::OnConnectIndication(CmResult aReason, ICmTransport* aTrpt,
                                                       ICmAcceptorConnectorId*) {
  if (aReason != CM_OK || !aTrpt) {
    // Nothing was accepted: there is no connection to serve.
    CM_WARNING_TRACE_THIS("CCmChannelHttpServerAcceptor::OnConnectIndication, failed, aReason="
                          << aReason << " aTrpt=" << static_cast<const void*>(aTrpt));
    return;
  }
  auto* server = new (std::nothrow) CCmChannelHttpServer(aTrpt);
  if (!server) return;
  // This reference lasts only for the callback. A sink that wants to keep the channel has to take
  // its own in OnServerCreation, otherwise the release below gives up the last one.
  server->AddReference();
  if (m_pSink) m_pSink->OnServerCreation(server);
  server->ReleaseReference();
}
