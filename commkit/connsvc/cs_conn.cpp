/*
 * Frames user data into PDUs over a lower transport and cuts the incoming byte stream back into
 * PDUs. Sending follows one of two paths: with a nonzero m_dwMaxBuffLen PDUs are queued in
 * m_SendBuf, with zero a single encoded PDU waits in m_pmbRecData until the transport has taken
 * it, and user data may first be gathered into a batch. OnReceive collects bytes in m_pmbRecvBuf
 * and dispatches each PDU to a hook or to the user's sink. Callbacks may close the connection, so
 * status and buffer are tested again after them.
 */
#include "commkit/connsvc/cs_conn.h"

#include <new>

#include "commkit/core/cm_message_block.h"
#include "commkit/core/cm_string.h"
#include "commkit/core/kvotrace.h"
#include "commkit/transport/cm_inet_addr.h"
#include "commkit/transport/cm_transport_parameter.h"

namespace {

// Any one of the three flags selects the form with a 16-bit length, which limits a data PDU to
// 65535 bytes of user data.
bool IsShortForm(uint32_t aFlags) {
  return (aFlags & (CS_PDU_FLAG_SHORT_FORM | CS_PDU_FLAG_CRC | CS_PDU_FLAG_CRC_IF_SET)) != 0;
}

// A missing transport or a failed query gives an empty text, so the trace lines can call this
// without testing either.
CCmString AddrText(ICmTransport* aTransport, uint32_t aOption) {
  CCmInetAddr addr;
  if (!aTransport || CM_FAILED(aTransport->GetOption(aOption, &addr))) return CCmString();
  return addr.GetIpDisplayName();
}

uint16_t AddrPort(ICmTransport* aTransport, uint32_t aOption) {
  CCmInetAddr addr;
  if (!aTransport || CM_FAILED(aTransport->GetOption(aOption, &addr))) return 0;
  return addr.GetPort();
}

// A block the library frees with DestroyChained.
CCmMessageBlock* NewBlock(uint32_t aSize) {
  // A failed allocation gives null instead of an exception, so each caller has to test the result.
  return new (std::nothrow) CCmMessageBlock(aSize, nullptr, CCmMessageBlock::DUPLICATED);
}

// The pointer is taken by reference and cleared, so destroying the same member twice does nothing
// the second time.
void Destroy(CCmMessageBlock*& aMb) {
  if (aMb) aMb->DestroyChained();
  aMb = nullptr;
}

}  // namespace

// The length goes both to the send buffer and to m_dwMaxBuffLen, where zero selects the unbuffered
// path in the send methods.
CCsConn::CCsConn(uint32_t aMaxBuffLen) : m_SendBuf(aMaxBuffLen), m_dwMaxBuffLen(aMaxBuffLen) {
  m_dwResendInterval = 50;
}

CCsConn::~CCsConn() {
  // This runs CCsConn's own Reset even while a derived object is being destroyed. The base
  // destructor resets again and then finds the transport already null.
  Reset();
  // The timer has this object as its sink and must not fire after it is gone.
  m_NegativeTimer.Cancel();
}

// ------------------------------------------------------------------ sending

