/*
 * Converts the connection's PDUs to and from wire bytes and computes the check field of data PDUs.
 * Encoders and decoders handle their fields in wire order through a byte stream laid over a
 * message block, and ask that stream once, at the end, whether it is still good. For data PDUs the
 * header functions deal with type, ACK and length part, and Encode and Decode add the data chain
 * around them. CCsCrcKey supplies the mask that sender and receiver XOR onto the CRC; the flags
 * word passed in selects the form, so both ends need matching settings.
 */
#include "commkit/connsvc/cs_pdu.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cstring>

#include "commkit/core/cm_byte_stream.h"
#include "commkit/core/cm_message_block.h"
#include "commkit/core/cm_util.h"
#include "commkit/core/kvotrace.h"
#include "common/crypto/cipher_context.h"

namespace {

// Shifting keeps the byte order independent of the host: 0x1234 is stored as 12 34 on any machine.
void PutU16(unsigned char* p, uint16_t v) {
  p[0] = static_cast<unsigned char>(v >> 8);
  p[1] = static_cast<unsigned char>(v);
}
void PutU32(unsigned char* p, uint32_t v) {
  p[0] = static_cast<unsigned char>(v >> 24);
  p[1] = static_cast<unsigned char>(v >> 16);
  p[2] = static_cast<unsigned char>(v >> 8);
  p[3] = static_cast<unsigned char>(v);
}
uint16_t GetU16(const unsigned char* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }
uint32_t GetU32(const unsigned char* p) {
  return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
         (static_cast<uint32_t>(p[2]) << 8) | p[3];
}

void WriteU8(CCmByteStreamNetwork& s, uint8_t v) { s.Write(&v, 1); }
void WriteU16(CCmByteStreamNetwork& s, uint16_t v) {
  unsigned char b[2];
  PutU16(b, v);
  s.Write(b, 2);
}
void WriteU32(CCmByteStreamNetwork& s, uint32_t v) {
  unsigned char b[4];
  PutU32(b, v);
  s.Write(b, 4);
}
// The readers start from zeros, so a short read still gives a defined value; the shortage itself
// shows only in the stream's state.
uint8_t ReadU8(CCmByteStreamNetwork& s) {
  uint8_t v = 0;
  s.Read(&v, 1);
  return v;
}
uint16_t ReadU16(CCmByteStreamNetwork& s) {
  unsigned char b[2] = {0, 0};
  s.Read(b, 2);
  return GetU16(b);
}
uint32_t ReadU32(CCmByteStreamNetwork& s) {
  unsigned char b[4] = {0, 0, 0, 0};
  s.Read(b, 4);
  return GetU32(b);
}

// Called once after the last field, so it relies on the stream staying bad after an earlier read
// or write has failed.
CmResult StreamResult(const CCmByteStreamNetwork& s) { return s.IsGood() ? CM_OK : CM_ERROR_FAILURE; }

// Any one of the three bits is enough, because a check field exists only in the short form. With
// 0x4 alone the sender still writes that form, with a check field of 0.
bool IsShortFormPdu(uint32_t aFlags) {
  return (aFlags & (CS_PDU_FLAG_SHORT_FORM | CS_PDU_FLAG_CRC | CS_PDU_FLAG_CRC_IF_SET)) != 0;
}

}  // namespace

// ------------------------------------------------------------- CCsCrcKey

CmResult CCsCrcKey::SetKeyText(const unsigned char* aKey, size_t aLength) {
  // Cleared before anything can fail, so after every error return the key counts as not set and
  // the mask is 0, never the mask of the previous key.
  Clear();
  const EVP_CIPHER* cipher = nullptr;
  switch (aLength) {
    case 16: cipher = EVP_aes_128_ofb(); break;
    case 24: cipher = EVP_aes_192_ofb(); break;
    case 32: cipher = EVP_aes_256_ofb(); break;
    default: return CM_ERROR_INVALID_ARG;
  }
  if (!aKey) return CM_ERROR_INVALID_ARG;
  // A fresh stream per PDU over the same vector always starts with the same
  // key-stream bytes, so the mask is computed once per key.
  const parlune::crypto::CipherContext ctx = parlune::crypto::new_cipher_context();
  if (!ctx) return CM_ERROR_FAILURE;
  // OFB XORs its key stream onto the input, so encrypting zeros yields the first two key-stream
  // bytes themselves.
  const unsigned char zero[2] = {0, 0};
  unsigned char out[2] = {0, 0};
  int outLen = 0;
  if (EVP_EncryptInit_ex(ctx.get(), cipher, nullptr, aKey, kCsCrcIv) != 1 ||
      EVP_EncryptUpdate(ctx.get(), out, &outLen, zero, 2) != 1 || outLen != 2) {
    return CM_ERROR_FAILURE;
  }
  m_Mask[0] = out[0];
  m_Mask[1] = out[1];
  m_bSet = true;
  return CM_OK;
}

