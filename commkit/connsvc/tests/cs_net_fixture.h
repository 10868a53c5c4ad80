// Shared by the framed-connection tests that run over loopback through the
// manager: a recording upper layer, PDU bytes, raw sockets, and a fixture
// with the network thread on a driven clock.
#ifndef COMMKIT_CONNSVC_TESTS_CS_NET_FIXTURE_H_
#define COMMKIT_CONNSVC_TESTS_CS_NET_FIXTURE_H_

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "commkit/connsvc/cm_connection_manager.h"
#include "commkit/connsvc/cs_timer_fact.h"
#include "commkit/core/cm_message_block.h"
#include "commkit/core/cm_thread.h"
#include "commkit/core/cm_thread_manager.h"
#include "commkit/core/tests/test_support.h"
#include "commkit/transport/cm_inet_addr.h"
#include "commkit/transport/cm_transport_parameter.h"

namespace csnet {

// Does nothing and returns 0. NetFixture installs it before it asks for the thread manager and
// takes it out again, with a null pinner, as the last step of TearDown.
inline int NoPin() { return 0; }

// Callbacks arrive on the network thread; the test thread reads.
class Peer : public ICmAcceptorConnectorSink, public ICmTransportSink {
 public:
  // Runs with mu held, and std::mutex is not recursive, so OpenWithSink must not call back into
  // this Peer before it returns.
  void OnConnectIndication(CmResult reason, ICmTransport* trpt, ICmAcceptorConnectorId*) override {
    std::lock_guard<std::mutex> lock(mu);
    indications.push_back(reason);
    if (trpt) {
      // One reference is taken for each entry in conns; TearDown gives it back after disconnecting
      // the transport.
      trpt->AddReference();
      trpt->OpenWithSink(this);
      conns.push_back(trpt);
    }
  }
  void OnReceive(CCmMessageBlock& data, ICmTransport*, CCmTransportParameter*) override {
    std::lock_guard<std::mutex> lock(mu);
    received.push_back(data.FlattenChained());
  }
  void OnSend(ICmTransport*, CCmTransportParameter*) override {
    std::lock_guard<std::mutex> lock(mu);
    ++sends;
  }
  void OnDisconnect(CmResult reason, ICmTransport*) override {
    std::lock_guard<std::mutex> lock(mu);
    disconnects.push_back(reason);
  }
  // Runs f under mu and returns its result by value, so the getters below hand out snapshots the
  // test can compare while callbacks go on. f must not call one of those getters, which would lock
  // mu a second time.
  template <class F>
  auto With(F f) {
    std::lock_guard<std::mutex> lock(mu);
    return f();
  }
  std::vector<CmResult> Indications() { return With([&] { return indications; }); }
  std::vector<CmResult> Disconnects() { return With([&] { return disconnects; }); }
  std::size_t Conns() { return With([&] { return conns.size(); }); }
  // The pointer is borrowed, with no reference added, and is good until TearDown releases it. An
  // index that has not connected yet throws std::out_of_range.
  ICmTransport* Conn(std::size_t i) { return With([&] { return conns.at(i); }); }

