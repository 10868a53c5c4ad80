// Reliable connections: PDU connections with acknowledgements that survive
// the loss of their TCP transport. The client connects again to the same
// peer and repeats the handshake naming its channel; the server's old
// connection object takes the new transport over (Attach) and both sides
// resend what the other has not acknowledged. The upper layer keeps one
// ICmTransport throughout and sees OnSend when sending may resume.
//
// Limits: the client reconnects 1 s after a drop (5 s when the dropped
// link had no handshake, or over UDP), gives up after 130 s without
// receiving or on the sixth drop within 60 s (20017), and reconnects after
// 30 s of silence; a server waits 120 s for its client's ConnReq or return
// (20006) and gives up after 120 s of silence (20005). The process-wide
// CmRlbServerLiveKeeper runs every server's checks every 11 s.
//
// Resumption: the ConnResp that gives a channel carries 128 random bits
// (OpenSSL RAND_bytes), and a ConnReq returning to the channel must carry
// them back (the PDU layout is in cs_pdu.h); channel numbers are handed out
// in sequence and are no secret. A channel is taken over only by a client
// with its token from the IP address of the channel's first connection,
// else the requester is refused with 20012 and the session goes on. A
// return while the channel's server still holds a live transport is
// refused with 20024: the client tries again 5 s later, as after a failed
// connect, by which time the server has normally seen its drop. A server
// that never sees it ends the channel after 120 s of silence, and the
// return is then refused with 20012. A channel conflict ends the requester
// alone.
//
// Thread safety: network thread only; the keeper's instance pointer is the
// one thing under a lock.
#ifndef COMMKIT_CONNSVC_CS_RLB_TCP_H_
#define COMMKIT_CONNSVC_CS_RLB_TCP_H_

#include <cstdint>
#include <list>
#include <string>

#include "commkit/connsvc/cs_adapters.h"
#include "commkit/connsvc/cs_conn.h"

// Reasons of the reliable connections.
constexpr CmResult CS_REASON_NO_ANSWER = 20006;
constexpr CmResult CS_REASON_OLD_TRANSPORT_CLOSED = 20011;
constexpr CmResult CS_REASON_CANNOT_RESUME = 20012;
constexpr CmResult CS_REASON_WRONG_CONN_TYPE = 20013;
constexpr CmResult CS_REASON_TOO_MANY_DROPS = 20017;
constexpr CmResult CS_REASON_RECONNECT = 20022;
constexpr CmResult CS_REASON_TWO_CHANNELS = 20023;
// Disconn PDU only: the channel's server still holds a live transport.
constexpr CmResult CS_REASON_SESSION_BUSY = 20024;

constexpr uint32_t CS_RLB_SEND_BUF_LEN = 262144;

class CM_EXPORT CRlbConnTCPClient : public CCsConn {
 public:
  explicit CRlbConnTCPClient(uint32_t aMaxBuffLen = CS_RLB_SEND_BUF_LEN);
  ~CRlbConnTCPClient() override;

  void SetConnConnector(CCsConnectorAdapter* aConnector);
  void CancelHandShake();

  // 20003 when already called. The Disconn PDU is handed to the transport,
  // which is closed once it has taken it, or after 200 ms.
  CmResult Disconnect(CmResult aReason) override;
  CmResult GetOption(uint32_t aCommand, void* aArg) override;

  void OnRecvConnResp() override;
  void OnRecvDisconn() override;
  void OnSend(ICmTransport* aTrptId, CCmTransportParameter* aPara = nullptr) override;
  void OnDisconnect(CmResult aReason, ICmTransport* aTrptId) override;
  void OnConnectIndication(CmResult aReason, ICmTransport* aTrpt, ICmAcceptorConnectorId* aRequestId) override;
  void OnTimer(CCmTimerWrapperID* aId) override;

  uint32_t GetDropCount() const { return m_dwDropCount; }

