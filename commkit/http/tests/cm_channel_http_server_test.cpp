// The HTTP acceptor and server channel against raw loopback clients: the
// listener is the transport's TCP listener, handed in through the listener
// seam so the test learns its port.
#include "commkit/http/cm_channel_http_server.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "commkit/core/cm_message_block.h"
#include "commkit/core/cm_thread_manager.h"
#include "commkit/core/tests/test_support.h"
#include "commkit/http/cm_http_connector_factory.h"
#include "commkit/http/cm_http_interface.h"
#include "commkit/transport/cm_acceptor_tcp.h"
#include "commkit/transport/cm_transport_parameter.h"
#include "commkit/transport/tests/connector_test_support.h"
#include "platform/clock.h"
#include "testkit/wait/wait.h"

namespace {

using cmtest::OnNet;

std::atomic<uint32_t> g_listenerType{0};
std::mutex g_listenersMu;
std::vector<CCmAcceptorTcp*> g_listeners;  // made by the seam, not owned

CmResult RecordingListener(uint32_t type, ICmAcceptor*& out) {
  g_listenerType = type;
  auto* listener = new CCmAcceptorTcp();
  listener->AddReference();
  {
    std::lock_guard<std::mutex> lock(g_listenersMu);
    g_listeners.push_back(listener);
  }
  out = listener;
  return CM_OK;
}

// The user's side: takes every server channel, opens it and records what
// it delivers; `answer` runs on the first delivered block.
struct ServerUser : ICmChannelServerSink, ICmTransportSink {
  void OnServerCreation(ICmChannelHttpServer* server) override {
    server->AddReference();
    {
      std::lock_guard<std::mutex> lock(mu);
      servers.push_back(server);
    }
    server->OpenWithSink(this);
  }
  void OnReceive(CCmMessageBlock& data, ICmTransport* channel, CCmTransportParameter*) override {
    bool first = false;
    {
      std::lock_guard<std::mutex> lock(mu);
      blocks.push_back(data.FlattenChained());
      first = blocks.size() == 1;
    }
    if (first && answer) answer(static_cast<ICmChannelHttpServer*>(channel));
  }
  void OnSend(ICmTransport*, CCmTransportParameter*) override {}
  void OnDisconnect(CmResult reason, ICmTransport*) override {
    std::lock_guard<std::mutex> lock(mu);
    disconnects.push_back(reason);
  }
  std::vector<std::string> Blocks() {
    std::lock_guard<std::mutex> lock(mu);
    return blocks;
  }
  std::vector<CmResult> Disconnects() {
    std::lock_guard<std::mutex> lock(mu);
    return disconnects;
  }
  void Release() {
    for (ICmChannelHttpServer* s : servers) {
      s->Disconnect(CM_OK);
      s->ReleaseReference();
    }
    servers.clear();
  }
  std::mutex mu;
  std::vector<ICmChannelHttpServer*> servers;
  std::vector<std::string> blocks;
  std::vector<CmResult> disconnects;
  std::function<void(ICmChannelHttpServer*)> answer;
};

int ConnectTo(uint16_t port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// Reads until `want` bytes arrived, the peer closed, or a generous bound.
std::string ReadSome(int fd, size_t want) {
  std::string got;
  const auto end = platform::Clock::real().steady_now() + std::chrono::seconds(10);
  while (got.size() < want && platform::Clock::real().steady_now() < end) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 100) <= 0) continue;
    char buf[4096];
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
  return got;
}

