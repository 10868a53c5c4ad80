/*
 * Keeps a session alive across broken transports, for the client and the server side. The client
 * connects, sends a connection request and reports the connection once the response arrives; after
 * a loss it opens a new transport and asks for its old channel. The server gives a new session a
 * channel number and a token. When a request names an existing channel, the new server object
 * checks it and hands its transport to the old object, which the upper layer still holds. The
 * current and previous status together tell a first handshake from a resumed one. A shared keeper
 * timer drives the servers' periodic checks and exists while servers are registered.
 */
#include "commkit/connsvc/cs_rlb_tcp.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <atomic>
#include <mutex>
#include <new>

#include "commkit/core/cm_message_block.h"
#include "commkit/core/kvotrace.h"
#include "commkit/transport/cm_inet_addr.h"
#include "commkit/transport/cm_transport_parameter.h"
#include "platform/no_destructor.h"

namespace {

const void* TracePtr(const void* p) { return p; }

// The result is 0 for a null transport and also when the transport leaves the option unset;
// without the CTYPE_UDP bit the callers then take the stream path.
uint32_t RlbTransportKind(ICmTransport* aTransport) {
  unsigned long kind = 0;
  if (aTransport) aTransport->GetOption(CM_OPT_TRANSPORT_KIND, &kind);
  return static_cast<uint32_t>(kind);
}

// An empty string stands for a missing transport as well as for a peer address that can't be read.
std::string PeerIp(ICmTransport* aTransport) {
  CCmInetAddr addr;
  if (!aTransport || CM_FAILED(aTransport->GetOption(CM_OPT_TRANSPORT_PEER_ADDR, &addr))) return std::string();
  return addr.GetIpDisplayName();
}

// Takes the pointer by reference and nulls it, so a second call on the same field does nothing.
void DestroyRlbBlock(CCmMessageBlock*& aMb) {
  if (aMb) aMb->DestroyChained();
  aMb = nullptr;
}

CCmTimeValue Seconds(uint32_t aSeconds) { return CCmTimeValue(static_cast<int32_t>(aSeconds), 0); }
// The second argument counts microseconds: 1250 ms becomes 1 s and 250 * 1000 = 250000 us.
CCmTimeValue Millis(uint32_t aMs) {
  return CCmTimeValue(static_cast<int32_t>(aMs / 1000), static_cast<int32_t>(aMs % 1000) * 1000);
}

// Flags of a reliable connection over UDP: short form, check fields only
// where set.
constexpr uint32_t kUdpFlags = CS_PDU_FLAG_SHORT_FORM | CS_PDU_FLAG_CRC_IF_SET;

}  // namespace

// -------------------------------------------------------- CRlbConnTCPClient

CRlbConnTCPClient::CRlbConnTCPClient(uint32_t aMaxBuffLen) : CCsConn(aMaxBuffLen) {
  m_dwCsType = CTYPE_PDU_RELIABLE;
  m_byConnType = 1;
  m_byInstanceType = CS_INSTANCE_CLIENT;
  // A buffer size of 0 means no acknowledgements. The resume code tests m_dwMaxBuffLen for the
  // same purpose before it resends anything.
  m_bWithAck = aMaxBuffLen != 0;
  CM_INFO_TRACE("CRlbConnTCPClient::CRlbConnTCPClient"
                << " this=" << TracePtr(this));
}

// Timers go first and the transport second, so that neither can call into the object while its
// state is torn down.
CRlbConnTCPClient::~CRlbConnTCPClient() {
  CM_INFO_TRACE("CRlbConnTCPClient::~CRlbConnTCPClient()"
                << " this=" << TracePtr(this));
  m_ReconnectTimer.Cancel();
  m_DropWindowTimer.Cancel();
  m_CloseTimer.Cancel();
  // The transport must not call back into a connection that is gone.
  if (m_pITransport) m_pITransport->Disconnect(CM_OK);
  Reset();
  // Gives back the reference that SetConnConnector took on the adapter.
  SetConnConnector(nullptr);
}

// The new adapter is referenced and stored before the old one is released, so the field is already
// valid if the release has side effects. Passing nullptr just drops the held reference.
void CRlbConnTCPClient::SetConnConnector(CCsConnectorAdapter* aConnector) {
  if (aConnector == m_pConnConnector) return;
  if (aConnector) aConnector->AddReference();
  CCsConnectorAdapter* old = m_pConnConnector;
  m_pConnConnector = aConnector;
  if (old) old->ReleaseReference();
}

// Used while the upper layer has not yet been given this connection: it then waits for
// OnConnectIndication, not OnDisconnect, and gets the failure with a null transport.
void CRlbConnTCPClient::TellFailedConnect(CmResult aReason) {
  if (!m_pConnConnector) return;
  if (ICmAcceptorConnectorSink* sink = m_pConnConnector->GetConnectorSink()) {
    sink->OnConnectIndication(aReason, nullptr, m_pConnConnector->GetRequestId());
  }
}

// The upper layer hears of the loss once: the sink is forgotten.
void CRlbConnTCPClient::TellLoss(CmResult aReason) {
  // The field is cleared before the call, so an upper layer that closes the connection from inside
  // OnDisconnect can't be told a second time.
  ICmTransportSink* sink = m_pITransportSink;
  m_pITransportSink = nullptr;
  if (sink) sink->OnDisconnect(aReason, this);
}

// Once the pointer is cleared, a late OnDisconnect that names this transport no longer matches
// m_pITransport and is ignored.
void CRlbConnTCPClient::ReleaseTransport(CmResult aReason) {
  if (!m_pITransport) return;
  m_pITransport->Disconnect(aReason);
  SetTPTransport(nullptr);
}

// Has no effect after the connection was indicated; from then on Disconnect is the way to close
// it. The flag stays set for results still on their way: OnConnectIndication and OnRecvConnResp
// test it and close the transport instead of going on.
void CRlbConnTCPClient::CancelHandShake() {
  if (m_bIndicated) return;
  ReleaseTransport(CM_OK);
  m_bHandShakeCancelled = 1;
  m_Timer.Cancel();
  m_ResendTimer.Cancel();
  m_ReconnectTimer.Cancel();
}

// Without a transport, as between two connection attempts, the kind comes from m_cBaseType, the
// kind of the last successful connect. If the transport can't answer, the base class does.
CmResult CRlbConnTCPClient::GetOption(uint32_t aCommand, void* aArg) {
  if (aCommand != CM_OPT_TRANSPORT_KIND) return CCsConn::GetOption(aCommand, aArg);
  CM_ASSERTE_RETURN(aArg, CM_ERROR_INVALID_ARG);
  if (!m_pITransport) {
    *static_cast<unsigned long*>(aArg) = m_cBaseType | CTYPE_PDU_RELIABLE;
    return CM_OK;
  }
  unsigned long kind = 0;
  if (CM_FAILED(m_pITransport->GetOption(CM_OPT_TRANSPORT_KIND, &kind))) return CCsConn::GetOption(aCommand, aArg);
  *static_cast<unsigned long*>(aArg) = kind | CTYPE_PDU_RELIABLE;
  return CM_OK;
}

