// Records of the processor's logger, captured in memory for tests: capture()
// installs the capturing logger (at info) and returns its appender.
#ifndef VELMORA_ARCH_TESTS_PROCESSOR_LOG_CAPTURE_H_
#define VELMORA_ARCH_TESTS_PROCESSOR_LOG_CAPTURE_H_

#include <mutex>
#include <string>
#include <vector>

#include "velmora/utils/logging/log.h"

namespace velmora::log_capture {

class CaptureAppender final : public logging::Appender {
 public:
  void write(const logging::Record& record) override {
    std::lock_guard<std::mutex> lock(mutex_);
    lines_.push_back(record.message);
  }
  std::vector<std::string> lines() {
    std::lock_guard<std::mutex> lock(mutex_);
    return lines_;
  }
  void clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    lines_.clear();
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> lines_;
};

inline CaptureAppender& capture() {
  static CaptureAppender appender;
  static logging::Logger logger = [] {
    logging::Logger made(logging::Severity::info);
    made.add_appender(&appender);
    return made;
  }();
  logging::set_logger(&logger);
  return appender;
}

// The lines of `lines` that equal one of `wanted`, in their order there.
inline std::vector<std::string> matching(const std::vector<std::string>& lines,
                                         const std::vector<std::string>& wanted) {
  std::vector<std::string> found;
  for (const std::string& line : lines) {
    for (const std::string& w : wanted) {
      if (line == w) found.push_back(line);
    }
  }
  return found;
}

}  // namespace velmora::log_capture

#endif  // VELMORA_ARCH_TESTS_PROCESSOR_LOG_CAPTURE_H_
