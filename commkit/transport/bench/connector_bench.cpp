// Loopback connections per second through the connector driver and the TCP
// listener on the library's network thread (connect, both sides indicated,
// both closed), against the same work on plain non-blocking sockets and
// poll on one thread, in the same run; and TLS connections through the
// driver against a plain blocking OpenSSL client, both to the same OpenSSL
// server thread.
//
// One iteration is a batch of connections made one after another. Each
// comparison (by connections per second, each side the median of its
// repetitions) is printed after the runs (testkit/bench_ratio).
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <functional>
#include <map>
#include <string>
#include <thread>

#include "commkit/core/bench/bench_main.h"
#include "commkit/core/cm_thread_manager.h"
#include "commkit/transport/cm_acceptor_tcp.h"
#include "commkit/transport/cm_connector_wrapper.h"
#include "commkit/transport/cm_inet_addr.h"
#include "hostlibs/dvonetutils/testing/test_pki.h"
#include "hostlibs/dvonetutils/testing/trust_anchors.h"

#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace {

// Both sides of a comparison use the same batch size, 200 connections per iteration for TCP and 50
// for TLS, and report it through SetItemsProcessed, so their items per second can be set against
// each other.
constexpr int kBatch = 200;
constexpr int kTlsBatch = 50;

using cmbench::FnEvent;

// Callers pass lambdas that capture their locals by reference, and BM_CmTcpConnect reads `port`
// straight after the call, so they rely on `fn` having run by the time this returns.
void OnNet(std::function<void()> fn) {
  CCmThreadManager::Instance()->GetThreadEventQueue(CCmThreadManager::TT_NETWORK)->SendEvent(new FnEvent(fn));
}

// Sleeps in the atomic's wait instead of spinning, and loads again after each wake-up. The acquire
// load pairs with the release store in SetDone, so what the network thread wrote before it, such
// as the plain int m_Failures, is visible here afterwards.
void WaitFor(const std::atomic<bool>& aFlag) {
  while (!aFlag.load(std::memory_order_acquire)) aFlag.wait(false, std::memory_order_acquire);
}

void SetDone(std::atomic<bool>* aFlag) {
  aFlag->store(true, std::memory_order_release);
  aFlag->notify_one();
}

CCmInetAddr Loopback(uint16_t port, const char* host = nullptr) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  CCmInetAddr addr;
  addr.SetIpAddrPortBySock(reinterpret_cast<sockaddr_storage*>(&a), sizeof a);
  if (host) addr.SetHostName(host);
  return addr;
}

// The poll loop needs a non-blocking listener; TlsServer wants a blocking one, as its thread
// sleeps in accept.
int PlainListen(uint16_t& port, bool nonBlocking) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | (nonBlocking ? SOCK_NONBLOCK : 0), 0);
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  listen(fd, 1024);
  // The bind was made with port 0, so the port the system chose is known only after getsockname
  // has overwritten `a`.
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  port = ntohs(a.sin_port);
  return fd;
}

// ------------------------------------------------------------ the library

// Drives one batch on the network thread: each connection starts when both
// sides of the one before were indicated and closed.
class CmBatch : public ICmAcceptorConnectorSink {
 public:
  // A null `aAcceptor` means that no server side is waited for. `aHost` is kept as a pointer, so
  // the string must outlive the batch; the callers pass a literal or null.
  CmBatch(unsigned long aType, uint16_t aPort, const char* aHost, int aCount, ICmAcceptor* aAcceptor)
      : m_Type(aType), m_Port(aPort), m_Host(aHost), m_Left(aCount), m_pAcceptor(aAcceptor) {}

  // Call it on the network thread: Next works on plain members that the indications use there too.
  void Start() { Next(); }
  const std::atomic<bool>& Done() const { return m_Done; }
  // Read it only after Done() has turned true, as the counter itself is not atomic.
  int Failures() const { return m_Failures; }

  // Receives the indications of both sides, in whichever order they come. The id tells them apart:
  // the listener's own is the server side, anything else the driver's.
  void OnConnectIndication(CmResult aReason, ICmTransport* aTrpt, ICmAcceptorConnectorId* aId) override {
    if (aReason != CM_OK) ++m_Failures;
    if (aTrpt) aTrpt->Disconnect(0);
    if (aId == m_pAcceptor) {
      m_bServerSeen = true;
    } else {
      m_bClientSeen = true;
      if (m_pDriver) {
        // Gives back the reference taken in Next. The pointer is cleared so that it is released
        // once per connection.
        m_pDriver->ReleaseReference();
        m_pDriver = nullptr;
      }
    }
    // Without a listener of ours (TLS) the server side is another thread's.
    if (m_bClientSeen && (m_bServerSeen || !m_pAcceptor)) Next();
  }

