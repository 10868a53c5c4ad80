/*
 * Runs a single CONNECT stage against scripted proxies and a real tinyproxy, and checks the bytes
 * it sends, the reason it hands up and the tunnel that results. Start builds the stage on the
 * network thread, gives it a proxy record and connects. The outcome comes back on the network
 * thread to Owner, which records the reason and opens the transport with itself as sink, while the
 * test thread polls through WaitOutcome and RoundTrip. One Owner serves a whole test, so EndStage
 * has to run between two attempts, or the first reason would pass for the second. Progress
 * managers are installed process-wide and must be taken out before they go out of scope.
 */
#include "commkit/http/cm_connector_http_proxy.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <system_error>
#include <vector>

#include "commkit/core/cm_thread_manager.h"
#include "commkit/http/cm_channel_http_client.h"
#include "commkit/http/cm_http_proxy_manager.h"
#include "commkit/http/testing/registry_root.h"
#include "commkit/http/tests/tunnel_recorder.h"
#include "commkit/transport/cm_transport_tcp.h"
#include "commkit/transport/tests/connector_test_support.h"
#include "hostlibs/dvologger/testing/capture.h"
#include "testkit/http_peer/http_peer.h"
#include "testkit/socks_peer/socks_peer.h"
#include "testkit/tinyproxy/tinyproxy_launcher.h"
#include "testkit/wait/wait.h"

namespace {
namespace connector_http_proxy_test {

using cmtest::Named;
using cmtest::Numeric;
using cmtest::OnNet;

// The stage is a template over its owner and the owner holds a stage, so the name has to exist
// before the alias.
class Owner;
using Stage = CCmConnectorHttpProxyT<Owner, CCmTransportTcp, CCmSocketTcp>;

// Stands in for the proxy connector: takes the stage's outcome on the
// network thread, then carries data through the tunnel.
class Owner : public cmtest::TunnelRecorder {
 public:
  // A failure brings a null transport, so only the reason is recorded. Reason, pointer and sink
  // are set under one lock, because the test thread looks at the records while this runs on the
  // network thread.
  int OnConnectIndication(long aReason, ICmTransport* aTransport, ACmConnectorInternal*) {
    std::lock_guard<std::mutex> lock(mu);
    reasons.push_back(aReason);
    if (aTransport) {
      // The raw pointer holds its own reference, which EndStage gives back after disconnecting.
      aTransport->AddReference();
      transport = aTransport;
      aTransport->OpenWithSink(this);
    }
    return 0;
  }

  // Stays null after a failed attempt; the failure tests check this to show that no tunnel was
  // handed over.
  ICmTransport* transport = nullptr;
  // Created and destroyed inside OnNet, so that the stage lives and dies on the network thread.
  std::unique_ptr<Stage> stage;
};

std::string Agent() { return CCmChannelHttpClient::GetUserAgent(); }

// The whole expected request head. It is compared for equality, so a header added, dropped or
// moved in the stage fails the test. Target "target.test:80" with host "target.test" gives
// "CONNECT target.test:80 HTTP/1.1" followed by "Host: target.test".
std::string ConnectHead(const std::string& target, const std::string& host) {
  return "CONNECT " + target + " HTTP/1.1\r\nHost: " + host + "\r\nAccept: */*\r\nUser-Agent: " + Agent() +
         "\r\nProxy-Connection: keep-alive\r\nContent-Length: 0\r\n\r\n";
}

httppeer::Reply Tunnel() {
  httppeer::Reply reply;
  reply.bytes = "HTTP/1.1 200 Connection established\r\n\r\n";
  // After the 200 head the peer sends back what it receives, which is how RoundTrip gets its own
  // text again.
  reply.echo = true;
  return reply;
}

// Counts the withdrawals of progress records.
class RecordingProgressForClose : public ICmHttpProxyProgress {
 public:
  void UpdateProxyProgress(const CCmString&, PROCESS_STATUS, void*) override {}
  void RemoveProxyAccess(void* aHandle) override {
    // The manager is process-wide, so withdrawals under another handle are left out of the count.
    if (aHandle == stage.load()) ++removed;
  }
  // Atomic because the test thread fills it in after Start while the network thread may already be
  // comparing handles.
  std::atomic<void*> stage{nullptr};
  std::atomic<int> removed{0};
};

// Holds one stage at a time. Whatever touches the stage or its transport goes through OnNet; the
// test thread itself only polls the records.
class HttpProxyStageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Writing to a socket the peer has closed raises SIGPIPE, whose default action would end the
    // test process.
    signal(SIGPIPE, SIG_IGN);
    ASSERT_NE(CCmThreadManager::Instance(), nullptr);
  }
  void TearDown() override { EndStage(); }