CmResult CCsConn::SendData(CCmMessageBlock& aData, CCmTransportParameter* aPara) {
  // CM_OK means the whole message was taken over, not that it has left: it may still wait in the
  // send buffer, the batch or m_pmbRecData. On a buffered connection CM_ERROR_PARTIAL_DATA means
  // there was no room, and the user should wait for OnSend.
  if (m_wStatus == STATUS_IDLE) {
    if (m_dwMaxBuffLen) {
      CM_WARNING_TRACE("CCsConn::SendData send but status is wrong, transport = "
                       << static_cast<const void*>(m_pITransport) << " sink = "
                       << static_cast<const void*>(m_pITransportSink) << " this=" << static_cast<const void*>(this));
    }
    return CM_ERROR_NOT_AVAILABLE;
  }
  const uint32_t len = aData.GetChainedLength();
  // An empty message counts as sent and produces no PDU.
  CM_ASSERTE_RETURN(aData.GetChainedLength() > 0, CM_OK);
  if (m_dwFlags & CS_PDU_FLAG_CRC) CM_ASSERTE_RETURN(m_bKeyInited, CM_ERROR_FAILURE);
  // Moves the mark from which OnReceive measures its 4096 bytes, so a side that sends data
  // regularly needs fewer extra keep-alives.
  m_dwLastACKSent = m_dwRecvSeq;
  if (len > CS_PDU_MAX_DATA_LEN) {
    CM_ERROR_TRACE("CCsConn::SendData, the PDU is too large, length = " << len
                                                                        << " this=" << static_cast<const void*>(this));
    return CM_ERROR_INVALID_ARG;
  }
  // This only leaves a trace. In the long form, lengths from 65537 up to CS_PDU_MAX_DATA_LEN are
  // still sent.
  if (len > 65536) {
    CM_WARNING_TRACE("CCsConn::SendData, the PDU is too large, length = " << len
                                                                          << " this=" << static_cast<const void*>(this));
  }
  // The short length part carries 16 bits: a longer PDU could never be
  // encoded and would block everything queued behind it.
  if (IsShortForm(m_dwFlags) && len > 0xFFFFu) return CM_ERROR_INVALID_ARG;

  if (m_dwMaxBuffLen) {
    // PDUs already queued are offered to the transport first. If that fails, the second attempt
    // below is skipped, as the transport has just refused. Before the handshake is over the
    // message is only queued.
    CmResult first = CM_OK;
    if (m_wStatus == STATUS_DATA_CAN_SEND) first = SendDataFromSendBuf();
    const uint32_t taken = m_SendBuf.AddDataPDU(&aData, m_bWithAck, m_EncKey, m_dwFlags);
    CmResult rv = CM_OK;
    if (!taken) {
      CM_INFO_TRACE("CCsConn::SendData(), not enough rooms for the aData"
                    << " this=" << static_cast<const void*>(this));
      // DoACK looks at this mark when an acknowledgement arrives and then calls the user's OnSend.
      m_bNeedOnSend = 1;
      rv = CM_ERROR_PARTIAL_DATA;
    }
    if (aPara) aPara->m_dwHaveSent = taken;
    if (first == CM_OK && m_wStatus == STATUS_DATA_CAN_SEND) SendDataFromSendBuf();
    return rv;
  }

  // This path has no queue to hold data until the handshake is over, so early data is refused.
  if (m_wStatus != STATUS_DATA_CAN_SEND || !m_pITransport) return CM_ERROR_NOT_AVAILABLE;

  // Batch mode takes the message at once and sends later: when m_dwFlushInterval milliseconds have
  // passed since the last send, or when the batch reaches m_dwFlushSize. With a flush size of
  // 1000, messages of 400 bytes leave with the third one, at 1200, unless the interval ends first.
  if (m_bFlushMode) {
    CCmMessageBlock* dup = aData.DuplicateChained();
    if (!dup) return CM_ERROR_OUT_OF_MEMORY;
    if (m_pmbFlushBatch) {
      m_pmbFlushBatch->Append(dup);
    } else {
      m_pmbFlushBatch = dup;
    }
    aData.AdvanceChainedReadPtr(len);
    if (aPara) aPara->m_dwHaveSent = len;
    if (!m_tfLastSend.overtime_mills(m_dwFlushInterval) && m_pmbFlushBatch->GetChainedLength() < m_dwFlushSize) {
      return CM_OK;
    }
    m_tfLastSend.reset();
    return FlushBatch();
  }

  // A PDU that is partly out must be finished before another starts, or the peer would read the
  // new header as part of the old data.
  if (m_pmbRecData) {
    const CmResult rv = SendPending();
    if (CM_FAILED(rv)) return rv;
  }
  // The chain may have to wait in m_pmbRecData after this call returns, so it is built from a
  // duplicate and not from the caller's block.
  CCmMessageBlock* data = aData.DuplicateChained();
  if (!data) return CM_ERROR_OUT_OF_MEMORY;
  // The receiver parses by its own ACK setting, so the field is written
  // exactly when ours is set.
  CCsPduData pdu(m_bWithAck, m_dwRecvSeq, len, CS_PDU_TYPE_DATA, data->DuplicateChained());
  // Only the fixed part is encoded into this block. The user data is linked behind it with Append,
  // so the transport gets both as one chain.
  CCmMessageBlock* header = NewBlock(pdu.GetFixLength());
  if (!header || CM_FAILED(pdu.EncodeWithOutData(*header, m_EncKey, m_dwFlags))) {
    if (header) header->DestroyChained();
    data->DestroyChained();
    return CM_ERROR_FAILURE;
  }
  header->Append(data);
  m_pmbRecData = header;
  const CmResult rv = m_pITransport->SendData(*m_pmbRecData);
  if (rv == CM_OK) DiscardRecData();
  m_tfLastSend.reset();
  // The held chain now carries the message, so the caller's block is used up even if the transport
  // took only part of it.
  aData.AdvanceChainedReadPtr(len);
  if (aPara) aPara->m_dwHaveSent = len;
  // What the transport did not take leaves at OnSend; a broken transport
  // is the caller's to know.
  if (rv != CM_OK && rv != CM_ERROR_PARTIAL_DATA) {
    DiscardRecData();
    return rv;
  }
  return CM_OK;
}

// Offers the held PDU to the transport again. CM_OK means nothing is waiting any more, which the
// unbuffered senders need to know before they put another PDU into m_pmbRecData.
CmResult CCsConn::SendPending() {
  if (!m_pmbRecData) return CM_OK;
  if (m_pmbRecData->GetChainedLength() == 0) {
    DiscardRecData();
    return CM_OK;
  }
  if (!m_pITransport) return CM_ERROR_NOT_AVAILABLE;
  const CmResult rv = m_pITransport->SendData(*m_pmbRecData);
  if (rv == CM_OK) DiscardRecData();
  return rv;
}

// If the held PDU cannot be finished, the batch is left as it is and a later flush finds it again.
CmResult CCsConn::FlushBatch() {
  CmResult rv = SendPending();
  if (CM_FAILED(rv)) return rv;
  if (!m_pmbFlushBatch || m_pmbFlushBatch->GetChainedLength() == 0) {
    Destroy(m_pmbFlushBatch);
    return CM_OK;
  }
  // One data PDU per batch, within what one PDU may carry; a longer batch
  // leaves the rest for the next flush.
  const uint32_t limit = IsShortForm(m_dwFlags) ? 0xFFFFu : CS_PDU_MAX_DATA_LEN;
  // The batch is detached before it is cut, so the member ends up with the remainder only. With a
  // limit of 65535, a batch of 70000 bytes sends 65535 and keeps 4465.
  CCmMessageBlock* batch = m_pmbFlushBatch;
  m_pmbFlushBatch = nullptr;
  if (batch->GetChainedLength() > limit) m_pmbFlushBatch = batch->Disjoint(limit);
  const uint32_t len = batch->GetChainedLength();
  CCsPduData pdu(m_bWithAck, m_dwRecvSeq, len, CS_PDU_TYPE_DATA, batch->DuplicateChained());
  CCmMessageBlock* header = NewBlock(pdu.GetFixLength());
  if (!header || CM_FAILED(pdu.EncodeWithOutData(*header, m_EncKey, m_dwFlags))) {
    if (header) header->DestroyChained();
    batch->DestroyChained();
    return CM_ERROR_FAILURE;
  }
  header->Append(batch);
  m_pmbRecData = header;
  // The transport is used untested here, since SendPending looks at it only when a PDU is held.
  // Callers must have one set.
  rv = m_pITransport->SendData(*m_pmbRecData);
  if (rv == CM_OK) DiscardRecData();
  return rv;
}

