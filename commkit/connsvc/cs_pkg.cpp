/*
 * Runs PDU connections whose data PDUs carry no ACK field, over a datagram or a stream transport.
 * The shared base frames user data, keeps the unsent rest of one PDU, and sends keep-alives and
 * the closing PDU; a switch hands sending to the engine in CCsConn instead. The client sends
 * ConnReq and waits for ConnResp, the server answers, and the attached kind takes a ready
 * transport and skips the handshake. m_wStatus governs all of them: user data is accepted only in
 * STATUS_DATA_CAN_SEND. When a connection ends, its sink pointer is cleared, so the end is
 * reported to that sink at most once.
 */
#include "commkit/connsvc/cs_pkg.h"

#include <new>

#include "commkit/core/cm_message_block.h"
#include "commkit/core/kvotrace.h"
#include "commkit/transport/cm_transport_parameter.h"

namespace {

const void* P(const void* p) { return p; }

// Answers null instead of throwing, and the callers turn that into CM_ERROR_OUT_OF_MEMORY.
CCmMessageBlock* NewPkgBlock(uint32_t aSize) {
  return new (std::nothrow) CCmMessageBlock(aSize, nullptr, CCmMessageBlock::DUPLICATED);
}

// The kind stays 0 without a transport. As 0 lacks the CTYPE_UDP bit, such a connection is treated
// as a stream.
uint32_t TransportKind(ICmTransport* aTransport) {
  unsigned long kind = 0;
  if (aTransport) aTransport->GetOption(CM_OPT_TRANSPORT_KIND, &kind);
  return static_cast<uint32_t>(kind);
}

}  // namespace

// ----------------------------------------------------------------- CPkgConn

CPkgConn::CPkgConn(uint32_t aMaxBuffLen) : CCsConn(aMaxBuffLen) {
  m_dwCsType = CTYPE_PDU_PACKAGE;
  // Each side of the handshake compares the peer's ConnType byte with this value and gives up on a
  // mismatch.
  m_byConnType = 2;
}

CPkgConn::~CPkgConn() {
  // The timer goes first so that it cannot fire into an object being torn down.
  m_Timer.Cancel();
  DiscardPending();
  // The transport must not call back into a connection that is gone.
  if (m_pITransport) m_pITransport->Disconnect(CM_OK);
  CCsConn::Reset();
}

void CPkgConn::DiscardPending() {
  if (m_pmbPending) m_pmbPending->DestroyChained();
  m_pmbPending = nullptr;
}

void CPkgConn::Reset() {
  DiscardPending();
  CCsConn::Reset();
}

// CM_OK means that nothing is left to offer, which includes the case of no pending block. The
// block itself is not freed here; callers do that with DiscardPending after CM_OK.
CmResult CPkgConn::SendData_i() {
  if (!m_pmbPending || m_pmbPending->GetChainedLength() == 0) return CM_OK;
  if (!m_pITransport) return CM_ERROR_NOT_AVAILABLE;
  return m_pITransport->SendData(*m_pmbPending);
}