  // Lets go of the transport first and the stage second, both on the network thread. A repeated
  // call, as from TearDown after a test that ended its own stage, finds nothing to release and
  // just clears the records again.
  void EndStage() {
    OnNet([this] {
      if (owner.transport) {
        owner.transport->Disconnect(0);
        owner.transport->ReleaseReference();
        owner.transport = nullptr;
      }
      owner.stage.reset();
      return CM_OK;
    });
    // Empty rounds on the network thread let events queued by the teardown run before the records
    // are cleared; a late one would otherwise count towards the next attempt.
    for (int i = 0; i < 3; ++i) OnNet([] { return CM_OK; });
    std::lock_guard<std::mutex> lock(owner.mu);
    owner.reasons.clear();
    owner.data.clear();
  }

  int Start(const CCmInetAddr& aDest, uint16_t aPort, const char* aUser = nullptr, const char* aPassword = nullptr) {
    // Neither the 0 of a started attempt nor the -1 of a refused one, so a value of -2 shows that
    // Connect was never reached.
    int rv = -2;
    OnNet([&] {
      CCmComAutoPtr<CCmHttpProxyInfo> info(new CCmHttpProxyInfo());
      info->Init("127.0.0.1", aPort, CCmHttpProxyInfo::PROXY_HTTP);
      if (aUser) info->SetUserName(aUser);
      if (aPassword) info->SetPasswd(aPassword);
      owner.stage = std::make_unique<Stage>(cmtest::NetReactor(), owner);
      owner.stage->SetProxyInfo(info.Get());
      rv = owner.stage->Connect(aDest, nullptr);
      return CM_OK;
    });
    return rv;
  }
  bool WaitOutcome() {
    return testkit::wait_until([&] { return owner.Count() > 0; });
  }
  bool RoundTrip(const std::string& text) {
    // The block borrows the bytes of text instead of owning them; text belongs to the caller and
    // outlives the wait below.
    OnNet([&] {
      CCmMessageBlock block(text.size(), text.data(), CCmMessageBlock::DONT_DELETE, text.size());
      return owner.transport->SendData(block, nullptr);
    });
    // Searches the data gathered so far, since an echo may arrive in pieces or behind earlier
    // data. Two round trips in one test therefore need different texts.
    return testkit::wait_until([&] { return owner.Data().find(text) != std::string::npos; });
  }

  Owner owner;
};

// The request for each kind of destination, then data both ways.
struct RequestCase {
  const char* name;
  CCmInetAddr dest;
  // Only port 443 gives https, and without a port; other ports give http with the port written
  // out, even 80.
  const char* url;
  // The CONNECT target carries the port in every case.
  const char* target;
  // The Host value leaves the port out for 80 and 443 and keeps it otherwise: "target.test" for
  // 80, "target.test:5222" for 5222.
  const char* host;
};
// GoogleTest finds this overload by argument type and shows the case name in place of a byte dump.
void PrintTo(const RequestCase& c, std::ostream* os) { *os << c.name; }

class HttpProxyRequestTest : public HttpProxyStageTest, public ::testing::WithParamInterface<RequestCase> {};

TEST_P(HttpProxyRequestTest, RequestBytesThenTunnel) {
  const RequestCase& c = GetParam();
  EXPECT_EQ(Stage::UrlText(c.dest), c.url);
  httppeer::HttpPeer proxy;
  proxy.Push(Tunnel());
  ASSERT_EQ(Start(c.dest, proxy.Port()), 0);
  ASSERT_TRUE(WaitOutcome());
  ASSERT_EQ(*owner.Reason(), 0);
  // Checked only after the outcome, when the proxy must have read the whole head in order to
  // answer it.
  EXPECT_EQ(proxy.Received(0), ConnectHead(c.target, c.host));
  EXPECT_TRUE(RoundTrip(std::string("through ") + c.name));
}

