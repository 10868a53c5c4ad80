/*
 * Checks how the proxy connector works through a list of proxy candidates: which failures move it
 * to the next one, which end the attempt, and what the driver is told. A scripted manager supplies
 * the candidates and exposes its cursor, the index of the current one, and Driver records the
 * outcome on the network thread. The manager has to be installed before Start and has to outlive
 * the connector. Some failures come straight back from Connect and others arrive later through
 * Driver, so tests look at Start's result or at the recorded reason accordingly. The timer tests
 * swap in a clock they advance by hand.
 */
#include "commkit/http/cm_connector_proxy.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "commkit/core/cm_clock.h"
#include "commkit/core/cm_thread_manager.h"
#include "commkit/core/testing/micros_clock.h"
#include "commkit/http/tests/scripted_proxy_manager.h"
#include "commkit/http/tests/tunnel_recorder.h"
#include "commkit/transport/cm_transport_tcp.h"
#include "commkit/transport/tests/connector_test_support.h"
#include "platform/no_destructor.h"
#include "hostlibs/dvologger/testing/capture.h"
#include "testkit/http_peer/http_peer.h"
#include "testkit/socks_peer/socks_peer.h"
#include "testkit/wait/wait.h"

namespace {
namespace connector_proxy_test {

using cmtest::Named;
using cmtest::Numeric;
using cmtest::OnNet;

using cmtest::ScriptedManager;

class Driver;
using Connector = CCmConnectorProxyT<Driver, CCmTransportTcp, CCmSocketTcp>;

// Stands in for the connector driver (its four-argument indication).
class Driver : public cmtest::TunnelRecorder {
 public:
  int OnConnectIndication(long aReason, CCmTransportTcp* aTransport, ACmConnectorInternal*, int) {
    std::lock_guard<std::mutex> lock(mu);
    reasons.push_back(aReason);
    if (aTransport) {
      transport = aTransport;
      aTransport->OpenWithSink(this);
    }
    return 0;
  }
  // Holds its own reference, which TearDown drops on the network thread.
  CCmComAutoPtr<CCmTransportTcp> transport;
  std::unique_ptr<Connector> connector;
};

sockspeer::Step A(size_t n, std::string reply) { return sockspeer::Answer(n, std::move(reply)); }
sockspeer::Script S(std::vector<sockspeer::Step> steps) {
  sockspeer::Script script;
  script.steps = std::move(steps);
  return script;
}
// Appends number by number, so zero bytes stay in the string where a C string literal would end at
// the first one.
std::string Bytes(std::initializer_list<int> list) {
  std::string out;
  for (int b : list) out += static_cast<char>(b);
  return out;
}
// A ten-byte SOCKS 5 success reply: four header bytes, four of IPv4 address and two of port.
const std::string kSocks5Ok = Bytes({5, 0, 0, 1, 127, 0, 0, 1, 0x1F, 0x90});

httppeer::Reply Tunnel() {
  httppeer::Reply reply;
  reply.bytes = "HTTP/1.1 200 Connection established\r\n\r\n";
  reply.echo = true;
  return reply;
}

class ProxyConnectorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    signal(SIGPIPE, SIG_IGN);
    ASSERT_NE(CCmThreadManager::Instance(), nullptr);
    CmSetHttpProxyProgress(&manager);
  }
  // Ends the transport and the connector while the manager is still installed, then lets queued
  // events run before taking it out. The driver's recorded reasons are kept, so a test that calls
  // this midway still sees its earlier outcome.
  void TearDown() override {
    OnNet([this] {
      if (driver.transport.Get()) driver.transport->Disconnect(0);
      driver.transport = nullptr;
      driver.connector.reset();
      return CM_OK;
    });
    for (int i = 0; i < 3; ++i) OnNet([] { return CM_OK; });
    CmSetHttpProxyProgress(nullptr);
  }
  // A result of 0 means the attempt is under way and Driver will hear its end. Other values are
  // failures known at once: 10001 without a manager, 20021 when no candidate is left. Starting
  // again replaces the connector of the previous attempt.
  int Start(const CCmInetAddr& aDest) {
    int rv = -2;
    OnNet([&] {
      driver.connector = std::make_unique<Connector>(cmtest::NetReactor(), driver, 1);
      rv = driver.connector->Connect(aDest, nullptr);
      return CM_OK;
    });
    return rv;
  }
  bool WaitOutcome() {
    return testkit::wait_until([&] { return driver.Count() > 0; });
  }
  bool RoundTrip(const std::string& text) {
    OnNet([&] {
      CCmMessageBlock block(text.size(), text.data(), CCmMessageBlock::DONT_DELETE, text.size());
      return driver.transport->SendData(block, nullptr);
    });
    return testkit::wait_until([&] { return driver.Data().find(text) != std::string::npos; });
  }
  void Settle() {
    for (int i = 0; i < 3; ++i) OnNet([] { return CM_OK; });
  }

