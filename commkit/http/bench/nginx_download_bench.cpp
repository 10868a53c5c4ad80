// The download of an 8 MiB file from a real HTTP server (the system's nginx,
// started on loopback in a folder of the run's own and stopped after) with
// the HTTP client channel and with libcurl in the same run. Each download
// is a fresh connection to "http://127.0.0.1:<port>/", as a user's download
// is: the connection's set-up (name handling included) is part of the cost.
// The ratio (ours / libcurl, by time per download) is printed after the
// table.
#include <benchmark/benchmark.h>
#include <curl/curl.h>

#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <functional>
#include <memory>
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
#include "testkit/nginx/nginx_launcher.h"
#include "testkit/temp_dir/temp_dir.h"

namespace {

constexpr size_t kBody = 8u << 20;
std::string g_url;  // set before the benchmarks run

CmResult OnNet(std::function<CmResult()> fn) {
  return CCmThreadManager::Instance()
      ->GetThreadEventQueue(CCmThreadManager::TT_NETWORK)
      ->SendEvent(new cmtest::FnEvent(std::move(fn)));
}

// One download on a channel of its own; the body bytes, 0 on failure.
class OurDownload : public ICmChannelSink {
 public:
  size_t Run() {
    OnNet([&] {
      CCmHttpUrl* url = nullptr;
      CmResult rv = CCmChannelManager::Instance()->CreateUrl(url, g_url);
      if (rv != CM_OK) return rv;
      rv = CCmChannelManager::Instance()->CreateChannelHttpClient(m_pChannel, url, 0);
      url->ReleaseReference();
      if (rv != CM_OK) return rv;
      rv = m_pChannel->AsyncOpen(this);
      if (rv != CM_OK) Finish(true);
      return rv;
    });
    {
      std::unique_lock<std::mutex> lock(m_mu);
      m_cv.wait(lock, [&] { return m_bDone; });
    }
    OnNet([&] {
      if (m_pChannel) {
        m_pChannel->Disconnect(0);
        m_pChannel->ReleaseReference();
        m_pChannel = nullptr;
      }
      return CM_OK;
    });
    return m_bFailed ? 0 : m_nBody;
  }

  void OnConnect(CmResult reason, ICmChannel*) override {
    if (reason != CM_OK) return Finish(true);
    CCmMessageBlock empty(0u);
    const CmResult rv = m_pChannel->SendData(empty);
    if (rv != CM_OK && rv != CM_ERROR_PARTIAL_DATA) Finish(true);
  }
  void OnReceive(CCmMessageBlock& data, ICmTransport*, CCmTransportParameter*) override {
    m_nBody += data.GetChainedLength();
    if (m_nBody >= kBody) Finish(false);
  }
  void OnSend(ICmTransport*, CCmTransportParameter*) override {}
  void OnDisconnect(CmResult, ICmTransport*) override { Finish(m_nBody < kBody); }

 private:
  void Finish(bool failed) {
    std::lock_guard<std::mutex> lock(m_mu);
    if (m_bDone) return;
    m_bFailed = failed;
    m_bDone = true;
    m_cv.notify_all();
  }

  ICmChannelHttpClient* m_pChannel = nullptr;  // network thread only
  size_t m_nBody = 0;                          // network thread only
  std::mutex m_mu;
  std::condition_variable m_cv;
  bool m_bDone = false;    // guarded by m_mu
  bool m_bFailed = false;  // guarded by m_mu
};

// The channel collects the body and hands it over whole; libcurl hands it
// over in pieces. Both sides end with the whole body in memory: libcurl's
// pieces are appended to one buffer, kept (with its capacity) from one
// download to the next.
size_t CurlWrite(char* data, size_t size, size_t n, void* user) {
  static_cast<std::string*>(user)->append(data, size * n);
  return size * n;
}

size_t CurlDownload(CURL* easy, std::string& body) {
  body.clear();
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &body);
  return curl_easy_perform(easy) == CURLE_OK ? body.size() : 0;
}

void BM_CmNginxDownload(benchmark::State& state) {
  for (auto _ : state) {
    OurDownload download;
    if (download.Run() != kBody) {
      state.SkipWithError("download failed");
      return;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBody));
}

void BM_CurlNginxDownload(benchmark::State& state) {
  CURL* easy = curl_easy_init();
  curl_easy_setopt(easy, CURLOPT_URL, g_url.c_str());
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &CurlWrite);
  curl_easy_setopt(easy, CURLOPT_TCP_NODELAY, 1L);
  // A fresh connection for every download, as on our side.
  curl_easy_setopt(easy, CURLOPT_FORBID_REUSE, 1L);
  std::string body;
  for (auto _ : state) {
    if (CurlDownload(easy, body) != kBody) {
      state.SkipWithError("download failed");
      break;
    }
  }
  curl_easy_cleanup(easy);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBody));
}

// Many short repetitions, interleaved with the other side's: a slow spell of
// a busy machine then falls on both alike.
constexpr int kRepetitions = 9;
constexpr double kMinTime = 0.2;
BENCHMARK(BM_CmNginxDownload)->UseRealTime()->MinTime(kMinTime)->Repetitions(kRepetitions);
BENCHMARK(BM_CurlNginxDownload)->UseRealTime()->MinTime(kMinTime)->Repetitions(kRepetitions);
PARLUNE_BENCHMARK_BASELINE(BM_CmNginxDownload, BM_CurlNginxDownload);

}  // namespace

int main(int argc, char** argv) {
  testkit::TempDir folder("commkit_nginx_bench");
  std::string error;
  std::unique_ptr<nginx::Server> server = nginx::Server::Start(folder.path(), &error);
  if (!server) {
    std::fprintf(stderr, "commkit_nginx_bench: %s\n", error.c_str());
    return 1;
  }
  {
    std::ofstream file(server->Root() / "big.bin", std::ios::binary);
    const std::string block(1u << 20, 'x');
    for (size_t at = 0; at < kBody; at += block.size()) file << block;
  }
  g_url = "http://127.0.0.1:" + std::to_string(server->Port()) + "/big.bin";
  return commkit_bench::RunAgainstCurl(argc, argv);
}