// The IPv6 case has brackets in all three texts: without them the colons of 2001:db8::7 would run
// into the one before 5222.
INSTANTIATE_TEST_SUITE_P(
    Destinations, HttpProxyRequestTest,
    ::testing::Values(
        RequestCase{"Port443", Named("target.test", 443), "https://target.test", "target.test:443", "target.test"},
        RequestCase{"Port80", Named("target.test", 80), "http://target.test:80", "target.test:80", "target.test"},
        RequestCase{"Port5222", Named("target.test", 5222), "http://target.test:5222", "target.test:5222",
                    "target.test:5222"},
        RequestCase{"NumericHost", Numeric("192.0.2.10", 5222), "http://192.0.2.10:5222", "192.0.2.10:5222",
                    "192.0.2.10:5222"},
        RequestCase{"Ipv6Literal", Numeric("2001:db8::7", 5222), "http://[2001:db8::7]:5222", "[2001:db8::7]:5222",
                    "[2001:db8::7]:5222"}));

// Answers that end the stage, and the reason handed up.
struct AnswerCase {
  const char* name;
  std::string bytes;
  // What the peer does once the bytes are sent. A 5xx is tried both with the connection kept and
  // with it closed, to show that the status decides the reason and not the close.
  httppeer::Reply::End end;
  long reason;
};
void PrintTo(const AnswerCase& c, std::ostream* os) { *os << c.name; }

class HttpProxyAnswerTest : public HttpProxyStageTest, public ::testing::WithParamInterface<AnswerCase> {};

TEST_P(HttpProxyAnswerTest, ReasonHandedUp) {
  const AnswerCase& c = GetParam();
  httppeer::HttpPeer proxy;
  httppeer::Reply reply;
  reply.bytes = c.bytes;
  reply.end = c.end;
  proxy.Push(reply);
  ASSERT_EQ(Start(Named("target.test", 443), proxy.Port()), 0);
  ASSERT_TRUE(WaitOutcome());
  EXPECT_EQ(*owner.Reason(), c.reason);
  EXPECT_EQ(owner.transport, nullptr);
  // Leaves time for a second report, such as one from the connection closing after the answer. The
  // owner must hear of an attempt once.
  for (int i = 0; i < 3; ++i) OnNet([] { return CM_OK; });
  EXPECT_EQ(owner.Count(), 1u);
}

// A 5xx gives 20008, while other refusals and bytes that are no HTTP answer give 10001. A close
// before any byte is told apart as 20001.
INSTANTIATE_TEST_SUITE_P(
    Answers, HttpProxyAnswerTest,
    ::testing::Values(
        AnswerCase{"BadGateway502", "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n",
                   httppeer::Reply::kKeepOpen, 20008},
        AnswerCase{"Unavailable503Closed", "HTTP/1.1 503 No\r\nContent-Length: 0\r\n\r\n", httppeer::Reply::kClose,
                   20008},
        AnswerCase{"NonAuthoritative203", "HTTP/1.1 203 Non-Authoritative\r\n\r\n", httppeer::Reply::kKeepOpen, 10001},
        AnswerCase{"Forbidden403", "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n", httppeer::Reply::kKeepOpen,
                   10001},
        AnswerCase{"CloseBeforeAnswer", "", httppeer::Reply::kClose, 20001},
        AnswerCase{"Garbage", "SSH-2.0-OpenSSH\r\n\r\n", httppeer::Reply::kClose, 10001}));

TEST_F(HttpProxyStageTest, ProxyRefusedGivesTheChannelsReason) {
  cmtest::ClosedPort closed(AF_INET);
  // Connect still returns 0 here: the refusal shows up later, through the owner.
  ASSERT_EQ(Start(Named("target.test", 443), closed.port), 0);
  ASSERT_TRUE(WaitOutcome());
  EXPECT_NE(*owner.Reason(), 0);
}

