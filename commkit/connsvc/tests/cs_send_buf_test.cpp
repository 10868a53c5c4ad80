// The send buffer: room, numbering, acknowledgements and resending.
#include "commkit/connsvc/cs_send_buf.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "commkit/connsvc/tests/cs_block_bytes.h"
#include "commkit/core/cm_message_block.h"
#include "hostlibs/dvologger/testing/capture.h"

namespace {

using dvologger::testing::Capture;
using csbytes::Bytes;
using csbytes::Flatten;

// `n` readable bytes in a caller's block.
struct Data {
  explicit Data(uint32_t n, char fill = 'x') : mb(n) {
    std::string s(n, fill);
    mb.Write(s.data(), n);
  }
  CCmMessageBlock mb;
};

// Writes everything prepared, as a transport that takes it all would.
void WriteAll(CCsSendBuf& buf) {
  CCmMessageBlock* mb = nullptr;
  while (buf.GetData(mb) != CS_PDU_TYPE_INVALID) {
    ASSERT_NE(mb, nullptr);
    mb->AdvanceChainedReadPtr(mb->GetChainedLength());
    buf.DataSentLen(0);
  }
}

const CCsCrcKey kNoKey;

TEST(CsSendBufTest, RoomIsCountedInWholePdus) {
  CCsSendBuf buf(1000);
  Data big(992);
  EXPECT_EQ(buf.AddDataPDU(&big.mb, 1, kNoKey, 0), 0u);  // 992 + 9 = 1001
  EXPECT_EQ(big.mb.GetChainedLength(), 992u);           // untouched
  Data fits(991);
  EXPECT_EQ(buf.AddDataPDU(&fits.mb, 1, kNoKey, 0), 991u);
  EXPECT_EQ(fits.mb.GetChainedLength(), 0u);
  EXPECT_EQ(buf.GetUsedLen(), 1000u);
  // A Disconn needs no room; a keep-alive does.
  EXPECT_EQ(buf.AddDisconnPDU(20018), 3u);
  EXPECT_EQ(buf.GetUsedLen(), 1003u);
  Data one(1);
  Capture capture;
  EXPECT_EQ(buf.AddDataPDU(&one.mb, 0, kNoKey, 0), 0u);
  EXPECT_TRUE(capture.contains("CCsSendBuf::AddDataPDU(), no space available this="));
}

TEST(CsSendBufTest, ThePreparedPduCarriesTheNewestAck) {
  CCsSendBuf buf(100000);
  buf.SetSeq4ACK(7);
  Data a(3, 'a');
  ASSERT_EQ(buf.AddDataPDU(&a.mb, 1, kNoKey, 0), 3u);
  CCmMessageBlock* mb = nullptr;
  ASSERT_EQ(buf.GetData(mb), CS_PDU_TYPE_DATA);
  EXPECT_EQ(Flatten(*mb), (Bytes{0x06, 0, 0, 0, 7, 0, 0, 0, 3, 'a', 'a', 'a'}));
  // The next PDU is encoded only when it becomes the one to write.
  Data b(2, 'b');
  ASSERT_EQ(buf.AddDataPDU(&b.mb, 1, kNoKey, 0), 2u);
  buf.SetSeq4ACK(0x01020304);
  mb->AdvanceChainedReadPtr(5);  // a partial write keeps its place
  ASSERT_EQ(buf.GetData(mb), CS_PDU_TYPE_DATA);
  EXPECT_EQ(mb->GetChainedLength(), 7u);
  buf.DataSentLen(0);
  ASSERT_EQ(buf.GetData(mb), CS_PDU_TYPE_DATA);
  EXPECT_EQ(Flatten(*mb), (Bytes{0x06, 1, 2, 3, 4, 0, 0, 0, 2, 'b', 'b'}));
  buf.DataSentLen(0);
  EXPECT_EQ(buf.GetData(mb), CS_PDU_TYPE_INVALID);
  EXPECT_EQ(mb, nullptr);
  // Written PDUs stay until acknowledged: 1..12 and 13..23.
  EXPECT_EQ(buf.GetPduCount(), 2u);
  EXPECT_EQ(buf.GetList().front()->GetSeqEnd(), 12u);
  EXPECT_EQ(buf.GetList().back()->GetSeqStart(), 13u);
  EXPECT_EQ(buf.GetNextSeq(), 24u);

  Capture capture;
  CCsSendBuf empty(10);
  empty.DataSentLen(0);
  EXPECT_TRUE(capture.contains("Assert failed: m_pSendPDU"));
}

// Five written data PDUs of 10 bytes with ACK: 1-19, 20-38, 39-57, 58-76,
// 77-95; then the acknowledgements of each case in turn.
TEST(CsSendBufTest, AcknowledgementsFreeWhatTheyCover) {
  struct Step {
    uint32_t ack;
    int result;
    size_t left;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
  };
  const Case cases[] = {
      {"end of the third, twice, then inside the fourth", {{57, 0, 2}, {57, 0, 2}, {60, -1, 2}}},
      {"inside the first", {{5, -1, 5}}},
      {"nothing yet", {{0, 0, 5}}},
      {"one by one", {{19, 0, 4}, {38, 0, 3}, {95, 0, 0}, {95, -2, 0}}},
      // A peer cannot acknowledge what was never sent, nor go back
      // without a restart: nothing is freed.
      {"beyond what was written", {{96, -1, 5}, {1000, -1, 5}, {0xFFFFFFFFu, -1, 5}, {95, 0, 0}}},
      {"backwards", {{38, 0, 3}, {19, -1, 3}, {0, -1, 3}, {57, 0, 2}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CCsSendBuf buf(100000);
    for (int i = 0; i < 5; ++i) {
      Data d(10);
      ASSERT_EQ(buf.AddDataPDU(&d.mb, 1, kNoKey, 0), 10u);
    }
    WriteAll(buf);
    for (const Step& s : c.steps) {
      SCOPED_TRACE(s.ack);
      EXPECT_EQ(buf.DoACK(s.ack), s.result);
      EXPECT_EQ(buf.GetPduCount(), s.left);
      EXPECT_EQ(buf.GetUsedLen(), 19u * s.left);
    }
  }
}

TEST(CsSendBufTest, AnAckStopsAtThePduNotYetWritten) {
  CCsSendBuf buf(100000);
  Data a(10), b(10), c(10);
  buf.AddDataPDU(&a.mb, 1, kNoKey, 0);
  buf.AddDataPDU(&b.mb, 1, kNoKey, 0);
  buf.AddDataPDU(&c.mb, 1, kNoKey, 0);
  CCmMessageBlock* mb = nullptr;
  buf.GetData(mb);
  buf.DataSentLen(0);
  buf.GetData(mb);
  buf.DataSentLen(0);  // the first two are written, 1-19 and 20-38
  Capture capture;
  // Covering the third, which never left, is outside what was sent.
  EXPECT_EQ(buf.DoACK(57), -1);
  EXPECT_EQ(buf.GetPduCount(), 3u);
  EXPECT_TRUE(capture.contains("CCsSendBuf::DoACK(), the ACK lies outside what was sent, ignored: ack = 57"));
  // A reconnection puts the second back in front of the transport; an ACK
  // that covers it (it did leave once) stops there.
  ASSERT_EQ(buf.DoReconnACK(19), 0);
  EXPECT_EQ(buf.DoACK(38), 0);
  EXPECT_EQ(buf.GetPduCount(), 2u);
  EXPECT_TRUE(capture.contains("CCsSendBuf::DoACK handle the sending PDU this="));
  ASSERT_EQ(buf.GetData(mb), CS_PDU_TYPE_DATA);
  EXPECT_EQ(mb->GetChainedLength(), 19u);
}

TEST(CsSendBufTest, NumberingRestartsBelowTheTopAndAcksFollowIt) {
  // Whole PDUs of 1 MiB up to 101 bytes below the top; the data shares one
  // storage, so this holds little memory.
  CCsSendBuf buf(0xFFFFFFFFu);
  constexpr uint32_t kPdu = 1048576;
  Data big(kPdu - 9);
  Data last(kPdu - 101 - 9);
  uint32_t acked = 0;
  for (int i = 0; i < 4095; ++i) {
    CCmMessageBlock* dup = (i < 4094 ? big.mb : last.mb).DuplicateChained();
    ASSERT_NE(buf.AddDataPDU(dup, 1, kNoKey, 0), 0u);
    dup->DestroyChained();
    WriteAll(buf);
    if (i < 4094) {
      acked = buf.GetList().back()->GetSeqEnd();
      ASSERT_EQ(buf.DoACK(acked), 0);
    }
  }
  ASSERT_EQ(buf.GetNextSeq(), CS_PDU_MAX_SEQ - 100);
  ASSERT_EQ(buf.GetPduCount(), 1u);  // the last big one, written, not acknowledged

  Data d200(200 - 9), next(10);
  ASSERT_EQ(buf.AddDataPDU(&d200.mb, 1, kNoKey, 0), 191u);
  ASSERT_EQ(buf.AddDataPDU(&next.mb, 1, kNoKey, 0), 10u);
  const auto& list = buf.GetList();
  auto it = std::next(list.begin());
  EXPECT_EQ((*it)->GetType(), CS_PDU_TYPE_DATA_START);
  EXPECT_EQ((*it)->GetSeqStart(), 1u);
  EXPECT_EQ((*it)->GetSeqEnd(), 200u);
  ++it;
  EXPECT_EQ((*it)->GetType(), CS_PDU_TYPE_DATA);
  EXPECT_EQ((*it)->GetSeqStart(), 201u);
  CCmMessageBlock* mb = nullptr;
  buf.GetData(mb);
  EXPECT_EQ(Flatten(*mb)[0], CS_PDU_TYPE_DATA_START);
  WriteAll(buf);

  // The peer counts from the restart: an ACK below the last one frees
  // everything before the type-5 PDU, then goes on from there.
  Capture capture;
  EXPECT_LT(200u, buf.GetSeqACKed());
  EXPECT_EQ(buf.DoACK(200), 0);
  EXPECT_TRUE(capture.contains("CCsSendBuf::DoACK(), Seq# may rewind, dwSeqACKed = 200, m_dwSeqACKed = " +
                               std::to_string(acked)));
  ASSERT_EQ(buf.GetPduCount(), 1u);
  EXPECT_EQ(buf.GetList().front()->GetSeqStart(), 201u);
  EXPECT_EQ(buf.GetUsedLen(), 19u);
}

TEST(CsSendBufTest, AReconnectionAckRewindsSending) {
  CCsSendBuf buf(100000);
  for (char c : {'1', '2', '3', '4'}) {
    Data d(10, c);
    buf.AddDataPDU(&d.mb, 1, kNoKey, 0);
  }
  WriteAll(buf);
  buf.SetSeq4ACK(99);
  Capture capture;
  EXPECT_EQ(buf.DoReconnACK(38), 0);
  EXPECT_TRUE(capture.contains("CCsSendBuf::DoReconnACK(), dwSeqACKed = 38 this="));
  EXPECT_EQ(buf.GetPduCount(), 2u);
  ASSERT_NE(buf.GetSendPDU(), nullptr);
  EXPECT_EQ(buf.GetSendPDU()->GetSeqStart(), 39u);
  CCmMessageBlock* mb = nullptr;
  ASSERT_EQ(buf.GetData(mb), CS_PDU_TYPE_DATA);
  Bytes third{0x06, 0, 0, 0, 99, 0, 0, 0, 10};
  third.resize(19, '3');
  EXPECT_EQ(Flatten(*mb), third);  // the data is whole again after its first write
  WriteAll(buf);
  // Inside a PDU: the peer's place matches nothing held.
  EXPECT_EQ(buf.DoReconnACK(45), -1);
  EXPECT_EQ(buf.GetPduCount(), 2u);
  EXPECT_TRUE(capture.contains("CCsSendBuf::DoReconnACK ack failed and return code is -1! this="));
  // Beyond everything written, also once nothing is left to free.
  EXPECT_EQ(buf.DoReconnACK(0xFFFFFFFFu), -1);
  EXPECT_EQ(buf.GetPduCount(), 2u);
  ASSERT_EQ(buf.DoReconnACK(76), 0);
  EXPECT_EQ(buf.GetPduCount(), 0u);
  EXPECT_EQ(buf.DoReconnACK(77), -1);
  EXPECT_EQ(buf.DoReconnACK(76), 0);
}

TEST(CsSendBufTest, KeepAlivesOnlyWhenNothingWaits) {
  CCsSendBuf buf(100);
  Data d(10);
  buf.AddDataPDU(&d.mb, 1, kNoKey, 0);
  Capture capture;
  EXPECT_EQ(buf.AddKeepAlivePDU(), 0u);
  EXPECT_TRUE(capture.contains("CCsSendBuf::AddKeepAlivePDU(), SendBuf is full, Keep Alive cannot be add. this="));
  WriteAll(buf);
  buf.SetSeq4ACK(4096);
  EXPECT_EQ(buf.AddKeepAlivePDU(), 5u);
  CCmMessageBlock* mb = nullptr;
  ASSERT_EQ(buf.GetData(mb), CS_PDU_TYPE_KEEPALIVE);
  EXPECT_EQ(Flatten(*mb), (Bytes{0x04, 0, 0, 0x10, 0}));
  WriteAll(buf);
  // Written control PDUs go with any acknowledgement; ClearAllSent drops
  // all that was written.
  EXPECT_EQ(buf.DoACK(19), 0);
  EXPECT_EQ(buf.GetPduCount(), 0u);
  Data e(10);
  buf.AddDataPDU(&e.mb, 0, kNoKey, 0);
  buf.AddDisconnPDU(10009);
  buf.GetData(mb);
  mb->AdvanceChainedReadPtr(mb->GetChainedLength());
  buf.DataSentLen(0);
  buf.ClearAllSent();
  EXPECT_EQ(buf.GetPduCount(), 1u);
  EXPECT_EQ(buf.GetUsedLen(), 3u);
  ASSERT_EQ(buf.GetData(mb), CS_PDU_TYPE_DISCONN);
  EXPECT_EQ(Flatten(*mb), (Bytes{0x03, 0x27, 0x19}));
}

TEST(CsSendBufTest, EmptyingTheBuffer) {
  Capture capture;
  {
    CCsSendBuf buf(1000);
    for (int i = 0; i < 3; ++i) {
      Data d(10);
      buf.AddDataPDU(&d.mb, 1, kNoKey, 0);
    }
    buf.SetMaxBufLen(0);
    EXPECT_EQ(buf.GetPduCount(), 0u);
    EXPECT_EQ(buf.GetUsedLen(), 0u);
    EXPECT_EQ(buf.GetNextSeq(), 1u);
    CCmMessageBlock* mb = nullptr;
    EXPECT_EQ(buf.GetData(mb), CS_PDU_TYPE_INVALID);
    buf.SetMaxBufLen(1000);
    Data d(10);
    buf.AddDataPDU(&d.mb, 1, kNoKey, 0);
    buf.AddDisconnPDU(0);
  }
  EXPECT_TRUE(capture.contains("CCsSendBuf::~CCsSendBuf there have some pdu's ack not arrived! count = 2 this="));
}

}  // namespace
