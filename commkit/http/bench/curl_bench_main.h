// The end of a commkit HTTP benchmark program that runs against libcurl in
// the same run: sets up both libraries, quiets commkit's log, runs the
// benchmarks (their repetitions interleaved) with their ratios and tears
// both down.
#ifndef COMMKIT_HTTP_BENCH_CURL_BENCH_MAIN_H_
#define COMMKIT_HTTP_BENCH_CURL_BENCH_MAIN_H_

#include <curl/curl.h>

#include "commkit/core/bench/bench_main.h"

namespace commkit_bench {

inline int RunAgainstCurl(int argc, char** argv) {
  curl_global_init(CURL_GLOBAL_DEFAULT);
  const int rv = cmbench::Run(argc, argv);
  curl_global_cleanup();
  return rv;
}

}  // namespace commkit_bench

#endif  // COMMKIT_HTTP_BENCH_CURL_BENCH_MAIN_H_
