/*
 * Drives a SOCKS connector stage over loopback, first against scripted peers and finally against a
 * real microsocks process, and checks the bytes it sends, the reason it reports, its traces and
 * the data it tunnels. A test queues a script per expected connection and then starts the stage on
 * the network thread. Connect returning 0 only means that the attempt began: the outcome comes
 * later through the owner's OnConnectIndication, so tests wait for it before they look at the
 * reason or the transport. The owner's records are shared by both threads under its mutex. Stages
 * and transports are released on the network thread, the transport first.
 */
#include "commkit/http/cm_connector_socks_proxy.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <system_error>
#include <vector>

#include "commkit/core/cm_thread_manager.h"
#include "commkit/http/tests/tunnel_recorder.h"
#include "commkit/transport/cm_transport_tcp.h"
#include "commkit/transport/tests/connector_test_support.h"
#include "hostlibs/dvologger/testing/capture.h"
#include "platform/process.h"
#include "testkit/socks_peer/socks_peer.h"
#include "testkit/wait/wait.h"

namespace {
namespace connector_socks_proxy_test {

using cmtest::Named;
using cmtest::Numeric;
using cmtest::OnNet;

// Declared ahead because Stage takes Owner as a template argument while Owner holds a Stage.
class Owner;
using Stage = CCmConnectorSocksProxyT<Owner, CCmTransportTcp, CCmSocketTcp>;

// One step of a script: after n request bytes the peer sends reply, split at the offsets in cuts.
// The counts follow from the messages: 3 for the greeting, 12 for the SOCKS 4 request, 10 for a
// SOCKS 5 request with an IPv4 address.
sockspeer::Step A(size_t n, std::string reply, std::vector<size_t> cuts = {}) {
  return sockspeer::Answer(n, std::move(reply), std::move(cuts));
}
// Like A, but the peer closes after the reply, so a reply that is too short ends in a close
// instead of an endless wait.
sockspeer::Step C(size_t n, std::string reply) { return sockspeer::AnswerThenClose(n, std::move(reply)); }
// With echo on, the peer sends back what follows the steps, which RoundTrip depends on. Scripts
// that end in a refusal turn it off, and an empty list of steps makes a plain echo server.
sockspeer::Script S(std::vector<sockspeer::Step> steps, bool echo = true) {
  sockspeer::Script script;
  script.steps = std::move(steps);
  script.echo = echo;
  return script;
}

// Appends value by value, so zero bytes are kept. A string literal would be cut at its first zero
// when converted.
std::string Bytes(std::initializer_list<int> list) {
  std::string out;
  for (int b : list) out += static_cast<char>(b);
  return out;
}

// Stands in for the proxy connector: takes the stage's outcome on the
// network thread, then carries data through the tunnel.
class Owner : public cmtest::TunnelRecorder {
 public:
  // The reason and the transport are stored under one lock, so a reader holding mu never sees a
  // success whose transport is still missing. A null transport means failure, and then only the
  // reason is recorded.
  int OnConnectIndication(long aReason, CCmTransportTcp* aTransport, ACmConnectorInternal* aStage) {
    std::lock_guard<std::mutex> lock(mu);
    reasons.push_back(aReason);
    sameStage = sameStage && aStage == stage.get();
    if (aTransport) {
      transport = aTransport;
      // Fetched before this object becomes the transport's sink, so that afterReply followed by
      // data is the order in which the bytes arrived.
      afterReply = stage->TakeDataAfterReply();
      aTransport->OpenWithSink(this);
    }
    return 0;
  }

  // Starts true and is only ever and-ed, so a single indication from a foreign stage leaves it
  // false for good.
  bool sameStage = true;
  CCmComAutoPtr<CCmTransportTcp> transport;
  // Bytes the stage had already read past the end of the proxy's reply. Bytes that arrive later go
  // to data.
  CCmString afterReply;
  std::unique_ptr<Stage> stage;
};

class SocksStageTest : public ::testing::Test {
 protected:
  // A failed ASSERT here keeps the test body from running without the thread manager.
  void SetUp() override { ASSERT_NE(CCmThreadManager::Instance(), nullptr); }
  // Leaves the owner without stage or transport, so its destructor, which runs on the test thread,
  // has neither left to release. The transport is null after a failed attempt, hence the check.
  void TearDown() override {
    OnNet([this] {
      if (owner.transport.Get()) owner.transport->Disconnect(0);
      owner.transport = nullptr;
      owner.stage.reset();
      return CM_OK;
    });
  }

