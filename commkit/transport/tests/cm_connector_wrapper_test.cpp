// The connector driver and its direct TCP and UDP connectors on the network
// thread: loopback peers, names answered by a scripted resolver.
#include "commkit/transport/cm_connector_wrapper.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "commkit/core/cm_message_block.h"
#include "commkit/core/cm_socket_probe.h"
#include "commkit/transport/cm_connector_proxy_leg.h"
#include "commkit/transport/cm_connector_tcp.h"
#include "commkit/transport/cm_connector_udp.h"
#include "commkit/transport/cm_dns6_manager.h"
#include "commkit/transport/cm_dns_manager.h"
#include "commkit/transport/cm_net_priority.h"
#include "commkit/transport/cm_transport_tcp.h"
#include "commkit/transport/cm_transport_udp.h"
#include "commkit/transport/tests/connector_test_support.h"
#include "hostlibs/dvologger/testing/capture.h"
#include "testkit/wait/wait.h"

namespace {

using cmtest::SteadyNow;
using cmtest::SteadyTime;
using cmtest::ConnectSink;
using cmtest::OnNet;
using cmtest::ScriptedResolver;
using dvologger::testing::Capture;

class ConnectorWrapperTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ScriptedResolver::Install();
    ASSERT_NE(CCmThreadManager::Instance(), nullptr);
    SetNetPriority(3);
    CCmDnsManager::Instance()->set_network_type(4);
  }
  void TearDown() override {
    ScriptedResolver::ReleaseAll();
    OnNet([&] {
      sink.Release();
      for (CCmConnectorWrapper* d : drivers) d->ReleaseReference();
      return CM_OK;
    });
    OnNet([] { return CM_OK; });
    if (clock) clock->reset();
    CleanupTP();
    CmSetResolverFunctionsForTesting(nullptr);
    SetNetPriority(3);
  }
  CCmConnectorWrapper* Make(unsigned long type, long* initResult = nullptr) {
    CCmConnectorWrapper* d = nullptr;
    OnNet([&] {
      d = new CCmConnectorWrapper();
      d->AddReference();
      drivers.push_back(d);
      const long rv = d->Init(type);
      if (initResult) *initResult = rv;
      return CM_OK;
    });
    return d;
  }
  // Starts the connection; nothing may be reported from inside the call.
  void Connect(CCmConnectorWrapper* d, const CCmInetAddr& peer, CCmTimeValue* timeout = nullptr,
               CCmInetAddr* local = nullptr) {
    sink.start = SteadyNow();
    const size_t before = sink.Count();
    OnNet([&] {
      d->AsycConnect(&sink, peer, timeout, local);
      EXPECT_EQ(sink.Count(), before);
      return CM_OK;
    });
  }
  // The connectors' timers from here on run on a clock the test moves
  // (Advance): the second family's start, the time-outs.
  void DriveClock() {
    // Static: a library thread may read the clock just after a test ends.
    static std::optional<cmtest::FakeClock> c;
    c.emplace();
    clock = &c;
  }
  // Moves the driven clock on and lets the network thread run the timers
  // due and the reports they defer to its next turn.
  void Advance(int ms) {
    (*clock)->AdvanceMs(ms);
    OnNet([] { return CM_OK; });
    OnNet([] { return CM_OK; });
  }
  // How many families the drivers started an attempt on (the start is
  // traced again once the family's look-up has answered).
  static size_t Starts(const Capture& capture) {
    bool v4 = false, v6 = false;
    const std::string mark = "start connect for ip type: ";
    for (const std::string& text : capture.texts()) {
      const size_t at = text.find(mark);
      if (at == std::string::npos) continue;
      const int type = std::atoi(text.c_str() + at + mark.size());
      v4 = v4 || type == 2;
      v6 = v6 || type == 23;
    }
    return (v4 ? 1 : 0) + (v6 ? 1 : 0);
  }
  // The family (2 or 23) of a reported transport's local address.
  int FamilyOf(size_t i) {
    int family = 0;
    OnNet([&] {
      CCmInetAddr local;
      sink.At(i).transport->GetOption(CM_OPT_TRANSPORT_LOCAL_ADDR, &local);
      family = local.GetType();
      return CM_OK;
    });
    return family;
  }

  ConnectSink sink;
  std::vector<CCmConnectorWrapper*> drivers;
  std::optional<cmtest::FakeClock>* clock = nullptr;
};