  // Declared before the driver and so destroyed after it, together with the connector the driver
  // owns.
  ScriptedManager manager;
  Driver driver;
};

TEST_F(ProxyConnectorTest, ARefusedProxyThenTheNext) {
  cmtest::ClosedPort refused(AF_INET);
  sockspeer::SocksPeer socks;
  socks.Push(S({A(3, Bytes({5, 0})), A(10, kSocks5Ok)}));
  manager.Add("127.0.0.1", refused.port, CCmHttpProxyInfo::PROXY_HTTP);
  manager.Add("127.0.0.1", socks.Port(), CCmHttpProxyInfo::PROXY_SOCKS5);
  ASSERT_EQ(Start(Named("origin.test", 5222)), 0);
  ASSERT_TRUE(WaitOutcome());
  ASSERT_EQ(*driver.Reason(), 0);
  EXPECT_EQ(manager.Cursor(), 1u);
  EXPECT_TRUE(RoundTrip("through the second proxy"));
  // Lets a late report arrive, so that the count shows the first proxy's refusal was never passed
  // to the driver.
  Settle();
  EXPECT_EQ(driver.Count(), 1u);
}

TEST_F(ProxyConnectorTest, AllRefusedRewindsAndGives20021) {
  cmtest::ClosedPort a(AF_INET), b(AF_INET);
  manager.Add("127.0.0.1", a.port, CCmHttpProxyInfo::PROXY_HTTP);
  manager.Add("127.0.0.1", b.port, CCmHttpProxyInfo::PROXY_SOCKS5);
  ASSERT_EQ(Start(Named("origin.test", 443)), 0);
  ASSERT_TRUE(WaitOutcome());
  EXPECT_EQ(*driver.Reason(), 20021);
  // The cursor passes both candidates and is then set back to 0 a single time, so a later attempt
  // starts from the head of the list.
  EXPECT_EQ(manager.rewinds, 1);
  EXPECT_EQ(manager.Cursor(), 0u);
  Settle();
  EXPECT_EQ(driver.Count(), 1u);
}

TEST_F(ProxyConnectorTest, ServerErrorAndAuthenticationEndWithoutAnotherProxy) {
  httppeer::HttpPeer first;
  first.Push("HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n");
  sockspeer::SocksPeer second;
  manager.Add("127.0.0.1", first.Port(), CCmHttpProxyInfo::PROXY_HTTP);
  manager.Add("127.0.0.1", second.Port(), CCmHttpProxyInfo::PROXY_SOCKS5);
  ASSERT_EQ(Start(Named("origin.test", 443)), 0);
  ASSERT_TRUE(WaitOutcome());
  EXPECT_EQ(*driver.Reason(), 20008);
  Settle();
  // The 502 shows a proxy that was reached, so unlike a refused connection it ends the attempt:
  // the second candidate is not contacted and the cursor stays at 0.
  EXPECT_EQ(second.Connections(), 0);
  EXPECT_EQ(manager.Cursor(), 0u);
}

TEST_F(ProxyConnectorTest, DirectCandidateGivesANewTransportOnTheSocket) {
  sockspeer::SocksPeer origin;
  origin.Push(S({}));
  // The type decides here; the connection goes to the destination itself, not to the host and port
  // of this entry.
  manager.Add("DIRECT", 0, CCmHttpProxyInfo::PROXY_DIRECT);
  ASSERT_EQ(Start(Numeric("127.0.0.1", origin.Port())), 0);
  ASSERT_TRUE(WaitOutcome());
  ASSERT_EQ(*driver.Reason(), 0);
  EXPECT_TRUE(RoundTrip("direct"));
}

TEST_F(ProxyConnectorTest, ImmediateStageFailureMovesPastTheCandidate) {
  // A destination name the URL refuses: the CONNECT stage cannot start.
  const CCmInetAddr bad = Named("bad\r\nname.test", 443);
  sockspeer::SocksPeer socks;
  // A SOCKS 5 request by name has four header bytes, a length byte and two port bytes around the
  // name, which makes 7. The name has 14 characters, counting the carriage return and line feed.
  socks.Push(S({A(3, Bytes({5, 0})), A(7 + 14, kSocks5Ok)}));
  manager.Add("127.0.0.1", 1, CCmHttpProxyInfo::PROXY_HTTP);
  manager.Add("127.0.0.1", socks.Port(), CCmHttpProxyInfo::PROXY_SOCKS5);
  // Returns 0 although the first candidate fails inside the call, because the second is already
  // being tried.
  ASSERT_EQ(Start(bad), 0);
  ASSERT_TRUE(WaitOutcome());
  EXPECT_EQ(*driver.Reason(), 0);
  EXPECT_EQ(manager.Cursor(), 1u);
  TearDown();
  SetUp();
  // With that candidate alone the list is used up at once: 20021, no loop.
  ScriptedManager alone;
  alone.Add("127.0.0.1", 1, CCmHttpProxyInfo::PROXY_HTTP);
  CmSetHttpProxyProgress(&alone);
  // With nothing left to try, the failure is the return value of Connect. The driver still holds
  // the reason from the first half, so its count would prove nothing here.
  EXPECT_EQ(Start(bad), 20021);
  EXPECT_EQ(alone.rewinds, 1);
  // The connector must be gone before the local manager it was started with leaves scope.
  OnNet([this] {
    driver.connector.reset();
    return CM_OK;
  });
  CmSetHttpProxyProgress(&manager);
}