// Frames aData as one PDU. On a datagram transport the PDU goes out whole or stays with the
// caller. On a stream the connection takes over the bytes as soon as the PDU is built, and a rest
// that the transport leaves is kept in m_pmbPending.
CmResult CPkgConn::SendData(CCmMessageBlock& aData, CCmTransportParameter* aPara) {
  if (m_wStatus != STATUS_DATA_CAN_SEND) {
    CM_ERROR_TRACE("CPkgConn::SendData status = " << m_wStatus << " m_pITransport = " << P(m_pITransport)
                                                  << " sink = " << P(m_pITransportSink) << " this=" << P(this));
    return CM_ERROR_NOT_AVAILABLE;
  }
  CM_ASSERTE_RETURN(aData.GetChainedLength() > 0, CM_OK);
  if (m_bEngineSending) return CCsConn::SendData(aData, aPara);
  if (!m_pITransport) return CM_ERROR_NOT_AVAILABLE;
  const uint32_t len = aData.GetChainedLength();
  if (len > CS_PDU_MAX_DATA_LEN) return CM_ERROR_INVALID_ARG;  // the peer would refuse it
  m_tfLastSend.reset();

  // Built without an ACK field, so the header is 5 bytes; the object describes the header only and
  // never owns the user's data.
  CCsPduData pdu(0, 0, len, CS_PDU_TYPE_DATA);
  CCmMessageBlock* header = NewPkgBlock(pdu.GetFixLength());
  if (!header) return CM_ERROR_OUT_OF_MEMORY;

  if (m_cBaseType & CTYPE_UDP) {
    if (CM_FAILED(pdu.EncodeWithOutData(*header, m_EncKey, m_dwFlags))) {
      header->DestroyChained();
      return CM_ERROR_FAILURE;
    }
    // Only a duplicate is linked behind the header, so destroying the header chain leaves the
    // caller's chain alone.
    CCmMessageBlock* data = aData.DuplicateChained();
    if (!data) {
      header->DestroyChained();
      return CM_ERROR_OUT_OF_MEMORY;
    }
    header->Append(data);
    const CmResult rv = m_pITransport->SendData(*header, aPara);
    header->DestroyChained();
    // aData is advanced only on success. After any failure the caller still has the full data and
    // can offer the same PDU again.
    if (rv == CM_OK) aData.AdvanceChainedReadPtr(len);
    return rv;
  }

  // The rest of the previous PDU has to leave before a new header may follow, or the peer would
  // read that header as data. While a rest remains, its result is returned and aData is untouched,
  // so the caller can repeat the call later.
  const CmResult prev = SendData_i();
  if (prev != CM_OK) {
    header->DestroyChained();
    return prev;
  }
  if (CM_FAILED(pdu.EncodeWithOutData(*header, m_EncKey, m_dwFlags))) {
    header->DestroyChained();
    return CM_ERROR_FAILURE;
  }
  CCmMessageBlock* data = aData.DuplicateChained();
  if (!data) {
    header->DestroyChained();
    return CM_ERROR_OUT_OF_MEMORY;
  }
  header->Append(data);
  // After the CM_OK above the old block holds nothing unsent; it is freed here because the pointer
  // is about to be replaced.
  DiscardPending();
  m_pmbPending = header;
  // All of the user data counts as sent from here on, even if the transport takes only a part.
  // With 1000 bytes the pending PDU has 1005; if 600 are taken, 405 wait, the caller sees CM_OK
  // and must not send those bytes again.
  if (aPara) aPara->m_dwHaveSent = len;
  aData.AdvanceChainedReadPtr(len);
  const CmResult rv = SendData_i();
  if (rv == CM_OK) {
    DiscardPending();
    return CM_OK;
  }
  // A rest the transport did not take leaves at its OnSend; a broken
  // transport is the caller's to know.
  if (rv == CM_ERROR_PARTIAL_DATA) return CM_OK;
  return rv;
}

CmResult CPkgConn::SendDisconn(CmResult aReason) {
  if (m_bEngineSending) return CCsConn::SendDisconn(aReason);
  // Before the handshake is done, or after the close, no Disconn PDU goes out; Disconnect then
  // just closes the transport.
  if (m_wStatus != STATUS_DATA_CAN_SEND) return CM_ERROR_NOT_AVAILABLE;
  m_SendBuf.AddDisconnPDU(aReason);
  SendDataFromSendBuf();
  return CM_OK;
}

CmResult CPkgConn::SendDataFromSendBuf() {
  const CmResult rv = CCsConn::SendDataFromSendBuf();
  // The peer sends no acknowledgement that would free written PDUs, so they are cleared from the
  // buffer straight after the write.
  m_SendBuf.ClearAllSent();
  if (m_bNeedOnSend && m_pITransportSink) {
    // Reset before the callback, because the sink may send again inside OnSend and a new shortage
    // has to be able to set the flag anew. On a datagram transport the flag is cleared without a
    // callback.
    m_bNeedOnSend = 0;
    if (!(m_cBaseType & CTYPE_UDP)) m_pITransportSink->OnSend(this, nullptr);
  }
  return rv;
}