 private:
  // Both flags are cleared before the new connect, so an indication of the last connection cannot
  // count for this one.
  void Next() {
    m_bClientSeen = m_bServerSeen = false;
    // With a count of 200, the first 200 calls each start a connection and the 201st finds 0 and
    // reports the batch done.
    if (m_Left-- == 0) {
      SetDone(&m_Done);
      return;
    }
    m_pDriver = new CCmConnectorWrapper();
    m_pDriver->AddReference();
    m_pDriver->Init(m_Type);
    m_pDriver->AsycConnect(this, Loopback(m_Port, m_Host), nullptr, nullptr);
  }

  unsigned long m_Type;
  uint16_t m_Port;
  const char* m_Host;
  int m_Left;
  ICmAcceptor* m_pAcceptor;
  CCmConnectorWrapper* m_pDriver = nullptr;
  bool m_bClientSeen = false, m_bServerSeen = false;
  int m_Failures = 0;
  std::atomic<bool> m_Done{false};
};

void BM_CmTcpConnect(benchmark::State& state) {
  CCmAcceptorTcp* acceptor = nullptr;
  uint16_t port = 0;
  CmBatch* holder = nullptr;
  // The listener keeps one sink for the whole run while each iteration has a new batch, so this
  // passes indications on to whichever batch `holder` points at.
  struct Forward : ICmAcceptorConnectorSink {
    CmBatch** batch;
    void OnConnectIndication(CmResult r, ICmTransport* t, ICmAcceptorConnectorId* id) override {
      (*batch)->OnConnectIndication(r, t, id);
    }
  } forward;
  forward.batch = &holder;
  OnNet([&] {
    acceptor = new CCmAcceptorTcp();
    acceptor->AddReference();
    acceptor->StartListen(&forward, Loopback(0), 0);
    CCmSocketBase probe;
    probe.SetHandle(acceptor->GetHandle());
    CCmInetAddr local;
    probe.GetLocalAddr(local);
    // The handle was only borrowed to ask for the local port and still belongs to the acceptor, so
    // the probe must let go of it before it goes out of scope.
    probe.SetHandle(CM_INVALID_HANDLE);
    port = local.GetPort();
  });
  int failures = 0;
  for (auto _ : state) {
    CmBatch batch(1, port, nullptr, kBatch, acceptor);
    // Set before Start, because the listener's first indication already goes through it.
    holder = &batch;
    OnNet([&] { batch.Start(); });
    WaitFor(batch.Done());
    failures += batch.Failures();
  }
  // `forward` lives on this stack, so listening has to stop before the function returns.
  OnNet([&] {
    acceptor->StopListen(0);
    acceptor->ReleaseReference();
  });
  if (failures) state.SkipWithError("connections failed");
  state.SetItemsProcessed(int64_t(state.iterations()) * kBatch);
}

// ------------------------------------------------------------ plain sockets

void BM_PlainTcpConnect(benchmark::State& state) {
  uint16_t port = 0;
  const int listener = PlainListen(port, true);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  to.sin_port = htons(port);
  for (auto _ : state) {
    for (int i = 0; i < kBatch; ++i) {
      int c = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
      // The socket is non-blocking, so connect normally returns before the handshake is finished;
      // POLLOUT below tells when it is.
      connect(c, reinterpret_cast<sockaddr*>(&to), sizeof to);
      int s = -1;
      bool connected = false;
      while (s < 0 || !connected) {
        pollfd p[2] = {{listener, POLLIN, 0}, {c, POLLOUT, 0}};
        poll(p, 2, 1000);
        // Once `s` is set no further accept is made, so each round takes one connection from the
        // listener.
        if (s < 0 && (p[0].revents & POLLIN)) s = accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (p[1].revents & POLLOUT) connected = true;
      }
      shutdown(s, SHUT_WR);
      close(s);
      shutdown(c, SHUT_WR);
      close(c);
    }
  }
  close(listener);
  state.SetItemsProcessed(int64_t(state.iterations()) * kBatch);
}

// ------------------------------------------------------------ TLS

struct Pki {
  Pki() {
    // A write to a socket whose peer has gone would otherwise end the process with SIGPIPE.
    signal(SIGPIPE, SIG_IGN);
    ca = dvo::cert::testing::MakeCert({.commonName = "Bench Root", .isCa = true}, nullptr);
    leaf = dvo::cert::testing::MakeCert({.commonName = "bench.test", .altNames = {"DNS:bench.test"}}, &ca);
    // This makes the root known to the library's side; the plain client adds the same root to its
    // own store.
    dvo::cert::testing::AddTrustAnchorPem(ca.Pem());
    dvo::cert::testing::UseSystemStore(false);
  }
  dvo::cert::testing::TestCert ca, leaf;
};