TEST_F(ProxyConnectorTest, PendingDetectionResumesOnTheNotice) {
  sockspeer::SocksPeer socks;
  // Three bytes make a SOCKS 5 greeting with one method, and ten a request by IPv4 address: four
  // header bytes, four of address and two of port.
  socks.Push(S({A(3, Bytes({5, 0})), A(10, kSocks5Ok)}));
  manager.pending = true;
  manager.Add("127.0.0.1", socks.Port(), CCmHttpProxyInfo::PROXY_SOCKS5);
  ASSERT_EQ(Start(Numeric("192.0.2.10", 443)), 0);
  Settle();
  EXPECT_EQ(socks.Connections(), 0);
  OnNet([&] {
    // Cleared before the notice, since the connector asks for its proxy again while being notified
    // and would otherwise be told to wait once more.
    manager.pending = false;
    ICmObserver* observer = manager.observer;
    manager.observer = nullptr;  // one-shot
    // Null data carries no status, which tells the connector to carry on.
    if (observer) observer->OnObserve("HttpProxyManager", nullptr);
    return CM_OK;
  });
  ASSERT_TRUE(WaitOutcome());
  EXPECT_EQ(*driver.Reason(), 0);
  EXPECT_EQ(socks.Connections(), 1);
}

TEST_F(ProxyConnectorTest, AuthenticationStatusInTheNoticeEndsTheAttempt) {
  sockspeer::SocksPeer socks;
  manager.pending = true;
  manager.Add("127.0.0.1", socks.Port(), CCmHttpProxyInfo::PROXY_SOCKS5);
  ASSERT_EQ(Start(Numeric("192.0.2.10", 443)), 0);
  OnNet([&] {
    // A status in the notice becomes the driver's reason as it stands. Detection is still pending,
    // so the attempt ends without a proxy being contacted.
    int status = 20020;
    ICmObserver* observer = manager.observer;
    manager.observer = nullptr;
    if (observer) observer->OnObserve("HttpProxyManager", &status);
    return CM_OK;
  });
  ASSERT_TRUE(WaitOutcome());
  EXPECT_EQ(*driver.Reason(), 20020);
  Settle();
  EXPECT_EQ(socks.Connections(), 0);
}

// The 8-second stage timer on the clock seam.
class ProxyTimerTest : public ProxyConnectorTest {
 protected:
  // Moves the clock on by a second at a time, letting the reactor run the
  // timers due at each.
  void AdvanceSeconds(int seconds) {
    for (int i = 0; i < seconds; ++i) {
      now_us += 1000000;
      OnNet([] { return CM_OK; });
    }
    Settle();
  }
  void SetUp() override {
    // The clock is swapped before a test calls Start, so the stage timer is armed and expires on
    // the same clock.
    ProxyConnectorTest::SetUp();
    CmSetClockForTesting(Source());
  }
  void TearDown() override {
    // The connector is ended first, so its timer is gone by the time the real clock returns.
    ProxyConnectorTest::TearDown();
    CmSetClockForTesting(nullptr);
  }
  // A source that is never rewritten: a library thread may still read it
  // just after the test has put the real clock back.
  static int64_t Mono() { return now_us.load(); }
  // A fixed distance ahead of the monotonic time, so both move together when a test advances the
  // clock.
  static int64_t Wall() { return now_us.load() + 1600000000000000LL; }
  // In microseconds, and atomic because the network thread reads it while the test advances it. It
  // is shared by the timer tests and never set back, so time only moves forward from one test to
  // the next.
  static inline std::atomic<int64_t> now_us{1000000000};
  static const platform::Clock* Source() {
    static const parlune::NoDestructor<cmtest::MicrosClock> clock(&Mono, &Wall);
    return clock.get();
  }
};

