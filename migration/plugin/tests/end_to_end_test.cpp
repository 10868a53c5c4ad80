// The plug-in against the real migration service and the fake team-messaging
// client, which the recording opener starts with the launch address: menu,
// Next, "Move to Sarnet", export, launch, the peer's verdict and the wizard's
// reaction.
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "hostlibs/com/com_ptr.h"
#include "hostlibs/dvounified/client_services.h"
#include "hostlibs/dvounified/service_factory.h"
#include "hostlibs/parlune_utils/parlune_utils.h"
#include "hostlibs/pluginery/testing/pluginery_testing.h"
#include "hostlibs/qel/testing/qel_testing.h"
#include "migration/plugin/migration_plugin.h"
#include "migration/plugin/migration_progress_window.h"
#include "migration/plugin/plugin_module.h"
#include "migration/plugin/tests/test_host.h"
#include "migration/src/migration_service.h"
#include "platform/clock.h"
#include "platform/installed_products.h"
#include "platform/url_open.h"
#include "platform/window.h"
#include "testkit/wait/wait.h"

namespace {

namespace fs = std::filesystem;
namespace ids = migration_plugin::wizard_ids;
using namespace std::chrono_literals;

constexpr char kHandlerId[] = "5a1d7c0e-2f4b-4e8a-9c61-0b3d5e7f9a24";
constexpr char kKeyConstant[] = "plugin-end-to-end-key-32-bytes!!";
// 32 key characters plus the terminating null.
static_assert(sizeof(kKeyConstant) == 33);

// A file that cannot be opened gives an empty list, which lets tests poll for output another
// process has yet to write.
std::vector<std::string> readLines(const fs::path& path) {
  std::ifstream in(path);
  std::vector<std::string> out;
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// Gives each test its own temporary folder, a recorded host and a service factory loaded from a
// fixture file. Tests call opener() to choose how the peer answers, then start(), then drive the
// wizard with click() and read its position with step().
class EndToEndTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "plugin-e2e-XXXXXX").string();
    // mkdtemp replaces the X characters in place, so the pattern has to be a writable string, and
    // it then holds the real folder name.
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    root = pattern;
    fs::create_directories(root / "runtime");
    fs::create_directories(root / "applications");
    fs::create_directories(root / "plain");
    std::ofstream(root / "applications" / "sarnet.desktop") << "[Desktop Entry]\nName=Sarnet Orvial\n";
    // Only this folder is searched from here on, so the programs installed on the machine running
    // the test do not affect the result.
    platform::installed_products::set_folders({root / "applications"});
    {
      // The temporary stream is destroyed at the end of this statement, so the contents are
      // written out before the permissions are narrowed to the owner.
      std::ofstream(root / "channel.properties") << "handler_id=" << kHandlerId << "\nkey_constant=" << kKeyConstant
                                                 << "\n";
      fs::permissions(root / "channel.properties", fs::perms::owner_read | fs::perms::owner_write);
    }
    // The account contains '&' and '=' on purpose: pasted unencoded into the launch address it
    // would add a second ipc_id parameter. expectedUrl() holds the encoded form.
    std::ofstream(root / "fixture.json")
        << R"({"roster": {"self": {"account": "ann&ipc_id=evil@example.com", "displayName": "Ann"},
              "groups": [{"name": "Team", "contacts": [{"account": "bo@example.com", "displayName": "Bo"}]}]},
              "system": {"tmm": false, "version": [7, 2, 1, 30]}, "telemetry": true,
              "config": {"EnableParlune2OrvialMigration": "true"}})";
    ::setenv("PARLUNE_RUNTIME_DIR", (root / "runtime").c_str(), 1);
    ::setenv("PARLUNE_MIGRATION_CHANNEL_FILE", (root / "channel.properties").c_str(), 1);
    ::setenv("PARLUNE_DVOUNIFIED_FIXTURE", (root / "fixture.json").c_str(), 1);

    QEL::testing::reset();
    // With test time on, the tests move the timers themselves through advance() and can inspect
    // what is still pending.
    Pluginery::testing::useTestTime(true);
    migration_plugin::setMigrationServiceSource(&migration::getMigrationService);
    host = std::make_unique<plugin_test::TestHost>(std::make_shared<std::vector<std::string>>());
    factory = std::make_unique<DVOUnified::ServiceFactory>();
    ASSERT_TRUE(factory->loadFixtureFile((root / "fixture.json").string()));
    locator = std::make_unique<plugin_test::TestLocator>(std::make_shared<std::vector<std::string>>(), factory.get());
  }
  void TearDown() override {
    // The plug-in goes first, while the host, the locator and the factory it was given as raw
    // pointers still exist.
    plugin.Reset();
    parluneutils::detachUiThread();
    Pluginery::testing::useTestTime(false);
    platform::url_open::set_opener({});
    platform::installed_products::set_folders({});
    // These module-wide pointers outlive the fixture, so they are cleared before the objects they
    // refer to are destroyed.
    migration_plugin::setModuleHost(nullptr);
    migration_plugin::setModuleServiceFactory(nullptr);
    migration_plugin::setMigrationServiceSource(nullptr);
    // The error_code overload keeps a failed cleanup from throwing out of TearDown.
    std::error_code ec;
    fs::remove_all(root, ec);
  }

  // The opener records its arguments and becomes the fake client.
  void opener(const std::string& script, const std::string& name) {
    // The generated shell script writes its arguments one per line and then uses exec, so the same
    // process carries on as the peer with the address as its --url. Paths are quoted because case
    // names such as "data refused" contain a blank.
    const fs::path path = root / ("xdg-open-" + name);
    std::ofstream(path) << "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" << (root / (name + ".argv")).string()
                        << "'\nexec '" << FAKE_ORVIAL_PROGRAM << "' --settings '"
                        << (root / "channel.properties").string() << "' --report '"
                        << (root / (name + ".report")).string() << "' --plain-out '" << (root / "plain").string()
                        << "' --script '" << script << "' --url \"$1\"\n";
    fs::permissions(path, fs::perms::owner_all);
    platform::url_open::set_opener(path);
  }
  // Follows the client's order: class factory, plug-in object, initializePlugin, hub menu, hub,
  // and then the plug-in's own menu command, which opens the wizard.
  void start() {
    com::ComPtr<IClassFactory> classFactory;
    ASSERT_EQ(DllGetClassObject(CLSID_Parlune2OrvialMigrationPlugin, IClassFactory::kIid,
                                reinterpret_cast<void**>(classFactory.GetAddressOf())),
              S_OK);
    ASSERT_EQ(classFactory->CreateInstance(nullptr, IParlunePlugin::kIid,
                                           reinterpret_cast<void**>(plugin.ReleaseAndGetAddressOf())),
              S_OK);
    ASSERT_EQ(plugin->initializePlugin(host.get(), locator.get()), S_OK);
    com::ComPtr<IParluneShellMenuEvents> menu;
    com::ComPtr<IParluneHubEvents> hub;
    ASSERT_EQ(plugin.As(&menu), S_OK);
    ASSERT_EQ(plugin.As(&hub), S_OK);
    com::Bstr name("HubWindowMenu");
    menu->onShellMenuLoaded(&hubMenu, name.Get(), nullptr);
    hub->onHubLoaded(0, 0, 0);
    menu->onShellMenuCommandExecuted(object().menuItem().commandId, 0, nullptr, 0);
  }
  migration_plugin::Parlune2OrvialMigrationPlugin& object() {
    // The downcast holds because the module's class factory creates exactly this class.
    return *static_cast<migration_plugin::Parlune2OrvialMigrationPlugin*>(plugin.Get());
  }
  void click(std::int32_t id) { QEL::testing::click(QEL::getDlgItem(object().wizard()->dialog(), id)); }
  // Returns the step in the numbering of setProgressState, 0 welcome to 5 success, found by
  // comparing the content window's object id. -1 means there is no wizard, window or content, and
  // -2 a content that is not in the list.
  int step() {
    auto wizard = object().wizard();
    if (!wizard || !wizard->isWindow() || wizard->currentContent() == 0) return -1;
    const int contents[] = {ids::kWelcomeContent, ids::kSelectionContent, ids::kProgressContent,
                            ids::kLaunchContent, ids::kFailureContent, ids::kSuccessContent};
    auto t = QEL::testing::tree(wizard->currentContent());
    for (int s = 0; s < 6; ++s) {
      if (t->objectId == contents[s]) return s;
    }
    return -2;
  }
  // A condition for testkit::wait_until that first runs the UI thread's
  // queue (the run's states reach the wizard through it).
  static std::function<bool()> pumped(std::function<bool()> done) {
    return [done = std::move(done)] {
      platform::window::pump(0);
      return done();
    };
  }
  std::string expectedUrl() {
    // In the account '&' becomes %26 and '=' becomes %3D while '@' stays as it is; the channel id
    // is read from the plug-in under test.
    return "sarnetorvial://parlunemigration?emailAddress=ann%26ipc_id%3Devil@example.com&ipc_id=" +
           object().channelId();
  }

  fs::path root;
  // Only its address matters: it stands in for the menu handle passed to onShellMenuLoaded.
  int hubMenu = 0;
  std::unique_ptr<plugin_test::TestHost> host;
  std::unique_ptr<DVOUnified::ServiceFactory> factory;
  std::unique_ptr<plugin_test::TestLocator> locator;
  // Declared last and therefore destroyed first, ahead of the objects it was initialized with.
  com::ComPtr<IParlunePlugin> plugin;
};