void WriteAll(int fd, const std::string& bytes) {
  size_t off = 0;
  while (off < bytes.size()) {
    const ssize_t n = send(fd, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
    if (n <= 0) return;
    off += static_cast<size_t>(n);
  }
}

CmResult Send(ICmChannelHttpServer* server, const std::string& text) {
  std::string copy = text;
  CCmMessageBlock mb(static_cast<uint32_t>(copy.size()), copy.data(), CCmMessageBlock::DONT_DELETE,
                     static_cast<uint32_t>(copy.size()));
  return server->SendData(mb);
}

class HttpServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    signal(SIGPIPE, SIG_IGN);
    ASSERT_NE(CCmThreadManager::Instance(), nullptr);
    CmSetHttpListenerFactory(&RecordingListener);
  }
  void TearDown() override {
    for (int fd : fds) close(fd);
    OnNet([&] {
      user.Release();
      for (ICmChannelServerAcceptor* a : acceptors) {
        a->StopListen(CM_OK);
        a->ReleaseReference();
      }
      return CM_OK;
    });
    for (int i = 0; i < 3; ++i) OnNet([] { return CM_OK; });
    CmSetHttpListenerFactory(nullptr);
    std::lock_guard<std::mutex> lock(g_listenersMu);
    g_listeners.clear();
  }
  // Starts an acceptor on 127.0.0.1 with a port the system picks.
  uint16_t Listen(unsigned long flags = 0) {
    ICmChannelServerAcceptor* acceptor = nullptr;
    EXPECT_EQ(OnNet([&] { return CCmChannelManager::Instance()->CreateHttpAcceptor(acceptor, flags); }), CM_OK);
    acceptors.push_back(acceptor);
    const CCmInetAddr addr = cmtest::Numeric("127.0.0.1", 0);
    EXPECT_EQ(OnNet([&] { return acceptor->StartListen(&user, addr, 1); }), CM_OK);
    CCmInetAddr local;
    OnNet([&] {
      std::lock_guard<std::mutex> lock(g_listenersMu);
      CCmSocketBase probe;
      probe.SetHandle(g_listeners.back()->GetHandle());
      probe.GetLocalAddr(local);
      probe.SetHandle(CM_INVALID_HANDLE);
      return CM_OK;
    });
    return local.GetPort();
  }
  int Client(uint16_t port) {
    const int fd = ConnectTo(port);
    fds.push_back(fd);
    return fd;
  }
  // A client with a small receive window, so that the connection cannot
  // take a large answer at once; -1 when it cannot connect.
  int SmallWindowClient(uint16_t port) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    fds.push_back(fd);
    const int window = 65536;
    if (setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &window, sizeof window) != 0) return -1;
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(port);
    return connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0 ? fd : -1;
  }

  // Lets the user's channels go and forgets what they delivered, for the
  // next case on the same listener.
  void ForgetChannels() {
    OnNet([&] {
      user.Release();
      std::lock_guard<std::mutex> lock(user.mu);
      user.blocks.clear();
      return CM_OK;
    });
  }

  ServerUser user;
  std::vector<ICmChannelServerAcceptor*> acceptors;
  std::vector<int> fds;
};

TEST_F(HttpServerTest, GetAnsweredWithTheExactBytesThenRawData) {
  user.answer = [](ICmChannelHttpServer* s) {
    CCmString method, path, host;
    EXPECT_EQ(s->GetRequestMethod(method), CM_OK);
    EXPECT_EQ(s->GetRequestPath(path), CM_OK);
    EXPECT_EQ(s->GetRequestHeader("host", host), CM_OK);
    EXPECT_EQ(method, "GET");
    EXPECT_EQ(path, "/a%20b?x=1");
    EXPECT_EQ(host, "h.test");
    CCmString none;
    EXPECT_EQ(s->GetRequestHeader("X-Missing", none), CM_ERROR_FAILURE);
    EXPECT_EQ(s->GetRequestHeader("", none), CM_ERROR_NOT_FOUND);
    EXPECT_NE(s->GetTcpTransport(), nullptr);
    EXPECT_EQ(Send(s, "hello"), CM_OK);
    EXPECT_EQ(Send(s, "more"), CM_OK);
    EXPECT_EQ(Send(s, ""), CM_ERROR_INVALID_ARG);
  };
  const uint16_t port = Listen();
  EXPECT_EQ(g_listenerType.load(), 1u);
  const int fd = Client(port);
  WriteAll(fd, "GET /a%20b?x=1 HTTP/1.1\r\nHost: h.test\r\n\r\n");
  const std::string expected = "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhellomore";
  EXPECT_EQ(ReadSome(fd, expected.size()), expected);
  EXPECT_EQ(user.Blocks(), std::vector<std::string>{""});
}

// Bytes 0..n-1 of a pattern that shows a lost or repeated stretch.
std::string Pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (i * 7 + i / 4096) % 26);
  return s;
}

// Reads until the peer closes (or a hang limit): everything it sent.
std::string ReadToEnd(int fd) {
  std::string got;
  const auto end = platform::Clock::real().steady_now() + std::chrono::seconds(60);
  char buf[65536];
  while (platform::Clock::real().steady_now() < end) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 100) <= 0) continue;
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
  return got;
}

