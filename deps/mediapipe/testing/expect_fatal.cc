/*
 * Routes each fatal log record either to the innermost live guard or, when there is none, into a
 * test failure. Guards form a stack: the constructor links to the previous top through outer_ and
 * the destructor puts it back. One process-wide mutex protects the top, because records may arrive
 * on any thread.
 */
#include "deps/mediapipe/testing/expect_fatal.h"

#include <gtest/gtest.h>

#include "platform/no_destructor.h"
#include "deps/mediapipe/framework/port/logging.h"

namespace mediapipe {

struct ExpectFatalAccess {
  static std::mutex& mu() {
    static parlune::NoDestructor<std::mutex> m;  // used by records written during exit
    return *m;
  }
  static ScopedExpectFatal*& innermost() {
    static ScopedExpectFatal* guard = nullptr;  // guarded by mu()
    return guard;
  }

  static void OnFatalRecord(const LogRecord& record) {
    {
      std::lock_guard<std::mutex> lock(mu());
      if (ScopedExpectFatal* guard = innermost()) {
        // Taken while mu() is still held, always in this order. Holding mu() also keeps the guard
        // from being unlinked and destroyed during the write.
        std::lock_guard<std::mutex> guard_lock(guard->mu_);
        guard->messages_.push_back(record.message);
        return;
      }
    }
    // Reached after mu() is released, so reporting a failure does not run under the lock.
    ADD_FAILURE_AT(record.file, record.line)
        << "fatal log record in " << record.function << ": " << record.message
        << "\n(a test that takes this path on purpose wraps it in a mediapipe::ScopedExpectFatal)";
  }
};

namespace {

// Installed before main, so that records of static initialisers and of every
// test count; the product never links this file.
[[maybe_unused]] const bool g_installed = [] {
  SetFatalRecordHook(&ExpectFatalAccess::OnFatalRecord);
  return true;
}();

}  // namespace

ScopedExpectFatal::ScopedExpectFatal() {
  std::lock_guard<std::mutex> lock(ExpectFatalAccess::mu());
  outer_ = ExpectFatalAccess::innermost();
  ExpectFatalAccess::innermost() = this;
}

ScopedExpectFatal::~ScopedExpectFatal() {
  {
    std::lock_guard<std::mutex> lock(ExpectFatalAccess::mu());
    ExpectFatalAccess::innermost() = outer_;
  }
  // Checked after unlinking: no further record can reach this guard, so the count is final.
  if (count() == 0) {
    ADD_FAILURE() << "ScopedExpectFatal: no fatal record came while it was alive";
  }
}

std::vector<std::string> ScopedExpectFatal::messages() const {
  std::lock_guard<std::mutex> lock(mu_);
  return messages_;
}

int ScopedExpectFatal::count() const {
  std::lock_guard<std::mutex> lock(mu_);
  return static_cast<int>(messages_.size());
}

}  // namespace mediapipe
