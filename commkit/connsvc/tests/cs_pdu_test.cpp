// Wire bytes of every PDU type, the check field and the numbering.
#include "commkit/connsvc/cs_pdu.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <string>
#include <vector>

#include "commkit/connsvc/tests/cs_block_bytes.h"
#include "commkit/core/cm_message_block.h"
#include "hostlibs/dvologger/testing/capture.h"

namespace {

using dvologger::testing::Capture;
using csbytes::Bytes;
using csbytes::Flatten;

// A chain the PDU may own (freed with DestroyChained).
CCmMessageBlock* Chain(const std::string& text) {
  // On the heap, because the PDU that receives the chain takes it over; the test must not delete
  // it.
  auto* mb = new CCmMessageBlock(static_cast<uint32_t>(text.size()), nullptr, CCmMessageBlock::DUPLICATED);
  mb->Write(text.data(), static_cast<uint32_t>(text.size()));
  return mb;
}

// A caller's block over bytes, for decoding.
struct Input {
  explicit Input(const Bytes& b) : bytes(b), mb(static_cast<uint32_t>(bytes.size())) {
    mb.Write(bytes.data(), static_cast<uint32_t>(bytes.size()));
  }
  // bytes must stay declared before mb: members are initialised in this order, and the constructor
  // sizes mb from bytes.
  Bytes bytes;
  CCmMessageBlock mb;
};

// Reference CRC-16/ARC, bit by bit.
uint16_t RefCrc(const Bytes& in) {
  // Starts at 0, shifts right with the reflected polynomial 0xA001 and has no final XOR. A single
  // byte 0x01 passes through A001, F001, D801, CC01, C601, C301 and C181 and ends as C0C1.
  uint16_t crc = 0;
  for (unsigned char b : in) {
    crc ^= b;
    for (int i = 0; i < 8; ++i) crc = (crc & 1) ? static_cast<uint16_t>((crc >> 1) ^ 0xA001) : crc >> 1;
  }
  return crc;
}

// The first key-stream block of OFB is the block cipher of the vector.
Bytes RefMask(const Bytes& key) {
  // Any size other than 16 or 24 falls through to AES-256, which reads 32 key bytes, so callers
  // pass only 16, 24 or 32.
  const EVP_CIPHER* c = key.size() == 16 ? EVP_aes_128_ecb() : key.size() == 24 ? EVP_aes_192_ecb() : EVP_aes_256_ecb();
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  unsigned char out[32] = {};
  int n = 0;
  EVP_EncryptInit_ex(ctx, c, nullptr, key.data(), nullptr);
  EVP_CIPHER_CTX_set_padding(ctx, 0);
  // One full 16-byte block with padding off comes out of this call entire, so no final call is
  // needed.
  EVP_EncryptUpdate(ctx, out, &n, kCsCrcIv, 16);
  EVP_CIPHER_CTX_free(ctx);
  // The check field is 16 bits wide, so only the first two key-stream bytes are used.
  return Bytes(out, out + 2);
}

// Counts up from 0x30, so KeyText(16) is 0x30 to 0x3F, and a longer key begins with the bytes of a
// shorter one.
Bytes KeyText(size_t n) {
  Bytes k(n);
  for (size_t i = 0; i < n; ++i) k[i] = static_cast<unsigned char>(0x30 + i);
  return k;
}

TEST(CsPduTest, ControlPdusHaveTheirWireBytes) {
  CCsCrcKey key;
  // Appends the 16 token characters to a header, for the encoding and the decoding cases alike.
  const auto withToken = [](Bytes head) {
    const std::string token = "0123456789abcdef";
    head.insert(head.end(), token.begin(), token.end());
    return head;
  };
  struct Case {
    const char* name;
    std::function<CmResult(CCmMessageBlock&)> encode;
    Bytes wire;
  };
  // The connect PDUs take ack, tag, type and connection type in that order, but the type goes
  // first on the wire. Numbers are big-endian: the disconnect reason 20018 is 0x4E32, sent as 4E
  // 32. The second case passes flags 6 and still expects the plain layout, since these PDUs have
  // no check field.
  const Case cases[] = {
      {"ConnReq", [&](CCmMessageBlock& mb) { return CCsPduConnReqResp(0x01020304, 0x0506, 1, 2).Encode(mb, key, 0); },
       {0x01, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x02}},
      {"ConnResp", [&](CCmMessageBlock& mb) { return CCsPduConnReqResp(7, 0xBEEF, 2, 1).Encode(mb, key, 6); },
       {0x02, 0x00, 0x00, 0x00, 0x07, 0xBE, 0xEF, 0x01}},
      {"ConnResp with a token",
       [&](CCmMessageBlock& mb) {
         CCsPduConnReqResp p(7, 0xBEEF, 2, 1);
         // A token sets the top bit of the last header byte, turning connection type 1 into 0x81,
         // and adds 16 bytes to the 8 of the header.
         p.SetToken(reinterpret_cast<const unsigned char*>("0123456789abcdef"));
         EXPECT_EQ(p.GetLength(), 24u);
         return p.Encode(mb, key, 0);
       },
       withToken({0x02, 0x00, 0x00, 0x00, 0x07, 0xBE, 0xEF, 0x81})},
      {"Disconn", [&](CCmMessageBlock& mb) { return CCsPduDisconn(20018).Encode(mb, key, 0); }, {0x03, 0x4E, 0x32}},
      {"KeepAlive", [&](CCmMessageBlock& mb) { return CCsPduKeepAlive(0xA0B0C0D0).Encode(mb, key, 0); },
       {0x04, 0xA0, 0xB0, 0xC0, 0xD0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CCmMessageBlock mb(32);
    ASSERT_EQ(c.encode(mb), CM_OK);
    EXPECT_EQ(Flatten(mb), c.wire);
  }

  Input req({0x01, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x02});
  CCsPduConnReqResp r;
  ASSERT_EQ(r.Decode(req.mb, key, 0), CM_OK);
  EXPECT_EQ(r.GetType(), 1);
  EXPECT_EQ(r.GetACK(), 0x01020304u);
  EXPECT_EQ(r.GetConTag(), 0x0506);
  EXPECT_EQ(r.GetConnType(), 2);
  EXPECT_FALSE(r.HasToken());
  EXPECT_EQ(r.GetLength(), 8u);
  // The token bit: 16 more bytes, and the type without the bit.
  Input tok(withToken({0x02, 0, 0, 0, 9, 0, 3, 0x81}));
  ASSERT_EQ(r.Decode(tok.mb, key, 0), CM_OK);
  EXPECT_EQ(r.GetConnType(), 1);
  ASSERT_TRUE(r.HasToken());
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(r.GetToken()), 16), "0123456789abcdef");
  // The bit promises 16 token bytes but only 4 follow. r still held the token of the decode
  // before, so HasToken also shows that a failed decode leaves no old token behind.
  Input shortTok({0x02, 0, 0, 0, 9, 0, 3, 0x81, '0', '1', '2', '3'});
  EXPECT_EQ(r.Decode(shortTok.mb, key, 0), CM_ERROR_FAILURE);
  EXPECT_FALSE(r.HasToken());
  Input disc({0x03, 0x27, 0x19});
  CCsPduDisconn d;
  ASSERT_EQ(d.Decode(disc.mb, key, 0), CM_OK);
  // 0x2719 is 10009.
  EXPECT_EQ(d.GetReason(), 10009);
  Input ka({0x04, 0x00, 0x00, 0x10, 0x00});
  CCsPduKeepAlive k;
  ASSERT_EQ(k.Decode(ka.mb, key, 0), CM_OK);
  EXPECT_EQ(k.GetACK(), 4096u);
  // A short buffer fails and says so.
  Capture capture;
  Input cut({0x01, 0x00, 0x00});
  EXPECT_EQ(CCsPduConnReqResp().Decode(cut.mb, key, 0), CM_ERROR_FAILURE);
  EXPECT_TRUE(capture.contains("CCmByteStreamT::Read, can't read."));
}

TEST(CsPduTest, DataPdusInEveryForm) {
  CCsCrcKey none;
  struct Case {
    const char* name;
    int withAck;
    uint32_t flags;
    Bytes header;
  };
  // A header is the type, an optional four-byte ACK and four more bytes. In the long form those
  // four are the length; in the short form they are two of check field and two of length. With the
  // check field at zero, a length below 65536 gives the same bytes in both forms, which is why the
  // short cases repeat the long ones. The CRC flag selects the short form without
  // CS_PDU_FLAG_SHORT_FORM being set.
  const Case cases[] = {
      {"long, ACK", 1, 0, {0x06, 0x00, 0x00, 0x01, 0x02, 0x00, 0x00, 0x00, 0x03}},
      {"long, no ACK", 0, 0, {0x06, 0x00, 0x00, 0x00, 0x03}},
      {"short, ACK", 1, CS_PDU_FLAG_SHORT_FORM, {0x06, 0x00, 0x00, 0x01, 0x02, 0x00, 0x00, 0x00, 0x03}},
      {"short, no ACK", 0, CS_PDU_FLAG_SHORT_FORM, {0x06, 0x00, 0x00, 0x00, 0x03}},
      {"short, CRC, ACK", 1, CS_PDU_FLAG_CRC, {0x06, 0x00, 0x00, 0x01, 0x02, 0xD3, 0x38, 0x00, 0x03}},
      {"short, CRC, no ACK", 0, CS_PDU_FLAG_CRC | CS_PDU_FLAG_CRC_IF_SET, {0x06, 0xD3, 0x38, 0x00, 0x03}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CCsPduData pdu(c.withAck, 0x102, 3, CS_PDU_TYPE_DATA, Chain("abc"));
    EXPECT_EQ(pdu.GetFixLength(), c.header.size());
    CCmMessageBlock header(16);
    ASSERT_EQ(pdu.EncodeWithOutData(header, none, c.flags), CM_OK);
    EXPECT_EQ(Flatten(header), c.header);

    CCmMessageBlock whole(16);
    // Encodes the same pdu a second time, so writing the header alone must have left its data in
    // place.
    ASSERT_EQ(pdu.Encode(whole, none, c.flags), CM_OK);
    Bytes expected = c.header;
    for (char ch : {'a', 'b', 'c'}) expected.push_back(static_cast<unsigned char>(ch));
    EXPECT_EQ(Flatten(whole), expected);

    // Decoded with the same settings: the same fields, the data untouched.
    Input in(expected);
    // Type byte 6 stands for both layouts, so the wire does not tell whether an ACK follows; the
    // receiver has to be built with the sender's setting.
    CCsPduData back(c.withAck);
    ASSERT_EQ(back.DecodeWithOutData(in.mb, none, c.flags), CM_OK);
    EXPECT_EQ(back.GetType(), CS_PDU_TYPE_DATA);
    // Without an ACK field the number 0x102 given to the sender is not sent, and the receiver
    // reports 0.
    EXPECT_EQ(back.GetACK(), c.withAck ? 0x102u : 0u);
    EXPECT_EQ(back.GetDataLen(), 3u);
    // Decoding takes the header off the block and leaves the three data bytes; the check after it
    // reads them without consuming them.
    EXPECT_EQ(in.mb.GetChainedLength(), 3u);
    EXPECT_EQ(back.VerifyCRC(in.mb, none, c.flags), CM_OK);
    EXPECT_EQ(in.mb.GetChainedLength(), 3u);
  }
}

TEST(CsPduTest, EncodingRefusesWhatTheFormCannotCarry) {
  CCsCrcKey none;
  Capture capture;
  CCmMessageBlock mb(16);
  // No chain was given, so there is nothing to write after the header.
  EXPECT_EQ(CCsPduData(1, 0, 3).Encode(mb, none, 0), CM_ERROR_FAILURE);
  EXPECT_TRUE(capture.contains("Assert failed: m_pmbData != NULL"));
  // The check field is computed over the data, so with the CRC flag even the header alone needs
  // the chain.
  EXPECT_EQ(CCsPduData(1, 0, 3).EncodeWithOutData(mb, none, CS_PDU_FLAG_CRC), CM_ERROR_FAILURE);
  // The stated length is 4 but the chain holds 3 bytes; sent like this, the receiver would take
  // the next PDU's first byte as data.
  EXPECT_EQ(CCsPduData(1, 0, 4, CS_PDU_TYPE_DATA, Chain("abc")).Encode(mb, none, CS_PDU_FLAG_CRC),
            CM_ERROR_FAILURE);
  EXPECT_TRUE(capture.contains("Assert failed: m_dwDataLen == m_pmbData->GetChainedLength()"));
  // 70000 is above 65535 and does not fit the two length bytes of the short form.
  EXPECT_EQ(CCsPduData(1, 0, 70000).EncodeWithOutData(mb, none, CS_PDU_FLAG_SHORT_FORM), CM_ERROR_FAILURE);
  // The one-step form refuses the same.
  EXPECT_EQ(CCsPduData(1, 0, 70000, CS_PDU_TYPE_DATA, Chain("x")).Encode(mb, none, CS_PDU_FLAG_SHORT_FORM),
            CM_ERROR_FAILURE);
  // Every refusal above left mb empty, so a caller can encode something else into the same block.
  EXPECT_EQ(mb.GetChainedLength(), 0u);
  // Long form carries any 32-bit length.
  EXPECT_EQ(CCsPduData(0, 0, 70000).EncodeWithOutData(mb, none, 0), CM_OK);
  // 70000 is 0x00011170. No chain is needed here, because a long header without a check field
  // depends on the length alone.
  EXPECT_EQ(Flatten(mb), (Bytes{0x06, 0x00, 0x01, 0x11, 0x70}));
}

TEST(CsPduTest, CrcCoversTheLengthAndAtMost32DataBytes) {
  uint8_t abc[] = {'a', 'b', 'c'};
  CCmMessageBlock mb(3, reinterpret_cast<const char*>(abc), 0, 3);
  EXPECT_EQ(CsPduCalcCrc(3, &mb), 0xD338);
  // The covered bytes are the length in two big-endian bytes, then the data: 00 03 61 62 63.
  EXPECT_EQ(RefCrc({0x00, 0x03, 'a', 'b', 'c'}), 0xD338);
  EXPECT_EQ(mb.GetChainedLength(), 3u);  // nothing consumed

  // Covers both sides of the 32-byte limit. For 0 only the two zero length bytes are covered, and
  // as the CRC starts at 0 the result is 0.
  for (uint32_t n : {0u, 1u, 31u, 32u, 33u, 100u}) {
    SCOPED_TRACE(n);
    Bytes data(n);
    // Multiplying by 7 repeats no value within 100 bytes, so a range that starts or ends in the
    // wrong place covers different data.
    for (uint32_t i = 0; i < n; ++i) data[i] = static_cast<unsigned char>(i * 7 + 1);
    // One byte larger than the data, so that n = 0 does not ask for an empty block.
    CCmMessageBlock d(n + 1);
    d.Write(data.data(), n);
    Bytes covered{static_cast<unsigned char>(n >> 8), static_cast<unsigned char>(n)};
    // The length in front is the full n, but the data stops at 32 bytes: for n = 100 the reference
    // covers 2 + 32 bytes.
    for (uint32_t i = 0; i < n && i < 32; ++i) covered.push_back(data[i]);
    EXPECT_EQ(CsPduCalcCrc(n, &d), RefCrc(covered));
  }
  // Damage past the 32nd byte goes unseen.
  Bytes a(40, 1), b(40, 1);
  // Index 35 is the 36th byte. Both blocks have length 40, so everything the check covers is
  // equal.
  b[35] = 2;
  CCmMessageBlock ma(40), mbb(40);
  ma.Write(a.data(), 40);
  mbb.Write(b.data(), 40);
  EXPECT_EQ(CsPduCalcCrc(40, &ma), CsPduCalcCrc(40, &mbb));
}

TEST(CsPduTest, TheCheckFieldIsEncipheredUnderEveryKeySize) {
  for (size_t n : {16u, 24u, 32u}) {
    SCOPED_TRACE(n);
    const Bytes text = KeyText(n);
    CCsCrcKey key;
    ASSERT_EQ(key.SetKeyText(text.data(), text.size()), CM_OK);
    EXPECT_TRUE(key.IsSet());
    const Bytes mask = RefMask(text);
    CCsPduData pdu(1, 0, 3, CS_PDU_TYPE_DATA, Chain("abc"));
    CCmMessageBlock mb(16);
    ASSERT_EQ(pdu.Encode(mb, key, CS_PDU_FLAG_CRC), CM_OK);
    const Bytes wire = Flatten(mb);
    ASSERT_EQ(wire.size(), 12u);
    // The check field follows the type and the four ACK bytes, at offsets 5 and 6. It is the plain
    // CRC of "abc", 0xD338, XORed byte by byte with the mask.
    EXPECT_EQ(wire[5], 0xD3 ^ mask[0]);
    EXPECT_EQ(wire[6], 0x38 ^ mask[1]);

    // The receiver with the same key passes it; one with another key does not.
    Input in(wire);
    CCsPduData back(1);
    ASSERT_EQ(back.DecodeWithOutData(in.mb, key, CS_PDU_FLAG_CRC), CM_OK);
    EXPECT_EQ(back.VerifyCRC(in.mb, key, CS_PDU_FLAG_CRC), CM_OK);
    CCsCrcKey other;
    // A key of another length, so that it differs from the first one for each n.
    const Bytes otherText = KeyText(n == 16 ? 24 : 16);
    ASSERT_EQ(other.SetKeyText(otherText.data(), otherText.size()), CM_OK);
    Capture capture;
    // Uses the same back and the same buffer as the check that passed; this works because
    // verifying consumes nothing.
    EXPECT_EQ(back.VerifyCRC(in.mb, other, CS_PDU_FLAG_CRC), CM_ERROR_FAILURE);
    EXPECT_TRUE(capture.contains("CCsPduData::VerifyCRC failed crc in PDU is "));
  }
}

TEST(CsPduTest, AKeyOfAnotherLengthIsRefusedAndClearsTheKey) {
  const Bytes good = KeyText(16);
  // None, one, the neighbours of the accepted sizes 16, 24 and 32, and twice the largest.
  for (size_t n : {0u, 1u, 15u, 17u, 23u, 31u, 33u, 64u}) {
    SCOPED_TRACE(n);
    CCsCrcKey key;
    // A good key goes in first, so that the checks below can tell clearing the key from never
    // having had one.
    ASSERT_EQ(key.SetKeyText(good.data(), good.size()), CM_OK);
    const Bytes text = KeyText(n);
    EXPECT_EQ(key.SetKeyText(text.data(), text.size()), CM_ERROR_INVALID_ARG);
    EXPECT_FALSE(key.IsSet());
    EXPECT_EQ(key.Mask()[0], 0);
    EXPECT_EQ(key.Mask()[1], 0);
  }
}

TEST(CsPduTest, VerifyCrcMatrix) {
  const Bytes text = KeyText(32);
  CCsCrcKey key;
  ASSERT_EQ(key.SetKeyText(text.data(), text.size()), CM_OK);
  const Bytes mask = RefMask(text);
  // The CRC of "abc" under this key's mask, which is what a correct sender puts in the field.
  const unsigned char right[2] = {static_cast<unsigned char>(0xD3 ^ mask[0]),
                                  static_cast<unsigned char>(0x38 ^ mask[1])};
  // If the right value happened to be zero, kRight and kZero would be the same input and the table
  // would contradict itself.
  ASSERT_FALSE(right[0] == 0 && right[1] == 0);
  enum Field { kZero, kRight, kWrong };
  struct Case {
    uint32_t flags;
    Field field;
    CmResult expected;
  };
  // The short form alone checks nothing. With CS_PDU_FLAG_CRC alone, a zero field is compared like
  // any other and fails. CS_PDU_FLAG_CRC_IF_SET lets a zero field pass as unset but still rejects
  // a wrong one, and this leniency holds when both flags are given.
  const Case cases[] = {
      {CS_PDU_FLAG_SHORT_FORM, kZero, CM_OK},
      {CS_PDU_FLAG_SHORT_FORM, kRight, CM_OK},
      {CS_PDU_FLAG_SHORT_FORM, kWrong, CM_OK},
      {CS_PDU_FLAG_CRC, kZero, CM_ERROR_FAILURE},
      {CS_PDU_FLAG_CRC, kRight, CM_OK},
      {CS_PDU_FLAG_CRC, kWrong, CM_ERROR_FAILURE},
      {CS_PDU_FLAG_CRC_IF_SET, kZero, CM_OK},
      {CS_PDU_FLAG_CRC_IF_SET, kRight, CM_OK},
      {CS_PDU_FLAG_CRC_IF_SET, kWrong, CM_ERROR_FAILURE},
      {CS_PDU_FLAG_CRC | CS_PDU_FLAG_CRC_IF_SET, kZero, CM_OK},
      {CS_PDU_FLAG_CRC | CS_PDU_FLAG_CRC_IF_SET, kRight, CM_OK},
      {CS_PDU_FLAG_CRC | CS_PDU_FLAG_CRC_IF_SET, kWrong, CM_ERROR_FAILURE},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "flags " << c.flags << " field " << c.field);
    // No ACK, so the check field is at offsets 1 and 2, ahead of the two-byte length.
    Bytes wire{0x06, 0, 0, 0x00, 0x03, 'a', 'b', 'c'};
    if (c.field == kRight) {
      wire[1] = right[0];
      wire[2] = right[1];
    } else if (c.field == kWrong) {
      // XOR with a nonzero constant always changes the byte, and the second byte stays right, so a
      // mismatch in one byte has to be enough.
      wire[1] = static_cast<unsigned char>(right[0] ^ 0x5A);
      wire[2] = right[1];
    }
    Input in(wire);
    CCsPduData pdu(0);
    ASSERT_EQ(pdu.DecodeWithOutData(in.mb, key, c.flags), CM_OK);
    // The field is reported as it came over the wire, still under the mask, even where the check
    // then fails.
    EXPECT_EQ(pdu.GetCrcField()[0], wire[1]);
    EXPECT_EQ(pdu.VerifyCRC(in.mb, key, c.flags), c.expected);
  }
}

TEST(CsPduTest, OneStepDecodeKeepsExactlyTheData) {
  CCsCrcKey none;
  Capture capture;
  // A data PDU of three bytes with a five-byte keep-alive behind it in the same buffer. Decode has
  // to split the chain: the PDU keeps "abc" and the input keeps the keep-alive.
  Input in({0x06, 0x00, 0x00, 0x00, 0x03, 'a', 'b', 'c', 0x04, 0, 0, 0, 1});
  CCsPduData pdu(0);
  ASSERT_EQ(pdu.Decode(in.mb, none, 0), CM_OK);
  ASSERT_NE(pdu.GetData(), nullptr);
  EXPECT_EQ(Flatten(*pdu.GetData()), (Bytes{'a', 'b', 'c'}));
  EXPECT_EQ(Flatten(in.mb), (Bytes{0x04, 0, 0, 0, 1}));
  EXPECT_TRUE(capture.contains("CCsPduData::Decode(), need Disjoint mb."));

  // Nothing follows the data here, so the PDU takes all that is left and the input ends up empty.
  Input exact({0x06, 0x00, 0x00, 0x00, 0x02, 'h', 'i'});
  CCsPduData two(0);
  ASSERT_EQ(two.Decode(exact.mb, none, 0), CM_OK);
  EXPECT_EQ(Flatten(*two.GetData()), (Bytes{'h', 'i'}));
  EXPECT_EQ(exact.mb.GetChainedLength(), 0u);

  // Data shorter than its length, and a wrong check field, are refused.
  Input cut({0x06, 0x00, 0x00, 0x00, 0x05, 'a'});
  EXPECT_EQ(CCsPduData(0).Decode(cut.mb, none, 0), CM_ERROR_FAILURE);
  // The field says 0x1234, while the CRC for "abc" is 0xD338.
  Input bad({0x06, 0x12, 0x34, 0x00, 0x03, 'a', 'b', 'c'});
  EXPECT_EQ(CCsPduData(0).Decode(bad.mb, none, CS_PDU_FLAG_CRC), CM_ERROR_FAILURE);
}

TEST(CsPduTest, FixedLengths) {
  struct Case {
    uint8_t type;
    int withAck;
    uint32_t length;
  };
  // Types 5 and 6 take 9 bytes with an ACK and 5 without. From 7 on the result is 0 together with
  // a log line, while type 0 gives 1 and no log line.
  const Case cases[] = {{0, 0, 1}, {0, 1, 1}, {1, 0, 8}, {2, 1, 8}, {3, 0, 3},   {4, 1, 5},  {5, 1, 9},
                        {5, 0, 5}, {6, 1, 9}, {6, 0, 5}, {7, 1, 0}, {100, 0, 0}, {255, 1, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.type));
    // Created anew for each case, so the log line of one type cannot count for the next.
    Capture capture;
    EXPECT_EQ(CCsPduBase::GetFixLength(c.type, c.withAck), c.length);
    EXPECT_EQ(capture.contains("CCsPduBase::GetFixLength(BYTE byType, BOOL bNeedACK), Invalid PDU type, byType = " +
                               std::to_string(c.type)),
              c.type >= 7);
  }
  EXPECT_EQ(CCsPduData(1).GetFixLength(), 9u);
  EXPECT_EQ(CCsPduData(0).GetFixLength(), 5u);
  EXPECT_EQ(CCsPduKeepAlive().GetFixLength(), 5u);
  EXPECT_EQ(CCsPduDisconn().GetFixLength(), 3u);
}