// Feeds queued PDUs to the transport until the queue has none to give or the transport refuses.
// DataSentLen is called only after success, so a refused PDU is not reported as sent.
CmResult CCsConn::SendDataFromSendBuf() {
  if (!m_pITransport) return CM_ERROR_FAILURE;
  CCmMessageBlock* mb = nullptr;
  while (m_SendBuf.GetData(mb) != CS_PDU_TYPE_INVALID && mb) {
    const CmResult rv = m_pITransport->SendData(*mb);
    if (CM_FAILED(rv)) return rv;
    m_tfLastSend.reset();
    m_SendBuf.DataSentLen(0);
  }
  return CM_OK;
}

// Allowed only once data may flow. On a buffered connection CM_OK says that the keep-alive was
// handed to the send buffer, not that the transport took it, because the results of both sending
// passes are ignored.
CmResult CCsConn::SendKeepAlive() {
  if (m_wStatus != STATUS_DATA_CAN_SEND) return CM_ERROR_NOT_AVAILABLE;
  CM_ASSERTE_RETURN(m_pITransport, CM_ERROR_FAILURE);
  m_dwLastACKSent = m_dwRecvSeq;
  if (m_dwMaxBuffLen) {
    SendDataFromSendBuf();
    m_SendBuf.AddKeepAlivePDU();
    SendDataFromSendBuf();
    return CM_OK;
  }
  m_tfLastSend.reset();
  // Bytes still waiting tell the peer we are alive as well.
  if (m_pmbRecData) return SendPending();
  CCsPduKeepAlive pdu(0);
  CCmMessageBlock* mb = NewBlock(pdu.GetFixLength());
  if (!mb) return CM_ERROR_OUT_OF_MEMORY;
  pdu.Encode(*mb, m_EncKey, m_dwFlags);
  // Stored in the member before it is sent, so that a keep-alive the transport takes only in part
  // is finished by the next send or by OnSend.
  m_pmbRecData = mb;
  const CmResult rv = m_pITransport->SendData(*m_pmbRecData);
  if (rv == CM_OK) {
    m_tfLastSend.reset();
    DiscardRecData();
  }
  return rv;
}

// The disconnect PDU goes behind what was accepted earlier. On an unbuffered connection it is not
// sent at all if the held PDU cannot be finished, as it would land in the middle of that PDU.
CmResult CCsConn::SendDisconn(CmResult aReason) {
  CM_INFO_TRACE("CCsConn::SendDisconn(),  m_pITransport = " << static_cast<const void*>(m_pITransport)
                                                            << " m_wStatus = " << m_wStatus << " max buff len = "
                                                            << m_dwMaxBuffLen
                                                            << " this=" << static_cast<const void*>(this));
  if (!m_pITransport) {
    CM_WARNING_TRACE("CCsConn::SendDisconn() connection already  has been broken"
                     << " this=" << static_cast<const void*>(this));
    return CM_ERROR_FAILURE;
  }
  if (m_dwMaxBuffLen) {
    SendDataFromSendBuf();
    m_SendBuf.AddDisconnPDU(aReason);
    SendDataFromSendBuf();
    return CM_OK;
  }
  CmResult rv = SendPending();
  if (CM_FAILED(rv)) return rv;
  // Only the low 16 bits of the reason go out: 20005 stays as it is, while 65537 would become 1.
  CCsPduDisconn pdu(static_cast<uint16_t>(aReason));
  CCmMessageBlock* mb = NewBlock(pdu.GetFixLength());
  if (!mb) return CM_ERROR_OUT_OF_MEMORY;
  pdu.Encode(*mb, m_EncKey, m_dwFlags);
  m_pmbRecData = mb;
  rv = m_pITransport->SendData(*m_pmbRecData);
  if (rv == CM_OK) DiscardRecData();
  return rv;
}

// The encoded request is kept, so a repeated call sends the same bytes. A channel or token set in
// between takes effect only after the kept block has been destroyed, as Reset does.
CmResult CCsConn::SendConnReq() {
  if (!m_pITransport) {
    CM_WARNING_TRACE("CCsConn::SendConnReq() connection already has been broken"
                     << " this=" << static_cast<const void*>(this));
    return CM_ERROR_FAILURE;
  }
  if (!m_pmbConnReq || m_pmbConnReq->GetChainedLength() == 0) {
    Destroy(m_pmbConnReq);
    CCsPduConnReqResp pdu(m_dwRecvSeq, m_wChannel, CS_PDU_TYPE_CONN_REQ, m_byConnType);
    // The token is sent only together with a known channel. It is set before GetLength is called,
    // so that the block is sized for it.
    if (m_bHasResumeToken && m_wChannel != 0) pdu.SetToken(m_ResumeToken);
    m_pmbConnReq = NewBlock(pdu.GetLength());
    if (!m_pmbConnReq) return CM_ERROR_OUT_OF_MEMORY;
    pdu.Encode(*m_pmbConnReq, m_EncKey, m_dwFlags);
  }
  CCmMessageBlock* dup = m_pmbConnReq->DuplicateChained();
  if (!dup) return CM_ERROR_OUT_OF_MEMORY;
  // Sending uses up the duplicate and leaves the kept request whole for the next attempt.
  const CmResult rv = m_pITransport->SendData(*dup);
  dup->DestroyChained();
  return rv;
}

