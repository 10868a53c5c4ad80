// The TLS connector, through the connector driver and on its own with a fake
// proxy leg, against an OpenSSL server thread whose certificates come from a
// CA the test makes.
#include "commkit/transport/cm_connector_openssl.h"

#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <csignal>
#include <string>
#include <thread>
#include <vector>

#include "commkit/core/cm_message_block.h"
#include "commkit/transport/cm_connector_wrapper.h"
#include "commkit/transport/cm_dns_manager.h"
#include "commkit/transport/cm_net_priority.h"
#include "commkit/transport/tests/connector_test_support.h"
#include "commkit/transport/tests/tls_echo_server.h"
#include "hostlibs/dvologger/testing/capture.h"
#include "hostlibs/dvonetutils/testing/test_pki.h"
#include "hostlibs/dvonetutils/testing/trust_anchors.h"
#include "testkit/wait/wait.h"

#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace {

using cmtest::ConnectSink;
using cmtest::OnNet;
using cmtest::ScriptedResolver;
using dvo::cert::testing::MakeCert;
using dvo::cert::testing::TestCert;
using dvologger::testing::Capture;

using cmtest::TlsServer;

// The transport appends to got while the test thread polls Got, so mu guards both sides. Pieces
// are joined in order of arrival, so it does not matter how the stream was split.
struct Collect : ICmTransportSink {
  void OnReceive(CCmMessageBlock& data, ICmTransport*, CCmTransportParameter*) override {
    std::lock_guard<std::mutex> lock(mu);
    got += data.FlattenChained();
  }
  void OnSend(ICmTransport*, CCmTransportParameter*) override {}
  void OnDisconnect(CmResult, ICmTransport*) override {}
  std::string Got() {
    std::lock_guard<std::mutex> lock(mu);
    return got;
  }
  std::mutex mu;
  std::string got;
};

class ConnectorOpenSslTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The peers here may close while the client is still writing. With the default action, such a
    // write would raise SIGPIPE and end the whole test process.
    signal(SIGPIPE, SIG_IGN);
    ca = MakeCert({.commonName = "Connector Test Root", .isCa = true}, nullptr);
    ASSERT_TRUE(dvo::cert::testing::AddTrustAnchorPem(ca.Pem()));
    // With the system store off, the root added above is what a server certificate has to chain
    // to, so the verdicts do not depend on the machine's own roots.
    dvo::cert::testing::UseSystemStore(false);
    host = cmtest::UniqueHost("tls");
    good = MakeCert({.commonName = host, .altNames = {"DNS:" + host}}, &ca);
    ScriptedResolver::Install();
    // The name has an IPv4 address only, and its IPv6 look-up is set to fail. Together with
    // priority 2, which tries IPv4 alone, each connection has one attempt and one possible report.
    ScriptedResolver::Set(host, {{"127.0.0.1"}, {}, 0, 0, false, true});
    ASSERT_NE(CCmThreadManager::Instance(), nullptr);
    SetNetPriority(2);
  }
  // Undoes SetUp in an order that matters: transports and drivers are released on the network
  // thread while it still runs, and an empty round follows for work the releases deferred. The
  // resolver, priority and trust settings are shared by the whole process, so they are put back
  // for the next test.
  void TearDown() override {
    OnNet([&] {
      sink.Release();
      for (CCmConnectorWrapper* d : drivers) d->ReleaseReference();
      return CM_OK;
    });
    OnNet([] { return CM_OK; });
    CleanupTP();
    CmSetResolverFunctionsForTesting(nullptr);
    SetNetPriority(3);
    dvo::cert::testing::ClearTrustAnchors();
    dvo::cert::testing::UseSystemStore(true);
  }
  // A TLS connection through the driver; the one report.
  ConnectSink::Entry Connect(unsigned long type, uint16_t port, const std::string& userData = "") {
    // The sink is shared by all connections of a test, so the count before the start is also the
    // index of this connection's report.
    const size_t before = sink.Count();
    OnNet([&] {
      auto* d = new CCmConnectorWrapper();
      // This reference belongs to the test. It keeps the driver alive after its report, until
      // TearDown releases it.
      d->AddReference();
      drivers.push_back(d);
      EXPECT_EQ(d->Init(type), CM_OK);
      CCmInetAddr peer = cmtest::Named(host, port);
      peer.SetUserData(userData);
      d->AsycConnect(&sink, peer, nullptr, nullptr);
      // AsycConnect must not call the sink from within itself; the report comes in a later turn of
      // the network thread.
      EXPECT_EQ(sink.Count(), before);
      return CM_OK;
    });
    EXPECT_TRUE(sink.WaitCount(before + 1));
    // A second report would be one of the network thread's own (deferred to
    // its next turns).
    OnNet([] { return CM_OK; });
    OnNet([] { return CM_OK; });
    EXPECT_EQ(sink.Count(), before + 1);
    return sink.At(before);
  }

  TestCert ca, good;
  std::string host;
  ConnectSink sink;
  std::vector<CCmConnectorWrapper*> drivers;
};