CmResult CPkgConn::SendKeepAlive() {
  if (!m_bNeedKeepAlive) return CM_OK;
  if (m_bEngineSending) return CCsConn::SendKeepAlive();
  // A keep-alive sent now would land in the middle of the half-written PDU and break the peer's
  // framing. Skipping it is no error.
  if (m_pmbPending && m_pmbPending->GetChainedLength() > 0) return CM_OK;
  CM_ASSERTE_RETURN(m_pITransport, CM_ERROR_FAILURE);
  CCsPduKeepAlive pdu(0);
  CCmMessageBlock mb(pdu.GetFixLength());
  pdu.Encode(mb, m_EncKey, m_dwFlags);
  const CmResult rv = m_pITransport->SendData(mb);
  if (rv != CM_OK) {
    CM_WARNING_TRACE("CPkgConn::SendKeepAlive, failed!"
                     << " this=" << P(this));
  }
  return rv;
}

// The order matters. The Disconn PDU needs both the transport and STATUS_DATA_CAN_SEND, so it goes
// out before the transport is closed and the status becomes idle. The sink is dropped without a
// callback: a user who closes the connection gets no OnDisconnect for it from here.
CmResult CPkgConn::Disconnect(CmResult aReason) {
  CM_INFO_TRACE("CPkgConn::Disconnect(), aReason = " << aReason << " m_wStatus=" << m_wStatus
                                                     << " m_pITransport = " << P(m_pITransport) << " this=" << P(this));
  m_Timer.Cancel();
  CmResult rv = CM_OK;
  if (m_pITransport) {
    SendDisconn(aReason);
    rv = m_pITransport->Disconnect(aReason);
  }
  CCsConn::Disconnect(aReason);
  SetCurrStatus(STATUS_IDLE);
  m_pITransportSink = nullptr;
  return rv;
}

void CPkgConn::OnSend(ICmTransport* aTrptId, CCmTransportParameter* aPara) {
  SetCurrStatus(STATUS_DATA_CAN_SEND);
  if (m_bEngineSending) {
    CCsConn::OnSend(aTrptId, aPara);
    return;
  }
  // A rest that is still not fully taken stays pending. The sink is called all the same; if it
  // sends, SendData offers that rest first and returns its result.
  if (SendData_i() == CM_OK) DiscardPending();
  if (m_pITransportSink) m_pITransportSink->OnSend(this, aPara);
}

CmResult CPkgConn::GetOption(uint32_t aCommand, void* aArg) {
  switch (aCommand) {
    case CM_OPT_TRANSPORT_KIND: {
      CM_ASSERTE_RETURN(aArg, CM_ERROR_INVALID_ARG);
      if (!m_pITransport) return CM_ERROR_NOT_AVAILABLE;
      // This option is passed as unsigned long, while the two below use uint32_t; on platforms
      // where the sizes differ, a caller with the wrong type gets memory overwritten or half
      // filled. The transport's own bits are kept and the package bits added.
      unsigned long kind = 0;
      const CmResult rv = m_pITransport->GetOption(CM_OPT_TRANSPORT_KIND, &kind);
      if (CM_FAILED(rv)) return rv;
      *static_cast<unsigned long*>(aArg) =
          kind | CTYPE_PDU_PACKAGE | (m_bNeedKeepAlive ? CTYPE_PDU_PACKAGE_KEEPALIVE : 0);
      return CM_OK;
    }
    case CS_OPT_NEED_KEEPALIVE:
    case CS_OPT_ENGINE_SENDING:
      CM_ASSERTE_RETURN(aArg, CM_ERROR_INVALID_ARG);
      *static_cast<uint32_t*>(aArg) =
          static_cast<uint32_t>(aCommand == CS_OPT_NEED_KEEPALIVE ? m_bNeedKeepAlive : m_bEngineSending);
      return CM_OK;
    default:
      return CCsConn::GetOption(aCommand, aArg);
  }
}

CmResult CPkgConn::SetOption(uint32_t aCommand, void* aArg) {
  switch (aCommand) {
    case CS_OPT_NEED_KEEPALIVE:
    case CS_OPT_ENGINE_SENDING:
    case CS_OPT_SILENCE_LIMIT: {
      CM_ASSERTE_RETURN(aArg, CM_ERROR_INVALID_ARG);
      const uint32_t value = *static_cast<const uint32_t*>(aArg);
      if (aCommand == CS_OPT_NEED_KEEPALIVE) {
        // Setting this starts no timer. The server looks at the value once, right after its
        // connect indication, so it has to be set by then for m_Timer to run.
        m_bNeedKeepAlive = static_cast<int>(value);
      } else if (aCommand == CS_OPT_ENGINE_SENDING) {
        m_bEngineSending = static_cast<int>(value);
      } else {
        m_dwSilenceLimit = value;
      }
      return CM_OK;
    }
    default:
      return CCsConn::SetOption(aCommand, aArg);
  }
}