CmResult CCsConn::SendConnResp() {
  if (!m_pITransport) {
    CM_WARNING_TRACE("CCsConn::SendConnResp() connection already  has been broken"
                     << " this=" << static_cast<const void*>(this));
    return CM_ERROR_FAILURE;
  }
  // Unlike the request, the response is encoded afresh on each call, from the channel and token of
  // that moment.
  CCsPduConnReqResp pdu(m_dwRecvSeq, m_wChannel, CS_PDU_TYPE_CONN_RESP, m_byConnType);
  if (m_bHasResumeToken) pdu.SetToken(m_ResumeToken);
  CCmMessageBlock mb(pdu.GetLength());
  pdu.Encode(mb, m_EncKey, m_dwFlags);
  return m_pITransport->SendData(mb);
}

void CCsConn::DoACK(uint32_t aAck) {
  m_SendBuf.DoACK(aAck);
  if (m_pITransportSink && m_bNeedOnSend) {
    // Cleared before the callback, because the user may call SendData inside OnSend and be refused
    // again. Clearing it afterwards would lose that new mark, and the user would wait for a call
    // that never comes.
    m_bNeedOnSend = 0;
    // Datagram users are not told: their sends are not flow-controlled.
    if (!(m_cBaseType & CTYPE_UDP)) m_pITransportSink->OnSend(this, nullptr);
  }
}

CmResult CCsConn::Disconnect(CmResult aReason) {
  CM_INFO_TRACE("CCsConn::Disconnect aReason = " << aReason << " transport = "
                                                 << static_cast<const void*>(m_pITransport) << " sink = "
                                                 << static_cast<const void*>(m_pITransportSink) << " status = "
                                                 << m_wStatus << " this=" << static_cast<const void*>(this));
  // Only the unbuffered path's data is dropped here. Transport, status and send buffer stay as
  // they are, and the reason is used for the trace alone.
  DiscardRecData();
  Destroy(m_pmbFlushBatch);
  return CM_OK;
}

void CCsConn::OnSend(ICmTransport*, CCmTransportParameter* aPara) {
  if (m_wStatus != STATUS_DATA_CAN_SEND) return;
  if (m_dwMaxBuffLen) {
    // The user is not called from here on a buffered connection: room there depends on the peer's
    // acknowledgements, so DoACK does it.
    SendDataFromSendBuf();
    return;
  }
  if (m_pmbRecData) {
    CM_ASSERTE_RETURN_VOID(m_pITransport);
    // The held PDU is offered before the user hears of room. Should some of it remain, a SendData
    // from inside the callback tries SendPending first and so cannot overtake it.
    const CmResult rv = m_pITransport->SendData(*m_pmbRecData);
    if (rv == CM_OK) DiscardRecData();
  }
  if (m_pITransportSink) m_pITransportSink->OnSend(this, aPara);
}

// Sends a batch whose interval has run out while no further SendData came to push it. The
// conditions are those SetOption required when it scheduled the timer, tested again because they
// may have changed since.
void CCsConn::OnTimer(CCmTimerWrapperID* aId) {
  CM_ASSERTE_RETURN_VOID(aId == &m_NegativeTimer);
  CM_ASSERTE_RETURN_VOID(m_cBaseType != CTYPE_UDP);
  CM_ASSERTE_RETURN_VOID(m_pITransport);
  CM_ASSERTE_RETURN_VOID(m_wStatus == STATUS_DATA_CAN_SEND);
  CM_ASSERTE_RETURN_VOID(0 == m_dwMaxBuffLen);
  if (m_pmbRecData) {
    if (CM_FAILED(SendPending())) return;
  }
  if (m_pmbFlushBatch && m_pmbFlushBatch->GetChainedLength() > 0 && m_tfLastSend.overtime_mills(m_dwFlushInterval)) {
    m_tfLastSend.reset();
    FlushBatch();
  }
}

// ---------------------------------------------------------------- receiving

int CCsConn::GetPDUType() {
  // The type byte is only peeked at, since the decoders expect the PDU from its first byte. On
  // success m_dwExpectLen grows from 1 to the fixed length for this type. An unknown type has
  // fixed length 0 and gives -1.
  unsigned char type = 0;
  if (!m_pmbRecvBuf || CM_FAILED(m_pmbRecvBuf->Peek(&type, 1))) return -1;
  m_byType = type;
  const uint32_t fix = CCsPduBase::GetFixLength(type, m_bWithAck);
  if (fix == 0) {
    CM_WARNING_TRACE("CCsConn::GetPDUType, wrong pdu, pdu len = 0, m_byType=" << static_cast<unsigned>(type)
                                                                              << " this="
                                                                              << static_cast<const void*>(this));
    return -1;
  }
  m_dwExpectLen = fix;
  return 0;
}