// A response larger than the connection takes at once, and a POST echoed
// back, each followed at once by Disconnect: the queue goes out whole
// before the connection closes, and the peer reads to the end.
TEST_F(HttpServerTest, LargeAnswersThenDisconnectArriveWhole) {
  struct Case {
    const char* name;
    size_t requestBody;   // 0: a GET
    size_t responseBody;  // the echo when a POST
  };
  const Case cases[] = {
      {"8 MiB response", 0, 8u << 20},
      {"1 MiB POST echo", 1u << 20, 1u << 20},
  };
  const uint16_t port = Listen();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string body = Pattern(c.responseBody);
    std::atomic<CmResult> sent{-1};
    std::atomic<uint32_t> left{1};
    std::atomic<CmResult> closed{-1};
    std::atomic<bool> transportGone{false};
    user.answer = [&](ICmChannelHttpServer* s) {
      std::string copy = c.requestBody ? user.Blocks()[0] : body;
      CCmMessageBlock mb(static_cast<uint32_t>(copy.size()), copy.data(), CCmMessageBlock::DONT_DELETE,
                         static_cast<uint32_t>(copy.size()));
      // A small send buffer (the option reaches the connection): the
      // answer cannot go out in one step.
      int small = 16384;
      EXPECT_EQ(s->SetOption(CM_OPT_TRANSPORT_SEND_BUFFER, &small), CM_OK);
      sent = s->SendData(mb);
      left = mb.GetChainedLength();
      closed = s->Disconnect(CM_OK);
      transportGone = s->GetTcpTransport() == nullptr;
      // Closed for the user: nothing more is taken.
      EXPECT_EQ(Send(s, "late"), CM_ERROR_NOT_INITIALIZED);
    };
    const int fd = SmallWindowClient(port);
    ASSERT_NE(fd, -1);
    std::string request = c.requestBody ? "POST /echo HTTP/1.1\r\nHost: h\r\nContent-Length: " +
                                              std::to_string(c.requestBody) + "\r\n\r\n" + body
                                        : "GET /big HTTP/1.1\r\nHost: h\r\n\r\n";
    std::thread writer([&] { WriteAll(fd, request); });
    const std::string got = ReadToEnd(fd);
    writer.join();
    const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n";
    ASSERT_EQ(got.size(), head.size() + body.size());
    EXPECT_EQ(got.substr(0, head.size()), head);
    EXPECT_TRUE(got.compare(head.size(), std::string::npos, body) == 0);
    // The connection did not take it all at once: the rest was queued, the
    // caller's chain consumed, and the close waited for it.
    EXPECT_EQ(sent.load(), CM_ERROR_PARTIAL_DATA);
    EXPECT_EQ(left.load(), 0u);
    EXPECT_EQ(closed.load(), CM_OK);
    EXPECT_TRUE(transportGone.load());
    // The user, who closed, hears nothing more.
    OnNet([] { return CM_OK; });
    EXPECT_TRUE(user.Disconnects().empty());
    ForgetChannels();
  }
}

