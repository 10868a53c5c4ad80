/*
 * Sits between a transport and the user's sink: received data passes through ParserHttpProtocol_t
 * and the remainder goes up, while SendData_i sends down and queues in m_pmbPending what the
 * transport did not take, for OnSend to drain. CloseAfterPending_i lets a close wait for that
 * queue, with the sink dropped and a reference held on m_pChannel. The wait ends with the queue
 * sent, a parse error, the connection's end or the timer, and the handler that ends it releases
 * that reference last.
 */
#include "commkit/http/cm_channel_http_base.h"

#include <string>

#include "commkit/core/kvotrace.h"
#include "commkit/transport/cm_transport_parameter.h"

CCmChannelHttpBase::CCmChannelHttpBase(ICmTransport* aChannel)
    : m_pChannel(aChannel),
      m_pSink(nullptr),
      m_pTransport(nullptr),
      m_bFirstSend(1),
      m_pmbPending(nullptr),
      m_dwMaxPendingSend(kDefaultMaxPendingSend),
      m_bNoContentLength(0),
      m_nRequestPerSend(0) {}

// The copy shares the transport with a reference of its own, which is why m_pTransport starts null
// and is set through SetTransport_i. The queue stays with the source: a shared chain would be sent
// and destroyed twice.
CCmChannelHttpBase::CCmChannelHttpBase(const CCmChannelHttpBase& other)
    : ICmTransportSink(other),
      m_RequestHead(other.m_RequestHead),
      m_ResponseHead(other.m_ResponseHead),
      m_pChannel(other.m_pChannel),
      m_pSink(other.m_pSink),
      m_pTransport(nullptr),
      m_bFirstSend(other.m_bFirstSend),
      m_pmbPending(nullptr),
      m_dwMaxPendingSend(other.m_dwMaxPendingSend),
      m_bNoContentLength(other.m_bNoContentLength),
      m_nRequestPerSend(other.m_nRequestPerSend) {
  SetTransport_i(other.m_pTransport);
}

CCmChannelHttpBase& CCmChannelHttpBase::operator=(const CCmChannelHttpBase& other) {
  if (this == &other) return *this;
  m_RequestHead = other.m_RequestHead;
  m_ResponseHead = other.m_ResponseHead;
  m_pChannel = other.m_pChannel;
  m_pSink = other.m_pSink;
  SetTransport_i(other.m_pTransport);
  m_bFirstSend = other.m_bFirstSend;
  m_dwMaxPendingSend = other.m_dwMaxPendingSend;
  m_bNoContentLength = other.m_bNoContentLength;
  m_nRequestPerSend = other.m_nRequestPerSend;
  return *this;
}

// Bytes still queued are dropped, and the transport is released without a Disconnect.
CCmChannelHttpBase::~CCmChannelHttpBase() {
  if (m_pmbPending) {
    m_pmbPending->DestroyChained();
    m_pmbPending = nullptr;
  }
  SetTransport_i(nullptr);
}

// The new transport is referenced before the old one is released, and the member is switched in
// between, so code that runs during the release already finds the new pointer. Setting the same
// transport again leaves its count alone.
void CCmChannelHttpBase::SetTransport_i(ICmTransport* aTransport) {
  if (aTransport == m_pTransport) return;
  if (aTransport) aTransport->AddReference();
  ICmTransport* old = m_pTransport;
  m_pTransport = aTransport;
  if (old) old->ReleaseReference();
}

void CCmChannelHttpBase::OnReceive(CCmMessageBlock& aData, ICmTransport*, CCmTransportParameter*) {
  const CmResult rv = ParserHttpProtocol_t(aData);
  if (rv == CM_ERROR_PARTIAL_DATA) return;
  if (rv != CM_OK) {
    // Both pointers are saved first because Close_t clears m_pSink and the sink's callback may
    // release the channel. During a waiting close the sink is already null, so the user hears
    // nothing more.
    ICmTransportSink* sink = m_pSink;
    ICmTransport* channel = m_pChannel;
    const bool closing = EndCloseAfterPending_i();
    Close_t(rv);
    if (sink) sink->OnDisconnect(rv, channel);
    // This must stay the last step: it may drop the final reference, and no member may be touched
    // after it.
    if (closing) channel->ReleaseReference();
    return;
  }
  // Bytes behind a finished message (a tunnel's data, say) reach the user
  // unchanged.
  if (m_pSink && aData.GetChainedLength() > 0) m_pSink->OnReceive(aData, m_pChannel, nullptr);
}

