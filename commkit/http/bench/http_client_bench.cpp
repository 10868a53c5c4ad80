// The HTTP client channel against libcurl (one reused easy handle), both
// talking to the same loopback server (testkit/http_peer) in the same run:
// GET requests over one keep-alive connection, and the download of an
// 8 MiB body framed by length and by 16 KiB chunks.
//
// Our side drives its channel on the library's network thread (a batch of
// requests, each sent when the previous body arrived) and the benchmark
// thread waits for the batch; libcurl runs its blocking transfers on the
// benchmark thread. The server's script holds one reply per request. The ratios (ours / libcurl, by time per iteration)
// are printed after the table.
//
// The download also runs on a plain blocking socket that reads the reply in
// 16 KiB pieces, once with both socket buffers fixed at 65535 bytes (what
// the library's TCP transport sets) and once with the system's defaults:
// that ratio is the part of the download's time that the fixed buffers
// cost any client.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <mutex>
#include <string>

#include "commkit/core/cm_message_block.h"
#include "commkit/core/cm_thread_manager.h"
#include "commkit/core/tests/test_support.h"
#include "commkit/http/bench/curl_bench_main.h"
#include "commkit/http/cm_channel_http_client.h"
#include "commkit/http/cm_http_interface.h"
#include "commkit/http/cm_http_url.h"
#include "hostlibs/dvologger/dvologger.h"
#include "testkit/bench_ratio/bench_ratio.h"
#include "testkit/http_peer/http_peer.h"

namespace {

constexpr size_t kLargeBody = 8u << 20;
constexpr size_t kChunk = 16u << 10;

CmResult OnNet(std::function<CmResult()> fn) {
  return CCmThreadManager::Instance()
      ->GetThreadEventQueue(CCmThreadManager::TT_NETWORK)
      ->SendEvent(new cmtest::FnEvent(std::move(fn)));
}

std::string SmallResponse() { return "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nConnection: keep-alive\r\n\r\nhello"; }

std::string LargeResponse(bool chunked) {
  const std::string body(kLargeBody, 'x');
  if (!chunked) {
    return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(kLargeBody) + "\r\nConnection: keep-alive\r\n\r\n" +
           body;
  }
  std::string r = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nConnection: keep-alive\r\n\r\n";
  char size[32];
  std::snprintf(size, sizeof size, "%zx\r\n", kChunk);
  for (size_t at = 0; at < kLargeBody; at += kChunk) {
    r += size;
    r.append(body, at, kChunk);
    r += "\r\n";
  }
  return r + "0\r\n\r\n";
}

// One keep-alive channel; Get() sends a request and waits for its body.
class OurClient : public ICmChannelSink {
 public:
  explicit OurClient(uint16_t port) {
    OnNet([&] {
      CCmHttpUrl* url = nullptr;
      CCmChannelManager::Instance()->CreateUrl(url, "http://127.0.0.1:" + std::to_string(port) + "/bench");
      CCmChannelManager::Instance()->CreateChannelHttpClient(m_pChannel, url, 0);
      url->ReleaseReference();
      m_pChannel->SetPath("/bench");
      return m_pChannel->AsyncOpen(this);
    });
    std::unique_lock<std::mutex> lock(m_mu);
    m_cv.wait(lock, [&] { return m_bConnected; });
  }
  ~OurClient() override {
    OnNet([&] {
      m_pChannel->Disconnect(0);
      m_pChannel->ReleaseReference();
      return CM_OK;
    });
    OnNet([] { return CM_OK; });
  }
  // Sends aCount requests one after another, each as soon as the previous
  // body arrived (the next one goes out from OnReceive on the network
  // thread); the body bytes of them all.
  size_t Get(int aCount = 1) {
    {
      std::lock_guard<std::mutex> lock(m_mu);
      m_nBody = 0;
      m_nLeft = aCount;
      m_bDone = false;
    }
    OnNet([&] { return SendRequest(); });
    std::unique_lock<std::mutex> lock(m_mu);
    m_cv.wait(lock, [&] { return m_bDone; });
    return m_nBody;
  }
  bool Failed() const { return m_bFailed; }

