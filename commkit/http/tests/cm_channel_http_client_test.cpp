// The HTTP client channel over loopback: real sockets, the library's network
// thread, and a scripted server (testkit/http_peer).
#include "commkit/http/cm_channel_http_client.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "commkit/core/cm_thread_manager.h"
#include "commkit/core/tests/test_support.h"
#include "commkit/http/cm_http_connector_factory.h"
#include "commkit/http/cm_http_interface.h"
#include "commkit/http/cm_http_proxy_info.h"
#include "commkit/http/cm_http_proxy_exports.h"
#include "commkit/http/cm_http_proxy_manager.h"
#include "commkit/http/cm_http_proxy_progress.h"
#include "commkit/http/testing/registry_root.h"
#include "commkit/transport/cm_connector_wrapper.h"
#include "commkit/transport/cm_inet_addr.h"
#include "commkit/transport/tests/connector_test_support.h"
#include "hostlibs/dvologger/testing/capture.h"
#include "hostlibs/dvonetutils/testing/test_pki.h"
#include "hostlibs/dvonetutils/testing/trust_anchors.h"
#include "testkit/http_peer/http_peer.h"
#include "testkit/wait/wait.h"

namespace {
namespace channel_http_client_test {

using cmtest::OnNet;
using httppeer::HttpPeer;
using httppeer::Reply;

// Records the channel's callbacks (they arrive on the network thread); on
// OnConnect(0) it sends `body` unless told not to.
struct Sink : ICmChannelSink {
  void OnConnect(CmResult reason, ICmChannel* channel) override {
    {
      std::lock_guard<std::mutex> lock(mu);
      connects.push_back(reason);
    }
    if (reason == CM_OK && sendOnConnect) {
      CCmMessageBlock mb(static_cast<uint32_t>(body.size()), body.data(), CCmMessageBlock::DONT_DELETE,
                         static_cast<uint32_t>(body.size()));
      sendResult = channel->SendData(mb);
    }
  }
  void OnReceive(CCmMessageBlock& data, ICmTransport*, CCmTransportParameter*) override {
    std::lock_guard<std::mutex> lock(mu);
    received.push_back(data.FlattenChained());
  }
  void OnSend(ICmTransport*, CCmTransportParameter*) override { ++sends; }
  void OnDisconnect(CmResult reason, ICmTransport*) override {
    std::lock_guard<std::mutex> lock(mu);
    disconnects.push_back(reason);
  }
  std::vector<std::string> Received() {
    std::lock_guard<std::mutex> lock(mu);
    return received;
  }
  std::string AllReceived() {
    std::string all;
    for (const std::string& s : Received()) all += s;
    return all;
  }
  std::vector<CmResult> Disconnects() {
    std::lock_guard<std::mutex> lock(mu);
    return disconnects;
  }
  std::vector<CmResult> Connects() {
    std::lock_guard<std::mutex> lock(mu);
    return connects;
  }
  bool WaitDisconnect() {
    return testkit::wait_until([&] { return !Disconnects().empty(); });
  }
  bool WaitConnect() {
    return testkit::wait_until([&] { return !Connects().empty(); });
  }
  bool WaitReceived(size_t n) {
    return testkit::wait_until([&] { return Received().size() >= n; });
  }

  std::mutex mu;
  std::vector<CmResult> connects;
  std::vector<std::string> received;
  std::vector<CmResult> disconnects;
  std::atomic<int> sends{0};
  std::string body;
  bool sendOnConnect = true;
  CmResult sendResult = -1;
};

// Settles queued callbacks and deferred deletions of the network thread.
void Settle() {
  for (int i = 0; i < 3; ++i) OnNet([] { return CM_OK; });
}

std::string Local(uint16_t port, const std::string& path = "/") {
  return "http://127.0.0.1:" + std::to_string(port) + path;
}

class HttpClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    signal(SIGPIPE, SIG_IGN);
    ASSERT_NE(CCmThreadManager::Instance(), nullptr);
    countBefore = CCmChannelHttpClient::GetInstanceCount();
    // A challenge makes the process's proxy manager: it reads the settings
    // of the test's own registry, and asks nobody which browser's.
    CCmHttpProxyManager::SetBrowserType(ICmHttpProxySetting::BROWSE_IE);
  }
  void TearDown() override {
    Close();
    Settle();
    EXPECT_EQ(CCmChannelHttpClient::GetInstanceCount(), countBefore);
    CCmHttpProxyManager::SetBrowserType(ICmHttpProxySetting::BROWSE_ASK);
  }
  // A plain client for the URL (made on the network thread).
  void Make(const std::string& url, uint32_t flags = 0) {
    ASSERT_EQ(OnNet([&] {
                CCmHttpUrl* u = nullptr;
                CmResult rv = CCmChannelManager::Instance()->CreateUrl(u, url);
                if (rv != CM_OK) return rv;
                rv = CCmChannelManager::Instance()->CreateChannelHttpClient(channel, u, flags);
                u->ReleaseReference();
                return rv;
              }),
              CM_OK);
  }
  void MakeWithProxy(const std::string& url, const std::string& proxyHost, uint16_t proxyPort) {
    ASSERT_EQ(OnNet([&] {
                CCmHttpUrl* u = nullptr;
                CmResult rv = CCmChannelManager::Instance()->CreateUrl(u, url);
                if (rv != CM_OK) return rv;
                auto* proxy = new CCmHttpProxyInfo();
                proxy->AddReference();
                proxy->Init(proxyHost, proxyPort, CCmHttpProxyInfo::PROXY_HTTP);
                rv = CCmChannelManager::Instance()->CreateChannelHttpClientWithProxy(channel, u, proxy);
                proxy->ReleaseReference();
                u->ReleaseReference();
                return rv;
              }),
              CM_OK);
  }
  CmResult Open() {
    return OnNet([&] { return channel->AsyncOpen(&sink); });
  }
  CmResult Send(const std::string& data) {
    return OnNet([&] {
      std::string copy = data;
      CCmMessageBlock mb(static_cast<uint32_t>(copy.size()), copy.data(), CCmMessageBlock::DONT_DELETE,
                         static_cast<uint32_t>(copy.size()));
      return channel->SendData(mb);
    });
  }
  void Close() {
    if (!channel) return;
    OnNet([&] {
      channel->Disconnect(CM_OK);
      channel->ReleaseReference();
      return CM_OK;
    });
    channel = nullptr;
  }
  std::string Agent() { return CCmChannelHttpClient::GetUserAgent(); }
  // The head the channel sends by default for a GET of path to the peer.
  std::string DefaultHead(const std::string& method, const std::string& path, uint16_t port, size_t length) {
    return method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
           "\r\nAccept: */*\r\nUser-Agent: " + Agent() + "\r\nConnection: keep-alive\r\nContent-Length: " +
           std::to_string(length) + "\r\n\r\n";
  }

  cmtest::RegistryRoot registry;
  ICmChannelHttpClient* channel = nullptr;
  Sink sink;
  long countBefore = 0;
};

const char kOk5[] = "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nConnection: keep-alive\r\n\r\nhello";

TEST_F(HttpClientTest, DefaultGetHeadInOrderAndBodyDelivered) {
  HttpPeer peer;
  peer.Push(kOk5);
  Make(Local(peer.Port(), "/a/b?x=1"));
  ASSERT_EQ(Open(), CM_OK);
  ASSERT_TRUE(sink.WaitReceived(1));
  EXPECT_EQ(sink.Connects(), std::vector<CmResult>{CM_OK});
  EXPECT_EQ(sink.sendResult, CM_OK);
  EXPECT_EQ(peer.Received(0), DefaultHead("GET", "/a/b?x=1", peer.Port(), 0));
  EXPECT_EQ(sink.Received(), std::vector<std::string>{"hello"});
  int32_t status = 0;
  EXPECT_EQ(OnNet([&] { return channel->GetResponseStatus(status); }), CM_OK);
  EXPECT_EQ(status, 200);
  Settle();
  EXPECT_TRUE(sink.Disconnects().empty());  // a 200 keeps the channel open
}

