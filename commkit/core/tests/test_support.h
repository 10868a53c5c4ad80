// Helpers shared by the networking library's tests.
#ifndef COMMKIT_CORE_TESTS_TEST_SUPPORT_H_
#define COMMKIT_CORE_TESTS_TEST_SUPPORT_H_

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <thread>

#include "commkit/core/cm_clock.h"
#include "commkit/core/cm_interfaces.h"
#include "commkit/core/testing/micros_clock.h"
#include "platform/no_destructor.h"
#include "testkit/wait/wait.h"

namespace cmtest {

// The whole of a file, or nothing when it cannot be read.
inline std::string ReadAll(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// An event that runs a function and counts its releases.
class FnEvent : public ICmEvent {
 public:
  explicit FnEvent(std::function<CmResult()> fn, std::atomic<int>* released = nullptr)
      : fn_(std::move(fn)), released_(released) {}
  CmResult OnEventFire() override { return fn_ ? fn_() : CM_OK; }
  void OnDestorySelf() override {
    if (released_) ++*released_;
    delete this;
  }

 private:
  std::function<CmResult()> fn_;
  std::atomic<int>* released_;
};

// A clock the tests move by hand (monotonic and wall advance together).
class FakeClock {
 public:
  FakeClock() {
    now_us_ = 1000000000;
    static const parlune::NoDestructor<MicrosClock> clock(&Mono, &Wall);
    CmSetClockForTesting(clock.get());
  }
  static int64_t Mono() { return now_us_.load(); }
  static int64_t Wall() { return now_us_.load() + 1600000000000000LL; }
  ~FakeClock() { CmSetClockForTesting(nullptr); }
  void Advance(int64_t us) { now_us_ += us; }
  void AdvanceMs(int64_t ms) { now_us_ += ms * 1000; }

 private:
  static inline std::atomic<int64_t> now_us_{0};
};

}  // namespace cmtest

#endif  // COMMKIT_CORE_TESTS_TEST_SUPPORT_H_
