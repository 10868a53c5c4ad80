// The two exports and the plug-in log against a scripted host.
#include "headset/plugin/plugin_entry.h"

#include <gtest/gtest.h>

#include <string>

#include "headset/plugin/plugin_log.h"
#include "headset/plugin/plugin_main.h"
#include "headset/plugin/tests/fake_host.h"

namespace {

using plugin_test::FakeGetAccessoryAPI;
using plugin_test::FakeHost;
using plugin_test::LogLine;

// Appended, not a + chain: g++ 12 warns wrongly on the chain.
std::string Prefixed(const std::string& text) {
  std::string line = "[OstrelPlugin]";
  line += text;
  return line;
}

// FakeHost is one object shared by the whole test program, so what one test scripts or records
// would leak into the next without a Reset on both sides.
class PluginEntryTest : public ::testing::Test {
 protected:
  void SetUp() override { FakeHost::Get().Reset(); }
  void TearDown() override {
    // Must come before Reset, so that the requests and log lines it makes itself are wiped too. It
    // also runs after a test that has already uninitialized, where it finds nothing to do.
    uninitialize();
    FakeHost::Get().Reset();
  }
  FakeHost& host = FakeHost::Get();
};

struct InitCase {
  const char* name;
  // A plain function pointer, so the lambdas in the table must not capture anything.
  void (*script)(plugin_test::FakeHostScript&);
  std::vector<std::string> requests;  // every host request, in order
  std::vector<std::string> errors;    // level-2 lines
};

TEST_F(PluginEntryTest, FailedStepsReturnMinusOneAndUndoEverything) {
  const std::string logger = "getAccessoryAPI 2 1 0";
  const std::string table = "getAccessoryAPI 1 1 0";
  const std::string open = "OpenLogger Norvane.AmbrelParlunePlugin handle";
  // The rows follow the order of the start-up steps, and each failure ends the request list where
  // it happened: a refused logger stops after one request, a refused call-control table after
  // three, a refused registration after four.
  const InitCase cases[] = {
      {"logger refused", [](auto& s) { s.refuseLogger = true; }, {logger}, {}},
      {"logger table left empty", [](auto& s) { s.emptyLogger = true; }, {logger}, {}},
      {"logger does not open", [](auto& s) { s.openLoggerResult = -1; }, {logger, open}, {}},
      {"call-control refused", [](auto& s) { s.refuseCallControl = true; }, {logger, open, table},
       {"[OstrelPlugin]Failed to pass Accessories Provider"}},
      {"call-control left empty", [](auto& s) { s.emptyCallControl = true; }, {logger, open, table},
       {"[OstrelPlugin]Failed to pass Accessories Provider"}},
      {"registration refused", [](auto& s) { s.registerResult = -1; }, {logger, open, table, "registerCallback"},
       {"[OstrelPlugin]CallBack registration failed..."}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears the previous row's script as well. Otherwise the refused logger of the first row
    // would stop the later rows before they reach their own step.
    host.Reset();
    host.create = [](auto*, auto*) {
      return new plugin_test::StubInterface(std::make_shared<plugin_test::RecordingHandler>());
    };
    c.script(host.script);
    EXPECT_EQ(initialize(&FakeGetAccessoryAPI), -1);
    // The whole list is compared, so a request made after the failing step fails the row too. A
    // refused registration, for one, is not followed by an unregistration.
    EXPECT_EQ(host.Requests(), c.requests);
    EXPECT_EQ(host.Lines(2), c.errors);
    // Expected just for failures after the logger has opened, since before that no line can reach
    // the host. It is not a level-2 line, or the comparison above would have found it.
    EXPECT_EQ(host.Logged("Failed to register to Norvane Parlune. Error Code : -1"), !c.errors.empty());
    // Undone: nothing logs, no instance, no table.
    const auto lines = host.Lines().size();
    PluginLog(4, "after");
    EXPECT_EQ(host.Lines().size(), lines);
    EXPECT_EQ(CPluginMain::CurrentInstance(), nullptr);
    EXPECT_EQ(HostCallControlApi().cwrapper_registerCallback, nullptr);
  }
}

TEST_F(PluginEntryTest, InitializeRegistersTheTableAndLogsItsLines) {
  ASSERT_EQ(initialize(&FakeGetAccessoryAPI), 0);
  const auto requests = host.Requests();
  // Guards the range of four below. Further requests may follow those four, so the rest of the
  // list is left open.
  ASSERT_GE(requests.size(), 4u);
  EXPECT_EQ(std::vector<std::string>(requests.begin(), requests.begin() + 4),
            (std::vector<std::string>{"getAccessoryAPI 2 1 0", "OpenLogger Norvane.AmbrelParlunePlugin handle",
                                      "getAccessoryAPI 1 1 0", "registerCallback"}));
  ASSERT_NE(host.registered, nullptr);
  const AccessoryCallbacks& t = *host.registered;
  // The served slots, the stubs, and the slots left empty.
  EXPECT_NE(t.onAudioMute, nullptr);
  EXPECT_NE(t.onVideoStarted, nullptr);
  EXPECT_NE(t.onRemoteAlerting, nullptr);
  EXPECT_EQ(t.onSpeakerAudioMute, nullptr);
  EXPECT_EQ(t.onVoicemail, nullptr);
  EXPECT_NE(t.setLocale, nullptr);
  EXPECT_EQ(t.onStartUpgrade, nullptr);
  EXPECT_EQ(t.onUiToHeadsetChannel, nullptr);
  // A stub does nothing visible here but must be callable and answer 0, unlike an empty slot,
  // which is null.
  EXPECT_EQ(t.onVideoStarted(), 0);
  EXPECT_EQ(t.onSpeakerVolumeChanged(1, 2), 0);
  const auto info = host.Lines(4);
  EXPECT_EQ(info.front(), "[OstrelPlugin]Plugin version : 4.4.0.2206");
  EXPECT_TRUE(host.Logged("CallBack registered..."));
  // The missing instance is only logged: initialize has still returned 0 and the success line
  // still comes last.
  EXPECT_TRUE(host.Logged("Could not get ZoduzoZUD instance"));
  EXPECT_EQ(info.back(), "[OstrelPlugin]NP Plugin initialized successfully");
}

TEST_F(PluginEntryTest, UninitializeSurvivesAFailingUnregistrationAndSilencesEverything) {
  ASSERT_EQ(initialize(&FakeGetAccessoryAPI), 0);
  // Set after initialize, so that registration succeeds and only the unregistration fails.
  host.script.unregisterResult = -1;
  EXPECT_EQ(uninitialize(), 0);
  auto requests = host.Requests();
  ASSERT_GE(requests.size(), 2u);
  // With the host answering -1, the list ends in two unregistration requests, and uninitialize has
  // still returned 0.
  EXPECT_EQ(requests[requests.size() - 2], "unregisterCallback same");
  EXPECT_EQ(requests.back(), "unregisterCallback same");
  EXPECT_TRUE(host.Logged("Plugin uninitialize initiated"));

  const auto lines = host.Lines().size();
  PluginLog(4, "silent");
  EXPECT_EQ(host.Lines().size(), lines);
  // A request through a fresh CPluginMain finds the table empty.
  EXPECT_EQ(CPluginMain::GetInstance()->answerCall("dev"), -1);
  EXPECT_EQ(host.Requests().size(), requests.size());
  // GetInstance above made a new instance after uninitialize had run, so it has to be destroyed
  // here for the next call to find nothing.
  CPluginMain::DestroyInstance();
  EXPECT_EQ(uninitialize(), 0);  // a second one finds nothing to do
}

TEST_F(PluginEntryTest, LogLinesAreCutAtTheLimitAndPassedAsData) {
  ASSERT_EQ(InitPluginLogger(&FakeGetAccessoryAPI), 0);
  struct Case {
    std::string message;
    int level;
    LogLine expected;
  };
  // The limit counts the message without its 14-character tag: 1022 characters pass and give a
  // line of 1036, while 1023 are replaced as a whole by the notice. The notice has level 2
  // whatever level was asked for, as the rows with 4 and 3 show.
  const Case cases[] = {
      {std::string(1022, 'a'), 4, {4, Prefixed(std::string(1022, 'a'))}},
      {std::string(1023, 'b'), 4, {2, "[OstrelPlugin]Message exceeds length limit"}},
      {std::string(5000, 'c'), 3, {2, "[OstrelPlugin]Message exceeds length limit"}},
      {"100% sure %s %n", 3, {3, "[OstrelPlugin]100% sure %s %n"}},
      {"", 4, {4, "[OstrelPlugin]"}},
  };
  for (const auto& c : cases) {
    // Leaves the opened logger usable and empties the recorded lines, so the count of one below
    // belongs to this row alone.
    host.Reset();
    // The text goes in as an argument, never as the format. The row with %s and %n must arrive
    // unchanged, which would fail if a later step formatted the finished line again.
    PluginLog(c.level, "%s", c.message.c_str());
    ASSERT_EQ(host.Lines().size(), 1u);
    EXPECT_EQ(host.Lines()[0], c.expected) << c.message.substr(0, 20);
  }
  ClearPluginLogger();
}

}  // namespace