// Priority x per-family outcome -> the one report. The clock stands still
// but where a case moves it past the second family's 200 ms.
struct RaceCase {
  const char* name;
  int priority;
  bool listen4, listen6;
  int delay4Ms, delay6Ms;  // real time the look-up takes
  bool fail6;
  bool afterSecondStart;  // the report needs the second family's start
  CmResult reason;
  int family;        // of the winner; 0 when none
  bool asked4, asked6;  // whether each family was looked up at all
};

TEST_F(ConnectorWrapperTest, HostNameRaceTable) {
  const RaceCase cases[] = {
      {"p3 v6 wins inside 200 ms, no v4 attempt", 3, true, true, 0, 0, false, false, 0, 23, false, true},
      {"p3 v6 refused, v4 after 200 ms", 3, true, false, 0, 0, false, true, 0, 2, true, true},
      {"p2 v4 only", 2, true, true, 0, 0, false, false, 0, 2, true, false},
      {"p4 v6 only", 4, true, true, 0, 0, false, false, 0, 23, false, true},
      {"p1 v4 first, no v6 attempt", 1, true, true, 0, 0, false, false, 0, 2, true, false},
      {"p3 both refused: the last reason", 3, false, false, 0, 0, false, true, CM_ERROR_NETWORK_SOCKET_ERROR, 0,
       true, true},
      {"p3 v4 refused then v6 look-up fails", 3, false, true, 0, 500, true, true, CM_ERROR_NETWORK_DNS_FAILURE, 0,
       true, true},
  };
  DriveClock();
  for (const RaceCase& c : cases) {
    SCOPED_TRACE(c.name);
    Capture capture;
    cmtest::DualListen peers(c.listen4, c.listen6);
    ASSERT_NE(peers.port, 0);
    const std::string host = cmtest::UniqueHost("race");
    ScriptedResolver::Set(host, {{"127.0.0.1"}, {"::1"}, c.delay4Ms, c.delay6Ms, false, c.fail6});
    SetNetPriority(c.priority);
    CCmConnectorWrapper* d = Make(1);
    Connect(d, cmtest::Named(host, peers.port));
    if (c.afterSecondStart) {
      // The first family (IPv6) is looked up at the start.
      SteadyTime asked;
      ASSERT_TRUE(testkit::wait_until([&] { return ScriptedResolver::AskedAt(host, AF_INET6, asked); }));
      Advance(199);
      EXPECT_EQ(Starts(capture), 1u);
      Advance(1);
    }
    ASSERT_TRUE(sink.WaitCount(1));
    // Nothing more comes, however long after, and the listener of the
    // losing family saw nothing.
    Advance(10000);
    EXPECT_EQ(sink.Count(), 1u);
    const auto e = sink.At(0);
    EXPECT_EQ(e.reason, c.reason);
    EXPECT_EQ(e.id, static_cast<ICmAcceptorConnectorId*>(d));
    EXPECT_EQ(e.transport != nullptr, c.family != 0);
    if (c.family) {
      EXPECT_EQ(FamilyOf(0), c.family);
    }
    EXPECT_EQ(Starts(capture), c.asked4 && c.asked6 ? 2u : 1u);
    SteadyTime at4, at6;
    EXPECT_EQ(ScriptedResolver::AskedAt(host, AF_INET, at4), c.asked4);
    EXPECT_EQ(ScriptedResolver::AskedAt(host, AF_INET6, at6), c.asked6);
    if (c.priority == 3 && c.asked4 && c.asked6) {
      using std::chrono::duration_cast;
      using std::chrono::milliseconds;
      EXPECT_EQ(duration_cast<milliseconds>(at6 - sink.start).count(), 0);
      EXPECT_EQ(duration_cast<milliseconds>(at4 - sink.start).count(), 200);
    }
    if (c.family == 23 && peers.fd4 >= 0) {
      EXPECT_LT(peers.Accept(peers.fd4, 0), 0);
    }
    if (c.family == 2 && peers.fd6 >= 0 && c.priority != 3) {
      EXPECT_LT(peers.Accept(peers.fd6, 0), 0);
    }
    OnNet([&] {
      sink.Release();
      return CM_OK;
    });
    std::lock_guard<std::mutex> lock(sink.mu);
    sink.entries.clear();
  }
}

