// The client utility functions the migration plug-in relies on: the text
// helpers on bad input, and work posted to the UI thread from other threads.
#include "hostlibs/parlune_utils/parlune_utils.h"

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "platform/clock.h"
#include "platform/window.h"
#include "testkit/temp_dir/temp_dir.h"

namespace {

using namespace std::chrono_literals;

// Every good pair is checked in both directions, so a conversion that loses something one way
// shows up the other way. The last pair is built with an explicit length of 3 because a plain
// literal would stop at the embedded NUL; it proves that length, not a terminator, bounds the
// text.
TEST(ParluneUtilsText, ConversionsRefuseWhatIsNotUnicode) {
  const std::pair<std::string, std::wstring> good[] = {
      {"", L""},
      {"plain", L"plain"},
      {"caf\xC3\xA9", L"caf\u00E9"},
      {"\xF0\x9F\x98\x80", L"\U0001F600"},
      {std::string("a\0b", 3), std::wstring(L"a\0b", 3)}};
  for (const auto& [narrow, wide] : good) {
    EXPECT_EQ(parluneutils::toWideString(narrow), wide) << narrow;
    EXPECT_EQ(parluneutils::toString(wide), narrow) << narrow;
  }
  // In order: a continuation byte with no lead, an overlong two-byte form of '/', a three-byte
  // sequence cut short, an encoded surrogate (U+D800), a value one past the last code point
  // (U+110000), and a good prefix spoilt by a bad byte. The last one shows that a single error
  // empties the whole result instead of keeping "ok".
  const char* badNarrow[] = {"\x80", "\xC0\xAF", "\xE2\x82", "\xED\xA0\x80", "\xF4\x90\x80\x80", "ok\xFF"};
  for (const char* text : badNarrow) EXPECT_EQ(parluneutils::toWideString(text), L"") << text;
  // The first and last surrogate values and the first number beyond U+10FFFF; none of them has a
  // UTF-8 form, even after a valid 'x'.
  const std::wstring badWide[] = {std::wstring(1, static_cast<wchar_t>(0xD800)),
                                  L"x" + std::wstring(1, static_cast<wchar_t>(0xDFFF)),
                                  std::wstring(1, static_cast<wchar_t>(0x110000))};
  for (const std::wstring& text : badWide) EXPECT_EQ(parluneutils::toString(text), "");
}

TEST(ParluneUtilsText, LowercaseBoolAndSplit) {
  EXPECT_EQ(parluneutils::toLowercase(L""), L"");
  EXPECT_EQ(parluneutils::toLowercase(L"TrUe-\u00C4Z"), L"true-\u00C4z") << "ASCII letters only";

  // The fallback counts for empty text alone: "false" and "0" stay false although their rows pass
  // true. Words must match whole, so a leading space or an extra letter also gives false.
  const struct {
    const wchar_t* text;
    bool fallback;
    bool expected;
  } bools[] = {{L"true", false, true},  {L"TRUE", false, true},   {L"1", false, true},    {L"Yes", false, true},
               {L"on", false, true},    {L"", true, true},        {L"", false, false},    {L"false", true, false},
               {L"0", true, false},     {L" true", false, false}, {L"truee", false, false}, {L"2", false, false}};
  for (const auto& c : bools) {
    EXPECT_EQ(parluneutils::toBool(c.text, c.fallback), c.expected) << "'" << c.text << "' " << c.fallback;
  }

  // The piece count is the number of separators plus one: ";a;;b;" has four separators and gives
  // five pieces, and the empty text gives one empty piece, not none.
  const std::pair<const wchar_t*, std::vector<std::wstring>> splits[] = {
      {L"", {L""}},
      {L";", {L"", L""}},
      {L"Sarnet", {L"Sarnet"}},
      {L"a;b", {L"a", L"b"}},
      {L";a;;b;", {L"", L"a", L"", L"b", L""}}};
  for (const auto& [text, pieces] : splits) EXPECT_EQ(parluneutils::split(text, L';'), pieces) << text;
}

TEST(ParluneUtilsFiles, LogDirectoryFollowsTheEnvironment) {
  testkit::TempDir runtime("parlune_utils_");
  ASSERT_FALSE(runtime.path().empty());
  // The rows walk down the order of preference, each taking away the source that won before. A
  // null pointer means the variable is unset; the second row sets the log folder to "" and shows
  // that empty counts as unset.
  const struct {
    const char* logDir;
    const char* stateHome;
    const char* home;
    std::string expected;
  } cases[] = {{"/var/log/p", "/s", "/h", "/var/log/p"},
               {"", "/s", "/h", "/s/parlune/logs"},
               {nullptr, nullptr, "/h", "/h/.local/state/parlune/logs"},
               {nullptr, nullptr, nullptr, (runtime.path() / "rt" / "logs").string()}};
  const char* names[] = {"PARLUNE_LOG_DIR", "XDG_STATE_HOME", "HOME", "PARLUNE_RUNTIME_DIR", "TMPDIR"};
  // The environment belongs to the whole process, so earlier values are kept for restoring. The
  // optional tells a variable that was unset from one that was set to "".
  std::vector<std::pair<std::string, std::optional<std::string>>> saved;
  for (const char* name : names) {
    const char* value = std::getenv(name);
    // The value is copied at once, since the setenv calls below may invalidate the pointer getenv
    // returned.
    saved.emplace_back(name, value ? std::optional<std::string>(value) : std::nullopt);
  }
  for (const auto& c : cases) {
    // Must stay in the order of the first three entries of names, which the loop below pairs with
    // these by index.
    const char* values[] = {c.logDir, c.stateHome, c.home};
    for (int i = 0; i < 3; ++i) {
      if (values[i]) {
        ::setenv(names[i], values[i], 1);
      } else {
        ::unsetenv(names[i]);
      }
    }
    ::setenv("PARLUNE_RUNTIME_DIR", (runtime.path() / "rt").c_str(), 1);
    EXPECT_EQ(parluneutils::FileUtils::getLogDirectory(), c.expected);
  }
  // No runtime folder either (its place is taken by a file): a private
  // folder of the process's own below TMPDIR, never a fixed name.
  { std::ofstream((runtime.path() / "file").string()) << "x"; }
  ::setenv("PARLUNE_RUNTIME_DIR", (runtime.path() / "file").c_str(), 1);
  ::setenv("TMPDIR", runtime.str().c_str(), 1);
  // The last row above left the first three variables unset, so only the unusable runtime folder
  // and TMPDIR bear on this call.
  const std::filesystem::path own = parluneutils::FileUtils::getLogDirectory();
  EXPECT_EQ(own.parent_path(), runtime.path());
  EXPECT_EQ(own.filename().string().rfind("parlune-logs-", 0), 0u);
  struct stat st {};
  // lstat examines the entry itself, so a symbolic link would not pass for the folder it points
  // to.
  ASSERT_EQ(::lstat(own.c_str(), &st), 0);
  // The mask keeps the set-id and sticky bits as well as the permissions, so the mode must be
  // exactly owner-only.
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  EXPECT_EQ(st.st_uid, ::geteuid());
  EXPECT_EQ(parluneutils::FileUtils::getLogDirectory(), own.string());  // made once
  for (const auto& [name, value] : saved) {
    if (value) {
      ::setenv(name.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(name.c_str());
    }
  }
}

// Pumps the calling thread's queue until `done` holds or ten seconds passed.
bool pumpUntil(const std::function<bool()>& done) {
  const auto end = platform::Clock::real().steady_now() + 10s;
  // The condition is tested before the deadline and before pumping, so one that already holds
  // succeeds at once.
  while (!done()) {
    if (platform::Clock::real().steady_now() > end) return false;
    platform::window::pump(20);
  }
  return true;
}

// The attached UI thread outlives a single test. Detaching here, which also happens after a failed
// ASSERT, drops leftover work that refers to locals of the finished test before a later pump could
// run it.
class DispatchTest : public ::testing::Test {
 protected:
  void TearDown() override { parluneutils::detachUiThread(); }
};

TEST_F(DispatchTest, WorkFromManyThreadsRunsOnTheUiThreadInPostingOrder) {
  parluneutils::attachUiThread();
  const std::uint32_t uiThread = platform::window::current_thread_id();
  constexpr int kThreads = 4, kEach = 100;
  // Touched only on the UI thread.
  std::vector<std::pair<int, int>> ran;
  bool offThread = false;
  std::atomic<int> refused{0};
  {
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      // t and i are captured by value because the loops go on changing them while threads and
      // queued work still need their own numbers.
      threads.emplace_back([&, t] {
        for (int i = 0; i < kEach; ++i) {
          if (!parluneutils::dispatchForExecution([&, t, i] {
                ran.emplace_back(t, i);
                offThread |= platform::window::current_thread_id() != uiThread;
              })) {
            ++refused;
          }
        }
      });
    }
    // All posting is over before this thread pumps for the first time, so the 400 functions have
    // to wait in the queue.
    for (auto& thread : threads) thread.join();
  }
  EXPECT_EQ(refused.load(), 0);
  ASSERT_TRUE(pumpUntil([&] { return ran.size() == kThreads * kEach; }));
  EXPECT_FALSE(offThread);
  // Holds the next number expected from each thread. Threads may interleave freely, so (0,0),
  // (2,0), (0,1) passes, while (0,1) ahead of (0,0) fails.
  int next[kThreads] = {};
  for (const auto& [t, i] : ran) EXPECT_EQ(i, next[t]++) << "thread " << t;

  // Work that posts more work: the later one runs after it, on a later pump.
  std::vector<int> order;
  ASSERT_TRUE(parluneutils::dispatchForExecution([&] {
    order.push_back(1);
    parluneutils::dispatchForExecution([&] { order.push_back(2); });
  }));
  ASSERT_TRUE(pumpUntil([&] { return order.size() == 2; }));
  EXPECT_EQ(order, (std::vector<int>{1, 2}));
}

TEST_F(DispatchTest, WithoutAUiThreadWorkIsRefusedAndDropped) {
  // Each living copy of a posted function holds one reference, so the use count reveals whether
  // the dispatcher kept it: 1 is this variable alone, 2 means one copy is queued.
  auto token = std::make_shared<int>(0);
  bool ran = false;
  EXPECT_FALSE(parluneutils::dispatchForExecution([&ran, token] { ran = true; }));
  EXPECT_EQ(token.use_count(), 1) << "the refused function was not kept";

  // Detaching drops what was still waiting.
  parluneutils::attachUiThread();
  ASSERT_TRUE(parluneutils::dispatchForExecution([&ran, token] { ran = true; }));
  EXPECT_EQ(token.use_count(), 2);
  parluneutils::detachUiThread();
  EXPECT_EQ(token.use_count(), 1);
  EXPECT_FALSE(parluneutils::dispatchForExecution([&ran, token] { ran = true; }));
  // Gives any message left over from before the detach its chance to run the dropped work.
  platform::window::pump(0);
  EXPECT_FALSE(ran);

  // A UI thread that has ended takes nothing; a new one can attach.
  std::thread([] { parluneutils::attachUiThread(); }).join();
  EXPECT_FALSE(parluneutils::dispatchForExecution([&ran, token] { ran = true; }));
  EXPECT_EQ(token.use_count(), 1);
  parluneutils::attachUiThread();
  ASSERT_TRUE(parluneutils::dispatchForExecution([&ran, token] { ran = true; }));
  ASSERT_TRUE(pumpUntil([&] { return ran; }));
}

}  // namespace
