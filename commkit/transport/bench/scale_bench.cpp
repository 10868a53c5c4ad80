// Many connections on one network thread: an echo server of the library's
// TCP listener and transports on its network thread, against a plain epoll
// echo server on one thread of its own, driven by the same client in the
// same run, on loopback.
//
// A run connects `connections` clients to the server (8 client threads) and
// times until the server has accepted them all; then the first `active` of
// them send 64-byte messages, each waiting for its echo before it sends the
// next, until a batch of round trips is done (one benchmark iteration, timed);
// every byte that comes back is checked. The clients then reset their
// connections and the run waits until the server has closed them all.
//
// Each side has one connection per client and per server socket in this
// process: the run raises the descriptor limit as far as it may and, where
// that is not enough for a scenario, runs it with as many connections as fit
// (an "info:" line says so).
//
// Printed after the runs, per scenario (medians of the repetitions): round
// trips per second, ours / epoll (above 1 is faster); the time to accept all
// connections, ours / epoll (above 1 is slower); the 99th percentile of the
// round-trip time, ours / epoll (above 1 is slower).
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "commkit/core/bench/bench_main.h"
#include "commkit/core/cm_message_block.h"
#include "commkit/core/cm_thread_manager.h"
#include "commkit/transport/cm_acceptor_tcp.h"
#include "commkit/transport/cm_inet_addr.h"
#include "testkit/bench_ratio/ratio.h"

namespace scale_bench {
namespace {

using Clock = std::chrono::steady_clock;

constexpr int kClientThreads = 8;
constexpr size_t kMessage = 64;
constexpr int kRoundTrips = 20000;
constexpr int kRepetitions = 5;
// A client that sees nothing for this long gives the run up (a hang, not a
// figure).
constexpr int kStallMs = 20000;
// Connections made but not yet accepted, at most: well below the listen
// backlog, so that no handshake is dropped and retried a second later (the
// figure would then be the retry time, on both sides).
constexpr int kMaxUnaccepted = 256;

struct Scenario {
  int nominal;      // connections asked for
  int connections;  // connections that fit the descriptor limit
  int active;
};
std::vector<Scenario>& Scenarios() {
  static std::vector<Scenario> scenarios = {{4000, 4000, 100}, {10000, 10000, 100}};
  return scenarios;
}

// ------------------------------------------------------------ servers

class EchoServer {
 public:
  virtual ~EchoServer() = default;
  uint16_t Port() const { return m_nPort; }
  size_t Accepted() const { return m_nAccepted.load(std::memory_order_acquire); }
  size_t Live() const { return m_nLive.load(std::memory_order_acquire); }

 protected:
  uint16_t m_nPort = 0;
  std::atomic<size_t> m_nAccepted{0};
  std::atomic<size_t> m_nLive{0};
};

// The library's side: its listener and one transport per connection, all on
// the network thread.
class CmEchoServer : public EchoServer, public ICmAcceptorConnectorSink {
 public:
  CmEchoServer() {
    cmbench::OnNetwork([this] {
      m_pAcceptor = new CCmAcceptorTcp();
      m_pAcceptor->AddReference();
      CCmInetAddr loopback;
      if (loopback.Set("127.0.0.1", 0) != CM_OK || m_pAcceptor->StartListen(this, loopback) != CM_OK) return;
      sockaddr_in local{};
      socklen_t len = sizeof local;
      getsockname(CmFdOfHandle(m_pAcceptor->GetHandle()), reinterpret_cast<sockaddr*>(&local), &len);
      m_nPort = ntohs(local.sin_port);
    });
  }
  ~CmEchoServer() override {
    cmbench::OnNetwork([this] {
      m_pAcceptor->StopListen(0);
      m_pAcceptor->ReleaseReference();
      m_Connections.clear();
    });
    cmbench::OnNetwork([] {});  // the transports' deferred deletion
  }
  void OnConnectIndication(CmResult aReason, ICmTransport* aTransport, ICmAcceptorConnectorId*) override {
    if (aReason != CM_OK || !aTransport) return;
    auto conn = std::make_unique<Connection>(this, aTransport);
    if (aTransport->OpenWithSink(conn.get()) != CM_OK) return;
    m_Connections.push_back(std::move(conn));
    m_nAccepted.fetch_add(1, std::memory_order_release);
    m_nLive.fetch_add(1, std::memory_order_release);
  }