// Called on each tick of m_Timer. Silence is judged first, so a connection given up sends no
// further keep-alive; otherwise one is sent when nothing was sent for the keep-alive interval.
void CPkgConn::CheckAlive(const char* aWho) {
  if (m_tfLastRecv.overtime_sec(m_dwSilenceLimit)) {
    CM_INFO_TRACE(aWho << "::OnTimer(), elapsed_sec = " << m_tfLastRecv.elapsed_sec() << " this=" << P(this));
    m_Timer.Cancel();
    SetCurrStatus(STATUS_IDLE);
    if (m_pITransport) m_pITransport->Disconnect(CS_REASON_TRANSPORT_GIVEN_UP);
    // The member is cleared before the call so that a nested event finds no sink and cannot report
    // the end twice. Nothing touches the object after the callback.
    ICmTransportSink* sink = m_pITransportSink;
    m_pITransportSink = nullptr;
    if (sink) sink->OnDisconnect(CS_REASON_TRANSPORT_GIVEN_UP, this);
    return;
  }
  if (m_tfLastSend.overtime_sec(m_dwKeepAliveInterval)) SendKeepAlive();
}

// ----------------------------------------------------------- CPkgConnClient

CPkgConnClient::CPkgConnClient() : CPkgConn(65536) {
  m_byInstanceType = CS_INSTANCE_CLIENT;
  // The first period bounds the wait for the ConnResp.
  m_Timer.Schedule(this, CCmTimeValue(60, 0), 0);
}

CPkgConnClient::~CPkgConnClient() { m_ResendTimer.Cancel(); }

// The connector's sink gets one outcome per connect. The flag is set before the callback so that
// an event arriving inside it, such as a transport disconnect, does not indicate a second time.
void CPkgConnClient::IndicateFailure(CmResult aReason) {
  if (m_bIndicated) return;
  m_bIndicated = 1;
  if (!m_pConnConnector) return;
  if (ICmAcceptorConnectorSink* sink = m_pConnConnector->GetConnectorSink()) {
    sink->OnConnectIndication(aReason, nullptr, m_pConnConnector->GetRequestId());
  }
}

// Has no effect once the handshake is done. The connector's sink is not told; the flag makes a
// transport or ConnResp that still arrives later be closed instead of used.
void CPkgConnClient::CancelHandShake() {
  if (m_bHandShakeDone) return;
  if (m_pITransport) m_pITransport->Disconnect(CM_OK);
  m_bHandShakeCancelled = 1;
  m_Timer.Cancel();
  m_ResendTimer.Cancel();
}

void CPkgConnClient::OnConnectIndication(CmResult aReason, ICmTransport* aTrpt, ICmAcceptorConnectorId* aRequestId) {
  if (m_bHandShakeCancelled) {
    CM_WARNING_TRACE("CPkgConnClient::OnConnectIndication(), aReason = " << aReason << " aTrpt = " << P(aTrpt)
                                                                         << "  aRequestId = " << P(aRequestId)
                                                                         << " connection has been cancelled."
                                                                         << " this=" << P(this));
    if (aTrpt) aTrpt->Disconnect(CM_OK);
    return;
  }
  SetTPTransport(aTrpt);
  CM_INFO_TRACE("CPkgConnClient::OnConnectIndication(), aReason = "
                << aReason << " aTrpt = " << P(aTrpt) << "  aRequestId = " << P(aRequestId)
                << " m_bHandShakeCancelled " << m_bHandShakeCancelled << " times = " << m_tfStart.elapsed_sec()
                << " this=" << P(this));
  if (aReason != CM_OK) {
    IndicateFailure(aReason);
    return;
  }
  m_cBaseType = TransportKind(m_pITransport);
  CM_INFO_TRACE("CPkgConnClient::OnConnectIndication() connection type = " << m_cBaseType << " this=" << P(this));
  SetCurrStatus(STATUS_HANDSHAKE);
  CM_ASSERTE_RETURN_VOID(m_pITransport);
  m_pITransport->OpenWithSink(this);
  // Datagrams can be lost, so only there is the ConnReq repeated. The interval is in milliseconds
  // and the second argument in microseconds, hence the factor of 1000.
  if (m_cBaseType & CTYPE_UDP) m_ResendTimer.Schedule(this, CCmTimeValue(0, m_dwResendInterval * 1000), 1);
  SendConnReq();
}