void CCmChannelHttpBase::OnSend(ICmTransport*, CCmTransportParameter*) {
  if (m_pmbPending) {
    SendPending_i();
    // The transport will call again. A waiting close keeps the one limit it
    // was given: a peer that reads a little now and then must not hold the
    // connection and the queue for ever.
    if (m_pmbPending) return;
  }
  if (m_bCloseAfterPending) {
    // Everything queued has gone out: the close the user asked for.
    ICmTransport* channel = m_pChannel;
    // The flag is cleared before Close_t so that an OnDisconnect arriving from inside the
    // transport's Disconnect does not release the channel a second time.
    EndCloseAfterPending_i();
    Close_t(m_CloseReason);
    channel->ReleaseReference();
    return;
  }
  // The user is told to go on sending only once the queue is empty, so new data does not pile up
  // behind old.
  if (m_pSink) m_pSink->OnSend(m_pChannel, nullptr);
}

void CCmChannelHttpBase::OnDisconnect(CmResult aReason, ICmTransport* aTrptId) {
  CM_INFO_TRACE_THIS("CCmChannelHttpBase::OnDisconnect aReason = "
                     << aReason << " transport=" << static_cast<const void*>(aTrptId) << " sink="
                     << static_cast<const void*>(m_pSink) << " channel=" << static_cast<const void*>(m_pChannel));
  ICmTransportSink* sink = m_pSink;
  ICmTransport* channel = m_pChannel;
  const bool closing = EndCloseAfterPending_i();
  if (closing) {
    CM_INFO_TRACE_THIS("CCmChannelHttpBase::OnDisconnect, the connection ended with "
                       << GetPendingLength_i() << " bytes still queued");
  }
  Close_t(aReason);
  if (sink) sink->OnDisconnect(aReason, channel);
  if (closing) channel->ReleaseReference();
}

// A second call keeps the first reason and takes no second reference. With no transport or nothing
// queued there is nothing to wait for, and the close happens at once with the transport's own
// result.
CmResult CCmChannelHttpBase::CloseAfterPending_i(CmResult aReason) {
  if (m_bCloseAfterPending) return CM_OK;
  if (!m_pTransport || !m_pmbPending) return Close_t(aReason);
  CM_INFO_TRACE_THIS("CCmChannelHttpBase::CloseAfterPending_i, aReason=" << aReason << " pending="
                                                                         << GetPendingLength_i());
  m_bCloseAfterPending = 1;
  m_CloseReason = aReason;
  m_pSink = nullptr;
  // Keeps the channel alive when the user releases it right after closing. It is paired with one
  // ReleaseReference, made by the handler that ends the wait.
  m_pChannel->AddReference();
  ArmDrainLimit_i();
  return CM_OK;
}

// Failing to arm the timer is only logged: the close still ends when the queue has gone out or the
// connection ends.
void CCmChannelHttpBase::ArmDrainLimit_i() {
  const CmResult rv = m_DrainTimer.Schedule(this, CCmTimeValue(kCloseDrainSeconds, 0), 1);
  if (rv != CM_OK && rv != CM_ERROR_FOUND) {
    CM_WARNING_TRACE_THIS("CCmChannelHttpBase::ArmDrainLimit_i, no timer on this thread, the close waits for the "
                          "peer without a limit, rv="
                          << rv);
  }
}

