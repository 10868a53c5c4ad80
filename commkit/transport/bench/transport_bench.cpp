// Loopback TCP echo through the library's TCP transports on its network
// thread, against the same echo written on Boost.Asio (one io_context run
// by one thread), in the same run.
//
// Each side has a client and an echo server on one loopback connection,
// both driven by that side's single thread: the client sends one message,
// waits until all of it has come back and sends the next. One benchmark
// iteration is a batch of round trips started from the benchmark thread.
// Both sides use the socket settings the library's transports use:
// TCP_NODELAY, and the buffers left to the kernel (autotuned).
//
// Each comparison (by throughput, each side the median of its repetitions)
// is printed after the runs (testkit/bench_ratio).
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio.hpp>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "commkit/core/cm_message_block.h"
#include "commkit/core/cm_thread.h"
#include "commkit/core/cm_thread_manager.h"
#include "commkit/transport/cm_socket.h"
#include "commkit/transport/cm_transport_tcp.h"
#include "commkit/core/bench/bench_main.h"
#include "hostlibs/dvologger/dvologger.h"

namespace {

int RoundTripsPerBatch(size_t aSize) { return aSize <= 1024 ? 2000 : 100; }

// The benchmark thread sleeps while a batch runs, so that it takes no CPU
// from the thread under test.
void WaitFor(const std::atomic<bool>& aFlag) {
  while (!aFlag.load(std::memory_order_acquire)) aFlag.wait(false, std::memory_order_acquire);
}

void SetDone(std::atomic<bool>* aFlag) {
  aFlag->store(true, std::memory_order_release);
  aFlag->notify_one();
}

// ------------------------------------------------------------ the library

using cmbench::FnEvent;

// Sends what it is given, keeping what the socket did not take until
// OnSend.
class Sender {
 public:
  explicit Sender(ICmTransport* aTransport) : m_pTransport(aTransport) {}
  void Send(const char* aData, uint32_t aLength) {
    if (!m_Rest.empty()) {
      m_Rest.append(aData, aLength);
      return;
    }
    CCmMessageBlock mb(aLength, aData, CCmMessageBlock::DONT_DELETE, aLength);
    if (m_pTransport->SendData(mb) == CM_ERROR_PARTIAL_DATA) m_Rest.assign(mb.GetTopLevelReadPtr(), mb.GetChainedLength());
  }
  void OnSend() {
    if (m_Rest.empty()) return;
    std::string rest;
    rest.swap(m_Rest);
    Send(rest.data(), static_cast<uint32_t>(rest.size()));
  }

 private:
  ICmTransport* m_pTransport;
  std::string m_Rest;
};

class EchoServer : public ICmTransportSink {
 public:
  explicit EchoServer(ICmTransport* aTransport) : m_Sender(aTransport) {}
  void OnReceive(CCmMessageBlock& aData, ICmTransport*, CCmTransportParameter*) override {
    m_Sender.Send(aData.GetTopLevelReadPtr(), aData.GetTopLevelLength());
  }
  void OnSend(ICmTransport*, CCmTransportParameter*) override { m_Sender.OnSend(); }
  void OnDisconnect(CmResult, ICmTransport*) override {}

 private:
  Sender m_Sender;
};

class EchoClient : public ICmTransportSink {
 public:
  explicit EchoClient(ICmTransport* aTransport) : m_Sender(aTransport) {}
  // Network thread.
  void StartBatch(size_t aSize, int aRoundTrips, std::atomic<bool>* aDone) {
    m_Message.assign(aSize, 'x');
    m_nLeft = aRoundTrips;
    m_dwReceived = 0;
    m_pDone = aDone;
    m_Sender.Send(m_Message.data(), static_cast<uint32_t>(m_Message.size()));
  }
  void OnReceive(CCmMessageBlock& aData, ICmTransport*, CCmTransportParameter*) override {
    m_dwReceived += aData.GetChainedLength();
    if (m_dwReceived < m_Message.size()) return;
    m_dwReceived -= m_Message.size();
    if (--m_nLeft > 0) {
      m_Sender.Send(m_Message.data(), static_cast<uint32_t>(m_Message.size()));
    } else {
      SetDone(m_pDone);
    }
  }
  void OnSend(ICmTransport*, CCmTransportParameter*) override { m_Sender.OnSend(); }
  void OnDisconnect(CmResult, ICmTransport*) override {}