// Takes the result of the first connect and of every reconnect alike. Success leads to the
// handshake status and a connection request. Failure depends on the history: an indicated
// connection tries again, one already stopped goes idle silently, and one not yet indicated
// reports a failed connect.
void CRlbConnTCPClient::OnConnectIndication(CmResult aReason, ICmTransport* aTrpt, ICmAcceptorConnectorId*) {
  m_bRespReceived = 0;
  m_ResendTimer.Cancel();
  if (m_bHandShakeCancelled) {
    CM_INFO_TRACE("CRlbConnTCPClient::OnConnectIndication(), connection has been cancelled."
                  << " this=" << TracePtr(this));
    // The upper layer no longer wants this connection, so the fresh transport is closed here
    // without being stored.
    if (aTrpt) aTrpt->Disconnect(CM_OK);
    return;
  }
  CM_INFO_TRACE("CRlbConnTCPClient::OnConnectIndication(), m_pITransport = "
                << TracePtr(m_pITransport) << " aTrpt = " << TracePtr(aTrpt) << " aReason = " << aReason
                << " used = " << m_tfStart.elapsed_mills() << ", channelID = " << m_wChannel << " this=" << TracePtr(this));
  m_tfStart.reset();
  SetTPTransport(aTrpt);

  if (aReason != CM_OK) {
    if (m_bIndicated) {
      // The limit counts from the last received data, not from the first failed attempt. It lies
      // above the 120 s for which the server keeps a lost session, so by then there is normally
      // nothing left to resume.
      if (!m_tfLastRecv.overtime_sec(130)) {
        m_ReconnectTimer.Cancel();
        const CmResult rv = m_ReconnectTimer.Schedule(this, Seconds(5), 1);
        if (CM_FAILED(rv)) {
          CM_ERROR_TRACE("Schedule timer failed! rv " << rv << " this=" << TracePtr(this));
          OnDisconnect(aReason, nullptr);
        }
      } else {
        CM_INFO_TRACE("CRlbConnTCPClient::OnConnectIndication(), Max time Reconnection timeout, times = "
                      << m_tfLastRecv.elapsed_sec() << " now status = " << m_wStatus << " this=" << TracePtr(this));
        TellLoss(aReason);
        SetCurrStatus(STATUS_IDLE);
      }
    } else if (m_bStopFlag) {
      SetCurrStatus(STATUS_IDLE);
      m_ReconnectTimer.Cancel();
      CM_INFO_TRACE("CRlbConnTCPClient::OnConnectIndication() the connection already disconnect by upper layer"
                    << " this=" << TracePtr(this));
    } else {
      CM_INFO_TRACE("CRlbConnTCPClient::OnConnectIndication() connect failed"
                    << " this=" << TracePtr(this));
      TellFailedConnect(aReason);
      SetCurrStatus(STATUS_IDLE);
    }
    // The pointer is tested again because the upper layer may have called Disconnect from inside
    // the report above, which clears it.
    if (m_pConnConnector) m_pConnConnector->CancelConnect(CM_OK);
    return;
  }

  m_cBaseType = RlbTransportKind(m_pITransport);
  CM_INFO_TRACE("CRlbConnTCPClient::OnConnectIndication() connection type = " << m_cBaseType << " this=" << TracePtr(this));
  if (m_cBaseType & CTYPE_UDP) {
    // Over UDP the send buffer is switched off. Later tests of m_dwMaxBuffLen then skip the resend
    // after a resume and the wait for unsent data in Disconnect.
    m_dwMaxBuffLen = 0;
    m_SendBuf.SetMaxBufLen(0);
    m_dwFlags |= kUdpFlags;
    m_tfUdpStart.reset();
  }
  // Set before the transport gets its sink, so that a callback from then on finds the handshake
  // status.
  SetCurrStatus(STATUS_HANDSHAKE);
  CM_ASSERTE_RETURN_VOID(m_pITransport);
  m_pITransport->OpenWithSink(this);
  // Limits the handshake to 60 s. Reconnect clears the flag, so a new attempt gets a limit of its
  // own.
  if (!m_bTimerArmed) {
    m_Timer.Schedule(this, Seconds(60), 0);
    m_bTimerArmed = 1;
  }
  // A datagram can get lost, so over UDP the request is repeated until the response comes; a
  // stream transport needs no such repeat.
  if (m_cBaseType & CTYPE_UDP) m_ResendTimer.Schedule(this, Millis(m_dwResendInterval), 1);
  SendConnReq();
}

// Stops the handshake timers, then acts on the response: a wrong connection type closes the
// connection, a first handshake is indicated to the upper layer, and a resumed one continues the
// old stream. Any other state is left as it is apart from the keep-alive timer.
void CRlbConnTCPClient::OnRecvConnResp() {
  m_bRespReceived = 1;
  m_Timer.Cancel();
  m_ResendTimer.Cancel();
  m_ReconnectTimer.Cancel();
  // The next handshake starts again with short resend gaps rather than with the interval this one
  // had grown to.
  m_dwResendInterval = 50;
  if (m_bHandShakeCancelled) {
    CM_INFO_TRACE("CRlbConnTCPClient::OnRecvConnResp(), connection has been cancelled."
                  << " this=" << TracePtr(this));
    ReleaseTransport(CM_OK);
    return;
  }
  CCsPduConnReqResp pdu;
  pdu.Decode(*m_pmbRecvBuf, m_DecKey, m_dwFlags);
  if (pdu.GetConnType() != m_byConnType) {
    CM_INFO_TRACE("CRlbConnTCPClient::OnRecvConnResp(), Wrong connection type self type = "
                  << static_cast<unsigned>(m_byConnType) << " Response type = "
                  << static_cast<unsigned>(pdu.GetConnType()) << " this=" << TracePtr(this));
    // Disconnect clears the sink, the adapter and m_bIndicated, yet the report below needs all
    // three. They are saved first, and the extra reference keeps the adapter alive until the
    // report is done.
    ICmTransportSink* sink = m_pITransportSink;
    CCsConnectorAdapter* adapter = m_pConnConnector;
    if (adapter) adapter->AddReference();
    const int indicated = m_bIndicated;
    Disconnect(CS_REASON_WRONG_CONN_TYPE);
    if (indicated) {
      CM_INFO_TRACE("CRlbConnTCPClient::OnRecvConnResp(), OnDisconnect() to upper layer"
                    << " times = " << m_tfStart.elapsed_sec() << " this=" << TracePtr(this));
      if (sink) sink->OnDisconnect(CS_REASON_WRONG_CONN_TYPE, this);
    } else {
      CM_INFO_TRACE("CRlbConnTCPClient::OnRecvConnResp(), OnConnectIndication() to upper layer"
                    << " this=" << TracePtr(this));
      if (adapter && adapter->GetConnectorSink()) {
        adapter->GetConnectorSink()->OnConnectIndication(CS_REASON_WRONG_CONN_TYPE, nullptr, adapter->GetRequestId());
      }
    }
    if (adapter) adapter->ReleaseReference();
    SetCurrStatus(STATUS_IDLE);
    return;
  }
  CM_INFO_TRACE("CRlbConnTCPClient::OnRecvConnResp(), m_wChannel = " << m_wChannel << ", wChannel = "
                                                                      << pdu.GetConTag() << " times = "
                                                                      << m_tfStart.elapsed_mills() << " this=" << TracePtr(this));
  // Idle before the handshake means that the upper layer has not seen this connection yet.
  if (m_wPrevStatus == STATUS_IDLE && m_wStatus == STATUS_HANDSHAKE) {
    CM_INFO_TRACE("CRlbConnTCPClient::OnRecvConnResp(), Not a Reconnection case"
                  << " this=" << TracePtr(this));
    // The channel and the token identify the session: the server compares both when this client
    // comes back on a new transport.
    m_wChannel = pdu.GetConTag();
    // A server without tokens gives none; the returns then go without.
    SetResumeToken(pdu.HasToken() ? pdu.GetToken() : nullptr);
    SetCurrStatus(STATUS_DATA_CAN_SEND);
    // Status, flag and keep-alive timer are set before the indication, because the upper layer may
    // send or disconnect inside it, and Disconnect must find the timer running to cancel it.
    m_bIndicated = 1;
    DestroyRlbBlock(m_pmbConnReq);
    m_Timer.Schedule(this, Seconds(m_dwKeepAliveInterval), 0);
    if (m_pConnConnector && m_pConnConnector->GetConnectorSink()) {
      m_pConnConnector->GetConnectorSink()->OnConnectIndication(CM_OK, this, m_pConnConnector->GetRequestId());
    }
    return;
  }
  if (m_wPrevStatus == STATUS_RECONNECTING && m_wStatus == STATUS_HANDSHAKE) {
    CM_INFO_TRACE("CRlbConnTCPClient::OnRecvConnResp(), Reconnection case"
                  << " this=" << TracePtr(this));
    // The response tells how far the server has received. A result of -1 means that the send
    // buffer can't continue from that point; going on would leave a gap in the stream, so the
    // session ends and the upper layer is told.
    if (m_dwMaxBuffLen && m_SendBuf.DoReconnACK(pdu.GetACK()) == -1) {
      if (m_pITransport) m_pITransport->Disconnect(CS_REASON_CANNOT_RESUME);
      SetCurrStatus(STATUS_IDLE);
      TellLoss(CS_REASON_CANNOT_RESUME);
      return;
    }
    SetCurrStatus(STATUS_DATA_CAN_SEND);
    DestroyRlbBlock(m_pmbConnReq);
    m_Timer.Schedule(this, Seconds(m_dwKeepAliveInterval), 0);
    // What the server lacks goes before anything new.
    if (m_dwMaxBuffLen) {
      // Resending comes before the OnSend below, which invites the upper layer to offer new data;
      // the order of the stream depends on this.
      SendDataFromSendBuf();
    } else {
      DiscardRecData();
    }
    // The upper layer may have been refused during the break and now learns that it can send
    // again.
    if (m_pITransportSink) m_pITransportSink->OnSend(this, nullptr);
    return;
  }
  // Reached for instance by a second response, when a repeated UDP request was answered twice. The
  // session is already running, but the timers were cancelled at the top, so the keep-alive timer
  // has to be started again.
  DestroyRlbBlock(m_pmbConnReq);
  m_Timer.Schedule(this, Seconds(m_dwKeepAliveInterval), 0);
}