void CCmChannelHttpBase::OnTimer(CCmTimerWrapperID*) {
  if (!m_bCloseAfterPending) return;
  CM_WARNING_TRACE_THIS("CCmChannelHttpBase::OnTimer, the queue did not go out within "
                        << kCloseDrainSeconds << " s, " << GetPendingLength_i()
                        << " queued bytes dropped, reason=" << m_CloseReason);
  ICmTransport* channel = m_pChannel;
  EndCloseAfterPending_i();
  // The queue is destroyed before the transport is closed, since its bytes have no way out any
  // more.
  if (m_pmbPending) {
    m_pmbPending->DestroyChained();
    m_pmbPending = nullptr;
  }
  Close_t(m_CloseReason);
  channel->ReleaseReference();
}

// Ends the waiting state and tells whether there was one. A caller that gets true owes m_pChannel
// the ReleaseReference; as the flag is cleared here, a later call gets false and the release
// happens once.
bool CCmChannelHttpBase::EndCloseAfterPending_i() {
  const bool closing = m_bCloseAfterPending != 0;
  m_bCloseAfterPending = 0;
  if (closing) m_DrainTimer.Cancel();
  return closing;
}

// Leaves m_pmbPending alone: the queue is freed by OnTimer or the destructor. Without a transport
// it only drops the sink and returns CM_OK, so a repeated close is harmless.
CmResult CCmChannelHttpBase::Close_t(CmResult aReason) {
  CmResult rv = CM_OK;
  if (m_pTransport) {
    ICmTransport* transport = m_pTransport;
    rv = transport->Disconnect(aReason);
    SetTransport_i(nullptr);
  }
  m_pSink = nullptr;
  return rv;
}

// Needs both a transport and a non-empty queue. ReclaimGarbage drops the blocks already sent and
// returns what is left, null when all went out; the other methods take a null m_pmbPending as an
// empty queue.
CmResult CCmChannelHttpBase::SendPending_i() {
  const CmResult rv = m_pTransport->SendData(*m_pmbPending, nullptr);
  m_pmbPending = m_pmbPending->ReclaimGarbage();
  return rv;
}

// CM_ERROR_PARTIAL_DATA has two meanings, told apart by aData: emptied, its bytes were taken and
// must not be sent again; untouched, the queue was over its bound and the caller must retry after
// OnSend. For 100 bytes of which the transport takes 60, the other 40 are queued and aData is left
// with length 0.
CmResult CCmChannelHttpBase::SendData_i(CCmMessageBlock& aData) {
  CM_ASSERTE_RETURN(m_pTransport, CM_ERROR_NOT_INITIALIZED);
  // Closed by the user: only the queue still goes out.
  if (m_bCloseAfterPending && &aData != m_pmbPending) return CM_ERROR_NOT_INITIALIZED;
  if (!m_pmbPending) {
    const CmResult rv = m_pTransport->SendData(aData, nullptr);
    if (rv == CM_OK) return CM_OK;
    if (rv != CM_ERROR_PARTIAL_DATA) return rv;  // the transport failed; nothing is kept
    // The transport consumed what it took from the chain: keep the rest, and
    // consume it from the caller's chain so that it is never sent twice.
    if (aData.GetChainedLength() > 0) {
      m_pmbPending = aData.DuplicateChained();
      if (!m_pmbPending) return CM_ERROR_OUT_OF_MEMORY;
      aData.AdvanceChainedReadPtr(aData.GetChainedLength());
    }
    return rv;
  }
  if (&aData != m_pmbPending) {
    // The bound is compared with what is already queued, not with the sum. With a maximum of 1000
    // and 1000 bytes waiting, a send of 500 is still accepted and makes 1500; the next one is
    // refused.
    if (m_pmbPending->GetChainedLength() > m_dwMaxPendingSend) {
      CM_WARNING_TRACE_THIS("CCmChannelHttpBase::SendData_i, pending bound reached, pending="
                            << m_pmbPending->GetChainedLength() << " max=" << m_dwMaxPendingSend);
      return CM_ERROR_PARTIAL_DATA;
    }
    // New data goes behind the queued bytes, never straight to the transport, or it would overtake
    // them. The copy is made before the caller's chain is consumed, so running out of memory loses
    // nothing.
    CCmMessageBlock* copy = aData.DuplicateChained();
    if (!copy) return CM_ERROR_OUT_OF_MEMORY;
    aData.AdvanceChainedReadPtr(aData.GetChainedLength());
    m_pmbPending->Append(copy);
  }
  return SendPending_i();
}

