/*
 * Queued PDUs stay in m_listPDU, in sending order, until an acknowledgement or ClearAllSent frees
 * them, and m_pSendPDU points at the next one to write. AddToList links new PDUs in; PrepareSendMB
 * encodes the one pointed at into m_pmbSend, GetData lends that block to the caller, and
 * DataSentLen, called once per PDU taken whole, moves the pointer on. DoACK frees written PDUs
 * from the front, and DoReconnACK then moves the pointer back to the front for resending.
 */
#include "commkit/connsvc/cs_send_buf.h"

#include <algorithm>
#include <new>

#include "commkit/core/cm_message_block.h"
#include "commkit/core/kvotrace.h"

namespace {

bool IsDataType(uint8_t aType) { return aType == CS_PDU_TYPE_DATA || aType == CS_PDU_TYPE_DATA_START; }

}  // namespace

CCsSendBuf::CCsSendBuf(uint32_t aMaxBufLen) : m_dwMaxBufLen(aMaxBufLen) {}

CCsSendBuf::~CCsSendBuf() {
  if (!m_listPDU.empty()) {
    CM_WARNING_TRACE("CCsSendBuf::~CCsSendBuf there have some pdu's ack not arrived! count = "
                     << m_listPDU.size() << " this=" << static_cast<const void*>(this));
  }
  // The list frees its PDUs by itself, but m_pmbSend is a raw pointer that needs this call.
  Reset();
}

uint32_t CCsSendBuf::AddDataPDU(CCmMessageBlock* aData, int aWithAck, const CCsCrcKey& aKey, uint32_t aFlags) {
  CM_ASSERTE_RETURN(aData, 0);
  // Key and flags belong to the buffer, not to the PDU: PrepareSendMB encodes whatever comes next
  // with the latest ones, resends included.
  m_dwFlags = aFlags;
  m_Key = aKey;
  const uint32_t dataLen = aData->GetChainedLength();
  const uint32_t pduLen = CCsPduBase::GetFixLength(CS_PDU_TYPE_DATA, aWithAck) + dataLen;
  // Used length can exceed the capacity, since a Disconn skips this check: 262144 of 262144 used
  // plus 3 gives 262147. The first test catches that before the unsigned subtraction would wrap to
  // a huge free space.
  if (m_dwUsedLen > m_dwMaxBufLen || m_dwMaxBufLen - m_dwUsedLen < pduLen) {
    CM_INFO_TRACE("CCsSendBuf::AddDataPDU(), no space available"
                  << " this=" << static_cast<const void*>(this));
    return 0;
  }
  uint8_t type = CS_PDU_TYPE_DATA;
  if (CS_PDU_MAX_SEQ - m_dwNextSeq < pduLen) {
    m_dwNextSeq = 1;
    type = CS_PDU_TYPE_DATA_START;
  }
  CCmMessageBlock* data = aData->DuplicateChained();
  if (!data) return 0;
  auto pdu = std::unique_ptr<CCsPduData>(new (std::nothrow) CCsPduData(aWithAck, m_dwSeq4ACK, dataLen, type, data));
  if (!pdu) {
    data->DestroyChained();
    return 0;
  }
  // Consumed only once the PDU exists, so the failure returns above leave the caller's data
  // readable. The duplicate keeps its own read position.
  aData->AdvanceChainedReadPtr(dataLen);
  pdu->SetSeqStart(m_dwNextSeq);
  m_dwNextSeq = pdu->GetSeqEnd() + 1;
  AddToList(std::move(pdu));
  return dataLen;
}

uint32_t CCsSendBuf::AddKeepAlivePDU() {
  // A non-null m_pSendPDU means something is still waiting to be written.
  if (m_pSendPDU || m_dwUsedLen > m_dwMaxBufLen || m_dwMaxBufLen - m_dwUsedLen < 5) {
    CM_WARNING_TRACE("CCsSendBuf::AddKeepAlivePDU(), SendBuf is full, Keep Alive cannot be add."
                     << " this=" << static_cast<const void*>(this));
    return 0;
  }
  auto pdu = std::unique_ptr<CCsPduKeepAlive>(new (std::nothrow) CCsPduKeepAlive(m_dwSeq4ACK));
  if (!pdu) return 0;
  AddToList(std::move(pdu));
  return 5;
}

uint32_t CCsSendBuf::AddDisconnPDU(long aReason) {
  // Only the low 16 bits of the reason are kept; 20012 fits.
  auto pdu = std::unique_ptr<CCsPduDisconn>(new (std::nothrow) CCsPduDisconn(static_cast<uint16_t>(aReason)));
  if (!pdu) return 0;
  const uint32_t len = pdu->GetFixLength();
  AddToList(std::move(pdu));
  return len;
}