TEST(CsPduTest, OnlyDataPdusTakeSequenceNumbers) {
  CCsPduData data(1, 0, 3, CS_PDU_TYPE_DATA_START, Chain("abc"));
  // Numbers count wire bytes, header included, and the end is the last byte's own number, so the
  // PDU after this one would start at 22.
  data.SetSeqStart(10);
  EXPECT_EQ(data.GetSeqStart(), 10u);
  EXPECT_EQ(data.GetSeqEnd(), 21u);  // 10 + 9 + 3 - 1
  CCsPduData noAck(0, 0, 3, CS_PDU_TYPE_DATA, Chain("abc"));
  noAck.SetSeqStart(1);
  // Without the ACK the header is 5 bytes: 1 + 5 + 3 - 1 = 8.
  EXPECT_EQ(noAck.GetSeqEnd(), 8u);

  Capture capture;
  CCsPduKeepAlive ka(5);
  // The call is logged and otherwise ignored: start and end stay 0.
  ka.SetSeqStart(10);
  EXPECT_EQ(ka.GetSeqStart(), 0u);
  EXPECT_EQ(ka.GetSeqEnd(), 0u);
  EXPECT_TRUE(capture.contains("CCsPduSendItem::SetSeqStart, Only Data PDU can be set Seq# this="));
}

}  // namespace
