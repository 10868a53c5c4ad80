/*
 * Sits between an upper-layer sink and a transport, passing events both ways and holding at most
 * one outgoing package that the transport has not fully taken. CPkgSender forwards the bytes as
 * they are, while its subclass CLenPkgConn puts a length prefix before each message and cuts the
 * incoming stream back into messages. OnConnectIndication installs the transport and opens the
 * connection for sending; before that SendData refuses. A package taken in part stays in
 * m_pmbSendData, and OnSend pushes the rest before telling the sink. Sinks are handed this object
 * as the transport, not the one below it.
 */
#include "commkit/connsvc/cs_pkg_sender.h"

#include <new>

#include "commkit/connsvc/cs_pdu.h"
#include "commkit/core/cm_message_block.h"
#include "commkit/core/kvotrace.h"
#include "commkit/transport/cm_transport_parameter.h"

namespace {

// Takes the pointer by reference and nulls it, so a repeated call does nothing. The receive chains
// are freed through it as well.
void DestroySendBlock(CCmMessageBlock*& aMb) {
  if (aMb) aMb->DestroyChained();
  aMb = nullptr;
}

// What a send answers: the transport's failure, else 0 (a rest waits for
// OnSend).
CmResult SendResult(CmResult aRv) { return aRv == CM_ERROR_PARTIAL_DATA ? CM_OK : aRv; }

}  // namespace

// --------------------------------------------------------------- CPkgSender

CPkgSender::CPkgSender() : m_tvDisconn(CCmTimeValue::GetTimeOfDay()) { m_dwCsType = CTYPE_SEND_NO_PARTIAL_DATA; }

CPkgSender::~CPkgSender() {
  m_Timer.Cancel();
  DiscardSendData();
  SetTPTransport(nullptr);
  m_wStatus = STATUS_IDLE;
  m_wChannel = 0;
  SetConnAcceptor(nullptr);
}

// Holds one counted reference to the acceptor; null gives it up, as the destructor does. The new
// one is counted before the old one is released.
void CPkgSender::SetConnAcceptor(CCsAcceptorAdapter* aAcceptor) {
  if (aAcceptor == m_pConnAcceptor) return;
  if (aAcceptor) aAcceptor->AddReference();
  CCsAcceptorAdapter* old = m_pConnAcceptor;
  m_pConnAcceptor = aAcceptor;
  if (old) old->ReleaseReference();
}

// Block and flag go together: a flag left set would announce an OnSend for data that no longer
// exists.
void CPkgSender::DiscardSendData() {
  DestroySendBlock(m_pmbSendData);
  m_bOnSendOwed = false;
}

void CPkgSender::Reset() {
  DiscardSendData();
  CConnBase::Reset();
}

// Tries to flush an older remainder first and takes the new package only once that is gone.
// CM_ERROR_PARTIAL_DATA from here means that aData was not touched and must be offered again after
// OnSend. When the transport takes only part of the new package the answer is still CM_OK, because
// the rest is kept here.
CmResult CPkgSender::SendData(CCmMessageBlock& aData, CCmTransportParameter* aPara) {
  if (m_wStatus != STATUS_DATA_CAN_SEND || !m_pITransport) return CM_ERROR_NOT_AVAILABLE;
  if (m_pmbSendData && m_pmbSendData->GetChainedLength() > 0) {
    // The transport has already taken part and an OnSend is due, so it is not bothered again
    // before that.
    if (m_bOnSendOwed) return CM_ERROR_PARTIAL_DATA;
    const CmResult rv = m_pITransport->SendData(*m_pmbSendData);
    if (rv != CM_OK && rv != CM_ERROR_PARTIAL_DATA) return rv;
    if (m_pmbSendData->GetChainedLength() > 0) {
      m_bOnSendOwed = true;
      return CM_ERROR_PARTIAL_DATA;
    }
  }
  DiscardSendData();
  const uint32_t len = aData.GetChainedLength();
  m_pmbSendData = aData.DuplicateChained();
  if (!m_pmbSendData) return CM_ERROR_OUT_OF_MEMORY;
  // The duplicate now carries the data and the caller's chain reads as empty, even if the
  // transport then fails. Running out of memory above leaves the caller's chain unread.
  aData.AdvanceChainedReadPtr(len);
  if (aPara) aPara->m_dwHaveSent = len;
  const CmResult rv = m_pITransport->SendData(*m_pmbSendData);
  if (rv != CM_OK && rv != CM_ERROR_PARTIAL_DATA) {
    DiscardSendData();
  } else {
    m_bOnSendOwed = m_pmbSendData->GetChainedLength() > 0;
  }
  return SendResult(rv);
}

