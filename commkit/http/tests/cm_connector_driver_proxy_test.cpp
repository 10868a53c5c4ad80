// The connector driver's proxy road through real proxies: tinyproxy and
// http_peer's proxy role for CONNECT, microsocks for SOCKS 5, with a plain
// echo origin (types 0x20 and 0x8000) and a TLS echo origin whose
// certificate comes from a CA the test makes (types 8 and 12, TLS inside
// the tunnel). The candidates come from a scripted manager.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "commkit/core/cm_message_block.h"
#include "commkit/core/cm_thread_manager.h"
#include "commkit/http/tests/scripted_proxy_manager.h"
#include "commkit/http/tests/tunnel_recorder.h"
#include "commkit/transport/cm_connector_wrapper.h"
#include "commkit/transport/tests/connector_test_support.h"
#include "commkit/transport/tests/tls_echo_server.h"
#include "hostlibs/dvologger/testing/capture.h"
#include "hostlibs/dvonetutils/testing/test_pki.h"
#include "hostlibs/dvonetutils/testing/trust_anchors.h"
#include "platform/process.h"
#include "testkit/http_peer/http_peer.h"
#include "testkit/socks_peer/socks_peer.h"
#include "testkit/tinyproxy/tinyproxy_launcher.h"
#include "testkit/wait/wait.h"

#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace {
namespace connector_driver_proxy_test {

using cmtest::ConnectSink;
using cmtest::Named;
using cmtest::Numeric;
using cmtest::OnNet;
using cmtest::ScriptedManager;
using cmtest::TlsServer;
using dvo::cert::testing::MakeCert;
using dvo::cert::testing::TestCert;

httppeer::Reply Tunnel() {
  httppeer::Reply reply;
  reply.bytes = "HTTP/1.1 200 Connection established\r\n\r\n";
  reply.echo = true;
  return reply;
}

class DriverProxyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    signal(SIGPIPE, SIG_IGN);
    ASSERT_NE(CCmThreadManager::Instance(), nullptr);
    CmSetHttpProxyProgress(&manager);
    // Each transport the driver hands over carries the tunnel's bytes here.
    sink.onIndication = [this](CmResult, ICmTransport* t) {
      if (t) t->OpenWithSink(&recorder);
    };
  }
  void TearDown() override {
    EndDrivers();
    CmSetHttpProxyProgress(nullptr);
    if (trusting) {
      dvo::cert::testing::ClearTrustAnchors();
      dvo::cert::testing::UseSystemStore(true);
    }
  }
  // Cancels and releases every driver (their proxy connectors keep the
  // manager they met) and closes the transports handed over.
  void EndDrivers() {
    OnNet([&] {
      sink.Release();
      for (CCmConnectorWrapper* d : drivers) {
        d->CancelConnect(0);
        d->ReleaseReference();
      }
      drivers.clear();
      return CM_OK;
    });
    for (int i = 0; i < 3; ++i) OnNet([] { return CM_OK; });
  }
  // A driver of the type connecting to the peer; the outcome comes to sink.
  void Connect(unsigned long type, const CCmInetAddr& peer, CCmTimeValue* timeout = nullptr) {
    const size_t before = sink.Count();
    OnNet([&] {
      auto* d = new CCmConnectorWrapper();
      d->AddReference();
      drivers.push_back(d);
      EXPECT_EQ(d->Init(type), CM_OK);
      d->AsycConnect(&sink, peer, timeout, nullptr);
      EXPECT_EQ(sink.Count(), before);
      return CM_OK;
    });
  }
  // The next outcome, after `before` earlier ones.
  CmResult Outcome(size_t before) {
    if (!sink.WaitCount(before + 1)) return -1000;
    return sink.At(before).reason;
  }
  // Sends text on the i-th outcome's transport and waits for its echo.
  bool RoundTrip(size_t i, const std::string& text) {
    OnNet([&] {
      CCmMessageBlock block(text.size(), text.data(), CCmMessageBlock::DONT_DELETE, text.size());
      return sink.At(i).transport->SendData(block, nullptr);
    });
    return testkit::wait_until([&] { return recorder.Data().find(text) != std::string::npos; });
  }
  void Settle() {
    for (int i = 0; i < 3; ++i) OnNet([] { return CM_OK; });
  }
  // A CA the TLS connector trusts, and a TLS echo origin for "localhost".
  std::unique_ptr<TlsServer> TlsOrigin() {
    ca = MakeCert({.commonName = "Driver Proxy Test Root", .isCa = true}, nullptr);
    EXPECT_TRUE(dvo::cert::testing::AddTrustAnchorPem(ca.Pem()));
    dvo::cert::testing::UseSystemStore(false);
    trusting = true;
    leaf = MakeCert({.commonName = "localhost", .altNames = {"DNS:localhost"}}, &ca);
    return std::make_unique<TlsServer>(&leaf, TlsServer::kEcho);
  }

  ScriptedManager manager;
  ConnectSink sink;
  cmtest::TunnelRecorder recorder;
  std::vector<CCmConnectorWrapper*> drivers;
  TestCert ca, leaf;
  bool trusting = false;
};