// Counts the whole chain: blocks of 300 and 200 bytes give "500", and a null body gives "0". With
// the no-content-length option set, the head is left as it is.
CmResult CCmChannelHttpBase::SetContentLength_i(CCmHttpHeaderArray& aHead, CCmMessageBlock* aBody) {
  if (m_bNoContentLength) return CM_OK;
  const uint32_t length = aBody ? aBody->GetChainedLength() : 0;
  if (!aHead.SetHeader(CCmHttpAtomList::Content_Length, CCmString(std::to_string(static_cast<int64_t>(length))))) {
    return CM_ERROR_FAILURE;
  }
  return CM_OK;
}

// aArg must point to the exact type written here: unsigned long for the kind, uint32_t for the
// pending bound, int for the other two. On 64-bit Unix an unsigned long has 8 bytes, so a 32-bit
// variable would be overrun. Other commands go to the transport with aArg unchecked, and fail when
// there is none.
CmResult CCmChannelHttpBase::GetOption_i(uint32_t aCommand, void* aArg) {
  switch (aCommand) {
    case CM_OPT_TRANSPORT_KIND:
      CM_ASSERTE_RETURN(aArg, CM_ERROR_INVALID_ARG);
      *static_cast<unsigned long*>(aArg) = CM_TRANSPORT_KIND_HTTP_CHANNEL;
      return CM_OK;
    case CM_OPT_TRANSPORT_MAX_PENDING_SEND:
      CM_ASSERTE_RETURN(aArg, CM_ERROR_INVALID_ARG);
      *static_cast<uint32_t*>(aArg) = m_dwMaxPendingSend;
      return CM_OK;
    case CM_OPT_CHANNEL_HTTP_NO_CONTENT_LENGTH:
      CM_ASSERTE_RETURN(aArg, CM_ERROR_INVALID_ARG);
      *static_cast<int*>(aArg) = m_bNoContentLength;
      return CM_OK;
    case CM_OPT_CHANNEL_HTTP_REQUEST_PER_SEND:
      CM_ASSERTE_RETURN(aArg, CM_ERROR_INVALID_ARG);
      *static_cast<int*>(aArg) = m_nRequestPerSend;
      return CM_OK;
    default:
      return m_pTransport ? m_pTransport->GetOption(aCommand, aArg) : CM_ERROR_NULL_POINTER;
  }
}

CmResult CCmChannelHttpBase::SetOption_i(uint32_t aCommand, void* aArg) {
  switch (aCommand) {
    case CM_OPT_TRANSPORT_MAX_PENDING_SEND:
      CM_ASSERTE_RETURN(aArg, CM_ERROR_INVALID_ARG);
      // A lower bound drops nothing already queued; it counts from the next SendData_i that finds
      // a queue.
      m_dwMaxPendingSend = *static_cast<uint32_t*>(aArg);
      return CM_OK;
    case CM_OPT_CHANNEL_HTTP_NO_CONTENT_LENGTH:
      CM_ASSERTE_RETURN(aArg, CM_ERROR_INVALID_ARG);
      m_bNoContentLength = *static_cast<int*>(aArg);
      return CM_OK;
    case CM_OPT_CHANNEL_HTTP_REQUEST_PER_SEND:
      CM_ASSERTE_RETURN(aArg, CM_ERROR_INVALID_ARG);
      m_nRequestPerSend = *static_cast<int*>(aArg);
      return CM_OK;
    default:
      // Option 107 too: the transport's own.
      return m_pTransport ? m_pTransport->SetOption(aCommand, aArg) : CM_ERROR_NULL_POINTER;
  }
}