// Pushes the remainder once and returns the transport's raw answer, partial included. OnSend
// ignores that answer.
CmResult CPkgSender::SendData_i() {
  if (!m_pmbSendData || m_pmbSendData->GetChainedLength() == 0) return CM_OK;
  if (!m_pITransport) return CM_ERROR_NOT_AVAILABLE;
  const CmResult rv = m_pITransport->SendData(*m_pmbSendData);
  if (m_pmbSendData->GetChainedLength() == 0) {
    DiscardSendData();
  } else {
    // After a real failure no OnSend is awaited, so the next SendData tries the transport again
    // instead of answering partial at once.
    m_bOnSendOwed = rv == CM_OK || rv == CM_ERROR_PARTIAL_DATA;
  }
  return rv;
}

CmResult CPkgSender::SetOption(uint32_t aCommand, void* aArg) {
  return m_pITransport ? m_pITransport->SetOption(aCommand, aArg) : CM_ERROR_NOT_AVAILABLE;
}

CmResult CPkgSender::GetOption(uint32_t aCommand, void* aArg) {
  if (!m_pITransport) return CM_ERROR_NOT_AVAILABLE;
  // Only the transport kind is answered here, with this layer's type bits ORed into the
  // transport's value. The caller's argument must then point to an unsigned long.
  if (aCommand != CM_OPT_TRANSPORT_KIND) return m_pITransport->GetOption(aCommand, aArg);
  CM_ASSERTE_RETURN(aArg, CM_ERROR_INVALID_ARG);
  unsigned long kind = 0;
  const CmResult rv = m_pITransport->GetOption(CM_OPT_TRANSPORT_KIND, &kind);
  if (CM_FAILED(rv)) return rv;
  *static_cast<unsigned long*>(aArg) = kind | m_dwCsType;
  return CM_OK;
}

CmResult CPkgSender::Disconnect(CmResult aReason) {
  return m_pITransport ? m_pITransport->Disconnect(aReason) : CM_ERROR_NOT_AVAILABLE;
}

void CPkgSender::OnReceive(CCmMessageBlock& aData, ICmTransport*, CCmTransportParameter* aPara) {
  if (m_pITransportSink) m_pITransportSink->OnReceive(aData, this, aPara);
}

void CPkgSender::OnSend(ICmTransport*, CCmTransportParameter* aPara) {
  SetCurrStatus(STATUS_DATA_CAN_SEND);
  m_bOnSendOwed = false;
  SendData_i();
  if (m_pITransportSink) m_pITransportSink->OnSend(this, aPara);
}

// Goes idle before the sink is called, so a SendData from inside the callback is refused. The sink
// pointer is cleared first, so one sink hears of the loss once.
void CPkgSender::OnDisconnect(CmResult aReason, ICmTransport*) {
  SetCurrStatus(STATUS_IDLE);
  // Needed when the loss is declared from this side, as CLenPkgConn::OnReceive does on a bad
  // length: the transport is still up then.
  if (m_pITransport) m_pITransport->Disconnect(CS_REASON_TRANSPORT_GIVEN_UP);
  if (ICmTransportSink* sink = m_pITransportSink) {
    m_pITransportSink = nullptr;
    sink->OnDisconnect(aReason, this);
  }
  // Sets the mark 90 seconds back: a loss at 12:00:00 is stored as 11:58:30.
  m_tvDisconn = CCmTimeValue::GetTimeOfDay() - CCmTimeValue(90, 0);
}

