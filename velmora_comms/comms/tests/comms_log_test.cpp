/*
 * Checks the comms log's two replaceable hooks, one choosing the stream and one making the prefix.
 * Each test logs through comms_log and compares the exact text, including the newline it adds.
 */
#include "velmora_comms/comms/comms_log.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>

namespace velmora::comms {
namespace {

// Restores the default hooks whatever a test did.
class CommsLogTest : public ::testing::Test {
 protected:
  // The hooks are global and the tests' lambdas capture locals by reference, so a hook left in
  // place would outlive what it refers to.
  void TearDown() override {
    set_comms_log_stream(nullptr);
    set_comms_log_prefix(nullptr);
  }
};

TEST_F(CommsLogTest, DefaultHooksWriteToStandardOutputWithPrefix) {
  ::testing::internal::CaptureStdout();
  comms_log("IPC connection not available. Frame not sent.");
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            "[COMMS_LOG] - IPC connection not available. Frame not sent.\n");
}

TEST_F(CommsLogTest, ReplacedHooksAreCalledAnewForEveryLine) {
  std::ostringstream first;
  std::ostringstream second;
  // The hook reads this pointer at each call, so moving it between two lines shows whether the
  // stream is looked up again.
  std::ostringstream* target = &first;
  int prefix_calls = 0;
  set_comms_log_stream([&]() -> std::ostream& { return *target; });
  set_comms_log_prefix([&] { return "<" + std::to_string(++prefix_calls) + "> "; });

  comms_log("state ", 3, ' ', "RUNNING");
  target = &second;
  comms_log("next");

  EXPECT_EQ(first.str(), "<1> state 3 RUNNING\n");
  EXPECT_EQ(second.str(), "<2> next\n");
}

TEST_F(CommsLogTest, EmptyHookRestoresTheDefault) {
  std::ostringstream sink;
  set_comms_log_stream([&]() -> std::ostream& { return sink; });
  set_comms_log_prefix([] { return std::string("x "); });
  set_comms_log_prefix(nullptr);
  comms_log("line");
  EXPECT_EQ(sink.str(), "[COMMS_LOG] - line\n");
}

}  // namespace
}  // namespace velmora::comms
