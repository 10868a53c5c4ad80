// The download of an 8 MiB file from a real HTTP server (the system's nginx,
// started on loopback in a folder of the run's own and stopped after) with
// the HTTP client channel and with libcurl in the same run. Each download
// is a fresh connection to "http://127.0.0.1:<port>/", as a user's download
// is: the connection's set-up (name handling included) is part of the cost.
// The ratio (ours / libcurl, by time per download) is printed after the
// table.
//
// A first download is measured too: each one a process of its own started
// for it (commkit_first_download, which starts the library, downloads once
// and cleans up), against the curl command doing the same, both from their
// start to their end. A process's first download pays what no repeated one
// does (its body's memory fresh from the kernel, the library's threads
// started and stopped); the counter request_s is the download alone (from
// AsyncOpen to the last byte; curl's own total time).
#include <benchmark/benchmark.h>
#include <curl/curl.h>

#include <cctype>
#include <cstdio>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "commkit/http/bench/curl_bench_main.h"
#include "commkit/http/bench/one_download.h"
#include "platform/process.h"
#include "testkit/bench_ratio/bench_ratio.h"
#include "testkit/loopback_daemon/loopback_daemon.h"
#include "testkit/nginx/nginx_launcher.h"
#include "testkit/temp_dir/temp_dir.h"

namespace {

constexpr size_t kBody = 8u << 20;
std::string g_url;  // set before the benchmarks run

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
    commkit_bench::OneDownload download(g_url, kBody);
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

// Runs one downloading process to its end; the number its standard output
// ends with (the download's own time, `scale` of a second), or nothing when
// it could not start, failed or printed none.
std::optional<double> RunDownloadProcess(std::vector<std::string> argv, double scale) {
  platform::process::LaunchOptions options;
  options.program = argv.front();
  options.argv = std::move(argv);
  options.pipe_stdout = true;
  std::error_code ec;
  std::unique_ptr<platform::process::Child> child = platform::process::Child::launch(options, ec);
  if (!child) return std::nullopt;
  std::unique_ptr<platform::process::PipeReader> out = child->take_stdout();
  std::string text;
  char buffer[256];
  for (long n; (n = out->read(buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<size_t>(n));
  if (child->wait(30000) != 0) return std::nullopt;
  const size_t before = text.find_last_not_of("0123456789.\n");
  const size_t number = before == std::string::npos ? 0 : before + 1;
  if (number >= text.size() || !std::isdigit(static_cast<unsigned char>(text[number]))) return std::nullopt;
  return std::stod(text.substr(number)) * scale;
}

void RunFirstDownloads(benchmark::State& state, const std::vector<std::string>& argv, double scale) {
  if (argv.front().empty()) {
    state.SkipWithError("the program is not installed");
    return;
  }
  double request = 0;
  for (auto _ : state) {
    const std::optional<double> seconds = RunDownloadProcess(argv, scale);
    if (!seconds) {
      state.SkipWithError("download failed");
      return;
    }
    request += *seconds;
  }
  state.counters["request_s"] = benchmark::Counter(request, benchmark::Counter::kAvgIterations);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBody));
}

void BM_CmFirstDownload(benchmark::State& state) {
  RunFirstDownloads(state, {COMMKIT_FIRST_DOWNLOAD_PROGRAM, g_url, std::to_string(kBody)}, 1e-6);
}

void BM_CurlCommandFirstDownload(benchmark::State& state) {
  static const std::string curl = testkit::LoopbackDaemon::FindProgram({"/usr/bin/curl", "/usr/local/bin/curl"});
  // As a user would run it; --fail: an error status is a failed download.
  RunFirstDownloads(state, {curl, "--silent", "--fail", "--output", "/dev/null", "--write-out", "%{time_total}", g_url},
                    1.0);
}

// Many short repetitions, interleaved with the other side's: a slow spell of
// a busy machine then falls on both alike.
constexpr int kRepetitions = 9;
constexpr double kMinTime = 0.2;
BENCHMARK(BM_CmNginxDownload)->UseRealTime()->MinTime(kMinTime)->Repetitions(kRepetitions);
BENCHMARK(BM_CurlNginxDownload)->UseRealTime()->MinTime(kMinTime)->Repetitions(kRepetitions);
PARLUNE_BENCHMARK_BASELINE(BM_CmNginxDownload, BM_CurlNginxDownload);
BENCHMARK(BM_CmFirstDownload)->UseRealTime()->MinTime(kMinTime)->Repetitions(kRepetitions);
BENCHMARK(BM_CurlCommandFirstDownload)->UseRealTime()->MinTime(kMinTime)->Repetitions(kRepetitions);
PARLUNE_BENCHMARK_BASELINE(BM_CmFirstDownload, BM_CurlCommandFirstDownload,
                           {.name = "first download in a fresh process, ours vs the curl command",
                            .min_speed = parlune::bench::TimeAtMost(1.15)});
PARLUNE_BENCHMARK_BASELINE(BM_CmFirstDownload, BM_CurlCommandFirstDownload,
                           {.name = "first download in a fresh process, the request alone",
                            .counter = "request_s",
                            .counter_better = parlune::bench::Better::kLower});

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
