// A log sink of the link's tests: keeps every line with its level.
#ifndef HEADSET_PLUGIN_CALLCONTROLPLUGINLIBRARY_SECURE_IPC_TESTS_TEST_LOGGER_H_
#define HEADSET_PLUGIN_CALLCONTROLPLUGINLIBRARY_SECURE_IPC_TESTS_TEST_LOGGER_H_

#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "headset/plugin/CallControlPluginLibrary/secure_ipc/ipc_message.h"

namespace secure_ipc_test {

// Each method takes the one mutex for its whole pass over the lines, so a test may read while code
// on another thread is still logging. Lines are kept in arrival order until Clear, and Lines hands
// out a copy that later logging does not change. Has compares whole texts and leaves the locking
// to Count, because std::mutex is not recursive and a second lock on the same thread would hang.
class TestLogger : public ostrel_sdk::internal::secure_ipc::ISecureIPCLogger {
 public:
  void Log(int level, const std::string& text) override {
    std::lock_guard<std::mutex> lock(mutex_);
    lines_.emplace_back(level, text);
  }
  std::vector<std::pair<int, std::string>> Lines() {
    std::lock_guard<std::mutex> lock(mutex_);
    return lines_;
  }
  bool Has(const std::string& text) { return Count(text) > 0; }
  int Count(const std::string& text) {
    std::lock_guard<std::mutex> lock(mutex_);
    int n = 0;
    for (const auto& l : lines_) n += l.second == text ? 1 : 0;
    return n;
  }
  bool HasPrefix(const std::string& prefix) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& l : lines_) {
      // The start position 0 lets rfind match only at the very beginning, so a line is not
      // searched further along.
      if (l.second.rfind(prefix, 0) == 0) return true;
    }
    return false;
  }
  bool Contains(const std::string& part) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& l : lines_) {
      if (l.second.find(part) != std::string::npos) return true;
    }
    return false;
  }
  void Clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    lines_.clear();
  }

 private:
  std::mutex mutex_;
  std::vector<std::pair<int, std::string>> lines_;
};

}  // namespace secure_ipc_test

#endif  // HEADSET_PLUGIN_CALLCONTROLPLUGINLIBRARY_SECURE_IPC_TESTS_TEST_LOGGER_H_
