// The HTTP acceptor's listeners as the library installs them at load time:
// the no-partial-data kind from the connection manager, plain TCP from the
// HTTP layer, against a raw loopback client.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <mutex>
#include <string>
#include <vector>

#include "commkit/connsvc/cs_adapters.h"
#include "commkit/connsvc/cs_base.h"
#include "commkit/connsvc/tests/cs_net_fixture.h"
#include "commkit/http/cm_channel_interfaces.h"
#include "commkit/http/cm_http_connector_factory.h"
#include "commkit/http/cm_http_interface.h"
#include "commkit/transport/cm_acceptor_connector_thread_proxy.h"
#include "commkit/transport/cm_acceptor_tcp.h"

namespace {

// Answers the first request of every server channel with "ok" and records
// the kind of the connection under it.
struct HttpUser : ICmChannelServerSink, ICmTransportSink {
  void OnServerCreation(ICmChannelHttpServer* s) override {
    s->AddReference();
    std::lock_guard<std::mutex> lock(mu);
    servers.push_back(s);
    s->OpenWithSink(this);
  }
  void OnReceive(CCmMessageBlock&, ICmTransport* channel, CCmTransportParameter*) override {
    auto* s = static_cast<ICmChannelHttpServer*>(channel);
    unsigned long kind = 0;
    if (ICmTransport* low = s->GetTcpTransport()) low->GetOption(CM_OPT_TRANSPORT_KIND, &kind);
    {
      std::lock_guard<std::mutex> lock(mu);
      kinds.push_back(kind);
    }
    char text[] = "ok";
    CCmMessageBlock mb(2, text, CCmMessageBlock::DONT_DELETE, 2);
    s->SendData(mb);
  }
  void OnSend(ICmTransport*, CCmTransportParameter*) override {}
  void OnDisconnect(CmResult, ICmTransport*) override {}
  std::vector<unsigned long> Kinds() {
    std::lock_guard<std::mutex> lock(mu);
    return kinds;
  }
  std::mutex mu;
  std::vector<ICmChannelHttpServer*> servers;
  std::vector<unsigned long> kinds;
};

class HttpListenerTest : public csnet::NetFixture {
 protected:
  void TearDown() override {
    OnNet([&] {
      for (ICmChannelHttpServer* s : user.servers) {
        s->Disconnect(CM_OK);
        s->ReleaseReference();
      }
      user.servers.clear();
      if (http) http->StopListen(CM_OK), http->ReleaseReference();
      return CM_OK;
    });
    csnet::NetFixture::TearDown();
  }
  // An acceptor made as a user makes it, on a port of the system's choice.
  uint16_t ListenHttp(unsigned long flags) {
    for (int attempt = 0; attempt < 5 && !http; ++attempt) {
      uint16_t port = 0;
      ::close(csnet::Listen(SOCK_STREAM, port));
      OnNet([&] {
        ICmChannelServerAcceptor* a = nullptr;
        EXPECT_EQ(CCmChannelManager::Instance()->CreateHttpAcceptor(a, flags), CM_OK);
        if (a && a->StartListen(&user, CCmInetAddr("127.0.0.1", port), 1) == CM_OK) {
          http = a;
          httpPort = port;
        } else if (a) {
          a->ReleaseReference();
        }
        return CM_OK;
      });
    }
    return httpPort;
  }
  // Makes a listener through the installed factory on this thread and
  // tells what it is.
  static std::string ListenerOf(uint32_t type) {
    ICmAcceptor* a = nullptr;
    const CmResult rv = CmCreateHttpListener(type, a);
    std::string what = std::to_string(rv);
    if (a) {
      if (dynamic_cast<CCmAcceptorTcp*>(a)) what += " tcp";
      if (dynamic_cast<CCmAcceptorThreadProxy*>(a)) what += " proxy";
      if (dynamic_cast<CCsAcceptorAdapter*>(a)) what += " framed";
      a->ReleaseReference();
    }
    return what;
  }

  HttpUser user;
  ICmChannelServerAcceptor* http = nullptr;
  uint16_t httpPort = 0;
};

TEST_F(HttpListenerTest, FactoryGivesTheFramedKindOnlyForItsWord) {
  std::string onNet[3];
  OnNet([&] {
    onNet[0] = ListenerOf(1);
    onNet[1] = ListenerOf(CTYPE_SEND_NO_PARTIAL_DATA | 1);
    onNet[2] = ListenerOf(2);
    return CM_OK;
  });
  EXPECT_EQ(onNet[0], "0 tcp");
  EXPECT_EQ(onNet[1], "0 framed");
  EXPECT_EQ(onNet[2], std::to_string(CM_ERROR_NOT_IMPLEMENTED));
  // Off the network thread plain TCP stays the plain listener; the framed
  // kind is carried to the network thread by a proxy.
  EXPECT_EQ(ListenerOf(1), "0 tcp");
  EXPECT_EQ(ListenerOf(CTYPE_SEND_NO_PARTIAL_DATA | 1), "0 proxy");
  Settle();
}

TEST_F(HttpListenerTest, AcceptorServesOverEitherListener) {
  signal(SIGPIPE, SIG_IGN);
  for (unsigned long flags : {0ul, 1ul}) {
    SCOPED_TRACE(flags);
    const uint16_t port = ListenHttp(flags);
    ASSERT_NE(port, 0);
    const int fd = csnet::RawConnect(port);
    ASSERT_GE(fd, 0);
    const std::string request = "GET / HTTP/1.1\r\nHost: h\r\n\r\n";
    ASSERT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
    const std::string expected = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
    EXPECT_EQ(csnet::RawRecv(fd, expected.size()), expected);
    ::close(fd);
    ASSERT_EQ(user.Kinds().size(), flags + 1);
    const unsigned long kind = user.Kinds().back();
    EXPECT_EQ((kind & CTYPE_SEND_NO_PARTIAL_DATA) != 0, flags == 1) << std::hex << kind;
    OnNet([&] {
      http->StopListen(CM_OK);
      http->ReleaseReference();
      http = nullptr;
      return CM_OK;
    });
  }
}

}  // namespace
