/*
 * Streams one HTTP response body straight into a caller's file descriptor and reports how the
 * transfer ended. Get sets up a libcurl handle and blocks in curl_easy_perform, which calls back
 * into OnBody for each piece of the body and OnProgress for the abort check. Both callbacks share
 * one Transfer on Get's stack.
 */
#include "browserhost/wv2/installer/download.h"

#include <curl/curl.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <mutex>

namespace wv2::installer {
namespace {

constexpr long kMaxRedirects = 50;

struct EasyDeleter {
  void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};
using EasyHandle = std::unique_ptr<CURL, EasyDeleter>;

struct Transfer {
  int fd;
  std::uint64_t max_bytes;
  std::uint64_t written = 0;
  const Download::KeepGoing* keep_going;
};

size_t OnBody(char* data, size_t size, size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  const size_t total = size * count;
  // written never exceeds max_bytes, so the subtraction cannot wrap. With a limit of 100 and 90
  // written, a block of 11 is refused before any of it is written.
  if (total > transfer->max_bytes - transfer->written) return 0;  // too long: abort
  size_t done = 0;
  while (done < total) {
    // write may take only part of the block, so the loop resumes at the first unwritten byte.
    const ssize_t n = ::write(transfer->fd, data + done, total - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return 0;  // a short count makes libcurl fail the transfer
    done += static_cast<size_t>(n);
  }
  transfer->written += total;
  return total;
}

int OnProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* transfer = static_cast<Transfer*>(user);
  return (*transfer->keep_going)() ? 0 : 1;
}

void InitOnce() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

}  // namespace

DownloadOutcome Download::Get(const std::string& url, int fd, std::uint64_t max_bytes, const KeepGoing& keep_going) {
  DownloadOutcome outcome;
  InitOnce();
  EasyHandle easy(curl_easy_init());
  if (!easy) return outcome;
  Transfer transfer{fd, max_bytes, 0, &keep_going};
  CURL* e = easy.get();
  // The chain stops at the first option libcurl rejects, and then nothing is sent. OnProgress is
  // only called because NOPROGRESS is switched off.
  bool set = curl_easy_setopt(e, CURLOPT_URL, url.c_str()) == CURLE_OK &&
             curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https") == CURLE_OK &&
             curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https") == CURLE_OK &&
             curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 1L) == CURLE_OK &&
             curl_easy_setopt(e, CURLOPT_MAXREDIRS, kMaxRedirects) == CURLE_OK &&
             curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L) == CURLE_OK &&
             curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &OnBody) == CURLE_OK &&
             curl_easy_setopt(e, CURLOPT_WRITEDATA, &transfer) == CURLE_OK &&
             curl_easy_setopt(e, CURLOPT_XFERINFOFUNCTION, &OnProgress) == CURLE_OK &&
             curl_easy_setopt(e, CURLOPT_XFERINFODATA, &transfer) == CURLE_OK &&
             curl_easy_setopt(e, CURLOPT_NOPROGRESS, 0L) == CURLE_OK;
  if (!set) return outcome;
  // A larger limit would not fit the signed curl_off_t; OnBody enforces the limit either way.
  if (max_bytes < static_cast<std::uint64_t>(INT64_MAX)) {
    curl_easy_setopt(e, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(max_bytes));
  }
  const CURLcode result = curl_easy_perform(e);
  long status = 0;
  // Read even after a failed transfer. A 404 with a full body gives complete true, so callers must
  // check both fields.
  if (curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &status) == CURLE_OK) outcome.status = status;
  outcome.complete = result == CURLE_OK;
  return outcome;
}

}  // namespace wv2::installer
