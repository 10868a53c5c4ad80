// One-way throughput over loopback TCP through the connection manager: the
// length-prefixed connection (0x8000001) and the no-partial-data sender
// (0x100001) against the plain TCP transport (type 1) carrying the same
// bytes, in the same run. The sender is kept full: it sends until the
// connection refuses (10013) and goes on at OnSend. Everything runs on the
// network thread; a batch ends when the receiver has every byte.
//
// The framed connections' stamps pin the network thread to processor 0 from
// the first framed connection on; the plain runs come after one framed
// connection has been made, so all run in the same pinning state.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <map>
#include <string>
#include <thread>

#include "commkit/connsvc/cm_connection_manager.h"
#include "commkit/connsvc/cs_base.h"
#include "commkit/core/bench/bench_main.h"
#include "commkit/core/cm_message_block.h"
#include "commkit/core/cm_thread.h"
#include "commkit/core/cm_thread_manager.h"
#include "commkit/transport/cm_inet_addr.h"

namespace {

class FnEvent : public ICmEvent {
 public:
  explicit FnEvent(std::function<void()> fn) : fn_(std::move(fn)) {}
  CmResult OnEventFire() override {
    fn_();
    return CM_OK;
  }

 private:
  std::function<void()> fn_;
};

void OnNet(std::function<void()> fn) {
  CCmThreadManager::Instance()->GetThread(CCmThreadManager::TT_NETWORK)->GetEventQueue()->SendEvent(
      new FnEvent(std::move(fn)));
}

uint16_t FreePort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
  socklen_t len = sizeof(a);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

// Both ends of one connection and the sender's loop; network thread only
// except for the flags the benchmark thread waits on.
class Pipe : public ICmAcceptorConnectorSink {
 public:
  class End : public ICmTransportSink {
   public:
    explicit End(Pipe* p) : pipe(p) {}
    void OnReceive(CCmMessageBlock& data, ICmTransport*, CCmTransportParameter*) override {
      pipe->received += data.GetChainedLength();
      if (pipe->received >= pipe->total && pipe->total) pipe->done.store(true);
    }
    void OnSend(ICmTransport*, CCmTransportParameter*) override { pipe->Pump(); }
    void OnDisconnect(CmResult, ICmTransport*) override {}
    Pipe* pipe;
  };