void CPkgConnClient::OnRecvConnResp() {
  if (m_bHandShakeCancelled) {
    CM_WARNING_TRACE("CPkgConnClient::OnRecvConnResp(), connection has been cancelled."
                     << " this=" << P(this));
    m_Timer.Cancel();
    if (m_pITransport) m_pITransport->Disconnect(CM_OK);
    return;
  }
  if (m_bRespReceived) {
    CM_INFO_TRACE("CPkgConnClient::OnRecvConnResp(), Already received RESP PDU"
                  << " this=" << P(this));
    // Repeated ConnReqs can bring several answers. The engine leaves the PDU at the front of the
    // receive block, so even an ignored one has to be consumed, or it would be read again.
    m_pmbRecvBuf->AdvanceChainedReadPtr(8);
    return;
  }
  m_bRespReceived = 1;
  m_Timer.Cancel();
  m_ResendTimer.Cancel();
  m_dwResendInterval = 50;
  CCsPduConnReqResp pdu;
  pdu.Decode(*m_pmbRecvBuf, m_DecKey, m_dwFlags);
  if (pdu.GetConnType() != m_byConnType) {
    CM_ERROR_TRACE("CPkgConnClient::OnRecvConnResp(), Wrong connection type"
                   << " this=" << P(this));
    // The status is still STATUS_HANDSHAKE, so this closes the transport without sending a Disconn
    // PDU.
    Disconnect(20013);
    IndicateFailure(20013);
    SetCurrStatus(STATUS_IDLE);
    return;
  }
  CM_INFO_TRACE("CPkgConnClient::OnRecvConnResp(), wChannel = " << pdu.GetConTag() << " times = "
                                                                << m_tfStart.elapsed_sec() << " Needkeepalive = "
                                                                << m_bNeedKeepAlive << " this=" << P(this));
  m_wChannel = pdu.GetConTag();
  // Status, flags and timer are settled before the indication below. The sink can therefore send
  // from inside it, and if it disconnects there, the timer it cancels is not started again
  // afterwards.
  SetCurrStatus(STATUS_DATA_CAN_SEND);
  m_bIndicated = 1;
  m_bHandShakeDone = 1;
  if (m_pmbConnReq) m_pmbConnReq->DestroyChained();
  m_pmbConnReq = nullptr;
  m_Timer.Schedule(this, CCmTimeValue(static_cast<int32_t>(m_dwKeepAliveInterval), 0), 0);
  if (m_pConnConnector) {
    if (ICmAcceptorConnectorSink* sink = m_pConnConnector->GetConnectorSink()) {
      sink->OnConnectIndication(CM_OK, this, m_pConnConnector->GetRequestId());
    }
  }
}

// m_Timer has two roles, told apart by the status. Until the ConnResp it is the 60-second limit,
// which also covers the time the transport needs to connect; afterwards it ticks at the keep-alive
// interval.
void CPkgConnClient::OnTimer(CCmTimerWrapperID* aId) {
  if (aId == &m_NegativeTimer) {
    CCsConn::OnTimer(aId);
    return;
  }
  if (aId == &m_ResendTimer) {
    // The wait doubles with each repeat: from 50 ms on, 100, 200, 400 and so on until the ConnResp
    // or the 60-second limit. The split keeps the microseconds below one second: 1600 ms becomes 1
    // s and 600000 us.
    m_dwResendInterval *= 2;
    m_ResendTimer.Schedule(this, CCmTimeValue(static_cast<int32_t>(m_dwResendInterval / 1000),
                                              static_cast<int32_t>(m_dwResendInterval % 1000) * 1000),
                           1);
    SendConnReq();
    return;
  }
  if (m_wStatus == STATUS_IDLE || m_wStatus == STATUS_HANDSHAKE) {
    CM_INFO_TRACE("CPkgConnClient::OnTimer(), haven't recv ConnResp PDU. m_cBaseType="
                  << m_cBaseType << " m_wStatus=" << m_wStatus << " this=" << P(this));
    if (m_pmbConnReq) m_pmbConnReq->DestroyChained();
    m_pmbConnReq = nullptr;
    m_Timer.Cancel();
    m_ResendTimer.Cancel();
    m_dwResendInterval = 50;
    if (m_pITransport) m_pITransport->Disconnect(20006);
    SetCurrStatus(STATUS_IDLE);
    IndicateFailure(20006);
    return;
  }
  if (m_wStatus == STATUS_DATA_CAN_SEND && m_bNeedKeepAlive) CheckAlive("CPkgConnClient");
}