// The connecting side reports failures with a null transport and the request id. On both sides the
// transport gets this object as its sink and the status is set before the upper layer is told, so
// the upper layer may send from within its callback.
void CPkgSender::OnConnectIndication(CmResult aReason, ICmTransport* aTrpt, ICmAcceptorConnectorId*) {
  if (m_pConnConnector) {
    ICmAcceptorConnectorSink* sink = m_pConnConnector->GetConnectorSink();
    if (aReason != CM_OK) {
      if (sink) sink->OnConnectIndication(aReason, nullptr, m_pConnConnector->GetRequestId());
      return;
    }
    SetTPTransport(aTrpt);
    CM_INFO_TRACE("OnConnectIndication, real-transport: " << static_cast<const void*>(aTrpt)
                                                          << " this=" << static_cast<const void*>(this));
    if (aTrpt) aTrpt->OpenWithSink(this);
    SetCurrStatus(STATUS_DATA_CAN_SEND);
    if (sink) sink->OnConnectIndication(CM_OK, this, m_pConnConnector->GetRequestId());
    unsigned long kind = 1;
    // Tested again because the callback may have ended the connection; the preset value then
    // stays.
    if (m_pITransport) m_pITransport->GetOption(CM_OPT_TRANSPORT_KIND, &kind);
    m_cBaseType = static_cast<uint32_t>(kind);
    return;
  }
  if (m_pConnAcceptor) {
    SetTPTransport(aTrpt);
    if (aTrpt) aTrpt->OpenWithSink(this);
    SetCurrStatus(STATUS_DATA_CAN_SEND);
    ICmAcceptorConnectorSink* sink = m_pConnAcceptor->GetAcceptorSink();
    if (!sink) {
      // The listener was stopped: nobody will ever hold this connection.
      if (m_pITransport) m_pITransport->Disconnect(CS_REASON_ALREADY_DISCONNECTED);
      Reset();
      // Raises the count from zero and drops it again, so that the release destroys an object
      // nobody refers to. No member may be touched afterwards.
      AddReference();
      ReleaseReference();
      return;
    }
    sink->OnConnectIndication(aReason, this, m_pConnAcceptor->GetRequestId());
    unsigned long kind = 0;
    if (m_pITransport) m_pITransport->GetOption(CM_OPT_TRANSPORT_KIND, &kind);
    m_cBaseType = static_cast<uint32_t>(kind);
  }
}

// -------------------------------------------------------------- CLenPkgConn

CLenPkgConn::CLenPkgConn() { m_dwCsType = CTYPE_PDU_LENGTH; }

CLenPkgConn::~CLenPkgConn() {
  DestroySendBlock(m_pmbRecv);
  DestroySendBlock(m_pmbRecvRest);
}

// Counts unread bytes including the 4 prefix bytes of an unfinished message, since the prefix is
// stripped only when the message is complete.
uint32_t CLenPkgConn::GetHeldRecvLen() const {
  return (m_pmbRecv ? m_pmbRecv->GetChainedLength() : 0) + (m_pmbRecvRest ? m_pmbRecvRest->GetChainedLength() : 0);
}