  void OnConnect(CmResult reason, ICmChannel*) override {
    std::lock_guard<std::mutex> lock(m_mu);
    m_bConnected = true;
    m_bFailed = reason != CM_OK;
    m_cv.notify_all();
  }
  void OnReceive(CCmMessageBlock& data, ICmTransport*, CCmTransportParameter*) override {
    bool more = false;
    {
      std::lock_guard<std::mutex> lock(m_mu);
      m_nBody += data.GetChainedLength();
      more = --m_nLeft > 0;
      if (!more) {
        m_bDone = true;
        m_cv.notify_all();
      }
    }
    if (more) SendRequest();
  }
  void OnSend(ICmTransport*, CCmTransportParameter*) override {}
  void OnDisconnect(CmResult, ICmTransport*) override {
    std::lock_guard<std::mutex> lock(m_mu);
    m_bFailed = true;
    m_bDone = true;
    m_cv.notify_all();
  }

 private:
  CmResult SendRequest() {
    CCmMessageBlock empty(0u);
    return m_pChannel->SendData(empty);
  }

  ICmChannelHttpClient* m_pChannel = nullptr;
  int m_nLeft = 0;
  std::mutex m_mu;
  std::condition_variable m_cv;
  bool m_bConnected = false;
  bool m_bDone = false;
  bool m_bFailed = false;
  size_t m_nBody = 0;
};

size_t CurlWrite(char*, size_t size, size_t n, void* user) {
  *static_cast<size_t*>(user) += size * n;
  return size * n;
}

class CurlClient {
 public:
  explicit CurlClient(uint16_t port) : m_url("http://127.0.0.1:" + std::to_string(port) + "/bench") {
    m_pEasy = curl_easy_init();
    curl_easy_setopt(m_pEasy, CURLOPT_URL, m_url.c_str());
    curl_easy_setopt(m_pEasy, CURLOPT_WRITEFUNCTION, &CurlWrite);
    curl_easy_setopt(m_pEasy, CURLOPT_WRITEDATA, &m_nBody);
    curl_easy_setopt(m_pEasy, CURLOPT_TCP_NODELAY, 1L);
  }
  ~CurlClient() { curl_easy_cleanup(m_pEasy); }
  size_t Get() {
    m_nBody = 0;
    return curl_easy_perform(m_pEasy) == CURLE_OK ? m_nBody : 0;
  }