// Puts the parser back to waiting for a type byte. Type 0 means not yet read and data length 0
// means header not yet decoded. OnReceive tests both, so the three values must change together.
void CCsConn::Reset4Recv() {
  m_dwExpectLen = 1;
  m_byType = 0;
  m_dwDataLen = 0;
}

// Ends the connection when the stream can no longer be split into PDUs, as the start of the next
// one is unknown. Callers return at once, because the buffer may be gone after OnDisconnect.
void CCsConn::InvalidPdu(uint32_t aRecvLen) {
  CM_ERROR_TRACE("CCsConn::OnReceive, Invalid PDU type, Drop it. m_byType="
                 << static_cast<unsigned>(m_byType) << ", peer addr=" << AddrText(m_pITransport, CM_OPT_TRANSPORT_PEER_ADDR)
                 << " len = " << aRecvLen << " this=" << static_cast<const void*>(this));
  CM_ERROR_TRACE("CCsConn::OnReceive, Invalid PDU type, get data len =" << aRecvLen << " all len = "
                                                                        << (m_pmbRecvBuf ? m_pmbRecvBuf->GetChainedLength() : 0)
                                                                        << " this=" << static_cast<const void*>(this));
  OnDisconnect(CS_REASON_INVALID_PDU, m_pITransport);
}

// Ends the connection over a PDU whose type was recognised but which this side does not accept in
// its role or status.
void CCsConn::ProtocolError() {
  CM_ERROR_TRACE("CCsConn::OnReceive(), Invalid PDU type, m_byType="
                 << static_cast<unsigned>(m_byType) << " m_wStatus=" << m_wStatus << " m_dwDataLen=" << m_dwDataLen
                 << " peer addr=" << AddrText(m_pITransport, CM_OPT_TRANSPORT_PEER_ADDR)
                 << " this=" << static_cast<const void*>(this));
  OnDisconnect(CM_ERROR_NOT_AVAILABLE, m_pITransport);
}