 private:
  class Connection : public ICmTransportSink {
   public:
    Connection(CmEchoServer* aServer, ICmTransport* aTransport) : m_pServer(aServer), m_pTransport(aTransport) {
      m_pTransport->AddReference();
    }
    ~Connection() override { Drop(); }
    void OnReceive(CCmMessageBlock& aData, ICmTransport*, CCmTransportParameter*) override {
      if (!m_Rest.empty()) {
        m_Rest.append(aData.GetTopLevelReadPtr(), aData.GetTopLevelLength());
        return;
      }
      if (m_pTransport->SendData(aData) == CM_ERROR_PARTIAL_DATA)
        m_Rest.assign(aData.GetTopLevelReadPtr(), aData.GetChainedLength());
    }
    void OnSend(ICmTransport*, CCmTransportParameter*) override {
      if (m_Rest.empty()) return;
      CCmMessageBlock mb(static_cast<uint32_t>(m_Rest.size()), m_Rest.data(), CCmMessageBlock::DONT_DELETE,
                         static_cast<uint32_t>(m_Rest.size()));
      const bool partial = m_pTransport->SendData(mb) == CM_ERROR_PARTIAL_DATA;
      m_Rest = partial ? std::string(mb.GetTopLevelReadPtr(), mb.GetChainedLength()) : std::string();
    }
    void OnDisconnect(CmResult, ICmTransport*) override {
      Drop();
      m_pServer->m_nLive.fetch_sub(1, std::memory_order_release);
    }

   private:
    void Drop() {
      if (!m_pTransport) return;
      m_pTransport->Disconnect(0);
      m_pTransport->ReleaseReference();
      m_pTransport = nullptr;
    }
    CmEchoServer* m_pServer;
    ICmTransport* m_pTransport;
    std::string m_Rest;
  };

  CCmAcceptorTcp* m_pAcceptor = nullptr;
  std::vector<std::unique_ptr<Connection>> m_Connections;  // network thread
};

// The baseline: what a plain single-threaded epoll echo server does.
class EpollEchoServer : public EchoServer {
 public:
  EpollEchoServer() {
    m_nListen = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    bind(m_nListen, reinterpret_cast<sockaddr*>(&a), len);
    listen(m_nListen, CCmAcceptorTcp::LISTEN_BACKLOG);
    getsockname(m_nListen, reinterpret_cast<sockaddr*>(&a), &len);
    m_nPort = ntohs(a.sin_port);
    m_nEpoll = epoll_create1(EPOLL_CLOEXEC);
    m_nStop = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    Watch(EPOLL_CTL_ADD, m_nListen, EPOLLIN);
    Watch(EPOLL_CTL_ADD, m_nStop, EPOLLIN);
    m_Thread = std::thread([this] { Run(); });
  }
  ~EpollEchoServer() override {
    const uint64_t one = 1;
    (void)!write(m_nStop, &one, sizeof one);
    m_Thread.join();
    for (auto& [fd, rest] : m_Pending) close(fd);
    close(m_nListen);
    close(m_nStop);
    close(m_nEpoll);
  }

 private:
  void Watch(int aOp, int aFd, uint32_t aEvents) {
    epoll_event ev{};
    ev.events = aEvents;
    ev.data.fd = aFd;
    epoll_ctl(m_nEpoll, aOp, aFd, &ev);
  }
  void Drop(int aFd) {
    m_Pending.erase(aFd);
    close(aFd);
    m_nLive.fetch_sub(1, std::memory_order_release);
  }
  void Accept() {
    for (;;) {
      const int fd = accept4(m_nListen, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd < 0) return;
      const int one = 1;
      setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      m_Pending[fd];
      Watch(EPOLL_CTL_ADD, fd, EPOLLIN);
      m_nAccepted.fetch_add(1, std::memory_order_release);
      m_nLive.fetch_add(1, std::memory_order_release);
    }
  }
  // Sends what is pending; false when the connection failed.
  bool Flush(int aFd, std::string& aRest) {
    while (!aRest.empty()) {
      const ssize_t n = send(aFd, aRest.data(), aRest.size(), MSG_NOSIGNAL);
      if (n < 0) return errno == EAGAIN;
      aRest.erase(0, static_cast<size_t>(n));
    }
    return true;
  }
  void Run() {
    std::vector<epoll_event> ready(4096);
    char buf[16384];
    for (;;) {
      const int n = epoll_wait(m_nEpoll, ready.data(), static_cast<int>(ready.size()), -1);
      for (int i = 0; i < n; ++i) {
        const int fd = ready[static_cast<size_t>(i)].data.fd;
        if (fd == m_nStop) return;
        if (fd == m_nListen) {
          Accept();
          continue;
        }
        auto it = m_Pending.find(fd);
        if (it == m_Pending.end()) continue;
        std::string& rest = it->second;
        const bool blocked = !rest.empty();
        if (ready[static_cast<size_t>(i)].events & (EPOLLIN | EPOLLERR | EPOLLHUP)) {
          const ssize_t got = recv(fd, buf, sizeof buf, 0);
          if (got == 0 || (got < 0 && errno != EAGAIN)) {
            Drop(fd);
            continue;
          }
          if (got > 0) rest.append(buf, static_cast<size_t>(got));
        }
        if (!Flush(fd, rest)) {
          Drop(fd);
          continue;
        }
        if (blocked != !rest.empty()) Watch(EPOLL_CTL_MOD, fd, rest.empty() ? EPOLLIN : EPOLLIN | EPOLLOUT);
      }
    }
  }