TEST_F(ConnectorWrapperTest, NumericPeersIgnoreThePriority) {
  cmtest::DualListen peers;
  SetNetPriority(2);
  CCmConnectorWrapper* d = Make(1);
  Connect(d, cmtest::Numeric("::1", peers.port));
  ASSERT_TRUE(sink.WaitCount(1));
  EXPECT_EQ(sink.At(0).reason, CM_OK);
  EXPECT_EQ(FamilyOf(0), 23);
  EXPECT_GE(peers.Accept(peers.fd6, 10000), 0);
  EXPECT_LT(peers.Accept(peers.fd4, 0), 0);
}

// The connected socket is non-blocking and closes on exec, whether the
// connector picks its local address or is given one.
TEST_F(ConnectorWrapperTest, ConnectedSocketIsNonBlockingAndCloseOnExec) {
  for (const bool bound : {false, true}) {
    SCOPED_TRACE(bound ? "bound to a local address" : "no local address");
    cmtest::DualListen peers;
    ASSERT_NE(peers.port, 0);
    CCmConnectorWrapper* d = Make(1);
    CCmInetAddr local = cmtest::Numeric("127.0.0.1", 0);
    Connect(d, cmtest::Numeric("127.0.0.1", peers.port), nullptr, bound ? &local : nullptr);
    ASSERT_TRUE(sink.WaitCount(1));
    ASSERT_EQ(sink.At(0).reason, CM_OK);
    int fl = 0, fd = 0;
    OnNet([&] {
      CM_HANDLE h = CM_INVALID_HANDLE;
      sink.At(0).transport->GetOption(CM_OPT_TRANSPORT_HANDLE, &h);
      fl = fcntl(CmFdOfHandle(h), F_GETFL);
      fd = fcntl(CmFdOfHandle(h), F_GETFD);
      sink.Release();
      return CM_OK;
    });
    EXPECT_NE(fl & O_NONBLOCK, 0);
    EXPECT_NE(fd & FD_CLOEXEC, 0);
    std::lock_guard<std::mutex> lock(sink.mu);
    sink.entries.clear();
  }
}

// A host text that is a numeric address connects on its own family at
// once: neither family is looked up, the other family is never tried, in
// every priority that allows the literal's family.
TEST_F(ConnectorWrapperTest, LiteralHostTextsConnectAtOnceOnTheirFamily) {
  struct Case {
    const char* host;
    int priority;
    int family;
  };
  const Case cases[] = {
      {"127.0.0.1", 3, 2}, {"127.0.0.1", 1, 2}, {"::1", 3, 23}, {"[::1]", 1, 23}, {"::1", 4, 23},
  };
  Capture capture;
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.host << " priority " << c.priority);
    cmtest::DualListen peers;
    ASSERT_NE(peers.port, 0);
    SetNetPriority(c.priority);
    CCmConnectorWrapper* d = Make(1);
    Connect(d, cmtest::Named(c.host, peers.port));
    ASSERT_TRUE(sink.WaitCount(1));
    EXPECT_EQ(sink.At(0).reason, CM_OK);
    EXPECT_EQ(FamilyOf(0), c.family);
    // The non-blocking connect's "in progress" is its ordinary course.
    for (const dvologger::testing::Record& r : capture.records()) {
      if (r.text.find("CMEWOULDBLOCK") != std::string::npos) {
        EXPECT_GE(r.level, 4) << r.text;
      }
    }
    SteadyTime at;
    EXPECT_FALSE(ScriptedResolver::AskedAt(c.host, AF_INET, at));
    EXPECT_FALSE(ScriptedResolver::AskedAt(c.host, AF_INET6, at));
    EXPECT_GE(peers.Accept(c.family == 2 ? peers.fd4 : peers.fd6, 10000), 0);
    EXPECT_LT(peers.Accept(c.family == 2 ? peers.fd6 : peers.fd4, 0), 0);
    OnNet([&] {
      sink.Release();
      return CM_OK;
    });
    std::lock_guard<std::mutex> lock(sink.mu);
    sink.entries.clear();
  }
}