// Built once, on first use. TlsServer's constructor gets here before any client connects, so the
// root is in place by then.
Pki& GetPki() {
  static Pki pki;
  return pki;
}

// Accepts and handshakes connections one after another until stopped.
class TlsServer {
 public:
  TlsServer() {
    ctx_ = SSL_CTX_new(TLS_server_method());
    SSL_CTX_use_certificate(ctx_, GetPki().leaf.cert.get());
    SSL_CTX_use_PrivateKey(ctx_, GetPki().leaf.key.get());
    listener_ = PlainListen(port_, false);
    // Started last, since Run uses the context and the listener at once.
    thread_ = std::thread([this] { Run(); });
  }
  ~TlsServer() {
    stop_ = true;
    // Wakes the thread out of a blocked accept, which then fails and ends Run. The descriptor is
    // closed only after the join, so its number cannot be reused while the thread may still use
    // it.
    shutdown(listener_, SHUT_RDWR);
    thread_.join();
    close(listener_);
    SSL_CTX_free(ctx_);
  }
  uint16_t Port() const { return port_; }

 private:
  void Run() {
    while (!stop_) {
      int fd = accept(listener_, nullptr, nullptr);
      if (fd < 0) return;
      SSL* ssl = SSL_new(ctx_);
      SSL_set_fd(ssl, fd);
      if (SSL_accept(ssl) == 1) {
        char b;
        SSL_read(ssl, &b, 1);  // until the client closes
      }
      SSL_free(ssl);
      close(fd);
      // OpenSSL's error queue belongs to the thread. A client that closes without a TLS shutdown
      // can leave an entry, which must not carry over to the next connection.
      ERR_clear_error();
    }
  }
  SSL_CTX* ctx_;
  int listener_;
  uint16_t port_ = 0;
  std::thread thread_;
  std::atomic<bool> stop_{false};
};

void BM_CmTlsConnect(benchmark::State& state) {
  TlsServer server;
  int failures = 0;
  for (auto _ : state) {
    // With no acceptor the client's indication alone moves the batch on, so a failed handshake is
    // counted and the next connection still starts.
    CmBatch batch(4, server.Port(), "bench.test", kTlsBatch, nullptr);
    OnNet([&] { batch.Start(); });
    WaitFor(batch.Done());
    failures += batch.Failures();
  }
  if (failures) state.SkipWithError("connections failed");
  state.SetItemsProcessed(int64_t(state.iterations()) * kTlsBatch);
}

void BM_PlainTlsConnect(benchmark::State& state) {
  TlsServer server;
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  X509_STORE_add_cert(SSL_CTX_get_cert_store(ctx), GetPki().ca.cert.get());
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  to.sin_port = htons(server.Port());
  int failures = 0;
  for (auto _ : state) {
    for (int i = 0; i < kTlsBatch; ++i) {
      int c = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      connect(c, reinterpret_cast<sockaddr*>(&to), sizeof to);
      SSL* ssl = SSL_new(ctx);
      SSL_set_tlsext_host_name(ssl, "bench.test");
      // SSL_VERIFY_PEER alone checks the chain; this adds the check that the certificate is for
      // this name. The line before only sends the name to the server.
      SSL_set1_host(ssl, "bench.test");
      SSL_set_fd(ssl, c);
      if (SSL_connect(ssl) != 1) ++failures;
      SSL_free(ssl);
      close(c);
    }
  }
  SSL_CTX_free(ctx);
  if (failures) state.SkipWithError("connections failed");
  state.SetItemsProcessed(int64_t(state.iterations()) * kTlsBatch);
}

constexpr int kRepetitions = 5;
// Wall time is needed because the library's work runs on the network thread, where the CPU time of
// the benchmark's own thread would miss it.
BENCHMARK(BM_CmTcpConnect)->UseRealTime()->Repetitions(kRepetitions);
BENCHMARK(BM_PlainTcpConnect)->UseRealTime()->Repetitions(kRepetitions);
BENCHMARK(BM_CmTlsConnect)->UseRealTime()->Repetitions(kRepetitions);
BENCHMARK(BM_PlainTlsConnect)->UseRealTime()->Repetitions(kRepetitions);

// The `items_per_second` counter comes from the SetItemsProcessed call at the end of each
// benchmark.
PARLUNE_BENCHMARK_BASELINE(BM_CmTcpConnect, BM_PlainTcpConnect,
                           {.name = "TCP connections per second, ours vs plain sockets", .counter = "items_per_second"});
PARLUNE_BENCHMARK_BASELINE(BM_CmTlsConnect, BM_PlainTlsConnect,
                           {.name = "TLS connections per second, ours vs plain OpenSSL", .counter = "items_per_second"});

}  // namespace

int main(int argc, char** argv) { return cmbench::Run(argc, argv); }