// Sends a 4-byte length, high byte first, followed by the data: 300 bytes go out behind 00 00 01
// 2C. Unlike the base class it never retries an older remainder here; while one exists the call is
// refused and aData stays unread.
CmResult CLenPkgConn::SendData(CCmMessageBlock& aData, CCmTransportParameter*) {
  if (m_wStatus != STATUS_DATA_CAN_SEND || !m_pITransport) {
    CM_ERROR_TRACE("CLenPkgConn::SendData CM_ERROR_NOT_AVAILABLE"
                   << " this=" << static_cast<const void*>(this));
    return CM_ERROR_NOT_AVAILABLE;
  }
  if (m_pmbSendData) return CM_ERROR_PARTIAL_DATA;
  const uint32_t dwDataLen = aData.GetChainedLength();
  // An empty message counts as sent but puts nothing on the wire, because a zero length makes the
  // receiving side drop the connection.
  CM_ASSERTE_RETURN(dwDataLen > 0, CM_OK);
  // The receiver refuses longer messages: better refused here, whole.
  if (dwDataLen > CS_PDU_MAX_DATA_LEN) return CM_ERROR_INVALID_ARG;
  CCmMessageBlock* prefix = new (std::nothrow) CCmMessageBlock(4, nullptr, CCmMessageBlock::DUPLICATED);
  CCmMessageBlock* data = aData.DuplicateChained();
  if (!prefix || !data) {
    if (prefix) prefix->DestroyChained();
    if (data) data->DestroyChained();
    return CM_ERROR_OUT_OF_MEMORY;
  }
  const unsigned char len[4] = {static_cast<unsigned char>(dwDataLen >> 24), static_cast<unsigned char>(dwDataLen >> 16),
                                static_cast<unsigned char>(dwDataLen >> 8), static_cast<unsigned char>(dwDataLen)};
  prefix->Write(len, 4);
  // From here the prefix block owns the data chain, and destroying it frees both.
  prefix->Append(data);
  const CmResult rv = m_pITransport->SendData(*prefix);
  // Only a package the transport accepted keeps its remainder. After a failure it is dropped,
  // otherwise it would block later calls.
  if (prefix->GetChainedLength() > 0 && (rv == CM_OK || rv == CM_ERROR_PARTIAL_DATA)) {
    CM_ERROR_TRACE("CLenPkgConn::SendData, len=" << dwDataLen << " this=" << static_cast<const void*>(this));
    m_pmbSendData = prefix;
  } else {
    prefix->DestroyChained();
  }
  aData.AdvanceChainedReadPtr(dwDataLen);
  return SendResult(rv);
}

CmResult CLenPkgConn::SendData_i() {
  // Clears even an empty block, because SendData tests the pointer alone.
  if (!m_pmbSendData || m_pmbSendData->GetChainedLength() == 0) {
    DiscardSendData();
    return CM_OK;
  }
  if (!m_pITransport) return CM_ERROR_NOT_AVAILABLE;
  const CmResult rv = m_pITransport->SendData(*m_pmbSendData);
  if (m_pmbSendData->GetChainedLength() > 0) {
    CM_ERROR_TRACE("CLenPkgConn::SendData_i, len=" << m_pmbSendData->GetChainedLength()
                                                   << " this=" << static_cast<const void*>(this));
    return rv;
  }
  DiscardSendData();
  return CM_OK;
}

void CLenPkgConn::OnSend(ICmTransport*, CCmTransportParameter* aPara) {
  SetCurrStatus(STATUS_DATA_CAN_SEND);
  SendData_i();
  if (m_pITransportSink) m_pITransportSink->OnSend(this, aPara);
}

CmResult CLenPkgConn::Disconnect(CmResult aReason) {
  CM_INFO_TRACE("CLenPkgConn::Disconnect aReason = " << aReason << " m_pITransport = "
                                                     << static_cast<const void*>(m_pITransport) << " sink = "
                                                     << static_cast<const void*>(m_pITransportSink)
                                                     << " this=" << static_cast<const void*>(this));
  // Cleared before the transport is told, so the upper layer hears nothing more, not even
  // OnDisconnect. A sink may call this from its OnReceive; the loop there then skips the remaining
  // messages.
  m_pITransportSink = nullptr;
  return m_pITransport ? m_pITransport->Disconnect(aReason) : CM_ERROR_NOT_AVAILABLE;
}

void CLenPkgConn::OnDisconnect(CmResult aReason, ICmTransport* aTrptId) {
  CM_INFO_TRACE("CLenPkgConn::OnDisconnect aReason = " << aReason << " m_pITransport = "
                                                       << static_cast<const void*>(m_pITransport) << " aTrptId"
                                                       << static_cast<const void*>(aTrptId)
                                                       << " this=" << static_cast<const void*>(this));
  CPkgSender::OnDisconnect(aReason, aTrptId);
}

