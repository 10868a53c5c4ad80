/*
 * Follows a log line from single characters to a log record. The stream buffer collects text until
 * a newline and then hands the line to a callback, which the first tests point at a list. The
 * LogAdapter tests construct a helper, after which helper_logger() is set and
 * get_velmora_log_stream() no longer returns std::cout; comms_log() lines then arrive as records
 * of the helper's logger.
 */
#include <gtest/gtest.h>

#include <iostream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "hostlibs/dvologger/testing/capture.h"
#include "libbackdrop/callback_ostream.h"
#include "libbackdrop/helper_log.h"
#include "libbackdrop/vbg_helper.h"
#include "velmora_comms/controller/comms_log.h"

namespace backdrop {
namespace {

// The callback holds a pointer to this object, so a Lines must outlive the stream using it; the
// tests declare it first for that reason. The mutex lets several threads deliver lines at once.
struct Lines {
  std::mutex mutex;
  std::vector<std::string> lines;
  CallbackStreambuf::LineCallback callback() {
    return [this](const std::string& line) {
      std::lock_guard lock(mutex);
      lines.push_back(line);
    };
  }
};

TEST(CallbackStreambuf, HandsOnEachLineWithoutItsNewline) {
  struct Case {
    const char* name;
    std::string text;
    std::vector<std::string> lines;
  };
  const Case cases[] = {
      {"one line", "[COMMS_LOG] - Handshake received.\n", {"[COMMS_LOG] - Handshake received."}},
      {"two lines", "a\nb\n", {"a", "b"}},
      {"an empty line", "\n", {""}},
      {"text without newline waits", "partial", {}},
      {"flush emits nothing", "x", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Lines got;
    CallbackOstream stream(got.callback());
    // The flush shows that syncing does not push out an unfinished line: "partial" stays in the
    // buffer and the list is still empty when compared.
    stream << c.text << std::flush;
    EXPECT_EQ(got.lines, c.lines);
  }
}

TEST(CallbackStreambuf, EndOfFileChangesNothing) {
  Lines got;
  CallbackStreambuf buffer(got.callback());
  EXPECT_EQ(buffer.sputc('a'), 'a');
  EXPECT_EQ(buffer.pubsync(), 0);
  // overflow is reached through sputc; the end-of-file value goes straight in.
  struct Probe : CallbackStreambuf {
    using CallbackStreambuf::CallbackStreambuf;
    // overflow is protected in the base class, so a derived type is needed to call it directly.
    int_type feed(int_type c) { return overflow(c); }
  } probe(got.callback());
  EXPECT_EQ(probe.feed(std::char_traits<char>::eof()), std::char_traits<char>::eof());
  EXPECT_EQ(probe.feed('\n'), '\n');
  // The 'a' given to the first buffer has no newline yet, so the only line is the probe's. It is
  // empty, which shows that the end-of-file value was not stored as a character.
  ASSERT_EQ(got.lines.size(), 1u);
  EXPECT_EQ(got.lines[0], "");
}

TEST(CallbackStreambuf, EmptyCallbackRaisesBadFunctionCall) {
  CallbackStreambuf buffer(nullptr);
  EXPECT_EQ(buffer.sputc('a'), 'a');
  // The callback is called only when a line ends, so the 'a' above passes and the newline throws.
  EXPECT_THROW(buffer.sputc('\n'), std::bad_function_call);
}

// Several threads write character by character into one stream: each line
// arrives whole, from one thread only.
TEST(CallbackStreambuf, LinesOfSeveralThreadsStayWhole) {
  Lines got;
  CallbackStreambuf buffer(got.callback());
  constexpr int kThreads = 6;
  constexpr int kLines = 300;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&buffer, t] {
      const std::string line = "thread " + std::to_string(t) + " writes a line of its own";
      for (int i = 0; i < kLines; ++i) {
        // One call per character lets the threads interleave inside a line, which text kept in a
        // single shared pending line would not survive.
        for (char ch : line) buffer.sputc(ch);
        buffer.sputc('\n');
      }
    });
  }
  for (auto& thread : threads) thread.join();
  // 6 threads with 300 lines each make 1800. The list is read without the mutex because all
  // writers have been joined.
  ASSERT_EQ(got.lines.size(), static_cast<std::size_t>(kThreads * kLines));
  std::vector<int> per_thread(kThreads, 0);
  for (const std::string& line : got.lines) {
    bool known = false;
    for (int t = 0; t < kThreads; ++t) {
      if (line == "thread " + std::to_string(t) + " writes a line of its own") {
        ++per_thread[t];
        known = true;
      }
    }
    EXPECT_TRUE(known) << line;
  }
  // The total alone could hide a line lost by one thread and doubled by another.
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(per_thread[t], kLines);
}

// Each test runs in a process of its own, so no helper exists yet here.
TEST(LogAdapter, StandardOutputBeforeTheFirstHelper) {
  ASSERT_EQ(helper_logger(), nullptr);
  EXPECT_EQ(&get_velmora_log_stream(), &std::cout);
  EXPECT_EQ(velmora_log_prefix(), "[COMMS_LOG] - ");
}

TEST(LogAdapter, ControllerLinesBecomeDebugRecordsOfTheHelperLogger) {
  dvologger::testing::Capture capture;
  auto helper = std::make_shared<VelmoraVbgHelper>();
  ASSERT_NE(helper_logger(), nullptr);
  EXPECT_NE(&get_velmora_log_stream(), &std::cout);
  // Removes what the constructor logged, so that records 0 and 1 are the two calls below.
  capture.clear();
  velmora::comms::comms_log("Handshake received.");
  velmora::comms::comms_log("");
  const auto records = capture.records();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].logger, "VelmoraVbgHelper");
  EXPECT_EQ(records[0].level, 5);
  EXPECT_EQ(records[0].text, "[COMMS_LOG] - Handshake received.");
  EXPECT_EQ(records[1].text, "[COMMS_LOG] - ");
}

TEST(LogAdapter, DebugOffDropsTheLinesAndStillEndsThem) {
  auto helper = std::make_shared<VelmoraVbgHelper>();
  // Controller lines carry level 5, so 4 is the highest setting that drops them.
  DVOLog_setLevel(helper_logger(), 4);
  {
    dvologger::testing::Capture capture(/*all_levels=*/false);
    velmora::comms::comms_log("dropped line");
    EXPECT_EQ(capture.size(), 0u);
  }
  DVOLog_setLevel(helper_logger(), 5);
  dvologger::testing::Capture capture(/*all_levels=*/false);
  velmora::comms::comms_log("kept line");
  // The dropped line did not stay in the buffer in front of the next one.
  ASSERT_EQ(capture.texts("VelmoraVbgHelper"), std::vector<std::string>{"[COMMS_LOG] - kept line"});
}

TEST(LogAdapter, FirstHelperLogsTheProcessorFlags) {
  // The capture has to exist before the helper, since the flags are logged during construction.
  // The loop searches by prefix, so other constructor records do not matter.
  dvologger::testing::Capture capture;
  auto helper = std::make_shared<VelmoraVbgHelper>();
  bool found = false;
  for (const auto& record : capture.records()) {
    if (record.text.rfind("cpu flags : ", 0) == 0) {
      found = true;
      EXPECT_EQ(record.level, 2);
      EXPECT_EQ(record.function, "VelmoraVbgHelper::VelmoraVbgHelper");
    }
  }
  EXPECT_TRUE(found);
}

}  // namespace
}  // namespace backdrop
