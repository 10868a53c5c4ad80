// Protocol data units of the PDU connections: their wire form, the data
// PDU's error-detection field and the numbering of data PDUs.
//
// Every PDU starts with a one-byte type; multi-byte fields are big-endian.
//   1 ConnReq, 2 ConnResp: type, ACK u32, ConTag u16, ConnType u8   (8)
//   3 Disconn:             type, reason u16                         (3)
//   4 KeepAlive:           type, ACK u32                            (5)
//   5 Data after a sequence restart, 6 Data:
//                          type, [ACK u32], length part, data  (9 / 5 + data)
// 0 and 7..255 are invalid. A ConnReq or ConnResp may carry a resumption
// token: bit 0x80 of its ConnType byte says that 16 token bytes follow
// the 8 above (24 in all), and the connection type is the byte without
// that bit. The 8-byte form keeps its meaning: a peer that sends no token
// is read as before. The reliable server hands out a token in the ConnResp
// that gives a channel and wants it back in every ConnReq that returns to
// the channel; package connections send none.
// The length part of a data PDU is the data length
// as u32 (long form) or, when the connection's flags word has any of the
// local bits 1, 2 or 4 (short form), a 2-byte check field and the length as
// u16. Whether the ACK field is there is a setting both ends must share.
//
// The check field is CRC-16/ARC over the length (u16, big-endian) and the
// first min(length, 32) data bytes, XORed with two bytes that the peers
// derive from the key text they share (AES in OFB mode over a fixed vector).
// It detects accidental damage only: the CRC is linear and the mask fixed
// per key, so anyone who sees one PDU can forge others. It is kept because
// peers speak this format.
//
// Encoders and decoders answer 0, or 10001 when a read or write ran short,
// a required data chain is missing or the chosen form cannot carry the
// length; what was read or written stays so.
//
// Thread safety: none; PDUs belong to their connection's thread.
#ifndef COMMKIT_CONNSVC_CS_PDU_H_
#define COMMKIT_CONNSVC_CS_PDU_H_

#include <cstddef>
#include <cstdint>

#include "commkit/core/cm_defines.h"

class CCmMessageBlock;

constexpr uint8_t CS_PDU_TYPE_NONE = 0;
constexpr uint8_t CS_PDU_TYPE_CONN_REQ = 1;
constexpr uint8_t CS_PDU_TYPE_CONN_RESP = 2;
constexpr uint8_t CS_PDU_TYPE_DISCONN = 3;
constexpr uint8_t CS_PDU_TYPE_KEEPALIVE = 4;
constexpr uint8_t CS_PDU_TYPE_DATA_START = 5;
constexpr uint8_t CS_PDU_TYPE_DATA = 6;
constexpr uint8_t CS_PDU_TYPE_INVALID = 15;  // "no PDU" in answers that return a type

// Bits of the connection's PDU flags word (local, never sent).
constexpr uint32_t CS_PDU_FLAG_SHORT_FORM = 0x1;  // short length part, check field 0
constexpr uint32_t CS_PDU_FLAG_CRC = 0x2;         // the sender fills the check field; the receiver checks every field
constexpr uint32_t CS_PDU_FLAG_CRC_IF_SET = 0x4;  // the receiver checks only fields other than 0

// ConnType bit of a ConnReq or ConnResp that carries a resumption token.
constexpr uint8_t CS_CONN_TYPE_TOKEN_FLAG = 0x80;
constexpr uint32_t CS_RESUME_TOKEN_LEN = 16;

// Stores a resumption token of CS_RESUME_TOKEN_LEN bytes into aDest, or
// zeros for a null token; true when a token was given.
bool CsStoreResumeToken(unsigned char (&aDest)[CS_RESUME_TOKEN_LEN], const unsigned char* aToken);

// The largest data a PDU carries, and the bound on a received PDU.
constexpr uint32_t CS_PDU_MAX_DATA_LEN = 1048576;
// Sequence numbers stay at or below this; the PDU that would pass it
// restarts the numbering at 1 with type 5.
constexpr uint32_t CS_PDU_MAX_SEQ = 0xFFF00000u;

// The vector from which the peers derive the check-field mask: both ends
// must use the same one.
constexpr unsigned char kCsCrcIv[16] = {0x5A, 0x3C, 0x9E, 0x17, 0xC4, 0xF0, 0x26, 0x1B,
                                        0x7D, 0x8E, 0x4A, 0x92, 0x13, 0xB5, 0xE0, 0x6F};

