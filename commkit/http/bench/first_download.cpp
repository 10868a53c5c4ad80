// One download in a process of its own, as a program that fetches one file
// and ends does it: starts the library, GETs the URL on its first argument
// with one HTTP client channel, counts the body's bytes, cleans the library
// up and exits 0 when the body has the length of its second argument.
// Prints "first-download bytes=<n> us=<from AsyncOpen to the last byte>".
#include <cstdio>
#include <cstdlib>

#include "commkit/core/cm_thread_manager.h"
#include "commkit/http/bench/one_download.h"
#include "hostlibs/dvologger/dvologger.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s URL BYTES\n", argv[0]);
    return 2;
  }
  DVOLog_setLevel(DVOLogger_getLogger("dvo.tlcpp"), DVOLOG_WARNING);
  CCmThreadManager::Instance();
  commkit_bench::OneDownload download(argv[1], std::strtoull(argv[2], nullptr, 10));
  const size_t bytes = download.Run();
  std::printf("first-download bytes=%zu us=%lld\n", bytes, static_cast<long long>(download.Micros()));
  CleanupTP();
  return bytes > 0 ? 0 : 1;
}