TEST_F(HttpClientTest, RequestVariantsOnTheWire) {
  struct Case {
    const char* name;
    std::string method;
    std::string body;
    bool noContentLength;
    std::string path;  // of the URL
    std::string sentPath;
  };
  const Case cases[] = {
      {"POST with a body", "POST", "a=1&b=2", false, "/form", "/form"},
      {"option 311", "POST", "xyz", true, "/n", "/n"},
      {"fragment cut", "GET", "", false, "/p?q=1#frag", "/p?q=1"},
      {"HEAD", "HEAD", "", false, "/h", "/h"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HttpPeer peer;
    peer.Push(kOk5);
    Make(Local(peer.Port(), c.path));
    sink.body = c.body;
    ASSERT_EQ(OnNet([&] {
                if (c.noContentLength) {
                  int one = 1;
                  channel->SetOption(CM_OPT_CHANNEL_HTTP_NO_CONTENT_LENGTH, &one);
                }
                return channel->SetRequestMethod(c.method);
              }),
              CM_OK);
    ASSERT_EQ(Open(), CM_OK);
    ASSERT_TRUE(sink.WaitReceived(1));
    std::string expected = DefaultHead(c.method, c.sentPath, peer.Port(), c.body.size());
    if (c.noContentLength) {
      const size_t at = expected.find("Content-Length");
      expected.erase(at, expected.find("\r\n", at) + 2 - at);
    }
    EXPECT_EQ(peer.Received(0), expected + c.body);
    Close();
    sink.received.clear();
  }
}

TEST_F(HttpClientTest, UserAgentTakenWhenTheChannelIsMade) {
  HttpPeer peer;
  peer.Push(kOk5);
  peer.Push(kOk5);
  const std::string before = Agent();
  Make(Local(peer.Port(), "/1"));
  ICmChannelHttpClient* first = channel;
  SetHttpUserAgent("agent-two/1.0");
  SetHttpUserAgent("");             // ignored
  SetHttpUserAgent(nullptr);        // ignored
  SetHttpUserAgent("evil\r\nX: 1");  // refused
  EXPECT_EQ(Agent(), "agent-two/1.0");
  ASSERT_EQ(Open(), CM_OK);
  ASSERT_TRUE(sink.WaitReceived(1));
  EXPECT_NE(peer.Received(0).find("User-Agent: " + before + "\r\n"), std::string::npos);
  channel = nullptr;
  Make(Local(peer.Port(), "/2"));
  Sink second;
  ASSERT_EQ(OnNet([&] { return channel->AsyncOpen(&second); }), CM_OK);
  ASSERT_TRUE(second.WaitReceived(1));
  EXPECT_NE(peer.Received(1).find("User-Agent: agent-two/1.0\r\n"), std::string::npos);
  Close();  // before `second` goes
  OnNet([&] {
    first->Disconnect(0);
    first->ReleaseReference();
    return CM_OK;
  });
  SetHttpUserAgent(before.c_str());
}

TEST_F(HttpClientTest, ProxyRecordSendsTheAbsoluteUrlAndProxyConnection) {
  HttpPeer proxy;
  proxy.Push(kOk5);
  MakeWithProxy("http://origin.test/x/y?z=1#f", "127.0.0.1", proxy.Port());
  ASSERT_EQ(Open(), CM_OK);
  ASSERT_TRUE(sink.WaitReceived(1));
  EXPECT_EQ(proxy.Received(0), "GET http://origin.test/x/y?z=1 HTTP/1.1\r\nHost: origin.test\r\nAccept: */*\r\n"
                               "User-Agent: " + Agent() +
                                   "\r\nProxy-Connection: keep-alive\r\nContent-Length: 0\r\n\r\n");
}

TEST_F(HttpClientTest, ConnectThenTransferTransportCarriesRawBytes) {
  HttpPeer proxy;
  Reply established;
  established.bytes = "HTTP/1.1 200 Connection established\r\n\r\n";
  established.echo = true;
  proxy.Push(established);
  MakeWithProxy("https://target.test:443/ignored", "127.0.0.1", proxy.Port());
  ASSERT_EQ(OnNet([&] {
              int one = 1;
              channel->SetOption(CM_OPT_CHANNEL_HTTP_STREAMING, &one);
              return channel->SetRequestMethod("Connect");
            }),
            CM_OK);
  ASSERT_EQ(Open(), CM_OK);
  ASSERT_TRUE(sink.WaitReceived(1));
  EXPECT_EQ(proxy.Received(0), "CONNECT target.test:443 HTTP/1.1\r\nHost: target.test\r\nAccept: */*\r\n"
                               "User-Agent: " + Agent() +
                                   "\r\nProxy-Connection: keep-alive\r\nContent-Length: 0\r\n\r\n");
  EXPECT_EQ(sink.Received(), std::vector<std::string>{""});  // no body behind the 200
  struct Raw : ICmTransportSink {
    void OnReceive(CCmMessageBlock& d, ICmTransport*, CCmTransportParameter*) override {
      std::lock_guard<std::mutex> lock(mu);
      got += d.FlattenChained();
    }
    void OnSend(ICmTransport*, CCmTransportParameter*) override {}
    void OnDisconnect(CmResult, ICmTransport*) override {}
    std::string Got() {
      std::lock_guard<std::mutex> lock(mu);
      return got;
    }
    std::mutex mu;
    std::string got;
  } raw;
  ICmTransport* tunnel = nullptr;
  ASSERT_EQ(OnNet([&] {
              static_cast<CCmChannelHttpClient*>(channel)->TransferTransport(tunnel);
              if (!tunnel) return CM_ERROR_FAILURE;
              tunnel->OpenWithSink(&raw);
              channel->Disconnect(0);  // leaves the tunnel open
              std::string ping = "\x01raw bytes\x02";
              CCmMessageBlock mb(static_cast<uint32_t>(ping.size()), ping.data(), CCmMessageBlock::DONT_DELETE,
                                 static_cast<uint32_t>(ping.size()));
              return tunnel->SendData(mb);
            }),
            CM_OK);
  EXPECT_TRUE(testkit::wait_until([&] { return raw.Got() == "\x01raw bytes\x02"; }));
  EXPECT_NE(proxy.Received(0).find("\x01raw bytes\x02"), std::string::npos);
  OnNet([&] {
    tunnel->Disconnect(0);
    tunnel->ReleaseReference();
    return CM_OK;
  });
}

// Response framings; each is also sent cut at every offset.
TEST_F(HttpClientTest, ResponsesFramedByLengthChunksAndCloseCutAnywhere) {
  struct Case {
    const char* name;
    std::string response;
    std::string body;
    bool closes;  // the server closes after the response
  };
  const Case cases[] = {
      {"length", "HTTP/1.1 200 OK\r\nContent-Length: 4\r\nConnection: keep-alive\r\n\r\nabcd", "abcd", false},
      {"chunked", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n2;x=1\r\nde\r\n0\r\n\r\n", "abcde",
       false},
      {"close", "HTTP/1.0 200 OK\r\nServer: t\r\n\r\nuntil close", "until close", true},
  };
  for (const Case& c : cases) {
    for (size_t cut = 0; cut < c.response.size(); ++cut) {
      SCOPED_TRACE(std::string(c.name) + " cut at " + std::to_string(cut));
      HttpPeer peer;
      Reply r;
      r.bytes = c.response;
      if (cut > 0) r.cuts = {cut};
      r.pauseMs = 3;
      r.end = c.closes ? Reply::kClose : Reply::kKeepOpen;
      peer.Push(r);
      Make(Local(peer.Port()));
      ASSERT_EQ(Open(), CM_OK);
      ASSERT_TRUE(sink.WaitReceived(1));
      EXPECT_EQ(sink.Received(), std::vector<std::string>{c.body});
      if (c.closes) {
        ASSERT_TRUE(sink.WaitDisconnect());
        EXPECT_EQ(sink.Disconnects().size(), 1u);
        EXPECT_NE(sink.Disconnects()[0], CM_OK);
      }
      Close();
      sink.received.clear();
      sink.disconnects.clear();
      sink.connects.clear();
    }
  }
}

TEST_F(HttpClientTest, StatusOutcomes) {
  struct Case {
    std::string response;
    std::vector<std::string> received;
    CmResult reason;
  };
  const Case cases[] = {
      {"HTTP/1.1 204 No Content\r\n\r\n", {""}, CM_ERROR_FAILURE},
      {"HTTP/1.1 304 Not Modified\r\n\r\n", {""}, CM_ERROR_FAILURE},
      {"HTTP/1.1 201 Created\r\nContent-Length: 2\r\n\r\nok", {"ok"}, CM_ERROR_FAILURE},
      {"HTTP/1.1 500 Oops\r\nContent-Length: 6\r\n\r\nsecret", {}, CM_ERROR_FAILURE},
      {"HTTP/1.1 404 Gone\r\nContent-Length: 2\r\n\r\nno", {"no"}, CM_ERROR_FAILURE},
      // A redirection that cannot be followed delivers nothing.
      {"HTTP/1.1 302 Found\r\nLocation: ftp://x/\r\nContent-Length: 2\r\n\r\nno", {}, CM_ERROR_FAILURE},
      // A challenge nobody has credentials for: cancelled, nothing delivered.
      {"HTTP/1.1 401 No\r\nWWW-Authenticate: Basic realm=x\r\nContent-Length: 2\r\n\r\nno", {},
       CM_ERROR_HTTP_AUTH_CANCELLED},
      {"HTTP/1.1 501 X\r\nContent-Length: 1\r\n\r\na", {"a"}, CM_ERROR_HTTP_SERVER_ERROR_STATUS},
      {"HTTP/1.1 502 X\r\nContent-Length: 1\r\n\r\nb", {"b"}, CM_ERROR_HTTP_SERVER_ERROR_STATUS},
      {"HTTP/1.1 503 X\r\nContent-Length: 1\r\n\r\nc", {"c"}, CM_ERROR_HTTP_SERVER_ERROR_STATUS},
      {"HTTP/1.1 505 X\r\nContent-Length: 1\r\n\r\nd", {"d"}, CM_ERROR_HTTP_SERVER_ERROR_STATUS},
      {"HTTP/1.1 504 X\r\nContent-Length: 1\r\n\r\ne", {"e"}, CM_ERROR_FAILURE},
      // An interim response is skipped; the final one is delivered.
      {"HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nhi", {"hi"}, CM_OK},
      // Surplus after the length: a persistent head hands it on, a
      // non-persistent one takes it into the body.
      {"HTTP/1.1 200 OK\r\nContent-Length: 5\r\nConnection: keep-alive\r\n\r\nhelloabc", {"hello", "abc"}, CM_OK},
      {"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhelloabc", {"helloabc"}, CM_OK},
      // A 500 that ends with the connection is not delivered either.
      {"HTTP/1.1 500 Oops\r\n\r\nsecret", {}, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.response);
    HttpPeer peer;
    peer.Push(c.response, c.reason == -1 ? Reply::kClose : Reply::kKeepOpen);
    Make(Local(peer.Port()));
    ASSERT_EQ(Open(), CM_OK);
    if (c.reason == CM_OK) {
      ASSERT_TRUE(sink.WaitReceived(c.received.size()));
      Settle();
      EXPECT_TRUE(sink.Disconnects().empty());
    } else {
      ASSERT_TRUE(sink.WaitDisconnect());
      Settle();
      ASSERT_EQ(sink.Disconnects().size(), 1u);
      if (c.reason != -1) {
        EXPECT_EQ(sink.Disconnects()[0], c.reason);
      }
    }
    EXPECT_EQ(sink.Received(), c.received);
    Close();
    sink.received.clear();
    sink.disconnects.clear();
  }
}

TEST_F(HttpClientTest, KeepAliveRequestsShareOneConnectionAndCarryCookies) {
  HttpPeer peer;
  peer.Push(
      "HTTP/1.1 200 OK\r\nSet-Cookie: sid=abc; Path=/; HttpOnly\r\nSet-Cookie: lang=en; Secure\r\n"
      "Content-Length: 3\r\nConnection: keep-alive\r\n\r\none");
  peer.Push("HTTP/1.1 200 OK\r\nContent-Length: 3\r\nConnection: keep-alive\r\n\r\ntwo");
  peer.Push("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nConnection: keep-alive\r\n\r\n5\r\nthree\r\n0\r\n\r\n");
  Make(Local(peer.Port(), "/start"));
  ASSERT_EQ(OnNet([&] { return channel->SetPath("/api/call"); }), CM_OK);
  sink.body = "q=1";
  ASSERT_EQ(Open(), CM_OK);
  ASSERT_TRUE(sink.WaitReceived(1));
  EXPECT_EQ(Send("q=2"), CM_OK);
  ASSERT_TRUE(sink.WaitReceived(2));
  EXPECT_EQ(Send(""), CM_OK);  // the head alone
  ASSERT_TRUE(sink.WaitReceived(3));
  EXPECT_EQ(sink.Received(), (std::vector<std::string>{"one", "two", "three"}));
  EXPECT_EQ(peer.Connections(), 1);
  const std::string wire = peer.Received(0);
  // The first request goes without cookies, the next ones carry the pairs.
  const size_t second = wire.find("GET /api/call HTTP/1.1\r\n", 1);
  ASSERT_NE(second, std::string::npos);
  EXPECT_EQ(wire.substr(0, second).find("Cookie:"), std::string::npos);
  EXPECT_NE(wire.find("Cookie: sid=abc; lang=en\r\n", second), std::string::npos);
  EXPECT_EQ(wire.find("Path=/"), std::string::npos);
  EXPECT_EQ(wire.find("HttpOnly"), std::string::npos);
  // Three request lines, all to the path.
  size_t lines = 0;
  for (size_t at = wire.find("GET /api/call HTTP/1.1\r\n"); at != std::string::npos;
       at = wire.find("GET /api/call HTTP/1.1\r\n", at + 1)) {
    ++lines;
  }
  EXPECT_EQ(lines, 3u);
  Settle();
  EXPECT_TRUE(sink.Disconnects().empty());
}

TEST_F(HttpClientTest, StreamingDeliversChunksAsTheyCompleteThenEnds) {
  HttpPeer peer;
  Reply r;
  r.bytes = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n4\r\nabcd\r\n3\r\nefg\r\n0\r\n\r\n";
  const size_t first = r.bytes.find("3\r\n");
  const size_t last = r.bytes.find("0\r\n");
  r.cuts = {first, last};
  r.pauseMs = 50;
  peer.Push(r);
  Make(Local(peer.Port()));
  ASSERT_EQ(OnNet([&] {
              int one = 1;
              return channel->SetOption(CM_OPT_CHANNEL_HTTP_STREAMING, &one);
            }),
            CM_OK);
  ASSERT_EQ(Open(), CM_OK);
  ASSERT_TRUE(sink.WaitDisconnect());
  EXPECT_EQ(sink.Disconnects(), std::vector<CmResult>{CM_ERROR_HTTP_STREAM_END});
  std::vector<std::string> got = sink.Received();
  ASSERT_GE(got.size(), 2u);
  EXPECT_EQ(got[0], "abcd");
  EXPECT_EQ(sink.AllReceived(), "abcdefg");
}

// A connector that records what the channel asks of it and never reports.
struct RecordingConnector : ICmConnector {
  static inline std::mutex mu;
  static inline std::vector<uint32_t> types;
  static inline std::vector<int32_t> timeouts;
  static inline std::vector<CCmInetAddr> peers;
  static CmResult Factory(uint32_t type, ICmConnector*& out) {
    std::lock_guard<std::mutex> lock(mu);
    types.push_back(type);
    out = new RecordingConnector();
    out->AddReference();
    return CM_OK;
  }
  uint32_t AddReference() override { return ++refs; }
  uint32_t ReleaseReference() override {
    const uint32_t n = --refs;
    if (n == 0) delete this;
    return n;
  }
  int IsConnector() override { return 1; }
  void AsycConnect(ICmAcceptorConnectorSink*, const CCmInetAddr& peer, CCmTimeValue* timeout,
                   CCmInetAddr*) override {
    std::lock_guard<std::mutex> lock(mu);
    timeouts.push_back(timeout ? static_cast<int32_t>(timeout->GetSec()) : -1);
    peers.push_back(peer);
  }
  void CancelConnect(CmResult) override {}
  uint32_t refs = 0;
  static void Clear() {
    std::lock_guard<std::mutex> lock(mu);
    types.clear();
    timeouts.clear();
    peers.clear();
  }
};

TEST_F(HttpClientTest, ConnectionTypeWordAndTimeOutHandedToTheConnector) {
  struct Case {
    const char* url;
    uint32_t flags;
    const char* method;
    bool proxy;
    intptr_t timeoutOption;  // 0: none
    uint32_t type;
    int32_t timeout;
    bool resolved;
  };
  const Case cases[] = {
      {"http://h.test/", 0, "GET", false, 0, 0x1, 60, false},
      {"http://h.test/", 2, "GET", false, 0, 0x20, 60, true},
      {"http://h.test/", 1, "GET", false, 0, 0x100001, 60, false},
      {"https://h.test/", 0, "GET", false, 0, 0x4, 60, false},
      {"https://h.test/", 6, "GET", false, 0, 0x8, 60, false},
      {"https://h.test/", 4, "GET", false, 0, 0x8, 60, false},
      {"https://h.test/", 0, "Connect", false, 0, 0x1, 60, false},
      {"https://h.test/", 1, "Connect", false, 0, 0x100001, 60, false},
      {"http://h.test/", 0, "GET", true, 0, 0x1, 120, false},
      {"http://h.test/", 0, "GET", false, 30, 0x1, 30, false},
  };
  CmSetHttpConnectorFactory(&RecordingConnector::Factory);
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.url) + " flags " + std::to_string(c.flags) + " " + c.method);
    RecordingConnector::Clear();
    ASSERT_EQ(OnNet([&] {
                CCmHttpUrl* u = nullptr;
                CCmChannelManager::Instance()->CreateUrl(u, c.url);
                CCmChannelHttpClient* client;
                if (c.proxy) {
                  auto* proxy = new CCmHttpProxyInfo();
                  proxy->AddReference();
                  proxy->Init("127.0.0.1", 3128, CCmHttpProxyInfo::PROXY_HTTP);
                  client = new CCmChannelHttpClient(u, proxy);
                  proxy->ReleaseReference();
                } else {
                  client = new CCmChannelHttpClient(u, c.flags);
                }
                u->ReleaseReference();
                client->AddReference();
                channel = client;
                if (c.timeoutOption) {
                  EXPECT_EQ(channel->SetOption(CM_OPT_CHANNEL_HTTP_CONNECT_TIMEOUT,
                                               reinterpret_cast<void*>(intptr_t{9})),
                            CM_ERROR_INVALID_ARG);
                  EXPECT_EQ(channel->SetOption(CM_OPT_CHANNEL_HTTP_CONNECT_TIMEOUT,
                                               reinterpret_cast<void*>(c.timeoutOption)),
                            CM_OK);
                }
                EXPECT_EQ(channel->SetRequestMethod(c.method), CM_OK);
                return channel->AsyncOpen(&sink);
              }),
              CM_OK);
    {
      std::lock_guard<std::mutex> lock(RecordingConnector::mu);
      ASSERT_EQ(RecordingConnector::types.size(), 1u);
      EXPECT_EQ(RecordingConnector::types[0], c.type);
      ASSERT_EQ(RecordingConnector::timeouts.size(), 1u);
      EXPECT_EQ(RecordingConnector::timeouts[0], c.timeout);
      EXPECT_EQ(RecordingConnector::peers[0].IsResolved(), c.resolved);
      EXPECT_EQ(RecordingConnector::peers[0].GetHostName(), c.proxy ? "127.0.0.1" : "h.test");
      EXPECT_EQ(RecordingConnector::peers[0].GetPort(), c.proxy ? 3128 : std::string(c.url).rfind("https", 0) == 0 ? 443 : 80);
    }
    Close();
  }
  CmSetHttpConnectorFactory(nullptr);
}