// Decides whether a lost transport ends the session or is replaced. The tests run from the most
// final case to the mildest: closing already, too many drops, a reason that rules out a retry, a
// close by the peer, and then a reconnect if the upper layer already has the connection.
void CRlbConnTCPClient::OnDisconnect(CmResult aReason, ICmTransport* aTrptId) {
  if (m_bClosing) {
    // The transport went while Disconnect was still waiting to empty the send buffer; nothing more
    // can leave, so the close is completed now.
    FinishClose();
    return;
  }
  // A late report of a transport already replaced.
  if (aTrptId && aTrptId != m_pITransport) return;
  m_tfStart.reset();
  CM_INFO_TRACE("CRlbConnTCPClient::OnDisconnect aReason = " << aReason << " aTrptId = " << TracePtr(aTrptId)
                                                             << " m_pITransport = " << TracePtr(m_pITransport)
                                                             << " m_pITransportSink = " << TracePtr(m_pITransportSink)
                                                             << " count = " << m_dwDropCount << " this=" << TracePtr(this));
  DiscardRecData();
  m_Timer.Cancel();
  m_ResendTimer.Cancel();
  // The first drop opens a 60 s window and isn't counted; further drops inside it are. From a
  // count of 0, the second drop gives 1 and the sixth gives 5, which ends a connection that isn't
  // UDP.
  if (!m_bDropWindow) {
    m_DropWindowTimer.Schedule(this, Seconds(60), 1);
    m_bDropWindow = 1;
  } else {
    ++m_dwDropCount;
  }
  if (m_dwDropCount >= 5 && !(m_cBaseType & CTYPE_UDP)) {
    m_bDropWindow = 0;
    m_DropWindowTimer.Cancel();
    CM_INFO_TRACE("CRlbConnTCPClient::OnDisconnect(), the connection be reset too continually, abort it"
                  << " this=" << TracePtr(this));
    SetCurrStatus(STATUS_IDLE);
    TellLoss(CS_REASON_TOO_MANY_DROPS);
    ReleaseTransport(CS_REASON_TOO_MANY_DROPS);
    return;
  }
  CM_ASSERTE_RETURN_VOID(m_pITransport);
  // The transport is closed but the pointer is kept; when a reconnect follows, Reconnect releases
  // it.
  m_pITransport->Disconnect(CS_REASON_TRANSPORT_GIVEN_UP);
  // For these reasons no new transport is tried and the upper layer hears of the loss at once,
  // however recently data was received.
  if (aReason == 20004 || aReason == CS_REASON_TRANSPORT_GIVEN_UP || aReason == CS_REASON_NO_ANSWER ||
      aReason == CS_REASON_CANNOT_RESUME) {
    CM_INFO_TRACE("CRlbConnTCPClient::OnDisconnect(), None Reconnection Disconnect"
                  << " this=" << TracePtr(this));
    SetCurrStatus(STATUS_IDLE);
    TellLoss(aReason);
    return;
  }
  // The peer has closed the session itself, so a new transport would have nothing to resume.
  if (m_bRecvDisconn) {
    CM_INFO_TRACE("CRlbConnTCPClient::OnDisconnect(), After recv DisconnPDU"
                  << " this=" << TracePtr(this));
    TellLoss(aReason);
    return;
  }
  // Only a connection the upper layer already holds is worth resuming. It isn't told of the break
  // unless the 130 s have passed.
  if (m_bIndicated) {
    if (m_tfLastRecv.overtime_sec(130)) {
      CM_INFO_TRACE("CRlbConnTCPClient::OnDisconnect(), Max time Reconnection timeout, times = "
                    << m_tfLastRecv.elapsed_sec() << " status = " << m_wStatus << " this=" << TracePtr(this));
      TellLoss(aReason);
      SetCurrStatus(STATUS_IDLE);
      return;
    }
    SetCurrStatus(STATUS_RECONNECTING);
    // The short delay of 1 s applies to stream transports whose last handshake was answered. If
    // the server took the connection but never responded, or over UDP, the client waits 5 s.
    const uint32_t delay = (m_cBaseType & CTYPE_UDP) ? 5 : (m_bRespReceived ? 1 : 5);
    m_ReconnectTimer.Schedule(this, Seconds(delay), 1);
    return;
  }
  // The upper layer is still waiting for its first indication and gets the failure there, unless
  // it gave up the connection itself.
  if (!m_bHandShakeCancelled && !m_bStopFlag) {
    TellFailedConnect(aReason);
  } else {
    CM_INFO_TRACE("CRlbConnTCPClient::OnDisconnect(), the connection already be cancelled"
                  << " this=" << TracePtr(this));
  }
  SetCurrStatus(STATUS_IDLE);
}

// Drops what belonged to the old transport: a partly received PDU, the stored request and the
// receive state. The send buffer is left alone, since its contents may have to be sent again after
// the handshake.
void CRlbConnTCPClient::Reset4Reconnect() {
  m_Timer.Cancel();
  DestroyRlbBlock(m_pmbRecvBuf);
  DestroyRlbBlock(m_pmbConnReq);
  SetTPTransport(nullptr);
  Reset4Recv();
}

// Starts one new connection attempt for the existing session. It clears the flags that belong to a
// single attempt, lets the old transport go and connects to the same peer; the result arrives in
// OnConnectIndication.
void CRlbConnTCPClient::Reconnect() {
  CM_INFO_TRACE("CRlbConnTCPClient::Reconnect() connector = " << TracePtr(m_pConnConnector) << " this=" << TracePtr(this));
  m_tfStart.reset();
  m_bStopFlag = 0;
  m_bRespReceived = 0;
  m_bTimerArmed = 0;
  if (m_wStatus == STATUS_HANDSHAKE || m_wStatus == STATUS_DATA_CAN_SEND || m_wStatus == STATUS_RECONNECTING) {
    if (m_pITransport) {
      ReleaseTransport(CS_REASON_OLD_TRANSPORT_CLOSED);
    } else {
      CM_INFO_TRACE("CRlbConnTCPClient::Reconnect(), Need Disconnect, but TP transport is not available !"
                    << " this=" << TracePtr(this));
    }
  }
  m_ResendTimer.Cancel();
  m_dwResendInterval = 50;
  Reset4Reconnect();
  // OnConnectIndication moves on from here to the handshake status. The pair of reconnecting and
  // handshake is how OnRecvConnResp and OnTimer recognize a resumed session.
  SetCurrStatus(STATUS_RECONNECTING);
  CM_ASSERTE_RETURN_VOID(m_pConnConnector && m_pConnConnector->GetTPConnector());
  ICmConnector* low = m_pConnConnector->GetTPConnector();
  // Ends an attempt that may still be running, so that two results don't compete for
  // m_pITransport.
  low->CancelConnect(CM_OK);
  // Each attempt may take 10 s; a failure then leads to the next attempt 5 s later as long as the
  // 130 s limit allows.
  CCmTimeValue timeout(10, 0);
  low->AsycConnect(this, m_pConnConnector->GetPeerAddr(), &timeout, nullptr);
}

