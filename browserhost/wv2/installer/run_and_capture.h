// Runs a command (argv, no shell) without a window and collects what it
// writes to its standard output, to the end, then reaps it. Its standard
// error goes to /dev/null.
//
// Thread safety: one capture per CaptureControl at a time; Cancel may be
// called from any thread and ends the capture running at that moment (the
// command is killed) and every later one.
#ifndef BROWSERHOST_WV2_INSTALLER_RUN_AND_CAPTURE_H_
#define BROWSERHOST_WV2_INSTALLER_RUN_AND_CAPTURE_H_

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

namespace platform::process {
class Child;
class PipeReader;
}  // namespace platform::process

namespace wv2::installer {

class CaptureControl {
 public:
  void Cancel();
  bool cancelled() const;

 private:
  friend std::int32_t RunAndCapture(const std::vector<std::string>&, std::string&, CaptureControl*, std::size_t);
  mutable std::mutex mutex_;
  bool cancelled_ = false;
  platform::process::Child* child_ = nullptr;        // the running capture's
  platform::process::PipeReader* reader_ = nullptr;  // the running capture's
};

inline constexpr std::int32_t kCaptureEmptyCommand = -1;
inline constexpr std::int32_t kCapturePipeFailed = -2;
// Any other failure: an errno value (the launch's, EINTR when cancelled,
// E2BIG for output beyond the limit, ECHILD when the command failed).
inline constexpr std::size_t kDefaultCaptureLimit = 16u << 20;

// 0 with the whole output when the command ran to its end with exit code 0.
// `output` is emptied first, and again on any failure.
std::int32_t RunAndCapture(const std::vector<std::string>& argv, std::string& output, CaptureControl* control = nullptr,
                           std::size_t max_output = kDefaultCaptureLimit);

}  // namespace wv2::installer

#endif  // BROWSERHOST_WV2_INSTALLER_RUN_AND_CAPTURE_H_