TEST_F(HttpClientTest, OptionsOfTheClient) {
  Make("https://h.test/");
  OnNet([&] {
    unsigned long kind = 0;
    EXPECT_EQ(channel->GetOption(CM_OPT_TRANSPORT_KIND, &kind), CM_OK);
    EXPECT_EQ(kind, 192u);
    EXPECT_EQ(channel->GetOption(CM_OPT_TRANSPORT_KIND, nullptr), CM_ERROR_INVALID_ARG);
    EXPECT_EQ(channel->GetOption(CM_OPT_CHANNEL_HTTP_STREAMING, nullptr), CM_ERROR_INVALID_ARG);
    int value = -1;
    EXPECT_EQ(channel->GetOption(CM_OPT_CHANNEL_HTTP_STREAMING, &value), CM_OK);
    EXPECT_EQ(value, 0);
    EXPECT_EQ(channel->GetOption(CM_OPT_TRANSPORT_KEEP_ALIVE, &value), CM_ERROR_NULL_POINTER);
    CCmString v;
    EXPECT_EQ(channel->GetResponseHeader("Server", v), CM_ERROR_FAILURE);
    EXPECT_EQ(channel->GetResponseHeader("", v), CM_ERROR_NOT_FOUND);
    int32_t status = 0;
    EXPECT_EQ(channel->GetResponseStatus(status), CM_ERROR_FAILURE);
    EXPECT_EQ(channel->SetRequestMethod("NOSUCHMETHOD"), CM_ERROR_NOT_FOUND);
    EXPECT_EQ(channel->SetPath(""), CM_ERROR_NOT_FOUND);
    EXPECT_EQ(channel->AsyncOpen(nullptr), CM_ERROR_INVALID_ARG);
    CCmMessageBlock empty(0u);
    EXPECT_EQ(channel->SendData(empty), CM_ERROR_NOT_INITIALIZED);
    return CM_OK;
  });
  Close();
  Make("http://h.test/");
  OnNet([&] {
    unsigned long kind = 0;
    EXPECT_EQ(channel->GetOption(CM_OPT_TRANSPORT_KIND, &kind), CM_OK);
    EXPECT_EQ(kind, 48u);
    return CM_OK;
  });
}

TEST_F(HttpClientTest, LineBreaksAreRefusedAndNeverSent) {
  HttpPeer peer;
  peer.Push(kOk5);
  Make(Local(peer.Port(), "/safe"));
  OnNet([&] {
    EXPECT_EQ(channel->SetOrAddRequestHeader("X-A", "v\r\nEvil: 1"), CM_ERROR_INVALID_ARG);
    EXPECT_EQ(channel->SetOrAddRequestHeader("X-A", CCmString("v\0w", 3)), CM_ERROR_INVALID_ARG);
    EXPECT_EQ(channel->SetOrAddRequestHeader("X-B\r\nEvil", "1"), CM_ERROR_INVALID_ARG);
    EXPECT_EQ(channel->SetOrAddRequestHeader("X-C\n", "1"), CM_ERROR_INVALID_ARG);
    EXPECT_EQ(channel->SetRequestMethod("GET\r\nEvil: 1"), CM_ERROR_INVALID_ARG);
    EXPECT_EQ(channel->SetPath("/a\r\nEvil: 1"), CM_ERROR_INVALID_ARG);
    EXPECT_EQ(channel->SetOrAddRequestHeader("X-Fine", "yes"), CM_OK);
    return CM_OK;
  });
  CCmHttpUrl* bad = reinterpret_cast<CCmHttpUrl*>(0x1);
  EXPECT_EQ(CCmChannelManager::Instance()->CreateUrl(bad, "http://h.test/a\r\nEvil: 1"), CM_ERROR_FAILURE);
  EXPECT_EQ(bad, reinterpret_cast<CCmHttpUrl*>(0x1));
  ASSERT_EQ(Open(), CM_OK);
  ASSERT_TRUE(sink.WaitReceived(1));
  const std::string wire = peer.Received(0);
  EXPECT_EQ(wire.find("Evil"), std::string::npos);
  EXPECT_NE(wire.find("GET /safe HTTP/1.1\r\n"), std::string::npos);
  EXPECT_NE(wire.find("X-Fine: yes\r\n"), std::string::npos);
}