// Timers are told apart by address. What is left after those tests is m_Timer, whose meaning
// depends on the status: the handshake limit before the response, the keep-alive check afterwards.
void CRlbConnTCPClient::OnTimer(CCmTimerWrapperID* aId) {
  if (aId == &m_NegativeTimer) {
    CCsConn::OnTimer(aId);
    return;
  }
  if (aId == &m_CloseTimer) {
    FinishClose();
    return;
  }
  if (aId == &m_ResendTimer) {
    if (!m_tfLastRecv.overtime_sec(130)) {
      // The gap doubles with each repeat. Starting from 50 ms, requests leave at 0, 50, 150, 350
      // and 750 ms and so on, until a response or the 60 s handshake limit cancels the timer.
      m_dwResendInterval *= 2;
      CM_INFO_TRACE("CRlbConnTCPClient::OnTimer interval = " << m_dwResendInterval << " this=" << TracePtr(this));
      m_ResendTimer.Schedule(this, Millis(m_dwResendInterval), 1);
      SendConnReq();
    } else if (m_bIndicated) {
      ReleaseTransport(CS_REASON_TRANSPORT_GIVEN_UP);
      TellLoss(CS_REASON_TRANSPORT_GIVEN_UP);
    } else {
      CM_ASSERTE_RETURN_VOID(m_pConnConnector && m_pConnConnector->GetConnectorSink());
      TellFailedConnect(CS_REASON_NO_ANSWER);
    }
    return;
  }
  if (aId == &m_DropWindowTimer) {
    // Up to four counted drops are forgotten when the window closes, so drops spread over a long
    // time don't add up to an abort.
    if (m_dwDropCount < 5) m_dwDropCount = 0;
    m_bDropWindow = 0;
    m_DropWindowTimer.Cancel();
    return;
  }
  if (aId == &m_ReconnectTimer) {
    Reconnect();
    return;
  }
  // A resumed handshake without an answer is tried again on a new transport. After 130 s without
  // data it falls through to the block below, which ends the session.
  if (m_wStatus == STATUS_HANDSHAKE && m_wPrevStatus == STATUS_RECONNECTING) {
    CM_INFO_TRACE("CRlbConnTCPClient::OnTimer(), haven't recv ConnResp PDU reconnect again."
                  << " this=" << TracePtr(this));
    if (!m_tfLastRecv.overtime_sec(130)) {
      Reconnect();
      return;
    }
  }
  if (m_wStatus == STATUS_HANDSHAKE) {
    CM_INFO_TRACE("CRlbConnTCPClient::OnTimer(), haven't recv ConnResp PDU and timer out, elapsed = "
                  << m_tfLastRecv.elapsed_sec() << " this=" << TracePtr(this));
    DestroyRlbBlock(m_pmbConnReq);
    m_Timer.Cancel();
    m_ResendTimer.Cancel();
    m_ReconnectTimer.Cancel();
    m_dwResendInterval = 50;
    if (m_pITransport) m_pITransport->Disconnect(CS_REASON_NO_ANSWER);
    SetCurrStatus(STATUS_IDLE);
    // An upper layer that holds the connection hears of a loss; one that is still waiting for it
    // hears of a failed connect.
    if (m_bIndicated) {
      TellLoss(CS_REASON_NO_ANSWER);
    } else {
      TellFailedConnect(CS_REASON_NO_ANSWER);
    }
    return;
  }
  if (m_wStatus != STATUS_DATA_CAN_SEND) return;
  // The limits are tested from the longest down. After 45 s of silence, for example, the session
  // is kept but the transport is replaced: at once on a stream, 5 s later over UDP. Below 30 s a
  // keep-alive goes out, and only if nothing else was sent for a whole interval.
  if (m_tfLastRecv.overtime_sec(130)) {
    CM_INFO_TRACE("CRlbConnTCPClient::OnTimer(), elapsed = " << m_tfLastRecv.elapsed_sec() << " this=" << TracePtr(this));
    m_Timer.Cancel();
    SetCurrStatus(STATUS_IDLE);
    ReleaseTransport(CS_REASON_TRANSPORT_GIVEN_UP);
    TellLoss(CS_REASON_TRANSPORT_GIVEN_UP);
  } else if (m_tfLastRecv.overtime_sec(30)) {
    if (m_cBaseType & CTYPE_UDP) {
      CM_INFO_TRACE("CRlbConnTCPClient::OnTimer recv nothing in " << m_tfLastRecv.elapsed_sec()
                                                                  << " seconds, need reconnect, UDP link"
                                                                  << " this=" << TracePtr(this));
      m_ReconnectTimer.Schedule(this, Seconds(5), 1);
    } else {
      CM_INFO_TRACE("CRlbConnTCPClient::OnTimer recv nothing in " << m_tfLastRecv.elapsed_sec()
                                                                  << " seconds, need reconnect, TCP link"
                                                                  << " this=" << TracePtr(this));
      Reconnect();
    }
  } else if (m_tfLastSend.overtime_sec(m_dwKeepAliveInterval)) {
    SendKeepAlive();
  }
}

// The reason in the PDU selects the outcome. A request to reconnect keeps the session on a new
// transport, a busy session is tried again later, and any other reason ends the connection and is
// reported to whoever is waiting for it.
void CRlbConnTCPClient::OnRecvDisconn() {
  CCsPduDisconn pdu;
  pdu.Decode(*m_pmbRecvBuf, m_DecKey, m_dwFlags);
  const CmResult reason = pdu.GetReason();
  CM_INFO_TRACE("CRlbConnTCPClient::OnRecvDisconn(), wReason = " << reason << " m_pITransport = " << TracePtr(m_pITransport)
                                                                 << " sink = " << TracePtr(m_pITransportSink)
                                                                 << " Link Type = " << m_cBaseType << " this=" << TracePtr(this));
  if (m_bStopFlag) {
    CM_INFO_TRACE("CRlbConnTCPClient::OnRecvDisconn(), connection has been cancelled."
                  << " this=" << TracePtr(this));
    ReleaseTransport(CM_OK);
  } else if (reason == CS_REASON_RECONNECT) {
    CM_INFO_TRACE("CRlbConnTCPClient::OnRecvDisconn() server require reconnect, because it has not got any packets "
                  "over 3 keep alive interval seconds"
                  << " this=" << TracePtr(this));
    Reconnect();
    return;
  } else if (reason == CS_REASON_SESSION_BUSY && m_bIndicated && m_wStatus == STATUS_HANDSHAKE) {
    // The server has not seen our last transport go yet: another attempt
    // in 5 s, as after a failed connect.
    CM_INFO_TRACE("CRlbConnTCPClient::OnRecvDisconn(), the server still holds the old transport, retry later"
                  << " this=" << TracePtr(this));
    m_Timer.Cancel();
    m_ResendTimer.Cancel();
    // The status goes back to reconnecting with m_bIndicated unchanged, so the next handshake
    // counts as a resumption and the upper layer notices nothing.
    ReleaseTransport(CM_OK);
    SetCurrStatus(STATUS_RECONNECTING);
    m_ReconnectTimer.Cancel();
    // Without this timer no further attempt would ever start, so a failure to schedule it is
    // reported as a loss.
    if (CM_FAILED(m_ReconnectTimer.Schedule(this, Seconds(5), 1))) {
      SetCurrStatus(STATUS_IDLE);
      TellLoss(reason);
    }
    return;
  }
  // Makes OnDisconnect treat the closing of the transport that follows as the normal end, not as a
  // break to recover from.
  m_bRecvDisconn = 1;
  m_Timer.Cancel();
  m_ResendTimer.Cancel();
  if (m_pITransportSink) {
    // The server's reason, so that a lost stream (20012) is not taken for
    // a normal close.
    TellLoss(reason);
    SetCurrStatus(STATUS_IDLE);
    return;
  }
  if (m_wStatus == STATUS_HANDSHAKE && !m_bIndicated && !m_bRespReceived) {
    CM_INFO_TRACE("CRlbConnTCPClient::OnRecvDisconn() have not built the connection for upper layer"
                  << " this=" << TracePtr(this));
    SetCurrStatus(STATUS_IDLE);
    if (m_pConnConnector && m_pConnConnector->GetConnectorSink()) {
      // The sink may close this connection inside the indication and so clear m_pConnConnector;
      // the local pointer with its own reference stays valid until the end of the block.
      CCsConnectorAdapter* adapter = m_pConnConnector;
      adapter->AddReference();
      adapter->CancelConnect(CM_OK);
      if (adapter->GetConnectorSink()) {
        adapter->GetConnectorSink()->OnConnectIndication(CS_REASON_TRANSPORT_GIVEN_UP, nullptr,
                                                         adapter->GetRequestId());
      }
      adapter->ReleaseReference();
    } else {
      CM_WARNING_TRACE("CRlbConnTCPClient::OnRecvDisconn() have no connector here"
                       << " this=" << TracePtr(this));
    }
    return;
  }
  SetCurrStatus(STATUS_IDLE);
}