// A peer that stops reading while the answer is queued, and one that reads
// a trickle: the close waits for the queue only so long from the close,
// however much the connection took meanwhile, then drops the queue and the
// connection. The peer, reading at last, gets the start of the answer and
// the end of the stream.
TEST_F(HttpServerTest, CloseGivesUpOnAPeerThatStopsReading) {
  struct Case {
    const char* name;
    size_t trickle;  // read this much just before the limit; 0: read nothing
  };
  // The trickle is far more than the connection holds: it took more of the
  // queue after the close.
  const Case cases[] = {{"stops reading", 0}, {"reads a trickle", 2u << 20}};
  // Static storage: a library thread may still read the clock source just
  // after the test has put the real clock back.
  static std::optional<cmtest::FakeClock> clock;
  clock.emplace();
  const std::string body = Pattern(8u << 20);
  const uint16_t port = Listen();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ICmTransport* connection = nullptr;
    std::atomic<CmResult> sent{-1};
    user.answer = [&](ICmChannelHttpServer* s) {
      int small = 16384;
      EXPECT_EQ(s->SetOption(CM_OPT_TRANSPORT_SEND_BUFFER, &small), CM_OK);
      connection = s->GetTcpTransport();
      connection->AddReference();
      std::string copy = body;
      CCmMessageBlock mb(static_cast<uint32_t>(copy.size()), copy.data(), CCmMessageBlock::DONT_DELETE,
                         static_cast<uint32_t>(copy.size()));
      sent = s->SendData(mb);
      EXPECT_EQ(s->Disconnect(CM_OK), CM_OK);
    };
    const int fd = SmallWindowClient(port);
    ASSERT_NE(fd, -1);
    WriteAll(fd, "GET /big HTTP/1.1\r\nHost: h\r\n\r\n");
    ASSERT_TRUE(testkit::wait_until([&] { return sent.load() != -1; }));
    EXPECT_EQ(sent.load(), CM_ERROR_PARTIAL_DATA);
    auto open = [&] {
      return OnNet([&] {
               int alive = 0;
               return connection->GetOption(CM_OPT_TRANSPORT_IS_ALIVE, &alive);
             }) == CM_OK;
    };
    EXPECT_TRUE(open());
    std::string got;
    if (c.trickle == 0) {
      // Time passes while the peer reads nothing; the limit is tens of seconds.
      ASSERT_TRUE(testkit::wait_until([&] {
        clock->AdvanceMs(1000);
        OnNet([] { return CM_OK; });  // wakes the reactor to look at its timers
        return !open();
      }));
    } else {
      const int64_t limit_ms = int64_t{CCmChannelHttpBase::kCloseDrainSeconds} * 1000;
      clock->AdvanceMs(limit_ms - 1000);
      OnNet([] { return CM_OK; });
      ASSERT_TRUE(open());
      got = ReadSome(fd, c.trickle);
      ASSERT_GE(got.size(), c.trickle);
      EXPECT_TRUE(open());
      // Past the limit from the close, though the peer has just read.
      clock->AdvanceMs(2000);
      ASSERT_TRUE(testkit::wait_until([&] {
        OnNet([] { return CM_OK; });
        return !open();
      }));
    }
    OnNet([&] {
      connection->ReleaseReference();
      return CM_OK;
    });
    got += ReadToEnd(fd);
    const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n";
    ASSERT_GE(got.size(), head.size());
    EXPECT_EQ(got.substr(0, head.size()), head);
    EXPECT_LT(got.size(), head.size() + body.size());
    EXPECT_TRUE(body.compare(0, got.size() - head.size(), got, head.size(), std::string::npos) == 0);
    OnNet([] { return CM_OK; });
    EXPECT_TRUE(user.Disconnects().empty());
    ForgetChannels();
  }
  clock.reset();
}

TEST_F(HttpServerTest, PipelinedRequestArrivesRaw) {
  const uint16_t port = Listen();
  const int fd = Client(port);
  const std::string second = "GET /2 HTTP/1.1\r\nHost: h\r\n\r\n";
  WriteAll(fd, "GET /1 HTTP/1.1\r\nHost: h\r\nConnection: keep-alive\r\n\r\n" + second);
  ASSERT_TRUE(testkit::wait_until([&] {
    std::string all;
    const auto b = user.Blocks();
    for (size_t i = 1; i < b.size(); ++i) all += b[i];
    return all == second;
  }));
  EXPECT_EQ(user.Blocks()[0], "");
}

TEST_F(HttpServerTest, PostInThreePiecesDeliveredOnce) {
  user.answer = [](ICmChannelHttpServer* s) {
    int one = 1;
    EXPECT_EQ(s->SetOption(CM_OPT_CHANNEL_HTTP_NO_CONTENT_LENGTH, &one), CM_OK);
    EXPECT_EQ(s->SetResponseStatus(201, "Made"), CM_OK);
    EXPECT_EQ(s->SetOrAddResponseHeader("X-Gone", "1"), CM_OK);
    EXPECT_EQ(s->SetOrAddResponseHeader("X-Gone", ""), CM_OK);
    EXPECT_EQ(s->SetOrAddResponseHeader("X-Kept", "2"), CM_OK);
    // Injection attempts never reach the wire.
    EXPECT_EQ(s->SetResponseStatus(200, "OK\r\nEvil: 1"), CM_ERROR_INVALID_ARG);
    EXPECT_EQ(s->SetOrAddResponseHeader("X-A", "v\r\nEvil: 1"), CM_ERROR_INVALID_ARG);
    EXPECT_EQ(s->SetOrAddResponseHeader("X-A\n", "v"), CM_ERROR_INVALID_ARG);
    EXPECT_EQ(s->SetOrAddResponseHeader(CCmString("X-A\0", 4), "v"), CM_ERROR_INVALID_ARG);
    EXPECT_EQ(s->SetOrAddResponseHeader("", "v"), CM_ERROR_NOT_FOUND);
    EXPECT_EQ(Send(s, "done"), CM_OK);
  };
  const uint16_t port = Listen();
  const int fd = Client(port);
  WriteAll(fd, "POST /f HTTP/1.1\r\nHost: h\r\nContent-Length: 10\r\n\r\n012");
  OnNet([] { return CM_OK; });
  WriteAll(fd, "3456");
  OnNet([] { return CM_OK; });
  WriteAll(fd, "789");
  const std::string expected = "HTTP/1.1 201 Made\r\nX-Kept: 2\r\n\r\ndone";
  EXPECT_EQ(ReadSome(fd, expected.size()), expected);
  EXPECT_EQ(user.Blocks(), std::vector<std::string>{"0123456789"});
}