TEST_F(HttpProxyStageTest, SilentProxyWaitsForTheOwnerAndCloseReportsNothing) {
  // The stage has no timer of its own: the owner's time-out closes it.
  httppeer::HttpPeer proxy;  // no script: records the request, never answers
  RecordingProgressForClose progress;
  CmSetHttpProxyProgress(&progress);
  ASSERT_EQ(Start(Named("target.test", 443), proxy.Port()), 0);
  // Known only once Start has built the stage. That is early enough here, as the withdrawal
  // counted comes with Close.
  progress.stage = owner.stage.get();
  // Waits for the blank line ending the request, so that Close meets a stage that is waiting for
  // its answer and not one still connecting.
  ASSERT_TRUE(testkit::wait_until([&] { return proxy.Received(0).find("\r\n\r\n") != std::string::npos; }));
  for (int i = 0; i < 3; ++i) OnNet([] { return CM_OK; });
  EXPECT_EQ(owner.Count(), 0u);
  OnNet([&] { return owner.stage->Close(20006); });
  EXPECT_TRUE(proxy.WaitAllClosed());
  for (int i = 0; i < 3; ++i) OnNet([] { return CM_OK; });
  EXPECT_EQ(owner.Count(), 0u);
  EXPECT_EQ(progress.removed.load(), 1);
  CmSetHttpProxyProgress(nullptr);
}

TEST_F(HttpProxyStageTest, ConnectWithoutCandidateFails) {
  dvologger::testing::Capture capture;
  // The failed asserts are logged and the calls return, so both can be tried in one go: Connect
  // with no record set, then a null record.
  OnNet([&] {
    owner.stage = std::make_unique<Stage>(cmtest::NetReactor(), owner);
    EXPECT_EQ(owner.stage->Connect(Named("target.test", 443), nullptr), -1);
    owner.stage->SetProxyInfo(nullptr);
    return CM_OK;
  });
  EXPECT_TRUE(capture.contains("Assert failed: m_pProxyInfo"));
  EXPECT_TRUE(capture.contains("Assert failed: aProxyInfo"));
}

class RecordingProgress : public ICmHttpProxyProgress {
 public:
  void UpdateProxyProgress(const CCmString& aHost, PROCESS_STATUS aStatus, void* aHandle) override {
    std::lock_guard<std::mutex> lock(mu);
    if (aHandle == stage) events.push_back(aHost + ":" + std::to_string(aStatus));
  }
  void RemoveProxyAccess(void* aHandle) override {
    std::lock_guard<std::mutex> lock(mu);
    if (aHandle == stage) events.push_back("removed");
  }
  std::vector<std::string> Events() {
    std::lock_guard<std::mutex> lock(mu);
    return events;
  }
  std::mutex mu;
  std::vector<std::string> events;
  void* stage = nullptr;
};

TEST_F(HttpProxyStageTest, ProgressRecordsAreWithdrawnWhenTheAttemptEnds) {
  for (bool success : {true, false}) {
    SCOPED_TRACE(success);
    RecordingProgress progress;
    CmSetHttpProxyProgress(&progress);
    httppeer::HttpPeer proxy;
    if (success) {
      proxy.Push(Tunnel());
    } else {
      proxy.Push("HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n");
    }
    OnNet([&] {
      CCmComAutoPtr<CCmHttpProxyInfo> info(new CCmHttpProxyInfo());
      info->Init("127.0.0.1", proxy.Port(), CCmHttpProxyInfo::PROXY_HTTP);
      owner.stage = std::make_unique<Stage>(cmtest::NetReactor(), owner);
      progress.stage = owner.stage.get();
      owner.stage->SetProxyInfo(info.Get());
      return owner.stage->Connect(Named("target.test", 443), nullptr);
    });
    ASSERT_TRUE(WaitOutcome());
    // Withdrawn before the outcome, with the stage still alive.
    EXPECT_EQ(progress.Events(), (std::vector<std::string>{"127.0.0.1:1", "127.0.0.1:2", "removed"}));
    // Ends the stage while its progress object still exists, and empties the records so that the
    // second pass waits for its own outcome.
    EndStage();
    CmSetHttpProxyProgress(nullptr);
  }
}