TEST_F(ConnectorWrapperTest, TimeOutCountsFromTheFirstConnectNotTheLookUp) {
  cmtest::SilentPeer silent;
  ASSERT_TRUE(silent.full);
  const std::string host = cmtest::UniqueHost("slow");
  ScriptedResolver::Set(host, {{"127.0.0.1"}, {}, 0, 0, false, false, true, false});
  SetNetPriority(2);
  DriveClock();
  Capture capture;
  CCmConnectorWrapper* d = Make(1);
  CCmTimeValue timeout(1, 0);
  Connect(d, cmtest::Named(host, silent.port), &timeout);
  // The look-up takes five seconds: no time-out runs yet.
  SteadyTime at;
  ASSERT_TRUE(testkit::wait_until([&] { return ScriptedResolver::AskedAt(host, AF_INET, at); }));
  Advance(5000);
  EXPECT_EQ(sink.Count(), 0u);
  ScriptedResolver::ReleaseAll();
  // The connect starts (and the time-out with it) on the network thread.
  ASSERT_TRUE(testkit::wait_until([&] { return capture.contains("CCmConnectorTcpT::Connect_i, addr="); }));
  OnNet([] { return CM_OK; });
  Advance(999);
  EXPECT_EQ(sink.Count(), 0u);
  Advance(1);
  ASSERT_TRUE(sink.WaitCount(1));
  EXPECT_EQ(sink.At(0).reason, CM_ERROR_NETWORK_CONNECT_TIMEOUT);
  EXPECT_EQ(sink.At(0).transport, nullptr);
  // The look-up's five seconds plus the second of the time-out.
  EXPECT_EQ(sink.At(0).atMs, 6000);
  Advance(10000);
  EXPECT_EQ(sink.Count(), 1u);
}

TEST_F(ConnectorWrapperTest, DeferredFailureReportDoesNotCancelTheTimeOut) {
  // The IPv6 attempt fails at once (a local address of the other family),
  // the IPv4 one never answers: the time-out still ends the connection.
  cmtest::SilentPeer silent;
  ASSERT_TRUE(silent.full);
  const std::string host = cmtest::UniqueHost("mixed");
  ScriptedResolver::Set(host, {{"127.0.0.1"}, {"::1"}, 0, 0, false, false});
  SetNetPriority(1);  // IPv4 first: its connect arms the time-out
  DriveClock();
  Capture capture;
  CCmConnectorWrapper* d = Make(1);
  CCmTimeValue timeout(1, 0);
  CCmInetAddr local = cmtest::Numeric("127.0.0.1", 0);
  Connect(d, cmtest::Named(host, silent.port), &timeout, &local);
  ASSERT_TRUE(testkit::wait_until([&] { return capture.contains("CCmConnectorTcpT::Connect_i, addr="); }));
  OnNet([] { return CM_OK; });
  // The IPv6 attempt starts and fails; its report waits for the other.
  Advance(200);
  ASSERT_TRUE(testkit::wait_until([&] { return capture.contains("CCmConnectorWrapper::do_connect, connect failed"); }));
  OnNet([] { return CM_OK; });
  OnNet([] { return CM_OK; });
  EXPECT_EQ(sink.Count(), 0u);
  Advance(799);
  EXPECT_EQ(sink.Count(), 0u);
  Advance(1);
  ASSERT_TRUE(sink.WaitCount(1));
  EXPECT_EQ(sink.At(0).reason, CM_ERROR_NETWORK_CONNECT_TIMEOUT);
  EXPECT_EQ(sink.At(0).atMs, 1000);
}