 private:
  std::string m_url;
  CURL* m_pEasy;
  size_t m_nBody = 0;
};

// A keep-alive connection on a blocking socket; Get() sends a request and
// reads a reply of a known length, 16 KiB at a time, keeping nothing.
class PlainClient {
 public:
  PlainClient(uint16_t port, bool fixedBuffers) {
    m_fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    setsockopt(m_fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (fixedBuffers) {
      int size = 65535;
      setsockopt(m_fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
      setsockopt(m_fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
    }
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    if (connect(m_fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      close(m_fd);
      m_fd = -1;
    }
    m_request = "GET /bench HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n";
  }
  ~PlainClient() {
    if (m_fd >= 0) close(m_fd);
  }
  // The reply's bytes read, head included.
  size_t Get(size_t replySize) {
    if (m_fd < 0 || send(m_fd, m_request.data(), m_request.size(), MSG_NOSIGNAL) != ssize_t(m_request.size())) {
      return 0;
    }
    char buf[16384];
    size_t got = 0;
    while (got < replySize) {
      const ssize_t n = recv(m_fd, buf, std::min(sizeof buf, replySize - got), 0);
      if (n <= 0) return got;
      got += static_cast<size_t>(n);
    }
    return got;
  }

 private:
  int m_fd = -1;
  std::string m_request;
};

void RunPlainDownload(benchmark::State& state, bool fixedBuffers) {
  const std::string response = LargeResponse(state.range(0) != 0);
  httppeer::HttpPeer peer;
  PlainClient client(peer.Port(), fixedBuffers);
  peer.Push(response);
  if (client.Get(response.size()) != response.size()) {
    state.SkipWithError("first request failed");
    return;
  }
  for (auto _ : state) {
    peer.Push(response);
    if (client.Get(response.size()) != response.size()) {
      state.SkipWithError("request failed");
      return;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kLargeBody));
}

// Requests per iteration: one iteration is a batch, so that the cost of
// starting it from the benchmark thread stays out of the comparison.
int BatchFor(size_t expected) { return expected > 1024 ? 1 : 100; }

template <class Client>
void RunGets(benchmark::State& state, const std::string& response, size_t expected) {
  httppeer::HttpPeer peer;
  peer.Push(response);  // the first request opens the connection
  Client client(peer.Port());
  if (client.Get() != expected) {
    state.SkipWithError("first request failed");
    return;
  }
  const int batch = BatchFor(expected);
  for (auto _ : state) {
    size_t got = 0;
    for (int i = 0; i < batch; ++i) {
      peer.Push(response);
      got += client.Get();
    }
    if (got != expected * batch) {
      state.SkipWithError("request failed");
      return;
    }
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * batch);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * expected) * batch);
}

template <>
void RunGets<OurClient>(benchmark::State& state, const std::string& response, size_t expected) {
  httppeer::HttpPeer peer;
  OurClient client(peer.Port());
  // One request before timing, as on libcurl's side: the first transfer of
  // a connection (fresh buffers on both ends) is not what is compared.
  peer.Push(response);
  if (client.Get() != expected || client.Failed()) {
    state.SkipWithError("first request failed");
    return;
  }
  const int batch = BatchFor(expected);
  for (auto _ : state) {
    for (int i = 0; i < batch; ++i) peer.Push(response);
    if (client.Get(batch) != expected * batch || client.Failed()) {
      state.SkipWithError("request failed");
      return;
    }
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * batch);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * expected) * batch);
}

void BM_CmGetKeepAlive(benchmark::State& state) { RunGets<OurClient>(state, SmallResponse(), 5); }
void BM_CurlGetKeepAlive(benchmark::State& state) { RunGets<CurlClient>(state, SmallResponse(), 5); }
void BM_CmDownload(benchmark::State& state) { RunGets<OurClient>(state, LargeResponse(state.range(0) != 0), kLargeBody); }
void BM_CurlDownload(benchmark::State& state) {
  RunGets<CurlClient>(state, LargeResponse(state.range(0) != 0), kLargeBody);
}
void BM_PlainDownloadFixedBuffers(benchmark::State& state) { RunPlainDownload(state, true); }
void BM_PlainDownload(benchmark::State& state) { RunPlainDownload(state, false); }

constexpr int kRepetitions = 5;
// Argument 0: framed by length; 1: 16 KiB chunks.
BENCHMARK(BM_CmGetKeepAlive)->UseRealTime()->Repetitions(kRepetitions);
BENCHMARK(BM_CurlGetKeepAlive)->UseRealTime()->Repetitions(kRepetitions);
BENCHMARK(BM_CmDownload)->Arg(0)->Arg(1)->UseRealTime()->Repetitions(kRepetitions);
BENCHMARK(BM_CurlDownload)->Arg(0)->Arg(1)->UseRealTime()->Repetitions(kRepetitions);
PARLUNE_BENCHMARK_BASELINE(BM_CmGetKeepAlive, BM_CurlGetKeepAlive);
BENCHMARK(BM_PlainDownloadFixedBuffers)->Arg(0)->Arg(1)->UseRealTime()->Repetitions(kRepetitions);
BENCHMARK(BM_PlainDownload)->Arg(0)->Arg(1)->UseRealTime()->Repetitions(kRepetitions);
PARLUNE_BENCHMARK_BASELINE(BM_CmDownload, BM_CurlDownload);
PARLUNE_BENCHMARK_BASELINE(BM_PlainDownloadFixedBuffers, BM_PlainDownload);

}  // namespace

int main(int argc, char** argv) {
  return commkit_bench::RunAgainstCurl(argc, argv);
}
