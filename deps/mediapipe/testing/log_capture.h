// Captures the graph framework's log records while alive: the capture is the
// log sink from construction to destruction, and puts the previous sink back
// when it goes. One capture at a time.
//
// Thread safety: records arrive from any thread; every reader may be called
// from any thread at once.
#ifndef DEPS_MEDIAPIPE_TESTING_LOG_CAPTURE_H_
#define DEPS_MEDIAPIPE_TESTING_LOG_CAPTURE_H_

#include <mutex>
#include <string>
#include <vector>

#include "deps/mediapipe/framework/port/logging.h"

namespace mediapipe::testing {

class LogCapture : public mediapipe::LogSink {
 public:
  LogCapture() { previous_ = mediapipe::SetLogSink(this); }
  ~LogCapture() override { mediapipe::SetLogSink(previous_); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  void Send(const mediapipe::LogRecord& record) override {
    std::lock_guard lock(mutex_);
    records_.push_back(record);
  }

  std::vector<mediapipe::LogRecord> records() const {
    std::lock_guard lock(mutex_);
    return records_;
  }

  // Each record as "<severity number> <message>".
  std::vector<std::string> lines() const {
    std::vector<std::string> out;
    for (const auto& r : records()) out.push_back(std::to_string(static_cast<int>(r.severity)) + " " + r.message);
    return out;
  }

  // True when a record of `severity` under `function` has exactly `message`.
  bool has(mediapipe::LogSeverity severity, const std::string& function, const std::string& message) const {
    for (const auto& r : records()) {
      if (r.severity == severity && r.function == function && r.message == message) return true;
    }
    return false;
  }

  // True when a record under `function` starts with `prefix`.
  bool has_prefix(const std::string& function, const std::string& prefix) const {
    for (const auto& r : records()) {
      if (r.function == function && r.message.rfind(prefix, 0) == 0) return true;
    }
    return false;
  }

  // Records whose message holds `text`: of any severity, or of `severity`.
  int count(const std::string& text) const {
    int n = 0;
    for (const auto& r : records()) n += r.message.find(text) != std::string::npos;
    return n;
  }
  int count(mediapipe::LogSeverity severity, const std::string& text) const {
    int n = 0;
    for (const auto& r : records()) n += r.severity == severity && r.message.find(text) != std::string::npos;
    return n;
  }

  // Every record as "<function>: <message>" lines, for a failure's message.
  std::string dump() const {
    std::string out;
    for (const auto& r : records()) out += r.function + ": " + r.message + "\n";
    return out;
  }

 private:
  mediapipe::LogSink* previous_ = nullptr;
  mutable std::mutex mutex_;
  std::vector<mediapipe::LogRecord> records_;
};

}  // namespace mediapipe::testing

#endif  // DEPS_MEDIAPIPE_TESTING_LOG_CAPTURE_H_