  explicit Pipe(unsigned long type) : plain_(type == 1), sendEnd_(this), recvEnd_(this) {
    for (int attempt = 0; attempt < 10 && !listening_; ++attempt) {
      const uint16_t port = FreePort();
      OnNet([&] {
        CCmConnectionManager* mgr = CCmConnectionManager::Instance();
        if (mgr->CreateConnectionServer(type, acceptor_) != CM_OK) return;
        if (acceptor_->StartListen(this, CCmInetAddr("127.0.0.1", port)) != CM_OK) {
          acceptor_->StopListen(0);
          acceptor_->ReleaseReference();
          acceptor_ = nullptr;
          return;
        }
        listening_ = true;
        mgr->CreateConnectionClient(type, connector_);
        connector_->AsycConnect(this, CCmInetAddr("127.0.0.1", port));
      });
    }
    while (!(ready_.load() == 2)) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~Pipe() {
    OnNet([&] {
      if (sender_) {
        sender_->Disconnect(0);
        sender_->ReleaseReference();
      }
      if (receiver_) {
        receiver_->Disconnect(0);
        receiver_->ReleaseReference();
      }
      if (connector_) connector_->ReleaseReference();
      if (acceptor_) {
        acceptor_->StopListen(0);
        acceptor_->ReleaseReference();
      }
      if (pending_) pending_->DestroyChained();
    });
    OnNet([] {});
  }

  void OnConnectIndication(CmResult reason, ICmTransport* trpt, ICmAcceptorConnectorId* id) override {
    if (reason != CM_OK || !trpt) return;
    trpt->AddReference();
    if (id && id->IsConnector()) {
      sender_ = trpt;
      trpt->OpenWithSink(&sendEnd_);
    } else {
      receiver_ = trpt;
      trpt->OpenWithSink(&recvEnd_);
    }
    ++ready_;
  }

  // Sends `total` bytes in messages of `size`.
  void Run(size_t size, uint64_t total) {
    done.store(false);
    OnNet([&] {
      message_.assign(size, 'x');
      received = 0;
      sent_ = 0;
      this->total = total;
      Pump();
    });
    while (!done.load()) std::this_thread::yield();
  }

  void Pump() {
    while (sent_ < total) {
      if (plain_ && pending_) {
        // The plain transport takes part of a block and keeps its place.
        const CmResult rv = sender_->SendData(*pending_);
        if (pending_->GetChainedLength() > 0) return;
        (void)rv;
        pending_->DestroyChained();
        pending_ = nullptr;
        continue;
      }
      auto* mb = new CCmMessageBlock(static_cast<uint32_t>(message_.size()), nullptr, CCmMessageBlock::DUPLICATED);
      mb->Write(message_.data(), static_cast<uint32_t>(message_.size()));
      const CmResult rv = sender_->SendData(*mb);
      if (plain_) {
        sent_ += message_.size();
        if (mb->GetChainedLength() > 0) {
          pending_ = mb;
          return;
        }
        mb->DestroyChained();
        continue;
      }
      mb->DestroyChained();
      if (rv == CM_ERROR_PARTIAL_DATA) return;  // refused whole; again at OnSend
      sent_ += message_.size();
    }
  }

  uint64_t received = 0;
  uint64_t total = 0;
  std::atomic<bool> done{false};

 private:
  bool plain_;
  End sendEnd_;
  End recvEnd_;
  ICmAcceptor* acceptor_ = nullptr;
  ICmConnector* connector_ = nullptr;
  ICmTransport* sender_ = nullptr;
  ICmTransport* receiver_ = nullptr;
  bool listening_ = false;
  std::atomic<int> ready_{0};
  std::string message_;
  uint64_t sent_ = 0;
  CCmMessageBlock* pending_ = nullptr;
};

uint64_t BatchBytes(size_t size) { return size < 1024 ? 256u << 10 : 8u << 20; }

void Throughput(benchmark::State& state, unsigned long type) {
  const size_t size = static_cast<size_t>(state.range(0));
  Pipe pipe(type);
  const uint64_t batch = BatchBytes(size) / size * size;
  for (auto _ : state) pipe.Run(size, batch);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * batch));
}

void BM_LenPkgConn(benchmark::State& s) { Throughput(s, CTYPE_PDU_LENGTH | 1); }
void BM_PkgSender(benchmark::State& s) { Throughput(s, CTYPE_SEND_NO_PARTIAL_DATA | 1); }
void BM_PlainTcp(benchmark::State& s) { Throughput(s, 1); }

constexpr int kRepetitions = 3;
BENCHMARK(BM_LenPkgConn)->Arg(64)->Arg(65536)->UseRealTime()->Repetitions(kRepetitions);
BENCHMARK(BM_PkgSender)->Arg(64)->Arg(65536)->UseRealTime()->Repetitions(kRepetitions);
BENCHMARK(BM_PlainTcp)->Arg(64)->Arg(65536)->UseRealTime()->Repetitions(kRepetitions);

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      if (run.run_type == Run::RT_Aggregate && run.aggregate_name == "median") {
        times_[run.run_name.function_name + "/" + run.run_name.args] = run.GetAdjustedRealTime();
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }
  void PrintRatios() const {
    for (const char* kind : {"BM_LenPkgConn", "BM_PkgSender"}) {
      for (const char* arg : {"64", "65536"}) {
        auto a = times_.find(std::string(kind) + "/" + arg);
        auto b = times_.find(std::string("BM_PlainTcp/") + arg);
        if (a == times_.end() || b == times_.end() || a->second <= 0) continue;
        std::printf("ratio one-way throughput, %5s-byte messages, %s / plain TCP  %.2fx\n", arg, kind + 3,
                    b->second / a->second);
      }
    }
  }

 private:
  std::map<std::string, double> times_;
};

}  // namespace

int main(int argc, char** argv) {
  CCmThreadManager::Instance();
  {
    Pipe warm(CTYPE_PDU_LENGTH | 1);  // pins the network thread before any run
  }
  return cmbench::RunWithRatios<RatioReporter>(argc, argv);
}