std::wstring config(DVOUnified::ServiceFactory& factory, const char* key) {
  auto service = std::dynamic_pointer_cast<DVOUnified::ConfigService>(
      factory.getService(typeid(DVOUnified::ConfigService).name()));
  return service ? service->getEntry(key).value : std::wstring();
}

TEST_F(EndToEndTest, ARunFromTheWizardReachesThePeerAndFollowsItsVerdict) {
  struct Case {
    const char* name;
    const char* script;
    bool verified;
  } cases[] = {{"verified", "wait:4,verify", true},
               {"data refused", "wait:4,state:2", false},
               {"other account", "wait:4,state:1", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Pluginery::testing::useTestTime(true);
    // The verified case leaves "true" here, and the refused cases after it expect an empty value,
    // so each case starts by clearing it.
    std::dynamic_pointer_cast<DVOUnified::ConfigService>(factory->getService(typeid(DVOUnified::ConfigService).name()))
        ->setValue("ExportMigrationDataSucceed", L"");
    opener(c.script, c.name);
    start();
    click(ids::kPrimaryButton);  // Next
    ASSERT_EQ(step(), 1);
    click(ids::kPrimaryButton);  // Move to Sarnet
    ASSERT_EQ(step(), 2);
    Pluginery::testing::advance(1000);
    ASSERT_TRUE(testkit::wait_until(pumped([&] { return step() != 2; })));
    EXPECT_EQ(step(), 3) << "launching";
    if (c.verified) {
      // The setting is written in reaction to the peer's verdict, so waiting for it also waits
      // until the wizard has had its chance to close.
      ASSERT_TRUE(
          testkit::wait_until(pumped([&] { return config(*factory, "ExportMigrationDataSucceed") == L"true"; })));
      EXPECT_EQ(step(), -1) << "closed";
      EXPECT_TRUE(Pluginery::testing::pending().empty());
    } else {
      ASSERT_TRUE(testkit::wait_until(pumped([&] { return step() == 4; })));
      auto pending = Pluginery::testing::pending();
      ASSERT_EQ(pending.size(), 1u);
      // One day in milliseconds: 24 * 60 * 60 * 1000. A refused run leaves this single reminder
      // timer, a verified one leaves none.
      EXPECT_EQ(pending[0].delayMs, 86400000u);
      EXPECT_EQ(config(*factory, "ExportMigrationDataSucceed"), L"");
    }
    // The recorder writes one line per argument, so a single matching line shows that the address
    // arrived whole, as the only argument.
    EXPECT_EQ(readLines(root / (std::string(c.name) + ".argv")), std::vector<std::string>{expectedUrl()});
    const auto report = readLines(root / (std::string(c.name) + ".report"));
    ASSERT_GE(report.size(), 4u) << "the peer received the run";
    EXPECT_EQ(report[0], "ready");
    if (c.verified) {
      EXPECT_EQ(report.back(), "verify 0");
    }
    // The next run waits until this one's service run has ended.
    ASSERT_TRUE(testkit::wait_until(pumped([&] {
      // The use count serves as the end signal: above two, the run is taken to be still holding
      // the service.
      return object().migrationService() && object().migrationService().use_count() <= 2;
    })));
    plugin.Reset();
  }
}

TEST_F(EndToEndTest, CancelWhileLaunchingStopsTheRunAndNothingElse) {
  opener("wait:4", "cancel");
  start();
  click(ids::kPrimaryButton);
  click(ids::kPrimaryButton);
  Pluginery::testing::advance(1000);
  ASSERT_TRUE(testkit::wait_until(pumped([&] { return step() == 3; })));
  // Emptied before the cancel, so a "MigrationState: 6" found below can only have been logged
  // after it.
  host->logs.clear();
  click(ids::kSecondaryButton);
  // Checked without pumping the queue: the click itself closes the wizard, without waiting for the
  // service to report.
  EXPECT_EQ(step(), -1);
  ASSERT_TRUE(testkit::wait_until(pumped([&] {
    for (const auto& log : host->logs) {
      if (log.message == L"MigrationState: 6") return true;
    }
    return false;
  })));
  EXPECT_TRUE(Pluginery::testing::pending().empty()) << "no reminder";
  EXPECT_EQ(config(*factory, "ExportMigrationDataSucceed"), L"");
  // Asked again now that the late state has been delivered, to show that it did not bring the
  // wizard back.
  EXPECT_EQ(step(), -1);
  // The opener was started with the launch address (the peer it becomes finds
  // the channel closed and ends).
  ASSERT_TRUE(testkit::wait_until(pumped([&] { return !readLines(root / "cancel.argv").empty(); })));
  EXPECT_EQ(readLines(root / "cancel.argv"), std::vector<std::string>{expectedUrl()});
  // The cancelled run's worker ends on its own; the program does not exit
  // before it has (its thread is joined by the next run or the service).
  ASSERT_TRUE(testkit::wait_until(pumped([&] {
    return object().migrationService() && object().migrationService().use_count() <= 2;
  })));
}

}  // namespace
