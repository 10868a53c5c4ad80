// The host as a program, driven through its pipes by the fake client.
#include <gtest/gtest.h>
#include <sys/prctl.h>
#include <sys/wait.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/process.h"
#include "platform/process_watch.h"
#include "testkit/fake_client/fake_client.h"
#include "testkit/wait/wait.h"

namespace {

namespace fs = std::filesystem;

// The message texts of the log, in order (what follows " - " on each line).
std::vector<std::string> LogMessages(const std::string& log) {
  std::vector<std::string> out;
  std::istringstream in(log);
  std::string line;
  while (std::getline(in, line)) {
    const auto pos = line.find(" - ");
    // A line counts only when it carries both the "[zad]" tag and a " - ". The cut is at the first
    // " - ", so a message that itself holds one is kept whole.
    if (pos != std::string::npos && line.find("[zad]") != std::string::npos) out.push_back(line.substr(pos + 3));
  }
  return out;
}

// Compares whole messages, not parts, starting at `from` itself. The result is signed so that -1
// can mean "not found" and still be ordered against real positions.
std::ptrdiff_t IndexOf(const std::vector<std::string>& lines, const std::string& text, std::size_t from = 0) {
  for (std::size_t i = from; i < lines.size(); ++i) {
    if (lines[i] == text) return static_cast<std::ptrdiff_t>(i);
  }
  return -1;
}

TEST(HeadsetHost, StartsAnswersEofAndStopsInOrder) {
  testkit::FakeClient client;
  ASSERT_TRUE(client.Start(PARLUNE_HEADSET_BINARY));
  ASSERT_TRUE(client.AcceptHost(10000));
  ASSERT_TRUE(client.SendPlain(""));  // deciphers to an unknown, empty name
  ASSERT_TRUE(client.SendRaw("EOF"));
  const auto answer = client.ReadRaw(10000);
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(*answer, "EOF");
  const auto code = client.WaitHost(10000);
  ASSERT_TRUE(code.has_value());
  EXPECT_EQ(*code, 0);

  const auto lines = LogMessages(client.LogText());
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines[0], "zad process is now starting ...");
  EXPECT_EQ(IndexOf(lines, "callbackUnhandledHandler is set"), 1);
  EXPECT_EQ(IndexOf(lines, "zad start to initialize and work ..."), 2);
  EXPECT_GE(IndexOf(lines, "zad initialized"), 3);
  const auto stop_flag = IndexOf(lines, "detected stop-flag, exiting this thread, and notify to stop this proc");
  const auto written = IndexOf(lines, "succeed to write data to pipe: EOF");
  const auto event0 = IndexOf(lines, "event0 (detected stop flag) is signaled");
  // Only the first position is checked against -1. The two comparisons below also fail when a
  // later message is absent, since -1 is less than any position.
  ASSERT_GE(stop_flag, 0);
  EXPECT_LT(stop_flag, written);
  EXPECT_LT(written, event0);
  // EXPECT_LT does not end the test, so event0 may be -1 here. The cast then gives the largest
  // size_t, the loop in IndexOf never runs, and ASSERT_GT(-1, -1) ends the test.
  const auto first_stop = IndexOf(lines, "stop to work", static_cast<std::size_t>(event0));
  ASSERT_GT(first_stop, event0);
  // Starting one past the first hit demands a second, separate "stop to work" line.
  EXPECT_GT(IndexOf(lines, "stop to work", static_cast<std::size_t>(first_stop + 1)), first_stop);
  EXPECT_EQ(lines.back(), "Current process is to exit");
  // The deciphered message is not written to the log, only its size.
  EXPECT_GE(IndexOf(lines, "usual Parlune event, decrypted data: 0 bytes"), 0);
  EXPECT_GE(IndexOf(lines, "Parlune event type: "), 0);
}

