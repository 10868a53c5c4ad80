// One HTTP GET into an open file, over libcurl. Redirects are followed (at
// most 50) only to http and https addresses; nothing else is set on the
// transfer, so libcurl's defaults apply (no time-out).
//
// Thread safety: Get may run on several threads at once, each with its own
// file.
#ifndef BROWSERHOST_WV2_INSTALLER_DOWNLOAD_H_
#define BROWSERHOST_WV2_INSTALLER_DOWNLOAD_H_

#include <cstdint>
#include <functional>
#include <string>

namespace wv2::installer {

struct DownloadOutcome {
  // The final response's status; 0 when no response came (a transport
  // failure before any answer).
  long status = 0;
  // The whole body reached the file: the transfer ended without an error.
  bool complete = false;
};

class Download {
 public:
  // Called on every progress report of the transfer, on the calling thread;
  // false aborts it.
  using KeepGoing = std::function<bool()>;

  // Writes the body of `url` to `fd` from its current position. A body longer
  // than `max_bytes`, a failed write, an abort or a transport failure leaves
  // `complete` false (the caller discards what was written).
  static DownloadOutcome Get(const std::string& url, int fd, std::uint64_t max_bytes, const KeepGoing& keep_going);
};

}  // namespace wv2::installer

#endif  // BROWSERHOST_WV2_INSTALLER_DOWNLOAD_H_