void CCsCrcKey::Clear() {
  m_bSet = false;
  m_Mask[0] = m_Mask[1] = 0;
}

// The CRC runs on from the length bytes into the data. For 100 bytes it covers 00 64 and then the
// first 32 data bytes; for 10 bytes, 00 0A and all ten. The cast keeps only the low 16 bits of the
// length, which loses nothing in the short form.
uint16_t CsPduCalcCrc(uint32_t aLength, CCmMessageBlock* aData) {
  uint16_t crc = 0;
  unsigned char len[2];
  PutU16(len, static_cast<uint16_t>(aLength));
  CalcCRC16(crc, len, 2);
  if (aData) CalcCRC16_m(crc, *aData, std::min<uint32_t>(aLength, 32));
  return crc;
}

// ------------------------------------------------------------ CCsPduBase

CmResult CCsPduBase::Decode(CCmMessageBlock& aMb) {
  CCmByteStreamNetwork is(aMb);
  m_byType = ReadU8(is);
  return StreamResult(is);
}

CmResult CCsPduBase::Encode(CCmMessageBlock& aMb) {
  CCmByteStreamNetwork os(aMb);
  WriteU8(os, m_byType);
  return StreamResult(os);
}

uint32_t CCsPduBase::GetFixLength() { return GetFixLength(m_byType, 1); }

uint32_t CCsPduBase::GetFixLength(uint8_t aType, int aWithAck) {
  switch (aType) {
    case CS_PDU_TYPE_NONE: return 1;
    case CS_PDU_TYPE_CONN_REQ:
    case CS_PDU_TYPE_CONN_RESP: return 8;
    case CS_PDU_TYPE_DISCONN: return 3;
    case CS_PDU_TYPE_KEEPALIVE: return 5;
    case CS_PDU_TYPE_DATA_START:
    // One figure serves both forms: after the type byte and the optional ACK, the long form has a
    // 4-byte length and the short form a 2-byte check field plus a 2-byte length.
    case CS_PDU_TYPE_DATA: return aWithAck ? 9 : 5;
    default:
      CM_ERROR_TRACE("CCsPduBase::GetFixLength(BYTE byType, BOOL bNeedACK), Invalid PDU type, byType = "
                     << static_cast<unsigned>(aType));
      return 0;
  }
}

// ----------------------------------------------------- CCsPduConnReqResp

CmResult CCsPduConnReqResp::Decode(CCmMessageBlock& aMb, const CCsCrcKey&, uint32_t) {
  CCmByteStreamNetwork is(aMb);
  m_byType = ReadU8(is);
  m_dwACK = ReadU32(is);
  m_wConTag = ReadU16(is);
  const uint8_t connType = ReadU8(is);
  // A byte of 0x82 therefore means connection type 2 with a token behind it.
  m_byConnType = static_cast<uint8_t>(connType & ~CS_CONN_TYPE_TOKEN_FLAG);
  // Reset first so that an object decoded twice does not keep the earlier token flag. If the token
  // is cut short the flag stays false and the result is a failure.
  m_bHasToken = false;
  if (is.IsGood() && (connType & CS_CONN_TYPE_TOKEN_FLAG)) {
    is.Read(m_Token, CS_RESUME_TOKEN_LEN);
    m_bHasToken = is.IsGood();
  }
  return StreamResult(is);
}

CmResult CCsPduConnReqResp::Encode(CCmMessageBlock& aMb, const CCsCrcKey&, uint32_t) {
  CCmByteStreamNetwork os(aMb);
  WriteU8(os, m_byType);
  WriteU32(os, m_dwACK);
  WriteU16(os, m_wConTag);
  WriteU8(os, m_bHasToken ? static_cast<uint8_t>(m_byConnType | CS_CONN_TYPE_TOKEN_FLAG) : m_byConnType);
  if (m_bHasToken) os.Write(m_Token, CS_RESUME_TOKEN_LEN);
  return StreamResult(os);
}

bool CsStoreResumeToken(unsigned char (&aDest)[CS_RESUME_TOKEN_LEN], const unsigned char* aToken) {
  if (aToken) {
    std::memcpy(aDest, aToken, CS_RESUME_TOKEN_LEN);
  } else {
    // Overwrites the old token, so a cleared token leaves no stale bytes in the destination.
    std::memset(aDest, 0, CS_RESUME_TOKEN_LEN);
  }
  return aToken != nullptr;
}

void CCsPduConnReqResp::SetToken(const unsigned char* aToken) { m_bHasToken = CsStoreResumeToken(m_Token, aToken); }

// -------------------------------------------------------- CCsPduSendItem

