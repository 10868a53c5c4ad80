// Package connections through the manager over loopback TCP and UDP, with
// the fault relay or a raw socket as the other side, on a driven clock.
#include "commkit/connsvc/cs_pkg.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "commkit/connsvc/cm_connection_manager.h"
#include "commkit/core/cm_message_block.h"
#include "commkit/core/cm_thread.h"
#include "commkit/core/cm_thread_manager.h"
#include "commkit/core/tests/test_support.h"
#include "commkit/transport/cm_inet_addr.h"
#include "commkit/transport/cm_transport_parameter.h"
#include "commkit/connsvc/tests/cs_net_fixture.h"
#include "testkit/fault_relay/fault_relay.h"
#include "testkit/wait/wait.h"

namespace {

using faultrelay::Dir;

using PkgTest = csnet::NetFixture;
using csnet::ConnPdu;
using csnet::DataPdu;
using csnet::Listen;
using csnet::Peer;
using csnet::RawConnect;
using csnet::RawRecv;
using csnet::U16;
using csnet::U32;
using csnet::kKeepAlive;

// Client and server talk through the relay, so the test can read the raw bytes of each direction
// and later stall the link without closing it. Type 0x30000001 runs keep-alives; type 0x10000001,
// used in the next tests, does not.
TEST_F(PkgTest, HandshakeDataAndKeepAliveThroughTheRelay) {
  const uint16_t port = StartServer(0x30000001);
  ASSERT_NE(port, 0);
  faultrelay::TcpRelay relay(port);
  Connect(0x30000001, relay.Port());
  ASSERT_TRUE(testkit::wait_until([&] { return client.Conns() == 1 && server.Conns() == 1; }));
  EXPECT_EQ(client.Indications(), std::vector<CmResult>{CM_OK});
  ICmTransport* c = client.Conn(0);
  ICmTransport* s = server.Conn(0);
  EXPECT_EQ(Kind(c), 0x30000001u);
  EXPECT_EQ(Kind(s), 0x30000001u);
  // The handshake on the wire: channel 0, connection type 2, no ACK.
  ASSERT_TRUE(testkit::wait_until([&] { return relay.Sent(0, Dir::kToClient).size() >= 8; }));
  // The first 8 bytes of each direction are one PDU: a type byte (1 for ConnReq, 2 for ConnResp),
  // a 4-byte ACK, a 2-byte channel and the connection type.
  EXPECT_EQ(relay.Sent(0, Dir::kToServer).substr(0, 8), ConnPdu(1, 0, 2));
  EXPECT_EQ(relay.Sent(0, Dir::kToClient).substr(0, 8), ConnPdu(2, 0, 2));

  EXPECT_EQ(Send(c, "to server"), CM_OK);
  EXPECT_EQ(Send(s, "to client"), CM_OK);
  ASSERT_TRUE(testkit::wait_until([&] { return server.With([&] { return server.received.size() == 1; }); }));
  ASSERT_TRUE(testkit::wait_until([&] { return client.With([&] { return client.received.size() == 1; }); }));
  EXPECT_EQ(server.received[0], "to server");
  EXPECT_EQ(client.received[0], "to client");
  // Skipping the 8-byte ConnReq leaves exactly the data PDU. The equality also shows that no
  // keep-alive went out yet, since the clock has not moved.
  EXPECT_EQ(relay.Sent(0, Dir::kToServer).substr(8), DataPdu("to server"));

  // Idle: each side sends a keep-alive every 10 s, none while busy.
  Advance(10);
  ASSERT_TRUE(testkit::wait_until([&] {
    return relay.Sent(0, Dir::kToServer).find(kKeepAlive) != std::string::npos &&
           relay.Sent(0, Dir::kToClient).find(kKeepAlive) != std::string::npos;
  }));

  // Silence: both give up with 20005 after 120 s without receiving.
  relay.Stall(true);
  // The keep-alives seen above arrived at the 10 s mark, so this makes 119 s of silence, just
  // under the limit. The later step of 12 makes 131 s, past 120 by more than one keep-alive
  // interval.
  Advance(119);
  Settle();
  EXPECT_TRUE(client.Disconnects().empty());
  EXPECT_TRUE(server.Disconnects().empty());
  Advance(12);
  ASSERT_TRUE(
      testkit::wait_until([&] { return client.Disconnects().size() == 1 && server.Disconnects().size() == 1; }));
  EXPECT_EQ(client.Disconnects()[0], 20005);
  EXPECT_EQ(server.Disconnects()[0], 20005);
  // The transport object outlives its connection, and a send on it must report the state instead
  // of accepting the data.
  EXPECT_EQ(Send(c, "late"), CM_ERROR_NOT_AVAILABLE);
}

TEST_F(PkgTest, WithoutKeepAliveNeverGivesUpForSilence) {
  const uint16_t port = StartServer(0x10000001);
  ASSERT_NE(port, 0);
  Connect(0x10000001, port);
  ASSERT_TRUE(testkit::wait_until([&] { return client.Conns() == 1 && server.Conns() == 1; }));
  EXPECT_EQ(Kind(client.Conn(0)), 0x10000001u);
  // More than three times the 120 s after which a connection with keep-alives gives up.
  Advance(400);
  Settle();
  EXPECT_TRUE(client.Disconnects().empty());
  EXPECT_TRUE(server.Disconnects().empty());
  // The absence of a disconnect alone would not prove a working link, so a package has to cross it
  // too.
  EXPECT_EQ(Send(client.Conn(0), "still"), CM_OK);
  ASSERT_TRUE(testkit::wait_until([&] { return server.With([&] { return server.received.size() == 1; }); }));
  // The server's close reaches the client as its Disconn reason.
  OnNet([&] { return server.Conn(0)->Disconnect(20012); });
  ASSERT_TRUE(testkit::wait_until([&] { return client.Disconnects().size() == 1; }));
  EXPECT_EQ(client.Disconnects()[0], 20012);
}

// One indication per attempt, whatever the way it fails.
TEST_F(PkgTest, AFailedConnectIsToldOnce) {
  struct Case {
    const char* name;
    bool refuse;       // nothing listens
    bool swallow;      // the link is up, nobody answers
    bool dropEarly;    // the link drops before the ConnResp
    // For the refused case the exact code is left open, and the check below accepts any reason but
    // CM_OK.
    CmResult reason;   // -1: the connector's own
  };
  const Case cases[] = {
      {"refused", true, false, false, -1},
      {"no ConnResp", false, true, false, 20006},
      {"dropped in the handshake", false, false, true, 20005},
  };
  uint16_t port = 0;
  const int lfd = Listen(SOCK_STREAM, port);
  faultrelay::TcpRelay relay(port);
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    Peer peer;
    relay.Refuse(k.refuse);
    relay.Swallow(k.swallow);
    // One relay serves all cases, so the connections made so far give the index of the link this
    // case is about to open.
    const std::size_t before = relay.Connections();
    // Armed before the connect, or the ConnReq could pass first. The cut comes after 8 bytes to
    // the server, so the whole ConnReq gets through and the link closes with no ConnResp.
    if (k.dropEarly) relay.ArmCut(before, {Dir::kToServer, 8, 0, faultrelay::Cut::kClose});
    ICmConnector* conn = nullptr;
    OnNet([&] {
      EXPECT_EQ(mgr->CreateConnectionClient(0x10000001, conn), CM_OK);
      conn->AsycConnect(&peer, CCmInetAddr("127.0.0.1", relay.Port()));
      return CM_OK;
    });
    int fd = -1;
    if (!k.refuse && !k.swallow) {
      pollfd p{lfd, POLLIN, 0};
      // The timeout is 60000 ms of real time; the driven clock has no effect on poll.
      ASSERT_EQ(::poll(&p, 1, 60000), 1);
      fd = ::accept(lfd, nullptr, nullptr);
    }
    if (k.swallow) {
      // The clock must not move before the ConnReq is out, or the seconds could pass before the
      // wait for the ConnResp has begun. Then 59 s must bring nothing and one more second the
      // 20006.
      ASSERT_TRUE(testkit::wait_until([&] { return relay.Sent(before, Dir::kToServer).size() == 8; }));
      Advance(59);
      Settle();
      EXPECT_TRUE(peer.Indications().empty());
      Advance(1);
    }
    ASSERT_TRUE(testkit::wait_until([&] { return peer.Indications().size() == 1; }));
    if (k.reason != -1) {
      EXPECT_EQ(peer.Indications()[0], k.reason);
    } else {
      EXPECT_NE(peer.Indications()[0], CM_OK);
    }
    // Longer than the 60 s handshake limit, so a timer left running after the failure would fire
    // here and show up as a second indication.
    Advance(61);
    Settle();
    EXPECT_EQ(peer.Indications().size(), 1u);
    if (fd >= 0) ::close(fd);
    // The peer is the connector's sink and dies at the end of this pass, so the connector is
    // cancelled and released first, on the network thread.
    OnNet([&] {
      conn->CancelConnect(0);
      conn->ReleaseReference();
      return CM_OK;
    });
  }
  relay.Refuse(false);
  relay.Swallow(false);
  ::close(lfd);
}

