// One-way throughput over loopback TCP through the connection manager: the
// length-prefixed connection (0x8000001), the no-partial-data sender
// (0x100001) and the reliable connection (0x74000001, 64 KiB messages)
// against the plain TCP transport (type 1) carrying the same bytes, in the
// same run. The sender is kept full: it sends until the
// connection refuses (10013) and goes on at OnSend. Everything runs on the
// network thread; a batch ends when the receiver has every byte.
//
// The framed connections' stamps pin the network thread to one processor
// from the first framed connection on; the plain runs come after one framed
// connection has been made, so all run in the same pinning state. The
// benchmark has them pin to the first processor it was started on (not to
// processor 0, which may lie outside the processors it was given and be
// busy with other work), so that every run stays on the processors the
// program was started on.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <map>
#include <mutex>
#include <string>

#include "commkit/connsvc/cm_connection_manager.h"
#include "commkit/connsvc/cs_base.h"
#include "commkit/connsvc/cs_timer_fact.h"
#include "commkit/core/bench/bench_main.h"
#include "commkit/core/cm_message_block.h"
#include "commkit/core/cm_thread.h"
#include "commkit/core/cm_thread_manager.h"
#include "commkit/transport/cm_inet_addr.h"

namespace {

using cmbench::FnEvent;

void OnNet(std::function<void()> fn) {
  CCmThreadManager::Instance()->GetThread(CCmThreadManager::TT_NETWORK)->GetEventQueue()->SendEvent(
      new FnEvent(std::move(fn)));
}

// The first processor the program was started on, read before anything is
// pinned; -1 when it cannot be read.
int FirstStartingCpu() {
  static const int cpu = [] {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof(set), &set) != 0) return -1;
    for (int c = 0; c < CPU_SETSIZE; ++c)
      if (CPU_ISSET(c, &set)) return c;
    return -1;
  }();
  return cpu;
}