// Appends the bytes and takes out PDUs as long as m_dwExpectLen bytes are there. That target rises
// in steps within a PDU: a data PDU with a fixed part of 9 and 100 bytes of user data waits for 1,
// then 9, then 109 bytes. The state lives in members, so a PDU may arrive in any number of pieces.
void CCsConn::OnReceive(CCmMessageBlock& aData, ICmTransport* aTrptId, CCmTransportParameter* aPara) {
  m_tfLastRecv.reset();
  const uint32_t recvLen = aData.GetChainedLength();
  if (m_wStatus == STATUS_IDLE) {
    CM_WARNING_TRACE("CCsConn::OnReceive already disconnect, data len = " << recvLen
                                                                          << " this=" << static_cast<const void*>(this));
    return;
  }
  // Bytes from a transport other than the current one belong to a different stream and would break
  // the framing if they were appended.
  if (aTrptId != m_pITransport) {
    CM_ERROR_TRACE("CCsConn::OnReceive, src_ip1=" << AddrText(aTrptId, CM_OPT_TRANSPORT_LOCAL_ADDR) << " src_port1"
                                                  << AddrPort(aTrptId, CM_OPT_TRANSPORT_LOCAL_ADDR) << " dst_ip1="
                                                  << AddrText(aTrptId, CM_OPT_TRANSPORT_PEER_ADDR) << " dst_port1"
                                                  << AddrPort(aTrptId, CM_OPT_TRANSPORT_PEER_ADDR) << " src_ip2="
                                                  << AddrText(m_pITransport, CM_OPT_TRANSPORT_LOCAL_ADDR)
                                                  << " src_port2" << AddrPort(m_pITransport, CM_OPT_TRANSPORT_LOCAL_ADDR)
                                                  << " dst_ip2=" << AddrText(m_pITransport, CM_OPT_TRANSPORT_PEER_ADDR)
                                                  << " dst_port2" << AddrPort(m_pITransport, CM_OPT_TRANSPORT_PEER_ADDR)
                                                  << " this=" << static_cast<const void*>(this));
    CM_ERROR_TRACE(__FILE__ << ":" << __LINE__ << " Assert failed: FALSE");
    return;
  }
  CCmMessageBlock* dup = aData.DuplicateChained();
  if (!dup) return;
  if (m_pmbRecvBuf) {
    m_pmbRecvBuf->Append(dup);
  } else {
    m_pmbRecvBuf = dup;
  }

  while (m_pmbRecvBuf && m_pmbRecvBuf->GetChainedLength() >= m_dwExpectLen) {
    // A type read in an earlier call is still set here, so an incomplete PDU goes on where it
    // stopped.
    if (m_byType == 0) {
      if (GetPDUType() != 0 || m_byType == CS_PDU_TYPE_NONE) {
        InvalidPdu(recvLen);
        return;
      }
      if (m_pmbRecvBuf->GetChainedLength() < m_dwExpectLen) break;
    }
    // Worked out again and not taken from m_dwExpectLen, which may already hold the length of the
    // whole PDU from an earlier call.
    const uint32_t fix = CCsPduBase::GetFixLength(m_byType, m_bWithAck);
    const uint32_t before = m_pmbRecvBuf->GetChainedLength();
    uint32_t whole = fix;  // the PDU's bytes, known once its fixed part is in
    switch (m_byType) {
      case CS_PDU_TYPE_CONN_REQ:
      case CS_PDU_TYPE_CONN_RESP: {
        // Requests are valid only at the server and responses only at the client.
        const bool mine = m_byType == CS_PDU_TYPE_CONN_REQ ? m_byInstanceType == CS_INSTANCE_SERVER
                                                           : m_byInstanceType == CS_INSTANCE_CLIENT;
        if (!mine) {
          ProtocolError();
          return;
        }
        // A token after the fixed part: the hook runs once it is in too.
        unsigned char head[8] = {};
        m_pmbRecvBuf->Peek(head, sizeof(head));
        whole = CCsPduConnReqResp::LengthFromHead(head);
        // When the missing bytes have come in on a later call, m_dwExpectLen already equals the
        // whole length and the hook runs directly.
        if (m_dwExpectLen < whole) {
          m_dwExpectLen = whole;
          // The jump keeps type and expected length for the next call. A plain break would run
          // into Reset4Recv below and lose them.
          if (m_pmbRecvBuf->GetChainedLength() < m_dwExpectLen) goto need_more;
        }
        if (m_byType == CS_PDU_TYPE_CONN_REQ) {
          OnRecvConnReq();
        } else {
          OnRecvConnResp();
        }
        break;
      }
      case CS_PDU_TYPE_DISCONN:
        // Nothing behind a disconnect PDU is parsed.
        OnRecvDisconn();
        Reset4Recv();
        return;
      case CS_PDU_TYPE_KEEPALIVE:
        OnRecvKeepAlive();
        break;
      case CS_PDU_TYPE_DATA_START:
      case CS_PDU_TYPE_DATA: {
        // Data is accepted only after the handshake, and with the CRC flag on only once a key is
        // set.
        if (m_wStatus != STATUS_DATA_CAN_SEND || ((m_dwFlags & CS_PDU_FLAG_CRC) && !m_bKeyInited)) {
          ProtocolError();
          return;
        }
        // The first data PDU after the 30 seconds drops this flag for good. Sending uses the same
        // m_dwFlags, so the form of outgoing PDUs may change with it.
        if ((m_dwFlags & CS_PDU_FLAG_CRC_IF_SET) && m_tfUdpStart.overtime_sec(30)) {
          m_dwFlags &= ~CS_PDU_FLAG_CRC_IF_SET;
        }
        if (m_dwExpectLen == fix && m_dwDataLen == 0) {
          // The header is complete: learn the length, nothing consumed.
          unsigned char head[9] = {};
          // The length is decoded from a copy of the header, so the buffer still starts with the
          // header for the second decoding below. The array must be able to hold the fixed part of
          // both data types.
          m_pmbRecvBuf->Peek(head, fix);
          CCmMessageBlock headMb(fix, reinterpret_cast<const char*>(head), 0, fix);
          CCsPduData peek(m_bWithAck);
          if (CM_FAILED(peek.DecodeWithOutData(headMb, m_DecKey, m_dwFlags))) {
            InvalidPdu(recvLen);
            return;
          }
          // Added in 64 bits, because a huge length would wrap in 32 bits and pass the limit test:
          // 4294967290 + 9 would become 3.
          const uint64_t total = static_cast<uint64_t>(fix) + peek.GetDataLen();
          if (total > CS_PDU_MAX_DATA_LEN) {
            CM_ERROR_TRACE("CCsConn::OnReceive, the PDU is too large, length = "
                           << total << " this=" << static_cast<const void*>(this));
            InvalidPdu(recvLen);
            return;
          }
          if (total > 65536) {
            CM_WARNING_TRACE("CCsConn::OnReceive, the PDU is too large, length = "
                             << total << " this=" << static_cast<const void*>(this));
          }
          m_dwDataLen = peek.GetDataLen();
          m_dwExpectLen = static_cast<uint32_t>(total);
          if (m_pmbRecvBuf->GetChainedLength() < m_dwExpectLen) goto need_more;
        }
        {
          CCsPduData pdu(m_bWithAck);
          // This time the header is consumed, and the user data stands at the front of the buffer.
          pdu.DecodeWithOutData(*m_pmbRecvBuf, m_DecKey, m_dwFlags);
          if (m_bWithAck && m_dwMaxBuffLen) {
            DoACK(pdu.GetACK());
            // DoACK may have called the user's OnSend, and the user may have closed the connection
            // there, which can free the buffer.
            if (!m_pmbRecvBuf || m_wStatus != STATUS_DATA_CAN_SEND) return;
          }
          if (CM_FAILED(pdu.VerifyCRC(*m_pmbRecvBuf, m_DecKey, m_bKeyInited ? m_dwFlags : 0))) {
            CM_WARNING_TRACE("CCsConn::OnReceive, CRC verified failed"
                             << " this=" << static_cast<const void*>(this));
            InvalidPdu(recvLen);
            return;
          }
          // Saved now because Reset4Recv clears both members before the receive count is updated.
          const uint32_t pduLen = m_dwExpectLen;
          const uint8_t type = m_byType;
          if (m_pITransportSink && m_dwDataLen > 0) {
            CCmMessageBlock* data = m_pmbRecvBuf;
            // The user data is cut off from the bytes behind it and the parser is reset before the
            // callback. If the user resets the connection inside OnReceive, only the local pointer
            // still refers to this data, and it is destroyed here afterwards.
            m_pmbRecvBuf = data->Disjoint(m_dwDataLen);
            data = data->ReclaimGarbage();
            Reset4Recv();
            if (data) {
              m_pITransportSink->OnReceive(*data, this, aPara);
              data->DestroyChained();
            }
          } else {
            if (!m_pITransportSink) {
              CM_WARNING_TRACE("CCsConn::OnReceive, can't get the sink,discard data, len ="
                               << m_dwDataLen << " this=" << static_cast<const void*>(this));
            }
            // Without a sink the data is skipped but still counted below, so that the numbering
            // stays in step with the peer's.
            m_pmbRecvBuf->AdvanceChainedReadPtr(m_dwDataLen);
            Reset4Recv();
          }
          // The peer numbers afresh from a type-5 PDU; so does its count here,
          // or our acknowledgements would cover PDUs it never sent.
          m_dwRecvSeq = type == CS_PDU_TYPE_DATA_START ? pduLen : m_dwRecvSeq + pduLen;
          if (m_wStatus != STATUS_DATA_CAN_SEND) return;  // the user closed it
          // The count goes to the send buffer first, so that the keep-alive
          // below carries it.
          m_SendBuf.SetSeq4ACK(m_dwRecvSeq);
          // Acknowledges by keep-alive when 4096 or more bytes have come in since the last
          // acknowledgement mark, for instance at 5096 after a mark at 1000. The unsigned
          // difference stays right when the count wraps past zero.
          if (m_dwMaxBuffLen && m_dwCsType == CTYPE_PDU_RELIABLE && m_dwRecvSeq - m_dwLastACKSent >= 4096) {
            SendKeepAlive();
          }
          // The data case has consumed its bytes and reset the parser itself, so it bypasses the
          // catch-up below the switch.
          continue;
        }
      }
      default:
        ProtocolError();
        return;
    }
    // A hook that consumed less than its PDU would leave it to be read
    // again for ever: what is left of it is skipped.
    if (m_pmbRecvBuf) {
      const uint32_t after = m_pmbRecvBuf->GetChainedLength();
      // If the PDU has 8 bytes and the buffer went from 20 to 15, the hook took 5 and the other 3
      // are skipped.
      if (before - after < whole && after > 0) {
        m_pmbRecvBuf->AdvanceChainedReadPtr(whole - (before - after));
      }
    }
    Reset4Recv();
    if (m_wStatus == STATUS_IDLE) return;
  }
need_more:
  // The returned pointer must replace the old one, since blocks already read may be gone from the
  // front of the chain.
  if (m_pmbRecvBuf) m_pmbRecvBuf = m_pmbRecvBuf->ReclaimGarbage();
}