 private:
  Sender m_Sender;
  std::string m_Message;
  int m_nLeft = 0;
  size_t m_dwReceived = 0;
  std::atomic<bool>* m_pDone = nullptr;
};

void LoopbackPair(int& aClient, int& aServer) {
  int listener = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a = {};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  bind(listener, reinterpret_cast<sockaddr*>(&a), len);
  listen(listener, 1);
  getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len);
  aClient = socket(AF_INET, SOCK_STREAM, 0);
  connect(aClient, reinterpret_cast<sockaddr*>(&a), len);
  aServer = accept(listener, nullptr, nullptr);
  close(listener);
  for (int fd : {aClient, aServer}) fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
}

void BM_CmTcpEcho(benchmark::State& state) {
  const size_t size = static_cast<size_t>(state.range(0));
  const int trips = RoundTripsPerBatch(size);
  CCmThreadManager* mgr = CCmThreadManager::Instance();
  ICmEventQueue* net = mgr->GetThreadEventQueue(CCmThreadManager::TT_NETWORK);
  ICmReactor* reactor = mgr->GetThreadReactor(CCmThreadManager::TT_NETWORK);
  int clientFd = -1, serverFd = -1;
  LoopbackPair(clientFd, serverFd);

  CCmTransportTcp* client = nullptr;
  CCmTransportTcp* server = nullptr;
  std::unique_ptr<EchoClient> clientSink;
  std::unique_ptr<EchoServer> serverSink;
  net->SendEvent(new FnEvent([&] {
    client = new CCmTransportTcp(reactor);
    server = new CCmTransportTcp(reactor);
    client->AddReference();
    server->AddReference();
    client->GetPeer().Attach(CCmSocketBase::HandleOf(clientFd));
    server->GetPeer().Attach(CCmSocketBase::HandleOf(serverFd));
    clientSink = std::make_unique<EchoClient>(client);
    serverSink = std::make_unique<EchoServer>(server);
    client->OpenWithSink(clientSink.get());
    server->OpenWithSink(serverSink.get());
  }));

  for (auto _ : state) {
    std::atomic<bool> done{false};
    net->PostEvent(new FnEvent([&] { clientSink->StartBatch(size, trips, &done); }));
    WaitFor(done);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * trips * int64_t(size) * 2);
  state.SetItemsProcessed(int64_t(state.iterations()) * trips);

  net->SendEvent(new FnEvent([&] {
    client->Disconnect(0);
    server->Disconnect(0);
    client->ReleaseReference();
    server->ReleaseReference();
  }));
  // The transports' deferred deletion runs on the next timer pass.
  net->SendEvent(new FnEvent([] {}));
}

// ------------------------------------------------------------ Boost.Asio

namespace asio = boost::asio;
using asio::ip::tcp;

// aReadPiece: the most one read may take, on both ends.
class AsioEcho {
 public:
  explicit AsioEcho(size_t aReadPiece)
      : m_Acceptor(m_Io), m_Client(m_Io), m_Server(m_Io), m_Work(asio::make_work_guard(m_Io)), m_nReadPiece(aReadPiece) {
    tcp::endpoint ep(asio::ip::address_v4::loopback(), 0);
    m_Acceptor.open(ep.protocol());
    m_Acceptor.bind(ep);
    m_Acceptor.listen(1);
    m_Client.connect(m_Acceptor.local_endpoint());
    m_Acceptor.accept(m_Server);
    for (tcp::socket* s : {&m_Client, &m_Server}) {
      s->set_option(tcp::no_delay(true));
      s->non_blocking(true);
    }
    m_ServerBuffer.resize(aReadPiece);
    m_ClientBuffer.resize(65536);
    m_Thread = std::thread([this] { m_Io.run(); });
    asio::post(m_Io, [this] { ServerRead(); });
  }
  ~AsioEcho() {
    asio::post(m_Io, [this] {
      m_Client.close();
      m_Server.close();
      m_Work.reset();
    });
    m_Thread.join();
  }
  void RunBatch(size_t aSize, int aRoundTrips) {
    std::atomic<bool> done{false};
    asio::post(m_Io, [this, aSize, aRoundTrips, &done] {
      m_Message.assign(aSize, 'x');
      m_nLeft = aRoundTrips;
      m_pDone = &done;
      ClientSend();
    });
    WaitFor(done);
  }

