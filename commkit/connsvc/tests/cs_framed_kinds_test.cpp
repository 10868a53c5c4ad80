// The framed kinds through the manager on a driven clock: the plain-object
// seam, the kinds over UDP, bad input to the length-prefixed kind from a raw
// socket, and the keep-alive period set while connected.
#include <dirent.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "commkit/connsvc/cs_adapters.h"
#include "commkit/connsvc/cs_base.h"
#include "commkit/connsvc/cs_conn.h"
#include "commkit/connsvc/cs_pkg.h"
#include "commkit/connsvc/testing/plain_factory_seam.h"
#include "commkit/connsvc/tests/cs_net_fixture.h"
#include "testkit/wait/wait.h"

namespace {
namespace framed_kinds_test {

using csnet::ConnPdu;
using csnet::kKeepAlive;
using csnet::RawConnect;
using csnet::RawRecv;
using csnet::U32;
using FramedTest = csnet::NetFixture;

// A plain connector that only records; owned by the test.
class IdleConnector : public ICmConnector {
 public:
  // Counts without ever deleting, because the object lives on the test's stack; a final count of 0
  // shows that the references balance.
  uint32_t AddReference() override { return ++refs; }
  uint32_t ReleaseReference() override { return --refs; }
  int IsConnector() override { return 1; }
  void AsycConnect(ICmAcceptorConnectorSink*, const CCmInetAddr&, CCmTimeValue*, CCmInetAddr*) override {
    // The sink is never answered, so a connect through this object stays open until it is
    // cancelled.
    ++connects;
  }
  void CancelConnect(CmResult) override { ++cancels; }
  int refs = 0;
  int connects = 0;
  int cancels = 0;
};

TEST_F(FramedTest, TheSeamSeesTheBaseWordsAndCanReplaceTheLowerObject) {
  IdleConnector fake;
  cstesting::PlainFactorySeam seam;
  // A null answer means no replacement. The fake gets its reference here because the creator takes
  // over one with the pointer and gives it back later.
  seam.makeConnector = [&](unsigned long type) -> ICmConnector* {
    if (type != 2) return nullptr;
    fake.AddReference();
    return &fake;
  };
  // Words with framing or other high bits set. The seam should see just the low part: 0x30000001
  // and 0x10001 both arrive as 1, CTYPE_PDU_LENGTH | 2 as 2, while 4 passes as it is.
  const unsigned long clients[] = {CTYPE_SEND_NO_PARTIAL_DATA | 1, CTYPE_PDU_LENGTH | 2, 0x30000001, 0x10001, 4};
  const unsigned long servers[] = {CTYPE_PDU_PACKAGE | 2, 1, CTYPE_PDU_LENGTH | 1};
  OnNet([&] {
    for (unsigned long type : clients) {
      ICmConnector* c = nullptr;
      EXPECT_EQ(mgr->CreateConnectionClient(type, c), CM_OK) << std::hex << type;
      if (!c) continue;
      if (type == (CTYPE_PDU_LENGTH | 2)) {
        // The framed connector drives the replacement.
        auto* adapter = dynamic_cast<CCsConnectorAdapter*>(c);
        // The caller gets the adapter and not the fake itself, so connect and cancel must travel
        // through the adapter to be counted.
        EXPECT_TRUE(adapter && adapter->GetTPConnector() == &fake);
        c->AsycConnect(&client, CCmInetAddr("127.0.0.1", 9));
        EXPECT_EQ(fake.connects, 1);
        c->CancelConnect(0);
        EXPECT_EQ(fake.cancels, 1);
      }
      c->ReleaseReference();
    }
    for (unsigned long type : servers) {
      ICmAcceptor* a = nullptr;
      EXPECT_EQ(mgr->CreateConnectionServer(type, a), CM_OK) << std::hex << type;
      if (a) a->ReleaseReference();
    }
    return CM_OK;
  });
  // Objects may be deleted some time after their last release, so the network thread gets time to
  // finish before the fake's count is read.
  Settle();
  EXPECT_EQ(seam.ConnectorWords(), (std::vector<unsigned long>{1, 2, 1, 1, 4}));
  EXPECT_EQ(seam.AcceptorWords(), (std::vector<unsigned long>{2, 1, 1}));
  EXPECT_EQ(fake.refs, 0);
}

TEST_F(FramedTest, ASeamFailureIsTheCreatorsResult) {
  cstesting::PlainFactorySeam seam;
  CsSetPlainFactoryForTesting([](unsigned long, ICmConnector*&) -> CmResult { return CM_ERROR_FAILURE; },
                              [](unsigned long, ICmAcceptor*&) -> CmResult { return CM_ERROR_NOT_AVAILABLE; });
  OnNet([&] {
    ICmConnector* c = nullptr;
    // One creation goes through the framed path and the other through the plain one. In both, the
    // factory's own code comes back unchanged and the out pointer stays null.
    EXPECT_EQ(mgr->CreateConnectionClient(CTYPE_PDU_LENGTH | 1, c), CM_ERROR_FAILURE);
    EXPECT_EQ(c, nullptr);
    ICmAcceptor* a = nullptr;
    EXPECT_EQ(mgr->CreateConnectionServer(2, a), CM_ERROR_NOT_AVAILABLE);
    EXPECT_EQ(a, nullptr);
    return CM_OK;
  });
}

// A framed kind over UDP: the client's first datagram makes the server's
// connection; whole messages both ways.
class UdpTest : public FramedTest, public ::testing::WithParamInterface<unsigned long> {};

TEST_P(UdpTest, WholeMessagesBothWays) {
  const unsigned long type = GetParam();
  const uint16_t port = StartServer(type);
  ASSERT_NE(port, 0);
  Connect(type, port);
  // The client side is up without the server having seen anything, so the server's connection
  // can't be asked for yet.
  ASSERT_TRUE(testkit::wait_until([&] { return client.Conns() == 1; }));
  ICmTransport* c = client.Conn(0);
  EXPECT_EQ(Kind(c), type);
  ASSERT_EQ(Send(c, "first"), CM_OK);
  // Waiting for the first message also guarantees that the server has a connection, which the
  // Conn(0) below depends on.
  ASSERT_TRUE(testkit::wait_until([&] { return server.With([&] { return server.received.size() == 1; }); }));
  ICmTransport* s = server.Conn(0);
  EXPECT_EQ(Kind(s), type);
  ASSERT_EQ(Send(c, std::string(3000, 'x')), CM_OK);
  ASSERT_EQ(Send(s, "back"), CM_OK);
  ASSERT_TRUE(testkit::wait_until([&] { return server.With([&] { return server.received.size() == 2; }); }));
  ASSERT_TRUE(testkit::wait_until([&] { return client.With([&] { return client.received.size() == 1; }); }));
  // The 3000 bytes must come out as one entry, after "first", and not in pieces.
  EXPECT_EQ(server.With([&] { return server.received; }), (std::vector<std::string>{"first", std::string(3000, 'x')}));
  EXPECT_EQ(client.With([&] { return client.received; }), std::vector<std::string>{"back"});
  EXPECT_EQ(client.Indications(), std::vector<CmResult>{CM_OK});
  EXPECT_EQ(server.Indications(), std::vector<CmResult>{CM_OK});
}

INSTANTIATE_TEST_SUITE_P(Kinds, UdpTest,
                         ::testing::Values(CTYPE_SEND_NO_PARTIAL_DATA | 2, CTYPE_PDU_LENGTH | 2));

// The count includes the two dot entries and the descriptor that opendir itself uses, so it is
// good only for comparing with another call. It is 0 if the directory can't be opened.
std::size_t OpenDescriptors() {
  std::size_t n = 0;
  if (DIR* d = ::opendir("/proc/self/fd")) {
    while (::readdir(d)) ++n;
    ::closedir(d);
  }
  return n;
}

std::string Prefix(uint32_t n) { return U32(n); }

TEST_F(FramedTest, BadInputToTheLengthFramedKindFromARawSocket) {
  const uint16_t port = StartServer(CTYPE_PDU_LENGTH | 1);
  ASSERT_NE(port, 0);
  Settle();
  // Taken with the listener already open and the start-up settled, so whatever is above this
  // number later belongs to a connection.
  const std::size_t baseline = OpenDescriptors();
  struct Case {
    const char* name;
    std::string bytes;
    bool peerCloses;         // the peer cuts the stream after its bytes
    std::size_t delivered;   // messages before the bad part
  };
  // The bound is 1048576, and a prefix of 0 is refused as well. The characters "GET " read as a
  // length are far above the bound in either byte order. The cases with a good prefix end early
  // instead, so the engine is still waiting when the stream closes.
  const Case cases[] = {
      {"zero prefix", Prefix(0) + "abc", false, 0},
      {"just above the bound", Prefix(1048577), false, 0},
      {"0xFFFFFFFC", Prefix(0xFFFFFFFCu) + "abcd", false, 0},
      {"0xFFFFFFFF", Prefix(0xFFFFFFFFu), false, 0},
      {"text instead of a prefix", "GET / HTTP/1.1\r\nHost: h\r\n\r\n", false, 0},
      {"a good message, then zero", Prefix(2) + "ok" + Prefix(0), false, 1},
      {"prefix cut after 2 bytes", Prefix(5).substr(0, 2), true, 0},
      {"message cut by the close", Prefix(10) + "abc", true, 0},
  };
  std::size_t received = 0;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    // The server is shared by all cases, so each one looks for exactly one disconnect more than it
    // found at the start.
    const std::size_t before = server.Disconnects().size();
    const int fd = RawConnect(port);
    ASSERT_GE(fd, 0);
    // MSG_NOSIGNAL makes a write to a closed socket return an error, where SIGPIPE would end the
    // whole test process.
    ASSERT_EQ(::send(fd, k.bytes.data(), k.bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(k.bytes.size()));
    if (k.peerCloses) {
      // Only once the server holds the bytes, so the cut is a cut.
      ASSERT_TRUE(
          testkit::wait_until([&] { return server.Conns() > 0 && server.Indications().size() == server.Conns(); }));
      // The indication shows that the connection exists, not that its bytes were read, so the
      // network thread is given time for that as well.
      Settle();
      ::close(fd);
    } else {
      EXPECT_EQ(RawRecv(fd, 1), "");  // the server closed the connection
      ::close(fd);
    }
    ASSERT_TRUE(testkit::wait_until([&] { return server.Disconnects().size() == before + 1; }));
    const CmResult reason = server.Disconnects().back();
    if (k.peerCloses) {
      EXPECT_NE(reason, CM_OK);
      // A stream that ends in the middle of a message is a lost connection and not a malformed
      // one, so the two reasons must stay apart.
      EXPECT_NE(reason, CS_REASON_INVALID_PDU);
    } else {
      EXPECT_EQ(reason, CS_REASON_INVALID_PDU);
    }
    // Summed over the cases because the server's list is never cleared; one case alone adds to it,
    // with its "ok".
    received += k.delivered;
    Settle();
    EXPECT_EQ(server.With([&] { return server.received.size(); }), received);
    // Checked again after settling, to catch a second disconnect reported late for the same
    // connection.
    EXPECT_EQ(server.Disconnects().size(), before + 1);
  }
  EXPECT_EQ(server.With([&] { return server.received; }), std::vector<std::string>{"ok"});
  // Every connection's descriptor goes once the user lets go of it.
  OnNet([&] {
    // Done on the network thread, and the list is cleared in the same step so no released pointer
    // stays in it.
    for (ICmTransport* t : server.conns) t->ReleaseReference();
    server.conns.clear();
    return CM_OK;
  });
  ASSERT_TRUE(testkit::wait_until([&] {
    // An empty event on each try lets the network thread work through its queue, so pending
    // deletes can close their descriptors before the next count.
    OnNet([] { return CM_OK; });
    return OpenDescriptors() == baseline;
  }));
}

TEST_F(FramedTest, AKeepAlivePeriodSetWhileConnectedRestartsTheTimer) {
  // A package server with keep-alive: every 10 s of silence by default.
  const uint16_t port = StartServer(CTYPE_PDU_PACKAGE | CTYPE_PDU_PACKAGE_KEEPALIVE | 1);
  ASSERT_NE(port, 0);
  const int fd = RawConnect(port);
  ASSERT_GE(fd, 0);
  const std::string req = ConnPdu(1, 0, 2);
  ASSERT_EQ(::send(fd, req.data(), req.size(), MSG_NOSIGNAL), static_cast<ssize_t>(req.size()));
  // The handshake is played by hand on the raw socket. Its answer is read in full, or its 8 bytes
  // would make the socket look ready in the loop below.
  ASSERT_EQ(RawRecv(fd, 8), ConnPdu(2, 0, 2));
  ASSERT_TRUE(testkit::wait_until([&] { return server.Conns() == 1; }));
  ICmTransport* s = server.Conn(0);
  uint32_t period = 3;
  ASSERT_EQ(OnNet([&] { return s->SetOption(CS_OPT_KEEPALIVE_INTERVAL, &period); }), CM_OK);
  uint32_t read = 0;
  OnNet([&] { return s->GetOption(CS_OPT_KEEPALIVE_INTERVAL, &read); });
  EXPECT_EQ(read, 3u);
  // A timeout of 0 only asks whether something can be read now. Time in this test comes from the
  // driven clock, so a real wait would not bring the timer any closer.
  auto pending = [&] {
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, 0) == 1;
  };
  // One KeepAlive each new period, the first one period after the option.
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    int seconds = 0;
    // The limit of 12 lies above the default of 10, so a timer that was not restarted would show
    // up as 10 seconds in the check below and not just as a timeout.
    while (seconds < 12 && !pending()) {
      Advance(1);
      // Moving the clock makes the timer due, but the network thread still has to run it and write
      // the PDU before the next poll.
      Settle();
      ++seconds;
    }
    EXPECT_EQ(seconds, 3);
    ASSERT_TRUE(pending());
    // Reading the KeepAlive also empties the socket, without which the next round would end at 0
    // seconds.
    EXPECT_EQ(RawRecv(fd, kKeepAlive.size()), kKeepAlive);
  }
  ::close(fd);
}

}  // namespace framed_kinds_test
}  // namespace