CCsPduSendItem::CCsPduSendItem(int aWithAck, uint32_t aAck, uint8_t aType, uint32_t aDataLen,
                               CCmMessageBlock* aData)
    : CCsPduBase(aType), m_dwACK(aAck), m_dwDataLen(aDataLen), m_pmbData(aData), m_bWithAck(aWithAck) {}

CCsPduSendItem::~CCsPduSendItem() {
  if (m_pmbData) m_pmbData->DestroyChained();
}

CmResult CCsPduSendItem::Decode(CCmMessageBlock& aMb, const CCsCrcKey&, uint32_t) {
  return CCsPduBase::Decode(aMb);
}

CmResult CCsPduSendItem::Encode(CCmMessageBlock& aMb, const CCsCrcKey&, uint32_t) {
  return CCsPduBase::Encode(aMb);
}

CmResult CCsPduSendItem::EncodeHeader(CCmMessageBlock& aMb, const CCsCrcKey& aKey, uint32_t aFlags) {
  return Encode(aMb, aKey, aFlags);
}

uint32_t CCsPduSendItem::GetFixLength() { return CCsPduBase::GetFixLength(m_byType, m_bWithAck); }

// Numbers count wire bytes, header included, and the end is inclusive. With an ACK field, 100 data
// bytes and start 1, the end is 1 + 9 + 100 - 1 = 109, and the following PDU would start at 110.
// The length and the ACK setting must be final before this is called.
void CCsPduSendItem::SetSeqStart(uint32_t aStart) {
  if (m_byType != CS_PDU_TYPE_DATA && m_byType != CS_PDU_TYPE_DATA_START) {
    CM_ERROR_TRACE("CCsPduSendItem::SetSeqStart, Only Data PDU can be set Seq#"
                   << " this=" << static_cast<const void*>(this));
    return;
  }
  m_dwSeqStart = aStart;
  m_dwSeqEnd = aStart + GetFixLength() + m_dwDataLen - 1;
}

// --------------------------------------------------------- CCsPduDisconn

CmResult CCsPduDisconn::Decode(CCmMessageBlock& aMb, const CCsCrcKey&, uint32_t) {
  CCmByteStreamNetwork is(aMb);
  m_byType = ReadU8(is);
  m_wReason = ReadU16(is);
  return StreamResult(is);
}

CmResult CCsPduDisconn::Encode(CCmMessageBlock& aMb, const CCsCrcKey&, uint32_t) {
  CCmByteStreamNetwork os(aMb);
  WriteU8(os, m_byType);
  WriteU16(os, m_wReason);
  return StreamResult(os);
}

// ------------------------------------------------------- CCsPduKeepAlive

CmResult CCsPduKeepAlive::Decode(CCmMessageBlock& aMb, const CCsCrcKey&, uint32_t) {
  CCmByteStreamNetwork is(aMb);
  m_byType = ReadU8(is);
  m_dwACK = ReadU32(is);
  return StreamResult(is);
}

CmResult CCsPduKeepAlive::Encode(CCmMessageBlock& aMb, const CCsCrcKey&, uint32_t) {
  CCmByteStreamNetwork os(aMb);
  WriteU8(os, m_byType);
  WriteU32(os, m_dwACK);
  return StreamResult(os);
}

// ------------------------------------------------------------ CCsPduData

CmResult CCsPduData::EncodeWithOutData(CCmMessageBlock& aMb, const CCsCrcKey& aKey, uint32_t aFlags) {
  const bool shortForm = IsShortFormPdu(aFlags);
  // Refused before a byte is written: the u16 length field would turn 65536 into 0 and the
  // receiver would take the data for further PDUs.
  if (shortForm && m_dwDataLen > 0xFFFFu) {
    CM_ERROR_TRACE("CCsPduData::EncodeWithOutData, data too long for the short form, m_dwDataLen = "
                   << m_dwDataLen << " this=" << static_cast<const void*>(this));
    return CM_ERROR_FAILURE;
  }
  // The CRC is taken from the PDU's own chain, so this bit needs the data attached even though
  // only the header is written. Without the bit the field is 0, which a receiver that checks only
  // set fields lets pass.
  if (aFlags & CS_PDU_FLAG_CRC) {
    CM_ASSERTE_RETURN(m_pmbData != NULL, CM_ERROR_FAILURE);
    PutU16(m_CRC, CsPduCalcCrc(m_dwDataLen, m_pmbData));
    m_CRC[0] ^= aKey.Mask()[0];
    m_CRC[1] ^= aKey.Mask()[1];
  } else {
    m_CRC[0] = m_CRC[1] = 0;
  }
  CCmByteStreamNetwork os(aMb);
  WriteU8(os, m_byType);
  if (m_bWithAck) WriteU32(os, m_dwACK);
  if (shortForm) {
    os.Write(m_CRC, 2);
    WriteU16(os, static_cast<uint16_t>(m_dwDataLen));
  } else {
    WriteU32(os, m_dwDataLen);
  }
  return StreamResult(os);
}