// Who hears of the loss depends on m_bIndicated: before the hand-over the connector's sink gets a
// failed connect, afterwards the transport sink gets the reason. An idle connection reports
// nothing, as its end is already known.
void CPkgConnClient::OnDisconnect(CmResult aReason, ICmTransport* aTrptId) {
  CM_INFO_TRACE("CPkgConnClient::OnDisconnect(), aReason=" << aReason << " aTrptId = " << P(aTrptId)
                                                           << " m_pITransport = " << P(m_pITransport)
                                                           << " sink = " << P(m_pITransportSink) << " this=" << P(this));
  m_Timer.Cancel();
  m_ResendTimer.Cancel();
  if (m_pITransport) m_pITransport->Disconnect(CS_REASON_TRANSPORT_GIVEN_UP);
  if (!m_bIndicated) {
    // The transport's own reason is not passed on before the hand-over.
    IndicateFailure(CS_REASON_TRANSPORT_GIVEN_UP);
  } else if (m_pITransportSink && m_wStatus != STATUS_IDLE) {
    ICmTransportSink* sink = m_pITransportSink;
    m_pITransportSink = nullptr;
    SetCurrStatus(STATUS_IDLE);
    sink->OnDisconnect(aReason, this);
  }
  SetCurrStatus(STATUS_IDLE);
  m_pITransportSink = nullptr;
}

void CPkgConnClient::OnRecvDisconn() {
  CCsPduDisconn pdu;
  pdu.Decode(*m_pmbRecvBuf, m_DecKey, m_dwFlags);
  CM_INFO_TRACE("CPkgConnClient::OnRecvDisconn(), Normal disconnect, wReason = "
                << pdu.GetReason() << " m_pITransport = " << P(m_pITransport) << " sink = " << P(m_pITransportSink)
                << " this=" << P(this));
  m_bRecvDisconn = 1;
  m_Timer.Cancel();
  m_ResendTimer.Cancel();
  // Going idle before the transport is closed keeps SendDisconn from answering the peer's Disconn
  // with one of our own, and keeps OnDisconnect from reporting the same end again.
  SetCurrStatus(STATUS_IDLE);
  if (m_pITransport) m_pITransport->Disconnect(CM_OK);
  if (!m_bIndicated) {
    // Refused during the handshake: the connect failed.
    IndicateFailure(CS_REASON_TRANSPORT_GIVEN_UP);
    return;
  }
  ICmTransportSink* sink = m_pITransportSink;
  m_pITransportSink = nullptr;
  if (sink) sink->OnDisconnect(pdu.GetReason(), this);
}

// ----------------------------------------------------------- CPkgConnServer

CPkgConnServer::CPkgConnServer() : CPkgConn(65536) { m_byInstanceType = CS_INSTANCE_SERVER; }

CPkgConnServer::~CPkgConnServer() {
  if (m_pITransport) m_pITransport->Disconnect(CM_OK);
  m_Timer.Cancel();
  m_ReleaseTimer.Cancel();
  Reset();
}

// The new acceptor is referenced before the old one is released, and the member is switched in
// between, so m_pConnAcceptor never points to an object whose reference was already given up.
void CPkgConnServer::SetConnAcceptor(CCsAcceptorAdapter* aAcceptor) {
  if (aAcceptor == m_pConnAcceptor) return;
  if (aAcceptor) aAcceptor->AddReference();
  CCsAcceptorAdapter* old = m_pConnAcceptor;
  m_pConnAcceptor = aAcceptor;
  if (old) old->ReleaseReference();
}

void CPkgConnServer::Reset() {
  SetConnAcceptor(nullptr);
  CPkgConn::Reset();
}