uint8_t CCsSendBuf::GetData(CCmMessageBlock*& aMb) {
  aMb = m_pmbSend;
  return m_pSendPDU ? m_pSendPDU->GetType() : CS_PDU_TYPE_INVALID;
}

void CCsSendBuf::DataSentLen(uint32_t) {
  CM_ASSERTE_RETURN_VOID(m_pSendPDU);
  // Must come before the pointer moves on: DoACK accepts only numbers that this call has recorded
  // as written.
  NoteWritten(*m_pSendPDU);
  DiscardSendMB();
  m_pSendPDU = m_pSendPDU->GetNext();
  PrepareSendMB();
}

void CCsSendBuf::NoteWritten(const CCsPduSendItem& aPdu) {
  if (!IsDataType(aPdu.GetType())) return;
  // The first write of a restarted numbering ends below everything written
  // before it; a rewound resend of it does not.
  if (aPdu.GetType() == CS_PDU_TYPE_DATA_START && aPdu.GetSeqStart() == 1 && m_dwSentEnd > aPdu.GetSeqEnd()) {
    m_dwSentEndBeforeRestart = m_dwSentEnd;
    m_dwSentEnd = aPdu.GetSeqEnd();
    return;
  }
  // After a reconnection PDUs are written again with lower ends; the maximum keeps the mark. With
  // 300 written, resending 101 to 200 leaves it at 300.
  m_dwSentEnd = std::max(m_dwSentEnd, aPdu.GetSeqEnd());
}

// With 100 acknowledged, 300 written and no restart pending, 50 and 301 are refused while 100 to
// 300 pass.
bool CCsSendBuf::WithinWritten(uint32_t aAck) const {
  const bool restartPending = m_dwSentEndBeforeRestart != 0;
  if (aAck < m_dwSeqACKed && !restartPending) return false;  // backwards without a restart
  return aAck <= m_dwSentEnd || (restartPending && aAck <= m_dwSentEndBeforeRestart);
}

int CCsSendBuf::DoACK(uint32_t aAck) {
  if (!WithinWritten(aAck)) {
    CM_WARNING_TRACE("CCsSendBuf::DoACK(), the ACK lies outside what was sent, ignored: ack = "
                     << aAck << ", acknowledged = " << m_dwSeqACKed << ", written = " << m_dwSentEnd
                     << " this=" << static_cast<const void*>(this));
    return -1;
  }
  if (m_listPDU.empty()) return -2;
  bool freed = false;
  if (aAck < m_dwSeqACKed) {
    CM_INFO_TRACE("CCsSendBuf::DoACK(), Seq# may rewind, dwSeqACKed = " << aAck << ", m_dwSeqACKed = "
                                                                       << m_dwSeqACKed << " this="
                                                                       << static_cast<const void*>(this));
    // The peer counts in the restarted numbering now.
    m_dwSentEndBeforeRestart = 0;
    // Counting starts afresh; the second loop raises this again as it frees PDUs of the restarted
    // numbering.
    m_dwSeqACKed = 0;
    // The peer counts from the restart on: what came before it is behind
    // the peer. A PDU not yet written is never freed.
    while (!m_listPDU.empty()) {
      CCsPduSendItem* front = m_listPDU.front().get();
      if (front == m_pSendPDU) break;
      if (front->GetType() == CS_PDU_TYPE_DATA_START && front->GetSeqStart() == 1) break;
      m_dwUsedLen -= LengthOf(*front);
      m_listPDU.pop_front();
      freed = true;
    }
  }
  bool boundary = false;
  while (!m_listPDU.empty()) {
    CCsPduSendItem* front = m_listPDU.front().get();
    // The next PDU to write must stay, because m_pSendPDU points into the list. Reaching it counts
    // as a boundary, so a repeated acknowledgement returns 0 although nothing is freed.
    if (front == m_pSendPDU) {
      CM_INFO_TRACE("CCsSendBuf::DoACK handle the sending PDU"
                    << " this=" << static_cast<const void*>(this));
      boundary = true;
      break;
    }
    // With 101 to 200 in front, 100 is a boundary and 150 falls inside. If 1 to 100 was freed
    // earlier in the same call, 150 still returns 0.
    if (aAck < front->GetSeqEnd()) {
      boundary = aAck + 1 == front->GetSeqStart();
      break;
    }
    m_dwUsedLen -= LengthOf(*front);
    if (IsDataType(front->GetType())) m_dwSeqACKed = front->GetSeqEnd();
    // Read before pop_front destroys the PDU that holds the link.
    const CCsPduSendItem* next = front->GetNext();
    m_listPDU.pop_front();
    freed = true;
    // The peer's count starts again at a restarted sequence (type 5): an
    // ACK never reaches across it.
    if (next && next->GetType() == CS_PDU_TYPE_DATA_START && next->GetSeqStart() == 1) break;
  }
  if (freed || boundary) return 0;
  return -1;
}