CmResult CCsPduData::Encode(CCmMessageBlock& aMb, const CCsCrcKey& aKey, uint32_t aFlags) {
  CM_ASSERTE_RETURN(m_pmbData != NULL, CM_ERROR_FAILURE);
  // The CRC includes the declared length, so a chain of another length is refused rather than sent
  // with a header that does not describe it.
  if (aFlags & CS_PDU_FLAG_CRC) {
    CM_ASSERTE_RETURN(m_dwDataLen == m_pmbData->GetChainedLength(), CM_ERROR_FAILURE);
  }
  const CmResult rv = EncodeWithOutData(aMb, aKey, aFlags);
  if (CM_FAILED(rv)) return rv;
  aMb.Append(m_pmbData);
  return CM_OK;
}

CmResult CCsPduData::DecodeWithOutData(CCmMessageBlock& aMb, const CCsCrcKey&, uint32_t aFlags) {
  CCmByteStreamNetwork is(aMb);
  m_byType = ReadU8(is);
  if (m_bWithAck) m_dwACK = ReadU32(is);
  if (IsShortFormPdu(aFlags)) {
    is.Read(m_CRC, 2);
    m_dwDataLen = ReadU16(is);
  } else {
    m_CRC[0] = m_CRC[1] = 0;
    m_dwDataLen = ReadU32(is);
  }
  return StreamResult(is);
}

CmResult CCsPduData::VerifyCRC(CCmMessageBlock& aMb, const CCsCrcKey& aKey, uint32_t aFlags) {
  // How flags and field decide: with 0x2 alone a zero field is checked like any other; with 0x4,
  // or 0x2 and 0x4 together, a zero field passes and any other is checked; with neither bit
  // nothing is checked.
  const bool fieldZero = m_CRC[0] == 0 && m_CRC[1] == 0;
  if ((aFlags & CS_PDU_FLAG_CRC_IF_SET) && fieldZero) return CM_OK;
  if (!(aFlags & CS_PDU_FLAG_CRC) && (fieldZero || !(aFlags & CS_PDU_FLAG_CRC_IF_SET))) return CM_OK;
  const unsigned char plain[2] = {static_cast<unsigned char>(m_CRC[0] ^ aKey.Mask()[0]),
                                  static_cast<unsigned char>(m_CRC[1] ^ aKey.Mask()[1])};
  const uint16_t received = GetU16(plain);
  // The covered data must all be there, or the check would read too little.
  const uint32_t covered = std::min<uint32_t>(m_dwDataLen, 32);
  // With too few bytes the complement stands in for the computed CRC. It differs from the received
  // value in every bit, for example 0xEDCB against 0x1234, so the comparison must fail.
  const uint16_t computed =
      aMb.GetChainedLength() >= covered ? CsPduCalcCrc(m_dwDataLen, &aMb) : static_cast<uint16_t>(~received);
  if (computed != received) {
    CM_ERROR_TRACE("CCsPduData::VerifyCRC failed crc in PDU is " << received << ", calculate is " << computed
                                                                 << " this=" << static_cast<const void*>(this));
    return CM_ERROR_FAILURE;
  }
  return CM_OK;
}

// The header is consumed first, so the data is at the front of aMb when the check runs. A failure
// after that leaves the header consumed and the data unread.
CmResult CCsPduData::Decode(CCmMessageBlock& aMb, const CCsCrcKey& aKey, uint32_t aFlags) {
  CmResult rv = DecodeWithOutData(aMb, aKey, aFlags);
  if (CM_FAILED(rv)) return rv;
  rv = VerifyCRC(aMb, aKey, aFlags);
  if (CM_FAILED(rv)) return rv;
  const uint32_t have = aMb.GetChainedLength();
  // The check needs at most 32 bytes, so it can pass on incomplete data: with 100 declared and 40
  // present, this line is what refuses the PDU.
  if (have < m_dwDataLen) return CM_ERROR_FAILURE;
  CCmMessageBlock* data = aMb.DuplicateChained();
  if (!data) return CM_ERROR_OUT_OF_MEMORY;
  if (have != m_dwDataLen) {
    CM_INFO_TRACE("CCsPduData::Decode(), need Disjoint mb.");
    // Cuts the duplicate after the declared length and frees the surplus. Bytes of a following PDU
    // stay readable in aMb, whose read position moves only by the declared length.
    CCmMessageBlock* rest = data->Disjoint(m_dwDataLen);
    if (rest) rest->DestroyChained();
  }
  // The old chain is freed only now, so a failed decode leaves the data the PDU already held in
  // place.
  if (m_pmbData) m_pmbData->DestroyChained();
  m_pmbData = data;
  aMb.AdvanceChainedReadPtr(m_dwDataLen);
  return CM_OK;
}
