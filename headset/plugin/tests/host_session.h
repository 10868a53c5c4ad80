// The host's side of a conversation with the fake client, as the client sees
// it: the plug-in's log lines (sent to the client as "logMessage" requests)
// apart from every other request, in arrival order.
#ifndef HEADSET_PLUGIN_TESTS_HOST_SESSION_H_
#define HEADSET_PLUGIN_TESTS_HOST_SESSION_H_

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "common/encoding/encoding.h"
#include "platform/clock.h"
#include "testkit/fake_client/fake_client.h"

namespace plugin_test {

// Reads the fake client's messages one at a time, deciphers them and sorts them into log reports
// and requests. Both lists are kept for the session's life, so a wait or a count also sees what
// arrived earlier. Reading happens in ReadUntil alone, which the other waits call; Count, Find and
// the accessors look only at what has been read so far. A count taken right after a wait therefore
// covers messages up to the one that satisfied it.
inline constexpr const char* kPluginLogPrefix = "[OstrelPlugin]";

struct Report {
  std::int32_t level;
  std::string text;
};

// The host's side of the conversation as the client sees it.
class Session {
 public:
  explicit Session(testkit::FakeClient& client) : client_(client) {}

  // Reads until `done` holds; false on time-out or the host's EOF.
  bool ReadUntil(const std::function<bool()>& done, int timeoutMs = 10000) {
    const platform::Clock& clock = platform::Clock::real();
    const auto end = clock.steady_now() + std::chrono::milliseconds(timeoutMs);
    while (!done()) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - clock.steady_now());
      if (left.count() <= 0 || eof_) return false;
      const auto m = client_.ReadRaw(static_cast<int>(left.count()));
      if (!m) return false;
      // After EOF the loop tests `done` once more, so a wait for eof() returns true, while a wait
      // still unmet returns false without another read.
      if (*m == "EOF") {
        eof_ = true;
        continue;
      }
      Take(client_.Decipher(*m));
    }
    return true;
  }
  bool WaitLine(const std::string& line) {
    return ReadUntil([&] { return Count(line) > 0; });
  }
  // Counts over the whole session: once one endCall has arrived, waiting for the next needs
  // `times` 2.
  bool WaitMessage(const std::string& plain, long times = 1) {
    return ReadUntil([&] { return std::count(requests_.begin(), requests_.end(), plain) >= times; });
  }
  long Count(const std::string& line) const {
    return std::count_if(reports_.begin(), reports_.end(), [&](const Report& r) { return r.text == kPluginLogPrefix + line; });
  }
  // The pointer goes into reports_, so a later read that adds a report may invalidate it.
  const Report* Find(const std::string& line) const {
    for (const auto& r : reports_) {
      if (r.text == kPluginLogPrefix + line) return &r;
    }
    return nullptr;
  }
  bool eof() const { return eof_; }
  const std::vector<Report>& reports() const { return reports_; }
  const std::vector<std::string>& requests() const { return requests_; }

 private:
  void Take(const std::string& plain) {
    const auto bar = plain.find('|');
    std::vector<std::uint8_t> name;
    dvo::base64Decode(plain.substr(0, bar), name);
    if (std::string(name.begin(), name.end()) != "logMessage") {
      // Kept whole and still encoded, so WaitMessage compares against a complete encoded message.
      requests_.push_back(plain);
      return;
    }
    const auto second = plain.find('|', bar + 1);
    std::vector<std::uint8_t> level, text;
    dvo::base64Decode(plain.substr(bar + 1, second - bar - 1), level);
    dvo::base64Decode(plain.substr(second + 1), text);
    std::int32_t l = 0;
    // The level is four bytes, lowest first: 04 00 00 00 gives 4. A field of another length leaves
    // 0.
    if (level.size() == 4) l = level[0] | (level[1] << 8) | (level[2] << 16) | (level[3] << 24);
    reports_.push_back({l, std::string(text.begin(), text.end())});
  }

  testkit::FakeClient& client_;

 public:
  ~Session() {
    if (::testing::Test::HasFailure()) {
      for (const auto& r : reports_) std::fprintf(stderr, "report %d %s\n", r.level, r.text.c_str());
    }
  }

 private:
  std::vector<Report> reports_;
  std::vector<std::string> requests_;
  bool eof_ = false;
};

}  // namespace plugin_test

#endif  // HEADSET_PLUGIN_TESTS_HOST_SESSION_H_