sockspeer::Script Echo() { return sockspeer::Script{}; }

TEST_F(DriverProxyTest, TinyproxyCarriesPlainAndTlsTunnels) {
  char folder[] = "/tmp/tinyproxy-drv-XXXXXX";
  ASSERT_NE(::mkdtemp(folder), nullptr);
  std::string error;
  std::unique_ptr<tinyproxy::Proxy> proxy = tinyproxy::Proxy::Start(folder, "", "", &error);
  ASSERT_NE(proxy, nullptr) << error;
  manager.Add("127.0.0.1", proxy->Port(), CCmHttpProxyInfo::PROXY_HTTP);

  sockspeer::SocksPeer origin;
  origin.Push(Echo());
  origin.Push(Echo());
  Connect(0x20, Numeric("127.0.0.1", origin.Port()));
  ASSERT_EQ(Outcome(0), CM_OK);
  EXPECT_TRUE(RoundTrip(0, "type 0x20 through tinyproxy"));
  EXPECT_TRUE(origin.WaitReceived(0, std::string("type 0x20 through tinyproxy").size()));
  Connect(0x8000, Numeric("127.0.0.1", origin.Port()));
  ASSERT_EQ(Outcome(1), CM_OK);
  EXPECT_TRUE(RoundTrip(1, "type 0x8000 through tinyproxy"));

  std::unique_ptr<TlsServer> tls = TlsOrigin();
  size_t n = 2;
  for (unsigned long type : {0x8ul, 0xcul}) {
    SCOPED_TRACE(type);
    Connect(type, Named("localhost", tls->Port()));
    ASSERT_EQ(Outcome(n), CM_OK);
    EXPECT_TRUE(RoundTrip(n, "TLS inside the tunnel, type " + std::to_string(type)));
    ++n;
  }
  // The origin's certificate is still checked through the tunnel: one for
  // another name is rejected (20025), and the proxy is not blamed for it.
  const TestCert other = MakeCert({.commonName = "other.test", .altNames = {"DNS:other.test"}}, &ca);
  TlsServer wrong(&other, TlsServer::kEcho);
  Connect(0x8, Named("localhost", wrong.Port()));
  EXPECT_EQ(Outcome(n), CM_ERROR_NETWORK_CERT_REJECTED);
  ++n;
  Settle();
  EXPECT_EQ(sink.Count(), n);
  EXPECT_EQ(manager.Cursor(), 0u);
  TearDown();
  proxy.reset();
  std::error_code ec;
  std::filesystem::remove_all(folder, ec);
  SetUp();
}