TEST_F(ConnectorWrapperTest, CancelConnectMidRaceReportsNothing) {
  cmtest::SilentPeer silent;
  const std::string host = cmtest::UniqueHost("cancel");
  ScriptedResolver::Set(host, {{"127.0.0.1"}, {"::1"}, 0, 0, false, false, false, true});
  DriveClock();
  Capture capture;
  CCmConnectorWrapper* d = Make(1);
  CCmTimeValue timeout(0, 500000);
  // IPv6 first: its look-up is held; IPv4 starts at 200 ms and connects to
  // a peer that never answers.
  Connect(d, cmtest::Named(host, silent.port), &timeout);
  SteadyTime at;
  ASSERT_TRUE(testkit::wait_until([&] { return ScriptedResolver::AskedAt(host, AF_INET6, at); }));
  Advance(200);
  ASSERT_TRUE(testkit::wait_until([&] { return capture.contains("CCmConnectorTcpT::Connect_i, addr="); }));
  OnNet([&] {
    d->CancelConnect(0);
    return CM_OK;
  });
  // The IPv6 answer comes late, and the time-out's moment passes.
  ScriptedResolver::ReleaseAll();
  ASSERT_TRUE(testkit::wait_until([&] {
    for (const std::string& text : capture.texts()) {
      if (text.find("CCmDns6Manager::Resolved_l") != std::string::npos &&
          text.find(" hostname=" + host + " ") != std::string::npos) {
        return true;
      }
    }
    return false;
  }));
  Advance(1000);
  EXPECT_EQ(sink.Count(), 0u);
}

TEST_F(ConnectorWrapperTest, UserDataIsSentFirstOrTheConnectionFails) {
  cmtest::DualListen peers(true, false);
  CCmConnectorWrapper* d = Make(0x101);
  CCmInetAddr peer = cmtest::Numeric("127.0.0.1", peers.port);
  peer.SetUserData("hello peer");
  Connect(d, peer);
  ASSERT_TRUE(sink.WaitCount(1));
  EXPECT_EQ(sink.At(0).reason, CM_OK);
  const int c = peers.Accept(peers.fd4, 10000);
  ASSERT_GE(c, 0);
  EXPECT_EQ(cmtest::ReadPeer(c, 10, 10000), "hello peer");

  CCmConnectorWrapper* d2 = Make(0x101);
  Connect(d2, cmtest::Numeric("127.0.0.1", peers.port));
  ASSERT_TRUE(sink.WaitCount(2));
  EXPECT_EQ(sink.At(1).reason, CM_ERROR_NETWORK_NO_USERDATA);
  EXPECT_EQ(sink.At(1).transport, nullptr);
}

// The proxy road's plain TCP type goes to the peer as given (no race, no
// look-up of its own) and sends the user data first.
TEST_F(ConnectorWrapperTest, ProxyRoadOnPlainTcpSendsTheUserDataFirst) {
  cmtest::DualListen peers(true, false);
  CCmConnectorWrapper* d = Make(0x8100);
  CCmInetAddr peer = cmtest::Numeric("127.0.0.1", peers.port);
  peer.SetUserData("first bytes");
  Connect(d, peer);
  ASSERT_TRUE(sink.WaitCount(1));
  EXPECT_EQ(sink.At(0).reason, CM_OK);
  const int c = peers.Accept(peers.fd4, 10000);
  ASSERT_GE(c, 0);
  EXPECT_EQ(cmtest::ReadPeer(c, 11, 10000), "first bytes");
}

