// The offer (menu, automatic offer, reminder, eligibility check) and the run
// from the wizard, on the whole plug-in object with a fake migration service
// and Pluginery's test time.
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "hostlibs/com/com_ptr.h"
#include "hostlibs/dvounified/roster_service.h"
#include "hostlibs/dvounified/system_service.h"
#include "hostlibs/parlune_utils/parlune_utils.h"
#include "hostlibs/pluginery/testing/pluginery_testing.h"
#include "hostlibs/qel/testing/qel_testing.h"
#include "migration/plugin/migration_plugin.h"
#include "migration/plugin/migration_progress_window.h"
#include "migration/plugin/plugin_module.h"
#include "migration/plugin/tests/test_host.h"
#include "migration/src/migration_service.h"
#include "platform/installed_products.h"
#include "platform/url_open.h"
#include "platform/text.h"
#include "platform/window.h"
#include "testkit/wait/wait.h"

namespace {

using migration_plugin::Parlune2OrvialMigrationPlugin;
namespace ids = migration_plugin::wizard_ids;
namespace fs = std::filesystem;

// The plain arguments of one startMigration call. The two callbacks of the call are kept in the
// service itself.
struct StartCall {
  migration::MigrationOriginType origin;
  migration::MigrationType type;
  std::string channelId;
};

// Does no migrating of its own. It records what the plug-in asks for and hands the plug-in's
// callbacks to the test, which then plays the service's part by calling them with whatever state
// it wants.
class ScriptedService final : public migration::IMigrationService {
 public:
  bool startMigration(migration::MigrationOriginType origin, migration::MigrationType type,
                      const std::string& channelId, migration::PreferenceRetrieveFunc retrieve,
                      migration::StateCallback report) override {
    starts.push_back({origin, type, channelId});
    // Only the callbacks of the latest start are kept, so a test that wants those of an earlier
    // run must copy them first.
    preference = std::move(retrieve);
    state = std::move(report);
    return accept;
  }
  void stopMigration() override { ++stops; }
  std::vector<StartCall> starts;
  migration::PreferenceRetrieveFunc preference;
  migration::StateCallback state;
  bool accept = true;
  int stops = 0;
};

// Global because the plug-in is given the address of a plain function, which can carry no fixture
// pointer. A test may put a fresh service here before it makes another object.
std::shared_ptr<ScriptedService> g_scripted;
std::shared_ptr<migration::IMigrationService> scriptedSource() { return g_scripted; }
// Not reset between tests. A test that doesn't set it must hold for every draw, for instance by
// advancing the full 180 minutes.
int g_draw = 0;
int injectedDraw() { return g_draw; }

// Takes its list by value, so the caller's own order is left alone.
std::vector<std::string> sorted(std::vector<std::string> lines) {
  std::sort(lines.begin(), lines.end());
  return lines;
}

// Repeats until a pass handles nothing, so that messages posted while others are being handled are
// dealt with too.
void pumpAll() {
  while (platform::window::pump(0) > 0) {
  }
}

class OfferTest : public ::testing::Test {
 protected:
  // The order matters: test time, the sources, the folders and the services are all in place
  // before makePlugin runs, so the object never meets the real clock, the real browser or the
  // programs installed on this machine.
  void SetUp() override {
    QEL::testing::reset();
    Pluginery::testing::useTestTime(true);
    g_scripted = std::make_shared<ScriptedService>();
    migration_plugin::setMigrationServiceSource(&scriptedSource);
    migration_plugin::setOfferDrawSource(&injectedDraw);
    // The process id and the test name keep tests that run side by side out of each other's files.
    folder = fs::temp_directory_path() / ("offer_test_" + std::to_string(::getpid()) + "_" +
                                          ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // A process id can come round again, so leftovers of an earlier run are removed first.
    fs::remove_all(folder);
    fs::create_directories(folder / "applications");
    platform::installed_products::set_folders({folder / "applications"});
    writeOpener();
    auto events = std::make_shared<std::vector<std::string>>();
    host = std::make_unique<plugin_test::TestHost>(events);
    factory = std::make_unique<DVOUnified::ServiceFactory>();
    config = std::make_shared<DVOUnified::ConfigServiceImpl>();
    factory->registerService(typeid(DVOUnified::ConfigService).name(), config);
    devices = std::make_shared<DVOUnified::MediaDeviceServiceImpl>();
    factory->registerService(typeid(DVOUnified::MediaDeviceService).name(), devices);
    locator = std::make_unique<plugin_test::TestLocator>(events, factory.get());
    makePlugin();
  }
  // The object goes first and the messages still queued are pumped, because only then can the two
  // checks tell whether anything was left behind. The global settings are put back after that,
  // while the host and the factory they refer to still exist.
  void TearDown() override {
    plugin.Reset();
    pumpAll();
    // S_OK means that the module counts no live object. A reference leaked by a test or by the
    // plug-in shows up here.
    EXPECT_EQ(DllCanUnloadNow(), S_OK);
    EXPECT_EQ(QEL::testing::liveWindows(), 0u) << "the wizard's windows go with the object";
    parluneutils::detachUiThread();
    Pluginery::testing::useTestTime(false);
    platform::url_open::set_opener({});
    platform::installed_products::set_folders({});
    migration_plugin::setModuleHost(nullptr);
    migration_plugin::setModuleServiceFactory(nullptr);
    migration_plugin::setMigrationServiceSource(nullptr);
    migration_plugin::setOfferDrawSource(nullptr);
    g_scripted.reset();
    fs::remove_all(folder);
  }

  // Can be called again within a test to get a new object. A failed ASSERT leaves only this
  // method, not the test that called it.
  void makePlugin(std::shared_ptr<DVOUnified::RosterServiceImpl> roster = nullptr) {
    // Without an argument, a roster registered by an earlier call stays in the factory.
    if (roster) factory->registerService(typeid(DVOUnified::RosterService).name(), roster);
    com::ComPtr<IClassFactory> classFactory;
    ASSERT_EQ(DllGetClassObject(CLSID_Parlune2OrvialMigrationPlugin, IClassFactory::kIid,
                                reinterpret_cast<void**>(classFactory.GetAddressOf())),
              S_OK);
    // ReleaseAndGetAddressOf lets go of the previous object before the new one is created, so the
    // fixture never holds two at once.
    ASSERT_EQ(classFactory->CreateInstance(nullptr, IParlunePlugin::kIid,
                                           reinterpret_cast<void**>(plugin.ReleaseAndGetAddressOf())),
              S_OK);
    ASSERT_EQ(plugin->initializePlugin(host.get(), locator.get()), S_OK);
  }
  // A recording opener: one argument per line.
  void writeOpener() {
    opened = folder / "opened.txt";
    fs::path script = folder / "xdg-open";
    // The quoted "$@" keeps each argument whole, so an address with & or a space in it still gives
    // exactly one line. The temporary stream closes at the end of the statement, so the script is
    // complete before anyone can run it.
    std::ofstream(script) << "#!/bin/sh\nprintf '%s\\n' \"$@\" >> '" << opened.string() << "'\n";
    // A newly written file isn't executable, and the opener has to be.
    fs::permissions(script, fs::perms::owner_all);
    platform::url_open::set_opener(script);
  }
  // The opener runs without being waited for: wait for its line.
  std::vector<std::string> openedLines(std::size_t expected) {
    const auto read = [this] {
      std::vector<std::string> lines;
      std::ifstream in(opened);
      for (std::string line; std::getline(in, line);) lines.push_back(line);
      return lines;
    };
    // The result of the wait isn't checked. If the lines don't come, the caller's comparison fails
    // and shows what did arrive.
    testkit::wait_until([&] { return read().size() >= expected; });
    return read();
  }
  // Writes a minimal desktop entry, which makes a product count as installed. The id is the file
  // name, so installing the same id again replaces the entry.
  void install(const std::string& id, const std::string& name) {
    std::ofstream(folder / "applications" / (id + ".desktop")) << "[Desktop Entry]\nType=Application\nName=" << name
                                                                << "\nExec=true\n";
  }
  // The cast holds because makePlugin creates this class and no other. The reference must not be
  // used after plugin is reset or replaced.
  Parlune2OrvialMigrationPlugin& object() { return *static_cast<Parlune2OrvialMigrationPlugin*>(plugin.Get()); }
  // The returned pointer holds a reference. Used as a temporary, as in the tests, it is gone at
  // the end of the statement and doesn't keep the object alive.
  com::ComPtr<IParluneHubEvents> hub() {
    com::ComPtr<IParluneHubEvents> events;
    EXPECT_EQ(plugin.As(&events), S_OK);
    return events;
  }
  com::ComPtr<IParluneShellMenuEvents> menu() {
    com::ComPtr<IParluneShellMenuEvents> events;
    EXPECT_EQ(plugin.As(&events), S_OK);
    return events;
  }
  // The address of hubMenu stands for the hub's menu.
  void loadHubMenu() {
    com::Bstr name("HubWindowMenu");
    menu()->onShellMenuLoaded(&hubMenu, name.Get(), nullptr);
  }
  // Sends the command straight to the object. It needs neither loadHubMenu nor the enabling key,
  // so most tests can open the wizard without any setup.
  void openFromMenu() { menu()->onShellMenuCommandExecuted(object().menuItem().commandId, 0, nullptr, 0); }
  QEL::HWND item(std::int32_t id) { return QEL::getDlgItem(object().wizard()->dialog(), id); }
  void click(std::int32_t id) { QEL::testing::click(item(id)); }
  // Finds the step from the content now on display: 0 welcome, 1 selection, 2 packing, 3 launch, 4
  // failure, 5 success. -1 means that no wizard is open, and -2 that the content is none of these
  // six.
  int step() {
    auto wizard = object().wizard();
    if (!wizard || !wizard->isWindow() || wizard->currentContent() == 0) return -1;
    auto t = QEL::testing::tree(wizard->currentContent());
    const int contents[] = {ids::kWelcomeContent, ids::kSelectionContent, ids::kProgressContent,
                            ids::kLaunchContent, ids::kFailureContent, ids::kSuccessContent};
    for (int s = 0; s < 6; ++s) {
      if (t->objectId == contents[s]) return s;
    }
    return -2;
  }
  std::vector<Pluginery::testing::PendingTimer> timers() { return Pluginery::testing::pending(); }
  // The callback only posts the state, so the wizard changes during the pumping that follows. It
  // needs a run that has already reached the service.
  void report(migration::MigrationState state) {
    ASSERT_TRUE(g_scripted->state);
    g_scripted->state(state);
    pumpAll();
  }
  // Menu, Next (with the target client installed), Move: the run has started.
  void startRun(int mask = 3) {
    // Bit 1 of the mask stands for contacts and bit 2 for preferences. Without an installed
    // client, Next would lead to the failure step instead of the selection.
    install("sarnet", "Sarnet Orvial 2");
    openFromMenu();
    click(ids::kPrimaryButton);
    ASSERT_EQ(step(), 1);
    // Both boxes start ticked, so a click takes the tick away. With mask 1 only the preferences
    // box is clicked, and contacts alone are migrated.
    if ((mask & 1) == 0) click(ids::kContactsBox);
    if ((mask & 2) == 0) click(ids::kPreferencesBox);
    click(ids::kPrimaryButton);
    ASSERT_EQ(step(), 2);
    // The service is started one second after Move, so test time has to pass before the callbacks
    // exist.
    Pluginery::testing::advance(1000);
    // Expects exactly one start, so a test that runs this twice with the same service must clear
    // starts in between.
    ASSERT_EQ(g_scripted->starts.size(), 1u);
  }

  fs::path folder;
  fs::path opened;
  int hubMenu = 0;
  std::unique_ptr<plugin_test::TestHost> host;
  std::unique_ptr<DVOUnified::ServiceFactory> factory;
  std::shared_ptr<DVOUnified::ConfigServiceImpl> config;
  std::shared_ptr<DVOUnified::MediaDeviceServiceImpl> devices;
  std::unique_ptr<plugin_test::TestLocator> locator;
  // Declared last and so destroyed first, before the locator, the services and the host that it
  // was given.
  com::ComPtr<IParlunePlugin> plugin;
};

// Letter case in the values doesn't matter. The enabling key governs both the menu entry and the
// offer, while a migration that has already succeeded takes away only the offer.
TEST_F(OfferTest, TheKeysDecideTheMenuEntryAndTheOffer) {
  struct Case {
    const wchar_t* enable;
    const wchar_t* succeeded;
    bool menu, offer;
  } cases[] = {{L"TRUE", nullptr, true, true},   {L"true", L"false", true, true}, {L"true", L"True", true, false},
               {L"false", nullptr, false, false}, {L"", nullptr, false, false},    {nullptr, nullptr, false, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << (c.enable ? "enable set" : "enable unset") << " / "
                                      << (c.succeeded ? "succeed set" : "succeed unset"));
    Pluginery::testing::useTestTime(true);
    host->menuCalls.clear();
    // A new config service for each case, so that a key meant to be unset isn't still there from
    // the case before.
    config = std::make_shared<DVOUnified::ConfigServiceImpl>();
    factory->registerService(typeid(DVOUnified::ConfigService).name(), config);
    if (c.enable) config->setValue("EnableParlune2OrvialMigration", c.enable);
    if (c.succeeded) config->setValue("ExportMigrationDataSucceed", c.succeeded);
    makePlugin();
    loadHubMenu();
    hub()->onHubLoaded(0, 0, 0x4242);
    EXPECT_EQ(object().hubWindow(), 0x4242u);
    ASSERT_EQ(host->menuCalls.size(), c.menu ? 1u : 0u);
    if (c.menu) {
      EXPECT_EQ(host->menuCalls[0].values, (std::vector<std::int32_t>{0, 1, 0, 0, 0}));
    }
    auto pending = timers();
    ASSERT_EQ(pending.size(), c.offer ? 1u : 0u);
    if (c.offer) {
      // The first offer and the daily reminder use different timers: here mode 1 without the flag,
      // for the reminder mode 0 with it.
      EXPECT_EQ(pending[0].mode, 1);
      EXPECT_FALSE(pending[0].flag);
      EXPECT_EQ(object().timerId(), pending[0].id);
    }
  }
}

TEST_F(OfferTest, TheOfferComesWholeMinutesAfterTheHubLoads) {
  config->setValue("EnableParlune2OrvialMigration", L"true");
  // The draw runs from 0 to 32767 and is spread over 5 to 180 minutes. The numbers agree with 5 +
  // draw * 176 / 32768 in whole minutes: 186 gives 32736 / 32768, so still 5, while 187 gives
  // 32912 / 32768, so 6.
  const std::pair<int, std::uint32_t> draws[] = {{0, 5}, {186, 5}, {187, 6}, {32767, 180}};
  for (const auto& [draw, minutes] : draws) {
    g_draw = draw;
    hub()->onHubLoaded(0, 0, 0);
    auto pending = timers();
    ASSERT_EQ(pending.size(), 1u) << "a new offer ends the old one";
    EXPECT_EQ(pending[0].delayMs, minutes * 60000u) << draw;
  }
  // The offer shows the wizard on the welcome step, with the reminder box.
  Pluginery::testing::advance(180u * 60000u - 1);
  EXPECT_EQ(step(), -1);
  // The last draw gave 180 minutes, and this is the final millisecond of them.
  Pluginery::testing::advance(1);
  EXPECT_EQ(step(), 0);
  EXPECT_EQ(object().originType(), migration::Launch);
  auto t = QEL::testing::tree(object().wizard()->dialog());
  EXPECT_TRUE(QEL::testing::findControl(*t, ids::kReminderBox)->visible);
}

// The offer's timer is still armed and still runs out. The key only keeps the wizard from being
// shown at that point.
TEST_F(OfferTest, AutoShowSuppressesOffersButNotTheMenu) {
  config->setValue("EnableParlune2OrvialMigration", L"true");
  config->setValue("AutoShowMigrationDialog", L"TRUE");
  hub()->onHubLoaded(0, 0, 0);
  std::int32_t id = object().timerId();
  // The longest possible delay, so the timer has run out whatever the draw was.
  Pluginery::testing::advance(180u * 60000u);
  EXPECT_EQ(step(), -1);
  EXPECT_EQ(object().timerId(), id) << "a suppressed display leaves the recorded id";
  openFromMenu();
  EXPECT_EQ(step(), 0);
  EXPECT_EQ(object().originType(), migration::Manual);
}

TEST_F(OfferTest, LaterAndCancelArmTheDailyReminderReplacingTheLast) {
  openFromMenu();
  click(ids::kSecondaryButton);  // Later
  // The wizard object outlives its window, so wizard() can still be asked after closing.
  EXPECT_FALSE(object().wizard()->isWindow());
  auto pending = timers();
  ASSERT_EQ(pending.size(), 1u);
  // 24 * 60 * 60 * 1000 milliseconds, one day.
  EXPECT_EQ(pending[0].delayMs, 86400000u);
  EXPECT_EQ(pending[0].mode, 0);
  EXPECT_TRUE(pending[0].flag);

  // With the client present, Next reaches the selection step, whose second button is Cancel.
  install("sarnet", "Sarnet");
  openFromMenu();
  EXPECT_TRUE(timers().empty()) << "showing the wizard ends the reminder";
  click(ids::kPrimaryButton);
  click(ids::kSecondaryButton);  // Cancel on the selection step
  ASSERT_EQ(timers().size(), 1u);
  Pluginery::testing::advance(86400000u);
  EXPECT_EQ(step(), 0);
  EXPECT_EQ(object().originType(), migration::Reminder);
  // The reminder fires once. Another is armed only when the user puts the wizard off again.
  EXPECT_TRUE(timers().empty());
}

TEST_F(OfferTest, TheMenuCommandWhileOpenEndsTheTimerAndKeepsTheStep) {
  install("sarnet", "Sarnet Orvial");
  openFromMenu();
  click(ids::kPrimaryButton);
  ASSERT_EQ(step(), 1);
  // The key is set only now, yet the next hub load arms an offer, even though the wizard is
  // already open.
  config->setValue("EnableParlune2OrvialMigration", L"true");
  hub()->onHubLoaded(0, 0, 0);
  ASSERT_EQ(timers().size(), 1u);
  openFromMenu();
  EXPECT_TRUE(timers().empty());
  EXPECT_EQ(step(), 1);
}

TEST_F(OfferTest, UnloadingTheHubEndsTheOfferAndClosesTheWizard) {
  config->setValue("EnableParlune2OrvialMigration", L"true");
  // The wizard is opened before the hub loads, because opening it afterwards would end the very
  // timer that the unload is meant to end.
  openFromMenu();
  hub()->onHubLoaded(0, 0, 0);
  ASSERT_EQ(timers().size(), 1u);
  hub()->onHubUnloaded(0);
  EXPECT_TRUE(timers().empty());
  EXPECT_FALSE(object().wizard()->isWindow());
  // A second unload finds neither timer nor window and must simply do nothing.
  hub()->onHubUnloaded(0);
}

// With the built-in names, "SARNET" is found but "sarnet orvial" isn't. Configured names are
// parted by semicolons, and there "orvial beta" finds "Orvial Beta" despite the different case.
TEST_F(OfferTest, TheTargetClientIsFoundByItsNames) {
  struct Case {
    const char* name;
    const wchar_t* detection;
    bool found;
  } cases[] = {{"Sarnet Orvial 2 (64-bit)", nullptr, true}, {"SARNET", nullptr, true},
               {"sarnet orvial", nullptr, false},         {"Orvial Beta", L"Other;orvial beta", true},
               {"Orvial Beta", L"", false},               {"", L";", false},
               {"Parlune", nullptr, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears out the product of the case before, so that only this one can be found.
    fs::remove_all(folder / "applications");
    fs::create_directories(folder / "applications");
    install("product", c.name);
    // A null leaves the configured names of an earlier case in force, so the order of the cases
    // matters.
    if (c.detection) config->setValue("SarnetMigrationDetectionStrings", c.detection);
    EXPECT_EQ(object().verifyIfCanMigrate(), c.found);
  }
  fs::remove_all(folder / "applications");
  EXPECT_FALSE(object().verifyIfCanMigrate()) << "nothing installed";
}

TEST_F(OfferTest, AMissingClientExplainsAndOffersOnlyWebDownloads) {
  openFromMenu();
  click(ids::kPrimaryButton);
  EXPECT_EQ(step(), 4) << "the wizard comes back on the failure step";
  ASSERT_EQ(host->boxCalls.size(), 1u);
  const plugin_test::BoxCall& info = host->boxCalls[0];
  EXPECT_EQ(info.applicationTitle, "Norvane Parlune");
  EXPECT_EQ(info.title, "Update Sarnet");
  // The first 31 characters end just before the apostrophe, which is a multi-byte character in
  // UTF-8.
  EXPECT_EQ(info.text.substr(0, 31), "To complete your migration, you");
  EXPECT_NE(info.text.find("administrator"), std::string::npos);
  EXPECT_EQ(info.kind, 0);
  EXPECT_EQ(info.firstNumber, 1);
  EXPECT_EQ(info.secondNumber, 0);
  EXPECT_EQ(info.flag, 0);
  EXPECT_TRUE(info.fourthNull);
  EXPECT_EQ(info.firstLabel, "");
  // Without a download address the box only informs: kind 0 with preset answer 1. With an address
  // it becomes kind 5, with an install button and preset answer 91.
  EXPECT_EQ(info.presetAnswer, 1);

  // An answer of 91 is the install button and 2 declines. With nullopt the host leaves the preset
  // answer as it is, which here means install. Only http and https addresses are opened, in any
  // letter case; a file, a bare path or a script must never reach the system's opener.
  struct Case {
    const wchar_t* address;
    std::optional<int> answer;
    bool opens;
  } cases[] = {{L"https://example.invalid/sarnet?a=1&b=2", std::nullopt, true},
               {L"HTTP://example.invalid/x", 91, true},
               {L"https://example.invalid/declined", 2, false},
               {L"file:///usr/bin/xterm", std::nullopt, false},
               {L"/usr/bin/xterm", std::nullopt, false},
               {L"javascript:alert(1)", std::nullopt, false}};
  std::vector<std::string> expected;
  for (const Case& c : cases) {
    config->setValue("SarnetOrvialDownloadURL", c.address);
    host->boxAnswer = c.answer;
    host->boxCalls.clear();
    // The result is false even when the download page opens, as the client still isn't installed.
    // The box appears for every address, so a refused one differs only in that nothing opens.
    EXPECT_FALSE(object().verifyIfCanMigrate());
    ASSERT_EQ(host->boxCalls.size(), 1u);
    EXPECT_EQ(host->boxCalls[0].kind, 5);
    EXPECT_EQ(host->boxCalls[0].presetAnswer, 91);
    EXPECT_EQ(host->boxCalls[0].firstLabel, "Install Sarnet");
    EXPECT_TRUE(host->boxCalls[0].otherLabelsNull);
    EXPECT_EQ(host->boxCalls[0].text,
              "To complete your migration, you\xE2\x80\x99ll need to install the latest version of Sarnet.");
    if (c.opens) expected.push_back(platform::text::wide_to_utf8(c.address).value());
  }
  // The whole lists are compared, so a line from an address that should have been refused fails
  // the test as well.
  EXPECT_EQ(sorted(openedLines(expected.size())), sorted(expected));

  // Without a message box the preset answer stands.
  host->offerMessageBox = false;
  config->setValue("SarnetOrvialDownloadURL", L"https://example.invalid/again");
  expected.push_back("https://example.invalid/again");
  EXPECT_FALSE(object().verifyIfCanMigrate());
  EXPECT_EQ(sorted(openedLines(expected.size())), sorted(expected));
}

TEST_F(OfferTest, TheSelectionDecidesTheTypeAndTheServiceWaitsASecond) {
  // The mask has the same bits as in startRun: 1 for contacts, 2 for preferences.
  const std::pair<int, migration::MigrationType> cases[] = {
      {3, migration::ContactsAndSettings}, {1, migration::Contacts}, {2, migration::Settings}};
  install("sarnet", "Sarnet");
  for (const auto& [mask, type] : cases) {
    SCOPED_TRACE(mask);
    g_scripted->starts.clear();
    openFromMenu();
    click(ids::kPrimaryButton);
    if ((mask & 1) == 0) click(ids::kContactsBox);
    if ((mask & 2) == 0) click(ids::kPreferencesBox);
    click(ids::kPrimaryButton);
    EXPECT_EQ(step(), 2) << "the packing step at once";
    Pluginery::testing::advance(999);
    EXPECT_TRUE(g_scripted->starts.empty());
    Pluginery::testing::advance(1);
    ASSERT_EQ(g_scripted->starts.size(), 1u);
    EXPECT_EQ(g_scripted->starts[0].type, type);
    EXPECT_EQ(g_scripted->starts[0].origin, migration::Manual);
    EXPECT_EQ(g_scripted->starts[0].channelId, object().channelId());
    // The menu command keeps the step of an open wizard, so without closing it the next round
    // wouldn't begin at the welcome step.
    object().wizard()->close();
  }
}

TEST_F(OfferTest, ClosingWithinTheFirstSecondStartsNothing) {
  install("sarnet", "Sarnet");
  openFromMenu();
  click(ids::kPrimaryButton);
  click(ids::kPrimaryButton);
  ASSERT_NE(object().startTimerId(), 0);
  // Closes the dialog by message, as a window's own close button does, rather than through the
  // wizard's close method.
  QEL::sendMessage(object().wizard()->dialog(), QEL::WM_CLOSE, 0, 0);
  // Closing on the packing step tells the service to stop even though it was never started, so
  // stopMigration has to cope with that.
  EXPECT_EQ(g_scripted->stops, 1);
  Pluginery::testing::advance(5000);
  EXPECT_TRUE(g_scripted->starts.empty());
  EXPECT_EQ(object().startTimerId(), 0);
}

// The four failures lead to the failure step and arm the daily reminder. A cancellation and an
// unknown state leave the packing step as it is. Only the verified success closes the wizard and
// records the migration as done, which later holds back the offer.
TEST_F(OfferTest, TheWizardFollowsTheReportedStates) {
  struct Case {
    migration::MigrationState state;
    int step;  // -1: closed
    bool reminder;
  } cases[] = {{migration::ParluneDataExportFail, 4, true}, {migration::OrvialVerifyDataFail, 4, true},
               {migration::OrvialAccountNotMatch, 4, true}, {migration::TimeOut, 4, true},
               {migration::UserCancelled, 2, false},        {static_cast<migration::MigrationState>(42), 2, false},
               {migration::OrvialVerifyDataSuccess, -1, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.state));
    g_scripted->starts.clear();
    // Written before each run, so that the check below sees only what this round recorded.
    config->setValue("ExportMigrationDataSucceed", L"");
    startRun();
    report(c.state);
    EXPECT_EQ(step(), c.step);
    auto pending = timers();
    ASSERT_EQ(pending.size(), c.reminder ? 1u : 0u);
    if (c.reminder) {
      EXPECT_EQ(pending[0].delayMs, 86400000u);
    }
    EXPECT_EQ(config->getEntry("ExportMigrationDataSucceed").value,
              c.state == migration::OrvialVerifyDataSuccess ? L"true" : L"");
    Pluginery::testing::useTestTime(true);
    // The successful round has already closed its window.
    if (object().wizard()->isWindow()) object().wizard()->close();
  }
}

// Answer 1 goes back to the selection and 2 closes the wizard. With no answer the preset one
// stands and has the same effect as 1.
TEST_F(OfferTest, NothingToMigrateAsksTheUser) {
  const std::pair<std::optional<int>, int> answers[] = {{1, 1}, {2, -1}, {std::nullopt, 1}};
  for (const auto& [answer, expected] : answers) {
    g_scripted->starts.clear();
    host->boxCalls.clear();
    host->boxAnswer = answer;
    startRun(1);
    report(migration::NoDataToMigrate);
    ASSERT_EQ(host->boxCalls.size(), 1u);
    EXPECT_EQ(host->boxCalls[0].title, "Empty contacts list");
    EXPECT_EQ(host->boxCalls[0].kind, 1);
    EXPECT_EQ(step(), expected);
    // The run began with preferences unticked, so finding both boxes ticked shows that the earlier
    // choice isn't carried over.
    if (expected == 1) {
      auto t = QEL::testing::tree(object().wizard()->currentContent());
      EXPECT_TRUE(QEL::testing::findControl(*t, ids::kContactsBox)->checked) << "both boxes again";
      EXPECT_TRUE(QEL::testing::findControl(*t, ids::kPreferencesBox)->checked);
    }
    if (object().wizard()->isWindow()) object().wizard()->close();
  }
}

// The account must stay a single value in the address. In "a&ipc_id=evil" the & becomes %26 and
// the = becomes %3D, so it can't add a second ipc_id. Bytes outside ASCII are encoded one by one,
// so the two bytes of the u with dots give %C3%BC. The @ and the dot stay as they are.
TEST_F(OfferTest, TheLaunchAddressCarriesTheAccountEncoded) {
  const std::pair<std::string, std::string> accounts[] = {
      {"user@example.com", "user@example.com"},
      {"a&ipc_id=evil", "a%26ipc_id%3Devil"},
      {"x=y#z w", "x%3Dy%23z%20w"},
      {"j\xC3\xBCrgen?@ex.com", "j%C3%BCrgen%3F@ex.com"},
      {"", ""}};
  std::vector<std::string> expected;
  for (const auto& [account, encoded] : accounts) {
    auto roster = std::make_shared<DVOUnified::RosterServiceImpl>();
    roster->setSelfContact(std::make_shared<DVOUnified::ContactImpl>(account));
    // A new service for each account, so that its starts and stops count from zero. It is in place
    // before the object is made.
    g_scripted = std::make_shared<ScriptedService>();
    makePlugin(roster);
    hub()->onHubLoaded(0, 0, 0x77);
    startRun();
    platform::window::Handle hubWindow = QEL::createFromObject(migration_plugin::resourceInstance(), 20063, 0);
    // The hub's handle changes during the run, from a mere number to a real window. The check
    // further down shows that the latest handle is the one used.
    hub()->onHubLoaded(0, 0, hubWindow);
    report(migration::ParluneDataExportSuccess);
    EXPECT_EQ(step(), 3);
    const std::string url =
        "sarnetorvial://parlunemigration?emailAddress=" + encoded + "&ipc_id=" + object().channelId();
    EXPECT_EQ(object().launchUrl(), url);
    // The channel id is eight characters long and ends the address.
    EXPECT_EQ(url.substr(url.size() - 8), object().channelId());
    expected.push_back(url);
    EXPECT_EQ(platform::window::show_state(hubWindow), platform::window::SW_MINIMIZE);
    // Cancel on the launch step stops the run; its state 6 changes nothing.
    click(ids::kSecondaryButton);
    EXPECT_EQ(g_scripted->stops, 1);
    report(migration::UserCancelled);
    EXPECT_EQ(step(), -1);
    // This window belongs to the test, and TearDown expects no live windows at the end.
    QEL::destroyWindow(hubWindow);
    host->menuCalls.clear();
  }
  // The openers run side by side: their lines may come in any order.
  auto lines = openedLines(expected.size());
  std::sort(lines.begin(), lines.end());
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(lines, expected);
}

TEST_F(OfferTest, PreferenceValuesFollowTheClientsServices) {
  // Every field has a different text, so a preference that reads the wrong one is noticed.
  auto device = [](const char* id) {
    return std::make_shared<DVOUnified::MediaDevice>(DVOUnified::MediaDevice{"name", id, "iface", "hw"});
  };
  devices->select(DVOUnified::MediaDeviceServiceImpl::kSpeaker, device("spk"));
  // This id is a special choice rather than a real device. It turns the PlayRingerOnAllDevices
  // preference to "True".
  devices->select(DVOUnified::MediaDeviceServiceImpl::kRinger, device("PlayRingerOnAllDevices"));
  devices->select(DVOUnified::MediaDeviceServiceImpl::kCamera, device("cam"));
  factory->registerService(typeid(DVOUnified::SystemService).name(),
                           std::make_shared<DVOUnified::SystemServiceImpl>(nullptr, true));
  factory->registerService(typeid(DVOUnified::InstantMessageConversationService).name(),
                           std::make_shared<DVOUnified::InstantMessageConversationServiceImpl>(2, false, true));
  config->setValue("RingtoneName", L"-silent");
  config->setValue("ChatAlertUserSetting", L"Chime");
  config->setValue("ShowCallAlerts", L"TRUE");
  config->setValue("StartCallWithVideo", L"true");
  makePlugin();
  using namespace migration;
  // No microphone was selected, and 99 is no known key; both must be answered without failing.
  // SuppressOneToOneCallNotifications is the reverse of ShowCallAlerts, so TRUE there gives
  // "False" here.
  const std::pair<PreferenceSettingKey, const char*> cases[] = {
      {SelectedSpeaker, "spk"},          {SelectedSpeaker_SelectionId, "spk"},
      {SelectedSpeaker_DeviceInterface, "iface"}, {SelectedSpeaker_HardwareId, "hw"},
      {SelectedMicrophone, ""},          {SelectedMicrophone_HardwareId, ""},
      {SelectedRinger, "PlayRingerOnAllDevices"}, {SelectedCamera_DeviceInterface, "iface"},
      {PlayRingerOnAllDevices, "True"},  {GroupMessageNotifications, "False"},
      {MentionNotifications, "True"},    {IncomingMessageAlertSound, "Chime"},
      {IncomingCallAlertSound, "-silent"}, {DesktopMessageSoundNotifications, "True"},
      {DesktopCallSoundNotifications, "False"}, {SendVideoAutomatically, "True"},
      {SuppressOneToOneCallNotifications, "False"}, {static_cast<PreferenceSettingKey>(99), ""}};
  for (const auto& [key, value] : cases) EXPECT_EQ(object().getPreferenceValue(key), value) << key;

  // In a virtual environment the device preferences are withheld, although the devices above are
  // still selected. The object is the same one as before, so the values are read from the config
  // at each call.
  config->setValue("IsVirtualisedEnv", L"true");
  config->setValue("RingtoneName", L"");
  config->setValue("ShowCallAlerts", L"");
  // Relies on the order of the enum: the device keys come first and PlayRingerOnAllDevices is the
  // last of them.
  for (int key = 0; key <= PlayRingerOnAllDevices; ++key) {
    EXPECT_EQ(object().getPreferenceValue(static_cast<PreferenceSettingKey>(key)), "") << key;
  }
  EXPECT_EQ(object().getPreferenceValue(MentionNotifications), "True");
  EXPECT_EQ(object().getPreferenceValue(IncomingCallAlertSound), "");
  EXPECT_EQ(object().getPreferenceValue(DesktopCallSoundNotifications), "False");
  EXPECT_EQ(object().getPreferenceValue(SuppressOneToOneCallNotifications), "True");

  factory->registerService(typeid(DVOUnified::SystemService).name(),
                           std::make_shared<DVOUnified::SystemServiceImpl>(nullptr, false));
  // With the legacy setting, the group and mention preferences have no value to give, while the
  // message sound is answered either way.
  for (bool legacy : {true, false}) {
    factory->registerService(typeid(DVOUnified::InstantMessageConversationService).name(),
                             std::make_shared<DVOUnified::InstantMessageConversationServiceImpl>(1, legacy, false));
    makePlugin();
    EXPECT_EQ(object().getPreferenceValue(GroupMessageNotifications), legacy ? "" : "False");
    EXPECT_EQ(object().getPreferenceValue(MentionNotifications), legacy ? "" : "True");
    EXPECT_EQ(object().getPreferenceValue(DesktopMessageSoundNotifications), "False");
  }
}

TEST_F(OfferTest, ReportsAfterTheLastReleaseAreDropped) {
  startRun();
  // Copies of the callbacks, which outlive the object as a real service's copies could. The local
  // name hides the fixture's report, so these calls only post and don't pump.
  auto report = g_scripted->state;
  auto preference = g_scripted->preference;
  plugin.Reset();
  report(migration::ParluneDataExportFail);
  pumpAll();
  // The preference callback answers at once rather than by a message, so it has to notice for
  // itself that the object is gone.
  EXPECT_EQ(preference(migration::IncomingCallAlertSound), "");
  // A report posted while the object lived is dropped once it is gone.
  makePlugin();
  g_scripted->starts.clear();
  startRun();
  // The second run handed over new callbacks; the earlier copy belongs to the object already
  // released.
  report = g_scripted->state;
  report(migration::TimeOut);
  // The report is still waiting in the queue at this point and is met only by the pumping below,
  // when there is no object to receive it.
  plugin.Reset();
  pumpAll();
  // A handled TimeOut would have armed the daily reminder, so an empty list shows that the report
  // was dropped.
  EXPECT_TRUE(timers().empty());
}

}  // namespace
