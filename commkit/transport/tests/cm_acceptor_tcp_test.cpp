// The TCP listener on the network thread against plain loopback clients.
#include "commkit/transport/cm_acceptor_tcp.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>
#include <vector>

#include "commkit/core/cm_message_block.h"
#include "commkit/transport/cm_transport_tcp.h"
#include "commkit/transport/tests/connector_test_support.h"
#include "hostlibs/dvologger/testing/capture.h"
#include "testkit/wait/wait.h"

namespace {

using cmtest::ConnectSink;
using cmtest::OnNet;
using dvologger::testing::Capture;

// Echoes what it receives and counts disconnects.
struct EchoSink : ICmTransportSink {
  void OnReceive(CCmMessageBlock& data, ICmTransport* t, CCmTransportParameter*) override {
    CCmString s = data.FlattenChained();
    CCmMessageBlock out(static_cast<uint32_t>(s.size()), s.data(), CCmMessageBlock::DONT_DELETE,
                        static_cast<uint32_t>(s.size()));
    t->SendData(out);
  }
  void OnSend(ICmTransport*, CCmTransportParameter*) override {}
  void OnDisconnect(CmResult, ICmTransport*) override { ++disconnects; }
  std::atomic<int> disconnects{0};
};

int ConnectTo(int family, uint16_t port) {
  int fd = socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_storage ss{};
  socklen_t len;
  if (family == AF_INET6) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
    a->sin6_family = AF_INET6;
    a->sin6_addr = in6addr_loopback;
    a->sin6_port = htons(port);
    len = sizeof *a;
  } else {
    auto* a = reinterpret_cast<sockaddr_in*>(&ss);
    a->sin_family = AF_INET;
    a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a->sin_port = htons(port);
    len = sizeof *a;
  }
  if (connect(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// The port a listening acceptor was given; on the network thread.
uint16_t ListeningPort(CCmAcceptorTcp* acceptor) {
  CCmInetAddr local;
  CCmSocketBase probe;
  probe.SetHandle(acceptor->GetHandle());
  probe.GetLocalAddr(local);
  probe.SetHandle(CM_INVALID_HANDLE);
  return local.GetPort();
}

// Lets the sink's transports and the acceptor go, then the library.
void ReleaseAll(CCmAcceptorTcp* acceptor, ConnectSink& sink) {
  OnNet([&] {
    sink.Release();
    acceptor->StopListen(0);
    acceptor->ReleaseReference();
    return CM_OK;
  });
  // Deferred deletions of the transports run on the network thread.
  OnNet([] { return CM_OK; });
  CleanupTP();
}

class AcceptorTcpTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(CCmThreadManager::Instance(), nullptr);
    fdsBefore = cmtest::OpenFdCount();
    OnNet([&] {
      acceptor = new CCmAcceptorTcp();
      acceptor->AddReference();
      return CM_OK;
    });
  }
  void TearDown() override {
    ReleaseAll(acceptor, sink);
    EXPECT_TRUE(testkit::wait_until([&] { return cmtest::OpenFdCount() <= fdsBefore; }))
        << cmtest::OpenFdCount() << " > " << fdsBefore;
  }
  // Listens on the loopback address of the family with a port the system
  // picks; the port chosen.
  uint16_t Listen(const char* ip, int interval = 1) {
    CCmInetAddr addr = cmtest::Numeric(ip, 0);
    EXPECT_EQ(OnNet([&] { return acceptor->StartListen(&sink, addr, interval); }), CM_OK);
    uint16_t port = 0;
    OnNet([&] {
      port = ListeningPort(acceptor);
      return CM_OK;
    });
    return port;
  }

  CCmAcceptorTcp* acceptor = nullptr;
  ConnectSink sink;
  int fdsBefore = 0;
};

TEST_F(AcceptorTcpTest, HundredsOfClientsEachIndicatedOnceWithDataBothWays) {
  for (const char* ip : {"127.0.0.1", "::1"}) {
    SCOPED_TRACE(ip);
    const int family = std::string(ip) == "::1" ? AF_INET6 : AF_INET;
    EchoSink echo;
    sink.onIndication = [&](CmResult, ICmTransport* t) { t->OpenWithSink(&echo); };
    const uint16_t port = Listen(ip, 0);
    ASSERT_NE(port, 0);
    constexpr int kClients = 300;
    std::vector<int> clients;
    std::vector<std::thread> threads;
    std::mutex mu;
    for (int t = 0; t < 6; ++t) {
      threads.emplace_back([&] {
        for (int i = 0; i < kClients / 6; ++i) {
          int fd = ConnectTo(family, port);
          std::lock_guard<std::mutex> lock(mu);
          clients.push_back(fd);
        }
      });
    }
    for (auto& th : threads) th.join();
    ASSERT_EQ(clients.size(), static_cast<size_t>(kClients));
    ASSERT_TRUE(sink.WaitCount(kClients));
    for (size_t i = 0; i < clients.size(); ++i) {
      ASSERT_GE(clients[i], 0);
      const std::string msg = cmtest::Pattern(100, i);
      ASSERT_EQ(write(clients[i], msg.data(), msg.size()), 100);
    }
    for (size_t i = 0; i < clients.size(); ++i) {
      EXPECT_EQ(cmtest::ReadPeer(clients[i], 100, 10000), cmtest::Pattern(100, i));
    }
    EXPECT_EQ(sink.Count(), static_cast<size_t>(kClients));
    // Each indication: reason 0, a transport made by a listener, the client's
    // address and port.
    std::set<uint16_t> peerPorts;
    OnNet([&] {
      for (size_t i = 0; i < sink.Count(); ++i) {
        auto e = sink.At(i);
        EXPECT_EQ(e.reason, CM_OK);
        EXPECT_EQ(e.id, static_cast<ICmAcceptorConnectorId*>(acceptor));
        uintptr_t mark = 0;
        e.transport->GetOption(CM_OPT_TRANSPORT_USER_DATA, &mark);
        EXPECT_EQ(mark, 2u);
        CCmInetAddr peer;
        e.transport->GetOption(CM_OPT_TRANSPORT_PEER_ADDR, &peer);
        EXPECT_EQ(peer.GetIpDisplayName(), family == AF_INET6 ? "::1" : "127.0.0.1");
        peerPorts.insert(peer.GetPort());
      }
      return CM_OK;
    });
    std::set<uint16_t> clientPorts;
    for (int fd : clients) {
      sockaddr_storage ss{};
      socklen_t len = sizeof ss;
      getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
      clientPorts.insert(ntohs(family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port
                                                 : reinterpret_cast<sockaddr_in*>(&ss)->sin_port));
    }
    EXPECT_EQ(peerPorts, clientPorts);
    for (int fd : clients) close(fd);
    EXPECT_TRUE(testkit::wait_until([&] { return echo.disconnects.load() == kClients; }));
    OnNet([&] {
      sink.Release();
      acceptor->StopListen(0);
      return CM_OK;
    });
    std::lock_guard<std::mutex> lock(sink.mu);
    sink.entries.clear();
    sink.onIndication = nullptr;
  }
}

TEST_F(AcceptorTcpTest, StateAndArgumentChecks) {
  const uint16_t port = Listen("127.0.0.1");
  ASSERT_NE(port, 0);
  CCmInetAddr other = cmtest::Numeric("127.0.0.1", 0);
  EXPECT_EQ(OnNet([&] { return acceptor->StartListen(&sink, other, 1); }), CM_ERROR_ALREADY_INITIALIZED);
  // The first socket still works.
  int c = ConnectTo(AF_INET, port);
  ASSERT_GE(c, 0);
  ASSERT_TRUE(sink.WaitCount(1));
  close(c);
  EXPECT_EQ(OnNet([&] { return static_cast<CmResult>(acceptor->Connect(other)); }), CM_ERROR_NOT_IMPLEMENTED);
  OnNet([&] { return acceptor->StopListen(0); });

  CCmInetAddr unresolved = cmtest::Named("nowhere.test", 1);
  EXPECT_EQ(OnNet([&] { return acceptor->StartListen(&sink, unresolved, 1); }), CM_ERROR_INVALID_ARG);
  EXPECT_EQ(OnNet([&] { return acceptor->StartListen(nullptr, other, 1); }), CM_ERROR_INVALID_ARG);
  // An address this host lacks: nothing is bound, a good one works after.
  {
    Capture capture;
    CCmInetAddr foreign = cmtest::Numeric("192.0.2.1", 0);
    EXPECT_EQ(OnNet([&] { return acceptor->StartListen(&sink, foreign, 1); }), CM_ERROR_NETWORK_SOCKET_ERROR);
    EXPECT_TRUE(capture.contains("bind() failed!"));
    EXPECT_EQ(acceptor->GetHandle(), CM_INVALID_HANDLE);
  }
  EXPECT_NE(Listen("::1"), 0);
  EXPECT_EQ(OnNet([&] { return acceptor->StopListen(0); }), CM_OK);
  EXPECT_EQ(OnNet([&] { return acceptor->StopListen(5); }), CM_OK);
}

TEST_F(AcceptorTcpTest, BufferOptionsReachTheListeningSocket) {
  uint32_t rcv = 32768, snd = 49152, v = 0;
  EXPECT_EQ(OnNet([&] { return acceptor->SetOption(CM_OPT_TRANSPORT_RECV_BUFFER, &rcv); }), CM_OK);
  EXPECT_EQ(OnNet([&] { return acceptor->SetOption(CM_OPT_TRANSPORT_SEND_BUFFER, &snd); }), CM_OK);
  EXPECT_EQ(OnNet([&] { return acceptor->GetOption(CM_OPT_TRANSPORT_RECV_BUFFER, &v); }), CM_OK);
  EXPECT_EQ(v, rcv);
  EXPECT_EQ(OnNet([&] { return acceptor->GetOption(111, &v); }), CM_ERROR_FAILURE);
  EXPECT_EQ(OnNet([&] { return acceptor->SetOption(111, &v); }), CM_ERROR_FAILURE);
  EXPECT_EQ(OnNet([&] { return acceptor->GetOption(CM_OPT_TRANSPORT_RECV_BUFFER, nullptr); }), CM_ERROR_FAILURE);
  Listen("127.0.0.1");
  int got = 0;
  socklen_t len = sizeof got;
  const int fd = CmFdOfHandle(acceptor->GetHandle());
  // Linux reports twice the value set; a size below the system's is raised
  // to it.
  ASSERT_EQ(getsockopt(fd, SOL_SOCKET, SO_RCVBUF, &got, &len), 0);
  EXPECT_EQ(got, std::max(static_cast<int>(rcv) * 2, CmSystemSocketBufferSize(SOCK_STREAM, SO_RCVBUF)));
  ASSERT_EQ(getsockopt(fd, SOL_SOCKET, SO_SNDBUF, &got, &len), 0);
  EXPECT_EQ(got, std::max(static_cast<int>(snd) * 2, CmSystemSocketBufferSize(SOCK_STREAM, SO_SNDBUF)));
  // Non-blocking, so a client gone before accept cannot block the thread:
  // a readiness report with nothing to accept returns at once.
  EXPECT_TRUE(fcntl(fd, F_GETFL) & O_NONBLOCK);
  EXPECT_EQ(OnNet([&] { return static_cast<CmResult>(acceptor->OnInput(acceptor->GetHandle())); }), CM_OK);
  EXPECT_EQ(sink.Count(), 0u);
}

TEST_F(AcceptorTcpTest, TraceIntervalThreeTracesEveryThirdConnection) {
  Capture capture;
  const uint16_t port = Listen("127.0.0.1", 3);
  std::vector<int> clients;
  for (int i = 0; i < 10; ++i) {
    clients.push_back(ConnectTo(AF_INET, port));
    ASSERT_TRUE(sink.WaitCount(i + 1));
  }
  for (int n = 1; n <= 10; ++n) {
    EXPECT_EQ(capture.contains("Accept Count = " + std::to_string(n) + " "), n % 3 == 0) << n;
  }
  for (int fd : clients) close(fd);
}

TEST_F(AcceptorTcpTest, UnopenedTransportIsReleasedAndClientSeesTheEnd) {
  // The sink neither opens nor keeps the transport.
  struct Dropper : ICmAcceptorConnectorSink {
    void OnConnectIndication(CmResult, ICmTransport*, ICmAcceptorConnectorId*) override { ++count; }
    std::atomic<int> count{0};
  } dropper;
  CCmInetAddr addr = cmtest::Numeric("127.0.0.1", 0);
  ASSERT_EQ(OnNet([&] { return acceptor->StartListen(&dropper, addr, 1); }), CM_OK);
  uint16_t port = 0;
  OnNet([&] {
    port = ListeningPort(acceptor);
    return CM_OK;
  });
  int c = ConnectTo(AF_INET, port);
  ASSERT_GE(c, 0);
  ASSERT_TRUE(testkit::wait_until([&] { return dropper.count.load() == 1; }));
  // The transport went away with its socket: the client reads the end.
  char b;
  pollfd p{c, POLLIN, 0};
  ASSERT_EQ(poll(&p, 1, 10000), 1);
  EXPECT_EQ(read(c, &b, 1), 0);
  close(c);
}

TEST_F(AcceptorTcpTest, StopListenClosesWithEitherReasonAndCanListenAgain) {
  for (CmResult reason : {0, 1}) {
    const uint16_t port = Listen("127.0.0.1");
    ASSERT_NE(port, 0);
    EXPECT_EQ(OnNet([&] { return acceptor->StopListen(reason); }), CM_OK);
    EXPECT_EQ(acceptor->GetHandle(), CM_INVALID_HANDLE);
    EXPECT_LT(ConnectTo(AF_INET, port), 0);
  }
}

// Takes once, with descriptors to spare, every road the scenario below
// takes without any: an echoed connection that ends, one dropped unopened
// (deferred deletion) and the pause's timer fired at a listener. The
// address build's type checker opens a pipe the first time it meets a type,
// which a process without descriptors cannot; later meetings need nothing.
bool WarmUpWithDescriptors() {
  struct OpenFirst : ICmAcceptorConnectorSink {
    void OnConnectIndication(CmResult, ICmTransport* t, ICmAcceptorConnectorId*) override {
      if (count++ > 0) return;  // the second stays unopened
      t->AddReference();
      t->OpenWithSink(&echo);
      kept = t;
    }
    EchoSink echo;
    ICmTransport* kept = nullptr;
    std::atomic<int> count{0};
  } sink;
  CCmAcceptorTcp* acceptor = nullptr;
  uint16_t port = 0;
  OnNet([&] {
    acceptor = new CCmAcceptorTcp();
    acceptor->AddReference();
    const CmResult rv = acceptor->StartListen(&sink, cmtest::Numeric("127.0.0.1", 0), 0);
    port = ListeningPort(acceptor);
    return rv;
  });
  const int echoed = ConnectTo(AF_INET, port);
  const int dropped = ConnectTo(AF_INET, port);
  const std::string msg = cmtest::Pattern(64, 99);
  bool ok = echoed >= 0 && dropped >= 0 && write(echoed, msg.data(), msg.size()) == 64 &&
            cmtest::ReadPeer(echoed, 64, 60000) == msg && testkit::wait_until([&] { return sink.count.load() == 2; });
  close(echoed);
  close(dropped);
  ok = ok && testkit::wait_until([&] { return sink.echo.disconnects.load() == 1; });
  CCmTimerWrapperID timer;
  // A zero-interval timer fires at the start of the next turn: two round
  // trips through the loop see it fired.
  OnNet([&] { return timer.Schedule(acceptor, CCmTimeValue(0, 0), 1); });
  OnNet([] { return CM_OK; });
  OnNet([&] {
    timer.Cancel();
    if (sink.kept) sink.kept->ReleaseReference();
    acceptor->StopListen(0);
    acceptor->ReleaseReference();
    return CM_OK;
  });
  OnNet([] { return CM_OK; });
  return ok;
}

// Out of descriptors: the listener pauses instead of spinning on its
// readable socket, keeps serving what it accepted, and takes the waiting
// connections once descriptors are free again. Runs in a child process of
// its own, whose descriptor limit it lowers; true when all held, else the
// first failure on stderr.
bool OutOfDescriptorsScenario() {
  const auto fail = [](const std::string& what) {
    std::fprintf(stderr, "%s\n", what.c_str());
    return false;
  };
  constexpr int kFree = 4;  // descriptors left for accepted connections
  constexpr int kClients = 2 * kFree;
  const std::string failureText = "CCmAcceptorTcp::OnInput, accept() failed! err=10024";
  Capture capture;
  if (!CCmThreadManager::Instance()) return fail("the library did not start");
  if (!WarmUpWithDescriptors()) return fail("the warm-up failed");
  EchoSink echo;
  ConnectSink sink;
  sink.onIndication = [&](CmResult, ICmTransport* t) { t->OpenWithSink(&echo); };
  CCmAcceptorTcp* acceptor = nullptr;
  uint16_t port = 0;
  if (OnNet([&] {
        acceptor = new CCmAcceptorTcp();
        acceptor->AddReference();
        const CmResult rv = acceptor->StartListen(&sink, cmtest::Numeric("127.0.0.1", 0), 0);
        port = ListeningPort(acceptor);
        return rv;
      }) != CM_OK) {
    return fail("StartListen failed");
  }
  std::vector<int> clients;
  for (int i = 0; i < kClients; ++i) clients.push_back(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));

