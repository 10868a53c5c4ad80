// The engine of the PDU connections.
//
// Turns the user's SendData calls into data PDUs on the lower transport,
// reassembles the received stream into PDUs, hands data to the user's sink
// and keeps the acknowledgement count (bytes of data PDUs received). With a
// send buffer (capacity not 0) PDUs wait there until written and, where the
// peer acknowledges, until acknowledged; without one a PDU goes straight to
// the transport, or, in flush mode, user bytes are batched and each batch
// leaves as one data PDU.
//
// The handshake, the connect and disconnect procedures and the connection's
// own timers belong to the connection classes built on it; the engine calls
// their OnDisconnect when the received stream breaks its rules: 20018 for an
// invalid PDU (bad type, over 1048576 bytes, check-field failure), 10009
// for a protocol error (handshake PDU on the wrong side, data before the
// connection may carry it, a check bit without a key). Memory held for the
// stream is bounded by one PDU: a PDU declaring more is refused from its
// header.
//
// Thread safety: network thread only; nothing is locked.
#ifndef COMMKIT_CONNSVC_CS_CONN_H_
#define COMMKIT_CONNSVC_CS_CONN_H_

#include <cstdint>

#include "commkit/connsvc/cs_base.h"
#include "commkit/connsvc/cs_pdu.h"
#include "commkit/connsvc/cs_send_buf.h"
#include "commkit/core/cm_time_value.h"

// Options of the PDU connections.
constexpr uint32_t CS_OPT_MAX_BUFF_LEN = 132;
constexpr uint32_t CS_OPT_KEEPALIVE_INTERVAL = 134;
constexpr uint32_t CS_OPT_STORED_VALUE = 135;
constexpr uint32_t CS_OPT_FLUSH_SIZE = 141;
constexpr uint32_t CS_OPT_FLUSH_INTERVAL = 142;
constexpr uint32_t CS_OPT_CRC = 143;
constexpr uint32_t CS_OPT_KEY = 144;

// Instance types.
constexpr uint8_t CS_INSTANCE_SERVER = 1;
constexpr uint8_t CS_INSTANCE_CLIENT = 2;

class CM_EXPORT CCsConn : public CConnBase {
 public:
  explicit CCsConn(uint32_t aMaxBuffLen);
  ~CCsConn() override;

  // ICmTransport
  CmResult SendData(CCmMessageBlock& aData, CCmTransportParameter* aPara = nullptr) override;
  CmResult SetOption(uint32_t aCommand, void* aArg) override;
  CmResult GetOption(uint32_t aCommand, void* aArg) override;
  CmResult Disconnect(CmResult aReason) override;

  virtual CmResult SendKeepAlive();
  virtual CmResult SendConnReq();
  virtual CmResult SendConnResp();
  virtual CmResult SendDisconn(CmResult aReason);
  virtual CmResult SendDataFromSendBuf();
  virtual void DoACK(uint32_t aAck);
  // Hooks for the connection classes: the PDU is at the front of the
  // receive block and the override decodes (consumes) it.
  virtual void OnRecvConnResp() {}
  virtual void OnRecvConnReq() {}
  virtual void OnRecvDisconn();
  virtual void OnRecvKeepAlive();
  virtual void ACK2PeerIfPossiable(CCmMessageBlock& aData);

  // ICmTransportSink
  void OnReceive(CCmMessageBlock& aData, ICmTransport* aTrptId, CCmTransportParameter* aPara = nullptr) override;
  void OnSend(ICmTransport* aTrptId, CCmTransportParameter* aPara = nullptr) override;

  // CCmTimerWrapperIDSink: the flush timer only.
  void OnTimer(CCmTimerWrapperID* aId) override;

  void NeedKeepAlive(int aNeed) { m_bNeedKeepAlive = aNeed; }
  uint8_t GetInstanceType() const { return m_byInstanceType; }
  uint32_t GetRecvSeq() const { return m_dwRecvSeq; }
  uint32_t GetFlags() const { return m_dwFlags; }
  int IsKeyInited() const { return m_bKeyInited; }
  int IsFlushMode() const { return m_bFlushMode; }
  int IsRecvDisconn() const { return m_bRecvDisconn; }

 protected:
  int GetPDUType();
  void Reset4Recv();
  void Reset();
  // Offers the pending wire bytes; 0 when none are left.
  CmResult SendPending();
  // The next flush batch as one data PDU behind the pending bytes.
  CmResult FlushBatch();
  void InvalidPdu(uint32_t aRecvLen);
  void ProtocolError();
  void DiscardRecData();
  // The resumption token of a reliable connection (cs_pdu.h): the server's
  // ConnResp carries it once it is set, and so does every ConnReq naming a
  // channel. Null forgets it.
  void SetResumeToken(const unsigned char* aToken);

  uint8_t m_byInstanceType = 0;
  CCsSendBuf m_SendBuf;
  CCmMessageBlock* m_pmbRecvBuf = nullptr;
  CCmMessageBlock* m_pmbRecData = nullptr;  // wire bytes the transport has not taken
  CCmMessageBlock* m_pmbFlushBatch = nullptr;  // flush mode: user bytes not yet framed
  CCmMessageBlock* m_pmbConnReq = nullptr;
  uint32_t m_dwRecvSeq = 0;
  uint32_t m_dwRecvSinceACK = 0;
  uint32_t m_dwExpectLen = 1;
  uint8_t m_byType = 0;
  uint32_t m_dwDataLen = 0;
  int m_bRecvDisconn = 0;
  int m_bNeedOnSend = 0;
  int m_bNeedKeepAlive = 0;
  CCmTimeValue m_tvDisconn;
  uint32_t m_dwKeepAliveInterval = 10;
  int m_nOption135 = 0;
  uint32_t m_dwMaxBuffLen;
  uint32_t m_dwLastACKSent = 0;
  int m_bFlushMode = 0;
  uint32_t m_dwFlushSize = 4096;
  uint32_t m_dwFlushInterval = 50;
  CCmTimerWrapperID m_NegativeTimer;
  uint32_t m_dwFlags = 0;
  CCsCrcKey m_EncKey;
  CCsCrcKey m_DecKey;
  CCsTimerFact m_tfUdpStart;
  int m_bKeyInited = 0;
  int m_bHasResumeToken = 0;
  unsigned char m_ResumeToken[CS_RESUME_TOKEN_LEN] = {};
};

#endif  // COMMKIT_CONNSVC_CS_CONN_H_