// Without the proxy connector (no HTTP layer, or no proxy manager) nothing
// can start: the sink hears a failure instead of waiting for ever.
TEST_F(ConnectorWrapperTest, ProxyRoadWithoutAProxyConnectorFails) {
  const CmProxyRoadFactory saved = CmGetProxyRoadFactory();
  struct Case {
    CmProxyRoadFactory factory;
    unsigned long type;
  };
  const Case cases[] = {
      {{nullptr, nullptr}, 0x20},
      {{nullptr, nullptr}, 0x8},
      {{nullptr, nullptr}, 0xc},
      // A connector that answers "no proxy manager" (10001).
      {{[](ICmReactor*, ICmProxyLegOwner&, int) -> ACmConnectorInternal* {
          struct NoManager : ACmConnectorInternal {
            int Connect(const CCmInetAddr&, CCmInetAddr*) override { return CM_ERROR_FAILURE; }
            int Close(long) override { return 0; }
          };
          return new NoManager;
        },
        nullptr},
       0x8000},
  };
  const CmResult expected = ipv6_enabled() ? CM_ERROR_NETWORK_NO_PROXY : CM_ERROR_NETWORK_CONNECT_ERROR;
  size_t n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    CmSetProxyRoadFactory(c.factory);
    CCmConnectorWrapper* d = Make(c.type);
    CCmTimeValue timeout(30, 0);
    Connect(d, cmtest::Named("origin.test", 443), &timeout);
    ASSERT_TRUE(sink.WaitCount(++n));
    EXPECT_EQ(sink.At(n - 1).reason, expected);
    EXPECT_EQ(sink.At(n - 1).transport, nullptr);
  }
  CmSetProxyRoadFactory(saved);
}

