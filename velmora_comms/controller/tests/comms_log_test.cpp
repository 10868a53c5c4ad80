/*
 * Checks that log lines go through the hooks installed at that moment and that an empty hook falls
 * back to the default. The hooks are process-wide state shared by all tests here, and the lambdas
 * the tests install capture locals by reference. They must therefore be taken out again, by the
 * fixture or by the test itself, before anything else logs.
 */
#include "velmora_comms/controller/comms_log.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

namespace velmora::comms {
namespace {

// Restores the default hooks whatever a test did.
class CommsLogTest : public ::testing::Test {
 protected:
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
  std::ostringstream* target = &first;
  int prefix_calls = 0;
  set_comms_log_stream([&]() -> std::ostream& { return *target; });
  // Counting the calls shows that the prefix hook runs once per line: the first line gets "<1> ",
  // the second "<2> ".
  set_comms_log_prefix([&] { return "<" + std::to_string(++prefix_calls) + "> "; });

  comms_log("state ", 3, ' ', "RUNNING");
  // The stream hook reads this pointer at each call, so moving it redirects the next line without
  // installing a new hook.
  target = &second;
  comms_log("next");

  EXPECT_EQ(first.str(), "<1> state 3 RUNNING\n");
  EXPECT_EQ(second.str(), "<2> next\n");
}

TEST_F(CommsLogTest, EmptyHookRestoresTheDefault) {
  std::ostringstream sink;
  set_comms_log_stream([&]() -> std::ostream& { return sink; });
  set_comms_log_prefix([] { return std::string("x "); });
  // The setter swaps the empty function for the default prefix and leaves the stream hook alone,
  // so the line still lands in the local stream.
  set_comms_log_prefix(nullptr);
  comms_log("line");
  EXPECT_EQ(sink.str(), "[COMMS_LOG] - line\n");
}

// Processor lines carry their writer and the source line of the call, also
// when written through a helper that forwards its caller's site.
TEST_F(CommsLogTest, ProcessorLinesCarryTheirWriterAndSourceLine) {
  struct Line {
    std::string where;
    int line;
    std::string text;
  };
  std::vector<Line> lines;
  set_processor_log_sink([&](const char* where, int line, const std::string& text) {
    lines.push_back({where, line, text});
  });
  // The conversion to LogSite happens where forward is called, and processor_log only copies the
  // finished site, so the line number stays that of the outer call.
  const auto forward = [](LogSite site, int value) { processor_log(site, "forwarded ", value); };
  const int first = __LINE__ + 1;
  processor_log("IPCManager::set_state", "Velmora Controller State : ", 3);
  const int second = __LINE__ + 1;
  forward("IPCManager::send_handshake", 7);
  // The sink refers to the local vector, so it is removed before the assertions; a failing ASSERT
  // returns early and would otherwise leave it installed.
  set_processor_log_sink(nullptr);

  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].where, "IPCManager::set_state");
  EXPECT_EQ(lines[0].line, first);
  EXPECT_EQ(lines[0].text, "Velmora Controller State : 3");
  EXPECT_EQ(lines[1].where, "IPCManager::send_handshake");
  EXPECT_EQ(lines[1].line, second);
  EXPECT_EQ(lines[1].text, "forwarded 7");
}

}  // namespace
}  // namespace velmora::comms
