// Package connections: PDU connections without acknowledgements, resending
// or reconnection. Every SendData becomes one data PDU (a package) that is
// taken whole or refused; at most one package waits for the transport. The
// handshake is one ConnReq and one ConnResp of connection type 2, the
// channel stays 0; keep-alive is optional (bit 0x20000000 of the type word)
// and, when on, a side that hears nothing for the silence limit (option
// 140, 120 s) gives up with 20005. A lost transport ends the connection.
//
// CPkgConnClient is made by the connector adapter for every connect,
// CPkgConnServer by the acceptor sink for every accepted transport, and
// CPkgConnAttach by a caller over a transport it already holds (no
// handshake).
//
// The upper layer hears once per connect attempt whether it succeeded.
//
// Thread safety: network thread only; nothing is locked.
#ifndef COMMKIT_CONNSVC_CS_PKG_H_
#define COMMKIT_CONNSVC_CS_PKG_H_

#include <cstdint>

#include "commkit/connsvc/cs_adapters.h"
#include "commkit/connsvc/cs_conn.h"

// Options of the package connections.
constexpr uint32_t CS_OPT_NEED_KEEPALIVE = 131;
constexpr uint32_t CS_OPT_ENGINE_SENDING = 133;
constexpr uint32_t CS_OPT_SILENCE_LIMIT = 140;

constexpr uint32_t CTYPE_PDU_PACKAGE_KEEPALIVE = 0x20000000;

class CM_EXPORT CPkgConn : public CCsConn {
 public:
  explicit CPkgConn(uint32_t aMaxBuffLen);
  ~CPkgConn() override;

  // 0 taken (the caller's block is consumed); 10009 not connected; while
  // the previous package is still with the transport, the transport's
  // answer and the data stays with the caller (retry after OnSend); a
  // transport that fails the new package fails the call.
  CmResult SendData(CCmMessageBlock& aData, CCmTransportParameter* aPara = nullptr) override;
  CmResult SetOption(uint32_t aCommand, void* aArg) override;
  CmResult GetOption(uint32_t aCommand, void* aArg) override;
  CmResult Disconnect(CmResult aReason) override;
  CmResult SendKeepAlive() override;
  CmResult SendDisconn(CmResult aReason) override;
  CmResult SendDataFromSendBuf() override;
  virtual void ACK2PeerIfPossiable() {}
  using CCsConn::ACK2PeerIfPossiable;

  void OnSend(ICmTransport* aTrptId, CCmTransportParameter* aPara = nullptr) override;

  void Reset();

 protected:
  CmResult SendData_i();
  void DiscardPending();
  // Gives up after silence (keep-alive on), or sends a keep-alive when due.
  void CheckAlive(const char* aWho);

  int m_bEngineSending = 0;
  CCmMessageBlock* m_pmbPending = nullptr;
  int m_bIndicated = 0;
  uint32_t m_dwSilenceLimit = 120;  // seconds
};

class CM_EXPORT CPkgConnClient : public CPkgConn {
 public:
  CPkgConnClient();
  ~CPkgConnClient() override;

  void SetConnConnector(CCsConnectorAdapter* aConnector) { m_pConnConnector = aConnector; }
  void CancelHandShake();

  void OnRecvConnResp() override;
  void OnRecvDisconn() override;
  void OnDisconnect(CmResult aReason, ICmTransport* aTrptId) override;
  void OnConnectIndication(CmResult aReason, ICmTransport* aTrpt, ICmAcceptorConnectorId* aRequestId) override;
  void OnTimer(CCmTimerWrapperID* aId) override;

 private:
  // Tells the upper layer of a failed connect, once per attempt.
  void IndicateFailure(CmResult aReason);

  CCsConnectorAdapter* m_pConnConnector = nullptr;
  int m_bRespReceived = 0;
  int m_bHandShakeDone = 0;
  int m_bHandShakeCancelled = 0;
};

class CM_EXPORT CPkgConnServer : public CPkgConn {
 public:
  CPkgConnServer();
  ~CPkgConnServer() override;

  void SetConnAcceptor(CCsAcceptorAdapter* aAcceptor);
  CCmTimeValue GetDisconnTimestamp() const { return m_tvDisconn; }
  void Reset();

  void OnRecvConnReq() override;
  void OnDisconnect(CmResult aReason, ICmTransport* aTrptId) override;
  void OnConnectIndication(CmResult aReason, ICmTransport* aTrpt, ICmAcceptorConnectorId* aRequestId) override;
  void OnTimer(CCmTimerWrapperID* aId) override;

 private:
  CCsAcceptorAdapter* m_pConnAcceptor = nullptr;  // counted
  CCmTimerWrapperID m_ReleaseTimer;
};

class CM_EXPORT CPkgConnAttach : public CPkgConn {
 public:
  // Over aTransport (null: stays closed), connected at once, channel 0.
  CPkgConnAttach(ICmTransport* aTransport, int aNeedKeepAlive);
  ~CPkgConnAttach() override;

  void OnDisconnect(CmResult aReason, ICmTransport* aTrptId) override;
  void OnConnectIndication(CmResult aReason, ICmTransport* aTrpt, ICmAcceptorConnectorId* aRequestId) override;
  void OnTimer(CCmTimerWrapperID* aId) override;
};

#endif  // COMMKIT_CONNSVC_CS_PKG_H_