void CLenPkgConn::OnConnectIndication(CmResult aReason, ICmTransport* aTrpt, ICmAcceptorConnectorId* aRequestId) {
  CM_INFO_TRACE("CLenPkgConn::OnConnectIndication(), m_pITransport = "
                << static_cast<const void*>(m_pITransport) << ", aTrpt = " << static_cast<const void*>(aTrpt)
                << " aRequestId = " << static_cast<const void*>(aRequestId) << " this=" << static_cast<const void*>(this));
  CPkgSender::OnConnectIndication(aReason, aTrpt, aRequestId);
}

// Collects bytes until a prefix and then its whole message are there. For a 5-byte message
// arriving as 3 and 6 bytes, the first 3 are put aside as too short for the prefix; with 9 present
// the length 5 is read, the expected total becomes 9, and the message is delivered. One call may
// deliver several messages or none.
void CLenPkgConn::OnReceive(CCmMessageBlock& aData, ICmTransport*, CCmTransportParameter* aPara) {
  CCmMessageBlock* dup = aData.DuplicateChained();
  if (!dup) return;
  if (m_pmbRecvRest) {
    // Older bytes must stay in front, or the stream would be cut at the wrong places.
    m_pmbRecvRest->Append(dup);
    DestroySendBlock(m_pmbRecv);
    m_pmbRecv = m_pmbRecvRest;
    m_pmbRecvRest = nullptr;
  } else {
    DestroySendBlock(m_pmbRecv);
    m_pmbRecv = dup;
  }
  while (m_pmbRecv && m_pmbRecv->GetChainedLength() > 0) {
    const uint32_t have = m_pmbRecv->GetChainedLength();
    if (have < m_dwExpectLen) {
      m_pmbRecvRest = m_pmbRecv;
      m_pmbRecv = nullptr;
      break;
    }
    if (m_dwPkgLen == 0) {
      unsigned char len[4] = {};
      m_pmbRecv->Peek(len, 4);
      const uint32_t n = (static_cast<uint32_t>(len[0]) << 24) | (static_cast<uint32_t>(len[1]) << 16) |
                         (static_cast<uint32_t>(len[2]) << 8) | len[3];
      if (n == 0 || n > CS_PDU_MAX_DATA_LEN) {
        CM_ERROR_TRACE("CLenPkgConn::OnReceive PDU length is "
                       << (n == 0 ? "zero" : "too large") << "!!! and the connection will be abort, m_pITransport = "
                       << static_cast<const void*>(m_pITransport)
                       << " sink = " << static_cast<const void*>(m_pITransportSink) << " length = " << n
                       << " this=" << static_cast<const void*>(this));
        // Nothing more of this stream is read.
        DestroySendBlock(m_pmbRecv);
        Reset4Recv();
        OnDisconnect(CS_REASON_INVALID_PDU, m_pITransport);
        return;
      }
      m_dwPkgLen = n;
      // The prefix is only peeked at, so the total covers prefix and message; the next round
      // checks that all of it has arrived.
      m_dwExpectLen += n;
      continue;
    }
    m_pmbRecv->AdvanceChainedReadPtr(4);
    const uint32_t pkgLen = m_dwPkgLen;
    // Made ready for the next prefix before the sink runs, with the length saved beforehand.
    Reset4Recv();
    if (m_wStatus != STATUS_IDLE && m_pITransportSink) {
      // Splits the chain after this message; the remainder is stored before the callback, and the
      // message is destroyed right after it. A sink must duplicate what it wants to keep.
      CCmMessageBlock* rest = m_pmbRecv->Disjoint(pkgLen);
      CCmMessageBlock* msg = m_pmbRecv->ReclaimGarbage();
      m_pmbRecv = rest;
      if (msg) {
        m_pITransportSink->OnReceive(*msg, this, aPara);
        msg->DestroyChained();
      }
    } else {
      // With nobody to deliver to, the message is stepped over so that the next prefix is still
      // found.
      m_pmbRecv->AdvanceChainedReadPtr(pkgLen);
    }
  }
  // Frees blocks that have been read to the end, so a long stream does not pile them up.
  if (m_pmbRecv) m_pmbRecv = m_pmbRecv->ReclaimGarbage();
  if (m_pmbRecvRest) m_pmbRecvRest = m_pmbRecvRest->ReclaimGarbage();
}