// tinyproxy in front of an echo origin, with and without Basic credentials.
class TinyproxyTest : public HttpProxyStageTest {
 protected:
  void SetUp() override {
    HttpProxyStageTest::SetUp();
    // The proxy's 401 makes the process's proxy manager: it reads the
    // test's own settings and asks nobody which browser's.
    CCmHttpProxyManager::SetBrowserType(ICmHttpProxySetting::BROWSE_IE);
  }
  bool StartTinyproxy(bool withAuth) {
    // mkdtemp writes the chosen name over the X characters, so this must be a writable array and
    // not a pointer to a literal.
    char folder[] = "/tmp/tinyproxy-XXXXXX";
    if (::mkdtemp(folder) == nullptr) return false;
    dir_ = folder;
    std::string error;
    proxy_ = tinyproxy::Proxy::Start(dir_, withAuth ? "user" : "", "secret", &error);
    if (!proxy_) ADD_FAILURE() << error;
    port_ = proxy_ ? proxy_->Port() : 0;
    return proxy_ != nullptr;
  }
  // The stage goes first, then the proxy it was connected to, and last the folder the proxy was
  // started in.
  void TearDown() override {
    HttpProxyStageTest::TearDown();
    CCmHttpProxyManager::SetBrowserType(ICmHttpProxySetting::BROWSE_ASK);
    proxy_.reset();
    std::error_code ec;
    // With an error code passed in, a failed removal is ignored and does not throw out of
    // TearDown.
    std::filesystem::remove_all(dir_, ec);
  }
  cmtest::RegistryRoot registry_;
  uint16_t port_ = 0;
  std::filesystem::path dir_;
  std::unique_ptr<tinyproxy::Proxy> proxy_;
};

sockspeer::Script Echo() { return sockspeer::Script{}; }

TEST_F(TinyproxyTest, TunnelToAnEchoOrigin) {
  ASSERT_TRUE(StartTinyproxy(false));
  sockspeer::SocksPeer origin;
  origin.Push(Echo());
  ASSERT_EQ(Start(Numeric("127.0.0.1", origin.Port()), port_), 0);
  ASSERT_TRUE(WaitOutcome());
  ASSERT_EQ(*owner.Reason(), 0);
  EXPECT_TRUE(RoundTrip("through tinyproxy"));
  // The echo alone could come from anywhere along the road; this shows that the bytes reached the
  // origin.
  EXPECT_TRUE(origin.WaitReceived(0, std::string("through tinyproxy").size()));
}

TEST_F(TinyproxyTest, CredentialsAnswerThe407) {
  ASSERT_TRUE(StartTinyproxy(true));
  sockspeer::SocksPeer origin;
  origin.Push(Echo());
  dvologger::testing::Capture capture;
  ASSERT_EQ(Start(Numeric("127.0.0.1", origin.Port()), port_, "user", "secret"), 0);
  ASSERT_TRUE(WaitOutcome());
  ASSERT_EQ(*owner.Reason(), 0);
  EXPECT_TRUE(RoundTrip("authenticated tunnel"));
  // The password must not show up in the log, even though the stage has just used it.
  EXPECT_FALSE(capture.contains("secret"));
}

TEST_F(TinyproxyTest, AWrongPasswordFailsWithoutATunnel) {
  // This proxy answers a wrong password with 401 and closes: the stage
  // leaves 401 to the channel, whose connection then ends.
  ASSERT_TRUE(StartTinyproxy(true));
  // The destination does not matter, since the proxy turns the request away before any tunnel.
  ASSERT_EQ(Start(Numeric("127.0.0.1", 9), port_, "user", "wrong"), 0);
  ASSERT_TRUE(WaitOutcome());
  EXPECT_NE(*owner.Reason(), 0);
  EXPECT_EQ(owner.transport, nullptr);
  for (int i = 0; i < 3; ++i) OnNet([] { return CM_OK; });
  EXPECT_EQ(owner.Count(), 1u);
}

// A credential source that answers every challenge at once: with a wrong
// password, or with the user's cancel.
class AnsweringManager : public ICmHttpProxyProgress {
 public:
  explicit AnsweringManager(int aResult) : result_(aResult) {}
  void UpdateProxyProgress(const CCmString&, PROCESS_STATUS, void*) override {}
  void RemoveProxyAccess(void*) override {}
  // Answers within the call, so no observer is kept. On success it writes the same wrong password
  // into the record, which leads to the next refusal; on cancel it leaves the record alone.
  int GetAuthInfoFromDialog(const CCmString&, CCmHttpProxyInfo* aRecord, ICmObserver*, int) override {
    ++asked;
    if (aRecord && result_ == ICmHttpAuthInfoGetter::GETTER_SUCCESS) {
      aRecord->SetUserName("user");
      aRecord->SetPasswd("wrong");
    }
    return result_;
  }
  std::atomic<int> asked{0};