// While closing, room in the transport serves just the rest of the send buffer. CM_OK means that
// all of it was taken, so the close needn't wait for the timer.
void CRlbConnTCPClient::OnSend(ICmTransport* aTrptId, CCmTransportParameter* aPara) {
  if (m_bClosing) {
    if (SendDataFromSendBuf() == CM_OK) FinishClose();
    return;
  }
  CCsConn::OnSend(aTrptId, aPara);
}

// The upper layer's own close. It tells the server the reason, forgets the sink so that nothing is
// reported afterwards, and gives up the connector. A second call changes nothing and returns
// CS_REASON_ALREADY_DISCONNECTED, until Reconnect clears the stop flag.
CmResult CRlbConnTCPClient::Disconnect(CmResult aReason) {
  CM_INFO_TRACE("CRlbConnTCPClient::Disconnect(), aReason = " << aReason << " m_pITransport = " << TracePtr(m_pITransport)
                                                              << " sink = " << TracePtr(m_pITransportSink)
                                                              << "m_bStopFlag = " << m_bStopFlag << " this=" << TracePtr(this));
  if (m_bStopFlag) return CS_REASON_ALREADY_DISCONNECTED;
  m_Timer.Cancel();
  m_ReconnectTimer.Cancel();
  m_ResendTimer.Cancel();
  m_DropWindowTimer.Cancel();
  m_bStopFlag = 1;
  // A connect result or a response still on its way then meets the cancelled state and closes its
  // transport.
  m_bHandShakeCancelled = 1;
  // Keeps the object alive to the end of the method, as the calls below may give up the last other
  // reference.
  AddReference();
  CmResult rv = CM_OK;
  if (m_pITransport) {
    bool wait = false;
    if (m_wStatus != STATUS_IDLE) {
      SendDisconn(aReason);
      // The Disconn PDU leaves before the transport closes; whatever the
      // transport has not taken yet goes at its OnSend, for at most 200 ms.
      wait = m_dwMaxBuffLen && SendDataFromSendBuf() == CM_ERROR_PARTIAL_DATA;
    }
    // While unsent data remains, the transport stays open and rv remains CM_OK; the close then
    // ends in FinishClose. With a buffer size of 0 there is no such wait.
    if (wait) {
      m_bClosing = 1;
      m_nCloseReason = aReason;
      AddReference();  // held until the transport is closed
      m_CloseTimer.Schedule(this, Millis(200), 1);
    } else {
      rv = m_pITransport->Disconnect(aReason);
      SetTPTransport(nullptr);
    }
  }
  CCsConn::Disconnect(aReason);
  SetCurrStatus(STATUS_IDLE);
  m_pITransportSink = nullptr;
  m_bIndicated = 0;
  if (m_pConnConnector) {
    CCsConnectorAdapter* adapter = m_pConnConnector;
    // SetConnConnector(nullptr) gives back the connection's own reference, so a temporary one is
    // needed for the CancelConnect that follows.
    adapter->AddReference();
    SetConnConnector(nullptr);
    adapter->CancelConnect(CM_OK);
    adapter->ReleaseReference();
  }
  ReleaseReference();
  return rv;
}

// Completes a delayed close, whether the data has left, the 200 ms are over or the transport was
// lost. The flag is cleared first, so that a callback during the release can't enter twice and
// drop the reference twice.
void CRlbConnTCPClient::FinishClose() {
  if (!m_bClosing) return;
  m_bClosing = 0;
  m_CloseTimer.Cancel();
  ReleaseTransport(m_nCloseReason);
  // Matches the reference taken in Disconnect when the wait began. It must stay the last
  // statement, since the object may be gone afterwards.
  ReleaseReference();
}

// -------------------------------------------------------- CRlbConnTCPServer

uint32_t CRlbConnTCPServer::m_sdwConnectionID = 0;

CRlbConnTCPServer::CRlbConnTCPServer(uint32_t aMaxBuffLen) : CCsConn(aMaxBuffLen) {
  m_dwCsType = CTYPE_PDU_RELIABLE;
  m_byConnType = 1;
  m_byInstanceType = CS_INSTANCE_SERVER;
  m_bWithAck = aMaxBuffLen != 0;
  // A client that connects but sends no request within 120 s is dropped by OnTimer.
  m_WaitTimer.Schedule(this, Seconds(120), 1);
  // The counter is shared by all server connections. The keeper ignores the number and finds its
  // entries by pointer.
  ++m_sdwConnectionID;
  if (CmRlbServerLiveKeeper* keeper = CmRlbServerLiveKeeper::Instance()) keeper->Register(this, m_sdwConnectionID);
}

CRlbConnTCPServer::~CRlbConnTCPServer() {
  CM_INFO_TRACE("CRlbConnTCPServer::~CRlbConnTCPServer,CmRlbServerLiveKeeper  m_wStatus= " << m_wStatus
                                                                                          << " this=" << TracePtr(this));
  // Runs first because it still needs the sink and the transport, both of which are let go by the
  // end of that call.
  TryOnDisconnIndicate();
  m_WaitTimer.Cancel();
  // InstanceIfExists is used so that the destruction of a server never creates a keeper.
  if (CmRlbServerLiveKeeper* keeper = CmRlbServerLiveKeeper::InstanceIfExists()) {
    keeper->Unregister(this, m_sdwConnectionID);
  }
  SetConnAcceptor(nullptr);
}

void CRlbConnTCPServer::SetConnAcceptor(CCsAcceptorAdapter* aAcceptor) {
  if (aAcceptor == m_pConnAcceptor) return;
  if (aAcceptor) aAcceptor->AddReference();
  CCsAcceptorAdapter* old = m_pConnAcceptor;
  m_pConnAcceptor = aAcceptor;
  if (old) old->ReleaseReference();
}

// An upper layer still waiting for its client to come back is told that the session is over. In
// any other status the transport is closed and the state cleared without a report.
void CRlbConnTCPServer::TryOnDisconnIndicate() {
  m_Timer.Cancel();
  if (m_wStatus == STATUS_RECONNECTING) {
    if (m_pITransport) m_pITransport->Disconnect(CS_REASON_TRANSPORT_GIVEN_UP);
    SetTPTransport(nullptr);
    SetCurrStatus(STATUS_IDLE);
    ICmTransportSink* sink = m_pITransportSink;
    m_pITransportSink = nullptr;
    if (sink) sink->OnDisconnect(CS_REASON_TRANSPORT_GIVEN_UP, this);
  }
  // A transport still held is closed before it is let go, so that it never
  // calls back into a connection that is gone.
  if (m_pITransport) m_pITransport->Disconnect(CS_REASON_TRANSPORT_GIVEN_UP);
  Reset();
}

// Once m_pServerList is cleared, RemoveFromList does nothing; a slot has to be given up before
// this call.
void CRlbConnTCPServer::Reset() {
  m_pServerList = nullptr;
  SetConnAcceptor(nullptr);
  CCsConn::Reset();
}