TEST_F(HttpServerTest, BadRequestsEndOnceWithoutDelivery) {
  const std::string bads[] = {
      "GET / HTTP/1.1\r\nContent-Length: -1\r\n\r\n",
      "GET / HTTP/1.1\r\nContent-Length: 1x\r\n\r\n",
      "GET / HTTP/1.1\r\nContent-Length: 99999999999\r\n\r\n",
      "GET / HTTP/1.1\r\nContent-Length: 2\r\nContent-Length: 3\r\n\r\nab",
      "GET / HTTP/1.1\r\nX: a\r\n folded\r\n\r\n",
      std::string("GET / HTTP/1.1\r\nX: a\0b\r\n\r\n", 27),
      "GET / HTTP/1.1\r\nX: a\rb\r\n\r\n",
      "GET / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n",
      "GET / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n-5\r\nhello\r\n",
      "GET / HTTP/1.1\r\nX: " + std::string(70000, 'a') + "\r\n\r\n",
      "NOT-HTTP\r\n\r\n",
  };
  const uint16_t port = Listen();
  for (const std::string& bad : bads) {
    SCOPED_TRACE(bad.substr(0, 60));
    const size_t before = user.Disconnects().size();
    const int fd = Client(port);
    WriteAll(fd, bad);
    ASSERT_TRUE(testkit::wait_until([&] { return user.Disconnects().size() == before + 1; }));
    EXPECT_EQ(user.Disconnects().back(), CM_ERROR_FAILURE);
    // The channel closed the connection.
    EXPECT_EQ(ReadSome(fd, 1), "");
  }
  OnNet([] { return CM_OK; });
  EXPECT_EQ(user.Disconnects().size(), std::size(bads));
  EXPECT_TRUE(user.Blocks().empty());
}

TEST_F(HttpServerTest, ListenerKindsFailuresAndFailedIndications) {
  const uint16_t port = Listen(1);
  EXPECT_EQ(g_listenerType.load(), 0x100001u);
  // A second acceptor on the same address fails and keeps no listener.
  ICmChannelServerAcceptor* second = nullptr;
  ASSERT_EQ(OnNet([&] { return CCmChannelManager::Instance()->CreateHttpAcceptor(second, 0); }), CM_OK);
  acceptors.push_back(second);
  const CCmInetAddr addr = cmtest::Numeric("127.0.0.1", port);
  const CmResult rv = OnNet([&] { return second->StartListen(&user, addr, 1); });
  EXPECT_NE(rv, CM_OK);
  EXPECT_EQ(OnNet([&] { return second->StopListen(CM_OK); }), CM_OK);
  EXPECT_EQ(OnNet([&] { return second->StartListen(nullptr, addr, 1); }), CM_ERROR_INVALID_ARG);
  // A report of a connection that failed carries nothing to serve.
  OnNet([&] {
    dynamic_cast<ICmAcceptorConnectorSink*>(acceptors[0])->OnConnectIndication(20001, nullptr, nullptr);
    return CM_OK;
  });
  EXPECT_TRUE(user.servers.empty());
  // Without the seam only plain TCP is offered.
  CmSetHttpListenerFactory(nullptr);
  ICmAcceptor* plain = nullptr;
  EXPECT_EQ(CmCreateHttpListener(0x100001, plain), CM_ERROR_NOT_IMPLEMENTED);
  ASSERT_EQ(OnNet([&] { return CmCreateHttpListener(1, plain); }), CM_OK);
  OnNet([&] {
    plain->ReleaseReference();
    return CM_OK;
  });
}

}  // namespace