void CCsConn::OnRecvDisconn() {
  CCsPduDisconn pdu;
  if (m_pmbRecvBuf) pdu.Decode(*m_pmbRecvBuf, m_DecKey, m_dwFlags);
  CM_INFO_TRACE("CCsConn::OnRecvDisconn(), Normal disconnect, wReason = "
                << pdu.GetReason() << " m_pITransport = " << static_cast<const void*>(m_pITransport)
                << " status = " << m_wStatus << " this=" << static_cast<const void*>(this));
  // Recorded before OnDisconnect runs, so that code called from there can tell that the peer ended
  // the connection and finds m_Timer stopped.
  m_bRecvDisconn = 1;
  m_Timer.Cancel();
  OnDisconnect(pdu.GetReason(), m_pITransport);
}

void CCsConn::OnRecvKeepAlive() {
  if (!m_pmbRecvBuf) return;
  // Only reliable connections decode the keep-alive and use its acknowledgement; the others skip
  // its five bytes unread.
  if (m_dwCsType == CTYPE_PDU_RELIABLE) {
    CCsPduKeepAlive pdu;
    pdu.Decode(*m_pmbRecvBuf, m_DecKey, m_dwFlags);
    if (m_bWithAck && m_dwMaxBuffLen) DoACK(pdu.GetACK());
    return;
  }
  m_pmbRecvBuf->AdvanceChainedReadPtr(5);
}

void CCsConn::ACK2PeerIfPossiable(CCmMessageBlock& aData) {
  if (m_wStatus != STATUS_DATA_CAN_SEND) return;
  m_dwRecvSinceACK += aData.GetChainedLength();
  if (m_dwRecvSinceACK >= 10240) m_dwRecvSinceACK = m_dwRecvSeq % 10240;
}

// ------------------------------------------------------------------ options