TEST_F(ConnectorOpenSslTest, TrustedServerCarriesDataBothWays) {
  for (unsigned long type : {0x4ul, 0x104ul}) {
    SCOPED_TRACE(type);
    const std::string user = type == 0x104 ? "user-data" : "";
    // The server is told how many leading bytes are user data: 9 for type 0x104, 0 for 0x4. It
    // keeps them apart for First, so the echo must be exactly "hello" in both turns.
    TlsServer server(&good, TlsServer::kEcho, user.size());
    const auto e = Connect(type, server.Port(), user);
    ASSERT_EQ(e.reason, CM_OK);
    ASSERT_NE(e.transport, nullptr);
    Collect collect;
    OnNet([&] {
      EXPECT_EQ(e.transport->OpenWithSink(&collect), CM_OK);
      CCmMessageBlock mb(5, "hello", CCmMessageBlock::DONT_DELETE, 5);
      return e.transport->SendData(mb);
    });
    EXPECT_TRUE(testkit::wait_until([&] { return collect.Got() == "hello"; })) << collect.Got();
    if (!user.empty()) {
      EXPECT_EQ(server.First(), user);
    }
    // The open transport still points at collect, a local of this loop turn, so it is let go on
    // the network thread before collect goes out of scope.
    OnNet([&] {
      sink.Release();
      return CM_OK;
    });
  }
}

TEST_F(ConnectorOpenSslTest, RejectedAndBrokenPeers) {
  // Signed by the trusted root, so the host name is the one thing wrong with it.
  const TestCert other = MakeCert({.commonName = "other.test", .altNames = {"DNS:other.test"}}, &ca);
  const TestCert strangerCa = MakeCert({.commonName = "Stranger Root", .isCa = true}, nullptr);
  // The reverse case: the name is right, but strangerCa is never added as a trust anchor.
  const TestCert stranger = MakeCert({.commonName = host, .altNames = {"DNS:" + host}}, &strangerCa);
  struct Case {
    const char* name;
    const TestCert* leaf;
    TlsServer::Mode mode;
    CmResult reason;
  } cases[] = {
      {"certificate of another host", &other, TlsServer::kEcho, CM_ERROR_NETWORK_CERT_REJECTED},
      {"untrusted CA", &stranger, TlsServer::kEcho, CM_ERROR_NETWORK_CERT_REJECTED},
      {"server closes mid-handshake", &good, TlsServer::kCloseMidHandshake, CM_ERROR_NETWORK_SOCKET_ERROR},
      {"plain TCP peer", nullptr, TlsServer::kPlainText, CM_ERROR_NETWORK_SOCKET_ERROR},
  };
  // Counted before any server of the table exists. The drivers stay referenced until TearDown, so
  // the count can only come back down if a failed connection closes its socket itself, not when
  // its driver is destroyed.
  const int fdsBefore = cmtest::OpenFdCount();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TlsServer server(c.leaf, c.mode);
    const auto e = Connect(0x4, server.Port());
    EXPECT_EQ(e.reason, c.reason);
    EXPECT_EQ(e.transport, nullptr);
  }
  OnNet([] { return CM_OK; });
  EXPECT_TRUE(testkit::wait_until([&] { return cmtest::OpenFdCount() <= fdsBefore; }));
}

