// Helpers of the process management tests: a private temporary folder that is
// also the runtime folder, shell-script children written into it, the fake
// processor built beside the tests, a capture of the comms log, and polling
// until a condition holds.
#ifndef VELMORA_PROCESS_TESTS_TEST_SUPPORT_H_
#define VELMORA_PROCESS_TESTS_TEST_SUPPORT_H_

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <ostream>
#include <sstream>
#include <streambuf>
#include <string>
#include <thread>
#include <vector>

#include "testkit/wait/wait.h"
#include "velmora_comms/controller/comms_log.h"

namespace velmora::testing {

class TempDir {
 public:
  TempDir() {
    char pattern[] = "/tmp/vtest_process_XXXXXX";
    path_ = ::mkdtemp(pattern);
    ::setenv("PARLUNE_RUNTIME_DIR", path_.c_str(), 1);
  }
  ~TempDir() {
    ::unsetenv("PARLUNE_RUNTIME_DIR");
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }
  std::string str() const { return path_.string(); }

  // Writes an executable shell script and returns its path.
  std::filesystem::path script(const std::string& name, const std::string& body) const {
    const auto file = path_ / name;
    std::ofstream(file) << "#!/bin/sh\n" << body;
    std::filesystem::permissions(file, std::filesystem::perms::owner_all);
    return file;
  }
  void write(const std::string& name, const std::string& text) const { std::ofstream(path_ / name) << text; }
  std::string read(const std::string& name) const {
    std::ifstream in(path_ / name);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }
  std::vector<std::string> lines(const std::string& name) const {
    std::ifstream in(path_ / name);
    std::vector<std::string> all;
    for (std::string line; std::getline(in, line);) all.push_back(line);
    return all;
  }

 private:
  std::filesystem::path path_;
};

// The fake processor, built beside the test program; CTest names that folder
// in PARLUNE_TEST_BINARY_DIR. Run without it, the test fails saying so, and
// the path is empty.
inline std::filesystem::path fake_processor_path() {
  const char* folder = ::getenv("PARLUNE_TEST_BINARY_DIR");
  if (folder == nullptr || *folder == '\0') {
    ADD_FAILURE() << "PARLUNE_TEST_BINARY_DIR is not set: run the test through ctest, or set it to the folder "
                     "that holds velmora_fake_processor";
    return {};
  }
  return std::filesystem::path(folder) / "velmora_fake_processor";
}

// Collects the comms log lines while alive (thread-safe). The hook holds the
// buffer by shared pointer, so a line that a manager thread is writing while
// the capture goes away still has somewhere to go.
class LogCapture {
 public:
  LogCapture() : state_(std::make_shared<State>()) {
    velmora::comms::set_comms_log_stream([state = state_]() -> std::ostream& { return state->stream; });
  }
  ~LogCapture() { velmora::comms::set_comms_log_stream(nullptr); }

  std::string text() {
    std::lock_guard<std::mutex> lock(state_->buffer.mutex);
    return state_->buffer.text;
  }
  bool contains(const std::string& part) { return text().find(part) != std::string::npos; }
  std::size_t count(const std::string& part) {
    const std::string all = text();
    std::size_t n = 0;
    for (auto at = all.find(part); at != std::string::npos; at = all.find(part, at + part.size())) ++n;
    return n;
  }

 private:
  struct Buffer : std::streambuf {
    std::mutex mutex;
    std::string text;
    int_type overflow(int_type c) override {
      if (c != traits_type::eof()) {
        std::lock_guard<std::mutex> lock(mutex);
        text.push_back(static_cast<char>(c));
      }
      return c;
    }
    std::streamsize xsputn(const char* s, std::streamsize n) override {
      std::lock_guard<std::mutex> lock(mutex);
      text.append(s, static_cast<std::size_t>(n));
      return n;
    }
  };
  struct State {
    Buffer buffer;
    std::ostream stream{&buffer};
  };
  std::shared_ptr<State> state_;
};

}  // namespace velmora::testing

#endif  // VELMORA_PROCESS_TESTS_TEST_SUPPORT_H_