void CPkgConnServer::OnConnectIndication(CmResult aReason, ICmTransport* aTrpt, ICmAcceptorConnectorId* aRequestId) {
  CM_INFO_TRACE("CPkgConnServer::OnConnectIndication aReason = " << aReason << " aTrpt = " << P(aTrpt)
                                                                 << " request = " << P(aRequestId) << " this=" << P(this));
  // Gives the peer 60 seconds to send its ConnReq; OnRecvConnReq cancels the timer.
  m_ReleaseTimer.Schedule(this, CCmTimeValue(60, 0), 1);
  SetTPTransport(aTrpt);
  if (m_pITransport) m_pITransport->OpenWithSink(this);
  SetCurrStatus(STATUS_HANDSHAKE);
  m_cBaseType = TransportKind(m_pITransport);
}

void CPkgConnServer::OnRecvConnReq() {
  // The calls below may drop the last other reference.
  AddReference();
  m_ReleaseTimer.Cancel();
  CCsPduConnReqResp pdu;
  pdu.Decode(*m_pmbRecvBuf, m_DecKey, m_dwFlags);
  if (pdu.GetConnType() != m_byConnType) {
    CM_INFO_TRACE("CPkgConnServer::OnRecvConnReq(), Wrong Connection type=" << static_cast<unsigned>(pdu.GetConnType())
                                                                             << ",m_byConnType=" << static_cast<unsigned>(m_byConnType)
                                                                             << ", m_wStatus=" << m_wStatus
                                                                             << " this=" << P(this));
    // In the handshake state Disconnect sends no Disconn PDU, so this ConnResp is the peer's only
    // answer before the transport closes.
    SendConnResp();
    Disconnect(CM_ERROR_NOT_AVAILABLE);
  } else if (m_wStatus == STATUS_HANDSHAKE) {
    CM_INFO_TRACE("CPkgConnServer::OnRecvConnReq(), New connection coming byConnType="
                  << static_cast<unsigned>(pdu.GetConnType()) << " m_cBaseType=" << m_cBaseType << " times = "
                  << m_tfStart.elapsed_sec() << " Needkeepalive = " << m_bNeedKeepAlive << " this=" << P(this));
    if (m_pConnAcceptor) {
      if (ICmAcceptorConnectorSink* sink = m_pConnAcceptor->GetAcceptorSink()) {
        // The upper layer is told before the ConnResp leaves, so it can set its sink before the
        // client may send data, or refuse by calling Disconnect. It cannot send yet: SendData is
        // refused until the status changes below.
        sink->OnConnectIndication(CM_OK, this, m_pConnAcceptor->GetRequestId());
      }
    }
    m_bIndicated = 1;
    // Unless the upper layer closed it inside the indication.
    if (m_wStatus == STATUS_HANDSHAKE) {
      SendConnResp();
      SetCurrStatus(STATUS_DATA_CAN_SEND);
    }
    if (m_bNeedKeepAlive && m_wStatus == STATUS_DATA_CAN_SEND) {
      m_Timer.Schedule(this, CCmTimeValue(static_cast<int32_t>(m_dwKeepAliveInterval), 0), 0);
    }
  } else if (m_wStatus == STATUS_DATA_CAN_SEND) {
    // A repeated ConnReq means that the first answer may have been lost. It is answered again,
    // without a second indication to the acceptor's sink.
    SendConnResp();
  } else {
    CM_ERROR_TRACE("CPkgConnServer::OnRecvConnReq, WRONG status, m_wStatus=" << m_wStatus << " this=" << P(this));
  }
  ReleaseReference();
}

void CPkgConnServer::OnTimer(CCmTimerWrapperID* aId) {
  if (aId == &m_NegativeTimer) {
    CCsConn::OnTimer(aId);
    return;
  }
  if (aId == &m_ReleaseTimer) {
    CM_INFO_TRACE("CPkgConnServer::OnTimer, m_ReleaseTimer, ref=" << GetReference() << " m_wStatus=" << m_wStatus
                                                                  << " this=" << P(this));
    // No ConnReq came within the 60 seconds. Releasing the reference may delete this object, so
    // the method returns without touching a member.
    AddReference();
    SetCurrStatus(STATUS_IDLE);
    ReleaseReference();
    return;
  }
  if (m_wStatus == STATUS_DATA_CAN_SEND) CheckAlive("CPkgConnServer");
}