TEST_F(DriverProxyTest, HttpPeerProxyRoleAndItsAnswers) {
  httppeer::HttpPeer proxy;
  proxy.Push(Tunnel());
  manager.Add("127.0.0.1", proxy.Port(), CCmHttpProxyInfo::PROXY_HTTP);
  Connect(0x20, Named("origin.test", 5222));
  ASSERT_EQ(Outcome(0), CM_OK);
  EXPECT_TRUE(RoundTrip(0, "relayed by http_peer"));
  EXPECT_EQ(proxy.Received(0).rfind("CONNECT origin.test:5222 HTTP/1.1\r\n", 0), 0u) << proxy.Received(0);

  // A server error ends the attempt; any other refusal (203: the stage's
  // 10001) moves on to the next candidate.
  struct Case {
    std::string answer;
    CmResult reason;
    int nextTried;
  };
  const Case cases[] = {
      {"HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n", 20008, 0},
      {"HTTP/1.1 203 Non-Authoritative\r\nContent-Length: 0\r\n\r\n", CM_OK, 1},
  };
  size_t n = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.answer);
    httppeer::HttpPeer answering, next;
    answering.Push(c.answer);
    next.Push(Tunnel());
    ScriptedManager two;
    two.Add("127.0.0.1", answering.Port(), CCmHttpProxyInfo::PROXY_HTTP);
    two.Add("127.0.0.1", next.Port(), CCmHttpProxyInfo::PROXY_HTTP);
    CmSetHttpProxyProgress(&two);
    Connect(0x20, Named("origin.test", 443));
    EXPECT_EQ(Outcome(n), c.reason);
    ++n;
    Settle();
    EXPECT_EQ(next.Connections(), c.nextTried);
    EndDrivers();
    CmSetHttpProxyProgress(&manager);
  }
}

TEST_F(DriverProxyTest, CandidateListsThroughTheDriver) {
  // A refused proxy, then the next.
  cmtest::ClosedPort refused(AF_INET);
  httppeer::HttpPeer next;
  next.Push(Tunnel());
  manager.Add("127.0.0.1", refused.port, CCmHttpProxyInfo::PROXY_HTTP);
  manager.Add("127.0.0.1", next.Port(), CCmHttpProxyInfo::PROXY_HTTP);
  Connect(0x20, Named("origin.test", 443));
  ASSERT_EQ(Outcome(0), CM_OK);
  EXPECT_EQ(manager.Cursor(), 1u);
  EXPECT_TRUE(RoundTrip(0, "through the second proxy"));

  // Every candidate refused: rewound, 20021, once; types 0x20 and 8.
  size_t n = 1;
  for (unsigned long type : {0x20ul, 0x8ul}) {
    SCOPED_TRACE(type);
    cmtest::ClosedPort a(AF_INET), b(AF_INET);
    ScriptedManager all;
    all.Add("127.0.0.1", a.port, CCmHttpProxyInfo::PROXY_HTTP);
    all.Add("127.0.0.1", b.port, CCmHttpProxyInfo::PROXY_SOCKS5);
    CmSetHttpProxyProgress(&all);
    Connect(type, Named("origin.test", 443));
    EXPECT_EQ(Outcome(n), CM_ERROR_NETWORK_NO_PROXY);
    EXPECT_EQ(all.rewinds, 1);
    EXPECT_EQ(all.Cursor(), 0u);
    Settle();
    EXPECT_EQ(sink.Count(), n + 1);
    ++n;
    EndDrivers();
    CmSetHttpProxyProgress(&manager);
  }

  // No candidate at all: 20021 at once, deferred; a dialog up does not
  // hold that report back.
  ScriptedManager none;
  none.offerGetter = true;
  none.dialog = 1;
  CmSetHttpProxyProgress(&none);
  Connect(0x20, Named("origin.test", 443));
  EXPECT_EQ(Outcome(n), CM_ERROR_NETWORK_NO_PROXY);
  EndDrivers();
  CmSetHttpProxyProgress(&manager);
}