// Bad input to a package server from a raw socket: each closes the
// connection, nothing reaches the upper layer twice.
TEST_F(PkgTest, BadInputToTheServer) {
  const uint16_t port = StartServer(0x10000001);
  ASSERT_NE(port, 0);
  struct Case {
    const char* name;
    std::string bytes;
    std::string answer;   // what the server sends back before it closes
    int advance;          // seconds the clock moves first
    std::size_t indicated;
  };
  // A ConnReq of the wrong type still gets a ConnResp, which names the server's own type 2. The
  // oversized row completes the handshake, hence its one indication, then sends just a header
  // announcing 2000000 bytes: the length alone must close the connection, as no body follows.
  const Case cases[] = {
      {"ConnReq of another type", ConnPdu(1, 0, 1), ConnPdu(2, 0, 2), 0, 0},
      {"data before the ConnReq", DataPdu("x"), "", 0, 0},
      {"ConnResp from a client", ConnPdu(2, 0, 2), "", 0, 0},
      {"unknown PDU type", std::string(1, 9) + "abcdefgh", "", 0, 0},
      {"oversized data PDU", ConnPdu(1, 0, 2) + std::string(1, 6) + U32(2000000), ConnPdu(2, 0, 2), 0, 1},
      {"nothing sent for 60 s", "", "", 60, 0},
  };
  // The server's sink is shared by all rows and keeps its indications, so the expected count is a
  // running total.
  std::size_t indicated = 0;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    const int fd = RawConnect(port);
    ASSERT_GE(fd, 0);
    if (!k.bytes.empty()) ::send(fd, k.bytes.data(), k.bytes.size(), MSG_NOSIGNAL);
    if (k.advance) {
      // The clock moves only once the server has taken the connection:
      // until it closes, move it on again.
      ASSERT_TRUE(testkit::wait_until([&] {
        Advance(k.advance);
        pollfd p{fd, POLLIN, 0};
        // A close by the server makes the socket readable, which ends the wait.
        return ::poll(&p, 1, 20) == 1;
      }));
    }
    const std::string got = RawRecv(fd, 1 << 16);  // until the server closes
    // Compares a prefix, so more bytes may follow the answer before the close. Rows with an empty
    // answer rest on the close and on the indication count.
    EXPECT_EQ(got.substr(0, k.answer.size()), k.answer);
    indicated += k.indicated;
    Settle();
    EXPECT_EQ(server.Indications().size(), indicated);
    ::close(fd);
  }
  // A repeated ConnReq is answered again, nothing else changes.
  const int fd = RawConnect(port);
  const std::string req = ConnPdu(1, 0, 2);
  ::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
  EXPECT_EQ(RawRecv(fd, 8), ConnPdu(2, 0, 2));
  ::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
  EXPECT_EQ(RawRecv(fd, 8), ConnPdu(2, 0, 2));
  Settle();
  // The one added indication belongs to the first ConnReq; the repeated one must not add another.
  EXPECT_EQ(server.Indications().size(), indicated + 1);
  ::close(fd);
}

