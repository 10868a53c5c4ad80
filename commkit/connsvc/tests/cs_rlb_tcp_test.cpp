// Reliable connections through the manager over loopback TCP, the fault
// relay between client and server, on a driven clock.
#include "commkit/connsvc/cs_rlb_tcp.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "commkit/connsvc/tests/cs_net_fixture.h"
#include "hostlibs/dvologger/testing/capture.h"
#include "platform/clock.h"
#include "testkit/fault_relay/fault_relay.h"
#include "testkit/wait/wait.h"

namespace {

using csnet::ConnPdu;
using csnet::Peer;
using csnet::RawConnect;
using csnet::RawRecv;
using csnet::U16;
using csnet::U32;
using faultrelay::Cut;
using faultrelay::CutRule;
using faultrelay::Dir;

// The ConnType byte of a reliable ConnReq or ConnResp that carries a token.
constexpr char kTokenType = static_cast<char>(0x81);

// Message i of a stream: a length from 1 byte to 64 KiB, bytes made from i.
std::string Message(uint32_t i) {
  static const uint32_t kSizes[] = {1, 2, 100, 4096, 65536, 7, 30000, 65535, 12};
  std::string m(kSizes[i % 9], '\0');
  uint32_t x = i * 2654435761u + 1;
  for (char& c : m) {
    x = x * 1103515245u + 12345u;
    c = static_cast<char>(x >> 24);
  }
  return m;
}

// One end of a numbered stream: keeps its connection full, checks what
// arrives against the stream. Callbacks on the network thread.
class Streamer : public ICmAcceptorConnectorSink, public ICmTransportSink {
 public:
  explicit Streamer(uint32_t total) : total_(total) {}
  void OnConnectIndication(CmResult reason, ICmTransport* trpt, ICmAcceptorConnectorId*) override {
    std::lock_guard<std::mutex> lock(mu_);
    indications.push_back(reason);
    if (trpt) {
      trpt->AddReference();
      trpt->OpenWithSink(this);
      transports.push_back(trpt);
    }
  }
  // Network thread.
  void Pump() {
    ICmTransport* t = Transport();
    while (t && sent < total_) {
      const std::string m = Message(sent);
      CCmMessageBlock mb(static_cast<uint32_t>(m.size()));
      mb.Write(m.data(), static_cast<uint32_t>(m.size()));
      const CmResult rv = t->SendData(mb);
      if (rv == CM_OK) {
        ++sent;
      } else {
        if (rv == CM_ERROR_PARTIAL_DATA) {
          ++fulls;
        } else {
          std::lock_guard<std::mutex> lock(mu_);
          errors.push_back(rv);
        }
        break;
      }
    }
  }
  void OnSend(ICmTransport*, CCmTransportParameter*) override {
    ++sends;
    Pump();
  }
  void OnReceive(CCmMessageBlock& data, ICmTransport*, CCmTransportParameter*) override {
    if (data.FlattenChained() != Message(received)) ++bad;
    ++received;
  }
  void OnDisconnect(CmResult reason, ICmTransport*) override {
    std::lock_guard<std::mutex> lock(mu_);
    disconnects.push_back(reason);
  }
  ICmTransport* Transport() {
    std::lock_guard<std::mutex> lock(mu_);
    return transports.empty() ? nullptr : transports[0];
  }
  template <class F>
  auto With(F f) {
    std::lock_guard<std::mutex> lock(mu_);
    return f();
  }
  // Network thread, at the end.
  void Release() {
    for (ICmTransport* t : transports) {
      t->Disconnect(0);
      t->ReleaseReference();
    }
    transports.clear();
  }

