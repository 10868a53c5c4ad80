// The send buffer of a PDU connection: the queued PDUs in sending order,
// those not yet written and, where the peer acknowledges, those written but
// not yet acknowledged.
//
// Data PDUs are numbered by bytes of whole PDUs (fixed length plus data),
// from 1, each start following the previous end; near 0xFFF00000 the
// numbering restarts at 1 with a type-5 PDU. An acknowledgement (the peer's
// count of received data-PDU bytes) frees the PDUs it covers. Only the next
// PDU to write is encoded, just before it is written, so it carries the
// newest acknowledgement of our own; queued data is held by reference.
//
// The capacity bounds the bytes of data PDUs and keep-alives it accepts;
// a Disconn is always queued.
//
// An acknowledgement must lie within what was written: at most the highest
// sequence end written (of the numbering before a restart too, while the
// peer may still count in it), and below the last one acknowledged only
// once a restart has been written. Any other value frees nothing and
// answers -1, so a peer cannot make the buffer drop data it never received.
//
// Thread safety: none; used by its connection on the network thread.
#ifndef COMMKIT_CONNSVC_CS_SEND_BUF_H_
#define COMMKIT_CONNSVC_CS_SEND_BUF_H_

#include <cstdint>
#include <list>
#include <memory>

#include "commkit/connsvc/cs_pdu.h"
#include "commkit/core/cm_defines.h"

class CCmMessageBlock;

class CM_EXPORT CCsSendBuf {
 public:
  explicit CCsSendBuf(uint32_t aMaxBufLen);
  virtual ~CCsSendBuf();
  CCsSendBuf(const CCsSendBuf&) = delete;
  CCsSendBuf& operator=(const CCsSendBuf&) = delete;

  // Queues one data PDU holding every readable byte of aData and consumes
  // them; returns their number. 0 when there is no room: aData is untouched.
  uint32_t AddDataPDU(CCmMessageBlock* aData, int aWithAck, const CCsCrcKey& aKey, uint32_t aFlags);
  // Queues a KeepAlive (returns 5) only when everything queued has been
  // written and 5 bytes are free; else 0.
  uint32_t AddKeepAlivePDU();
  // Queues a Disconn without a room check; returns its length (3).
  uint32_t AddDisconnPDU(long aReason);

  // The encoded next PDU (null when none) and its type, 15 when none. The
  // chain stays the buffer's; the caller only advances its read position.
  uint8_t GetData(CCmMessageBlock*& aMb);
  // The transport took the whole encoded PDU: the next one is prepared.
  void DataSentLen(uint32_t aLen);

  // Frees what aAck covers: 0 when something was freed or aAck ends at a
  // PDU boundary, -1 when it falls inside a PDU or outside what was written
  // (nothing freed), -2 when nothing is queued.
  int DoACK(uint32_t aAck);
  // After a reconnection: DoACK, then sending restarts at the first PDU
  // still queued. -1 when aAck matches no boundary held.
  int DoReconnACK(uint32_t aAck);
  // Frees every written PDU (for connections without acknowledgements).
  void ClearAllSent();

  void SetSeq4ACK(uint32_t aSeq) { m_dwSeq4ACK = aSeq; }
  // 0 also empties the buffer.
  void SetMaxBufLen(uint32_t aMaxBufLen);
  uint32_t GetMaxBufLen() const { return m_dwMaxBufLen; }
  // Empties the buffer and restarts the numbering; the capacity stays.
  void Reset();

  uint32_t GetUsedLen() const { return m_dwUsedLen; }
  uint32_t GetNextSeq() const { return m_dwNextSeq; }
  uint32_t GetSeqACKed() const { return m_dwSeqACKed; }
  size_t GetPduCount() const { return m_listPDU.size(); }
  const CCsPduSendItem* GetSendPDU() const { return m_pSendPDU; }
  // The queued PDUs, front first, for inspection.
  const std::list<std::unique_ptr<CCsPduSendItem>>& GetList() const { return m_listPDU; }

 private:
  void AddToList(std::unique_ptr<CCsPduSendItem> aPdu);
  void PrepareSendMB();
  void DiscardSendMB();
  static uint32_t LengthOf(CCsPduSendItem& aPdu) { return aPdu.GetFixLength() + aPdu.GetDataLen(); }
  // Records a PDU the transport has taken whole.
  void NoteWritten(const CCsPduSendItem& aPdu);
  bool WithinWritten(uint32_t aAck) const;

  uint32_t m_dwMaxBufLen;
  std::list<std::unique_ptr<CCsPduSendItem>> m_listPDU;
  CCsPduSendItem* m_pSendPDU = nullptr;
  CCmMessageBlock* m_pmbSend = nullptr;
  uint32_t m_dwNextSeq = 1;
  uint32_t m_dwSeqACKed = 0;
  uint32_t m_dwSeq4ACK = 0;
  uint32_t m_dwUsedLen = 0;
  // Highest sequence end written in the current numbering, and in the one
  // before a restart until the peer's count has followed the restart (0:
  // no restart pending).
  uint32_t m_dwSentEnd = 0;
  uint32_t m_dwSentEndBeforeRestart = 0;
  uint32_t m_dwFlags = 0;
  CCsCrcKey m_Key;
};

#endif  // COMMKIT_CONNSVC_CS_SEND_BUF_H_
