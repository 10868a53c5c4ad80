// The logger tests' fixture: a folder of the test's own under the temporary
// folder, UTC as the time zone, no terminal output; afterwards no logger and
// no log route is left installed. Shared by the logger's tests and those of
// the processor's log routes.
#ifndef VELMORA_UTILS_LOGGING_TESTS_LOGGING_TEST_SUPPORT_H_
#define VELMORA_UTILS_LOGGING_TESTS_LOGGING_TEST_SUPPORT_H_

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "absl/flags/flag.h"
#include "deps/mediapipe/framework/port/logging.h"
#include "velmora/utils/logging/log.h"
#include "velmora/utils/logging/logging_opts.h"
#include "velmora_comms/controller/comms_log.h"

namespace velmora::logging::test_support {

inline std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

inline std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// A folder of the test's own, removed at the end.
class LoggingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    dir_ = std::filesystem::temp_directory_path() /
           ("velmora_logging_" + std::to_string(::getpid()) + "_" + info->name());
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    ::setenv("TZ", "UTC", 1);
    ::tzset();
    ::unsetenv("GLOG_logtostderr");
    absl::SetFlag(&FLAGS_log_to_terminal, false);
  }
  void TearDown() override {
    set_logger(nullptr);
    mediapipe::SetLogSink(nullptr);
    velmora::comms::set_processor_log_sink(nullptr);
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }

  static Record sample(Severity severity, std::string function, int line, std::string message) {
    Record record;
    record.severity = severity;
    // 2026-03-04 05:06:07.089 UTC
    record.time = std::chrono::system_clock::time_point(std::chrono::milliseconds(1772600767089LL));
    record.thread_id = 42;
    record.function = std::move(function);
    record.line = line;
    record.message = std::move(message);
    return record;
  }

  std::filesystem::path dir_;
};

}  // namespace velmora::logging::test_support

#endif  // VELMORA_UTILS_LOGGING_TESTS_LOGGING_TEST_SUPPORT_H_
