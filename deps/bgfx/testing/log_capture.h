// Captures the renderer's diagnostic lines (shader compile and link failures,
// rejected calls) while alive; without a capture they go to stderr.
#pragma once

#include <mutex>
#include <string>
#include <vector>

namespace bgfx::testing {

class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<std::string> lines() const;
  bool contains(const std::string& part) const;

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
};

}  // namespace bgfx::testing