CmResult CCsConn::SetOption(uint32_t aCommand, void* aArg) {
  // The first switch picks out the options kept here and makes sure they have an argument before
  // it is read. Unlisted commands go to the lower transport.
  switch (aCommand) {
    case CS_OPT_MAX_BUFF_LEN:
    case CS_OPT_KEEPALIVE_INTERVAL:
    case CS_OPT_STORED_VALUE:
    case CS_OPT_FLUSH_SIZE:
    case CS_OPT_FLUSH_INTERVAL:
    case CS_OPT_CRC:
    case CS_OPT_KEY:
      CM_ASSERTE_RETURN(aArg, CM_ERROR_INVALID_ARG);
      break;
    default:
      return m_pITransport ? m_pITransport->SetOption(aCommand, aArg) : CM_ERROR_NOT_AVAILABLE;
  }
  // The key option passes a CCmString, which must not be read as a number.
  const uint32_t value = aCommand == CS_OPT_KEY ? 0 : *static_cast<const uint32_t*>(aArg);
  switch (aCommand) {
    case CS_OPT_MAX_BUFF_LEN:
      m_dwMaxBuffLen = value;
      CM_INFO_TRACE("CCsConn::SetOption set max buff len = " << value << " this=" << static_cast<const void*>(this));
      // An unbuffered client also takes on the short form through this flag, and with it the limit
      // of 65535 bytes per message.
      if (value == 0 && m_byInstanceType == CS_INSTANCE_CLIENT) m_dwFlags |= CS_PDU_FLAG_CRC_IF_SET;
      m_SendBuf.SetMaxBufLen(value);
      return CM_OK;
    case CS_OPT_KEEPALIVE_INTERVAL:
      m_dwKeepAliveInterval = value;
      // In any other status the interval is only stored. A running connection gets its timer
      // rescheduled at once.
      if (m_wStatus == STATUS_DATA_CAN_SEND) m_Timer.Schedule(this, CCmTimeValue(static_cast<int32_t>(value), 0), 0);
      return CM_OK;
    case CS_OPT_STORED_VALUE:
      m_nOption135 = static_cast<int>(value);
      return CM_OK;
    case CS_OPT_FLUSH_SIZE:
      m_dwFlushSize = value;
      if (value == 0) {
        m_NegativeTimer.Cancel();
        m_bFlushMode = 0;
        return CM_OK;
      }
      // Batching can be turned on only for a connected, unbuffered connection that is not a
      // datagram one.
      CM_ASSERTE_RETURN(m_cBaseType != CTYPE_UDP, CM_ERROR_FAILURE);
      CM_ASSERTE_RETURN(m_pITransport, CM_ERROR_FAILURE);
      CM_ASSERTE_RETURN(m_wStatus == STATUS_DATA_CAN_SEND, CM_ERROR_FAILURE);
      CM_ASSERTE_RETURN(0 == m_dwMaxBuffLen, CM_ERROR_FAILURE);
      m_bFlushMode = 1;
      m_NegativeTimer.Schedule(this, CCmTimeValue(0, 10000), 0);
      return CM_OK;
    case CS_OPT_FLUSH_INTERVAL:
      m_dwFlushInterval = value;
      return CM_OK;
    case CS_OPT_CRC:
      // With the flag on and no key set, SendData refuses to send and incoming data ends the
      // connection, so CS_OPT_KEY is needed as well.
      if (value) {
        m_dwFlags |= CS_PDU_FLAG_CRC;
      } else {
        m_dwFlags &= ~CS_PDU_FLAG_CRC;
      }
      CM_INFO_TRACE("CCsConn::SetOption(), CRC flag = " << m_dwFlags << " this=" << static_cast<const void*>(this));
      return CM_OK;
    case CS_OPT_KEY: {
      const CCmString* text = static_cast<const CCmString*>(aArg);
      CM_INFO_TRACE("CCsConn::SetOption(), Key length = " << text->size() << " this=" << static_cast<const void*>(this));
      // Cleared first, so that a key text that is refused leaves no key in use instead of the old
      // one.
      m_EncKey.Clear();
      m_DecKey.Clear();
      m_bKeyInited = 0;
      const CmResult rv =
          m_EncKey.SetKeyText(reinterpret_cast<const unsigned char*>(text->data()), text->size());
      if (CM_FAILED(rv)) return CM_ERROR_INVALID_ARG;
      // Both directions work with the same key.
      m_DecKey = m_EncKey;
      m_bKeyInited = 1;
      return CM_OK;
    }
    default:
      return CM_ERROR_INVALID_ARG;
  }
}

CmResult CCsConn::GetOption(uint32_t aCommand, void* aArg) {
  CM_INFO_TRACE("CCsConn::GetOption(), aCommand = " << aCommand << " m_wStatus=" << m_wStatus << " transport = "
                                                    << static_cast<const void*>(m_pITransport)
                                                    << " this=" << static_cast<const void*>(this));
  // Only these three values are answered here. Flush, CRC and key settings are not, and a query
  // for them goes to the lower transport.
  switch (aCommand) {
    case CS_OPT_MAX_BUFF_LEN:
    case CS_OPT_KEEPALIVE_INTERVAL:
    case CS_OPT_STORED_VALUE: {
      CM_ASSERTE_RETURN(aArg, CM_ERROR_INVALID_ARG);
      uint32_t& out = *static_cast<uint32_t*>(aArg);
      out = aCommand == CS_OPT_MAX_BUFF_LEN        ? m_SendBuf.GetMaxBufLen()
            : aCommand == CS_OPT_KEEPALIVE_INTERVAL ? m_dwKeepAliveInterval
                                                    : static_cast<uint32_t>(m_nOption135);
      return CM_OK;
    }
    default:
      return m_pITransport ? m_pITransport->GetOption(aCommand, aArg) : CM_ERROR_NOT_AVAILABLE;
  }
}

// ------------------------------------------------------------------- state

void CCsConn::DiscardRecData() { Destroy(m_pmbRecData); }

void CCsConn::SetResumeToken(const unsigned char* aToken) {
  // The flag follows the outcome of the store, so a refused token also stops an earlier one from
  // being sent.
  m_bHasResumeToken = CsStoreResumeToken(m_ResumeToken, aToken) ? 1 : 0;
}

// Drops counts and unsent or unparsed data but keeps buffer limit, flags, keys and resume token.
// The channel returns to 0, so the next request leaves the token out until a channel is set again.
void CCsConn::Reset() {
  m_dwRecvSeq = 0;
  m_dwRecvSinceACK = 0;
  m_tfLastSend.reset();
  m_tfLastRecv.reset();
  DiscardRecData();
  Destroy(m_pmbFlushBatch);
  m_SendBuf.Reset();
  Destroy(m_pmbRecvBuf);
  Destroy(m_pmbConnReq);
  Reset4Recv();
  // Releases the transport and sets STATUS_IDLE, which OnReceive tests for after its hooks to stop
  // parsing.
  CConnBase::Reset();
}