// The driver's own time-out on the proxy road: it ends a stalled attempt
// with 20006 and moves the manager past the proxy, unless the user or the
// proxy is still at work (a dialog up, or the proxy connected).
TEST_F(DriverProxyTest, TheTimeOutWaitsForADialogOrAReachedProxy) {
  struct Case {
    const char* name;
    bool dialog;
    bool reached;
    const char* trace;
  };
  const Case cases[] = {
      {"stalled", false, false, nullptr},
      {"dialog", true, false, "the auth dialog popup, waiting for user action"},
      {"reached", false, true, "is authenticating proxy username and pawword"},
  };
  size_t n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    cmtest::SilentPeer silent;
    ASSERT_TRUE(silent.full);
    httppeer::HttpPeer mute;  // accepts and reads, never answers
    ScriptedManager m;
    m.offerGetter = true;
    m.dialog = c.dialog ? 1 : 0;
    m.Add("127.0.0.1", c.reached ? mute.Port() : silent.port, CCmHttpProxyInfo::PROXY_HTTP);
    m.Add("127.0.0.1", 1, CCmHttpProxyInfo::PROXY_HTTP);
    CmSetHttpProxyProgress(&m);
    dvologger::testing::Capture capture;
    // Long enough for the stage to reach a listening proxy.
    CCmTimeValue timeout(1, 0);
    Connect(0x20, Named("origin.test", 443), &timeout);
    if (!c.trace) {
      EXPECT_EQ(Outcome(n), CM_ERROR_NETWORK_CONNECT_TIMEOUT);
      EXPECT_EQ(m.Cursor(), 1u);
      ++n;
    } else {
      ASSERT_TRUE(testkit::wait_until([&] { return capture.contains(c.trace); }));
      if (c.reached) {
        EXPECT_FALSE(mute.Received(0).empty());
      }
      Settle();
      EXPECT_EQ(sink.Count(), n);
      EXPECT_EQ(m.Cursor(), 0u);
    }
    EndDrivers();
    CmSetHttpProxyProgress(&manager);
  }
}

// microsocks, a real SOCKS 5 server: "socks5=" candidates.
class DriverMicrosocksTest : public DriverProxyTest {
 protected:
  bool StartMicrosocks() {
    {
      cmtest::ClosedPort free(AF_INET);
      port_ = free.port;
    }
    platform::process::LaunchOptions options;
    options.program = "/usr/bin/microsocks";
    options.argv = {"microsocks", "-i", "127.0.0.1", "-p", std::to_string(port_)};
    options.pipe_stdout = true;
    std::error_code ec;
    child_ = platform::process::Child::launch(options, ec);
    if (!child_) return false;
    return testkit::wait_until([&] {
      const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in sin{};
      sin.sin_family = AF_INET;
      sin.sin_port = htons(port_);
      sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      const bool ok = connect(fd, reinterpret_cast<sockaddr*>(&sin), sizeof(sin)) == 0;
      close(fd);
      return ok;
    });
  }
  void TearDown() override {
    DriverProxyTest::TearDown();
    if (child_) {
      child_->kill();
      child_->wait(10000);
    }
  }
  uint16_t port_ = 0;
  std::unique_ptr<platform::process::Child> child_;
};

TEST_F(DriverMicrosocksTest, ByAddressByNameAndTlsInside) {
  ASSERT_TRUE(StartMicrosocks());
  manager.Add("127.0.0.1", port_, CCmHttpProxyInfo::PROXY_SOCKS5);
  sockspeer::SocksPeer origin;
  origin.Push(Echo());
  origin.Push(Echo());
  Connect(0x20, Numeric("127.0.0.1", origin.Port()));
  ASSERT_EQ(Outcome(0), CM_OK);
  EXPECT_TRUE(RoundTrip(0, "through microsocks by address"));
  Connect(0x20, Named("localhost", origin.Port()));
  ASSERT_EQ(Outcome(1), CM_OK);
  EXPECT_TRUE(RoundTrip(1, "through microsocks by name"));

  std::unique_ptr<TlsServer> tls = TlsOrigin();
  Connect(0x108, [&] {
    CCmInetAddr a = Named("localhost", tls->Port());
    a.SetUserData("user data first");
    return a;
  }());
  ASSERT_EQ(Outcome(2), CM_OK);
  EXPECT_TRUE(RoundTrip(2, "TLS inside SOCKS"));
  // The user data went first, inside TLS, and came back before the rest.
  const std::string got = recorder.Data();
  ASSERT_NE(got.find("user data first"), std::string::npos);
  EXPECT_LT(got.find("user data first"), got.find("TLS inside SOCKS"));
}

}  // namespace connector_driver_proxy_test
}  // namespace