// Prepares a session for its client's return: the count of data not yet acknowledged and a partly
// received PDU belong to the old transport. The send buffer stays, as it may have to be resent.
void CRlbConnTCPServer::Reset4ReconnComing() {
  m_dwRecvSinceACK = 0;
  DestroyRlbBlock(m_pmbRecvBuf);
  Reset4Recv();
}

// The slot is cleared only if it still holds this very object, because the same number may by now
// stand for another connection. Channel 0 means that there is no slot.
void CRlbConnTCPServer::RemoveFromList() {
  if (!m_pServerList || m_wChannel == 0) return;
  if (m_pServerList->GetServer(m_wChannel).Get() == this) m_pServerList->RemoveServer(m_wChannel);
}

// Unlike the client, the server has no remembered kind to offer and fails while there is no
// transport.
CmResult CRlbConnTCPServer::GetOption(uint32_t aCommand, void* aArg) {
  if (aCommand != CM_OPT_TRANSPORT_KIND) return CCsConn::GetOption(aCommand, aArg);
  CM_ASSERTE_RETURN(aArg, CM_ERROR_INVALID_ARG);
  if (!m_pITransport) return CM_ERROR_NOT_AVAILABLE;
  unsigned long kind = 0;
  const CmResult rv = m_pITransport->GetOption(CM_OPT_TRANSPORT_KIND, &kind);
  if (CM_FAILED(rv)) return rv;
  *static_cast<unsigned long*>(aArg) = kind | CTYPE_PDU_RELIABLE;
  return CM_OK;
}

// Takes over an accepted transport and waits for the client's request. Nothing is reported upward
// yet; OnRecvConnReq does that once the request proves valid.
void CRlbConnTCPServer::OnConnectIndication(CmResult aReason, ICmTransport* aTrpt, ICmAcceptorConnectorId* aRequestId) {
  CM_INFO_TRACE("CRlbConnTCPServer::OnConnectIndication, aTrpt=" << TracePtr(aTrpt) << " reason = " << aReason
                                                                  << "request = " << TracePtr(aRequestId) << " this=" << TracePtr(this));
  SetTPTransport(aTrpt);
  const uint32_t kind = RlbTransportKind(m_pITransport);
  if (kind & CTYPE_UDP) {
    m_dwMaxBuffLen = 0;
    m_SendBuf.SetMaxBufLen(0);
    m_dwFlags |= kUdpFlags;
    m_tfUdpStart.reset();
  }
  if (m_pITransport) m_pITransport->OpenWithSink(this);
  SetCurrStatus(STATUS_HANDSHAKE);
  m_cBaseType = kind;
}

// Turns down a request to resume by ending the requester, not the session it asked for. Disconnect
// sends the reason to the client, which decides from it whether to try again.
void CRlbConnTCPServer::Refuse(CmResult aReason) {
  // The channel named is another connection's: leave its slot alone.
  m_wChannel = 0;
  ICmTransportSink* sink = m_pITransportSink;
  m_pITransportSink = nullptr;
  if (sink) sink->OnDisconnect(aReason, this);
  Disconnect(aReason);
}

// Sorts requests by the channel they name. Channel 0 asks for a new session, the connection's own
// channel is a repeated request, and a different one on a connection that already has a channel is
// denied. Otherwise the client wants its old session back, which must exist, match in address and
// token, have no live transport and be able to continue its stream.
void CRlbConnTCPServer::OnRecvConnReq() {
  AddReference();
  m_WaitTimer.Cancel();
  CCsPduConnReqResp pdu;
  pdu.Decode(*m_pmbRecvBuf, m_DecKey, m_dwFlags);
  const uint16_t channel = pdu.GetConTag();
  if (pdu.GetConnType() != m_byConnType) {
    CM_INFO_TRACE("CRlbConnTCPServer::OnRecvConnReq(), Wrong Connection type"
                  << " this=" << TracePtr(this));
    // The response goes out before the close so that the client can see the differing type and
    // report it as such.
    SendConnResp();
    Disconnect(CM_ERROR_FAILURE);
  } else if (channel == 0) {
    CM_INFO_TRACE("CRlbConnTCPServer::OnRecvConnReq(), wChannel = " << 0 << " wStatus = " << m_wStatus
                                                                    << " this=" << TracePtr(this));
    // Only the first request opens the session. A repeated one, as over UDP, finds the status
    // already changed and simply gets another response below.
    if (m_wPrevStatus == STATUS_IDLE && m_wStatus == STATUS_HANDSHAKE) {
      m_strFirstPeerIp = PeerIp(m_pITransport);
      unsigned char token[CS_RESUME_TOKEN_LEN];
      // RAND_bytes returns 1 on success. Without random bytes there would be no token to check on
      // a return, so the session isn't opened at all.
      if (RAND_bytes(token, sizeof(token)) != 1) {
        CM_ERROR_TRACE("CRlbConnTCPServer::OnRecvConnReq(), no random bytes for the resumption token"
                       << " this=" << TracePtr(this));
        Disconnect(CM_ERROR_FAILURE);
        ReleaseReference();
        return;
      }
      SetResumeToken(token);
      // OPENSSL_cleanse wipes the local array even though it isn't used again; a plain memset
      // there could be optimized away.
      OPENSSL_cleanse(token, sizeof(token));
      if (m_pConnAcceptor && m_pConnAcceptor->GetAcceptorSink()) {
        m_pConnAcceptor->GetAcceptorSink()->OnConnectIndication(CM_OK, this, m_pConnAcceptor->GetRequestId());
      }
      // Unless the upper layer closed it inside the indication.
      if (m_wStatus == STATUS_HANDSHAKE) {
        // The channel must be assigned before SendConnResp, because the client takes its number
        // from the response.
        if (m_pServerList) m_wChannel = m_pServerList->AddServer(this);
        SetCurrStatus(STATUS_DATA_CAN_SEND);
      }
    }
    if (m_pITransport && m_wStatus != STATUS_IDLE) {
      SendConnResp();
      // Data the upper layer sent inside the indication follows.
      if (m_dwMaxBuffLen && m_wStatus == STATUS_DATA_CAN_SEND) SendDataFromSendBuf();
    }
  } else if (channel == m_wChannel) {
    // The client repeats a request that was already accepted, so it gets the response again and
    // the session stays as it is.
    SendConnResp();
  } else if (m_wChannel != 0) {
    CM_ERROR_TRACE("CRlbConnTCPServer::OnRecvConnReq(),that channel [" << channel << " used [" << m_wChannel
                                                                       << "] to failover"
                                                                       << ", the requester is denied"
                                                                       << " this=" << TracePtr(this));
    // The requester alone ends: the channel it names is another client's.
    ICmTransportSink* sink = m_pITransportSink;
    m_pITransportSink = nullptr;
    // Here m_wChannel keeps its value, unlike in Refuse, because the slot does belong to this
    // connection and Disconnect has to clear it.
    Disconnect(CS_REASON_TWO_CHANNELS);
    if (sink) sink->OnDisconnect(CS_REASON_TWO_CHANNELS, this);
  } else {
    // Set ahead of the checks because Attach requires both objects to carry the same channel.
    // Refuse puts it back to 0.
    m_wChannel = channel;
    // The smart pointer keeps the old connection alive to the end of this branch, even after its
    // slot is cleared.
    CCmComAutoPtr<CRlbConnTCPServer> old;
    if (m_pServerList) old = m_pServerList->GetServer(channel);
    CM_INFO_TRACE("CRlbConnTCPServer::OnRecvConnReq(), this->m_wChannel = " << m_wChannel << ", wChannel = " << channel
                                                                            << " old server handle " << TracePtr(old.Get())
                                                                            << " this=" << TracePtr(this));
    if (!old) {
      CM_INFO_TRACE("CRlbConnTCPServer::OnRecvConnReq(), pSvrOld had been removed because of unavailable timeout or "
                    "server restarted"
                    << " this=" << TracePtr(this));
      Refuse(CS_REASON_CANNOT_RESUME);
    } else if (old->m_strFirstPeerIp != PeerIp(m_pITransport)) {
      CM_WARNING_TRACE("CRlbConnTCPServer::OnRecvConnReq(), channel " << channel
                                                                     << " belongs to another address, denied"
                                                                     << " this=" << TracePtr(this));
      Refuse(CS_REASON_CANNOT_RESUME);
    } else if (!pdu.HasToken() || !old->m_bHasResumeToken ||
               CRYPTO_memcmp(pdu.GetToken(), old->m_ResumeToken, CS_RESUME_TOKEN_LEN) != 0) {
      // The token from the first handshake must come back unchanged. CRYPTO_memcmp takes the same
      // time wherever the bytes differ, so the timing doesn't tell how much of it matched.
      CM_WARNING_TRACE("CRlbConnTCPServer::OnRecvConnReq(), channel " << channel
                                                                     << " without its resumption token, denied"
                                                                     << " this=" << TracePtr(this));
      Refuse(CS_REASON_CANNOT_RESUME);
    } else if (old->m_wStatus == STATUS_DATA_CAN_SEND && old->m_pITransport) {
      CM_WARNING_TRACE("CRlbConnTCPServer::OnRecvConnReq(), channel " << channel
                                                                     << " still has a live transport, refused"
                                                                     << " this=" << TracePtr(this));
      // This reason differs from the other refusals because it is temporary: a client that is
      // resuming tries again after 5 s, by which time the old transport may have been noticed as
      // lost.
      Refuse(CS_REASON_SESSION_BUSY);
    } else {
      old->Reset4ReconnComing();
      // The client's position is no longer covered by the send buffer, so the old session can't
      // continue without a gap. Both connections end: the old one's upper layer is told, its slot
      // is cleared and the requester is refused.
      if (old->m_dwMaxBuffLen && old->m_SendBuf.DoReconnACK(pdu.GetACK()) == -1) {
        CM_INFO_TRACE("CRlbConnTCPServer::OnRecvConnReq(), Reconnection failed, wish point must be lost"
                      << " this=" << TracePtr(this));
        ICmTransportSink* sink = old->m_pITransportSink;
        old->m_pITransportSink = nullptr;
        old->SetCurrStatus(STATUS_IDLE);
        if (old->m_pITransport) old->m_pITransport->Disconnect(CS_REASON_CANNOT_RESUME);
        old->SetTPTransport(nullptr);
        if (sink) sink->OnDisconnect(CS_REASON_CANNOT_RESUME, old.Get());
        old->RemoveFromList();
        Refuse(CS_REASON_CANNOT_RESUME);
      } else {
        // The old object goes on with the new transport, since it is the one the upper layer
        // holds; this object was just the carrier.
        old->Attach(this);
      }
    }
  }
  ReleaseReference();
}