int PinToFirstStartingCpu() {
  const int cpu = FirstStartingCpu();
  if (cpu < 0) return EINVAL;
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(cpu, &set);
  return pthread_setaffinity_np(pthread_self(), sizeof(set), &set);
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

// Both ends of one connection and the sender's loop. Network thread only,
// except Connected() and Run(), which the benchmark thread calls and which
// wait on mutex_ for what the network thread reports.
class Pipe : public ICmAcceptorConnectorSink {
 public:
  class End : public ICmTransportSink {
   public:
    explicit End(Pipe* p) : pipe(p) {}
    void OnReceive(CCmMessageBlock& data, ICmTransport*, CCmTransportParameter*) override {
      pipe->received_ += data.GetChainedLength();
      if (pipe->total_ && pipe->received_ >= pipe->total_) pipe->Finish(true);
    }
    void OnSend(ICmTransport*, CCmTransportParameter*) override { pipe->Pump(); }
    // Neither end is closed by its peer during a run: a close is a failure.
    void OnDisconnect(CmResult, ICmTransport*) override { pipe->Finish(false); }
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
        if (mgr->CreateConnectionClient(type, connector_) != CM_OK || !connector_) {
          Finish(false);
          return;
        }
        connector_->AsycConnect(this, CCmInetAddr("127.0.0.1", port));
      });
    }
    if (!listening_) Finish(false);
    std::unique_lock<std::mutex> lock(mutex_);
    connected_ = cv_.wait_for(lock, kConnectTimeout, [&] { return ready_ == 2 || failed_; }) && !failed_;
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
      if (connector_) {
        // A connect still under way would call back into this object.
        if (!sender_) connector_->CancelConnect(0);
        connector_->ReleaseReference();
      }
      if (acceptor_) {
        acceptor_->StopListen(0);
        acceptor_->ReleaseReference();
      }
      if (pending_) pending_->DestroyChained();
    });
    OnNet([] {});
  }

  void OnConnectIndication(CmResult reason, ICmTransport* trpt, ICmAcceptorConnectorId* id) override {
    if (reason != CM_OK || !trpt) {
      Finish(false);
      return;
    }
    trpt->AddReference();
    if (id && id->IsConnector()) {
      sender_ = trpt;
      trpt->OpenWithSink(&sendEnd_);
    } else {
      receiver_ = trpt;
      trpt->OpenWithSink(&recvEnd_);
    }
    std::lock_guard<std::mutex> lock(mutex_);
    ++ready_;
    cv_.notify_all();
  }

  // Both ends are open.
  bool Connected() const { return connected_; }

  // Sends `total` bytes in messages of `size`; false when the connection
  // failed or the bytes did not all arrive within kBatchTimeout.
  bool Run(size_t size, uint64_t total) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (failed_) return false;
      done_ = false;
    }
    OnNet([&] {
      message_.assign(size, 'x');
      received_ = 0;
      sent_ = 0;
      total_ = total;
      Pump();
    });
    std::unique_lock<std::mutex> lock(mutex_);
    return cv_.wait_for(lock, kBatchTimeout, [&] { return done_; }) && !failed_;
  }

 private:
  // Generous: they only turn a lost connection into an error instead of a hang.
  static constexpr std::chrono::seconds kConnectTimeout{20};
  static constexpr std::chrono::seconds kBatchTimeout{120};

  void Finish(bool ok) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!ok) failed_ = true;
    done_ = true;
    cv_.notify_all();
  }

  // A message counts as sent once the connection has taken it; the plain
  // transport may take only the front of one, and the rest (pending_) must
  // still go out after the last message has been counted.
  void Pump() {
    if (!sender_ || broken_) return;
    while (pending_ || sent_ < total_) {
      if (pending_) {
        // The plain transport takes part of a block and keeps its place.
        const CmResult rv = sender_->SendData(*pending_);
        if (rv != CM_OK && rv != CM_ERROR_PARTIAL_DATA) return Fail();
        if (pending_->GetChainedLength() > 0) return;  // again at OnSend
        pending_->DestroyChained();
        pending_ = nullptr;
        continue;
      }
      auto* mb = new CCmMessageBlock(static_cast<uint32_t>(message_.size()), nullptr, CCmMessageBlock::DUPLICATED);
      mb->Write(message_.data(), static_cast<uint32_t>(message_.size()));
      const CmResult rv = sender_->SendData(*mb);
      if (rv != CM_OK && rv != CM_ERROR_PARTIAL_DATA) {
        mb->DestroyChained();
        return Fail();
      }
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

  void Fail() {
    broken_ = true;
    Finish(false);
  }

  bool plain_;
  End sendEnd_;
  End recvEnd_;
  ICmAcceptor* acceptor_ = nullptr;
  ICmConnector* connector_ = nullptr;
  ICmTransport* sender_ = nullptr;
  ICmTransport* receiver_ = nullptr;
  bool listening_ = false;
  bool connected_ = false;
  bool broken_ = false;
  std::string message_;
  uint64_t sent_ = 0;
  uint64_t received_ = 0;
  uint64_t total_ = 0;
  CCmMessageBlock* pending_ = nullptr;

  std::mutex mutex_;
  std::condition_variable cv_;
  int ready_ = 0;       // guarded by mutex_
  bool done_ = false;   // guarded by mutex_
  bool failed_ = false; // guarded by mutex_
};

uint64_t BatchBytes(size_t size) { return size < 1024 ? 256u << 10 : 8u << 20; }

void Throughput(benchmark::State& state, unsigned long type) {
  const size_t size = static_cast<size_t>(state.range(0));
  Pipe pipe(type);
  if (!pipe.Connected()) {
    state.SkipWithError("could not connect over loopback");
    return;
  }
  const uint64_t batch = BatchBytes(size) / size * size;
  for (auto _ : state) {
    if (!pipe.Run(size, batch)) {
      state.SkipWithError("the connection failed or stalled during a batch");
      return;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * batch));
}

void BM_LenPkgConn(benchmark::State& s) { Throughput(s, CTYPE_PDU_LENGTH | 1); }
void BM_PkgSender(benchmark::State& s) { Throughput(s, CTYPE_SEND_NO_PARTIAL_DATA | 1); }
void BM_PlainTcp(benchmark::State& s) { Throughput(s, 1); }
void BM_Reliable(benchmark::State& s) { Throughput(s, CTYPE_PDU_RELIABLE | 1); }

// Many short repetitions, interleaved (see main) and compared by their
// medians: a slow spell of a busy machine then falls on every kind alike.
constexpr int kRepetitions = 9;
constexpr double kMinTime = 0.15;
BENCHMARK(BM_LenPkgConn)->ArgName("bytes")->Arg(64)->Arg(65536)->UseRealTime()->MinTime(kMinTime)->Repetitions(kRepetitions);
BENCHMARK(BM_PkgSender)->ArgName("bytes")->Arg(64)->Arg(65536)->UseRealTime()->MinTime(kMinTime)->Repetitions(kRepetitions);
BENCHMARK(BM_PlainTcp)->ArgName("bytes")->Arg(64)->Arg(65536)->UseRealTime()->MinTime(kMinTime)->Repetitions(kRepetitions);
BENCHMARK(BM_Reliable)->ArgName("bytes")->Arg(65536)->UseRealTime()->MinTime(kMinTime)->Repetitions(kRepetitions);

// Each by its median throughput against plain TCP of the same message size.
PARLUNE_BENCHMARK_BASELINE(BM_LenPkgConn, BM_PlainTcp,
                           {.name = "one-way, length-prefixed vs plain TCP", .counter = "bytes_per_second"});
PARLUNE_BENCHMARK_BASELINE(BM_PkgSender, BM_PlainTcp,
                           {.name = "one-way, no-partial-data sender vs plain TCP",
                            .counter = "bytes_per_second"});
PARLUNE_BENCHMARK_BASELINE(BM_Reliable, BM_PlainTcp,
                           {.name = "one-way, reliable vs plain TCP", .counter = "bytes_per_second"});

}  // namespace

int main(int argc, char** argv) {
  FirstStartingCpu();
  CsSetThreadPinnerForTesting(&PinToFirstStartingCpu);
  CCmThreadManager::Instance();
  {
    Pipe warm(CTYPE_PDU_LENGTH | 1);  // pins the network thread before any run
  }
  return cmbench::Run(argc, argv);
}