TEST_F(HttpClientTest, TracesMaskCredentialsAndCookies) {
  HttpPeer peer;
  peer.Push(kOk5);
  Make(Local(peer.Port(), "/login?user=u&cred=s3cr3tValue&x=1"));
  OnNet([&] {
    channel->SetOrAddRequestHeader("Authorization", "Basic dG9wc2VjcmV0");
    channel->SetOrAddRequestHeader("Proxy-Authorization", "Basic cHJveHlzZWNyZXQ=");
    channel->SetOrAddRequestHeader("Cookie", "sid=cookiesecret");
    return CM_OK;
  });
  {
    dvologger::testing::Capture capture;
    ASSERT_EQ(Open(), CM_OK);
    ASSERT_TRUE(sink.WaitReceived(1));
    EXPECT_TRUE(capture.contains("CCmChannelHttpClient::SendData, request="));
    EXPECT_TRUE(capture.contains("cred=******"));
    EXPECT_TRUE(capture.contains("Authorization: ******"));
    EXPECT_TRUE(capture.contains("Cookie: ******"));
    for (const char* secret : {"s3cr3tValue", "dG9wc2VjcmV0", "cHJveHlzZWNyZXQ", "cookiesecret"}) {
      EXPECT_FALSE(capture.contains(secret)) << secret;
    }
  }
  const std::string wire = peer.Received(0);
  EXPECT_NE(wire.find("cred=s3cr3tValue&x=1"), std::string::npos);
  EXPECT_NE(wire.find("Authorization: Basic dG9wc2VjcmV0\r\n"), std::string::npos);
  EXPECT_NE(wire.find("Cookie: sid=cookiesecret\r\n"), std::string::npos);
}

TEST_F(HttpClientTest, StalledServerIsEndedByDisconnectWithoutCallback) {
  HttpPeer peer;  // answers nothing
  Make(Local(peer.Port()));
  ASSERT_EQ(Open(), CM_OK);
  ASSERT_TRUE(sink.WaitConnect());
  ASSERT_TRUE(testkit::wait_until([&] { return !peer.Received(0).empty(); }));
  Close();
  EXPECT_TRUE(peer.WaitAllClosed());
  Settle();
  EXPECT_TRUE(sink.Disconnects().empty());
  EXPECT_TRUE(sink.Received().empty());
}

TEST_F(HttpClientTest, RefusedConnectReachesOnConnect) {
  uint16_t port = 0;
  const int fd = cmtest::PlainListen(AF_INET, port);
  ASSERT_GE(fd, 0);
  close(fd);  // nothing listens there now
  Make(Local(port));
  ASSERT_EQ(Open(), CM_OK);
  ASSERT_TRUE(sink.WaitConnect());
  EXPECT_NE(sink.Connects()[0], CM_OK);
  Settle();
  EXPECT_TRUE(sink.Disconnects().empty());
}

TEST_F(HttpClientTest, ConnectTimeOutReachesOnConnect) {
  cmtest::SilentPeer silent;
  ASSERT_TRUE(silent.full);
  // Static storage: a library thread may still read the clock source just
  // after the test has put the real clock back.
  static std::optional<cmtest::FakeClock> clock;
  clock.emplace();
  Make(Local(silent.port));
  OnNet([&] { return channel->SetOption(CM_OPT_CHANNEL_HTTP_CONNECT_TIMEOUT, reinterpret_cast<void*>(intptr_t{10})); });
  ASSERT_EQ(Open(), CM_OK);
  Settle();
  EXPECT_TRUE(sink.Connects().empty());
  // The look-up runs before the connect arms its timer: move the clock on
  // in steps until the time-out has been seen.
  ASSERT_TRUE(testkit::wait_until([&] {
    clock->AdvanceMs(1000);
    OnNet([] { return CM_OK; });  // wakes the reactor to look at its timers
    return !sink.Connects().empty();
  }));
  EXPECT_EQ(sink.Connects()[0], CM_ERROR_NETWORK_CONNECT_TIMEOUT);
  clock.reset();
}