TEST_F(ConnectorWrapperTest, InitAndAttach) {
  for (unsigned long type : {3ul, 16ul, 0x200ul, 0x10ul, 0x8001ul}) {
    long rv = 0;
    Make(type, &rv);
    EXPECT_EQ(rv, CM_ERROR_INVALID_ARG) << type;
  }
  // The proxy road.
  for (unsigned long type : {8ul, 12ul, 0x20ul, 0x108ul, 0x8000ul, 0x8100ul}) {
    long rv = -1;
    Make(type, &rv);
    EXPECT_EQ(rv, CM_OK) << type;
  }
  CCmConnectorWrapper* d = Make(1);
  EXPECT_EQ(OnNet([&] { return static_cast<CmResult>(d->Init(1)); }), CM_ERROR_ALREADY_INITIALIZED);
  EXPECT_EQ(d->IsConnector(), 1);

  int mine = -1, peer = -1;
  cmtest::LoopbackTcpPair(CM_AF_INET, mine, peer);
  int udp = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  int udpPeer = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(udpPeer, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(udpPeer, reinterpret_cast<sockaddr*>(&a), &len);
  OnNet([&] {
    CCmConnectorWrapper* tcpD = new CCmConnectorWrapper();
    CCmComAutoPtr<CCmConnectorWrapper> holdTcp(tcpD);
    ICmTransport* t = nullptr;
    EXPECT_EQ(tcpD->Attach(1, CmHandleOfFd(mine), CCmInetAddr(), t), CM_OK);
    EXPECT_NE(t, nullptr);
    CCmMessageBlock mb(3, "tcp", CCmMessageBlock::DONT_DELETE, 3);
    EXPECT_EQ(t->SendData(mb), CM_OK);
    t->Disconnect(0);
    t->ReleaseReference();

    CCmConnectorWrapper* udpD = new CCmConnectorWrapper();
    CCmComAutoPtr<CCmConnectorWrapper> holdUdp(udpD);
    ICmTransport* u = nullptr;
    EXPECT_EQ(udpD->Attach(2, CmHandleOfFd(udp), CCmInetAddr("127.0.0.1", ntohs(a.sin_port)), u), CM_OK);
    CCmMessageBlock mb2(3, "udp", CCmMessageBlock::DONT_DELETE, 3);
    EXPECT_EQ(u->SendData(mb2), CM_OK);
    u->Disconnect(0);
    u->ReleaseReference();

    CCmConnectorWrapper* other = new CCmConnectorWrapper();
    CCmComAutoPtr<CCmConnectorWrapper> holdOther(other);
    ICmTransport* o = nullptr;
    EXPECT_EQ(other->Attach(3, CmHandleOfFd(udp), CCmInetAddr(), o), CM_ERROR_INVALID_ARG);
    EXPECT_EQ(d->Attach(1, CmHandleOfFd(udp), CCmInetAddr(), o), CM_ERROR_ALREADY_INITIALIZED);
    return CM_OK;
  });
  EXPECT_EQ(cmtest::ReadPeer(peer, 3, 10000), "tcp");
  char buf[8] = {};
  pollfd p{udpPeer, POLLIN, 0};
  ASSERT_EQ(poll(&p, 1, 10000), 1);
  EXPECT_EQ(recv(udpPeer, buf, sizeof buf, 0), 3);
  EXPECT_STREQ(buf, "udp");
  close(peer);
  close(udpPeer);
}

TEST_F(ConnectorWrapperTest, UdpConnectsOverEitherFamilyOnTheNextTick) {
  for (const char* ip : {"127.0.0.1", "::1"}) {
    SCOPED_TRACE(ip);
    const bool v6 = std::string(ip) == "::1";
    int server = socket(v6 ? AF_INET6 : AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_storage ss{};
    socklen_t len = v6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
    ss.ss_family = v6 ? AF_INET6 : AF_INET;
    if (v6) {
      reinterpret_cast<sockaddr_in6*>(&ss)->sin6_addr = in6addr_loopback;
    } else {
      reinterpret_cast<sockaddr_in*>(&ss)->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    }
    bind(server, reinterpret_cast<sockaddr*>(&ss), len);
    getsockname(server, reinterpret_cast<sockaddr*>(&ss), &len);
    const uint16_t port = ntohs(v6 ? reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port
                                   : reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
    CCmConnectorWrapper* d = Make(2);
    const size_t before = sink.Count();
    Connect(d, cmtest::Numeric(ip, port));
    ASSERT_TRUE(sink.WaitCount(before + 1));
    EXPECT_EQ(sink.At(before).reason, CM_OK);
    EXPECT_EQ(FamilyOf(before), v6 ? 23 : 2);
    OnNet([&] {
      CCmMessageBlock mb(4, "ping", CCmMessageBlock::DONT_DELETE, 4);
      return sink.At(before).transport->SendData(mb);
    });
    char buf[8] = {};
    pollfd p{server, POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, 10000), 1);
    EXPECT_EQ(recv(server, buf, sizeof buf, 0), 4);
    close(server);
  }
}

TEST_F(ConnectorWrapperTest, UdpSuccessOfTheOtherFamilyIsTakenWhenAlone) {
  // Network type 4, but only the IPv6 look-up answers: the IPv6 success is
  // taken once the IPv4 attempt has failed.
  int server = socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  a.sin6_addr = in6addr_loopback;
  bind(server, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(server, reinterpret_cast<sockaddr*>(&a), &len);
  const std::string host = cmtest::UniqueHost("udp6");
  ScriptedResolver::Set(host, {{}, {"::1"}, 500, 0, true, false});
  SetNetPriority(3);
  CCmConnectorWrapper* d = Make(2);
  Connect(d, cmtest::Named(host, ntohs(a.sin6_port)));
  ASSERT_TRUE(sink.WaitCount(1));
  EXPECT_EQ(sink.At(0).reason, CM_OK);
  EXPECT_EQ(FamilyOf(0), 23);
  EXPECT_GE(sink.At(0).atMs, 450);  // not before the IPv4 look-up failed
  close(server);
}

// A fake upper object for the direct connectors alone.
struct Upper {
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
  void Release() {
    for (ICmTransport* t : transports) {
      if (t) t->ReleaseReference();
    }
    transports.clear();
  }
  std::mutex mu;
  std::vector<long> reasons;
  std::vector<ICmTransport*> transports;
};

using TcpConnector = CCmConnectorTcpT<Upper, CCmTransportTcp, CCmSocketTcp>;
using UdpConnector = CCmConnectorUdpT<Upper, CCmTransportUdp, CCmSocketUdp>;

TEST_F(ConnectorWrapperTest, DirectConnectorsEdgeCases) {
  Upper up;
  std::unique_ptr<TcpConnector> tcp;
  std::unique_ptr<UdpConnector> udp;
  cmtest::ClosedPort closed4(AF_INET), closed6(AF_INET6);
  cmtest::DualListen peers;
  OnNet([&] {
    tcp = std::make_unique<TcpConnector>(cmtest::NetReactor(), up);
    udp = std::make_unique<UdpConnector>(cmtest::NetReactor(), up);
    // A closed port: 20001 on either family, later.
    EXPECT_EQ(tcp->Connect(cmtest::Numeric("127.0.0.1", closed4.port)), 0);
    EXPECT_EQ(up.Count(), 0u);
    return CM_OK;
  });
  ASSERT_TRUE(testkit::wait_until([&] { return up.Count() == 1; }));
  EXPECT_EQ(up.reasons[0], CM_ERROR_NETWORK_SOCKET_ERROR);
  OnNet([&] { return tcp->Connect(cmtest::Numeric("::1", closed6.port)) == 0 ? CM_OK : CM_ERROR_FAILURE; });
  ASSERT_TRUE(testkit::wait_until([&] { return up.Count() == 2; }));
  EXPECT_EQ(up.reasons[1], CM_ERROR_NETWORK_SOCKET_ERROR);

  Capture capture;
  OnNet([&] {
    // Success: reported through OnOutput after Connect returned.
    EXPECT_EQ(tcp->Connect(cmtest::Numeric("127.0.0.1", peers.port)), 0);
    EXPECT_EQ(up.Count(), 2u);
    // A transport is held: refused.
    EXPECT_EQ(tcp->Connect(cmtest::Numeric("127.0.0.1", peers.port)), -1);
    return CM_OK;
  });
  EXPECT_TRUE(capture.contains("Assert failed: !m_pTransport"));
  ASSERT_TRUE(testkit::wait_until([&] { return up.Count() == 3; }));
  EXPECT_EQ(up.reasons[2], CM_OK);
  ASSERT_NE(up.transports[2], nullptr);
  OnNet([&] {
    // After the hand-over Close leaves the transport alone.
    tcp->Close(0);
    int alive = 0;
    EXPECT_EQ(up.transports[2]->GetOption(CM_OPT_TRANSPORT_IS_ALIVE, &alive), CM_OK);
    // A local address of the other family fails the open.
    CCmInetAddr local6 = cmtest::Numeric("::1", 0);
    EXPECT_EQ(tcp->Connect(cmtest::Numeric("127.0.0.1", peers.port), &local6), -1);
    tcp->Close(0);
    // UDP: never from within Connect, on the next tick.
    EXPECT_EQ(udp->Connect(cmtest::Numeric("::1", peers.port)), 0);
    EXPECT_EQ(up.Count(), 3u);
    return CM_OK;
  });
  ASSERT_TRUE(testkit::wait_until([&] { return up.Count() == 4; }));
  EXPECT_EQ(up.reasons[3], CM_OK);
  OnNet([&] {
    CCmInetAddr local;
    up.transports[3]->GetOption(CM_OPT_TRANSPORT_LOCAL_ADDR, &local);
    EXPECT_EQ(local.GetType(), CM_AF_INET6);
    up.Release();
    tcp.reset();
    udp.reset();
    return CM_OK;
  });
}

}  // namespace
