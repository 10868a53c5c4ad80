// The PDU engine over a scripted transport, through a test connection class.
#include "commkit/connsvc/cs_conn.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "commkit/core/cm_message_block.h"
#include "commkit/core/cm_string.h"
#include "commkit/core/tests/test_support.h"
#include "commkit/transport/cm_transport_parameter.h"
#include "commkit/transport/tests/scripted_transport.h"
#include "hostlibs/dvologger/testing/capture.h"

namespace {
namespace conn_test {

using dvologger::testing::Capture;
using Bytes = std::string;

// Drives the PDU engine with hand-built byte strings and checks what comes out on each side. Feed
// wraps the bytes in a message block and passes it to OnReceive as one read of the transport;
// whole messages then reach RecordingSink, handshake PDUs reach the EngineConn hooks, and a
// refusal reaches its OnDisconnect. In the other direction, SendData and the handshake senders
// write into the scripted transport's sent string, which is compared byte by byte. A connection
// needs Up with a transport before it carries data, and the sequence numbers checked here count
// the bytes of whole data PDUs, headers included.
int NoPin() { return 0; }

class RecordingSink : public ICmTransportSink {
 public:
  void OnReceive(CCmMessageBlock& data, ICmTransport*, CCmTransportParameter*) override {
    // Flattening joins the blocks of the chain, so a message that arrived over several reads
    // compares as one string.
    received.push_back(data.FlattenChained());
  }
  void OnSend(ICmTransport*, CCmTransportParameter*) override { ++sends; }
  void OnDisconnect(CmResult reason, ICmTransport*) override { disconnects.push_back(reason); }
  std::vector<std::string> received;
  int sends = 0;
  std::vector<CmResult> disconnects;
};

// The engine with the smallest connection class: the handshake hooks
// consume their PDU, a lost stream is recorded and closes the connection.
class EngineConn : public CCsConn {
 public:
  // The capacity is the limit of the send buffer in bytes, and 0 means PDUs go straight to the
  // transport. withAck decides whether data PDUs carry the 4-byte ACK field, so their header is 9
  // bytes with it and 5 without.
  EngineConn(uint32_t capacity, uint8_t instance, int withAck) : CCsConn(capacity) {
    m_byInstanceType = instance;
    m_bWithAck = withAck;
    m_cBaseType = 1;
  }
  // With null this drops the transport but still sets the status to DATA_CAN_SEND, so a send that
  // fails after it fails for want of a transport and not because of the status.
  void Up(ICmTransport* t) {
    SetTPTransport(t);
    SetCurrStatus(STATUS_DATA_CAN_SEND);
  }
  void OnDisconnect(CmResult reason, ICmTransport*) override {
    reasons.push_back(reason);
    // Going idle is what stops the engine from reading on: bytes that follow a refused PDU are
    // dropped because the connection no longer counts as up.
    SetCurrStatus(STATUS_IDLE);
  }
  void OnConnectIndication(CmResult, ICmTransport*, ICmAcceptorConnectorId*) override {}
  void OnRecvConnReq() override { Consume(); }
  void OnRecvConnResp() override { Consume(); }
  void Consume() {
    CCsPduConnReqResp pdu;
    // Decoding takes the PDU out of the receive buffer. If a hook left it there, the next PDU in
    // the same read would not be at the front when the engine goes on.
    pdu.Decode(*m_pmbRecvBuf, m_DecKey, m_dwFlags);
    handshakes.push_back(pdu.GetType());
  }
  void SetCsType(uint32_t t) { m_dwCsType = t; }
  void SetBaseType(uint32_t t) { m_cBaseType = t; }
  void SetChannelAndType(uint16_t ch, uint8_t type) {
    m_wChannel = ch;
    m_byConnType = type;
  }
  CCsSendBuf& SendBuf() { return m_SendBuf; }
  using CCsConn::SetResumeToken;