// The client's side of bad answers, from a raw server.
TEST_F(PkgTest, BadAnswersToTheClient) {
  struct Case {
    const char* name;
    std::string answer;
    std::vector<CmResult> indications;
    std::size_t received;
  };
  // A Disconn before the handshake is done does not pass on its 20012: the client reports 20005,
  // as for a dropped link. In the last row the second ConnResp names channel 7 and must be
  // ignored, with the data behind it still delivered.
  const Case cases[] = {
      {"ConnResp of another type", ConnPdu(2, 0, 1), {20013}, 0},
      {"Disconn in the handshake", std::string(1, 3) + U16(20012), {20005}, 0},
      {"data before the ConnResp", DataPdu("early"), {20005}, 0},
      {"ConnResp twice, then data", ConnPdu(2, 0, 2) + ConnPdu(2, 7, 2) + DataPdu("ok"), {CM_OK}, 1},
  };
  uint16_t port = 0;
  const int lfd = Listen(SOCK_STREAM, port);
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    Peer peer;
    ICmConnector* conn = nullptr;
    OnNet([&] {
      EXPECT_EQ(mgr->CreateConnectionClient(0x10000001, conn), CM_OK);
      conn->AsycConnect(&peer, CCmInetAddr("127.0.0.1", port));
      return CM_OK;
    });
    pollfd p{lfd, POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, 60000), 1);
    const int fd = ::accept(lfd, nullptr, nullptr);
    // Reading the ConnReq first makes sure that the answer meets a client already waiting for its
    // ConnResp.
    EXPECT_EQ(RawRecv(fd, 8), ConnPdu(1, 0, 2));
    ::send(fd, k.answer.data(), k.answer.size(), MSG_NOSIGNAL);
    ASSERT_TRUE(testkit::wait_until([&] { return peer.Indications().size() == 1; }));
    if (k.received) {
      ASSERT_TRUE(testkit::wait_until([&] { return peer.With([&] { return peer.received.size() == k.received; }); }));
    }
    // Outlasts the 60 s handshake limit, so the comparison of the whole list also catches a late
    // second indication.
    Advance(61);
    Settle();
    EXPECT_EQ(peer.Indications(), k.indications);
    // Transports and connector both refer to the peer, which is destroyed with this pass. After a
    // failed handshake the list of transports is empty and just the connector is left to release.
    OnNet([&] {
      for (ICmTransport* t : peer.conns) {
        t->Disconnect(0);
        t->ReleaseReference();
      }
      peer.conns.clear();
      conn->CancelConnect(0);
      conn->ReleaseReference();
      return CM_OK;
    });
    ::close(fd);
  }
  ::close(lfd);
}