  std::mutex mu;
  std::vector<CmResult> indications;
  std::vector<ICmTransport*> conns;
  std::vector<std::string> received;
  std::vector<CmResult> disconnects;
  int sends = 0;
};

// Most significant byte first: 0x01020304 gives 01 02 03 04.
inline std::string U32(uint32_t v) {
  return std::string{static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
                     static_cast<char>(v)};
}
inline std::string U16(uint16_t v) { return std::string{static_cast<char>(v >> 8), static_cast<char>(v)}; }
// Eight bytes: type, four of ack, two of channel, connType. ConnPdu(1, 0x0506, 2, 0x01020304)
// gives 01 01 02 03 04 05 06 02.
inline std::string ConnPdu(char type, uint16_t channel, char connType, uint32_t ack = 0) {
  return std::string(1, type) + U32(ack) + U16(channel) + std::string(1, connType);
}
// The form with no ACK field: a five-byte header, then the data. "abc" gives 06 00 00 00 03 61 62
// 63.
inline std::string DataPdu(const std::string& data) { return std::string(1, 6) + U32(data.size()) + data; }
inline const std::string kKeepAlive = std::string(1, 4) + U32(0);

// Binds to port 0 so that the kernel picks a free port, which getsockname then reads back into
// port in host order. Datagram sockets skip listen. The caller closes the descriptor.
inline int Listen(int type, uint16_t& port) {
  const int fd = ::socket(AF_INET, type, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
  if (type == SOCK_STREAM) ::listen(fd, 8);
  socklen_t len = sizeof(a);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  port = ntohs(a.sin_port);
  return fd;
}

inline int RawConnect(uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
    ::close(fd);
    // The socket is already closed here, so a caller owns a descriptor only when the result is not
    // -1.
    return -1;
  }
  return fd;
}

// Reads n bytes, or what came before the end of the stream.
inline std::string RawRecv(int fd, std::size_t n) {
  std::string out;
  char buf[4096];
  while (out.size() < n) {
    pollfd p{fd, POLLIN, 0};
    // The 60 seconds apply to each wait, not to the whole read, so a slow but steady sender does
    // not run out of time.
    if (::poll(&p, 1, 60000) != 1) break;
    // Never asks for more than is still missing, so bytes after the first n stay in the socket for
    // the next call. For n = 5000 the first recv asks for 4096 and a later one for at most 904.
    const ssize_t r = ::recv(fd, buf, std::min(sizeof(buf), n - out.size()), 0);
    if (r <= 0) break;
    out.append(buf, static_cast<std::size_t>(r));
  }
  return out;
}

class NetFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    // Static: a library thread may read the clock just after a test ends.
    static std::optional<cmtest::FakeClock> c;
    // emplace builds a new clock in the same static storage, so each test starts afresh while the
    // address stays valid after the test.
    c.emplace();
    clock = &*c;
    CsSetThreadPinnerForTesting(&NoPin);
    ASSERT_NE(CCmThreadManager::Instance(), nullptr);
    mgr = CCmConnectionManager::Instance();
    ASSERT_NE(mgr, nullptr);
  }
  void TearDown() override {
    // Runs as one event on the network thread, where the callbacks that fill conns also run, so
    // the list is walked without taking Peer::mu.
    OnNet([&] {
      for (Peer* p : {&client, &server}) {
        for (ICmTransport* t : p->conns) {
          t->Disconnect(0);
          t->ReleaseReference();
        }
        p->conns.clear();
      }
      // Cancelling or stopping comes before the release, because the release may drop the last
      // reference.
      if (connector) connector->CancelConnect(0), connector->ReleaseReference();
      if (acceptor) acceptor->StopListen(0), acceptor->ReleaseReference();
      return CM_OK;
    });
    // Deletions are deferred to zero timers on the network thread, which run
    // before the next round trip's event.
    for (int round = 0; round < 3; ++round) OnNet([] { return CM_OK; });
    CleanupTP();
    CsSetThreadPinnerForTesting(nullptr);
  }
  // Callers capture locals by reference and read them on the next line, so this depends on
  // SendEvent returning only after fn has run.
  CmResult OnNet(std::function<CmResult()> fn) {
    return CCmThreadManager::Instance()
        ->GetThread(CCmThreadManager::TT_NETWORK)
        ->GetEventQueue()
        ->SendEvent(new cmtest::FnEvent(std::move(fn)));
  }
  // Moves the clock and lets the network thread look at its timers.
  void Advance(int seconds) {
    // Goes in steps of one second instead of one jump, so a timer that rearms itself gets its turn
    // at each step: Advance(3) makes three round trips.
    for (int i = 0; i < seconds; ++i) {
      clock->AdvanceMs(1000);
      OnNet([] { return CM_OK; });
    }
  }
  // Settles what the network thread has in hand (a few round trips: the
  // timers due and the zero timers posted by each run before the next).
  void Settle() {
    for (int i = 0; i < 5; ++i) OnNet([] { return CM_OK; });
  }
  uint16_t StartServer(unsigned long type) {
    // The probe socket is closed before the acceptor listens, so another process can take the port
    // in between; hence up to five tries, each with a new port. Success sets acceptor and ends the
    // loop. If no try succeeds, the result is 0.
    for (int attempt = 0; attempt < 5 && !acceptor; ++attempt) {
      uint16_t port = 0;
      ::close(Listen(SOCK_STREAM, port));
      OnNet([&] {
        ICmAcceptor* a = nullptr;
        // EXPECT, because ASSERT returns void and would not compile in a lambda that returns a
        // CmResult.
        EXPECT_EQ(mgr->CreateConnectionServer(type, a), CM_OK);
        if (a && a->StartListen(&server, CCmInetAddr("127.0.0.1", port)) == CM_OK) {
          acceptor = a;
          serverPort = port;
        } else if (a) {
          a->ReleaseReference();
        }
        return CM_OK;
      });
    }
    return serverPort;
  }
  void Connect(unsigned long type, uint16_t port) {
    OnNet([&] {
      // The reference lands in the fixture's single connector field, and TearDown cancels and
      // releases just that one, so a test should call Connect once.
      EXPECT_EQ(mgr->CreateConnectionClient(type, connector), CM_OK);
      if (connector) connector->AsycConnect(&client, CCmInetAddr("127.0.0.1", port));
      return CM_OK;
    });
  }
  CmResult Send(ICmTransport* t, const std::string& s) {
    return OnNet([&] {
      CCmMessageBlock mb(static_cast<uint32_t>(s.size()));
      mb.Write(s.data(), static_cast<uint32_t>(s.size()));
      return t->SendData(mb);
    });
  }
  unsigned long Kind(ICmTransport* t) {
    // Starts at 0, so a GetOption that writes nothing yields 0 and not a stray value.
    unsigned long kind = 0;
    OnNet([&] { return t->GetOption(CM_OPT_TRANSPORT_KIND, &kind); });
    return kind;
  }

  cmtest::FakeClock* clock = nullptr;
  CCmConnectionManager* mgr = nullptr;
  Peer client, server;
  ICmConnector* connector = nullptr;
  ICmAcceptor* acceptor = nullptr;
  uint16_t serverPort = 0;
};

}  // namespace csnet

#endif  // COMMKIT_CONNSVC_TESTS_CS_NET_FIXTURE_H_
