// Fatal records in test programs.
//
// The graph framework never aborts: a failed CHECK, LOG(FATAL) and a
// Packet::Get of the wrong type or of an empty packet write a fatal record
// and go on (Get returns a default value). In the product that keeps a broken
// calculator from taking the process down; in a test it would let the broken
// contract pass unseen. A test program that links `mediapipe_testing`
// therefore fails the running test for every fatal record, at the file and
// line that wrote it, whichever thread wrote it.
//
// A test that takes a fatal path on purpose says so with a ScopedExpectFatal
// around that path.
#ifndef DEPS_MEDIAPIPE_TESTING_EXPECT_FATAL_H_
#define DEPS_MEDIAPIPE_TESTING_EXPECT_FATAL_H_

#include <mutex>
#include <string>
#include <vector>

namespace mediapipe {

// While alive, fatal records are expected: they are kept here instead of
// failing the test. It covers records of every thread (a calculator's CHECK
// runs on a scheduler thread). When it goes, it fails the test if no fatal
// record came, since the path it was written for was then not taken.
// Guards nest: records go to the innermost. Create and destroy on one thread.
class ScopedExpectFatal {
 public:
  ScopedExpectFatal();
  ~ScopedExpectFatal();
  ScopedExpectFatal(const ScopedExpectFatal&) = delete;
  ScopedExpectFatal& operator=(const ScopedExpectFatal&) = delete;

  // The messages of the fatal records so far, in arrival order.
  std::vector<std::string> messages() const;
  int count() const;

 private:
  friend struct ExpectFatalAccess;
  ScopedExpectFatal* outer_;
  mutable std::mutex mu_;
  std::vector<std::string> messages_;  // guarded by mu_
};

}  // namespace mediapipe

#endif  // DEPS_MEDIAPIPE_TESTING_EXPECT_FATAL_H_