// A stalled link: the sender gets the transport's 10013 while one package
// waits, OnSend when it has gone, and every package arrives once.
TEST_F(PkgTest, OnePackageWaitsWhileTheLinkStalls) {
  const uint16_t port = StartServer(0x10000001);
  ASSERT_NE(port, 0);
  faultrelay::TcpRelay relay(port);
  Connect(0x10000001, relay.Port());
  ASSERT_TRUE(testkit::wait_until([&] { return client.Conns() == 1 && server.Conns() == 1; }));
  ICmTransport* c = client.Conn(0);
  relay.Stall(true);
  std::vector<std::string> sent;
  // In one turn of the network thread, so that no OnSend comes between.
  OnNet([&] {
    CmResult rv = CM_OK;
    // The bound of 600 packages, about 39 MB, only keeps the loop finite; the check after it
    // requires that the link filled up earlier.
    for (int i = 0; i < 600 && rv == CM_OK; ++i) {
      std::string msg(65536, static_cast<char>('a' + i % 26));
      // The fill letter repeats every 26 packages, so the index in the first 4 bytes makes each
      // one distinct and a lost, doubled or swapped package visible.
      msg.replace(0, 4, U32(i));
      CCmMessageBlock mb(static_cast<uint32_t>(msg.size()));
      mb.Write(msg.data(), static_cast<uint32_t>(msg.size()));
      rv = c->SendData(mb);
      if (rv == CM_OK) {
        sent.push_back(msg);
      } else {
        EXPECT_EQ(mb.GetChainedLength(), msg.size());  // left with the caller
      }
    }
    EXPECT_EQ(rv, CM_ERROR_PARTIAL_DATA);
    // Even 5 bytes are refused while a package waits, so the limit is not one of size. This
    // package is not added to sent, and its arrival would fail the final comparison.
    CCmMessageBlock again(5);
    again.Write("again", 5);
    EXPECT_EQ(c->SendData(again), CM_ERROR_PARTIAL_DATA);
    return CM_OK;
  });
  relay.Stall(false);
  // OnSend tells that the waiting package has gone; before it, the next send could be refused
  // again.
  ASSERT_TRUE(testkit::wait_until([&] { return client.With([&] { return client.sends > 0; }); }));
  EXPECT_EQ(Send(c, "after"), CM_OK);
  sent.push_back("after");
  // Waiting for at least the expected number lets a surplus package end the wait and fail the
  // comparison, which also checks the order.
  ASSERT_TRUE(testkit::wait_until([&] { return server.With([&] { return server.received.size() >= sent.size(); }); }));
  EXPECT_EQ(server.With([&] { return server.received; }), sent);
}