  // Starts the stage for the destination through a candidate at port.
  int Start(const CCmInetAddr& aDest, uint16_t aPort, CCmHttpProxyInfo::PROXY_TYPE aType,
            const char* aProxyHost = "127.0.0.1") {
    // Connect's result travels in rv, apart from the CM_OK given to OnNet. The -2 would show that
    // the lambda never ran, since tests expect 0 here and Connect without a candidate gives -1.
    int rv = -2;
    OnNet([&] {
      CCmComAutoPtr<CCmHttpProxyInfo> info(new CCmHttpProxyInfo());
      info->Init(aProxyHost, aPort, aType);
      // A stage left from an earlier attempt is destroyed by this assignment, on the network
      // thread. The proxy info has to be set before Connect, which otherwise fails.
      owner.stage = std::make_unique<Stage>(cmtest::NetReactor(), owner);
      owner.stage->SetProxyInfo(info.Get());
      rv = owner.stage->Connect(aDest, nullptr);
      return CM_OK;
    });
    return rv;
  }
  // Ends the current stage and its tunnel, for another attempt in the test.
  void TearDownStage() {
    OnNet([this] {
      if (owner.transport.Get()) owner.transport->Disconnect(0);
      owner.transport = nullptr;
      owner.stage.reset();
      return CM_OK;
    });
    // Cleared only once the old stage is gone. With the reasons emptied, Count() is 0 again and
    // the next WaitOutcome cannot be satisfied by the previous attempt.
    std::lock_guard<std::mutex> lock(owner.mu);
    owner.reasons.clear();
    owner.data.clear();
    owner.afterReply.clear();
  }
  // False when the wait runs out. Callers use ASSERT on it because they dereference owner.Reason()
  // next.
  bool WaitOutcome() {
    return testkit::wait_until([&] { return owner.Count() > 0; });
  }
  // Sends text through the tunnel and waits for the echo.
  bool RoundTrip(const std::string& text) {
    OnNet([&] {
      // The block lies over text's own buffer and must not free it. The wait below keeps text
      // alive until the echo is back.
      CCmMessageBlock block(text.size(), text.data(), CCmMessageBlock::DONT_DELETE, text.size());
      return owner.transport->SendData(block, nullptr);
    });
    // Searches instead of comparing, since data accumulates and an echo may come in pieces.
    // Repeating a text in the same tunnel would match the earlier echo.
    return testkit::wait_until([&] { return owner.Data().find(text) != std::string::npos; });
  }