// Moves the transport of aNew to this session and resumes it. The caller has already reset the
// receive state and matched the send buffer to the client's position.
void CRlbConnTCPServer::Attach(CRlbConnTCPServer* aNew) {
  CM_INFO_TRACE("CRlbConnTCPServer::Attach(), this->m_wChannel = " << m_wChannel << ", pSvr->m_wChannel = "
                                                                   << aNew->m_wChannel << " this=" << TracePtr(this));
  CM_ASSERTE_RETURN_VOID(m_wChannel == aNew->m_wChannel);
  m_WaitTimer.Cancel();
  if (m_pITransport) {
    m_pITransport->Disconnect(CM_OK);
    SetTPTransport(nullptr);
    DestroyRlbBlock(m_pmbRecvBuf);
  }
  // This session takes the transport before the carrier lets go of it, so at no point is it
  // without a holder.
  SetTPTransport(aNew->GetTPTransport());
  aNew->SetTPTransport(nullptr);
  // The carrier is done: its receive loop stops and it owns no slot.
  aNew->m_wChannel = 0;
  aNew->SetCurrStatus(STATUS_IDLE);
  CM_ASSERTE_RETURN_VOID(m_pITransport);
  // From here on the transport reports to this object and no longer to the carrier.
  m_pITransport->OpenWithSink(this);
  SetCurrStatus(STATUS_DATA_CAN_SEND);
  // The response comes before any resent data: the client is still in its handshake and needs the
  // position in it to resend its own side.
  SendConnResp();
  if (m_dwMaxBuffLen) {
    SendDataFromSendBuf();
  } else {
    DiscardRecData();
  }
  if (m_pITransportSink) m_pITransportSink->OnSend(this, nullptr);
  // The silence before the return must not count, or the next periodic check could end the session
  // just resumed.
  m_tfLastRecv.reset();
}

// A loss in the data status keeps the session, its slot and its send buffer for 120 s without
// telling the upper layer. A closing PDU, one of the listed reasons or a loss in any other status
// ends it.
void CRlbConnTCPServer::OnDisconnect(CmResult aReason, ICmTransport* aTrptId) {
  DiscardRecData();
  CM_INFO_TRACE("CRlbConnTCPServer::OnDisconnect(), aReason = " << aReason << " aTrptId = " << TracePtr(aTrptId)
                                                                << " sink = " << TracePtr(m_pITransportSink)
                                                                << " m_wStatus=" << m_wStatus
                                                                << " latest rcv elapsed = " << m_tfLastRecv.elapsed_sec()
                                                                << " this=" << TracePtr(this));
  // A report from a transport that Attach has already replaced must not break the running session.
  if (aTrptId != m_pITransport && aReason != CS_REASON_TWO_CHANNELS) {
    CM_ERROR_TRACE("CRlbConnTCPServer::OnDisconnect(), not match m_pITransport = " << TracePtr(m_pITransport) << " "
                                                                                   << TracePtr(aTrptId) << " this=" << TracePtr(this));
    return;
  }
  AddReference();
  m_Timer.Cancel();
  m_WaitTimer.Cancel();
  if (m_pITransport) m_pITransport->Disconnect(CS_REASON_TRANSPORT_GIVEN_UP);
  bool end = false;
  if (m_bRecvDisconn) {
    CM_INFO_TRACE("CRlbConnTCPServer::OnDisconnect(), Normal Disconnect, m_pITransportSink=" << TracePtr(m_pITransportSink)
                                                                                            << " this=" << TracePtr(this));
    end = true;
  } else if (aReason == CS_REASON_ALREADY_DISCONNECTED || aReason == 20004 || aReason == CS_REASON_TRANSPORT_GIVEN_UP ||
             aReason == CS_REASON_NO_ANSWER || aReason == CS_REASON_INVALID_PDU ||
             aReason == CS_REASON_TWO_CHANNELS) {
    // 20003: the listener went away with its channels.
    CM_INFO_TRACE("CRlbConnTCPServer::OnDisconnect(), Network error Disconnect, m_pITransportSink="
                  << TracePtr(m_pITransportSink) << " this=" << TracePtr(this));
    end = true;
  } else if (m_wStatus == STATUS_DATA_CAN_SEND) {
    Reset4ReconnComing();
    SetCurrStatus(STATUS_RECONNECTING);
    // If the client isn't back by then, OnTimer ends the session with CS_REASON_NO_ANSWER; Attach
    // cancels the timer when it is.
    m_WaitTimer.Schedule(this, Seconds(120), 1);
  } else {
    end = true;
  }
  if (end) {
    SetCurrStatus(STATUS_IDLE);
    ICmTransportSink* sink = m_pITransportSink;
    m_pITransportSink = nullptr;
    if (sink) sink->OnDisconnect(aReason, this);
    RemoveFromList();
  }
  ReleaseReference();
}