  // The lowest limit that leaves exactly kFree numbers free below it.
  std::set<int> open;
  if (DIR* d = opendir("/proc/self/fd")) {
    const int own = dirfd(d);
    while (dirent* e = readdir(d)) {
      if (e->d_name[0] != '.' && std::atoi(e->d_name) != own) open.insert(std::atoi(e->d_name));
    }
    closedir(d);
  }
  rlimit saved{};
  getrlimit(RLIMIT_NOFILE, &saved);
  rlimit low = saved;
  low.rlim_cur = 0;
  for (int free = 0; free < kFree; ++low.rlim_cur) {
    if (!open.count(static_cast<int>(low.rlim_cur))) ++free;
  }
  if (setrlimit(RLIMIT_NOFILE, &low) != 0) return fail("setrlimit failed");

  const auto started = std::chrono::steady_clock::now();
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  to.sin_port = htons(port);
  for (int fd : clients) {
    if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) return fail("connect failed");
  }
  const auto failures = [&] {
    size_t n = 0;
    for (const dvologger::testing::Record& r : capture.records()) n += r.text.find(failureText) != std::string::npos;
    return n;
  };
  if (!testkit::wait_until([&] { return sink.Count() == static_cast<size_t>(kFree) && failures() >= 3; })) {
    return fail("accepted " + std::to_string(sink.Count()) + ", failures traced " + std::to_string(failures()));
  }
  // One failure, and one trace, per pause: not one per turn of the loop.
  const size_t traced = failures();
  const auto pauses = (std::chrono::steady_clock::now() - started) / std::chrono::milliseconds(100);
  if (traced > static_cast<size_t>(pauses) + 2) {
    return fail(std::to_string(traced) + " failures traced in " + std::to_string(pauses) + " pauses");
  }
  if (sink.Count() != static_cast<size_t>(kFree)) return fail("accepted without a descriptor");

  // The accepted ones are served meanwhile.
  std::set<uint16_t> acceptedPorts;
  OnNet([&] {
    for (size_t i = 0; i < sink.Count(); ++i) {
      CCmInetAddr peer;
      sink.At(i).transport->GetOption(CM_OPT_TRANSPORT_PEER_ADDR, &peer);
      acceptedPorts.insert(peer.GetPort());
    }
    return CM_OK;
  });
  std::vector<int> served, waiting;
  for (int fd : clients) {
    sockaddr_in self{};
    socklen_t len = sizeof self;
    getsockname(fd, reinterpret_cast<sockaddr*>(&self), &len);
    (acceptedPorts.count(ntohs(self.sin_port)) ? served : waiting).push_back(fd);
  }
  if (served.size() != static_cast<size_t>(kFree)) return fail("accepted connections not found among the clients");
  for (size_t i = 0; i < clients.size(); ++i) {
    const std::string msg = cmtest::Pattern(64, i);
    if (write(clients[i], msg.data(), msg.size()) != 64) return fail("client write failed");
  }
  for (size_t i = 0; i < clients.size(); ++i) {
    if (std::find(served.begin(), served.end(), clients[i]) == served.end()) continue;
    if (cmtest::ReadPeer(clients[i], 64, 60000) != cmtest::Pattern(64, i)) return fail("no echo while paused");
  }

  // Closing them frees their descriptors: the waiting ones are taken, with
  // what they sent before.
  for (int fd : served) close(fd);
  for (size_t i = 0; i < clients.size(); ++i) {
    if (std::find(waiting.begin(), waiting.end(), clients[i]) == waiting.end()) continue;
    if (cmtest::ReadPeer(clients[i], 64, 60000) != cmtest::Pattern(64, i)) return fail("a waiting client was lost");
  }
  if (sink.Count() != static_cast<size_t>(kClients)) return fail("not every client was accepted once");

  setrlimit(RLIMIT_NOFILE, &saved);
  for (int fd : waiting) close(fd);
  ReleaseAll(acceptor, sink);
  return true;
}

TEST(AcceptorTcpLimitTest, OutOfDescriptorsPausesServesAndTakesTheRestLater) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(std::exit(OutOfDescriptorsScenario() ? 0 : 1), ::testing::ExitedWithCode(0), "");
}

}  // namespace