TEST_F(ConnectorOpenSslTest, PortIsKeptAndOnlyPortZeroMeansTheTlsPort) {
  Capture capture;
  // A caller's port other than 443 reaches that port (every test above).
  TlsServer server(&good, TlsServer::kEcho);
  EXPECT_EQ(Connect(0x4, server.Port()).reason, CM_OK);
  // The text after the number makes the match exact: "port=443 laddr=" does not match port 4431.
  EXPECT_TRUE(capture.contains("port=" + std::to_string(server.Port()) + " laddr="));
  // Must come before the connection to port 0, because the capture accumulates and that connection
  // does trace port 443.
  EXPECT_FALSE(capture.contains("port=443 laddr="));
  // The result is ignored, since what listens on 443 depends on the machine; the traced port is
  // what counts.
  Connect(0x4, 0);
  EXPECT_TRUE(capture.contains("port=443 laddr="));
}

// A proxy leg the test drives: Connect answers as told; Succeed connects a
// plain socket to the port and hands it over as the leg's TLS transport.
template <class Up>
struct FakeProxyLeg : ACmConnectorInternal {
  FakeProxyLeg(ICmReactor* r, Up& u) : reactor(r), up(&u) {}
  // Only records the call and gives the scripted answer. With answer 0 the leg counts as started
  // and stays silent until the test calls Succeed or Fail.
  int Connect(const CCmInetAddr& a, CCmInetAddr*) override {
    ++connects;
    port = a.GetPort();
    return answer;
  }
  int Close(long) override {
    ++closes;
    return 0;
  }
  void Succeed() {
    auto* t = new CCmTransportOpenSsl(reactor);
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    // The socket is still blocking here, so the TCP connection is settled when the call returns.
    // It turns non-blocking only afterwards, before the transport gets it. No TLS byte has been
    // exchanged yet.
    connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    t->GetPeer().Attach(CmHandleOfFd(fd));
    up->OnConnectIndication(0, t, this);
  }
  void Fail(long reason) { up->OnConnectIndication(reason, nullptr, this); }
  ICmReactor* reactor;
  Up* up;
  int answer = 0;
  int connects = 0, closes = 0;
  uint16_t port = 0;
};

// Stands in for the driver above the connector. Each report adds one entry to both vectors, so an
// index names the same report in each, with a null transport for a failure. The added reference
// keeps a transport valid after the call and is released at the end of the test.
struct LegUpper {
  int OnConnectIndication(long reason, ICmTransport* t, ACmConnectorInternal*, int) {
    if (t) t->AddReference();
    std::lock_guard<std::mutex> lock(mu);
    reasons.push_back(reason);
    transports.push_back(t);
    return 0;
  }
  size_t Count() {
    std::lock_guard<std::mutex> lock(mu);
    return reasons.size();
  }
  std::mutex mu;
  std::vector<long> reasons;
  std::vector<ICmTransport*> transports;
};

using TwoLegTls = CCmConnectorOpenSslT<LegUpper, FakeProxyLeg>;