// The check-field mask of one key text. Without a key the mask is 0.
class CM_EXPORT CCsCrcKey {
 public:
  CCsCrcKey() = default;
  // 16, 24 or 32 bytes (AES-128, -192, -256): 0. Any other length: 10008
  // and the key is cleared. 10001 when the cipher fails.
  CmResult SetKeyText(const unsigned char* aKey, size_t aLength);
  void Clear();
  bool IsSet() const { return m_bSet; }
  // The two bytes XORed onto the big-endian CRC.
  const unsigned char* Mask() const { return m_Mask; }

 private:
  bool m_bSet = false;
  unsigned char m_Mask[2] = {0, 0};
};

// CRC-16/ARC over the length as u16 big-endian and the first
// min(aLength, 32) readable bytes of aData (none when aData is null).
CM_EXPORT uint16_t CsPduCalcCrc(uint32_t aLength, CCmMessageBlock* aData);

class CM_EXPORT CCsPduBase {
 public:
  explicit CCsPduBase(uint8_t aType) : m_byType(aType) {}
  virtual ~CCsPduBase() = default;
  CCsPduBase(const CCsPduBase&) = delete;
  CCsPduBase& operator=(const CCsPduBase&) = delete;

  // The type byte only.
  virtual CmResult Decode(CCmMessageBlock& aMb);
  virtual CmResult Encode(CCmMessageBlock& aMb);
  // The fixed length of this PDU (data PDUs: with the ACK field).
  virtual uint32_t GetFixLength();

  // Everything but the data; 0 (and an error trace) for types 7 and up.
  static uint32_t GetFixLength(uint8_t aType, int aWithAck);

  uint8_t GetType() const { return m_byType; }

 protected:
  uint8_t m_byType;
};

class CM_EXPORT CCsPduConnReqResp : public CCsPduBase {
 public:
  CCsPduConnReqResp(uint32_t aAck = 0, uint16_t aConTag = 0, uint8_t aType = CS_PDU_TYPE_CONN_REQ,
                    uint8_t aConnType = 15)
      : CCsPduBase(aType), m_dwACK(aAck), m_wConTag(aConTag), m_byConnType(aConnType) {}
  using CCsPduBase::Decode;
  using CCsPduBase::Encode;
  // The key and flags are not used. Decode reads the token when the
  // ConnType byte announces one (10001 when it is cut short).
  virtual CmResult Decode(CCmMessageBlock& aMb, const CCsCrcKey& aKey, uint32_t aFlags);
  virtual CmResult Encode(CCmMessageBlock& aMb, const CCsCrcKey& aKey, uint32_t aFlags);

  // The whole PDU: 8, or 24 with a token.
  uint32_t GetLength() const { return m_bHasToken ? 8 + CS_RESUME_TOKEN_LEN : 8; }
  // The length a ConnReq or ConnResp whose first 8 bytes are aHead has.
  static uint32_t LengthFromHead(const unsigned char* aHead) {
    return (aHead[7] & CS_CONN_TYPE_TOKEN_FLAG) ? 8 + CS_RESUME_TOKEN_LEN : 8;
  }

  uint32_t GetACK() const { return m_dwACK; }
  uint16_t GetConTag() const { return m_wConTag; }
  // Without the token bit.
  uint8_t GetConnType() const { return m_byConnType; }
  // CS_RESUME_TOKEN_LEN bytes; null clears the token.
  void SetToken(const unsigned char* aToken);
  bool HasToken() const { return m_bHasToken; }
  const unsigned char* GetToken() const { return m_Token; }

 private:
  uint32_t m_dwACK;
  uint16_t m_wConTag;
  uint8_t m_byConnType;
  bool m_bHasToken = false;
  unsigned char m_Token[CS_RESUME_TOKEN_LEN] = {};
};

// A PDU a send buffer holds. Owns its data chain (freed with
// DestroyChained); the next pointer links the send buffer's queue and owns
// nothing.
class CM_EXPORT CCsPduSendItem : public CCsPduBase {
 public:
  CCsPduSendItem(int aWithAck, uint32_t aAck, uint8_t aType, uint32_t aDataLen, CCmMessageBlock* aData);
  ~CCsPduSendItem() override;

  using CCsPduBase::Decode;
  using CCsPduBase::Encode;
  using CCsPduBase::GetFixLength;
  // Here the type byte only; each kind adds its fields.
  virtual CmResult Decode(CCmMessageBlock& aMb, const CCsCrcKey& aKey, uint32_t aFlags);
  virtual CmResult Encode(CCmMessageBlock& aMb, const CCsCrcKey& aKey, uint32_t aFlags);
  // The header without the data (the whole PDU for the kinds without data).
  virtual CmResult EncodeHeader(CCmMessageBlock& aMb, const CCsCrcKey& aKey, uint32_t aFlags);
  uint32_t GetFixLength() override;

