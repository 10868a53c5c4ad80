/*
 * Launches a child process, drains its standard output in blocks until the pipe ends, then waits
 * for its exit code. While it runs, CaptureControl holds borrowed pointers to the child and
 * reader, so Cancel on another thread can interrupt the read and kill the child.
 */
#include "browserhost/wv2/installer/run_and_capture.h"

#include <cerrno>
#include <memory>
#include <system_error>

#include "platform/process.h"

namespace wv2::installer {

void CaptureControl::Cancel() {
  std::lock_guard<std::mutex> lock(mutex_);
  cancelled_ = true;
  if (reader_ != nullptr) reader_->interrupt();
  if (child_ != nullptr) child_->kill();
}

bool CaptureControl::cancelled() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return cancelled_;
}

std::int32_t RunAndCapture(const std::vector<std::string>& argv, std::string& output, CaptureControl* control,
                           std::size_t max_output) {
  output.clear();
  if (argv.empty() || argv[0].empty()) return kCaptureEmptyCommand;
  platform::process::LaunchOptions options;
  options.program = argv[0];
  options.argv = argv;
  options.pipe_stdout = true;
  std::error_code ec;
  std::unique_ptr<platform::process::Child> child = platform::process::Child::launch(options, ec);
  if (!child) return ec.value() != 0 ? ec.value() : ECHILD;
  std::unique_ptr<platform::process::PipeReader> reader = child->take_stdout();
  if (!reader) return kCapturePipeFailed;
  if (control != nullptr) {
    // Checking the flag and publishing the pointers under one lock means a Cancel is either seen
    // here or finds the child to kill.
    std::lock_guard<std::mutex> lock(control->mutex_);
    if (control->cancelled_) return EINTR;  // the child is killed by its destructor
    control->child_ = child.get();
    control->reader_ = reader.get();
  }
  std::int32_t result = 0;
  char block[4096];
  for (;;) {
    const long n = reader->read(block, sizeof(block));
    if (n == 0) break;
    if (n < 0) {
      result = ECHILD;
      break;
    }
    // With a limit of 10000, two full blocks leave 1808, so a third of 4096 ends in E2BIG.
    if (static_cast<std::size_t>(n) > max_output - output.size()) {
      result = E2BIG;
      break;
    }
    output.append(block, static_cast<std::size_t>(n));
  }
  // Nobody reads the pipe any more, so a child still writing could block and the wait never end.
  if (result != 0) child->kill();
  const std::optional<int> code = child->wait(-1);
  if (control != nullptr) {
    std::lock_guard<std::mutex> lock(control->mutex_);
    control->child_ = nullptr;
    control->reader_ = nullptr;
    if (control->cancelled_ && result == 0) result = EINTR;
  }
  // Tested after the cancel check, so a killed child's exit code does not replace EINTR.
  if (result == 0 && (!code || *code != 0)) result = ECHILD;
  if (result != 0) output.clear();
  return result;
}

}  // namespace wv2::installer