// The keeper calls this with a null id, which matches none of the timers and so runs the periodic
// checks at the end.
void CRlbConnTCPServer::OnTimer(CCmTimerWrapperID* aId) {
  if (aId == &m_NegativeTimer) {
    CCsConn::OnTimer(aId);
    return;
  }
  // Either the first request never came or a lost client didn't return in time. The reference
  // keeps the object valid while the sink and the list let go of it.
  if (aId == &m_WaitTimer) {
    AddReference();
    SetCurrStatus(STATUS_IDLE);
    if (m_pITransport) m_pITransport->Disconnect(CS_REASON_TRANSPORT_GIVEN_UP);
    ICmTransportSink* sink = m_pITransportSink;
    m_pITransportSink = nullptr;
    if (sink) sink->OnDisconnect(CS_REASON_NO_ANSWER, this);
    RemoveFromList();
    ReleaseReference();
    return;
  }
  if (m_wStatus != STATUS_DATA_CAN_SEND) return;
  // As in the client, the longest limit is tested first. Over UDP a silent client is asked much
  // earlier to change its transport: with a keep-alive interval of 10 s, after 3 * 10 + 5 = 35 s.
  if (m_tfLastRecv.overtime_sec(120)) {
    CM_INFO_TRACE("CRlbConnTCPServer::OnTimer(), elapsed = " << m_tfLastRecv.elapsed_sec() << " this=" << TracePtr(this));
    AddReference();
    m_Timer.Cancel();
    SetCurrStatus(STATUS_IDLE);
    if (m_pITransport) m_pITransport->Disconnect(CS_REASON_TRANSPORT_GIVEN_UP);
    SetTPTransport(nullptr);
    ICmTransportSink* sink = m_pITransportSink;
    m_pITransportSink = nullptr;
    if (sink) sink->OnDisconnect(CS_REASON_TRANSPORT_GIVEN_UP, this);
    RemoveFromList();
    ReleaseReference();
  } else if ((m_cBaseType & CTYPE_UDP) && m_tfLastRecv.overtime_sec(3 * m_dwKeepAliveInterval + 5)) {
    CM_INFO_TRACE("CRlbConnTCPServer::OnTimer(), elapsed = " << m_tfLastRecv.elapsed_sec() << ", lets client failover"
                                                             << " this=" << TracePtr(this));
    if (m_pITransport) {
      // The client reacts to this reason by connecting again. Clearing the transport matters too:
      // the status remains the data status, and a transport still held would get the returning
      // client refused as busy.
      SendDisconn(CS_REASON_RECONNECT);
      m_pITransport->Disconnect(CS_REASON_RECONNECT);
      SetTPTransport(nullptr);
    }
  } else if (m_tfLastSend.overtime_sec(m_dwKeepAliveInterval)) {
    SendKeepAlive();
  }
}

void CRlbConnTCPServer::OnRecvKeepAlive() {
  CCsConn::OnRecvKeepAlive();
  // Lets a received keep-alive trigger the server's own when one is due, without waiting for the
  // next round of the keeper.
  if (m_wStatus == STATUS_DATA_CAN_SEND && m_tfLastSend.overtime_sec(m_dwKeepAliveInterval)) SendKeepAlive();
}

// Closes at once: unlike the client, the server doesn't wait for unsent data after sending the
// closing PDU. The reference protects the object while its slot in the list is cleared.
CmResult CRlbConnTCPServer::Disconnect(CmResult aReason) {
  CM_INFO_TRACE("CRlbConnTCPServer::Disconnect(), m_wStatus = " << m_wStatus << ", m_pITransport = "
                                                                << TracePtr(m_pITransport) << " sink = " << TracePtr(m_pITransportSink)
                                                                << " this=" << TracePtr(this));
  AddReference();
  m_Timer.Cancel();
  m_WaitTimer.Cancel();
  CmResult rv = CM_OK;
  if (m_pITransport && m_wStatus != STATUS_IDLE) {
    CM_INFO_TRACE("CRlbConnTCPServer::Disconnect(), aReason = " << aReason << " this=" << TracePtr(this));
    SendDisconn(aReason);
    rv = m_pITransport->Disconnect(aReason);
  }
  CCsConn::Disconnect(aReason);
  SetTPTransport(nullptr);
  SetCurrStatus(STATUS_IDLE);
  m_pITransportSink = nullptr;
  RemoveFromList();
  ReleaseReference();
  return rv;
}

// ---------------------------------------------------- CmRlbServerLiveKeeper

namespace {

// A function-local static is created at first use, so the mutex is ready even for callers that run
// during static initialization.
std::mutex& KeeperMutex() {
  static parlune::NoDestructor<std::mutex> mutex;
  return *mutex;
}

// Atomic so that the pointer can be read without taking the mutex.
std::atomic<CmRlbServerLiveKeeper*> g_pKeeper{nullptr};

}  // namespace

CmRlbServerLiveKeeper* CmRlbServerLiveKeeper::InstanceIfExists() { return g_pKeeper.load(); }

// The common case reads the pointer without a lock. The second load under the lock is needed
// because another thread may have created the keeper in between. If memory runs out, nothing is
// stored and the result is null, which the server's constructor checks for.
CmRlbServerLiveKeeper* CmRlbServerLiveKeeper::Instance() {
  CmRlbServerLiveKeeper* keeper = g_pKeeper.load();
  if (keeper) return keeper;
  std::lock_guard<std::mutex> lock(KeeperMutex());
  keeper = g_pKeeper.load();
  if (!keeper) {
    keeper = new (std::nothrow) CmRlbServerLiveKeeper();
    g_pKeeper.store(keeper);
  }
  CM_ASSERTE_RETURN(keeper, nullptr);
  return keeper;
}

CmRlbServerLiveKeeper::CmRlbServerLiveKeeper() : m_itWalk(m_listServers.end()) {
  CM_INFO_TRACE("CmRlbServerLiveKeeper::CmRlbServerLiveKeeper()"
                << " this=" << TracePtr(this));
  // A round starts every 11 s, so the servers' limits are noticed up to that much late.
  m_Timer.Schedule(this, Seconds(11), 0);
}

CmRlbServerLiveKeeper::~CmRlbServerLiveKeeper() {
  CM_INFO_TRACE("CmRlbServerLiveKeeper::~CmRlbServerLiveKeeper(), size = " << m_listServers.size()
                                                                           << " this=" << TracePtr(this));
  m_Timer.Cancel();
  std::lock_guard<std::mutex> lock(KeeperMutex());
  m_listServers.clear();
  // With the pointer cleared, the next call of Instance creates a fresh keeper.
  if (g_pKeeper.load() == this) g_pKeeper.store(nullptr);
}

// The entry lasts until the server's destructor calls Unregister.
CmResult CmRlbServerLiveKeeper::Register(CRlbConnTCPServer* aServer, uint32_t) {
  CRlbConnTCPServer* pServerConnection = aServer;
  CM_ASSERTE_RETURN(pServerConnection, CM_ERROR_FAILURE);
  m_listServers.push_back(aServer);
  return CM_OK;
}

CmResult CmRlbServerLiveKeeper::Unregister(CRlbConnTCPServer* aServer, uint32_t) {
  CRlbConnTCPServer* pServerConnection = aServer;
  CM_ASSERTE_RETURN(pServerConnection, CM_ERROR_FAILURE);
  for (auto it = m_listServers.begin(); it != m_listServers.end(); ++it) {
    if (*it != aServer) continue;
    // The walk's cursor is the entry it visits next.
    if (it == m_itWalk) {
      // The server being removed is the next one to visit. Moving the cursor to its successor
      // keeps the running walk from using an erased entry.
      m_itWalk = m_listServers.erase(it);
    } else {
      m_listServers.erase(it);
    }
    // May delete the keeper, so nothing after this line may touch its members.
    DestroyIfEmpty();
    return CM_OK;
  }
  return CM_ERROR_FAILURE;
}

void CmRlbServerLiveKeeper::OnTimer(CCmTimerWrapperID*) {
  m_bWalking = true;
  m_itWalk = m_listServers.begin();
  while (m_itWalk != m_listServers.end()) {
    CRlbConnTCPServer* server = *m_itWalk;
    // The cursor advances before the call because the server may be destroyed inside it and erase
    // its own entry.
    ++m_itWalk;
    server->OnTimer(nullptr);
  }
  // Until here DestroyIfEmpty did nothing, even if the last server left during the walk; that
  // check is made up for now.
  m_bWalking = false;
  DestroyIfEmpty();
}

// The keeper has no other owner: it deletes itself when the last server is gone, but never in the
// middle of a walk, which still uses its members.
void CmRlbServerLiveKeeper::DestroyIfEmpty() {
  if (!m_listServers.empty() || m_bWalking) return;
  delete this;
}