  std::vector<CmResult> reasons;
  std::vector<uint8_t> handshakes;
};

void Feed(EngineConn& conn, cmtest::ScriptedTransport& t, const Bytes& bytes) {
  CCmMessageBlock mb(static_cast<uint32_t>(bytes.size()));
  // The block is sized to the bytes exactly, and an empty string gives a read of length 0, which
  // the split test produces whenever its two cuts fall together.
  mb.Write(bytes.data(), static_cast<uint32_t>(bytes.size()));
  conn.OnReceive(mb, &t, nullptr);
}

Bytes U32(uint32_t v) {
  // Most significant byte first: 22 becomes 0, 0, 0, 22.
  return Bytes{static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
               static_cast<char>(v)};
}

// A data PDU in the long form.
Bytes DataPdu(const Bytes& data, bool withAck, uint32_t ack = 0, char type = 6) {
  // Type, ACK if used, data length, data. "hi" with an ACK is 1 + 4 + 4 + 2 = 11 bytes, and that
  // total is what the receive count grows by.
  Bytes b(1, type);
  if (withAck) b += U32(ack);
  return b + U32(static_cast<uint32_t>(data.size())) + data;
}

class CsConnTest : public ::testing::Test {
 protected:
  void SetUp() override { CsSetThreadPinnerForTesting(&NoPin); }
  void TearDown() override { CsSetThreadPinnerForTesting(nullptr); }
  cmtest::FakeClock clock_;
  cmtest::ScriptedTransport t_;
  RecordingSink sink_;
};

TEST_F(CsConnTest, EverySplitOfTheStreamDeliversEachMessageOnce) {
  for (int withAck : {0, 1}) {
    // A KeepAlive of 5 bytes, then four data PDUs with 5, 0, 300 and 1 bytes of data. The empty
    // one is there to show that it counts in the sequence but is not handed to the sink.
    const Bytes stream = Bytes{0x04, 0, 0, 0, 9} + DataPdu("hello", withAck, 7) + DataPdu("", withAck) +
                         DataPdu(Bytes(300, 'z'), withAck, 8) + DataPdu("!", withAck);
    for (size_t cut = 1; cut < stream.size(); ++cut) {
      // The first cut visits every position, while the second moves in steps of 37 to bound the
      // number of runs. It starts at the first cut, so the middle read is empty on that pass.
      for (size_t cut2 = cut; cut2 < stream.size(); cut2 += 37) {
        SCOPED_TRACE(testing::Message() << "ack " << withAck << " cuts " << cut << "," << cut2);
        EngineConn conn(0, CS_INSTANCE_CLIENT, withAck);
        conn.OpenWithSink(&sink_);
        conn.Up(&t_);
        // The sink belongs to the fixture and outlives each connection, so the messages of the
        // previous split have to go first.
        sink_.received.clear();
        Feed(conn, t_, stream.substr(0, cut));
        Feed(conn, t_, stream.substr(cut, cut2 - cut));
        Feed(conn, t_, stream.substr(cut2));
        ASSERT_EQ(sink_.received, (std::vector<std::string>{"hello", Bytes(300, 'z'), "!"}));
        ASSERT_TRUE(conn.reasons.empty());
        const uint32_t fix = withAck ? 9 : 5;
        // Four data headers plus 306 bytes of data: 342 with the ACK field, 326 without. The 5
        // bytes of the KeepAlive are left out of the count.
        EXPECT_EQ(conn.GetRecvSeq(), 4 * fix + 306);
        conn.Up(nullptr);
      }
    }
  }
  // Byte by byte, and all in one read.
  const Bytes two = DataPdu("ab", true) + DataPdu("cd", true);
  for (bool oneRead : {false, true}) {
    EngineConn conn(0, CS_INSTANCE_SERVER, 1);
    conn.OpenWithSink(&sink_);
    conn.Up(&t_);
    sink_.received.clear();
    if (oneRead) {
      Feed(conn, t_, two);
    } else {
      // One byte per read means each header field is incomplete many times over, and nothing may
      // be delivered or refused until the PDU is whole.
      for (char c : two) Feed(conn, t_, Bytes(1, c));
    }
    EXPECT_EQ(sink_.received, (std::vector<std::string>{"ab", "cd"}));
    conn.Up(nullptr);
  }
}

struct BadCase {
  const char* name;
  Bytes stream;
  uint8_t instance;
  // Status the connection is put in before the bytes arrive; 2 is still the handshake, where data
  // is refused.
  uint16_t status;
  uint32_t flags;  // option 143
  // The value expected in OnDisconnect, once.
  CmResult reason;
};

TEST_F(CsConnTest, BadInputIsRefusedWithItsReason) {
  // The size cases work at the edges. A length of 1048576 - 8 plus the 9-byte header makes
  // 1048577, one byte over 1 MiB, and is refused from the header alone without waiting for data. A
  // length of 0xFFFFFFFC plus 9 wraps to 5 in 32 bits, so a check made on the wrapped sum would
  // let it through. The handshake cases show that each side accepts only the PDU meant for it.
  const BadCase cases[] = {
      {"type 0", Bytes(1, 0) + "xxxx", CS_INSTANCE_CLIENT, 3, 0, CS_REASON_INVALID_PDU},
      {"type 7", Bytes(1, 7) + "xxxx", CS_INSTANCE_CLIENT, 3, 0, CS_REASON_INVALID_PDU},
      {"type 255", Bytes(1, '\xff'), CS_INSTANCE_CLIENT, 3, 0, CS_REASON_INVALID_PDU},
      {"over 1 MiB, header only", Bytes(1, 6) + U32(0) + U32(1048576 - 8), CS_INSTANCE_CLIENT, 3, 0,
       CS_REASON_INVALID_PDU},
      {"length wraps", Bytes(1, 6) + U32(0) + U32(0xFFFFFFFCu), CS_INSTANCE_CLIENT, 3, 0, CS_REASON_INVALID_PDU},
      {"data before status 3", DataPdu("hi", true), CS_INSTANCE_CLIENT, 2, 0, CM_ERROR_NOT_AVAILABLE},
      {"ConnReq on the connecting side", Bytes{1, 0, 0, 0, 0, 0, 0, 2}, CS_INSTANCE_CLIENT, 2, 0,
       CM_ERROR_NOT_AVAILABLE},
      {"ConnResp on the accepting side", Bytes{2, 0, 0, 0, 0, 0, 0, 2}, CS_INSTANCE_SERVER, 2, 0,
       CM_ERROR_NOT_AVAILABLE},
      {"check bit without a key", Bytes{6, 0, 0, 0, 0, 0, 0, 0, 2} + "hi", CS_INSTANCE_CLIENT, 3, 1,
       CM_ERROR_NOT_AVAILABLE},
  };
  for (const BadCase& c : cases) {
    SCOPED_TRACE(c.name);
    Capture capture;
    EngineConn conn(0, c.instance, 1);
    conn.OpenWithSink(&sink_);
    conn.SetTPTransport(&t_);
    // Set directly instead of through Up, because several cases need the handshake status.
    conn.SetCurrStatus(c.status);
    uint32_t crc = c.flags;
    conn.SetOption(CS_OPT_CRC, &crc);
    sink_.received.clear();
    Feed(conn, t_, c.stream);
    EXPECT_EQ(conn.reasons, (std::vector<CmResult>{c.reason}));
    EXPECT_TRUE(sink_.received.empty());
    EXPECT_TRUE(conn.handshakes.empty());
    // Nothing more is read once the connection is down.
    Feed(conn, t_, DataPdu("late", true));
    EXPECT_TRUE(sink_.received.empty());
    // Still one: bytes that arrive after the refusal must not cause a second disconnect report.
    EXPECT_EQ(conn.reasons.size(), 1u);
    conn.Up(nullptr);
  }
}

TEST_F(CsConnTest, ACheckFieldMismatchIsAnInvalidPdu) {
  CCmString key(16, 'k');
  EngineConn conn(0, CS_INSTANCE_CLIENT, 1);
  conn.OpenWithSink(&sink_);
  conn.Up(&t_);
  ASSERT_EQ(conn.SetOption(CS_OPT_KEY, &key), CM_OK);
  uint32_t on = 1;
  conn.SetOption(CS_OPT_CRC, &on);
  // A right one first, made by a second connection with the same key.
  EngineConn peer(0, CS_INSTANCE_SERVER, 1);
  // The peer writes to the same scripted transport, so its output can be picked up from the sent
  // string and fed to the other connection.
  peer.Up(&t_);
  peer.SetOption(CS_OPT_KEY, &key);
  peer.SetOption(CS_OPT_CRC, &on);
  t_.sent.clear();
  CCmMessageBlock msg(3);
  msg.Write("abc", 3);
  ASSERT_EQ(peer.SendData(msg), CM_OK);
  const Bytes good = t_.sent;
  // 1 + 4 + 4 + 3 = 12, the same as without the check, so the check adds no bytes to the PDU.
  ASSERT_EQ(good.size(), 12u);
  Feed(conn, t_, good);
  EXPECT_EQ(sink_.received, (std::vector<std::string>{"abc"}));
  Bytes bad = good;
  // Offset 0 is the type, 1 to 4 the ACK and 5 to 8 the length field, so this flips a bit in the
  // second byte of that field. It has to surface as a failed check, not as a longer message that
  // the engine would wait for.
  bad[6] ^= 1;
  Capture capture;
  Feed(conn, t_, bad);
  EXPECT_EQ(conn.reasons, (std::vector<CmResult>{CS_REASON_INVALID_PDU}));
  // Only the good message from before; the damaged one is not delivered.
  EXPECT_EQ(sink_.received.size(), 1u);
  EXPECT_TRUE(capture.contains("CCsConn::OnReceive, CRC verified failed"));
  peer.Up(nullptr);
  conn.Up(nullptr);
}

TEST_F(CsConnTest, HandshakePdusAndTheirResend) {
  EngineConn conn(0, CS_INSTANCE_CLIENT, 1);
  conn.Up(&t_);
  conn.SetChannelAndType(0x1234, 2);
  Feed(conn, t_, DataPdu("abc", true));  // the ACK count: 12
  ASSERT_EQ(conn.SendConnReq(), CM_OK);
  const Bytes req = t_.sent;
  // Type 1, the receive count 12, channel 0x1234 and connection type 2. The count is the one data
  // PDU fed so far, 9 + 3 bytes.
  EXPECT_EQ(req, (Bytes{1, 0, 0, 0, 12, 0x12, 0x34, 2}));
  Feed(conn, t_, DataPdu("d", true));
  ASSERT_EQ(conn.SendConnReq(), CM_OK);
  // Another 10 bytes have arrived, yet the second ConnReq still says 12. The PDU is kept from the
  // first call, so a later change of count, channel or type does not show in a resend.
  EXPECT_EQ(t_.sent, req + req);  // byte-identical, built once
  t_.sent.clear();
  ASSERT_EQ(conn.SendConnResp(), CM_OK);
  // The ConnResp is built now and so has the current count, 12 + 10 = 22.
  EXPECT_EQ(t_.sent, (Bytes{2, 0, 0, 0, 22, 0x12, 0x34, 2}));
  // The connecting side takes a ConnResp.
  Feed(conn, t_, Bytes{2, 0, 0, 0, 0, 0, 1, 2} + DataPdu("x", true));
  EXPECT_EQ(conn.handshakes, (std::vector<uint8_t>{2}));
  EXPECT_TRUE(conn.reasons.empty());
  conn.Up(nullptr);
  // The status is still DATA_CAN_SEND here; the missing transport is what makes it fail.
  EXPECT_EQ(conn.SendConnReq(), CM_ERROR_FAILURE);
}

// A ConnReq naming a channel, and every ConnResp, carry the token once it
// is set; a received one is taken whole, however it is split.
TEST_F(CsConnTest, HandshakePdusCarryTheResumptionToken) {
  Bytes token;
  // Sixteen distinct bytes, 0xA0 to 0xAF, so a token that is shifted or cut short can't compare
  // equal.
  for (int i = 0; i < 16; ++i) token.push_back(static_cast<char>(0xA0 + i));
  EngineConn conn(0, CS_INSTANCE_CLIENT, 1);
  conn.Up(&t_);
  conn.SetResumeToken(reinterpret_cast<const unsigned char*>(token.data()));
  ASSERT_EQ(conn.SendConnReq(), CM_OK);  // channel 0: a first handshake has no token to bring
  EXPECT_EQ(t_.sent, (Bytes{1, 0, 0, 0, 0, 0, 0, 15}));
  EngineConn back(0, CS_INSTANCE_CLIENT, 1);
  back.Up(&t_);
  back.SetChannelAndType(0x1234, 1);
  back.SetResumeToken(reinterpret_cast<const unsigned char*>(token.data()));
  t_.sent.clear();
  ASSERT_EQ(back.SendConnReq(), CM_OK);
  // 0x81 is the connection type 1 with the top bit 0x80 set, and that bit tells the reader that 16
  // token bytes follow the 8 fixed ones.
  EXPECT_EQ(t_.sent, (Bytes{1, 0, 0, 0, 0, 0x12, 0x34, static_cast<char>(0x81)} + token));
  t_.sent.clear();
  ASSERT_EQ(back.SendConnResp(), CM_OK);
  EXPECT_EQ(t_.sent, (Bytes{2, 0, 0, 0, 0, 0x12, 0x34, static_cast<char>(0x81)} + token));
  const Bytes resp = Bytes{2, 0, 0, 0, 0, 0, 1, static_cast<char>(0x81)} + token;
  // The PDU is 24 bytes long. The cuts fall after the ACK (5), exactly between the fixed part and
  // the token (8), inside the token (13) and one byte before its end (23). At 8 the engine must
  // see from the top bit that it has to wait for more.
  for (std::size_t cut : {std::size_t{5}, std::size_t{8}, std::size_t{13}, std::size_t{23}}) {
    SCOPED_TRACE(cut);
    EngineConn conn2(0, CS_INSTANCE_CLIENT, 1);
    conn2.Up(&t_);
    Feed(conn2, t_, resp.substr(0, cut));
    EXPECT_TRUE(conn2.handshakes.empty());
    Feed(conn2, t_, resp.substr(cut) + DataPdu("x", true));
    EXPECT_EQ(conn2.handshakes, (std::vector<uint8_t>{2}));
    EXPECT_TRUE(conn2.reasons.empty());
    // The data PDU is 9 + 1 bytes. Handshake bytes don't enter the count, and token bytes left in
    // the buffer would have been taken for the start of the next PDU.
    EXPECT_EQ(conn2.GetRecvSeq(), 10u);  // the data PDU after it was read as one
  }
}

TEST_F(CsConnTest, AcksFreeTheBufferAndOweExactlyOneOnSend) {
  for (uint32_t base : {1u, 2u}) {
    SCOPED_TRACE(base);
    // Each message takes 10 + 9 = 19 bytes of the buffer, so two fit in 40 with 38 used, and a
    // third does not.
    EngineConn conn(40, CS_INSTANCE_CLIENT, 1);
    conn.SetBaseType(base);
    conn.OpenWithSink(&sink_);
    conn.Up(&t_);
    sink_.sends = 0;
    t_.sent.clear();
    CCmMessageBlock a(10), b(10), c(10);
    for (auto* mb : {&a, &b, &c}) mb->Write("0123456789", 10);
    CCmTransportParameter para;
    EXPECT_EQ(conn.SendData(a, &para), CM_OK);
    EXPECT_EQ(para.m_dwHaveSent, 10u);
    EXPECT_EQ(conn.SendData(b), CM_OK);
    EXPECT_EQ(conn.SendData(c, &para), CM_ERROR_PARTIAL_DATA);  // 3 x 19 > 40
    EXPECT_EQ(para.m_dwHaveSent, 0u);
    // A message refused for lack of room keeps its bytes, so the caller can offer the same block
    // again, as happens further down.
    EXPECT_EQ(c.GetChainedLength(), 10u);
    EXPECT_EQ(t_.sent.size(), 38u);
    // The peer's data PDU acknowledges the first: room, and one OnSend.
    Feed(conn, t_, DataPdu("ok", true, 19));
    EXPECT_EQ(conn.SendBuf().GetPduCount(), 1u);
    // The refused SendData left one OnSend owed, and the freed room pays it. With base type 2 the
    // connection makes no such call on an ACK.
    EXPECT_EQ(sink_.sends, base == 2 ? 0 : 1);
    Feed(conn, t_, Bytes{0x04, 0, 0, 0, 38});  // not reliable: skipped
    Feed(conn, t_, DataPdu("ok", true, 38));
    EXPECT_EQ(conn.SendBuf().GetPduCount(), 0u);
    // The second ACK frees room too, but no send was refused in between, so no further OnSend is
    // due.
    EXPECT_EQ(sink_.sends, base == 2 ? 0 : 1);
    EXPECT_EQ(conn.SendData(c), CM_OK);
    // The newest ACK of ours travels in the PDU: 2 x 11 bytes received.
    EXPECT_EQ(t_.sent.substr(38, 5), Bytes(1, 6) + U32(22));
    conn.Up(nullptr);
  }
}

TEST_F(CsConnTest, ARefusedDirectSendLeavesAtOnSend) {
  EngineConn conn(0, CS_INSTANCE_CLIENT, 0);
  conn.OpenWithSink(&sink_);
  conn.Up(&t_);
  // The scripted transport takes 3 bytes of the 9-byte PDU and then refuses.
  t_.script.push_back({CM_ERROR_PARTIAL_DATA, 3});
  CCmMessageBlock a(4);
  a.Write("abcd", 4);
  EXPECT_EQ(conn.SendData(a), CM_OK);
  // The call succeeds and empties the block although 6 bytes are unsent: the connection now holds
  // the rest itself, and sending the block again would duplicate the message.
  EXPECT_EQ(a.GetChainedLength(), 0u);
  EXPECT_EQ(t_.sent, Bytes(1, 6) + Bytes(2, 0));
  // The next message waits for the rest.
  t_.script.push_back({CM_ERROR_PARTIAL_DATA, 0});
  CCmMessageBlock b(2);
  b.Write("ef", 2);
  // The leftover goes first, or the bytes of two PDUs would mix on the wire. The transport takes
  // none of it, so this message is not accepted and its block stays full.
  EXPECT_EQ(conn.SendData(b), CM_ERROR_PARTIAL_DATA);
  EXPECT_EQ(b.GetChainedLength(), 2u);
  // The script is used up, so the transport now takes what it is given: the 6 leftover bytes
  // leave, and the sink is told that it may send again.
  conn.OnSend(&t_, nullptr);
  EXPECT_EQ(t_.sent, Bytes(1, 6) + U32(4) + "abcd");  // no ACK field without m_bWithAck
  EXPECT_EQ(sink_.sends, 1);
  // A broken transport is reported, not taken for success.
  t_.script.push_back({CM_ERROR_NETWORK_SOCKET_ERROR, 0});
  EXPECT_EQ(conn.SendData(b), CM_ERROR_NETWORK_SOCKET_ERROR);
  conn.Up(nullptr);
}

TEST_F(CsConnTest, KeepAlivesCarryTheAck) {
  EngineConn conn(100000, CS_INSTANCE_CLIENT, 1);
  conn.SetCsType(CTYPE_PDU_RELIABLE);
  conn.OpenWithSink(&sink_);
  conn.Up(&t_);
  t_.sent.clear();
  Feed(conn, t_, DataPdu(Bytes(4000, 'a'), true));
  // 4009 bytes received are not yet enough to make the engine acknowledge on its own; with the
  // next 109 they are.
  EXPECT_TRUE(t_.sent.empty());
  Feed(conn, t_, DataPdu(Bytes(100, 'b'), true));  // 4118 since the last send
  EXPECT_EQ(t_.sent, Bytes(1, 4) + U32(4118));
  // A reliable connection takes the peer's ACK from a KeepAlive.
  CCmMessageBlock a(10);
  a.Write("0123456789", 10);
  conn.SendData(a);
  // The written KeepAlive stays in the buffer too, ahead of the data PDU.
  EXPECT_EQ(conn.SendBuf().GetPduCount(), 2u);  // the KeepAlive and the data PDU, written
  Feed(conn, t_, Bytes{0x04, 0, 0, 0, 19});
  // The ACK of 19 covers the 10 + 9 bytes of the data PDU. The KeepAlive before it takes up no
  // sequence bytes and goes with it.
  EXPECT_EQ(conn.SendBuf().GetPduCount(), 0u);
  // Option 134 outside status 3 only stores the period.
  uint32_t period = 3;
  EXPECT_EQ(conn.SetOption(CS_OPT_KEEPALIVE_INTERVAL, &period), CM_OK);
  uint32_t out = 0;
  EXPECT_EQ(conn.GetOption(CS_OPT_KEEPALIVE_INTERVAL, &out), CM_OK);
  EXPECT_EQ(out, 3u);
  conn.Up(nullptr);
}

TEST_F(CsConnTest, FlushModeSendsEachBatchAsOneDataPdu) {
  EngineConn conn(0, CS_INSTANCE_CLIENT, 1);
  conn.OpenWithSink(&sink_);
  conn.Up(&t_);
  uint32_t size = 10;
  ASSERT_EQ(conn.SetOption(CS_OPT_FLUSH_SIZE, &size), CM_OK);
  EXPECT_TRUE(conn.IsFlushMode());
  t_.sent.clear();
  CCmMessageBlock a(4), b(8);
  a.Write("abcd", 4);
  b.Write("efghijkl", 8);
  CCmTransportParameter para;
  EXPECT_EQ(conn.SendData(a, &para), CM_OK);
  // Bytes held back for a batch are already reported as sent, since the connection has taken them
  // over.
  EXPECT_EQ(para.m_dwHaveSent, 4u);
  EXPECT_TRUE(t_.sent.empty());
  EXPECT_EQ(conn.SendData(b), CM_OK);
  // 4 + 8 = 12 reaches the flush size of 10, so both messages leave under one header with length
  // 12. The bounds between them are lost, and the receiver below gets a single message.
  EXPECT_EQ(t_.sent, Bytes(1, 6) + U32(0) + U32(12) + "abcdefghijkl");
  // A receiver parses it as one message.
  EngineConn rx(0, CS_INSTANCE_SERVER, 1);
  RecordingSink rxSink;
  rx.OpenWithSink(&rxSink);
  rx.Up(&t_);
  Feed(rx, t_, t_.sent);
  EXPECT_EQ(rxSink.received, (std::vector<std::string>{"abcdefghijkl"}));
  // After the interval a small batch leaves too.
  t_.sent.clear();
  CCmMessageBlock c(1);
  c.Write("m", 1);
  clock_.AdvanceMs(50);
  // The batch holds 1 byte, far below 10. No timer runs here: the SendData call itself sees on the
  // fake clock that the interval is over.
  EXPECT_EQ(conn.SendData(c), CM_OK);
  EXPECT_EQ(t_.sent, Bytes(1, 6) + U32(0) + U32(1) + "m");
  size = 0;
  EXPECT_EQ(conn.SetOption(CS_OPT_FLUSH_SIZE, &size), CM_OK);
  EXPECT_FALSE(conn.IsFlushMode());
  rx.Up(nullptr);
  conn.Up(nullptr);
}

TEST_F(CsConnTest, Options) {
  Capture capture;
  EngineConn conn(65536, CS_INSTANCE_CLIENT, 1);
  uint32_t v = 0;
  EXPECT_EQ(conn.SetOption(CS_OPT_MAX_BUFF_LEN, nullptr), CM_ERROR_INVALID_ARG);
  EXPECT_TRUE(capture.contains("Assert failed: aArg"));
  // No transport is attached yet, so there is nothing to pass an unknown option on to.
  EXPECT_EQ(conn.GetOption(999, &v), CM_ERROR_NOT_AVAILABLE);
  EXPECT_EQ(conn.SetOption(999, &v), CM_ERROR_NOT_AVAILABLE);
  EXPECT_EQ(conn.GetOption(CS_OPT_MAX_BUFF_LEN, &v), CM_OK);
  EXPECT_EQ(v, 65536u);
  EXPECT_EQ(conn.GetOption(CS_OPT_KEEPALIVE_INTERVAL, &v), CM_OK);
  EXPECT_EQ(v, 10u);
  v = 77;
  EXPECT_EQ(conn.SetOption(CS_OPT_STORED_VALUE, &v), CM_OK);
  v = 0;
  EXPECT_EQ(conn.GetOption(CS_OPT_STORED_VALUE, &v), CM_OK);
  EXPECT_EQ(v, 77u);
  v = 20;
  EXPECT_EQ(conn.SetOption(CS_OPT_FLUSH_INTERVAL, &v), CM_OK);

  // Flush mode needs a transport, status 3 and no send buffer.
  conn.Up(&t_);
  v = 100;
  // A transport and the right status are present now, so the send buffer of 65536 bytes is the one
  // condition that fails.
  EXPECT_EQ(conn.SetOption(CS_OPT_FLUSH_SIZE, &v), CM_ERROR_FAILURE);
  EXPECT_TRUE(capture.contains("Assert failed: 0 == m_dwMaxBuffLen"));
  EXPECT_FALSE(conn.IsFlushMode());

  // The check bit needs a key before data is sent.
  v = 1;
  EXPECT_EQ(conn.SetOption(CS_OPT_CRC, &v), CM_OK);
  EXPECT_EQ(conn.GetFlags() & CS_PDU_FLAG_CRC, CS_PDU_FLAG_CRC);
  CCmMessageBlock a(3);
  a.Write("abc", 3);
  EXPECT_EQ(conn.SendData(a), CM_ERROR_FAILURE);
  EXPECT_TRUE(capture.contains("Assert failed: m_bKeyInited"));
  for (size_t n : {16u, 24u, 32u}) {
    CCmString key(n, 'q');
    EXPECT_EQ(conn.SetOption(CS_OPT_KEY, &key), CM_OK);
    EXPECT_TRUE(conn.IsKeyInited());
  }
  CCmString shortKey(10, 'q');
  // A key of a wrong length does more than fail: it also clears the key set before it, so with the
  // check still on the next send is refused.
  EXPECT_EQ(conn.SetOption(CS_OPT_KEY, &shortKey), CM_ERROR_INVALID_ARG);
  EXPECT_FALSE(conn.IsKeyInited());
  EXPECT_EQ(conn.SendData(a), CM_ERROR_FAILURE);

  // A connecting side without a send buffer checks only fields it finds set.
  v = 0;
  // Setting the length to 0 takes the send buffer away and, on the client instance, turns on the
  // flag tested next.
  EXPECT_EQ(conn.SetOption(CS_OPT_MAX_BUFF_LEN, &v), CM_OK);
  EXPECT_EQ(conn.GetFlags() & CS_PDU_FLAG_CRC_IF_SET, CS_PDU_FLAG_CRC_IF_SET);
  // Other options go to the transport.
  unsigned long kind = 0;
  EXPECT_EQ(conn.GetOption(CM_OPT_TRANSPORT_KIND, &kind), CM_OK);
  EXPECT_EQ(kind, 2u);
  conn.Up(nullptr);
}

TEST_F(CsConnTest, SendingLimitsAndStates) {
  // Room for 2000000 bytes, so the oversized message below is refused for its own size and not
  // because the buffer is full.
  EngineConn conn(2000000, CS_INSTANCE_CLIENT, 1);
  CCmMessageBlock a(3);
  a.Write("abc", 3);
  EXPECT_EQ(conn.SendData(a), CM_ERROR_NOT_AVAILABLE);  // status 1
  conn.SetTPTransport(&t_);
  conn.SetCurrStatus(STATUS_HANDSHAKE);
  EXPECT_EQ(conn.SendData(a), CM_OK);  // waits in the buffer
  EXPECT_TRUE(t_.sent.empty());
  conn.SetCurrStatus(STATUS_DATA_CAN_SEND);
  EXPECT_EQ(conn.SendDataFromSendBuf(), CM_OK);
  // 9 + 3 bytes, written only when the buffer is drained after the status change.
  EXPECT_EQ(t_.sent.size(), 12u);
  CCmMessageBlock big(1048577);
  // Only the length matters, so the write pointer moves without filling in data. 1048577 is one
  // byte more than 1 MiB.
  big.AdvanceChainedWritePtr(1048577);
  EXPECT_EQ(conn.SendData(big), CM_ERROR_INVALID_ARG);
  EXPECT_EQ(big.GetChainedLength(), 1048577u);
  CCmMessageBlock empty(1);
  EXPECT_EQ(conn.SendData(empty), CM_OK);
  conn.Up(nullptr);
}

TEST_F(CsConnTest, DisconnPdusBothWays) {
  EngineConn conn(0, CS_INSTANCE_CLIENT, 1);
  conn.OpenWithSink(&sink_);
  conn.Up(&t_);
  t_.sent.clear();
  EXPECT_EQ(conn.SendDisconn(20018), CM_OK);
  // The reason goes out in two bytes, high byte first: 0x4E32 is 20018. The PDU fed below holds
  // 0x4E23, which is 20003.
  EXPECT_EQ(t_.sent, (Bytes{3, 0x4E, 0x32}));
  Capture capture;
  Feed(conn, t_, Bytes{3, 0x4E, 0x23} + DataPdu("after", true));
  EXPECT_EQ(conn.reasons, (std::vector<CmResult>{20003}));
  EXPECT_TRUE(conn.IsRecvDisconn());
  // The data PDU came in the same read, right behind the disconnect, and must still not be
  // delivered.
  EXPECT_TRUE(sink_.received.empty());
  EXPECT_TRUE(capture.contains("CCsConn::OnRecvDisconn(), Normal disconnect, wReason = 20003"));
  conn.Up(nullptr);
  EXPECT_EQ(conn.SendDisconn(0), CM_ERROR_FAILURE);
}

TEST_F(CsConnTest, ARestartedSequenceRestartsTheReceiveCount) {
  EngineConn conn(0, CS_INSTANCE_SERVER, 1);
  conn.OpenWithSink(&sink_);
  conn.Up(&t_);
  Feed(conn, t_, DataPdu("abcdef", true));
  EXPECT_EQ(conn.GetRecvSeq(), 15u);
  Feed(conn, t_, DataPdu("xyz", true, 0, 5));
  // A PDU of type 5 sets the count to its own size, 9 + 3 = 12, instead of adding to the 15 before
  // it. The next one adds 10 and gives 22; all three messages are delivered alike.
  EXPECT_EQ(conn.GetRecvSeq(), 12u);
  Feed(conn, t_, DataPdu("q", true));
  EXPECT_EQ(conn.GetRecvSeq(), 22u);
  EXPECT_EQ(sink_.received, (std::vector<std::string>{"abcdef", "xyz", "q"}));
  conn.Up(nullptr);
}

TEST_F(CsConnTest, BytesFromAnotherTransportAreDropped) {
  Capture capture;
  cmtest::ScriptedTransport other;
  EngineConn conn(0, CS_INSTANCE_SERVER, 1);
  conn.OpenWithSink(&sink_);
  conn.Up(&t_);
  CCmMessageBlock mb(20);
  const Bytes pdu = DataPdu("hi", true);
  mb.Write(pdu.data(), static_cast<uint32_t>(pdu.size()));
  // The source pointer is compared with the transport in use, so late bytes from a replaced one
  // can't enter the stream.
  conn.OnReceive(mb, &other, nullptr);
  EXPECT_TRUE(sink_.received.empty());
  EXPECT_TRUE(capture.contains("Assert failed: FALSE"));
  conn.SetCurrStatus(STATUS_IDLE);
  conn.OnReceive(mb, &t_, nullptr);
  // The same block is offered again and still has its 11 bytes, so the first refusal did not
  // consume any of them.
  EXPECT_TRUE(capture.contains("CCsConn::OnReceive already disconnect, data len = 11"));
  EXPECT_TRUE(sink_.received.empty());
  conn.Up(nullptr);
}

}  // namespace conn_test
}  // namespace