  int m_nListen = -1, m_nEpoll = -1, m_nStop = -1;
  std::unordered_map<int, std::string> m_Pending;  // by connection: bytes not yet sent back
  std::thread m_Thread;
};

// ------------------------------------------------------------ the client

struct ClientConn {
  int fd = -1;
  uint32_t index = 0;
  uint32_t seq = 0;
  size_t got = 0;
  Clock::time_point sentAt;
};

uint8_t PatternByte(uint32_t aIndex, uint32_t aSeq, size_t aPos) {
  return static_cast<uint8_t>(aIndex * 131 + aSeq * 31 + aPos * 7 + 1);
}

void SendNext(ClientConn& aConn) {
  uint8_t msg[kMessage];
  for (size_t i = 0; i < kMessage; ++i) msg[i] = PatternByte(aConn.index, aConn.seq, i);
  aConn.got = 0;
  aConn.sentAt = Clock::now();
  (void)!send(aConn.fd, msg, kMessage, MSG_NOSIGNAL);
}

// One client thread's part of a batch: its active connections, each with one
// message under way while the shared budget lasts. Latencies in
// nanoseconds; an empty string, or what went wrong.
std::string RunBatch(std::vector<ClientConn*>& aConns, std::atomic<int>& aBudget, std::vector<int64_t>& aLatencies) {
  if (aConns.empty()) return {};
  const int ep = epoll_create1(EPOLL_CLOEXEC);
  int inFlight = 0;
  for (ClientConn* c : aConns) {
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.ptr = c;
    epoll_ctl(ep, EPOLL_CTL_ADD, c->fd, &ev);
    if (aBudget.fetch_sub(1, std::memory_order_relaxed) > 0) {
      SendNext(*c);
      ++inFlight;
    }
  }
  std::string error;
  std::vector<epoll_event> ready(aConns.size());
  uint8_t buf[kMessage];
  while (inFlight > 0 && error.empty()) {
    const int n = epoll_wait(ep, ready.data(), static_cast<int>(ready.size()), kStallMs);
    if (n == 0) error = "the server stopped answering";
    for (int i = 0; i < n && error.empty(); ++i) {
      ClientConn& c = *static_cast<ClientConn*>(ready[static_cast<size_t>(i)].data.ptr);
      const ssize_t got = recv(c.fd, buf, kMessage - c.got, 0);
      if (got <= 0) {
        if (got < 0 && errno == EAGAIN) continue;
        error = "a connection ended";
        break;
      }
      for (ssize_t k = 0; k < got; ++k) {
        if (buf[k] != PatternByte(c.index, c.seq, c.got + static_cast<size_t>(k))) error = "an echo differs";
      }
      c.got += static_cast<size_t>(got);
      if (c.got < kMessage) continue;
      aLatencies.push_back(std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - c.sentAt).count());
      ++c.seq;
      if (aBudget.fetch_sub(1, std::memory_order_relaxed) > 0) {
        SendNext(c);
      } else {
        --inFlight;
      }
    }
  }
  close(ep);
  return error;
}

bool WaitFor(const std::function<bool()>& aDone) {
  const auto limit = Clock::now() + std::chrono::milliseconds(kStallMs);
  while (!aDone()) {
    if (Clock::now() > limit) return false;
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  return true;
}

void RunScenario(benchmark::State& aState, EchoServer& aServer) {
  // Resetting thousands of connections is what the run does, not news.
  DVOLog_setLevel(DVOLogger_getLogger("dvo.tlcpp"), DVOLOG_ERROR);
  const int connections = static_cast<int>(aState.range(0));
  const int active = static_cast<int>(aState.range(1));
  if (aServer.Port() == 0) {
    aState.SkipWithError("the server did not listen");
    return;
  }
  std::vector<ClientConn> conns(static_cast<size_t>(connections));
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  to.sin_port = htons(aServer.Port());

  // Connect: every client thread its share, one connection after another,
  // as fast as the server accepts them.
  const auto started = Clock::now();
  std::atomic<int> failed{0};
  std::atomic<size_t> made{0};
  {
    std::vector<std::thread> threads;
    for (int t = 0; t < kClientThreads; ++t) {
      threads.emplace_back([&, t] {
        for (int i = t; i < connections; i += kClientThreads) {
          while (made.load() >= aServer.Accepted() + kMaxUnaccepted)
            std::this_thread::sleep_for(std::chrono::microseconds(20));
          ++made;
          ClientConn& c = conns[static_cast<size_t>(i)];
          c.index = static_cast<uint32_t>(i);
          c.fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
          if (c.fd < 0 || connect(c.fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) {
            ++failed;
            continue;
          }
          const int one = 1;
          setsockopt(c.fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        }
      });
    }
    for (auto& th : threads) th.join();
  }
  const bool allAccepted =
      failed == 0 && WaitFor([&] { return aServer.Accepted() >= static_cast<size_t>(connections); });
  const double acceptMs = std::chrono::duration<double, std::milli>(Clock::now() - started).count();

  std::vector<int64_t> latencies;
  std::string error = allAccepted ? "" : "not every connection was made and accepted";
  for (auto _ : aState) {
    if (!error.empty()) break;
    std::atomic<int> budget{kRoundTrips};
    std::vector<std::vector<ClientConn*>> parts(kClientThreads);
    for (int i = 0; i < active && i < connections; ++i)
      parts[static_cast<size_t>(i % kClientThreads)].push_back(&conns[static_cast<size_t>(i)]);
    std::vector<std::vector<int64_t>> lat(kClientThreads);
    std::vector<std::string> errors(kClientThreads);
    std::vector<std::thread> threads;
    for (size_t t = 0; t < kClientThreads; ++t) {
      lat[t].reserve(kRoundTrips);
      threads.emplace_back([&, t] { errors[t] = RunBatch(parts[t], budget, lat[t]); });
    }
    for (auto& th : threads) th.join();
    for (size_t t = 0; t < kClientThreads; ++t) {
      if (error.empty()) error = errors[t];
      latencies.insert(latencies.end(), lat[t].begin(), lat[t].end());
    }
  }

  // Reset every connection (no TIME_WAIT left behind) and wait until the
  // server has closed its ends.
  for (ClientConn& c : conns) {
    if (c.fd < 0) continue;
    const linger reset{1, 0};
    setsockopt(c.fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    close(c.fd);
  }
  if (!WaitFor([&] { return aServer.Live() == 0; }) && error.empty()) error = "the server kept connections open";
  if (!error.empty()) {
    aState.SkipWithError(error.c_str());
    return;
  }
  const size_t p99 = latencies.empty() ? 0 : latencies.size() * 99 / 100;
  std::nth_element(latencies.begin(), latencies.begin() + static_cast<std::ptrdiff_t>(p99), latencies.end());
  aState.counters["accept_ms"] = acceptMs;
  aState.counters["p99_us"] = latencies.empty() ? 0.0 : static_cast<double>(latencies[p99]) / 1000.0;
  aState.SetItemsProcessed(int64_t(aState.iterations()) * kRoundTrips);
}

void BM_CmEchoScale(benchmark::State& aState) {
  CmEchoServer server;
  RunScenario(aState, server);
}

void BM_EpollEchoScale(benchmark::State& aState) {
  EpollEchoServer server;
  RunScenario(aState, server);
}

// ------------------------------------------------------------ limits

// Raises the descriptor limit as far as allowed and fits each scenario to it
// and to the local port range: each connection takes two descriptors here
// (client and server end) and one local port.
void FitScenarios() {
  rlimit lim{};
  getrlimit(RLIMIT_NOFILE, &lim);
  lim.rlim_cur = lim.rlim_max;
  setrlimit(RLIMIT_NOFILE, &lim);
  getrlimit(RLIMIT_NOFILE, &lim);
  long ports = 28000;
  std::ifstream range("/proc/sys/net/ipv4/ip_local_port_range");
  long lo = 0, hi = 0;
  if (range >> lo >> hi && hi > lo) ports = hi - lo + 1;
  const long byFds = (static_cast<long>(std::min<rlim_t>(lim.rlim_cur, 1 << 24)) - 200) / 2;
  const long fit = std::max(0L, std::min(byFds, ports - 2000));
  for (Scenario& s : Scenarios()) {
    if (s.connections <= fit) continue;
    s.connections = static_cast<int>(std::max(fit, static_cast<long>(s.active)));
    std::printf("info: %d connections do not fit (descriptor limit %lu, %ld local ports): run with %d\n", s.nominal,
                static_cast<unsigned long>(lim.rlim_cur), ports, s.connections);
  }
}

void RegisterScenarios() {
  for (const Scenario& s : Scenarios()) {
    for (auto* fn : {&BM_CmEchoScale, &BM_EpollEchoScale}) {
      benchmark::RegisterBenchmark(fn == &BM_CmEchoScale ? "BM_CmEchoScale" : "BM_EpollEchoScale", fn)
          ->Args({s.connections, s.active})
          ->Iterations(1)
          ->UseRealTime()
          ->Repetitions(kRepetitions);
    }
  }
}

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      if (run.run_type != Run::RT_Aggregate || run.aggregate_name != "median" || run.error_occurred) continue;
      Figures& f = figures_[run.run_name.function_name + "/" + run.run_name.args];
      f.time = run.GetAdjustedRealTime();
      if (auto it = run.counters.find("accept_ms"); it != run.counters.end()) f.acceptMs = it->second;
      if (auto it = run.counters.find("p99_us"); it != run.counters.end()) f.p99Us = it->second;
    }
    ConsoleReporter::ReportRuns(runs);
  }
  // One row each for the round-trip rate, the p99 round trip and the accept
  // time of every scenario, against the epoll server of the same run. The
  // targets: rates at least 0.8 of the epoll server's, p99 at most 1.5 times
  // and accepting at most twice its time.
  void PrintRatios() const {
    using parlune::bench::Better;
    for (const Scenario& s : Scenarios()) {
      const std::string args = std::to_string(s.connections) + "/" + std::to_string(s.active);
      const std::string scenario = std::to_string(s.nominal) + " connections, " + std::to_string(s.active) + " active";
      auto a = figures_.find("BM_CmEchoScale/" + args);
      auto b = figures_.find("BM_EpollEchoScale/" + args);
      if (a == figures_.end() || b == figures_.end() || a->second.time <= 0 || b->second.acceptMs <= 0 ||
          b->second.p99Us <= 0) {
        parlune::bench::PrintRatio({.name = "echo round trips, " + scenario + ", ours vs epoll",
                                    .error = "a run failed"});
        continue;
      }
      const Figures& ours = a->second;
      const Figures& base = b->second;
      parlune::bench::PrintRatio({.name = "echo round trips, " + scenario + ", ours vs epoll",
                                  .ours = kRoundTrips * 1e9 / ours.time,
                                  .baseline = kRoundTrips * 1e9 / base.time,
                                  .unit = "round trips/s",
                                  .better = Better::kHigher,
                                  .min_speed = parlune::bench::RateAtLeast(0.8)});
      parlune::bench::PrintRatio({.name = "p99 round trip, " + scenario + ", ours vs epoll",
                                  .ours = ours.p99Us * 1e-6,
                                  .baseline = base.p99Us * 1e-6,
                                  .min_speed = parlune::bench::TimeAtMost(1.5)});
      parlune::bench::PrintRatio({.name = "accepting " + std::to_string(s.nominal) + " connections, ours vs epoll",
                                  .ours = ours.acceptMs * 1e-3,
                                  .baseline = base.acceptMs * 1e-3,
                                  .min_speed = parlune::bench::TimeAtMost(2)});
    }
  }

 private:
  struct Figures {
    double time = 0, acceptMs = 0, p99Us = 0;
  };
  std::map<std::string, Figures> figures_;
};

}  // namespace
}  // namespace scale_bench

int main(int argc, char** argv) {
  scale_bench::FitScenarios();
  scale_bench::RegisterScenarios();
  return cmbench::RunWithRatios<scale_bench::RatioReporter>(argc, argv);
}