int CCsSendBuf::DoReconnACK(uint32_t aAck) {
  CM_INFO_TRACE("CCsSendBuf::DoReconnACK(), dwSeqACKed = " << aAck << " this=" << static_cast<const void*>(this));
  // This runs before the pointer is moved: with m_pSendPDU already at the front, DoACK would stop
  // at once and free nothing. A result of -2 is accepted, as an empty buffer has nothing to
  // resend.
  if (DoACK(aAck) == -1) {
    CM_ERROR_TRACE("CCsSendBuf::DoReconnACK ack failed and return code is -1!"
                   << " this=" << static_cast<const void*>(this));
    return -1;
  }
  DiscardSendMB();
  // Written but unacknowledged PDUs go out again: with 1 to 300 written in PDUs of 100 and 100
  // acknowledged, sending resumes at 101.
  m_pSendPDU = m_listPDU.empty() ? nullptr : m_listPDU.front().get();
  PrepareSendMB();
  return 0;
}

void CCsSendBuf::ClearAllSent() {
  // When everything has been written m_pSendPDU is null and the whole list goes.
  while (!m_listPDU.empty() && m_listPDU.front().get() != m_pSendPDU) {
    m_dwUsedLen -= LengthOf(*m_listPDU.front());
    m_listPDU.pop_front();
  }
}

void CCsSendBuf::SetMaxBufLen(uint32_t aMaxBufLen) {
  // Lowering the capacity drops nothing already queued; new data is refused until enough has been
  // freed.
  m_dwMaxBufLen = aMaxBufLen;
  if (aMaxBufLen == 0) Reset();
}

void CCsSendBuf::Reset() {
  DiscardSendMB();
  m_pSendPDU = nullptr;
  m_listPDU.clear();
  m_dwSeqACKed = 0;
  m_dwSeq4ACK = 0;
  m_dwNextSeq = 1;
  m_dwUsedLen = 0;
  m_dwSentEnd = 0;
  m_dwSentEndBeforeRestart = 0;
}

void CCsSendBuf::AddToList(std::unique_ptr<CCsPduSendItem> aPdu) {
  CCsPduSendItem* pSendPDU = aPdu.get();
  CM_ASSERTE_RETURN_VOID(pSendPDU);
  if (!m_listPDU.empty()) m_listPDU.back()->SetNext(pSendPDU);
  const uint32_t len = LengthOf(*pSendPDU);
  m_listPDU.push_back(std::move(aPdu));
  m_dwUsedLen += len;
  // Null here means all earlier PDUs are written, though some may still await acknowledgement, so
  // the new one is next. Otherwise DataSentLen reaches it through the link set above.
  if (!m_pSendPDU) {
    m_pSendPDU = pSendPDU;
    PrepareSendMB();
  }
}

// On failure m_pmbSend stays null while m_pSendPDU remains set, so GetData then gives a valid type
// with a null block.
void CCsSendBuf::PrepareSendMB() {
  DiscardSendMB();
  if (!m_pSendPDU) return;
  m_pSendPDU->SetACK(m_dwSeq4ACK);
  CCmMessageBlock* header =
      new (std::nothrow) CCmMessageBlock(m_pSendPDU->GetFixLength(), nullptr, CCmMessageBlock::DUPLICATED);
  if (!header) return;
  const CmResult rv = m_pSendPDU->EncodeHeader(*header, m_Key, m_dwFlags);
  if (CM_FAILED(rv)) {
    CM_ERROR_TRACE("CCsSendBuf::PrepareSendMB, encode failed rv=" << rv << " type="
                                                                  << static_cast<unsigned>(m_pSendPDU->GetType())
                                                                  << " this=" << static_cast<const void*>(this));
    header->DestroyChained();
    return;
  }
  // The transport advances what it is given; the PDU's own chain must stay
  // whole for a resend.
  if (CCmMessageBlock* data = m_pSendPDU->GetData()) {
    CCmMessageBlock* dup = data->DuplicateChained();
    if (!dup) {
      header->DestroyChained();
      return;
    }
    header->Append(dup);
  }
  m_pmbSend = header;
}

// Destroys only the encoded header and the duplicated data chain; the PDU keeps its own chain and
// can be encoded again.
void CCsSendBuf::DiscardSendMB() {
  if (m_pmbSend) m_pmbSend->DestroyChained();
  m_pmbSend = nullptr;
}