TEST_F(ProxyTimerTest, ASilentProxyIsLeftForTheNextAfterEightSeconds) {
  cmtest::SilentPeer silent;
  ASSERT_TRUE(silent.full);
  httppeer::HttpPeer next;
  next.Push(Tunnel());
  manager.Add("127.0.0.1", silent.port, CCmHttpProxyInfo::PROXY_HTTP);
  manager.Add("127.0.0.1", next.Port(), CCmHttpProxyInfo::PROXY_HTTP);
  ASSERT_EQ(Start(Named("origin.test", 443)), 0);
  // One second short of the limit: the attempt must still be with the first proxy.
  AdvanceSeconds(7);
  EXPECT_EQ(driver.Count(), 0u);
  EXPECT_EQ(manager.Cursor(), 0u);
  // At eight seconds the next proxy is tried, and it answers.
  AdvanceSeconds(1);
  ASSERT_TRUE(testkit::wait_until([&] { return driver.Count() > 0; }));
  EXPECT_EQ(*driver.Reason(), 0);
  EXPECT_EQ(manager.Cursor(), 1u);
}

TEST_F(ProxyTimerTest, ADialogKeepsTheAttemptAndTheTimerIsArmedAgain) {
  cmtest::SilentPeer silent;
  ASSERT_TRUE(silent.full);
  httppeer::HttpPeer next;
  next.Push(Tunnel());
  manager.Add("127.0.0.1", silent.port, CCmHttpProxyInfo::PROXY_HTTP);
  manager.Add("127.0.0.1", next.Port(), CCmHttpProxyInfo::PROXY_HTTP);
  manager.dialog = 1;
  ASSERT_EQ(Start(Named("origin.test", 443)), 0);
  // With an eight-second period the timer expires at 8, 16 and 24 seconds, and each time the
  // dialog has it armed again instead of moving on.
  AdvanceSeconds(30);  // several expiries while the dialog is up
  EXPECT_EQ(driver.Count(), 0u);
  EXPECT_EQ(manager.Cursor(), 0u);
  manager.dialog = 0;
  // The next expiry tries the next proxy, which answers.
  ASSERT_TRUE(testkit::wait_until([&] {
    // Steps by single seconds until the cursor moves, so the test need not know how much of the
    // running period is left.
    AdvanceSeconds(1);
    return manager.Cursor() == 1u;
  }));
  ASSERT_TRUE(testkit::wait_until([&] { return driver.Count() > 0; }));
  EXPECT_EQ(*driver.Reason(), 0);
  EXPECT_EQ(manager.Cursor(), 1u);
}

TEST_F(ProxyTimerTest, ProgressBeyondConnectingKeepsTheAttempt) {
  // The proxy accepted and got the request, but never answers: progress 2.
  httppeer::HttpPeer mute;
  manager.Add("127.0.0.1", mute.Port(), CCmHttpProxyInfo::PROXY_HTTP);
  ASSERT_EQ(Start(Named("origin.test", 443)), 0);
  // The clock must not move before the request has arrived: an expiry while the stage is still
  // connecting would give the proxy up.
  ASSERT_TRUE(testkit::wait_until([&] { return !mute.Received(0).empty(); }));
  AdvanceSeconds(30);
  EXPECT_EQ(driver.Count(), 0u);
  EXPECT_EQ(manager.Cursor(), 0u);
}

TEST_F(ProxyConnectorTest, CloseWithTheTimeOutMovesTheCursor) {
  cmtest::SilentPeer silent;
  ASSERT_TRUE(silent.full);
  manager.Add("127.0.0.1", silent.port, CCmHttpProxyInfo::PROXY_HTTP);
  // Never contacted; it gives the cursor a place to move to.
  manager.Add("127.0.0.1", 2, CCmHttpProxyInfo::PROXY_HTTP);
  ASSERT_EQ(Start(Named("origin.test", 443)), 0);
  // An ordinary close says nothing against the proxy, so the cursor stays. The close with 20006
  // below counts as a time-out and moves it from 0 to 1. Neither is reported to the driver, which
  // asked for it.
  OnNet([&] { return driver.connector->Close(0); });
  EXPECT_EQ(manager.Cursor(), 0u);
  ASSERT_EQ(Start(Named("origin.test", 443)), 0);
  OnNet([&] { return driver.connector->Close(20006); });
  EXPECT_EQ(manager.Cursor(), 1u);
  Settle();
  EXPECT_EQ(driver.Count(), 0u);
}

TEST_F(ProxyConnectorTest, NoManagerAndNoProxy) {
  CmSetHttpProxyProgress(nullptr);
  dvologger::testing::Capture capture;
  EXPECT_EQ(Start(Named("origin.test", 443)), 10001);
  EXPECT_TRUE(capture.contains("Assert failed: m_pHttpProxyManager"));
  CmSetHttpProxyProgress(&manager);
  // The manager is installed again but its list is empty, so the failure is 20021 and no longer
  // the 10001 of a missing manager.
  EXPECT_EQ(Start(Named("origin.test", 443)), 20021);
  EXPECT_TRUE(capture.contains("GetProxyInfo() none"));
}

}  // namespace connector_proxy_test
}  // namespace
