// Two framed connections without handshake or PDUs.
//
// CPkgSender: a pass-through whose SendData takes a whole message or
// nothing. It keeps at most one message the transport has not taken; while
// that one is pending every new message is refused with 10013 and the user
// waits for OnSend. Received bytes reach the user as they arrive.
//
// CLenPkgConn: every message travels behind its length, 4 bytes big-endian;
// the receiver hands each message to the user whole, in order, within the
// OnReceive call that completes it. A length of 0 or above 1048576 ends the
// connection with 20018; the sender refuses longer messages (10008).
//
// Both report a lost transport to the user once (OnDisconnect with the
// transport's reason); after the user's own Disconnect they report nothing.
//
// Thread safety: network thread only, like every framed connection.
#ifndef COMMKIT_CONNSVC_CS_PKG_SENDER_H_
#define COMMKIT_CONNSVC_CS_PKG_SENDER_H_

#include <cstdint>

#include "commkit/connsvc/cs_adapters.h"
#include "commkit/connsvc/cs_base.h"
#include "commkit/core/cm_time_value.h"

class CM_EXPORT CPkgSender : public CConnBase {
 public:
  CPkgSender();
  ~CPkgSender() override;

  CmResult SendData(CCmMessageBlock& aData, CCmTransportParameter* aPara = nullptr) override;
  CmResult SetOption(uint32_t aCommand, void* aArg) override;
  // 107: the transport's kind combined with this kind's type value.
  CmResult GetOption(uint32_t aCommand, void* aArg) override;
  CmResult Disconnect(CmResult aReason) override;

  void OnReceive(CCmMessageBlock& aData, ICmTransport* aTrptId, CCmTransportParameter* aPara = nullptr) override;
  void OnSend(ICmTransport* aTrptId, CCmTransportParameter* aPara = nullptr) override;
  void OnDisconnect(CmResult aReason, ICmTransport* aTrptId) override;
  void OnConnectIndication(CmResult aReason, ICmTransport* aTrpt, ICmAcceptorConnectorId* aRequestId) override;
  void OnTimer(CCmTimerWrapperID*) override {}

  // The adapter that made this connection (no reference).
  void SetConnConnector(CCsConnectorAdapter* aConnector) { m_pConnConnector = aConnector; }
  // The listener's adapter (one reference held).
  void SetConnAcceptor(CCsAcceptorAdapter* aAcceptor);
  void SetServerList(void* aList) { m_pServerList = aList; }
  CCmTimeValue GetDisconnTimestamp() const { return m_tvDisconn; }
  void NeedKeepAlive(int) {}
  void CancelHandShake() {}
  void TryOnDisconnIndicate() {}

 protected:
  CmResult SendData_i();
  void Reset();
  void DiscardSendData();

  CCmMessageBlock* m_pmbSendData = nullptr;
  // The transport left part of m_pmbSendData and will call OnSend when it
  // has room: offering the rest before that only repeats a failed send.
  bool m_bOnSendOwed = false;
  CCsConnectorAdapter* m_pConnConnector = nullptr;
  void* m_pServerList = nullptr;
  CCsAcceptorAdapter* m_pConnAcceptor = nullptr;
  CCmTimeValue m_tvDisconn;
};

class CM_EXPORT CLenPkgConn : public CPkgSender {
 public:
  CLenPkgConn();
  ~CLenPkgConn() override;

  CmResult SendData(CCmMessageBlock& aData, CCmTransportParameter* aPara = nullptr) override;
  CmResult Disconnect(CmResult aReason) override;
  void OnReceive(CCmMessageBlock& aData, ICmTransport* aTrptId, CCmTransportParameter* aPara = nullptr) override;
  void OnSend(ICmTransport* aTrptId, CCmTransportParameter* aPara = nullptr) override;
  void OnDisconnect(CmResult aReason, ICmTransport* aTrptId) override;
  void OnConnectIndication(CmResult aReason, ICmTransport* aTrpt, ICmAcceptorConnectorId* aRequestId) override;

  // Bytes held for the message being received (bounded by one message).
  uint32_t GetHeldRecvLen() const;

 protected:
  CmResult SendData_i();
  void Reset4Recv() {
    m_dwExpectLen = 4;
    m_dwPkgLen = 0;
  }

  CCmMessageBlock* m_pmbRecv = nullptr;
  CCmMessageBlock* m_pmbRecvRest = nullptr;
  uint32_t m_dwExpectLen = 4;
  uint32_t m_dwPkgLen = 0;
};

#endif  // COMMKIT_CONNSVC_CS_PKG_SENDER_H_
