// The runtime installer fetching a 64 MiB bootstrapper from a loopback
// server (download, signature check, start), against a plain libcurl
// transfer of the same file into the same folder.
#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <random>
#include <string>

#include "browserhost/wv2/installer/code_signature.h"
#include "browserhost/wv2/installer/download.h"
#include "browserhost/wv2/runtime_installer.h"
#include "platform/no_destructor.h"
#include "platform/window.h"
#include "testkit/bench_ratio/bench_ratio.h"
#include "testkit/http_server/http_server.h"

namespace {

namespace fs = std::filesystem;
// 64 * 2^20 = 67,108,864 bytes, before the signature trailer is added.
constexpr std::size_t kBodySize = 64u << 20;

// The private key signs the served body; the public key goes into the installer's options.
struct Keys {
  std::string public_pem, private_pem;
};

Keys MakeKeys() {
  Keys keys;
  EVP_PKEY* key = EVP_EC_gen("P-256");
  BIO* pub = BIO_new(BIO_s_mem());
  BIO* priv = BIO_new(BIO_s_mem());
  PEM_write_bio_PUBKEY(pub, key);
  PEM_write_bio_PrivateKey(priv, key, nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  // The pointer leads into the BIO's own memory, so the text must be copied out before BIO_free.
  long n = BIO_get_mem_data(pub, &data);
  keys.public_pem.assign(data, static_cast<std::size_t>(n));
  n = BIO_get_mem_data(priv, &data);
  keys.private_pem.assign(data, static_cast<std::size_t>(n));
  BIO_free(pub);
  BIO_free(priv);
  EVP_PKEY_free(key);
  return keys;
}

// One server, one signed body and one folder for every benchmark.
struct Fixture {
  Fixture() {
    keys = MakeKeys();
    std::string body(kBodySize, '\0');
    // The fixed seed gives the same body bytes on every run.
    std::mt19937_64 random(42);
    // Fills eight bytes per step; kBodySize is a multiple of 8, so no tail is left unfilled.
    for (std::size_t i = 0; i + 8 <= body.size(); i += 8) {
      const std::uint64_t v = random();
      std::memcpy(&body[i], &v, 8);
    }
    // The trailer is computed over the finished body and then appended, so the body must not
    // change after this line.
    body += wv2::installer::MakeSignatureTrailer(body, keys.private_pem);
    server.Route("/setup", [body = std::move(body)](const httpserver::Request&) {
      httpserver::Response response;
      response.body = body;
      return response;
    });
    // mkdtemp replaces the X characters in place, which is why the pattern is a writable array and
    // not a literal.
    char pattern[] = "/tmp/installer-bench-XXXXXX";
    folder = ::mkdtemp(pattern);
  }
  ~Fixture() {
    std::error_code ec;
    fs::remove_all(folder, ec);
  }
  Keys keys;
  httpserver::HttpServer server;
  fs::path folder;
};

// Built on the first call. The benchmarks call it before their loops, so making keys and filling
// the body are not timed.
Fixture& Shared() {
  static parlune::NoDestructor<Fixture> fixture;
  return *fixture;
}

// Each iteration lasts from Install until its callback has replaced the initial answer of 1; -4 is
// the one code accepted as a started install.
void BM_InstallerDownload(benchmark::State& state) {
  Fixture& f = Shared();
  wv2::RuntimeInstallerOptions options;
  options.vendor_public_key_pem = f.keys.public_pem;
  // /bin/true exits at once with status 0, so these commands add little to the measured time.
  options.elevation = {"/bin/true"};
  options.process_list = {"/bin/true"};
  // 2^30 bytes is sixteen times kBodySize, which leaves ample room for the trailer.
  options.max_download_bytes = 1ull << 30;
  auto installer = wv2::MakeRuntimeInstaller(std::make_shared<std::wstring>(f.folder.wstring()), options);
  const std::string url = f.server.Url("/setup");
  // Widens one char at a time, which suits ASCII text only.
  const std::wstring wide(url.begin(), url.end());
  for (auto _ : state) {
    int answer = 1;
    // The callback writes to a local by reference, so the loop below must not end before it has
    // run.
    installer->Install(true, wide, [&answer](int code) {
      answer = code;
      return 0;
    });
    while (answer == 1) platform::window::pump(1);
    if (answer != -4) state.SkipWithError("the install did not start");
  }
  // Released before the last pump, so work that the release posts to this thread can still run.
  installer.reset();
  platform::window::pump(0);
  // Counts the body without its trailer, as the other benchmarks do, so the rates compare
  // directly.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBodySize));
}

// Measures the download step alone, with no signature check or start. The helper gets the file's
// descriptor and so bypasses the FILE buffer.
void BM_HelperDownload(benchmark::State& state) {
  Fixture& f = Shared();
  const std::string url = f.server.Url("/setup");
  const fs::path path = f.folder / "helper.bin";
  for (auto _ : state) {
    FILE* file = std::fopen(path.c_str(), "wb");
    const auto outcome =
        wv2::installer::Download::Get(url, fileno(file), 1ull << 30, [] { return true; });
    std::fclose(file);
    fs::remove(path);
    if (outcome.status != 200 || !outcome.complete) state.SkipWithError("download failed");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBodySize));
}

void BM_PlainCurl(benchmark::State& state) {
  Fixture& f = Shared();
  const std::string url = f.server.Url("/setup");
  const fs::path path = f.folder / "plain.bin";
  curl_global_init(CURL_GLOBAL_DEFAULT);
  for (auto _ : state) {
    FILE* file = std::fopen(path.c_str(), "wb");
    CURL* easy = curl_easy_init();
    curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
    // With no write callback set, libcurl writes to this FILE with fwrite.
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, file);
    const CURLcode result = curl_easy_perform(easy);
    long status = 0;
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
    curl_easy_cleanup(easy);
    // Closing flushes what is still buffered, so it belongs to the timed work.
    std::fclose(file);
    fs::remove(path);
    // By default libcurl returns CURLE_OK for an HTTP error answer too, so the status needs its
    // own test.
    if (result != CURLE_OK || status != 200) state.SkipWithError("plain download failed");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBodySize));
}

}  // namespace

// Wall time is used because waiting for the transfer does not show up as CPU time.
BENCHMARK(BM_PlainCurl)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_HelperDownload)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_InstallerDownload)->Unit(benchmark::kMillisecond)->UseRealTime();
PARLUNE_BENCHMARK_BASELINE(BM_HelperDownload, BM_PlainCurl);
PARLUNE_BENCHMARK_BASELINE(BM_InstallerDownload, BM_PlainCurl);
