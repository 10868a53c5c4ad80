// Captures the comms log lines (controller side) and the processor log lines
// of the process for the communicator tests.
#ifndef VELMORA_COMMS_COMMS_TESTS_LOG_CAPTURE_H_
#define VELMORA_COMMS_COMMS_TESTS_LOG_CAPTURE_H_

#include <algorithm>
#include <mutex>
#include <ostream>
#include <streambuf>
#include <string>
#include <vector>

#include "velmora_comms/controller/comms_log.h"

namespace velmora::testing {

// Both hooks capture `this`, and the destructor resets them to null instead of restoring earlier
// ones, so captures must not overlap. Controller text arrives through the stream and is split at
// line ends, while processor lines arrive whole; both land in one list.
class LogCapture {
 public:
  LogCapture() : stream_(&buffer_) {
    comms::set_comms_log_stream([this]() -> std::ostream& { return stream_; });
    comms::set_processor_log_sink([this](const char*, int, const std::string& line) { buffer_.add_line(line); });
  }
  ~LogCapture() {
    comms::set_comms_log_stream(nullptr);
    comms::set_processor_log_sink(nullptr);
  }

  // Lines without the prefix and the line end.
  std::vector<std::string> lines() const { return buffer_.lines(); }
  bool contains(const std::string& line) const {
    // Works on a copy, so the search runs without holding the lock. Only whole lines match:
    // "Handshake" does not find "Handshake received.".
    const auto all = lines();
    return std::find(all.begin(), all.end(), line) != all.end();
  }
  std::size_t count(const std::string& line) const {
    const auto all = lines();
    return static_cast<std::size_t>(std::count(all.begin(), all.end(), line));
  }
  void clear() { buffer_.clear(); }

 private:
  class Buffer : public std::streambuf {
   public:
    std::vector<std::string> lines() const {
      std::lock_guard lock(mutex_);
      return lines_;
    }
    void add_line(const std::string& line) {
      std::lock_guard lock(mutex_);
      lines_.push_back(line);
    }
    void clear() {
      std::lock_guard lock(mutex_);
      lines_.clear();
      // Drops a half-written line too, or it would become the start of the next one.
      pending_.clear();
    }

   protected:
    // No put area is set, so single characters come here and strings go through xsputn.
    int_type overflow(int_type c) override {
      if (c != traits_type::eof()) put(static_cast<char>(c));
      return c;
    }
    std::streamsize xsputn(const char* s, std::streamsize n) override {
      for (std::streamsize i = 0; i < n; ++i) put(s[i]);
      return n;
    }

   private:
    void put(char c) {
      std::lock_guard lock(mutex_);
      if (c != '\n') {
        pending_.push_back(c);
        return;
      }
      const std::string prefix = "[COMMS_LOG] - ";
      // Strips the prefix only at the line's start: "[COMMS_LOG] - Shutdown received." is stored
      // as "Shutdown received.".
      if (pending_.rfind(prefix, 0) == 0) pending_.erase(0, prefix.size());
      lines_.push_back(pending_);
      pending_.clear();
    }

    mutable std::mutex mutex_;
    std::string pending_;
    std::vector<std::string> lines_;
  };

  // Declared before stream_, so it exists when the stream takes its address and outlives it.
  Buffer buffer_;
  std::ostream stream_;
};

}  // namespace velmora::testing

#endif  // VELMORA_COMMS_COMMS_TESTS_LOG_CAPTURE_H_