  uint32_t GetACK() const { return m_dwACK; }
  void SetACK(uint32_t aAck) { m_dwACK = aAck; }
  uint32_t GetDataLen() const { return m_dwDataLen; }
  CCmMessageBlock* GetData() const { return m_pmbData; }
  CCsPduSendItem* GetNext() const { return m_pNext; }
  void SetNext(CCsPduSendItem* aNext) { m_pNext = aNext; }
  uint32_t GetSeqStart() const { return m_dwSeqStart; }
  uint32_t GetSeqEnd() const { return m_dwSeqEnd; }
  // Data PDUs only: start and start + fixed length + data length - 1.
  void SetSeqStart(uint32_t aStart);
  int IsWithAck() const { return m_bWithAck; }
  // The check field's two bytes as they are on the wire.
  const unsigned char* GetCrcField() const { return m_CRC; }

 protected:
  uint32_t m_dwACK;
  uint32_t m_dwDataLen;
  unsigned char m_CRC[2] = {0, 0};
  CCmMessageBlock* m_pmbData;
  uint32_t m_dwSeqStart = 0;
  uint32_t m_dwSeqEnd = 0;
  CCsPduSendItem* m_pNext = nullptr;
  int m_bWithAck;
};

class CM_EXPORT CCsPduDisconn : public CCsPduSendItem {
 public:
  explicit CCsPduDisconn(uint16_t aReason = 0, uint8_t aType = CS_PDU_TYPE_DISCONN)
      : CCsPduSendItem(1, 0, aType, 0, nullptr), m_wReason(aReason) {}
  using CCsPduSendItem::Decode;
  using CCsPduSendItem::Encode;
  CmResult Decode(CCmMessageBlock& aMb, const CCsCrcKey& aKey, uint32_t aFlags) override;
  CmResult Encode(CCmMessageBlock& aMb, const CCsCrcKey& aKey, uint32_t aFlags) override;
  uint16_t GetReason() const { return m_wReason; }

 private:
  uint16_t m_wReason;
};

class CM_EXPORT CCsPduKeepAlive : public CCsPduSendItem {
 public:
  explicit CCsPduKeepAlive(uint32_t aAck = 0, uint8_t aType = CS_PDU_TYPE_KEEPALIVE)
      : CCsPduSendItem(1, aAck, aType, 0, nullptr) {}
  using CCsPduSendItem::Decode;
  using CCsPduSendItem::Encode;
  CmResult Decode(CCmMessageBlock& aMb, const CCsCrcKey& aKey, uint32_t aFlags) override;
  CmResult Encode(CCmMessageBlock& aMb, const CCsCrcKey& aKey, uint32_t aFlags) override;
};

class CM_EXPORT CCsPduData : public CCsPduSendItem {
 public:
  // Takes ownership of aData (may be null for a PDU about to be decoded).
  CCsPduData(int aWithAck = 0, uint32_t aAck = 0, uint32_t aDataLen = 0, uint8_t aType = CS_PDU_TYPE_DATA,
             CCmMessageBlock* aData = nullptr)
      : CCsPduSendItem(aWithAck, aAck, aType, aDataLen, aData) {}
  using CCsPduSendItem::Decode;
  using CCsPduSendItem::Encode;
  // Header, check, then the data: the PDU keeps a duplicate of exactly the
  // data length and aMb is advanced past it (more bytes stay readable).
  CmResult Decode(CCmMessageBlock& aMb, const CCsCrcKey& aKey, uint32_t aFlags) override;
  // Header, then the PDU's own chain linked behind it in aMb (it stays the
  // PDU's: a caller that keeps aMb duplicates it first).
  CmResult Encode(CCmMessageBlock& aMb, const CCsCrcKey& aKey, uint32_t aFlags) override;
  CmResult EncodeHeader(CCmMessageBlock& aMb, const CCsCrcKey& aKey, uint32_t aFlags) override {
    return EncodeWithOutData(aMb, aKey, aFlags);
  }
  // The header alone; the data stays where it is.
  CmResult EncodeWithOutData(CCmMessageBlock& aMb, const CCsCrcKey& aKey, uint32_t aFlags);
  CmResult DecodeWithOutData(CCmMessageBlock& aMb, const CCsCrcKey& aKey, uint32_t aFlags);
  // Checks the decoded check field against the data at the front of aMb,
  // consuming nothing: 0 when the PDU passes, else 10001.
  CmResult VerifyCRC(CCmMessageBlock& aMb, const CCsCrcKey& aKey, uint32_t aFlags);
};

#endif  // COMMKIT_CONNSVC_CS_PDU_H_
