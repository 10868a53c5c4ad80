/*
 * Exercises two small facilities: the replaceable sink that debug texts go to, and the random
 * helpers, both the seeded 15-bit sequence and the secure bytes. The sink and the seeded generator
 * keep state between calls, so the sink test puts the previous sink back and the sequence tests
 * seed first.
 */
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/debug_output.h"
#include "platform/random.h"

namespace {

TEST(DebugOutput, SinkReceivesTextsAndCanBeRestored) {
  std::vector<std::string> seen;
  auto previous = platform::debug_output::set_sink([&](std::string_view t) { seen.emplace_back(t); });
  platform::debug_output::write("CHECK failure: x\n");
  platform::debug_output::write(std::wstring_view(L"wide \u00E9"));
  // 0xD800 is a lone surrogate, which has no valid UTF-8 form; the sink gets U+FFFD (EF BF BD) in
  // its place.
  platform::debug_output::write(std::wstring(1, static_cast<wchar_t>(0xD800)));
  // Comes before the checks because the sink refers to the local `seen`, and a failing ASSERT
  // returns from the test early.
  auto mine = platform::debug_output::set_sink(std::move(previous));
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0], "CHECK failure: x\n");
  EXPECT_EQ(seen[1], "wide \xC3\xA9");
  EXPECT_EQ(seen[2], "\xEF\xBF\xBD");
  EXPECT_TRUE(static_cast<bool>(mine));
}

TEST(Random, FifteenBitSequenceIsTheClassicOne) {
  platform::random::seed(1);
  // The first values of the classic generator seeded with 1.
  const int expected[] = {41, 18467, 6334, 26500, 19169};
  for (int e : expected) EXPECT_EQ(platform::random::rand15(), e);
  platform::random::seed(7);
  for (int i = 0; i < 10000; ++i) {
    const int v = platform::random::rand15();
    ASSERT_GE(v, 0);
    ASSERT_LE(v, platform::random::kRandMax);
  }
}

TEST(Random, ThreadsHaveTheirOwnSequence) {
  platform::random::seed(99);
  int other_first = -1;
  std::thread t([&] { other_first = platform::random::rand15(); });
  t.join();
  EXPECT_EQ(other_first, 41);  // a new thread starts as if seeded with 1
}

TEST(Random, SecureBytesDiffer) {
  std::set<std::string> seen;
  for (int i = 0; i < 8; ++i) {
    std::string bytes(32, '\0');
    ASSERT_TRUE(platform::random::secure_bytes(bytes.data(), bytes.size()));
    seen.insert(bytes);
  }
  EXPECT_EQ(seen.size(), 8u);
  EXPECT_TRUE(platform::random::secure_bytes(nullptr, 0));
}

}  // namespace