 private:
  void ServerRead() {
    m_Server.async_read_some(asio::buffer(m_ServerBuffer), [this](boost::system::error_code ec, size_t n) {
      if (ec) return;
      asio::async_write(m_Server, asio::buffer(m_ServerBuffer.data(), n),
                        [this](boost::system::error_code ec2, size_t) {
                          if (!ec2) ServerRead();
                        });
    });
  }
  void ClientSend() {
    asio::async_write(m_Client, asio::buffer(m_Message), [](boost::system::error_code, size_t) {});
    // Each read takes at most one piece of what is still to come.
    const size_t piece = m_nReadPiece;
    asio::async_read(m_Client, asio::buffer(m_ClientBuffer.data(), m_Message.size()),
                     [piece](const boost::system::error_code& ec, size_t) -> size_t { return ec ? 0 : piece; },
                     [this](boost::system::error_code ec, size_t) {
                       if (ec) return;
                       if (--m_nLeft > 0) {
                         ClientSend();
                       } else {
                         SetDone(m_pDone);
                       }
                     });
  }

  asio::io_context m_Io;
  tcp::acceptor m_Acceptor;
  tcp::socket m_Client;
  tcp::socket m_Server;
  asio::executor_work_guard<asio::io_context::executor_type> m_Work;
  std::thread m_Thread;
  std::vector<char> m_ServerBuffer;
  std::vector<char> m_ClientBuffer;
  std::string m_Message;
  int m_nLeft = 0;
  std::atomic<bool>* m_pDone = nullptr;
  size_t m_nReadPiece;
};

void AsioTcpEcho(benchmark::State& state, size_t aReadPiece) {
  const size_t size = static_cast<size_t>(state.range(0));
  const int trips = RoundTripsPerBatch(size);
  AsioEcho echo(aReadPiece);
  for (auto _ : state) echo.RunBatch(size, trips);
  state.SetBytesProcessed(int64_t(state.iterations()) * trips * int64_t(size) * 2);
  state.SetItemsProcessed(int64_t(state.iterations()) * trips);
}

// The baseline: reads of up to 64 KiB, as an Asio program would make them.
void BM_AsioTcpEcho(benchmark::State& state) { AsioTcpEcho(state, 65536); }

// For information: the same, reading 16 KiB at a time as the library's TCP
// transport does (its receive buffer). Its distance to the baseline is the
// part of ours that the smaller receives cost.
void BM_AsioTcpEcho16K(benchmark::State& state) { AsioTcpEcho(state, CCmTransportTcp::RECV_BUFFER_SIZE); }

// Repeated and compared by their medians: one run is easily disturbed by a
// busy machine.
constexpr int kRepetitions = 5;
BENCHMARK(BM_CmTcpEcho)->ArgName("bytes")->Arg(64)->Arg(65536)->UseRealTime()->Repetitions(kRepetitions);
BENCHMARK(BM_AsioTcpEcho)->ArgName("bytes")->Arg(64)->Arg(65536)->UseRealTime()->Repetitions(kRepetitions);
BENCHMARK(BM_AsioTcpEcho16K)->ArgName("bytes")->Arg(65536)->UseRealTime()->Repetitions(kRepetitions);

PARLUNE_BENCHMARK_BASELINE(BM_CmTcpEcho, BM_AsioTcpEcho,
                           {.name = "echo throughput, ours vs Boost.Asio", .counter = "bytes_per_second"});
// For information: what the 16 KiB reads cost any client, and ours against
// a Boost.Asio client reading as ours does.
PARLUNE_BENCHMARK_BASELINE(BM_AsioTcpEcho16K, BM_AsioTcpEcho,
                           {.name = "echo throughput, Asio 16 KiB reads vs Asio",
                            .counter = "bytes_per_second"});
PARLUNE_BENCHMARK_BASELINE(BM_CmTcpEcho, BM_AsioTcpEcho16K,
                           {.name = "echo throughput, ours vs Asio 16 KiB reads",
                            .counter = "bytes_per_second",
                            .args = "bytes:65536"});

}  // namespace

int main(int argc, char** argv) { return cmbench::Run(argc, argv); }