TEST_F(HttpClientTest, BadResponsesEndWithExactlyOneDisconnect) {
  const std::string big(70 * 1024, 'a');
  struct Case {
    const char* name;
    std::string response;
    Reply::End end;
    CmResult reason;  // -1: the transport's reason
  };
  const Case cases[] = {
      {"no HTTP", "HTPP/1.1 200 OK\r\nContent-Length: 1\r\n\r\nx", Reply::kKeepOpen, CM_ERROR_FAILURE},
      {"HTTP/2.0", "HTTP/2.0 200 OK\r\nContent-Length: 1\r\n\r\nx", Reply::kKeepOpen, CM_ERROR_FAILURE},
      {"empty first line", "\r\nContent-Length: 1\r\n\r\nx", Reply::kKeepOpen, CM_ERROR_FAILURE},
      {"NUL in a head line", std::string("HTTP/1.1 200 OK\r\nX-A: a\0b\r\nContent-Length: 1\r\n\r\nx", 50),
       Reply::kKeepOpen, CM_ERROR_FAILURE},
      {"bare CR", "HTTP/1.1 200 OK\r\nX-A: a\rb\r\nContent-Length: 1\r\n\r\nx", Reply::kKeepOpen, CM_ERROR_FAILURE},
      {"folded line", "HTTP/1.1 200 OK\r\nX-A: a\r\n Transfer-Encoding: chunked\r\nContent-Length: 1\r\n\r\nx",
       Reply::kKeepOpen, CM_ERROR_FAILURE},
      {"negative length", "HTTP/1.1 200 OK\r\nContent-Length: -5\r\n\r\nx", Reply::kKeepOpen, CM_ERROR_FAILURE},
      {"non-numeric length", "HTTP/1.1 200 OK\r\nContent-Length: 5x\r\n\r\nx", Reply::kKeepOpen, CM_ERROR_FAILURE},
      {"overflowing length", "HTTP/1.1 200 OK\r\nContent-Length: 99999999999999999999\r\n\r\nx", Reply::kKeepOpen,
       CM_ERROR_FAILURE},
      {"two lengths", "HTTP/1.1 200 OK\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nxy", Reply::kKeepOpen,
       CM_ERROR_FAILURE},
      {"chunk size without hex", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\nab\r\n0\r\n\r\n",
       Reply::kKeepOpen, CM_ERROR_FAILURE},
      {"chunk size with a sign", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n+2\r\nab\r\n0\r\n\r\n",
       Reply::kKeepOpen, CM_ERROR_FAILURE},
      {"chunk size too many digits",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n00000000000000002\r\nab\r\n0\r\n\r\n", Reply::kKeepOpen,
       CM_ERROR_FAILURE},
      {"chunk above the bound", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n1000001\r\nab", Reply::kKeepOpen,
       CM_ERROR_FAILURE},
      {"endless size line", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2;" + std::string(8192, 'e'),
       Reply::kKeepOpen, CM_ERROR_FAILURE},
      {"data without CR LF", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nabXY0\r\n\r\n",
       Reply::kKeepOpen, CM_ERROR_FAILURE},
      {"head above the bound", "HTTP/1.1 200 OK\r\nX-Big: " + big + "\r\nContent-Length: 1\r\n\r\nx", Reply::kKeepOpen,
       CM_ERROR_FAILURE},
      {"head line above the bound", "HTTP/1.1 200 OK\r\nX-Big: " + big, Reply::kKeepOpen, CM_ERROR_FAILURE},
      {"close mid-head", "HTTP/1.1 200 OK\r\nContent-Le", Reply::kClose, -1},
      {"close mid-body", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc", Reply::kClose, -1},
      {"half-close mid-chunk", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nab", Reply::kHalfClose, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HttpPeer peer;
    peer.Push(c.response, c.end);
    Make(Local(peer.Port()));
    ASSERT_EQ(Open(), CM_OK);
    ASSERT_TRUE(sink.WaitDisconnect());
    Settle();
    ASSERT_EQ(sink.Disconnects().size(), 1u);
    if (c.reason == -1) {
      EXPECT_NE(sink.Disconnects()[0], CM_OK);
    } else {
      EXPECT_EQ(sink.Disconnects()[0], c.reason);
    }
    EXPECT_TRUE(sink.Received().empty());
    Close();
    sink.disconnects.clear();
    sink.received.clear();
  }
}

TEST_F(HttpClientTest, ManagerFactories) {
  OnNet([&] {
    CCmChannelManager* m = CCmChannelManager::Instance();
    EXPECT_EQ(m, &CCmChannelManager::s_ChannelManagerSingleton);
    ICmChannelHttpClient* out = nullptr;
    EXPECT_EQ(m->CreateChannelHttpClient(out, nullptr, 0), CM_ERROR_INVALID_ARG);
    CCmHttpUrl* u = reinterpret_cast<CCmHttpUrl*>(0x1);
    EXPECT_EQ(m->CreateUrl(u, "gopher://h.test/"), CM_ERROR_FAILURE);
    EXPECT_EQ(u, reinterpret_cast<CCmHttpUrl*>(0x1));
    u = nullptr;
    EXPECT_EQ(m->CreateUrl(u, "http://h.test/"), CM_OK);
    const long count = CCmChannelHttpClient::GetInstanceCount();
    EXPECT_EQ(m->CreateChannelHttpClient(out, u, 0), CM_OK);
    EXPECT_EQ(CCmChannelHttpClient::GetInstanceCount(), count + 1);
    CCmHttpUrl* back = nullptr;
    EXPECT_EQ(out->GetUrl(back), CM_OK);
    EXPECT_EQ(back, u);
    back->ReleaseReference();
    // Disconnect twice lowers the count once.
    out->Disconnect(0);
    out->Disconnect(0);
    EXPECT_EQ(CCmChannelHttpClient::GetInstanceCount(), count);
    EXPECT_EQ(out->ReleaseReference(), 0u);  // the caller's reference was the only one
    u->ReleaseReference();
    return CM_OK;
  });
}

TEST(HttpClientCookies, OnlyNameValuePairsGoBack) {
  struct Case {
    const char* setCookie;
    const char* cookie;
  };
  const Case cases[] = {
      {"a=1", "a=1"},
      {"a=1; Path=/; HttpOnly", "a=1"},
      {"a=1; Path=/\nb=2; Secure", "a=1; b=2"},
      {"a=1; Path=/\nCookie: b=2; Secure\nCookie: c=3", "a=1; b=2; c=3"},
      {" a=1 ;x\n\nnovalue\n=bad\nc=3", "a=1; c=3"},
      {"", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(CCmChannelHttpClient::CookiePairs(c.setCookie), c.cookie) << c.setCookie;
  }
}

// ---- redirections ----

std::string Redirect(int status, const std::string& location, const std::string& extra = "") {
  return "HTTP/1.1 " + std::to_string(status) + " Moved\r\n" +
         (location == "<none>" ? std::string() : "Location: " + location + "\r\n") + extra +
         "Content-Length: 3\r\n\r\nxyz";
}

std::string RequestLine(const std::string& bytes) { return bytes.substr(0, bytes.find("\r\n")); }

TEST(HttpParsePath, JoinsAndCleansRelativePaths) {
  struct Case {
    const char* base;
    const char* input;
    const char* joined;  // null: refused
  };
  const Case cases[] = {
      {"/a", "/b/c", "/b/c"},   {"/a", "c", "/a/c"},         {"/a", "../c", "/c"},
      {"/a", "../../c", nullptr}, {"/", "c", "/c"},          {" /a ", "./c", "/a/c"},
      {"/a", "x\\y", "/a/x/y"},  {"/a/b", "../../c", "/c"},   {"/a", "b/./c", "/a/b/c"},
      {"/a/b", "c/../d", "/a/b/d"}, {"", "..", nullptr},      {"/a", "..", ""},
  };
  for (const Case& c : cases) {
    CCmString out("stale");
    const char* got = CCmChannelHttpClient::ParsePath(c.base, c.input, out);
    if (!c.joined) {
      EXPECT_EQ(got, nullptr) << c.base << " + " << c.input << " gave " << out;
    } else {
      ASSERT_NE(got, nullptr) << c.base << " + " << c.input;
      EXPECT_EQ(std::string(got), c.joined) << c.base << " + " << c.input;
    }
  }
  CCmString out("stale");
  EXPECT_EQ(CCmChannelHttpClient::ParsePath("/a", nullptr, out), nullptr);
  EXPECT_TRUE(out.empty());
}

TEST_F(HttpClientTest, RedirectionChainFollowedWithoutTheUser) {
  HttpPeer peer;
  const std::string base = Local(peer.Port(), "");
  peer.Push(Redirect(301, base + "/b"));
  peer.Push(Redirect(302, "/c"));
  peer.Push(Redirect(307, "d"));
  peer.Push(Redirect(303, "/e"));
  peer.Push(kOk5);
  Make(Local(peer.Port(), "/a"));
  sink.body = "abc";
  ASSERT_EQ(OnNet([&] { return channel->SetRequestMethod("POST"); }), CM_OK);
  ASSERT_EQ(Open(), CM_OK);
  ASSERT_TRUE(sink.WaitReceived(1));
  EXPECT_EQ(sink.Connects(), std::vector<CmResult>{CM_OK});
  EXPECT_EQ(sink.Received(), std::vector<std::string>{"hello"});
  ASSERT_EQ(peer.Connections(), 5);
  // 301, 302 and 307 keep the method and body; 303 asks with a GET.
  EXPECT_EQ(peer.Received(0), DefaultHead("POST", "/a", peer.Port(), 3) + "abc");
  EXPECT_EQ(peer.Received(1), DefaultHead("POST", "/b", peer.Port(), 3) + "abc");
  EXPECT_EQ(peer.Received(2), DefaultHead("POST", "/c", peer.Port(), 3) + "abc");
  EXPECT_EQ(peer.Received(3), DefaultHead("POST", "/d", peer.Port(), 3) + "abc");
  EXPECT_EQ(peer.Received(4), DefaultHead("GET", "/e", peer.Port(), 0));
  Settle();
  EXPECT_TRUE(sink.Disconnects().empty());
}

TEST_F(HttpClientTest, RedirectionWithoutLengthFollowedWhenTheConnectionEnds) {
  HttpPeer peer;
  peer.Push("HTTP/1.1 302 Found\r\nLocation: /next\r\n\r\npartial", Reply::kClose);
  peer.Push(kOk5);
  Make(Local(peer.Port(), "/a"));
  ASSERT_EQ(Open(), CM_OK);
  ASSERT_TRUE(sink.WaitReceived(1));
  EXPECT_EQ(sink.Received(), std::vector<std::string>{"hello"});
  EXPECT_EQ(RequestLine(peer.Received(1)), "GET /next HTTP/1.1");
}

TEST_F(HttpClientTest, StatusesNotFollowed) {
  for (int status : {304, 305, 306, 308}) {
    SCOPED_TRACE(status);
    HttpPeer peer;
    peer.Push("HTTP/1.1 " + std::to_string(status) + " X\r\nLocation: /b\r\nContent-Length: 0\r\n\r\n");
    peer.Push(kOk5);
    Make(Local(peer.Port(), "/a"));
    ASSERT_EQ(Open(), CM_OK);
    ASSERT_TRUE(sink.WaitDisconnect());
    EXPECT_EQ(sink.Disconnects(), std::vector<CmResult>{CM_ERROR_FAILURE});
    Settle();
    EXPECT_EQ(peer.Connections(), 1);
    Close();
    sink.disconnects.clear();
    sink.received.clear();
    sink.connects.clear();
  }
}

TEST_F(HttpClientTest, TenthRedirectionFailsWithoutFollowingIt) {
  HttpPeer peer;
  for (int i = 0; i < 10; ++i) peer.Push(Redirect(302, "/r" + std::to_string(i)));
  peer.Push(kOk5);
  Make(Local(peer.Port(), "/a"));
  ASSERT_EQ(Open(), CM_OK);
  ASSERT_TRUE(sink.WaitDisconnect());
  EXPECT_EQ(sink.Disconnects(), std::vector<CmResult>{CM_ERROR_FAILURE});
  EXPECT_TRUE(sink.Received().empty());
  Settle();
  EXPECT_EQ(peer.Connections(), 10);
  EXPECT_EQ(RequestLine(peer.Received(9)), "GET /r8 HTTP/1.1");
  EXPECT_EQ(sink.Connects(), std::vector<CmResult>{CM_OK});
}

TEST_F(HttpClientTest, RelativeAndMalformedLocations) {
  HttpPeer peer;
  const std::string port = std::to_string(peer.Port());
  struct Case {
    std::string location;  // "<none>": no Location header
    std::string requestLine;  // of the second connection; empty: 10001, no second connection
  };
  const Case cases[] = {
      {"/b/c", "GET /b/c HTTP/1.1"},
      {"c", "GET /a/c HTTP/1.1"},
      {"../c", "GET /c HTTP/1.1"},
      {"../../c", ""},
      {"my dir/f", "GET /a/my%20dir/f HTTP/1.1"},
      {"127.0.0.1:" + port + "/p q", "GET /p%20q HTTP/1.1"},
      {"/q?x=a/b:c", "GET /q?x=a/b:c HTTP/1.1"},
      {"  /sp  ", "GET /sp HTTP/1.1"},
      {"127.0.0.1:" + port, ""},
      {"<none>", ""},
      {"   ", ""},
      {"ftp://127.0.0.1:" + port + "/x", ""},
      {"file:///etc/passwd", ""},
      {"FILE://localhost/etc/passwd", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("Location: [" + c.location + "]");
    const int before = peer.Connections();
    peer.Push(Redirect(302, c.location));
    if (!c.requestLine.empty()) peer.Push(kOk5);
    Make(Local(peer.Port(), "/a/x"));
    ASSERT_EQ(Open(), CM_OK);
    if (c.requestLine.empty()) {
      ASSERT_TRUE(sink.WaitDisconnect());
      EXPECT_EQ(sink.Disconnects(), std::vector<CmResult>{CM_ERROR_FAILURE});
      Settle();
      EXPECT_EQ(peer.Connections(), before + 1);
    } else {
      ASSERT_TRUE(sink.WaitReceived(1));
      EXPECT_EQ(sink.Received(), std::vector<std::string>{"hello"});
      ASSERT_EQ(peer.Connections(), before + 2);
      EXPECT_EQ(RequestLine(peer.Received(static_cast<size_t>(before) + 1)), c.requestLine);
    }
    Close();
    sink.disconnects.clear();
    sink.received.clear();
    sink.connects.clear();
  }
}

TEST_F(HttpClientTest, CookiesStayWithTheirOrigin) {
  HttpPeer first;
  HttpPeer second;
  first.Push(Redirect(302, "/b", "Set-Cookie: r=2; Path=/\r\n"));
  first.Push(Redirect(302, Local(second.Port(), "/c")));
  second.Push(kOk5);
  Make(Local(first.Port(), "/a"));
  ASSERT_EQ(OnNet([&] { return channel->SetOrAddRequestHeader("Cookie", "s=1"); }), CM_OK);
  ASSERT_EQ(Open(), CM_OK);
  ASSERT_TRUE(sink.WaitReceived(1));
  ASSERT_EQ(first.Connections(), 2);
  const std::string sameOrigin = first.Received(1);
  EXPECT_NE(sameOrigin.find("\r\nCookie: s=1\r\n"), std::string::npos) << sameOrigin;
  EXPECT_EQ(sameOrigin.find("r=2"), std::string::npos) << sameOrigin;
  const std::string other = second.Received(0);
  EXPECT_EQ(RequestLine(other), "GET /c HTTP/1.1");
  EXPECT_NE(other.find("\r\nHost: 127.0.0.1:" + std::to_string(second.Port()) + "\r\n"), std::string::npos);
  EXPECT_EQ(other.find("Cookie"), std::string::npos) << other;
}

TEST_F(HttpClientTest, FailedConnectAfterRedirectionReachesOnDisconnect) {
  HttpPeer peer;
  uint16_t closedPort = 0;
  {
    HttpPeer gone;
    closedPort = gone.Port();
  }
  peer.Push(Redirect(302, Local(closedPort, "/x")));
  Make(Local(peer.Port(), "/a"));
  ASSERT_EQ(Open(), CM_OK);
  ASSERT_TRUE(sink.WaitDisconnect());
  EXPECT_NE(sink.Disconnects()[0], CM_OK);
  EXPECT_EQ(sink.Connects(), std::vector<CmResult>{CM_OK});
}

// ---- 401 and 407 exchanges ----

// The proxy manager's credential side, scripted: each request for
// credentials takes the next answer; every call is recorded.
struct FakeCredentials : ICmHttpProxyProgress, ICmHttpAuthInfoGetter {
  struct Answer {
    int result;
    std::string user;
    std::string password;
  };
  void UpdateProxyProgress(const CCmString&, PROCESS_STATUS status, void*) override {
    std::lock_guard<std::mutex> lock(mu);
    progress.push_back(status);
  }
  void RemoveProxyAccess(void*) override {}
  CmResult CreateWwwAuthenticateInfo(const CCmString& hostAndPort, CCmHttpProxyInfo*& record) override {
    {
      std::lock_guard<std::mutex> lock(mu);
      recordsMade.push_back(hostAndPort);
    }
    record = new CCmHttpProxyInfo();
    record->AddReference();
    record->Init(hostAndPort, CCmHttpProxyInfo::PROXY_WWW_AUTH);
    return CM_OK;
  }
  int GetAuthInfoFromDialog(const CCmString& challenge, CCmHttpProxyInfo* record, ICmObserver* observer,
                            int tryStored) override {
    std::lock_guard<std::mutex> lock(mu);
    asked.push_back(challenge);
    tryStoredFlags.push_back(tryStored);
    if (answers.empty()) return GETTER_FAILED;
    const Answer a = answers.front();
    answers.erase(answers.begin());
    if (a.result == GETTER_SUCCESS) {
      record->SetUserName(a.user);
      record->SetPasswd(a.password);
    }
    if (a.result == GETTER_PENDING) pendingObserver = observer;
    return a.result;
  }
  void ClearAuthDialogFlag() override { ++dialogCleared; }
  ICmHttpAuthInfoGetter* GetHttpAuthInfoGetter() override { return this; }
  void SaveAuthInfo() override { ++saved; }
  void InterruptGetAuthInfoBlocked(ICmObserver* observer, int) override {
    std::lock_guard<std::mutex> lock(mu);
    interrupted.push_back(observer);
  }
  size_t Asked() {
    std::lock_guard<std::mutex> lock(mu);
    return asked.size();
  }

  std::mutex mu;
  std::vector<Answer> answers;
  std::vector<std::string> asked;
  std::vector<int> tryStoredFlags;
  std::vector<std::string> recordsMade;
  std::vector<int> progress;
  std::vector<ICmObserver*> interrupted;
  ICmObserver* pendingObserver = nullptr;
  std::atomic<int> dialogCleared{0};
  std::atomic<int> saved{0};
};

class HttpAuthTest : public HttpClientTest {
 protected:
  void SetUp() override {
    HttpClientTest::SetUp();
    CmSetHttpProxyProgress(&fake);
  }
  void TearDown() override {
    HttpClientTest::TearDown();
    CmSetHttpProxyProgress(nullptr);
  }

 public:
  static std::string Header(const std::string& request, const std::string& name) {
    const std::string key = "\r\n" + name + ": ";
    const size_t at = request.find(key);
    if (at == std::string::npos) return "<none>";
    const size_t start = at + key.size();
    return request.substr(start, request.find("\r\n", start) - start);
  }

 protected:
  FakeCredentials fake;
};

std::string Challenge(int status, const std::string& lines) {
  return "HTTP/1.1 " + std::to_string(status) + " Auth\r\n" + lines + "Content-Length: 4\r\nConnection: keep-alive\r\n\r\ndeny";
}

using Getter = ICmHttpAuthInfoGetter;

TEST_F(HttpAuthTest, BasicFirstUsableLineWinsAndANewSinkSendsItAtOnce) {
  HttpPeer peer;
  peer.Push(Challenge(401, "WWW-Authenticate: Negotiate\r\nWWW-Authenticate: Basic realm=\"x\"\r\n"
                           "WWW-Authenticate: Digest realm=\"x\", nonce=\"n\"\r\n"));
  peer.Push(kOk5);
  peer.Push(kOk5);
  fake.answers = {{Getter::GETTER_SUCCESS, "Aladdin", "open sesame"}};
  Make(Local(peer.Port(), "/p"));
  ASSERT_EQ(Open(), CM_OK);
  ASSERT_TRUE(sink.WaitReceived(1));
  EXPECT_EQ(sink.Received(), std::vector<std::string>{"hello"});  // the challenge's body is not delivered
  // Credentials from the source: the request goes out on a new connection,
  // which the user sees as a second OnConnect.
  EXPECT_EQ(sink.Connects(), (std::vector<CmResult>{CM_OK, CM_OK}));
  ASSERT_EQ(peer.Connections(), 2);
  EXPECT_EQ(Header(peer.Received(0), "Authorization"), "<none>");
  EXPECT_EQ(Header(peer.Received(1), "Authorization"), "Basic QWxhZGRpbjpvcGVuIHNlc2FtZQ==");
  EXPECT_EQ(fake.asked, std::vector<std::string>{"Basic realm=\"x\""});
  EXPECT_EQ(fake.tryStoredFlags, std::vector<int>{1});
  EXPECT_EQ(fake.recordsMade, std::vector<std::string>{"127.0.0.1:" + std::to_string(peer.Port())});
  EXPECT_EQ(fake.saved.load(), 1);
  // Reopened with another sink: the saved Basic credentials go with the
  // first request, unasked.
  Sink second;
  ASSERT_EQ(OnNet([&] {
              channel->Disconnect(CM_OK);
              return channel->AsyncOpen(&second);
            }),
            CM_OK);
  ASSERT_TRUE(second.WaitReceived(1));
  ASSERT_EQ(peer.Connections(), 3);
  EXPECT_EQ(Header(peer.Received(2), "Authorization"), "Basic QWxhZGRpbjpvcGVuIHNlc2FtZQ==");
  EXPECT_EQ(fake.Asked(), 1u);
  Close();
}

TEST_F(HttpAuthTest, DigestAnswerChecksOutAndNoSecretIsTraced) {
  HttpPeer peer;
  peer.Push(Challenge(401, "WWW-Authenticate: Digest realm=\"r@h\", qop=\"auth\", nonce=\"abc123\", opaque=\"op\"\r\n"));
  peer.Push(kOk5);
  fake.answers = {{Getter::GETTER_SUCCESS, "Mufasa", "Circle Of Life"}};
  dvologger::testing::Capture capture;
  Make(Local(peer.Port(), "/dir/index.html?x=1"));
  ASSERT_EQ(Open(), CM_OK);
  ASSERT_TRUE(sink.WaitReceived(1));
  ASSERT_EQ(peer.Connections(), 2);
  const std::string value = Header(peer.Received(1), "Authorization");
  const size_t at = value.find("cnonce=\"");
  ASSERT_NE(at, std::string::npos) << value;
  const std::string cnonce = value.substr(at + 8, 16);
  auto md5 = [](const std::string& t) {
    unsigned char d[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    EVP_Digest(t.data(), t.size(), d, &n, EVP_md5(), nullptr);
    char hex[2 * EVP_MAX_MD_SIZE + 1];
    for (unsigned int i = 0; i < n; ++i) snprintf(hex + 2 * i, 3, "%02x", d[i]);
    return std::string(hex, 2 * n);
  };
  const std::string response = md5(md5("Mufasa:r@h:Circle Of Life") + ":abc123:00000001:" + cnonce + ":auth:" +
                                   md5("GET:/dir/index.html?x=1"));
  EXPECT_EQ(value, "Digest username=\"Mufasa\", realm=\"r@h\", nonce=\"abc123\", uri=\"/dir/index.html?x=1\", "
                   "response=\"" + response + "\", opaque=\"op\", qop=auth, nc=00000001, cnonce=\"" + cnonce + "\"");
  for (const std::string& text : capture.texts()) {
    EXPECT_EQ(text.find("Circle Of Life"), std::string::npos) << text;
    EXPECT_EQ(text.find(response), std::string::npos) << text;
  }
}

TEST_F(HttpAuthTest, ProxyRecordWithAUserNameAnswersOnTheSameConnectionUnasked) {
  HttpPeer proxy;
  proxy.Push(Challenge(407, "Proxy-Authenticate: Basic realm=\"proxy\"\r\n"));
  proxy.Push(kOk5);
  dvologger::testing::Capture capture;
  ASSERT_EQ(OnNet([&] {
              CCmHttpUrl* u = nullptr;
              CmResult rv = CCmChannelManager::Instance()->CreateUrl(u, "http://origin.test/doc");
              if (rv != CM_OK) return rv;
              auto* record = new CCmHttpProxyInfo();
              record->AddReference();
              record->Init("127.0.0.1", proxy.Port(), CCmHttpProxyInfo::PROXY_HTTP);
              record->SetUserName("puser");
              record->SetPasswd("ppass-secret");
              rv = CCmChannelManager::Instance()->CreateChannelHttpClientWithProxy(channel, u, record);
              record->ReleaseReference();
              u->ReleaseReference();
              return rv;
            }),
            CM_OK);
  sink.body = "b=1";
  ASSERT_EQ(OnNet([&] { return channel->SetRequestMethod("POST"); }), CM_OK);
  ASSERT_EQ(Open(), CM_OK);
  ASSERT_TRUE(sink.WaitReceived(1));
  EXPECT_EQ(sink.Connects(), std::vector<CmResult>{CM_OK});
  EXPECT_EQ(proxy.Connections(), 1);
  const std::string all = proxy.Received(0);
  const size_t second = all.find("POST http://origin.test/doc HTTP/1.1", 1);
  ASSERT_NE(second, std::string::npos) << all;
  EXPECT_EQ(Header(all.substr(second), "Proxy-Authorization"), "Basic cHVzZXI6cHBhc3Mtc2VjcmV0");
  EXPECT_EQ(all.substr(all.size() - 3), "b=1");  // the body went again
  EXPECT_TRUE(fake.asked.empty());
  EXPECT_NE(std::find(fake.progress.begin(), fake.progress.end(), ICmHttpProxyProgress::PROCESS_AUTHENTICATING),
            fake.progress.end());
  for (const std::string& text : capture.texts()) {
    EXPECT_EQ(text.find("ppass-secret"), std::string::npos) << text;
    EXPECT_EQ(text.find("cHVzZXI6cHBhc3Mtc2VjcmV0"), std::string::npos) << text;
  }
}

TEST_F(HttpAuthTest, ProxyNamedOnlyByAScriptGetsNoBasic) {
  struct Case {
    const char* name;
    std::string lines;
    CmResult reason;  // 0: the page arrives
    const char* sent;  // the start of the Proxy-Authorization value sent
    bool held;         // the record holds puser's credentials already
    const char* remembered;  // the scheme remembered on the record
  };
  const Case cases[] = {
      {"basic only", "Proxy-Authenticate: Basic realm=\"p\"\r\n", CM_ERROR_NOT_FOUND, nullptr, false, ""},
      {"basic then digest", "Proxy-Authenticate: Basic realm=\"p\"\r\nProxy-Authenticate: Digest realm=\"p\", nonce=\"n\"\r\n",
       CM_OK, "Digest username=\"puser\"", false, ""},
      // The scheme word ends at a tab as well as at a space, and a longer
      // word is another scheme: neither is Basic by another spelling.
      {"tab behind basic, credentials held", "Proxy-Authenticate: Basic\trealm=\"p\"\r\n", CM_ERROR_NOT_FOUND, nullptr,
       true, ""},
      {"BASIC in capitals, credentials held", "Proxy-Authenticate: BASIC realm=\"p\"\r\n", CM_ERROR_NOT_FOUND, nullptr,
       true, ""},
      {"basicx, credentials held", "Proxy-Authenticate: BasicX realm=\"p\"\r\n", CM_ERROR_NOT_FOUND, nullptr, true, ""},
      // Basic remembered on the record is not sent ahead of a challenge.
      {"remembered basic, credentials held", "Proxy-Authenticate: Basic realm=\"p\"\r\n", CM_ERROR_NOT_FOUND, nullptr,
       true, "Basic"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HttpPeer proxy;
    proxy.Push(Challenge(407, c.lines));
    proxy.Push(kOk5);
    fake.answers = {{Getter::GETTER_SUCCESS, "puser", "ppass-secret"}};
    fake.asked.clear();
    ASSERT_EQ(OnNet([&] {
                CCmHttpUrl* u = nullptr;
                CmResult rv = CCmChannelManager::Instance()->CreateUrl(u, "http://origin.test/doc");
                if (rv != CM_OK) return rv;
                auto* record = new CCmHttpProxyInfo();
                record->AddReference();
                record->Init("127.0.0.1", proxy.Port(), CCmHttpProxyInfo::PROXY_HTTP);
                record->SetNamedByScript(1);
                if (c.held) {
                  record->SetUserName("puser");
                  record->SetPasswd("ppass-secret");
                }
                record->SetAuthScheme(c.remembered);
                rv = CCmChannelManager::Instance()->CreateChannelHttpClientWithProxy(channel, u, record);
                record->ReleaseReference();
                u->ReleaseReference();
                return rv;
              }),
              CM_OK);
    ASSERT_EQ(Open(), CM_OK);
    ASSERT_TRUE(testkit::wait_until([&] { return !sink.Received().empty() || !sink.Disconnects().empty(); }));
    std::string all;
    for (int i = 0; i < proxy.Connections(); ++i) all += proxy.Received(static_cast<size_t>(i));
    EXPECT_EQ(all.find("cHVzZXI6cHBhc3Mtc2VjcmV0"), std::string::npos);  // Basic of puser:ppass-secret
    if (c.reason != CM_OK) {
      EXPECT_EQ(sink.Disconnects(), std::vector<CmResult>{c.reason});
      EXPECT_TRUE(fake.asked.empty());
      EXPECT_EQ(all.find("Proxy-Authorization"), std::string::npos);
    } else {
      EXPECT_EQ(sink.Received(), std::vector<std::string>{"hello"});
      const size_t at = all.rfind("GET http://origin.test/doc");
      ASSERT_NE(at, std::string::npos);
      const std::string value = Header(all.substr(at), "Proxy-Authorization");
      EXPECT_EQ(value.rfind(c.sent, 0), 0u) << value;
    }
    Close();
    Settle();
    sink.disconnects.clear();
    sink.connects.clear();
    sink.received.clear();
  }
}

TEST_F(HttpAuthTest, ThreeRefusedPasswordsGiveUp) {
  HttpPeer peer;
  for (int i = 0; i < 4; ++i) peer.Push(Challenge(401, "WWW-Authenticate: Basic realm=\"x\"\r\n"));
  fake.answers = {{Getter::GETTER_SUCCESS, "u", "bad1"},
                  {Getter::GETTER_SUCCESS, "u", "bad2"},
                  {Getter::GETTER_SUCCESS, "u", "bad3"},
                  {Getter::GETTER_SUCCESS, "u", "bad4"}};
  dvologger::testing::Capture capture;
  Make(Local(peer.Port(), "/p"));
  ASSERT_EQ(Open(), CM_OK);
  ASSERT_TRUE(sink.WaitDisconnect());
  EXPECT_EQ(sink.Disconnects(), std::vector<CmResult>{CM_ERROR_HTTP_AUTH_GIVEN_UP});
  // Every value sent went out, and none reached a trace.
  for (const char* value : {"dTpiYWQx", "dTpiYWQy", "dTpiYWQz"}) {
    bool sent = false;
    for (int i = 0; i < peer.Connections(); ++i) {
      sent = sent || peer.Received(static_cast<size_t>(i)).find(value) != std::string::npos;
    }
    EXPECT_TRUE(sent) << value;
    EXPECT_FALSE(capture.contains(value)) << value;
  }
  EXPECT_FALSE(capture.contains("bad1"));
  EXPECT_EQ(fake.tryStoredFlags, (std::vector<int>{1, 0, 0}));
  EXPECT_EQ(peer.Connections(), 4);
  EXPECT_TRUE(sink.Received().empty());
}

TEST_F(HttpAuthTest, OutcomesOfTheCredentialSource) {
  struct Case {
    const char* name;
    int result;
    CmResult reason;
  };
  const Case cases[] = {
      {"cancelled", Getter::GETTER_CANCELLED, CM_ERROR_HTTP_AUTH_CANCELLED},
      {"interrupted", Getter::GETTER_INTERRUPTED, CM_ERROR_HTTP_AUTH_CANCELLED},
      {"failed", Getter::GETTER_FAILED, CM_ERROR_FAILURE},
      {"unknown", 9, CM_ERROR_FAILURE},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HttpPeer peer;
    peer.Push(Challenge(401, "WWW-Authenticate: Basic realm=\"x\"\r\n"));
    fake.answers = {{c.result, "", ""}};
    fake.asked.clear();
    Make(Local(peer.Port(), "/p"));
    ASSERT_EQ(Open(), CM_OK);
    ASSERT_TRUE(sink.WaitDisconnect());
    EXPECT_EQ(sink.Disconnects(), std::vector<CmResult>{c.reason});
    EXPECT_EQ(fake.asked.size(), 1u);
    Settle();
    EXPECT_EQ(peer.Connections(), 1);
    Close();
    sink.disconnects.clear();
    sink.connects.clear();
  }
}

TEST_F(HttpAuthTest, PendingAnswerArrivesLater) {
  struct Case {
    const char* name;
    int result;
    bool delivered;
    CmResult reason;  // when not delivered
  };
  const Case cases[] = {
      {"success", Getter::GETTER_SUCCESS, true, CM_OK},
      {"cancelled", Getter::GETTER_CANCELLED, false, CM_ERROR_HTTP_AUTH_CANCELLED},
      {"failed", Getter::GETTER_FAILED, false, CM_ERROR_FAILURE},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HttpPeer peer;
    peer.Push(Challenge(401, "WWW-Authenticate: Basic realm=\"x\"\r\n"));
    peer.Push(kOk5);
    fake.answers = {{Getter::GETTER_PENDING, "", ""}};
    fake.dialogCleared = 0;
    dvologger::testing::Capture capture;
    Make(Local(peer.Port(), "/p"));
    ASSERT_EQ(Open(), CM_OK);
    ASSERT_TRUE(testkit::wait_until([&] { return fake.Asked() == 1; }));
    Settle();
    EXPECT_TRUE(sink.Disconnects().empty());
    OnNet([&] {
      CCmHttpAuthInfoAnswer answer;
      answer.m_Result = c.result;
      answer.m_strUserName = "Aladdin";
      answer.m_strPassword = "open sesame";
      fake.pendingObserver->OnObserve("AuthInfoGetter", &answer);
      return CM_OK;
    });
    EXPECT_EQ(fake.dialogCleared.load(), 1);
    if (c.delivered) {
      ASSERT_TRUE(sink.WaitReceived(1));
      // The 401 kept its connection: the answer went out on it.
      EXPECT_EQ(peer.Connections(), 1);
      const std::string all = peer.Received(0);
      EXPECT_EQ(Header(all.substr(all.find("GET /p", 1)), "Authorization"), "Basic QWxhZGRpbjpvcGVuIHNlc2FtZQ==");
    } else {
      ASSERT_TRUE(sink.WaitDisconnect());
      EXPECT_EQ(sink.Disconnects(), std::vector<CmResult>{c.reason});
    }
    for (const std::string& text : capture.texts()) {
      EXPECT_EQ(text.find("open sesame"), std::string::npos) << text;
      EXPECT_EQ(text.find("QWxhZGRpbjpvcGVuIHNlc2FtZQ=="), std::string::npos) << text;
    }
    Close();
    sink.disconnects.clear();
    sink.connects.clear();
    sink.received.clear();
    fake.asked.clear();
  }
}

TEST_F(HttpAuthTest, DisconnectWhilePendingInterruptsAndCallsNothingBack) {
  HttpPeer peer;
  peer.Push(Challenge(401, "WWW-Authenticate: Basic realm=\"x\"\r\n"));
  fake.answers = {{Getter::GETTER_PENDING, "", ""}};
  Make(Local(peer.Port(), "/p"));
  ASSERT_EQ(Open(), CM_OK);
  ASSERT_TRUE(testkit::wait_until([&] { return fake.Asked() == 1; }));
  ICmObserver* observer = fake.pendingObserver;
  OnNet([&] { return channel->Disconnect(CM_OK); });
  EXPECT_EQ(fake.interrupted, std::vector<ICmObserver*>{observer});
  // A late answer posted before the interrupt is ignored.
  OnNet([&] {
    CCmHttpAuthInfoAnswer answer;
    answer.m_Result = Getter::GETTER_SUCCESS;
    observer->OnObserve("AuthInfoGetter", &answer);
    return CM_OK;
  });
  Settle();
  EXPECT_TRUE(sink.Disconnects().empty());
  EXPECT_EQ(peer.Connections(), 1);
}

TEST_F(HttpAuthTest, ChallengesThatCannotBeAnswered) {
  struct Case {
    const char* name;
    std::string lines;
    CmResult reason;
    bool asked;
  };
  const Case cases[] = {
      {"no known scheme", "WWW-Authenticate: Negotiate, NTLM\r\nWWW-Authenticate: Bearer\r\n", CM_ERROR_NOT_FOUND,
       false},
      {"no challenge at all", "", CM_ERROR_NOT_FOUND, false},
      {"digest without closing quote", "WWW-Authenticate: Digest realm=\"r, nonce=\"n\r\n", CM_ERROR_FAILURE, true},
      {"digest of another algorithm", "WWW-Authenticate: Digest realm=\"r\", nonce=\"n\", algorithm=SHA-256\r\n",
       CM_ERROR_FAILURE, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HttpPeer peer;
    peer.Push(Challenge(401, c.lines));
    peer.Push(kOk5);
    fake.answers = {{Getter::GETTER_SUCCESS, "u", "p"}};
    fake.asked.clear();
    Make(Local(peer.Port(), "/p"));
    ASSERT_EQ(Open(), CM_OK);
    ASSERT_TRUE(sink.WaitDisconnect());
    EXPECT_EQ(sink.Disconnects(), std::vector<CmResult>{c.reason});
    EXPECT_EQ(!fake.asked.empty(), c.asked);
    Settle();
    EXPECT_TRUE(sink.Received().empty());
    Close();
    sink.disconnects.clear();
    sink.connects.clear();
  }
}

// A plain client (flags 0) in a process where nothing made the proxy
// manager yet: the challenge makes it, and the credentials given for the
// server's host and port answer.
TEST_F(HttpClientTest, PlainClientAnswersChallengesThroughTheProcessManager) {
  const std::string keyDir = registry.path().string() + "/key";
  ::setenv("PARLUNE_CREDENTIAL_KEY_DIR", keyDir.c_str(), 1);
  struct Case {
    const char* name;
    std::string challenge;
    const char* password;  // preset for the server; null: none
    int challenges;        // 401s before the page
    std::vector<CmResult> disconnects;
    const char* authorization;  // the start of the last request's header
  };
  const Case cases[] = {
      {"no credentials", "WWW-Authenticate: Basic realm=\"x\"\r\n", nullptr, 1, {CM_ERROR_HTTP_AUTH_CANCELLED},
       nullptr},
      {"basic", "WWW-Authenticate: Basic realm=\"x\"\r\n", "open sesame", 1, {}, "Basic QWxhZGRpbjpvcGVuIHNlc2FtZQ=="},
      {"digest", "WWW-Authenticate: Digest realm=\"r\", qop=\"auth\", nonce=\"n1\"\r\n", "open sesame", 1, {},
       "Digest username=\"Aladdin\", realm=\"r\", nonce=\"n1\""},
      {"wrong password", "WWW-Authenticate: Basic realm=\"x\"\r\n", "wrong", 4, {CM_ERROR_HTTP_AUTH_GIVEN_UP},
       "Basic QWxhZGRpbjp3cm9uZw=="},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HttpPeer peer;
    for (int i = 0; i < c.challenges; ++i) peer.Push(Challenge(401, c.challenge));
    peer.Push(kOk5);
    const std::string hostPort = "127.0.0.1:" + std::to_string(peer.Port());
    if (c.password) SetProxyUsernameAndPassword(hostPort.c_str(), "Aladdin", c.password);
    Make(Local(peer.Port(), "/p"));
    ASSERT_EQ(Open(), CM_OK);
    ASSERT_TRUE(testkit::wait_until([&] { return !sink.Received().empty() || !sink.Disconnects().empty(); }));
    EXPECT_NE(CmGetHttpProxyProgress(), nullptr);
    EXPECT_EQ(sink.Disconnects(), c.disconnects);
    if (c.disconnects.empty()) {
      EXPECT_EQ(sink.Received(), std::vector<std::string>{"hello"});
    }
    const std::string last = peer.Received(static_cast<size_t>(peer.Connections() - 1));
    const std::string value = HttpAuthTest::Header(last.substr(last.rfind("GET /p")), "Authorization");
    if (c.authorization) {
      EXPECT_EQ(value.rfind(c.authorization, 0), 0u) << value;
    } else {
      EXPECT_EQ(value, "<none>");
      EXPECT_EQ(peer.Connections(), 1);
    }
    Close();
    Settle();
    sink.disconnects.clear();
    sink.connects.clear();
    sink.received.clear();
  }
  // What was given for the hosts before never answers another one.
  {
    HttpPeer peer;
    peer.Push(Challenge(401, "WWW-Authenticate: Basic realm=\"x\"\r\n"));
    Make(Local(peer.Port(), "/p"));
    ASSERT_EQ(Open(), CM_OK);
    ASSERT_TRUE(sink.WaitDisconnect());
    EXPECT_EQ(sink.Disconnects(), std::vector<CmResult>{CM_ERROR_HTTP_AUTH_CANCELLED});
    EXPECT_EQ(peer.Connections(), 1);
    EXPECT_EQ(HttpAuthTest::Header(peer.Received(0), "Authorization"), "<none>");
    Close();
  }
  ::unsetenv("PARLUNE_CREDENTIAL_KEY_DIR");
}

// The credentials of the proxy the settings named never go to a server that
// asks, nor to a proxy only a script named; Basic never goes to the latter.
struct ProxyCredentialsRelay : ICmHttpAuthInfoGetter {
  GETTER_RESULT GetAuthInfoBlocked(const CCmString&, int, CCmString& user, CCmString& password, ICmObserver*) override {
    ++asked;
    user = "proxy-user";
    password = "proxy-secret";
    return GETTER_SUCCESS;
  }
  void InterruptGetAuthInfoBlocked(ICmObserver*, int) override {}
  void SaveAuthInfo() override {}
  std::atomic<int> asked{0};
};
ProxyCredentialsRelay* g_proxyRelay;

TEST_F(HttpClientTest, ServerChallengeNeverGetsTheProxyCredentials) {
  ProxyCredentialsRelay relay;
  g_proxyRelay = &relay;
  CCmHttpProxyManager::CredentialSources sources;
  sources.pfnRelay = [] { return static_cast<ICmHttpAuthInfoGetter*>(g_proxyRelay); };
  sources.pfnSaved = [] { return static_cast<ICmHttpAuthInfoGetter*>(g_proxyRelay); };
  auto manager = CCmHttpProxyManager::MakeForTesting(sources);  // no prompt: the request is cancelled
  CmSetHttpProxyProgress(manager.get());
  for (const char* scheme : {"Basic realm=\"x\"", "Digest realm=\"x\", nonce=\"n\"", "NTLM"}) {
    SCOPED_TRACE(scheme);
    HttpPeer peer;
    peer.Push(Challenge(401, std::string("WWW-Authenticate: ") + scheme + "\r\n"));
    peer.Push(kOk5);
    Make(Local(peer.Port(), "/p"));
    ASSERT_EQ(Open(), CM_OK);
    ASSERT_TRUE(sink.WaitDisconnect());
    EXPECT_EQ(sink.Disconnects(), std::vector<CmResult>{CM_ERROR_FAILURE});
    Settle();
    EXPECT_EQ(relay.asked.load(), 0);
    for (int i = 0; i < peer.Connections(); ++i) {
      const std::string bytes = peer.Received(static_cast<size_t>(i));
      EXPECT_EQ(bytes.find("Authorization"), std::string::npos) << bytes;
    }
    Close();
    sink.disconnects.clear();
    sink.connects.clear();
  }
  CmSetHttpProxyProgress(nullptr);
}

TEST_F(HttpAuthTest, RedirectionToAnotherHostDropsTheServerRecord) {
  HttpPeer first;
  HttpPeer second;
  first.Push(Challenge(401, "WWW-Authenticate: Basic realm=\"x\"\r\n"));
  first.Push(Redirect(302, Local(second.Port(), "/other")));
  second.Push(Challenge(401, "WWW-Authenticate: Basic realm=\"y\"\r\n"));
  second.Push(kOk5);
  fake.answers = {{Getter::GETTER_SUCCESS, "first", "pw1"}, {Getter::GETTER_SUCCESS, "second", "pw2"}};
  Make(Local(first.Port(), "/p"));
  ASSERT_EQ(Open(), CM_OK);
  ASSERT_TRUE(sink.WaitReceived(1));
  ASSERT_EQ(second.Connections(), 2);
  EXPECT_EQ(Header(second.Received(0), "Authorization"), "<none>");
  // The second host's challenge was asked about, not answered with the first
  // host's password.
  EXPECT_EQ(fake.asked.size(), 2u);
  EXPECT_EQ(Header(second.Received(1), "Authorization"), "Basic c2Vjb25kOnB3Mg==");
  EXPECT_EQ(fake.recordsMade.size(), 2u);
}

// https with the test authority; the wrong host or an unknown authority
// fails OnConnect before a request byte goes out.
class HttpsClientTest : public HttpClientTest {
 protected:
  void SetUp() override {
    HttpClientTest::SetUp();
    ca = dvo::cert::testing::MakeCert({.commonName = "Http Test Root", .altNames = {}, .isCa = true}, nullptr);
    ASSERT_TRUE(dvo::cert::testing::AddTrustAnchorPem(ca.Pem()));
    dvo::cert::testing::UseSystemStore(false);
    host = cmtest::UniqueHost("https");
    cmtest::ScriptedResolver::Install();
    cmtest::ScriptedResolver::Set(host, {{"127.0.0.1"}, {}, 0, 0, false, true});
  }
  void TearDown() override {
    HttpClientTest::TearDown();
    CmSetResolverFunctionsForTesting(nullptr);
    dvo::cert::testing::ClearTrustAnchors();
    dvo::cert::testing::UseSystemStore(true);
  }
  dvo::cert::testing::TestCert ca;
  std::string host;
};

TEST_F(HttpsClientTest, TrustedServerAnswers) {
  const auto leaf = dvo::cert::testing::MakeCert({.commonName = host, .altNames = {"DNS:" + host}}, &ca);
  HttpPeer peer(leaf.cert.get(), leaf.key.get());
  peer.Push(kOk5);
  Make("https://" + host + ":" + std::to_string(peer.Port()) + "/secure");
  ASSERT_EQ(Open(), CM_OK);
  ASSERT_TRUE(sink.WaitReceived(1));
  EXPECT_EQ(sink.Connects(), std::vector<CmResult>{CM_OK});
  EXPECT_EQ(sink.Received(), std::vector<std::string>{"hello"});
  EXPECT_EQ(peer.Received(0).rfind("GET /secure HTTP/1.1\r\nHost: " + host + ":", 0), 0u);
}

TEST_F(HttpsClientTest, WrongHostOrUnknownAuthorityFailsBeforeAnyRequestByte) {
  const auto other = dvo::cert::testing::MakeCert({.commonName = "other.test", .altNames = {"DNS:other.test"}}, &ca);
  const auto strangerCa = dvo::cert::testing::MakeCert({.commonName = "Stranger Root", .altNames = {}, .isCa = true}, nullptr);
  const auto stranger = dvo::cert::testing::MakeCert({.commonName = host, .altNames = {"DNS:" + host}}, &strangerCa);
  for (const dvo::cert::testing::TestCert* leaf : {&other, &stranger}) {
    HttpPeer peer(leaf->cert.get(), leaf->key.get());
    peer.Push(kOk5);
    Make("https://" + host + ":" + std::to_string(peer.Port()) + "/secure");
    ASSERT_EQ(Open(), CM_OK);
    ASSERT_TRUE(sink.WaitConnect());
    EXPECT_NE(sink.Connects()[0], CM_OK);
    Settle();
    EXPECT_TRUE(sink.Received().empty());
    EXPECT_TRUE(peer.WaitAllClosed());
    EXPECT_EQ(peer.Received(0), "");
    Close();
    sink.connects.clear();
  }
}

TEST_F(HttpsClientTest, RedirectionToHttpsOnAnotherHostAndRelativeKeepsHttps) {
  const auto leaf = dvo::cert::testing::MakeCert({.commonName = host, .altNames = {"DNS:" + host}}, &ca);
  HttpPeer secure(leaf.cert.get(), leaf.key.get());
  HttpPeer plain;
  const std::string secureBase = "https://" + host + ":" + std::to_string(secure.Port());
  plain.Push(Redirect(301, secureBase + "/secure"));
  secure.Push(Redirect(302, "/next"));
  secure.Push(kOk5);
  const std::string plainHost = cmtest::UniqueHost("plain");
  cmtest::ScriptedResolver::Set(plainHost, {{"127.0.0.1"}, {}, 0, 0, false, true});
  Make("http://" + plainHost + ":" + std::to_string(plain.Port()) + "/start");
  ASSERT_EQ(Open(), CM_OK);
  ASSERT_TRUE(sink.WaitReceived(1));
  EXPECT_EQ(sink.Received(), std::vector<std::string>{"hello"});
  ASSERT_EQ(secure.Connections(), 2);
  EXPECT_EQ(RequestLine(secure.Received(0)), "GET /secure HTTP/1.1");
  EXPECT_NE(secure.Received(0).find("\r\nHost: " + host + ":" + std::to_string(secure.Port()) + "\r\n"),
            std::string::npos);
  // The relative location continued over TLS (the peer speaks nothing else).
  EXPECT_EQ(RequestLine(secure.Received(1)), "GET /next HTTP/1.1");
  EXPECT_EQ(sink.Connects(), std::vector<CmResult>{CM_OK});
}

}  // namespace channel_http_client_test
}  // namespace