TEST_F(PkgTest, UdpSendsEveryPackageAtOnce) {
  // Listen picks a free port and its socket is closed at once, which leaves the port to the
  // acceptor.
  uint16_t port = 0;
  ::close(Listen(SOCK_DGRAM, port));
  OnNet([&] {
    EXPECT_EQ(mgr->CreateConnectionServer(0x10000002, acceptor), CM_OK);
    return acceptor->StartListen(&server, CCmInetAddr("127.0.0.1", port));
  });
  faultrelay::UdpRelay relay(port);
  Connect(0x10000002, relay.Port());
  ASSERT_TRUE(testkit::wait_until([&] { return client.Conns() == 1 && server.Conns() == 1; }));
  // Just the upper half of the kind is compared; the lower half tells TCP (1) from UDP (2) in the
  // types used here.
  EXPECT_EQ(Kind(client.Conn(0)) & 0xFFFF0000u, CTYPE_PDU_PACKAGE);
  // The handshake's datagrams have already been counted, so the packages are measured from here.
  const uint64_t base = relay.Count(Dir::kToServer);
  for (int i = 0; i < 5; ++i) {
    CCmTransportParameter para;
    EXPECT_EQ(OnNet([&] {
                CCmMessageBlock mb(2);
                mb.Write("u", 1);
                mb.Write(std::to_string(i).c_str(), 1);
                return client.Conn(0)->SendData(mb, &para);
              }),
              CM_OK);
    // A type byte and a 4-byte length, then the 2 bytes of payload: 1 + 4 + 2 = 7.
    EXPECT_EQ(para.m_dwHaveSent, 7u);  // the whole datagram, header included
  }
  ASSERT_TRUE(testkit::wait_until([&] { return server.With([&] { return server.received.size() == 5; }); }));
  EXPECT_EQ(relay.Count(Dir::kToServer) - base, 5u);
  // No send was turned down, so no OnSend is due.
  EXPECT_EQ(client.With([&] { return client.sends; }), 0);
}

}  // namespace