  const uint32_t total_;
  std::atomic<uint32_t> sent{0}, received{0}, bad{0}, fulls{0}, sends{0};
  std::mutex mu_;
  std::vector<CmResult> indications, errors, disconnects;
  std::vector<ICmTransport*> transports;
};

uint16_t StatusOf(ICmTransport* t) {
  auto* conn = dynamic_cast<CConnBase*>(t);
  return conn ? conn->GetCurrStatus() : 0;
}

class RlbTest : public csnet::NetFixture {
 protected:
  void TearDown() override {
    OnNet([&] {
      for (auto& x : streamers) x->Release();
      return CM_OK;
    });
    NetFixture::TearDown();
  }
  Streamer& NewStreamer(uint32_t total) {
    streamers.push_back(std::make_unique<Streamer>(total));
    return *streamers.back();
  }
  std::vector<std::unique_ptr<Streamer>> streamers;
  uint16_t Status(ICmTransport* t) {
    uint16_t s = 0;
    OnNet([&] {
      s = StatusOf(t);
      return CM_OK;
    });
    return s;
  }
  // Moves the fake clock by ms in one step and lets the timers run.
  void AdvanceMs(int64_t ms) {
    clock->AdvanceMs(ms);
    OnNet([] { return CM_OK; });
  }
  // Connects a client (sink cs) to a listener (sink ss) through the relay.
  void Start(Streamer& c, Streamer& s, faultrelay::TcpRelay*& relay, std::unique_ptr<faultrelay::TcpRelay>& own) {
    cs = &c;
    ss = &s;
    const uint16_t port = StartServerWith(0x74000001, &s);
    ASSERT_NE(port, 0);
    own = std::make_unique<faultrelay::TcpRelay>(port);
    relay = own.get();
    OnNet([&] {
      EXPECT_EQ(mgr->CreateConnectionClient(0x74000001, connector), CM_OK);
      if (connector) connector->AsycConnect(&c, CCmInetAddr("127.0.0.1", relay->Port()));
      return CM_OK;
    });
    ASSERT_TRUE(testkit::wait_until([&] { return c.Transport() && s.Transport(); }));
  }
  // A raw listener of the test's own, and a client (sink c) connecting to it;
  // returns the listener.
  int ConnectClientToARawListener(Streamer& c) {
    uint16_t port = 0;
    const int lfd = csnet::Listen(SOCK_STREAM, port);
    cs = &c;
    OnNet([&] {
      EXPECT_EQ(mgr->CreateConnectionClient(0x74000001, connector), CM_OK);
      connector->AsycConnect(&c, CCmInetAddr("127.0.0.1", port));
      return CM_OK;
    });
    return lfd;
  }
  uint16_t StartServerWith(unsigned long type, ICmAcceptorConnectorSink* sink) {
    for (int attempt = 0; attempt < 5 && !acceptor; ++attempt) {
      uint16_t port = 0;
      ::close(csnet::Listen(SOCK_STREAM, port));
      OnNet([&] {
        ICmAcceptor* a = nullptr;
        EXPECT_EQ(mgr->CreateConnectionServer(type, a), CM_OK);
        if (a && a->StartListen(sink, CCmInetAddr("127.0.0.1", port)) == CM_OK) {
          acceptor = a;
          serverPort = port;
        } else if (a) {
          a->ReleaseReference();
        }
        return CM_OK;
      });
    }
    return serverPort;
  }
  // Waits for done() while the server may refuse the client's returns with
  // 20024 because it still holds the link before them (a stalled relay
  // passes that link's close on late): each refusal brings the client back
  // 5 s later on the driven clock.
  bool UntilPastBusyRefusals(faultrelay::TcpRelay& relay, ICmTransport* ct, const std::function<bool()>& done) {
    const std::string busy = std::string(1, 3) + U16(CS_REASON_SESSION_BUSY);
    std::size_t advancedFor = SIZE_MAX;
    return testkit::wait_until([&] {
      if (done()) return true;
      const std::size_t last = relay.Connections() - 1;
      if (last != advancedFor && relay.Sent(last, Dir::kToClient) == busy && Status(ct) == STATUS_RECONNECTING) {
        advancedFor = last;
        Advance(5);
      }
      return false;
    });
  }
  Streamer* cs = nullptr;
  Streamer* ss = nullptr;
};

// Both streams arrive whole, once and in order across cuts at chosen
// points; neither upper layer sees a disconnect or a second transport.
TEST_F(RlbTest, NoMessageLostOrDuplicatedAcrossDrops) {
  constexpr uint32_t kTotal = 240;
  Streamer& c = NewStreamer(kTotal);
  Streamer& s = NewStreamer(kTotal);
  faultrelay::TcpRelay* relay = nullptr;
  std::unique_ptr<faultrelay::TcpRelay> own;
  // Connection 0 carries the first handshake; every later one is a return.
  own.reset();
  cs = &c;
  ss = &s;
  const uint16_t port = StartServerWith(0x74000001, &s);
  ASSERT_NE(port, 0);
  own = std::make_unique<faultrelay::TcpRelay>(port);
  relay = own.get();
  const CutRule cuts[] = {
      {Dir::kToServer, 150000, 0, Cut::kClose},   // inside a data PDU
      {Dir::kToServer, 3, 0, Cut::kClose},        // inside the ConnReq
      {Dir::kToClient, 4, 0, Cut::kReset},        // inside the ConnResp
      {Dir::kToClient, 200000, 30000, Cut::kReset},  // the server took data, its ACK is lost
      {Dir::kToServer, 24, 0, Cut::kClose},       // between PDUs: after the ConnReq and its token
  };
  for (std::size_t i = 0; i < std::size(cuts); ++i) relay->ArmCut(i, cuts[i]);
  OnNet([&] {
    EXPECT_EQ(mgr->CreateConnectionClient(0x74000001, connector), CM_OK);
    connector->AsycConnect(&c, CCmInetAddr("127.0.0.1", relay->Port()));
    return CM_OK;
  });
  ASSERT_TRUE(testkit::wait_until([&] { return c.Transport() && s.Transport(); }));
  OnNet([&] {
    c.Pump();
    s.Pump();
    return CM_OK;
  });
  // Time moves on while the streams run, so that the reconnect timers fire
  // (some 12 ms of the driven clock for each real one).
  EXPECT_TRUE(testkit::wait_until(
      [&] {
        AdvanceMs(25);
        return c.received >= kTotal && s.received >= kTotal;
      },
      std::chrono::seconds(120)));
  EXPECT_EQ(s.received.load(), kTotal);
  EXPECT_EQ(c.received.load(), kTotal);
  EXPECT_EQ(s.bad.load(), 0u);
  EXPECT_EQ(c.bad.load(), 0u);
  EXPECT_GE(relay->Connections(), std::size(cuts) + 1);
  for (Streamer* x : {&c, &s}) {
    x->With([&] {
      EXPECT_EQ(x->indications, std::vector<CmResult>{CM_OK});
      EXPECT_EQ(x->transports.size(), 1u);
      EXPECT_TRUE(x->disconnects.empty());
      EXPECT_TRUE(x->errors.empty());
      return 0;
    });
    EXPECT_GT(x->fulls.load(), 0u);  // kept full
  }
  // Every return names the channel of the first handshake and brings back
  // the token that came with it.
  const std::string first = relay->Sent(0, Dir::kToClient).substr(0, 24);
  ASSERT_EQ(first.size(), 24u);
  EXPECT_EQ(first[0], 2);
  EXPECT_EQ(first[7], kTokenType);
  const std::string channel = first.substr(5, 2);
  const std::string token = first.substr(8);
  EXPECT_NE(channel, U16(0));
  for (std::size_t k = 1; k < relay->Connections(); ++k) {
    const std::string req = relay->Sent(k, Dir::kToServer).substr(0, 24);
    if (req.size() < 24) continue;  // cut inside it
    EXPECT_EQ(req[0], 1) << k;
    EXPECT_EQ(req.substr(5, 2), channel) << k;
    EXPECT_EQ(req[7], kTokenType) << k;
    EXPECT_EQ(req.substr(8), token) << k;
  }
}

// The return after a drop: 1 s when the link had its handshake, 5 s when
// it had not; the ConnReq names the channel and the bytes received.
TEST_F(RlbTest, ReconnectsAfterOneOrFiveSecondsWithChannelAndAck) {
  Streamer& c = NewStreamer(0);
  Streamer& s = NewStreamer(0);
  faultrelay::TcpRelay* relay = nullptr;
  std::unique_ptr<faultrelay::TcpRelay> own;
  Start(c, s, relay, own);
  ICmTransport* ct = c.Transport();
  ICmTransport* st = s.Transport();
  unsigned long kind = 0;
  OnNet([&] { return ct->GetOption(CM_OPT_TRANSPORT_KIND, &kind); });
  EXPECT_EQ(kind, 0x74000001u);
  EXPECT_EQ(Send(st, "hello"), CM_OK);
  ASSERT_TRUE(testkit::wait_until([&] { return c.received == 1; }));
  const std::string resp = relay->Sent(0, Dir::kToClient).substr(0, 8);
  const std::string channel = resp.substr(5, 2);

  relay->ArmCut(1, {Dir::kToServer, 3, 0, Cut::kClose});
  relay->CutAll(Cut::kClose);
  ASSERT_TRUE(testkit::wait_until([&] { return Status(ct) == STATUS_RECONNECTING; }));
  AdvanceMs(999);
  Settle();
  EXPECT_EQ(relay->Connections(), 1u);
  AdvanceMs(1);
  ASSERT_TRUE(testkit::wait_until([&] { return relay->Connections() == 2; }));
  // Cut inside that ConnReq: no handshake on it, so 5 s. The cut first: the
  // client is past its connect once the relay has cut, so reconnecting from
  // then on means it has seen the drop and armed its timer (read the other
  // way round, the status could be that of before the connect).
  ASSERT_TRUE(testkit::wait_until([&] { return relay->LiveConnections() == 0 && Status(ct) == STATUS_RECONNECTING; }));
  AdvanceMs(4999);
  Settle();
  EXPECT_EQ(relay->Connections(), 2u);
  AdvanceMs(1);
  ASSERT_TRUE(testkit::wait_until([&] { return relay->Connections() == 3; }));
  ASSERT_TRUE(testkit::wait_until([&] { return Status(ct) == STATUS_DATA_CAN_SEND; }));
  // ACK counter: the one data PDU with its ACK field, 1 + 4 + 4 + 5 bytes;
  // then the token of the first ConnResp.
  EXPECT_EQ(relay->Sent(2, Dir::kToServer).substr(0, 24),
            std::string(1, 1) + U32(14) + channel + std::string(1, kTokenType) + relay->Sent(0, Dir::kToClient).substr(8, 16));
  EXPECT_EQ(Send(ct, "after"), CM_OK);
  ASSERT_TRUE(testkit::wait_until([&] { return s.received == 1; }));
  s.With([&] {
    EXPECT_TRUE(s.disconnects.empty());
    EXPECT_EQ(s.transports.size(), 1u);
    return 0;
  });
  EXPECT_TRUE(c.With([&] { return c.disconnects.empty(); }));
}

// Nothing answers the returns: attempts every 5 s until 130 s without
// receiving, then the connect failure's reason; the waiting server gives
// up after 120 s with 20006.
TEST_F(RlbTest, RefusedReturnsGiveUpAfter130Seconds) {
  Streamer& c = NewStreamer(0);
  Streamer& s = NewStreamer(0);
  faultrelay::TcpRelay* relay = nullptr;
  std::unique_ptr<faultrelay::TcpRelay> own;
  Start(c, s, relay, own);
  ICmTransport* ct = c.Transport();
  relay->Refuse(true);
  relay->CutAll(Cut::kReset);
  ASSERT_TRUE(testkit::wait_until([&] { return Status(ct) == STATUS_RECONNECTING; }));
  for (int i = 0; i < 119; ++i) AdvanceMs(1000);
  Settle();
  EXPECT_TRUE(c.With([&] { return c.disconnects.empty(); }));
  EXPECT_TRUE(s.With([&] { return s.disconnects.empty(); }));
  ASSERT_TRUE(testkit::wait_until([&] {
    AdvanceMs(1000);
    return !s.With([&] { return s.disconnects.empty(); });
  }));
  EXPECT_EQ(s.With([&] { return s.disconnects; }), std::vector<CmResult>{CS_REASON_NO_ANSWER});
  ASSERT_TRUE(testkit::wait_until([&] {
    AdvanceMs(1000);
    return !c.With([&] { return c.disconnects.empty(); });
  }));
  const CmResult reason = c.With([&] { return c.disconnects[0]; });
  EXPECT_NE(reason, CM_OK);
  EXPECT_NE(reason, CS_REASON_TRANSPORT_GIVEN_UP);
  Advance(20);
  Settle();
  EXPECT_EQ(c.With([&] { return c.disconnects.size(); }), 1u);
}

// A stalled link: the client reconnects after 30 s of silence; the sender
// kept full gets 10013 once 262144 bytes wait, OnSend once the link is
// back, and nothing is lost.
TEST_F(RlbTest, StallReconnectsAfter30SecondsAndTheBufferIsBounded) {
  constexpr uint32_t kTotal = 60;
  Streamer& c = NewStreamer(kTotal);
  Streamer& s = NewStreamer(0);
  faultrelay::TcpRelay* relay = nullptr;
  std::unique_ptr<faultrelay::TcpRelay> own;
  Start(c, s, relay, own);
  ICmTransport* ct = c.Transport();
  relay->Stall(true);
  OnNet([&] {
    c.Pump();
    return CM_OK;
  });
  ASSERT_GT(c.fulls.load(), 0u);
  const uint32_t sentBeforeFull = c.sent;
  EXPECT_LT(sentBeforeFull, kTotal);
  Settle();
  EXPECT_EQ(c.sends.load(), 0u);
  for (int i = 0; i < 29; ++i) Advance(1);
  Settle();
  EXPECT_EQ(relay->Connections(), 1u);
  ASSERT_TRUE(testkit::wait_until([&] {
    Advance(1);
    return relay->Connections() == 2;
  }));
  relay->Stall(false);
  ASSERT_TRUE(UntilPastBusyRefusals(*relay, ct, [&] { return s.received == kTotal; }));
  EXPECT_EQ(s.bad.load(), 0u);
  EXPECT_GT(c.sends.load(), 0u);
  EXPECT_TRUE(c.With([&] { return c.disconnects.empty(); }));
  EXPECT_EQ(Status(ct), STATUS_DATA_CAN_SEND);
}

// The sixth drop within 60 s ends the connection with 20017; a window
// that ends first starts the count again.
TEST_F(RlbTest, SixDropsWithinAMinuteEndTheConnection) {
  Streamer& c = NewStreamer(0);
  Streamer& s = NewStreamer(0);
  faultrelay::TcpRelay* relay = nullptr;
  std::unique_ptr<faultrelay::TcpRelay> own;
  Start(c, s, relay, own);
  ICmTransport* ct = c.Transport();
  auto drop = [&] {
    const std::size_t n = relay->Connections();
    ASSERT_TRUE(testkit::wait_until([&] { return Status(ct) == STATUS_DATA_CAN_SEND; }));
    relay->CutAll(Cut::kClose);
    ASSERT_TRUE(testkit::wait_until([&] {
      const uint16_t st = Status(ct);
      return st == STATUS_RECONNECTING || st == STATUS_IDLE;
    }));
    if (Status(ct) == STATUS_IDLE) return;
    AdvanceMs(1000);
    // Another program's connect can land on the relay too, so this asks for
    // a new connection, not exactly one; the next drop waits for the handshake.
    ASSERT_TRUE(testkit::wait_until([&] { return relay->Connections() > n; }));
  };
  for (int i = 0; i < 5; ++i) drop();
  // The window ends with four counted drops. The link stays live through
  // that minute: the server sends every 10 s and each message is awaited
  // before the clock moves on. Moved in one burst, the clock outran the
  // keep-alives on the wire, so the client saw 30 s of silence, reconnected,
  // and could be left waiting on a retry timer that nothing moved any more.
  ASSERT_TRUE(testkit::wait_until([&] { return Status(ct) == STATUS_DATA_CAN_SEND; }));
  ICmTransport* st = s.Transport();
  for (uint32_t second = 0; second < 61; ++second) {
    if (second % 10 == 0) {
      const uint32_t k = c.received;
      ASSERT_EQ(Send(st, Message(k)), CM_OK);
      ASSERT_TRUE(testkit::wait_until([&] { return c.received == k + 1; }));
    }
    Advance(1);
  }
  EXPECT_EQ(c.bad.load(), 0u);
  EXPECT_EQ(Status(ct), STATUS_DATA_CAN_SEND);
  for (int i = 0; i < 5; ++i) drop();
  EXPECT_TRUE(c.With([&] { return c.disconnects.empty(); }));
  relay->CutAll(Cut::kClose);  // the sixth within this window
  ASSERT_TRUE(testkit::wait_until([&] { return !c.With([&] { return c.disconnects.empty(); }); }));
  EXPECT_EQ(c.With([&] { return c.disconnects; }), std::vector<CmResult>{CS_REASON_TOO_MANY_DROPS});
  EXPECT_EQ(Status(ct), STATUS_IDLE);
}

// What a raw peer can make a reliable server do.
TEST_F(RlbTest, RawPeersAgainstTheServer) {
  Streamer& c = NewStreamer(0);
  Streamer& s = NewStreamer(0);
  faultrelay::TcpRelay* relay = nullptr;
  std::unique_ptr<faultrelay::TcpRelay> own;
  Start(c, s, relay, own);
  const std::string channel = relay->Sent(0, Dir::kToClient).substr(5, 2);
  const uint16_t ch = static_cast<uint16_t>((static_cast<uint8_t>(channel[0]) << 8) | static_cast<uint8_t>(channel[1]));
  const std::string disconn20012 = std::string(1, 3) + U16(20012);
  struct Case {
    const char* name;
    std::string bytes;
    std::string answer;  // before the close
  };
  const uint16_t unknown = static_cast<uint16_t>(ch == 65535 ? 1 : ch + 1);
  const Case cases[] = {
      {"unknown channel", ConnPdu(1, unknown, 1), disconn20012},
      {"wrong connection type", ConnPdu(1, 0, 2), ConnPdu(2, 0, 1)},
      {"data before the ConnReq", std::string(1, 6) + U32(0) + U32(1) + "x", ""},
      {"Disconn in the handshake", std::string(1, 3) + U16(0), ""},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    const int fd = RawConnect(serverPort);
    ASSERT_GE(fd, 0);
    ::send(fd, k.bytes.data(), k.bytes.size(), MSG_NOSIGNAL);
    const std::string got = RawRecv(fd, 1 << 16);
    EXPECT_EQ(got.substr(0, k.answer.size()), k.answer);
    ::close(fd);
  }
  // A ConnReq naming the live channel from another address is refused and
  // the channel's connection goes on.
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(0x7F000002);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
  a.sin_port = htons(serverPort);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
  const std::string req = ConnPdu(1, ch, 1);
  ::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
  EXPECT_EQ(RawRecv(fd, 1 << 16), disconn20012);
  ::close(fd);
  // A second connection that names the live channel while it holds its own
  // is the one denied.
  Streamer& c2 = NewStreamer(0);
  ICmConnector* conn2 = nullptr;
  OnNet([&] {
    EXPECT_EQ(mgr->CreateConnectionClient(0x74000001, conn2), CM_OK);
    conn2->AsycConnect(&c2, CCmInetAddr("127.0.0.1", serverPort));
    return CM_OK;
  });
  ASSERT_TRUE(testkit::wait_until(
      [&] { return c2.Transport() != nullptr && s.With([&] { return s.transports.size() == 2; }); }));
  const int fd3 = RawConnect(serverPort);
  const std::string zero = ConnPdu(1, 0, 1);
  ::send(fd3, zero.data(), zero.size(), MSG_NOSIGNAL);
  const std::string resp = RawRecv(fd3, 24);
  ASSERT_EQ(resp.size(), 24u);
  EXPECT_EQ(resp[7], kTokenType);
  ::send(fd3, req.data(), req.size(), MSG_NOSIGNAL);  // names the first client's channel
  EXPECT_EQ(RawRecv(fd3, 1 << 16), std::string(1, 3) + U16(20023));
  ::close(fd3);
  ASSERT_TRUE(testkit::wait_until([&] { return s.With([&] { return s.disconnects.size() == 1; }); }));
  EXPECT_EQ(s.With([&] { return s.disconnects[0]; }), CS_REASON_TWO_CHANNELS);
  // The first client is untouched.
  EXPECT_EQ(Send(c.Transport(), "still here"), CM_OK);
  ASSERT_TRUE(testkit::wait_until([&] { return s.received == 1; }));
  OnNet([&] {
    conn2->ReleaseReference();
    return CM_OK;
  });
  // An accepted connection that says nothing is closed after 120 s and
  // nobody is told.
  const int quiet = RawConnect(serverPort);
  ASSERT_TRUE(testkit::wait_until([&] {
    Advance(30);
    pollfd p{quiet, POLLIN, 0};
    return ::poll(&p, 1, 20) == 1;
  }));
  EXPECT_EQ(RawRecv(quiet, 1), "");
  ::close(quiet);
}

// The client against a raw server: Disconn 20022 brings an immediate
// return; another Disconn ends it with its reason; Disconnect twice 20003.
TEST_F(RlbTest, RawServerAgainstTheClient) {
  Streamer& c = NewStreamer(0);
  const int lfd = ConnectClientToARawListener(c);
  auto accept = [&] {
    pollfd p{lfd, POLLIN, 0};
    EXPECT_EQ(::poll(&p, 1, 60000), 1);
    return ::accept(lfd, nullptr, nullptr);
  };
  int fd = accept();
  EXPECT_EQ(RawRecv(fd, 8), ConnPdu(1, 0, 1));
  const std::string resp = ConnPdu(2, 77, 1);
  ::send(fd, resp.data(), resp.size(), MSG_NOSIGNAL);
  ASSERT_TRUE(testkit::wait_until([&] { return c.Transport() != nullptr; }));
  const std::string again = std::string(1, 3) + U16(20022);
  ::send(fd, again.data(), again.size(), MSG_NOSIGNAL);
  const int fd2 = accept();  // at once: no clock moved
  EXPECT_EQ(RawRecv(fd2, 8), ConnPdu(1, 77, 1));
  ::close(fd);
  ::send(fd2, resp.data(), resp.size(), MSG_NOSIGNAL);
  ASSERT_TRUE(testkit::wait_until([&] { return Status(c.Transport()) == STATUS_DATA_CAN_SEND; }));
  // A data loss reported by the server reaches the upper layer as such.
  const std::string lost = std::string(1, 3) + U16(20012);
  ::send(fd2, lost.data(), lost.size(), MSG_NOSIGNAL);
  ASSERT_TRUE(testkit::wait_until([&] { return !c.With([&] { return c.disconnects.empty(); }); }));
  EXPECT_EQ(c.With([&] { return c.disconnects; }), std::vector<CmResult>{CS_REASON_CANNOT_RESUME});
  ICmTransport* t = c.Transport();
  EXPECT_EQ(OnNet([&] { return t->Disconnect(0); }), CM_OK);
  EXPECT_EQ(OnNet([&] { return t->Disconnect(0); }), CS_REASON_ALREADY_DISCONNECTED);
  ::close(fd2);
  ::close(lfd);
}

// Disconnect hands its Disconn PDU to the transport without blocking the
// network thread, and closes once the PDU has gone.
TEST_F(RlbTest, DisconnectSendsItsPduWithoutSleeping) {
  Streamer& c = NewStreamer(0);
  Streamer& s = NewStreamer(0);
  faultrelay::TcpRelay* relay = nullptr;
  std::unique_ptr<faultrelay::TcpRelay> own;
  Start(c, s, relay, own);
  ICmTransport* ct = c.Transport();
  EXPECT_EQ(OnNet([&] { return ct->Disconnect(20000); }), CM_OK);
  ASSERT_TRUE(testkit::wait_until([&] { return s.With([&] { return !s.disconnects.empty(); }); }));
  EXPECT_EQ(s.With([&] { return s.disconnects[0]; }), 20000);
  EXPECT_NE(relay->Sent(0, Dir::kToServer).find(std::string(1, 3) + U16(20000)), std::string::npos);
}

// A return must bring the token of its channel and find the channel's
// transport gone; the session goes on after every refusal. A raw client on
// the client's address plays the returns; the real client cannot come back
// (the relay refuses it and its clock does not move).
TEST_F(RlbTest, AReturnNeedsItsTokenAndADroppedTransport) {
  Streamer& c = NewStreamer(0);
  Streamer& s = NewStreamer(0);
  faultrelay::TcpRelay* relay = nullptr;
  std::unique_ptr<faultrelay::TcpRelay> own;
  Start(c, s, relay, own);
  ICmTransport* st = s.Transport();
  const std::string first = relay->Sent(0, Dir::kToClient).substr(0, 24);
  ASSERT_EQ(first.size(), 24u);
  ASSERT_EQ(first[7], kTokenType);
  const uint16_t ch = static_cast<uint16_t>((static_cast<uint8_t>(first[5]) << 8) | static_cast<uint8_t>(first[6]));
  const std::string token = first.substr(8);
  std::string wrong = token;
  wrong[15] = static_cast<char>(wrong[15] ^ 1);
  const std::string disconn20012 = std::string(1, 3) + U16(CS_REASON_CANNOT_RESUME);
  const std::string busy = std::string(1, 3) + U16(CS_REASON_SESSION_BUSY);
  auto ret = [&](const std::string& tok, uint32_t ack = 0) {
    return tok.empty() ? ConnPdu(1, ch, 1, ack) : ConnPdu(1, ch, kTokenType, ack) + tok;
  };
  // One return on a fresh connection: what the server answers before its close.
  auto answer = [&](const std::string& bytes, std::size_t n = 1 << 16) {
    const int fd = RawConnect(serverPort);
    EXPECT_GE(fd, 0);
    ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    std::string got = RawRecv(fd, n);
    ::close(fd);
    return got;
  };
  auto sessionGoesOn = [&](uint32_t n) {
    EXPECT_EQ(Send(st, Message(n)), CM_OK);
    EXPECT_TRUE(testkit::wait_until([&] { return c.received == n + 1; }));
    EXPECT_TRUE(s.With([&] { return s.disconnects.empty(); }));
  };
  // Two sessions never share a token.
  const std::string other = answer(ConnPdu(1, 0, 1), 24);
  ASSERT_EQ(other.size(), 24u);
  EXPECT_EQ(other[7], kTokenType);
  EXPECT_NE(other.substr(8), token);

  // While the session's transport lives: a wrong token is refused as such,
  // the right one as busy; the live link is not cut.
  const struct {
    const char* name;
    std::string bytes;
    std::string answer;
  } live[] = {
      {"no token", ret(""), disconn20012},
      {"a wrong token", ret(wrong), disconn20012},
      {"the token", ret(token), busy},
  };
  uint32_t n = 0;
  for (const auto& k : live) {
    SCOPED_TRACE(k.name);
    EXPECT_EQ(answer(k.bytes), k.answer);
    sessionGoesOn(n++);
  }
  EXPECT_EQ(Status(st), STATUS_DATA_CAN_SEND);

  // The transport drops: still nothing without the token.
  relay->Refuse(true);
  relay->CutAll(Cut::kClose);
  ASSERT_TRUE(testkit::wait_until([&] { return Status(st) == STATUS_RECONNECTING; }));
  EXPECT_EQ(answer(ret("")), disconn20012);
  EXPECT_EQ(answer(ret(wrong)), disconn20012);
  EXPECT_EQ(Status(st), STATUS_RECONNECTING);
  // The token with what this end received (n data PDUs) takes the session
  // over: the ConnResp brings the token back.
  uint32_t got = 0;
  for (uint32_t i = 0; i < n; ++i) got += 9 + static_cast<uint32_t>(Message(i).size());
  const int fd = RawConnect(serverPort);
  ASSERT_GE(fd, 0);
  const std::string req = ret(token, got);
  ::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
  const std::string resp = RawRecv(fd, 24);
  EXPECT_EQ(resp.substr(0, 1), std::string(1, 2));
  EXPECT_EQ(resp.substr(7), std::string(1, kTokenType) + token);
  ASSERT_TRUE(testkit::wait_until([&] { return Status(st) == STATUS_DATA_CAN_SEND; }));
  EXPECT_EQ(Send(st, "on the new link"), CM_OK);
  EXPECT_EQ(RawRecv(fd, 9 + 15).substr(9), "on the new link");
  ::close(fd);
  // Dropped again, a return that claims more than was ever sent cannot
  // resume: the session ends with 20012.
  ASSERT_TRUE(testkit::wait_until([&] { return Status(st) == STATUS_RECONNECTING; }));
  EXPECT_EQ(answer(ret(token, 0xFFFFFFFFu)), disconn20012);
  ASSERT_TRUE(testkit::wait_until([&] { return !s.With([&] { return s.disconnects.empty(); }); }));
  EXPECT_EQ(s.With([&] { return s.disconnects; }), std::vector<CmResult>{CS_REASON_CANNOT_RESUME});
}

// The client brings its token back on every return and, refused as busy,
// comes again 5 s later; a server without tokens is answered without.
TEST_F(RlbTest, TheClientReturnsWithItsTokenAndRetriesWhenBusy) {
  Streamer& c = NewStreamer(0);
  const int lfd = ConnectClientToARawListener(c);
  auto pending = [&](int ms) {
    pollfd p{lfd, POLLIN, 0};
    return ::poll(&p, 1, ms) == 1;
  };
  auto accept = [&] {
    EXPECT_TRUE(pending(60000));
    return ::accept(lfd, nullptr, nullptr);
  };
  const std::string token = "fedcba9876543210";
  int fd = accept();
  EXPECT_EQ(RawRecv(fd, 8), ConnPdu(1, 0, 1));
  const std::string resp = ConnPdu(2, 77, kTokenType) + token;
  ::send(fd, resp.data(), resp.size(), MSG_NOSIGNAL);
  ASSERT_TRUE(testkit::wait_until([&] { return c.Transport() != nullptr; }));
  ICmTransport* ct = c.Transport();
  const std::string again = std::string(1, 3) + U16(CS_REASON_RECONNECT);
  ::send(fd, again.data(), again.size(), MSG_NOSIGNAL);
  const int fd2 = accept();
  EXPECT_EQ(RawRecv(fd2, 24), ConnPdu(1, 77, kTokenType) + token);
  ::close(fd);
  const std::string busy = std::string(1, 3) + U16(CS_REASON_SESSION_BUSY);
  ::send(fd2, busy.data(), busy.size(), MSG_NOSIGNAL);
  ASSERT_TRUE(testkit::wait_until([&] { return Status(ct) == STATUS_RECONNECTING; }));
  AdvanceMs(4999);
  Settle();
  EXPECT_FALSE(pending(0));
  AdvanceMs(1);
  const int fd3 = accept();
  EXPECT_EQ(RawRecv(fd3, 24), ConnPdu(1, 77, kTokenType) + token);
  ::close(fd2);
  ::send(fd3, resp.data(), resp.size(), MSG_NOSIGNAL);
  ASSERT_TRUE(testkit::wait_until([&] { return Status(ct) == STATUS_DATA_CAN_SEND; }));
  EXPECT_TRUE(c.With([&] { return c.disconnects.empty(); }));
  ::close(fd3);
  ::close(lfd);
}

// A server that records the keeper's visits and may unregister a server
// (itself or another) during its own visit.
class WalkedServer : public CRlbConnTCPServer {
 public:
  void OnTimer(CCmTimerWrapperID* aId) override {
    if (aId) return CRlbConnTCPServer::OnTimer(aId);
    ++visits;
    if (drop) CmRlbServerLiveKeeper::Instance()->Unregister(drop, 0);
  }
  int visits = 0;
  CRlbConnTCPServer* drop = nullptr;
};

TEST_F(RlbTest, KeeperWalkGoesOnWhenAServerUnregisters) {
  struct Case {
    const char* name;
    int dropper;  // index of the server whose visit unregisters
    int dropped;
    std::vector<int> visits;
  };
  const Case cases[] = {
      {"itself", 1, 1, {1, 1, 1, 1}},
      {"the next one", 1, 2, {1, 1, 0, 1}},
      {"one already visited", 2, 0, {1, 1, 1, 1}},
      {"the last one", 0, 3, {1, 1, 1, 0}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    std::vector<WalkedServer*> servers;
    OnNet([&] {
      for (int i = 0; i < 4; ++i) {
        servers.push_back(new WalkedServer);
        servers.back()->AddReference();
      }
      servers[k.dropper]->drop = servers[k.dropped];
      EXPECT_EQ(CmRlbServerLiveKeeper::Instance()->GetSize(), 4u);
      return CM_OK;
    });
    AdvanceMs(11000);
    Settle();
    OnNet([&] {
      std::vector<int> visits;
      for (WalkedServer* w : servers) visits.push_back(w->visits);
      EXPECT_EQ(visits, k.visits);
      EXPECT_EQ(CmRlbServerLiveKeeper::Instance()->GetSize(), 3u);
      for (WalkedServer* w : servers) w->ReleaseReference();
      return CM_OK;
    });
    Settle();
    // The last server gone, the keeper goes too.
    EXPECT_EQ(CmRlbServerLiveKeeper::InstanceIfExists(), nullptr);
  }
}

// A stand-in server for the list: it records the disconnect the list's end
// gives it.
struct FakeServer : ICmTransportSink {
  void OnReceive(CCmMessageBlock&, ICmTransport*, CCmTransportParameter*) override {}
  void OnSend(ICmTransport*, CCmTransportParameter*) override {}
  void OnDisconnect(CmResult reason, ICmTransport*) override { ended = reason; }
  uint32_t AddReference() { return ++refs; }
  uint32_t ReleaseReference() { return --refs; }
  void SetChannel(uint16_t c) { channel = c; }
  void SetServerList(void* l) { list = l; }
  ICmTransport* GetTPTransport() { return nullptr; }
  int refs = 0;
  uint16_t channel = 0;
  void* list = nullptr;
  CmResult ended = 0;
};

TEST(ServerListTest, ChannelsGoOnAfterTheLastAndAFullListAnswersZero) {
  auto list = std::make_unique<ServerListT<FakeServer>>();
  list->SetLastChannelForTesting(65534);
  FakeServer a, b, d;
  EXPECT_EQ(list->AddServer(&a), 65535);
  EXPECT_EQ(list->AddServer(&b), 1);  // wraps past 0
  EXPECT_EQ(a.refs, 1);
  list->RemoveServer(65535);
  EXPECT_EQ(a.refs, 0);
  EXPECT_EQ(list->AddServer(&d), 2);  // the freed channel is not reused yet
  EXPECT_EQ(list->GetServer(2).Get(), &d);
  EXPECT_EQ(list->GetServer(3).Get(), nullptr);
  list->RemoveServer(0);  // nothing
  list->RemoveServer(1);
  list->RemoveServer(2);
  // Every slot taken except the last one handed out: 0 and the trace.
  std::vector<FakeServer> many(65535);
  for (FakeServer& f : many) EXPECT_NE(list->AddServer(&f), 0);
  const uint16_t last = list->GetLastChannel();
  list->RemoveServer(last);
  dvologger::testing::Capture capture;
  FakeServer late;
  EXPECT_EQ(list->AddServer(&late), 0);
  EXPECT_EQ(late.refs, 0);
  EXPECT_TRUE(capture.contains("ServerListT::AddServer server list is full!"));
  // The list's end ends every server still in it with 20003.
  FakeServer& kept = many[7];
  ASSERT_EQ(kept.refs, 1);
  list.reset();
  EXPECT_EQ(kept.ended, 20003);
  EXPECT_EQ(kept.refs, 0);
}

}  // namespace