 protected:
  virtual void Reconnect();
  void Reset4Reconnect();
  void Reset() { CCsConn::Reset(); }

 private:
  void TellFailedConnect(CmResult aReason);
  void TellLoss(CmResult aReason);
  void ReleaseTransport(CmResult aReason);
  void FinishClose();

  CCsConnectorAdapter* m_pConnConnector = nullptr;  // counted
  int m_bIndicated = 0;
  int m_bHandShakeCancelled = 0;
  CCmTimerWrapperID m_ReconnectTimer;
  CCmTimerWrapperID m_DropWindowTimer;
  uint32_t m_dwDropCount = 0;
  int m_bDropWindow = 0;
  int m_bStopFlag = 0;
  int m_bRespReceived = 0;
  // Disconnect waits for its Disconn PDU to leave.
  CCmTimerWrapperID m_CloseTimer;
  int m_bClosing = 0;
  CmResult m_nCloseReason = 0;
};

class CM_EXPORT CRlbConnTCPServer : public CCsConn {
 public:
  explicit CRlbConnTCPServer(uint32_t aMaxBuffLen = CS_RLB_SEND_BUF_LEN);
  ~CRlbConnTCPServer() override;

  void SetConnAcceptor(CCsAcceptorAdapter* aAcceptor);
  void SetServerList(ServerListT<CRlbConnTCPServer>* aList) { m_pServerList = aList; }
  CCmTimeValue GetDisconnTimestamp() const { return m_tvDisconn; }
  void TryOnDisconnIndicate();

  CmResult Disconnect(CmResult aReason) override;
  CmResult GetOption(uint32_t aCommand, void* aArg) override;

  void OnRecvConnReq() override;
  void OnRecvKeepAlive() override;
  void OnDisconnect(CmResult aReason, ICmTransport* aTrptId) override;
  void OnConnectIndication(CmResult aReason, ICmTransport* aTrpt, ICmAcceptorConnectorId* aRequestId) override;
  // Null: the keeper's walk.
  void OnTimer(CCmTimerWrapperID* aId) override;

  static uint32_t m_sdwConnectionID;

 protected:
  void Attach(CRlbConnTCPServer* aNew);
  void Reset4ReconnComing();
  void Reset();

 private:
  void RemoveFromList();
  // Refuses a returning client on this (carrier) connection.
  void Refuse(CmResult aReason);

  ServerListT<CRlbConnTCPServer>* m_pServerList = nullptr;
  CCsAcceptorAdapter* m_pConnAcceptor = nullptr;  // counted
  CCmTimerWrapperID m_WaitTimer;
  std::string m_strFirstPeerIp;  // the client that got the channel
};

// Runs every registered server's checks every 11 s on the network thread.
// It exists while servers are registered: made by the first Register,
// destroyed after the last Unregister (at the end of a walk in progress),
// so its timer always belongs to the current network thread.
class CM_EXPORT CmRlbServerLiveKeeper : public CCmTimerWrapperIDSink {
 public:
  static CmRlbServerLiveKeeper* Instance();
  // The instance if one exists, without making one.
  static CmRlbServerLiveKeeper* InstanceIfExists();

  CmResult Register(CRlbConnTCPServer* aServer, uint32_t aConnectionId);
  CmResult Unregister(CRlbConnTCPServer* aServer, uint32_t aConnectionId);
  void OnTimer(CCmTimerWrapperID* aId) override;
  size_t GetSize() const { return m_listServers.size(); }

 private:
  CmRlbServerLiveKeeper();
  ~CmRlbServerLiveKeeper() override;
  void DestroyIfEmpty();

  CCmTimerWrapperID m_Timer;
  std::list<CRlbConnTCPServer*> m_listServers;
  std::list<CRlbConnTCPServer*>::iterator m_itWalk;
  bool m_bWalking = false;
};

#endif  // COMMKIT_CONNSVC_CS_RLB_TCP_H_
