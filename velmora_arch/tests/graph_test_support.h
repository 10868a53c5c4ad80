// Shared by the graph-host tests: a capture of graph-framework log records
// and a recording graph whose outputs repeat every container input.
#ifndef VELMORA_ARCH_TESTS_GRAPH_TEST_SUPPORT_H_
#define VELMORA_ARCH_TESTS_GRAPH_TEST_SUPPORT_H_

#include <mutex>
#include <string>
#include <vector>

#include "deps/mediapipe/framework/port/logging.h"

namespace velmora::test {

// Installs itself as the log sink for its lifetime.
class LogCapture : public mediapipe::LogSink {
 public:
  LogCapture() { previous_ = mediapipe::SetLogSink(this); }
  ~LogCapture() override { mediapipe::SetLogSink(previous_); }
  void Send(const mediapipe::LogRecord& record) override {
    std::lock_guard<std::mutex> lock(mutex_);
    records_.push_back(record);
  }
  // True when a record of `severity` under `function` has exactly `message`.
  bool has(mediapipe::LogSeverity severity, const std::string& function, const std::string& message) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& r : records_) {
      if (r.severity == severity && r.function == function && r.message == message) return true;
    }
    return false;
  }
  // True when a record under `function` starts with `prefix`.
  bool has_prefix(const std::string& function, const std::string& prefix) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& r : records_) {
      if (r.function == function && r.message.rfind(prefix, 0) == 0) return true;
    }
    return false;
  }
  std::string dump() {
    std::lock_guard<std::mutex> lock(mutex_);
    std::string out;
    for (const auto& r : records_) out += r.function + ": " + r.message + "\n";
    return out;
  }

 private:
  mediapipe::LogSink* previous_ = nullptr;
  std::mutex mutex_;
  std::vector<mediapipe::LogRecord> records_;
};

// The container's five inputs, each repeated on "<name>_out".
inline const char kRecordingGraph[] = R"pb(
  input_stream: "input_video"
  input_stream: "selected_quality"
  input_stream: "velmora_config"
  input_stream: "background_stream"
  input_stream: "background_stream_two"
  node { calculator: "PassThroughCalculator" input_stream: "input_video" output_stream: "input_video_out" }
  node { calculator: "PassThroughCalculator" input_stream: "selected_quality" output_stream: "selected_quality_out" }
  node { calculator: "PassThroughCalculator" input_stream: "velmora_config" output_stream: "velmora_config_out" }
  node { calculator: "PassThroughCalculator" input_stream: "background_stream" output_stream: "background_stream_out" }
  node {
    calculator: "PassThroughCalculator"
    input_stream: "background_stream_two"
    output_stream: "background_stream_two_out"
  }
)pb";

inline const char* const kContainerInputs[] = {"input_video", "selected_quality", "velmora_config", "background_stream",
                                               "background_stream_two"};

}  // namespace velmora::test

#endif  // VELMORA_ARCH_TESTS_GRAPH_TEST_SUPPORT_H_