void CPkgConnServer::OnDisconnect(CmResult aReason, ICmTransport* aTrptId) {
  CM_INFO_TRACE("CPkgConnServer::OnDisconnect(), aReason = " << aReason << ", aTrptId = " << P(aTrptId)
                                                             << " m_pITransport = " << P(m_pITransport)
                                                             << " m_wStatus=" << m_wStatus << " latest rcv elapsed = "
                                                             << m_tfLastRecv.elapsed_sec() << " this=" << P(this));
  AddReference();
  m_Timer.Cancel();
  if (m_pITransport) m_pITransport->Disconnect(CS_REASON_TRANSPORT_GIVEN_UP);
  // The sink is chosen while the old status is still known. Only an established connection reports
  // its end; one lost in the handshake, or already closed by the user, does not.
  ICmTransportSink* sink = m_wStatus == STATUS_DATA_CAN_SEND ? m_pITransportSink : nullptr;
  SetCurrStatus(STATUS_IDLE);
  m_pITransportSink = nullptr;
  if (sink) sink->OnDisconnect(aReason, this);
  ReleaseReference();
}

// ----------------------------------------------------------- CPkgConnAttach

CPkgConnAttach::CPkgConnAttach(ICmTransport* aTransport, int aNeedKeepAlive) : CPkgConn(65536) {
  // Without a transport the connection never reaches STATUS_DATA_CAN_SEND here, so its SendData is
  // refused by the status check.
  if (!aTransport) return;
  SetTPTransport(aTransport);
  m_pITransport->OpenWithSink(this);
  m_cBaseType = TransportKind(m_pITransport);
  m_bNeedKeepAlive = aNeedKeepAlive;
  if (m_bNeedKeepAlive) m_Timer.Schedule(this, CCmTimeValue(static_cast<int32_t>(m_dwKeepAliveInterval), 0), 0);
  // The transport is handed over ready for use, so no ConnReq or ConnResp is exchanged and user
  // data is accepted from the start.
  SetCurrStatus(STATUS_DATA_CAN_SEND);
}

CPkgConnAttach::~CPkgConnAttach() = default;

void CPkgConnAttach::OnConnectIndication(CmResult, ICmTransport*, ICmAcceptorConnectorId*) {
  CM_ERROR_TRACE("CPkgConnAttach::OnConnectIndication, should never goes here!"
                 << " this=" << P(this));
}

void CPkgConnAttach::OnDisconnect(CmResult aReason, ICmTransport* aTrptId) {
  CM_INFO_TRACE("CPkgConnAttach::OnDisconnect(), None Reconnection Disconnect, aReason=" << aReason << " tran = "
                                                                                        << P(aTrptId) << " this=" << P(this));
  m_Timer.Cancel();
  if (m_pITransport) m_pITransport->Disconnect(CS_REASON_TRANSPORT_GIVEN_UP);
  // Disconnect has already made the status idle when the user closed the connection, so a late
  // transport event is not reported then.
  ICmTransportSink* sink = m_wStatus != STATUS_IDLE ? m_pITransportSink : nullptr;
  SetCurrStatus(STATUS_IDLE);
  m_pITransportSink = nullptr;
  if (sink) sink->OnDisconnect(aReason, this);
}

void CPkgConnAttach::OnTimer(CCmTimerWrapperID* aId) {
  if (aId == &m_NegativeTimer) {
    CCsConn::OnTimer(aId);
    return;
  }
  // The constructor starts m_Timer only when keep-alives are wanted. If the option is switched off
  // later, the ticks do nothing and silence no longer ends the connection.
  if (!m_bNeedKeepAlive) return;
  if (m_tfLastSend.overtime_sec(m_dwKeepAliveInterval)) SendKeepAlive();
  // Fixed here: the silence limit of option 140 is not the attached
  // connection's.
  if (m_tfLastRecv.overtime_sec(120)) {
    m_Timer.Cancel();
    SetCurrStatus(STATUS_IDLE);
    if (m_pITransport) m_pITransport->Disconnect(CS_REASON_TRANSPORT_GIVEN_UP);
    ICmTransportSink* sink = m_pITransportSink;
    m_pITransportSink = nullptr;
    if (sink) sink->OnDisconnect(CS_REASON_TRANSPORT_GIVEN_UP, this);
  }
}