// The tool starts the host, prints the host's pid and log folder, and exits with 0, so the host
// loses its parent while still running.
TEST(HeadsetHost, EndsWhenTheClientProcessEnds) {
  // Orphans are handed to this process, so the host's exit status can be read.
  ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  platform::process::LaunchOptions options;
  options.program = FAKE_CLIENT_BINARY;
  options.argv = {"fake_client_tool", PARLUNE_HEADSET_BINARY};
  options.pipe_stdout = true;
  std::error_code ec;
  auto tool = platform::process::Child::launch(options, ec);
  ASSERT_NE(tool, nullptr) << ec.message();
  auto out = tool->take_stdout();
  std::string text;
  char buf[512];
  // Stops at the first newline, so it need not wait for the pipe to close. A read of 0 or less
  // also ends the loop, and the checks below then catch an incomplete text.
  for (long n; text.find('\n') == std::string::npos && (n = out->read(buf, sizeof buf)) > 0;) text.append(buf, n);
  ASSERT_EQ(tool->wait(10000), std::optional<int>(0));
  std::istringstream fields(text);
  int host_pid = 0;
  std::string log_folder;
  fields >> host_pid >> log_folder;
  ASSERT_GT(host_pid, 0) << text;

  int status = 0;
  pid_t reaped = 0;
  // With WNOHANG, waitpid gives 0 while the host still runs, its pid once it has ended, and -1 on
  // an error. Either of the last two ends the wait, and the next check tells them apart.
  ASSERT_TRUE(testkit::wait_until([&] { return (reaped = ::waitpid(host_pid, &status, WNOHANG)) != 0; }));
  ASSERT_EQ(reaped, host_pid);
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0);
  std::ifstream log(fs::path(log_folder) / "zad" / "zad.log");
  std::stringstream s;
  s << log.rdbuf();
  const auto lines = LogMessages(s.str());
  // The client's end also closes its pipes, so the read thread may log its
  // failure on either side of the monitor's line; nothing else follows it.
  const auto event1 = std::find(lines.begin(), lines.end(), "event1 (detected parent exiting) is signaled");
  ASSERT_NE(event1, lines.end());
  for (auto it = event1 + 1; it != lines.end(); ++it) {
    // rfind at position 0 can only match at the start, so this is a prefix test and the rest of
    // the line may vary.
    EXPECT_EQ(it->rfind("failed to read data from pipe", 0), 0u) << *it;
  }
  fs::remove_all(fs::path(log_folder).parent_path());
}

TEST(HeadsetHost, BadCommandLineEndsAtOnce) {
  const std::string good = testkit::FakeClient::CommandLine("in", "out", 1);
  const std::string no_handle = good.substr(0, good.rfind('|'));
  // Cutting at the last '|' leaves two fields, adding "|x" makes four, and the last case has no
  // delimiter at all.
  for (const std::string& arg : {no_handle, good + "|x", std::string("garbage")}) {
    testkit::FakeClient client;
    ASSERT_TRUE(client.StartWithArgument(PARLUNE_HEADSET_BINARY, arg));
    const auto code = client.WaitHost(10000);
    ASSERT_TRUE(code.has_value()) << arg;
    EXPECT_EQ(*code, 2) << arg;
    const std::string log = client.LogText();
    EXPECT_NE(log.find("bad command line"), std::string::npos) << log;
    EXPECT_NE(log.find("failed to init zad"), std::string::npos);
  }
}

TEST(HeadsetHost, RefusesToStartWithoutAPrivateKeyFile) {
  testkit::FakeClient client;
  // fs::permissions replaces the whole mode by default, so the key file becomes 0440 and its group
  // bit gets it refused. This must come before Start, because the host reads the key while
  // starting up.
  fs::permissions(client.folder() / "pipe.key", fs::perms::owner_read | fs::perms::group_read);
  ASSERT_TRUE(client.Start(PARLUNE_HEADSET_BINARY));
  const auto code = client.WaitHost(10000);
  ASSERT_TRUE(code.has_value());
  EXPECT_EQ(*code, 3);
  EXPECT_NE(client.LogText().find("no pipe key"), std::string::npos);
}

TEST(HeadsetHost, MessagesOfTheMaximumSizeAndOneByteOver) {
  {
    testkit::FakeClient client;
    ASSERT_TRUE(client.Start(PARLUNE_HEADSET_BINARY));
    ASSERT_TRUE(client.AcceptHost(10000));
    const std::string largest(4096, 'A');
    ASSERT_TRUE(client.SendRaw(largest));
    ASSERT_TRUE(client.SendRaw("EOF"));
    ASSERT_EQ(client.WaitHost(10000), std::optional<int>(0));
    // The trailing "\n" makes the match cover the end of the text, so a message cut short would
    // not pass.
    EXPECT_NE(client.LogText().find("start to handle data from Parlune: " + largest + "\n"), std::string::npos);
  }
  {
    testkit::FakeClient client;
    ASSERT_TRUE(client.Start(PARLUNE_HEADSET_BINARY));
    ASSERT_TRUE(client.AcceptHost(10000));
    // One byte over is dropped with one error line; the host keeps reading.
    ASSERT_TRUE(client.SendRaw(std::string(4097, 'A')));
    ASSERT_TRUE(client.SendRaw(std::string(70000, 'B')));
    const std::string next(16, 'C');
    ASSERT_TRUE(client.SendRaw(next));
    ASSERT_TRUE(client.SendRaw("EOF"));
    ASSERT_EQ(client.WaitHost(10000), std::optional<int>(0));
    const auto lines = LogMessages(client.LogText());
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "dropped a message longer than 4096 bytes"), 2);
    // An exact match shows that no leftover bytes of the dropped messages ran into this one.
    EXPECT_NE(IndexOf(lines, "start to handle data from Parlune: " + next), -1);
    EXPECT_EQ(client.LogText().find("failed to read data from pipe"), std::string::npos);
  }
}

}  // namespace