TEST_F(ConnectorOpenSslTest, TwoLegsFirstConnectedWinsAndALoneFailureWaits) {
  TlsServer server(&good, TlsServer::kEcho);
  cmtest::ClosedPort closed(AF_INET);
  LegUpper up;
  std::unique_ptr<TwoLegTls> tls;
  CCmInetAddr toClosed = cmtest::Numeric("127.0.0.1", closed.port);
  // The address is numeric but the server's certificate names only host, so the peer must carry
  // that name for the certificate to match.
  toClosed.SetHostName(host);
  // How often a direct leg ended without a connection: refused at once in
  // its connect, or reported refused later.
  Capture capture;
  // The count runs over the whole test: 1 after the first refusal, 2 after the second. Successful
  // indications carry "aReason=0 " and are left out.
  auto directEnds = [&] {
    size_t n = 0;
    for (const std::string& text : capture.texts()) {
      if (text.find("tp_connect() failed!") != std::string::npos ||
          (text.find("CCmConnectorOpenSslT::OnConnectIndication, aReason=") != std::string::npos &&
           text.find("aReason=0 ") == std::string::npos)) {
        ++n;
      }
    }
    return n;
  };
  OnNet([&] {
    tls = std::make_unique<TwoLegTls>(cmtest::NetReactor(), up, 12);
    EXPECT_EQ(tls->Connect(toClosed, nullptr), 0);
    EXPECT_EQ(tls->GetProxyLeg().connects, 1);
    return CM_OK;
  });
  // The direct leg is refused; the proxy leg still runs, so nothing is said.
  ASSERT_TRUE(testkit::wait_until([&] { return directEnds() == 1; }));
  OnNet([] { return CM_OK; });
  EXPECT_EQ(up.Count(), 0u);
  OnNet([&] {
    // Connect stored the closed port in the leg, so it is replaced by the server's port before
    // Succeed uses it.
    tls->GetProxyLeg().port = server.Port();
    tls->GetProxyLeg().Succeed();
    return CM_OK;
  });
  ASSERT_TRUE(testkit::wait_until([&] { return up.Count() == 1; }));
  EXPECT_EQ(up.reasons[0], CM_OK);
  // The server serves one connection at a time: end this one.
  OnNet([&] { return up.transports[0]->Disconnect(0); });

  // Direct leg first: the proxy leg is closed; its later failure is nobody's.
  CCmInetAddr toServer = cmtest::Numeric("127.0.0.1", server.Port());
  toServer.SetHostName(host);
  OnNet([&] {
    // The leg's counter is never reset, so the check compares with its value just before: starting
    // both legs must not close the proxy leg, only the direct leg's later success does.
    const int closesBefore = tls->GetProxyLeg().closes;
    EXPECT_EQ(tls->Connect(toServer, nullptr), 0);
    EXPECT_EQ(tls->GetProxyLeg().closes, closesBefore);
    return CM_OK;
  });
  ASSERT_TRUE(testkit::wait_until([&] { return up.Count() == 2; }));
  EXPECT_EQ(up.reasons[1], CM_OK);
  OnNet([&] {
    EXPECT_GE(tls->GetProxyLeg().closes, 1);
    // Both legs fail: the last leg's reason.
    tls->GetProxyLeg().answer = 0;
    EXPECT_EQ(tls->Connect(toClosed, nullptr), 0);
    return CM_OK;
  });
  ASSERT_TRUE(testkit::wait_until([&] { return directEnds() == 2; }));
  OnNet([] { return CM_OK; });
  EXPECT_EQ(up.Count(), 2u);
  OnNet([&] {
    // The direct leg's refusal would be reported as 20001, so 20009 shows that the reason passed
    // up is that of the leg that failed last.
    tls->GetProxyLeg().Fail(20009);
    return CM_OK;
  });
  ASSERT_TRUE(testkit::wait_until([&] { return up.Count() == 3; }));
  EXPECT_EQ(up.reasons[2], 20009);
  // No proxy when starting: Connect says so.
  OnNet([&] {
    tls->GetProxyLeg().answer = CM_ERROR_NETWORK_NO_PROXY;
    // The direct leg could have reached this server, yet the proxy leg's answer ends the attempt.
    // It is told through the return value alone, so the count of reports stays at 3.
    EXPECT_EQ(tls->Connect(toServer, nullptr), CM_ERROR_NETWORK_NO_PROXY);
    return CM_OK;
  });
  // Nothing follows that failure: the direct leg was stopped with it, so
  // nothing of it is left for the network thread's next turns.
  OnNet([] { return CM_OK; });
  OnNet([] { return CM_OK; });
  EXPECT_EQ(up.Count(), 3u);
  OnNet([&] {
    tls->Close(0);
    for (ICmTransport* t : up.transports) {
      if (t) {
        t->Disconnect(0);
        t->ReleaseReference();
      }
    }
    // The connector is destroyed on the network thread, where it was made and used, while up,
    // which it reports to, still exists.
    tls.reset();
    return CM_OK;
  });
}

}  // namespace