 private:
  int result_;
};

TEST_F(HttpProxyStageTest, RefusedPasswordsGive20019AndACancel20020) {
  struct Case {
    int answer;
    long reason;
  };
  for (const Case& c : {Case{ICmHttpAuthInfoGetter::GETTER_SUCCESS, 20019},
                        Case{ICmHttpAuthInfoGetter::GETTER_CANCELLED, 20020}}) {
    SCOPED_TRACE(c.reason);
    AnsweringManager manager(c.answer);
    CmSetHttpProxyProgress(&manager);
    httppeer::HttpPeer proxy;
    // Each try uses up one scripted 407. With none left the peer would fall silent and no outcome
    // would come, so five have to cover all the tries the stage makes.
    for (int i = 0; i < 5; ++i) {
      proxy.Push("HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic realm=\"p\"\r\n"
                 "Content-Length: 0\r\n\r\n");
    }
    dvologger::testing::Capture capture;
    ASSERT_EQ(Start(Named("target.test", 443), proxy.Port(), "user", "wrong"), 0);
    ASSERT_TRUE(WaitOutcome());
    EXPECT_EQ(*owner.Reason(), c.reason);
    EXPECT_GE(manager.asked.load(), 1);
    EXPECT_FALSE(capture.contains("wrong"));
    for (int i = 0; i < 3; ++i) OnNet([] { return CM_OK; });
    EXPECT_EQ(owner.Count(), 1u);
    // Must come before the local manager is taken out and destroyed, and clears the first case's
    // reason for the second.
    EndStage();
    CmSetHttpProxyProgress(nullptr);
  }
}

TEST_F(HttpProxyStageTest, A407AnsweredWithTheRecordsCredentials) {
  httppeer::HttpPeer proxy;
  // The first answer challenges and the second opens the tunnel, so success takes another CONNECT.
  // The test installs no manager to ask, which leaves the record as the source of the credentials.
  proxy.Push("HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic realm=\"p\"\r\n"
             "Content-Length: 0\r\n\r\n");
  proxy.Push(Tunnel());
  ASSERT_EQ(Start(Named("target.test", 443), proxy.Port(), "user", "secret"), 0);
  ASSERT_TRUE(WaitOutcome());
  ASSERT_EQ(*owner.Reason(), 0);
  // Basic dXNlcjpzZWNyZXQ= is user:secret.
  EXPECT_NE(proxy.Received(0).find("Proxy-Authorization: Basic dXNlcjpzZWNyZXQ=\r\n"), std::string::npos);
  EXPECT_TRUE(RoundTrip("after 407"));
}

}  // namespace connector_http_proxy_test
}  // namespace

namespace {
namespace connector_http_proxy_test {

// CreateUrl hands out a reference through its first argument, so each URL is released before the
// pointer is used again. The host keeps its brackets both with a port and without; in the second
// case 443 comes from the https scheme.
TEST(HttpUrlBracketTest, Ipv6LiteralKeepsItsBracketsAndPort) {
  CCmHttpUrl* url = nullptr;
  ASSERT_EQ(CCmChannelManager::Instance()->CreateUrl(url, "http://[2001:db8::7]:5222/x"), CM_OK);
  EXPECT_EQ(url->GetHostName(), "[2001:db8::7]");
  EXPECT_EQ(url->GetPort(), 5222);
  EXPECT_EQ(url->GetNameAndPort(1), "[2001:db8::7]:5222");
  url->ReleaseReference();
  ASSERT_EQ(CCmChannelManager::Instance()->CreateUrl(url, "https://[::1]/"), CM_OK);
  EXPECT_EQ(url->GetHostName(), "[::1]");
  EXPECT_EQ(url->GetPort(), 443);
  url->ReleaseReference();
}

}  // namespace connector_http_proxy_test
}  // namespace