  Owner owner;
  sockspeer::SocksPeer peer;
};

// Version 4, command connect, port 443 as 0x01 0xBB (1 * 256 + 187), the address, then the user id
// ended by a zero: 1 + 1 + 2 + 4 + 4 = 12 bytes.
const std::string kSocks4Request = Bytes({4, 1, 0x01, 0xBB, 192, 0, 2, 10, 'k', 'v', 'o', 0});
// Version 5 offering one method, 0, which is no authentication.
const std::string kGreeting = Bytes({5, 1, 0});
const std::string kSocks5Ok = Bytes({5, 0, 0, 1, 127, 0, 0, 1, 0x1F, 0x90});

TEST_F(SocksStageTest, Socks4RequestBytesThenTunnelBothWays) {
  // 0x5A is the SOCKS 4 code for a granted request.
  peer.Push(S({A(12, Bytes({0, 0x5A, 0, 0, 0, 0, 0, 0}))}));
  ASSERT_EQ(Start(Numeric("192.0.2.10", 443), peer.Port(), CCmHttpProxyInfo::PROXY_SOCKS4), 0);
  ASSERT_TRUE(WaitOutcome());
  EXPECT_EQ(*owner.Reason(), 0);
  EXPECT_TRUE(owner.sameStage);
  EXPECT_EQ(peer.Received(0), kSocks4Request);
  EXPECT_TRUE(RoundTrip("ping through socks4"));
  EXPECT_EQ(owner.stage->GetState(), Stage::STATE_ESTABLISHED);
}

// Replies cut at every offset are gathered; bytes behind the reply go to the
// owner first.
struct SplitCase {
  bool socks5;
  // Offset in the final reply at which the peer splits its sending. 8 for SOCKS 4 and 10 for SOCKS
  // 5 fall exactly between the reply and the early data.
  size_t cut;
};
// gtest finds this through the argument's namespace, so it has to stay beside SplitCase.
void PrintTo(const SplitCase& c, std::ostream* os) { *os << (c.socks5 ? "socks5@" : "socks4@") << c.cut; }

class SocksSplitTest : public SocksStageTest, public ::testing::WithParamInterface<SplitCase> {};

TEST_P(SocksSplitTest, ReplyCutAtOffsetIsGathered) {
  const SplitCase& c = GetParam();
  if (c.socks5) {
    // The method answer has two bytes and can only be split at 1, so every listed case cuts it
    // there. With cut 6, the second reply is split after its sixth byte as well.
    peer.Push(S({A(3, Bytes({5, 0}), {c.cut < 2 ? c.cut : 1}), A(10, kSocks5Ok + "EARLY", {c.cut})}));
  } else {
    // The six bytes after 0x5A are deliberately not zero: the stage must accept the reply whatever
    // they hold.
    peer.Push(S({A(12, Bytes({0, 0x5A, 1, 2, 3, 4, 5, 6}) + "EARLY", {c.cut})}));
  }
  ASSERT_EQ(Start(Numeric("192.0.2.10", 443), peer.Port(),
                  c.socks5 ? CCmHttpProxyInfo::PROXY_SOCKS5 : CCmHttpProxyInfo::PROXY_SOCKS4),
            0);
  ASSERT_TRUE(WaitOutcome());
  EXPECT_EQ(*owner.Reason(), 0);
  // A reply gathered from two reads must still give a single indication.
  EXPECT_EQ(owner.Count(), 1u);
  // What arrived behind the reply, in its read or a later one.
  EXPECT_TRUE(testkit::wait_until([&] {
    std::lock_guard<std::mutex> lock(owner.mu);
    return owner.afterReply + owner.data == "EARLY";
  }));
}

// For SOCKS 5, cut 4 stops right after the address type, the byte that decides how long the rest
// of the reply is.
INSTANTIATE_TEST_SUITE_P(Offsets, SocksSplitTest,
                         ::testing::Values(SplitCase{false, 1}, SplitCase{false, 2}, SplitCase{false, 3},
                                           SplitCase{false, 5}, SplitCase{false, 7}, SplitCase{false, 8},
                                           SplitCase{true, 1}, SplitCase{true, 2}, SplitCase{true, 3},
                                           SplitCase{true, 4}, SplitCase{true, 6}, SplitCase{true, 9},
                                           SplitCase{true, 10}));

TEST_F(SocksStageTest, UnresolvedDestinationGoesSocks5WithTheName) {
  // The request takes 4 bytes, a length byte, the 11 of "origin.test" and 2 for the port, 18 in
  // all. Port 5222 is 0x14 0x66 (20 * 256 + 102). The candidate is SOCKS 4, but there is no IPv4
  // address to put in such a request.
  peer.Push(S({A(3, Bytes({5, 0})), A(7 + 11, kSocks5Ok)}));
  ASSERT_EQ(Start(Named("origin.test", 5222), peer.Port(), CCmHttpProxyInfo::PROXY_SOCKS4), 0);
  ASSERT_TRUE(WaitOutcome());
  EXPECT_EQ(*owner.Reason(), 0);
  EXPECT_EQ(peer.Received(0), kGreeting + Bytes({5, 1, 0, 3, 11}) + "origin.test" + Bytes({0x14, 0x66}));
  EXPECT_TRUE(RoundTrip("by name"));
}

TEST_F(SocksStageTest, Ipv6DestinationUsesSocks5AddressTypeFourEvenForSocks4Candidates) {
  for (auto type : {CCmHttpProxyInfo::PROXY_SOCKS5, CCmHttpProxyInfo::PROXY_SOCKS4}) {
    SCOPED_TRACE(type);
    // A new peer and owner for each type, so connection 0 and the outcome count start afresh.
    sockspeer::SocksPeer p;
    // 22 is 4 leading bytes, 16 of address and 2 of port.
    p.Push(S({A(3, Bytes({5, 0})), A(22, Bytes({5, 0, 0, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 80}))}));
    Owner o;
    OnNet([&] {
      CCmComAutoPtr<CCmHttpProxyInfo> info(new CCmHttpProxyInfo());
      info->Init("127.0.0.1", p.Port(), type);
      o.stage = std::make_unique<Stage>(cmtest::NetReactor(), o, info.Get());
      return o.stage->Connect(Numeric("2001:db8::7", 80), nullptr);
    });
    ASSERT_TRUE(testkit::wait_until([&] { return o.Count() > 0; }));
    EXPECT_EQ(*o.Reason(), 0);
    EXPECT_EQ(p.Received(0), kGreeting + Bytes({5, 1, 0, 4, 0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 7,
                                                0, 80}));
    // The fixture's TearDown knows only its own owner, so this one is released here before it goes
    // out of scope.
    OnNet([&] {
      if (o.transport.Get()) o.transport->Disconnect(0);
      o.transport = nullptr;
      o.stage.reset();
      return CM_OK;
    });
  }
}

TEST_F(SocksStageTest, Socks4AnsweredInSocks5StartsOverWithTheGreeting) {
  // A SOCKS 4 reply begins with 0. The 5 here tells the stage which version the proxy speaks, and
  // it connects again, taking the next script.
  peer.Push(S({A(12, Bytes({5, 0xFF}))}, false));
  peer.Push(S({A(3, Bytes({5, 0})), A(10, kSocks5Ok)}));
  ASSERT_EQ(Start(Numeric("192.0.2.10", 443), peer.Port(), CCmHttpProxyInfo::PROXY_SOCKS4), 0);
  ASSERT_TRUE(WaitOutcome());
  EXPECT_EQ(*owner.Reason(), 0);
  EXPECT_EQ(peer.Received(0), kSocks4Request);
  EXPECT_EQ(peer.Received(1), kGreeting + Bytes({5, 1, 0, 1, 192, 0, 2, 10, 0x01, 0xBB}));
  EXPECT_TRUE(RoundTrip("second connection"));
}

// Answers that fail the stage with 20001, and the trace each leaves.
struct FailCase {
  const char* name;
  CCmHttpProxyInfo::PROXY_TYPE type;
  std::vector<sockspeer::Step> steps;
  // Text that must appear in the log. It tells where the stage gave up: fail1 at the method
  // answer, fail2 at the SOCKS 4 reply, fail3 at the SOCKS 5 reply, Connect when the connection
  // closed first.
  const char* trace;
};
void PrintTo(const FailCase& c, std::ostream* os) { *os << c.name; }

class SocksFailTest : public SocksStageTest, public ::testing::WithParamInterface<FailCase> {};

TEST_P(SocksFailTest, FailsWith20001) {
  const FailCase& c = GetParam();
  // Has to exist before Start, so that the trace of the failure is captured.
  dvologger::testing::Capture capture;
  peer.Push({c.steps, false});
  ASSERT_EQ(Start(Numeric("192.0.2.10", 443), peer.Port(), c.type), 0);
  ASSERT_TRUE(WaitOutcome());
  EXPECT_EQ(*owner.Reason(), 20001);
  EXPECT_EQ(owner.transport.Get(), nullptr);
  EXPECT_TRUE(capture.contains(c.trace)) << c.name;
  EXPECT_TRUE(peer.WaitAllClosed());  // the stage dropped its connection
  // Checked after the connection has closed, so a second indication caused by the close would be
  // counted.
  EXPECT_EQ(owner.Count(), 1u);
}

using P = CCmHttpProxyInfo;
// Incomplete replies are paired with a close, because the stage keeps waiting for the missing
// bytes. Garbage is caught by its first byte: "H" and "g" are not the version expected there.
INSTANTIATE_TEST_SUITE_P(
    Answers, SocksFailTest,
    ::testing::Values(
        FailCase{"Socks4Refused", P::PROXY_SOCKS4, {A(12, Bytes({0, 0x5B, 0, 0, 0, 0, 0, 0}))}, "fail2, len=8"},
        FailCase{"Socks4Garbage", P::PROXY_SOCKS4, {A(12, "HTTP/1.0 400 Bad\r\n\r\n")}, "fail2"},
        FailCase{"Socks4ShortThenClose", P::PROXY_SOCKS4, {C(12, Bytes({0, 0x5A, 0}))}, "Connect"},
        FailCase{"AuthSelected", P::PROXY_SOCKS5, {A(3, Bytes({5, 2}))}, "not support auth now!"},
        FailCase{"NoAcceptableMethod", P::PROXY_SOCKS5, {A(3, Bytes({5, 0xFF}))}, "fail1, len=2"},
        FailCase{"OneByteThenClose", P::PROXY_SOCKS5, {C(3, Bytes({5}))}, "Connect"},
        FailCase{"GreetingGarbage", P::PROXY_SOCKS5, {A(3, "garbage")}, "fail1"},
        FailCase{"Socks5Refused", P::PROXY_SOCKS5, {A(3, Bytes({5, 0})), A(10, Bytes({5, 5, 0, 1, 0, 0, 0, 0, 0, 0}))},
                 "fail3"},
        FailCase{"Socks5UnknownAddressType", P::PROXY_SOCKS5,
                 {A(3, Bytes({5, 0})), A(10, Bytes({5, 0, 0, 9, 0, 0, 0, 0, 0, 0}))}, "fail3"},
        FailCase{"Socks5ShortThenClose", P::PROXY_SOCKS5, {A(3, Bytes({5, 0})), C(10, Bytes({5, 0, 0, 1, 0}))},
                 "Connect"},
        FailCase{"CloseAtOnce", P::PROXY_SOCKS5, {C(0, "")}, "Connect"}));

TEST_F(SocksStageTest, DomainReplyOfSevenPlusNBytes) {
  // The reply's length comes from its own length byte: 7 + 4 = 11 bytes, not the 18 of the
  // request. The X sent behind it therefore belongs to the owner.
  const std::string reply = Bytes({5, 0, 0, 3, 4}) + "a.io" + Bytes({0, 80});
  peer.Push(S({A(3, Bytes({5, 0})), A(7 + 11, reply + "X")}));
  ASSERT_EQ(Start(Named("origin.test", 5222), peer.Port(), CCmHttpProxyInfo::PROXY_SOCKS5), 0);
  ASSERT_TRUE(WaitOutcome());
  EXPECT_EQ(*owner.Reason(), 0);
  EXPECT_TRUE(testkit::wait_until([&] {
    std::lock_guard<std::mutex> lock(owner.mu);
    return owner.afterReply + owner.data == "X";
  }));
}

TEST_F(SocksStageTest, HostNamesOf247And248Bytes) {
  const std::string name247(247, 'h');
  // 7 + 247 = 254 bytes of request, for the longest name the stage accepts.
  peer.Push(S({A(3, Bytes({5, 0})), A(254, kSocks5Ok)}));
  ASSERT_EQ(Start(Named(name247, 80), peer.Port(), CCmHttpProxyInfo::PROXY_SOCKS5), 0);
  ASSERT_TRUE(WaitOutcome());
  EXPECT_EQ(*owner.Reason(), 0);
  EXPECT_EQ(peer.Received(0).size(), 3u + 254u);

  dvologger::testing::Capture capture;
  Owner other;
  sockspeer::SocksPeer p;
  // Only the greeting is scripted, because the name's length is checked after the method answer
  // and no request follows.
  p.Push(S({A(3, Bytes({5, 0}))}, false));
  OnNet([&] {
    CCmComAutoPtr<CCmHttpProxyInfo> info(new CCmHttpProxyInfo());
    info->Init("127.0.0.1", p.Port(), CCmHttpProxyInfo::PROXY_SOCKS5);
    other.stage = std::make_unique<Stage>(cmtest::NetReactor(), other, info.Get());
    return other.stage->Connect(Named(std::string(248, 'h'), 80), nullptr);
  });
  ASSERT_TRUE(testkit::wait_until([&] { return other.Count() > 0; }));
  EXPECT_EQ(*other.Reason(), 20001);
  EXPECT_TRUE(capture.contains("Assert failed: nHostLen < 248"));
  EXPECT_EQ(p.Received(0), kGreeting);
  OnNet([&] {
    other.stage.reset();
    return CM_OK;
  });
}

TEST_F(SocksStageTest, SilentProxyWaitsForTheOwnerAndCloseReportsNothing) {
  sockspeer::Script silent;
  sockspeer::Step step;
  // The peer takes the 3 bytes of the greeting and then says nothing, which leaves the stage in
  // the middle of the handshake.
  step.expect = 3;
  step.silent = true;
  silent.steps.push_back(step);
  peer.Push(silent);
  ASSERT_EQ(Start(Numeric("192.0.2.10", 443), peer.Port(), CCmHttpProxyInfo::PROXY_SOCKS5), 0);
  ASSERT_TRUE(peer.WaitReceived(0, 3));
  // Empty turns through the network thread give a wrongly queued indication the chance to run
  // before the count is read.
  for (int i = 0; i < 3; ++i) OnNet([] { return CM_OK; });
  EXPECT_EQ(owner.Count(), 0u);
  // The owner ends the attempt itself, so it gets no indication, not even with the reason it
  // passed. The stage object stays, and its state can still be read.
  OnNet([&] { return owner.stage->Close(20006); });
  EXPECT_TRUE(peer.WaitAllClosed());
  for (int i = 0; i < 3; ++i) OnNet([] { return CM_OK; });
  EXPECT_EQ(owner.Count(), 0u);
  EXPECT_EQ(owner.stage->GetState(), Stage::STATE_IDLE);
}

TEST_F(SocksStageTest, ConnectWithoutCandidateAndRefusedProxy) {
  dvologger::testing::Capture capture;
  OnNet([&] {
    owner.stage = std::make_unique<Stage>(cmtest::NetReactor(), owner);
    // Without a candidate, Connect fails at once through its return value, and no indication is
    // needed.
    EXPECT_EQ(owner.stage->Connect(Numeric("192.0.2.10", 443), nullptr), -1);
    owner.stage->SetProxyInfo(nullptr);
    return CM_OK;
  });
  EXPECT_TRUE(capture.contains("Assert failed: m_pProxyInfo"));
  EXPECT_TRUE(capture.contains("Assert failed: aProxyInfo"));
  // Nobody listens: the TCP connector's reason is handed up.
  cmtest::ClosedPort closed(AF_INET);
  // Connect still returns 0, since the refusal only arrives later as an indication. Start also
  // replaces the stage made above.
  ASSERT_EQ(Start(Numeric("192.0.2.10", 443), closed.port, CCmHttpProxyInfo::PROXY_SOCKS5), 0);
  ASSERT_TRUE(WaitOutcome());
  EXPECT_NE(*owner.Reason(), 0);
}

// Progress records made under the stage's identity, and withdrawn with it.
class RecordingProgress : public ICmHttpProxyProgress {
 public:
  void UpdateProxyProgress(const CCmString& aHost, PROCESS_STATUS aStatus, void* aHandle) override {
    std::lock_guard<std::mutex> lock(mu);
    events.push_back(aHost + ":" + std::to_string(aStatus));
    handle = aHandle;
  }
  void RemoveProxyAccess(void* aHandle) override {
    std::lock_guard<std::mutex> lock(mu);
    events.push_back(aHandle == handle ? "removed" : "removed-other");
  }
  std::vector<std::string> Events() {
    std::lock_guard<std::mutex> lock(mu);
    return events;
  }
  std::mutex mu;
  std::vector<std::string> events;
  void* handle = nullptr;
};

TEST_F(SocksStageTest, ProgressIsReportedAndWithdrawn) {
  RecordingProgress progress;
  // The registration is global and points at a local object. It is undone only after the stage is
  // destroyed, as the removal is expected by then.
  CmSetHttpProxyProgress(&progress);
  peer.Push(S({A(3, Bytes({5, 0})), A(10, kSocks5Ok)}));
  ASSERT_EQ(Start(Numeric("192.0.2.10", 443), peer.Port(), CCmHttpProxyInfo::PROXY_SOCKS5), 0);
  ASSERT_TRUE(WaitOutcome());
  OnNet([&] {
    owner.stage.reset();
    return CM_OK;
  });
  CmSetHttpProxyProgress(nullptr);
  const std::vector<std::string> events = progress.Events();
  // Three statuses and the removal. The ASSERT also guards the indexing below, and further events
  // may lie in between.
  ASSERT_GE(events.size(), 4u);
  EXPECT_EQ(events[0], "127.0.0.1:1");
  EXPECT_EQ(events[1], "127.0.0.1:2");
  EXPECT_EQ(events[2], "127.0.0.1:4");
  EXPECT_EQ(events.back(), "removed");
}

// microsocks, a real SOCKS 5 server, in front of an echo origin.
class MicrosocksTest : public SocksStageTest {
 protected:
  // Starts microsocks on a free loopback port; false when it cannot be had.
  bool StartMicrosocks(const std::vector<std::string>& extra) {
    {
      cmtest::ClosedPort free(AF_INET);  // a port nobody else has now
      port_ = free.port;
    }
    platform::process::LaunchOptions options;
    options.program = "/usr/bin/microsocks";
    options.argv = {"microsocks", "-i", "127.0.0.1", "-p", std::to_string(port_)};
    options.argv.insert(options.argv.end(), extra.begin(), extra.end());
    options.pipe_stdout = true;
    std::error_code ec;
    child_ = platform::process::Child::launch(options, ec);
    if (!child_) return false;
    // The launch returns before microsocks listens, so connections are tried until one is
    // accepted. Each try uses a new socket, as one whose connect failed cannot be relied on for
    // another.
    return testkit::wait_until([&] {
      uint16_t p = port_;
      const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in sin{};
      sin.sin_family = AF_INET;
      sin.sin_port = htons(p);
      sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      const bool ok = connect(fd, reinterpret_cast<sockaddr*>(&sin), sizeof(sin)) == 0;
      close(fd);
      return ok;
    });
  }
  void TearDown() override {
    // The tunnel is closed while the proxy still runs. Only then is the child killed and waited
    // for, so that no process is left behind.
    SocksStageTest::TearDown();
    if (child_) {
      child_->kill();
      child_->wait(10000);
    }
  }
  uint16_t port_ = 0;
  std::unique_ptr<platform::process::Child> child_;
};

TEST_F(MicrosocksTest, TunnelByAddressAndByName) {
  ASSERT_TRUE(StartMicrosocks({}));
  sockspeer::SocksPeer origin;  // an echo origin
  // One empty script for each of the two connections microsocks makes to the origin.
  origin.Push(S({}));
  origin.Push(S({}));
  ASSERT_EQ(Start(Numeric("127.0.0.1", origin.Port()), port_, CCmHttpProxyInfo::PROXY_SOCKS5), 0);
  ASSERT_TRUE(WaitOutcome());
  ASSERT_EQ(*owner.Reason(), 0);
  EXPECT_TRUE(RoundTrip("through microsocks by address"));
  TearDownStage();
  // The name is passed on as it is, which leaves resolving it to microsocks.
  ASSERT_EQ(Start(Named("localhost", origin.Port()), port_, CCmHttpProxyInfo::PROXY_SOCKS5), 0);
  ASSERT_TRUE(WaitOutcome());
  ASSERT_EQ(*owner.Reason(), 0);
  EXPECT_TRUE(RoundTrip("through microsocks by name"));
}

TEST_F(MicrosocksTest, WithCredentialsTheGreetingIsRefused) {
  ASSERT_TRUE(StartMicrosocks({"-u", "user", "-P", "secret"}));
  dvologger::testing::Capture capture;
  // The destination port does not matter: the greeting offers only no authentication, so
  // microsocks refuses before any request is sent.
  ASSERT_EQ(Start(Numeric("127.0.0.1", 9), port_, CCmHttpProxyInfo::PROXY_SOCKS5), 0);
  ASSERT_TRUE(WaitOutcome());
  EXPECT_EQ(*owner.Reason(), 20001);
  EXPECT_TRUE(capture.contains("fail1"));
}

}  // namespace connector_socks_proxy_test
}  // namespace
