// Pluginery as the migration plug-in uses it: strings of a module's table,
// one-shot timers on the UI thread's queue and under test time, and the
// video preference.
#include "hostlibs/pluginery/pluginery.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "hostlibs/dvounified/service_factory.h"
#include "hostlibs/pluginery/testing/pluginery_testing.h"
#include "platform/clock.h"
#include "platform/window.h"

namespace {

using namespace std::chrono_literals;

// A missing id, a malformed text and an empty text all read as the empty string, so a caller
// cannot tell them apart. The entry for -1 shows that ids are compared as plain numbers, with no
// reserved range.
TEST(PlugineryStrings, OnlyWellFormedStringsOfTheTable) {
  const ModuleString strings[] = {{101, "Move data to Sarnet"},
                                  {102, "caf\xC3\xA9"},
                                  {103, "broken \xC3"},
                                  {104, ""},
                                  {-1, "negative"}};
  const ModuleResources module{nullptr, 0, strings, sizeof strings / sizeof strings[0]};
  const std::pair<std::int32_t, std::wstring> cases[] = {
      {101, L"Move data to Sarnet"}, {102, L"caf\u00E9"}, {103, L""}, {104, L""}, {-1, L"negative"}, {0, L""},
      {105, L""}};
  for (const auto& [id, text] : cases) EXPECT_EQ(Pluginery::getLocalizedString(&module, id), text) << id;
  EXPECT_EQ(Pluginery::getLocalizedString(nullptr, 101), L"");
  // The count of 0 is what keeps the lookup away from the null array.
  const ModuleResources empty{nullptr, 0, nullptr, 0};
  EXPECT_EQ(Pluginery::getLocalizedString(&empty, 101), L"");
}

// Pumps the calling thread's queue until `done` holds or ten seconds passed.
bool pumpUntil(const std::function<bool()>& done) {
  // A steady clock keeps the limit unaffected by changes to the system time.
  const auto end = platform::Clock::real().steady_now() + 10s;
  while (!done()) {
    if (platform::Clock::real().steady_now() > end) return false;
    platform::window::pump(5);
  }
  return true;
}

TEST(PlugineryTimers, FireOnceOnTheQueueUnlessEnded) {
  std::vector<char> fired;
  EXPECT_EQ(Pluginery::startTimer(10, nullptr, 1, false), 0) << "no callback, no timer";
  const std::int32_t ended = Pluginery::startTimer(10, [&] { fired.push_back('e'); }, 1, false);
  // startTimer raises the delay of 0 to the platform's 10 ms, so this one still waits for the
  // queue and does not run inside the call.
  const std::int32_t first = Pluginery::startTimer(0, [&] { fired.push_back('a'); }, 1, false);
  std::int32_t again = 0;
  // The long delay puts 'b' well behind the two short timers, which makes the expected order
  // dependable.
  const std::int32_t last = Pluginery::startTimer(80, [&] {
    fired.push_back('b');
    // A timer started from a timer's callback works the same.
    again = Pluginery::startTimer(0, [&] { fired.push_back('c'); }, 0, true);
  }, 0, true);
  ASSERT_GT(ended, 0);
  ASSERT_GT(first, 0);
  ASSERT_GT(last, 0);
  EXPECT_NE(ended, first);
  EXPECT_NE(first, last);
  Pluginery::endTimer(ended);
  // Unknown ids are ignored.
  for (std::int32_t id : {0, -1, 999999}) Pluginery::endTimer(id);

  // The ended timer was due long before the last one: had it fired, it would
  // show before 'b'.
  ASSERT_TRUE(pumpUntil([&] { return fired.size() == 3; }));
  EXPECT_EQ(fired, (std::vector<char>{'a', 'b', 'c'}));
  EXPECT_GT(again, 0);
  // Ending fired timers is harmless, and nothing fires twice.
  Pluginery::endTimer(first);
  Pluginery::endTimer(last);
  // A later timer serves as the end mark: pumping until it fires gives the earlier timers time to
  // show a second firing.
  bool marker = false;
  Pluginery::startTimer(30, [&] { marker = true; }, 0, false);
  ASSERT_TRUE(pumpUntil([&] { return marker; }));
  EXPECT_EQ(fired.size(), 3u);
}

TEST(PlugineryTimers, TestTimeRunsDueTimersInOrder) {
  Pluginery::testing::useTestTime(true);
  std::vector<std::string> fired;
  // Started out of due order on purpose: due at 1000, 86400000 (one day) and 500.
  const std::int32_t offer = Pluginery::startTimer(1000, [&] { fired.push_back("offer"); }, 1, false);
  const std::int32_t reminder = Pluginery::startTimer(86400000, [&] { fired.push_back("reminder"); }, 0, true);
  Pluginery::startTimer(500, [&] {
    fired.push_back("start");
    // Due at 500, the test time at which its parent runs, so the advance that fires the parent
    // fires this one too.
    Pluginery::startTimer(0, [&] { fired.push_back("at once"); }, 1, false);
  }, 1, false);
  auto pending = Pluginery::testing::pending();
  ASSERT_EQ(pending.size(), 3u);
  // The list follows the ids, which here is the order of starting; "offer" therefore comes first
  // although "start" is due sooner.
  EXPECT_EQ(pending[0].id, offer);
  EXPECT_EQ(pending[0].delayMs, 1000u);
  EXPECT_EQ(pending[0].mode, 1);
  EXPECT_FALSE(pending[0].flag);
  EXPECT_EQ(pending[1].id, reminder);
  // The test time is still 0, so the due time equals the delay.
  EXPECT_EQ(pending[1].dueMs, 86400000u);
  EXPECT_EQ(pending[1].mode, 0);
  EXPECT_TRUE(pending[1].flag);

  // One millisecond short of the earliest timer; the next step lands exactly on 500 and shows that
  // a timer due at the target runs.
  Pluginery::testing::advance(499);
  EXPECT_TRUE(fired.empty());
  Pluginery::testing::advance(1);
  EXPECT_EQ(fired, (std::vector<std::string>{"start", "at once"}));
  Pluginery::endTimer(reminder);
  // Goes from 500 to 86400500, past the reminder's due time of 86400000, so its absence is the
  // work of endTimer and not of the clock.
  Pluginery::testing::advance(86400000);
  EXPECT_EQ(fired, (std::vector<std::string>{"start", "at once", "offer"}));
  EXPECT_EQ(Pluginery::testing::now(), 86400500u);
  EXPECT_TRUE(Pluginery::testing::pending().empty());

  // Leaving test time forgets what is pending.
  Pluginery::startTimer(1, [&] { fired.push_back("forgotten"); }, 0, false);
  // Also returns the process-wide timer table to the message queue for tests that follow.
  Pluginery::testing::useTestTime(false);
  EXPECT_TRUE(Pluginery::testing::pending().empty());
}

TEST(PlugineryTelephony, VideoPreferenceIsABooleanOfTheConfiguration) {
  EXPECT_FALSE(Pluginery::TelephonyUtils::getStartCallWithVideo(nullptr));
  // Loaded with a roster only, so the lookup of the configuration service has nothing to find.
  DVOUnified::ServiceFactory withoutConfig;
  ASSERT_TRUE(withoutConfig.loadFixtureText(R"({"roster": null})"));
  EXPECT_FALSE(Pluginery::TelephonyUtils::getStartCallWithVideo(&withoutConfig));
  // An unset value, an empty one and an unknown word are all false, and the trailing space in
  // "true " shows that the text is not trimmed.
  const std::pair<const char*, bool> cases[] = {
      {R"({})", false},         {R"({"StartCallWithVideo": "true"})", true}, {R"({"StartCallWithVideo": "TRUE"})", true},
      {R"({"StartCallWithVideo": "1"})", true}, {R"({"StartCallWithVideo": ""})", false},
      {R"({"StartCallWithVideo": "no"})", false}, {R"({"StartCallWithVideo": "true "})", false}};
  for (const auto& [config, expected] : cases) {
    // A new factory for each row keeps one row's configuration out of the next.
    DVOUnified::ServiceFactory factory;
    ASSERT_TRUE(factory.loadFixtureText(std::string(R"({"config": )") + config + "}")) << config;
    EXPECT_EQ(Pluginery::TelephonyUtils::getStartCallWithVideo(&factory), expected) << config;
  }
}

}  // namespace
