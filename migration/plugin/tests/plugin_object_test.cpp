// The plug-in object: its interfaces, start-up, teardown, logging and the
// hub-menu entry.
#include <algorithm>
#include <set>

#include <gtest/gtest.h>

#include "hostlibs/com/com_ptr.h"
#include "hostlibs/dvounified/roster_service.h"
#include "hostlibs/dvounified/system_service.h"
#include "hostlibs/qel/testing/qel_testing.h"
#include "migration/plugin/migration_plugin.h"
#include "migration/plugin/plugin_module.h"
#include "migration/plugin/tests/test_host.h"
#include "migration/src/migration_service.h"
#include "platform/text.h"

namespace {

using migration_plugin::Parlune2OrvialMigrationPlugin;
using plugin_test::Events;

// Accepts a start without ever calling the preference or state callback, so no migration progress
// reaches the plug-in in these tests.
class FakeMigrationService final : public migration::IMigrationService {
 public:
  bool startMigration(migration::MigrationOriginType, migration::MigrationType, const std::string&,
                      migration::PreferenceRetrieveFunc, migration::StateCallback) override {
    return true;
  }
  void stopMigration() override { ++stops; }
  int stops = 0;
};

// The service source is a plain function without arguments, so it can reach the fixture's state
// only through these globals. SetUp fills them and TearDown empties them.
Events g_events;
std::shared_ptr<FakeMigrationService> g_service;

// Records the request in the shared event list, which lets the start-up test place it among the
// calls to host, factory and config. It then hands out the one service of the current test.
std::shared_ptr<migration::IMigrationService> fakeSource() {
  if (g_events) g_events->push_back("migrationService");
  return g_service;
}

// Builds the surroundings of the plug-in and creates the object through the module's class
// factory, as a host would. The object is not yet initialized after SetUp: each test calls start()
// when its own settings are in place, because theme and host options must be set beforehand.
class PluginObjectTest : public ::testing::Test {
 protected:
  void SetUp() override {
    QEL::testing::reset();
    events = std::make_shared<std::vector<std::string>>();
    g_events = events;
    g_service = std::make_shared<FakeMigrationService>();
    migration_plugin::setMigrationServiceSource(&fakeSource);
    host = std::make_unique<plugin_test::TestHost>(events);
    factory = std::make_unique<plugin_test::RecordingFactory>(events);
    config = std::make_shared<plugin_test::RecordingConfig>(events);
    // Services are stored under the type name that typeid gives, the same string the lookup
    // compares. No roster service is registered here, yet start-up still finds one, supplied by
    // the factory itself.
    factory->registerService(typeid(DVOUnified::ConfigService).name(), config);
    factory->registerService(typeid(DVOUnified::MediaDeviceService).name(),
                             std::make_shared<DVOUnified::MediaDeviceServiceImpl>());
    factory->registerService(typeid(DVOUnified::SystemService).name(),
                             std::make_shared<DVOUnified::SystemServiceImpl>(nullptr, false));
    factory->registerService(typeid(DVOUnified::InstantMessageConversationService).name(),
                             std::make_shared<DVOUnified::InstantMessageConversationServiceImpl>(1, false, true));
    // The locator gets a bare pointer to the factory, so the factory has to outlive it. The order
    // of the members below ensures this.
    locator = std::make_unique<plugin_test::TestLocator>(events, factory.get());
    ASSERT_EQ(DllGetClassObject(CLSID_Parlune2OrvialMigrationPlugin, IClassFactory::kIid,
                                reinterpret_cast<void**>(classFactory.GetAddressOf())),
              S_OK);
    ASSERT_EQ(classFactory->CreateInstance(nullptr, IParlunePlugin::kIid,
                                           reinterpret_cast<void**>(plugin.GetAddressOf())),
              S_OK);
  }
  void TearDown() override {
    // The plug-in and its factory must both be gone before the unload check. A reference leaked
    // anywhere in a test therefore shows up here as S_FALSE.
    plugin.Reset();
    classFactory.Reset();
    EXPECT_EQ(DllCanUnloadNow(), S_OK);
    // Initialization leaves pointers to this fixture's host and factory in the module. They are
    // cleared while both objects still exist, so that the next test does not start with pointers
    // to destroyed ones.
    migration_plugin::setModuleHost(nullptr);
    migration_plugin::setModuleServiceFactory(nullptr);
    migration_plugin::setMigrationServiceSource(nullptr);
    g_events.reset();
    g_service.reset();
  }

  // The downcast holds because the object comes from the class factory linked into this test, and
  // that factory creates this class. It gives access to the getters that the interfaces do not
  // offer.
  Parlune2OrvialMigrationPlugin& object() { return *static_cast<Parlune2OrvialMigrationPlugin*>(plugin.Get()); }
  // A failed ASSERT in here ends only this helper. The failure is recorded, but the calling test
  // goes on with an object that did not start.
  void start() {
    ASSERT_EQ(plugin->initializePlugin(host.get(), locator.get()), S_OK);
  }
  // The result owns a reference of its own. When it is used as a temporary, that reference ends
  // with the statement, so TearDown still finds the module free.
  com::ComPtr<IParluneShellMenuEvents> menuEvents() {
    com::ComPtr<IParluneShellMenuEvents> events;
    EXPECT_EQ(plugin.As(&events), S_OK);
    return events;
  }

  // Members are destroyed in reverse order: the plug-in and class factory first, then the locator,
  // and the service factory and host after it. Whatever is used through a bare pointer thus
  // outlives its user.
  Events events;
  std::unique_ptr<plugin_test::TestHost> host;
  std::unique_ptr<plugin_test::RecordingFactory> factory;
  std::shared_ptr<plugin_test::RecordingConfig> config;
  std::unique_ptr<plugin_test::TestLocator> locator;
  com::ComPtr<IClassFactory> classFactory;
  com::ComPtr<IParlunePlugin> plugin;
};

// Checks the COM identity rules: it must not matter through which interface a client asks for
// another one.
TEST_F(PluginObjectTest, EveryInterfaceAnswersWithTheSamePointers) {
  com::ComPtr<IParluneShellMenuEvents> menu;
  com::ComPtr<IParluneHubEvents> hub;
  com::ComPtr<IUnknown> unknown;
  ASSERT_EQ(plugin.As(&menu), S_OK);
  ASSERT_EQ(plugin.As(&hub), S_OK);
  ASSERT_EQ(plugin.As(&unknown), S_OK);
  EXPECT_EQ(static_cast<void*>(unknown.Get()), static_cast<void*>(plugin.Get()));

  // Through each interface, every id gives the pointer the primary one gives.
  IUnknown* through[] = {plugin.Get(), menu.Get(), hub.Get()};
  // Three starting interfaces times four ids give twelve comparisons, each against the answer of
  // the primary interface.
  for (IUnknown* start : through) {
    for (const IID* id : {&IUnknown::kIid, &IParlunePlugin::kIid, &IParluneShellMenuEvents::kIid,
                          &IParluneHubEvents::kIid}) {
      void* out = nullptr;
      ASSERT_EQ(start->QueryInterface(*id, &out), S_OK);
      void* expected = nullptr;
      ASSERT_EQ(plugin->QueryInterface(*id, &expected), S_OK);
      EXPECT_EQ(out, expected);
      // Each successful query added a reference. Without these two releases the count checked at
      // the end would be too high and the object would never be freed.
      static_cast<IUnknown*>(out)->Release();
      static_cast<IUnknown*>(expected)->Release();
    }
    void* out = reinterpret_cast<void*>(0x1);
    EXPECT_EQ(start->QueryInterface(IClassFactory::kIid, &out), E_NOINTERFACE);
    EXPECT_EQ(out, nullptr);
  }
  // AddRef's return value is used to read the count: four pointers are held, so one more makes 5
  // and giving it back makes 4. A higher number would mean that a query above left a reference
  // behind.
  EXPECT_EQ(plugin->AddRef(), 5u) << "plug-in, menu, hub, unknown and this one";
  EXPECT_EQ(plugin->Release(), 4u);
}

TEST_F(PluginObjectTest, StartUpRunsInItsOrder) {
  // Set before start(), so that start-up loads a skin on top of the resource XML. With the default
  // theme there would be one load instead of two.
  QEL::testing::setTheme(QEL::kThemeDark);
  start();
  // Locator, factory, host, config and service source all write to one list, so this compares the
  // order across them and not just within each. A step added, dropped or moved in start-up changes
  // the list.
  const std::vector<std::string> expected = {
      "locator:ParluneServiceFactory", "factory:config",        "factory:roster",
      "factory:mediaDevice",           "factory:system",        "factory:conversation",
      "host:resourceSelector",         "host:newCommandId",     "subscribe:ThemeSchema",
      "subscribe:EnableParlune2OrvialMigration", "migrationService"};
  EXPECT_EQ(*events, expected);
  auto loads = QEL::testing::loads();
  ASSERT_EQ(loads.size(), 2u);
  EXPECT_EQ(loads[0].name, "QELRES.XML");
  // 77 is what TestHost::resourceSelector returns, so the host's answer has reached the load
  // unchanged.
  EXPECT_EQ(loads[0].selector, 77);
  EXPECT_EQ(loads[0].instance, migration_plugin::resourceInstance());
  EXPECT_TRUE(loads[0].found);
  EXPECT_EQ(loads[1].name, "");
  EXPECT_EQ(loads[1].skin, "SKIN_DARK");
  EXPECT_TRUE(loads[1].found);

  // Start-up also publishes the host and the service factory for the whole module, not only for
  // this object.
  EXPECT_EQ(migration_plugin::moduleHost(), host.get());
  EXPECT_EQ(migration_plugin::moduleServiceFactory(), factory.get());
  EXPECT_EQ(object().configService(), config);
  EXPECT_TRUE(object().rosterService());
  EXPECT_TRUE(object().mediaDeviceService());
  EXPECT_TRUE(object().systemService());
  EXPECT_TRUE(object().conversationService());
  EXPECT_EQ(object().migrationService(), g_service);
  EXPECT_EQ(com::BstrToUtf8(object().menuItem().displayText), "Move data to Sarnet");
  // The id is the one the host handed out through newCommandId. The menu calls checked further
  // down carry the same number.
  EXPECT_EQ(object().menuItem().commandId, 4711);
  EXPECT_EQ(com::BstrToUtf8(object().menuItem().commandName), "Migrate2OrvialCommand");
}

TEST_F(PluginObjectTest, DefaultThemeLoadsNoSkinUntilTheThemeChanges) {
  start();
  // The single load is the resource XML. With the default theme, start-up adds no skin.
  ASSERT_EQ(QEL::testing::loads().size(), 1u);
  // The theme is switched before the key, so it is already in place when the change of ThemeSchema
  // notifies the plug-in. The load is visible right after setValue returns.
  QEL::testing::setTheme(QEL::kThemeDistinct);
  config->setValue("ThemeSchema", L"distinct");
  auto loads = QEL::testing::loads();
  ASSERT_EQ(loads.size(), 2u);
  EXPECT_EQ(loads[1].skin, "SKIN_DISTINCT");
}

// Start-up must succeed with whatever is missing. In the first case the factory knows only the
// config service; in the other two no factory is reached, so config and roster stay empty as well.
// Menu text, channel id and migration service are there in all three.
TEST_F(PluginObjectTest, MissingServicesLeaveTheirPointersEmpty) {
  struct Case {
    const char* name;
    bool withLocator;
    bool withFactory;
  } cases[] = {{"no system service", true, true}, {"locator without the factory", true, false},
               {"no locator", false, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto sparse = std::make_unique<plugin_test::RecordingFactory>(events);
    sparse->registerService(typeid(DVOUnified::ConfigService).name(), config);
    // Factory and locator are declared before the plug-in object of this round, so they are
    // destroyed after it.
    plugin_test::TestLocator sparseLocator(events, c.withFactory ? sparse.get() : nullptr);
    com::ComPtr<IParlunePlugin> other;
    ASSERT_EQ(classFactory->CreateInstance(nullptr, IParlunePlugin::kIid, reinterpret_cast<void**>(other.GetAddressOf())),
              S_OK);
    EXPECT_EQ(other->initializePlugin(host.get(), c.withLocator ? &sparseLocator : nullptr), S_OK);
    auto& started = *static_cast<Parlune2OrvialMigrationPlugin*>(other.Get());
    EXPECT_EQ(static_cast<bool>(started.configService()), c.withFactory);
    EXPECT_EQ(static_cast<bool>(started.rosterService()), c.withFactory) << "the factory's own empty roster";
    EXPECT_FALSE(started.systemService());
    EXPECT_FALSE(started.mediaDeviceService());
    EXPECT_FALSE(started.conversationService());
    EXPECT_EQ(started.migrationService(), g_service);
    EXPECT_EQ(com::BstrToUtf8(started.menuItem().displayText), "Move data to Sarnet");
    EXPECT_EQ(started.channelId().size(), 8u);
    // The first round subscribes to the fixture's own config, which lives on after the loop, so
    // the object is shut down before it is released.
    EXPECT_EQ(other->uninitializePlugin(0), S_OK);
  }
}

TEST_F(PluginObjectTest, TeardownDisconnectsOnlyConnectedSubscriptions) {
  start();
  // The recorder keeps subscriptions in the order they were made: index 0 is ThemeSchema and index
  // 1 the enable key.
  ASSERT_EQ(config->subscriptions.size(), 2u);
  config->subscriptions[0]->disconnect();  // ThemeSchema, ended elsewhere
  // The disconnect just made by hand was recorded too. It is cleared so that the list holds only
  // what teardown does.
  events->clear();
  // Teardown has to ask isConnected first: the recorder notes every disconnect call, even one on a
  // subscription that has already ended. One entry therefore means that ThemeSchema was skipped.
  EXPECT_EQ(plugin->uninitializePlugin(0), S_OK);
  EXPECT_EQ(*events, (std::vector<std::string>{"disconnect:EnableParlune2OrvialMigration"}));
  // Nothing else ends: the object still answers the host.
  EXPECT_EQ(object().migrationService(), g_service);
  // A second teardown is allowed and finds nothing connected, so the list keeps its single entry.
  EXPECT_EQ(plugin->uninitializePlugin(0), S_OK);
  EXPECT_EQ(events->size(), 1u);
  config->setValue("ThemeSchema", L"dark");
  EXPECT_EQ(QEL::testing::loads().size(), 1u) << "no skin after teardown";
}

// Here the object is released without uninitializePlugin, while the config lives on and still
// announces changes. The handlers must not touch the destroyed object, and neither a skin nor a
// menu call may follow.
TEST_F(PluginObjectTest, NotificationsAfterTheLastReleaseReachNothing) {
  start();
  plugin.Reset();
  config->setValue("ThemeSchema", L"dark");
  config->setValue("EnableParlune2OrvialMigration", L"true");
  EXPECT_EQ(QEL::testing::loads().size(), 1u);
  EXPECT_TRUE(host->menuCalls.empty());
}

TEST_F(PluginObjectTest, ChannelIdsAreEightCharactersOfTheAlphabetAndDifferPerObject) {
  const std::string alphabet = "0123456789abcdefABCDEF";
  std::set<std::string> ids;
  std::set<char> seen;
  // 200 ids of 8 characters make 1600 draws from 22 characters. If the draws are even, each
  // character is expected about 73 times, so one that never appears points to a faulty range. With
  // 22 to the power of 8 possible ids, a repeat among 200 is very unlikely.
  for (int i = 0; i < 200; ++i) {
    std::string id = migration_plugin::makeChannelId();
    ASSERT_EQ(id.size(), 8u);
    for (char c : id) {
      ASSERT_NE(alphabet.find(c), std::string::npos) << id;
      seen.insert(c);
    }
    ids.insert(id);
  }
  EXPECT_EQ(ids.size(), 200u);
  EXPECT_EQ(seen.size(), alphabet.size()) << "every character is drawn";

  start();
  com::ComPtr<IParlunePlugin> other;
  ASSERT_EQ(classFactory->CreateInstance(nullptr, IParlunePlugin::kIid, reinterpret_cast<void**>(other.GetAddressOf())),
            S_OK);
  other->initializePlugin(host.get(), locator.get());
  EXPECT_NE(static_cast<Parlune2OrvialMigrationPlugin*>(other.Get())->channelId(), object().channelId());
}

TEST_F(PluginObjectTest, LogsOnlyWhenTheHostWantsTheLevel) {
  start();
  // TestHost enables a level when it is not above enabledLevel. With -1 the plug-in's level 5 is
  // off; with 5 it is just on.
  host->enabledLevel = -1;
  config->setValue("EnableParlune2OrvialMigration", L"true");
  com::Bstr hubMenu("HubWindowMenu");
  // Only the address of this variable matters. It stands for the host's menu, which the plug-in
  // passes back without looking inside.
  int menu = 0;
  menuEvents()->onShellMenuLoaded(&menu, hubMenu.Get(), nullptr);
  EXPECT_TRUE(host->logs.empty());
  EXPECT_EQ(host->menuCalls.size(), 1u) << "the work is done all the same";

  host->enabledLevel = 5;
  menuEvents()->onShellMenuLoaded(&menu, hubMenu.Get(), nullptr);
  // The second load of the menu writes both lines: first the value of the key, then the note that
  // the entry is added.
  ASSERT_EQ(host->logs.size(), 2u);
  const plugin_test::LogCall& first = host->logs[0];
  EXPECT_EQ(first.level, 5);
  EXPECT_EQ(first.message, L"EnableParlune2OrvialMigration : true");
  // The name has neither return type nor parameters, the form that qualifiedName produces.
  EXPECT_EQ(first.function, "migration_plugin::Parlune2OrvialMigrationPlugin::onShellMenuLoaded");
  EXPECT_NE(first.file.find("migration_plugin.cpp"), std::string::npos);
  EXPECT_GT(first.line, 0);
  EXPECT_FALSE(first.module.empty());
  EXPECT_LE(first.module.size(), 260u);
  EXPECT_EQ(host->logs[1].message, L"add migration to orvial menu.");
}

// The third case is the hard one: there are spaces inside the angle brackets of both the return
// type and the class. Cutting at the first space would leave "int> ns::C<A, B>::g", and cutting at
// the last one before the parenthesis "B>::g". A name with nothing to cut, such as "main", comes
// back whole.
TEST(PluginQualifiedName, CutsReturnTypeAndParameters) {
  const std::pair<const char*, const char*> cases[] = {
      {"virtual HRESULT ns::Plugin::onShellMenuLoaded(void*, BSTR, void*)", "ns::Plugin::onShellMenuLoaded"},
      {"void ns::f()", "ns::f"},
      {"std::map<int, int> ns::C<A, B>::g(int) const", "ns::C<A, B>::g"},
      {"main", "main"}};
  for (const auto& [pretty, expected] : cases) EXPECT_EQ(migration_plugin::qualifiedName(pretty), expected);
}

// The entry depends on two things that may arrive in either order: the hub menu and the enable
// key. The test goes through both orders, then switches the key off and on, and finally unloads
// the menu.
TEST_F(PluginObjectTest, TheHubMenuEntryFollowsTheMenuAndTheEnableKey) {
  start();
  com::Bstr hubMenu("HubWindowMenu");
  com::Bstr otherMenu("ContactMenu");
  com::Bstr lowerCase("hubwindowmenu");
  int menu = 0, other = 0;
  // This local pointer hides the fixture's event list of the same name for the rest of the test.
  auto events = menuEvents();

  config->setValue("EnableParlune2OrvialMigration", L"TRUE");
  EXPECT_TRUE(host->menuCalls.empty()) << "no hub menu stored yet";
  events->onShellMenuLoaded(&other, otherMenu.Get(), nullptr);
  // The menu name is compared with regard to case, unlike the value of the key, where "TRUE" and
  // "tRuE" both count as on.
  events->onShellMenuLoaded(&other, lowerCase.Get(), nullptr);
  EXPECT_EQ(object().hubMenu(), nullptr);
  EXPECT_TRUE(host->menuCalls.empty());

  // The key has been on since before the menu came, so loading the menu adds the entry at once,
  // without another change of the key.
  events->onShellMenuLoaded(&menu, hubMenu.Get(), nullptr);
  ASSERT_EQ(host->menuCalls.size(), 1u);
  const plugin_test::MenuCall& add = host->menuCalls[0];
  EXPECT_TRUE(add.add);
  EXPECT_EQ(add.menu, &menu);
  EXPECT_EQ(add.menuName, "HubWindowMenu");
  EXPECT_EQ(add.commandId, 4711);
  EXPECT_EQ(add.commandName, "Migrate2OrvialCommand");
  EXPECT_EQ(add.displayText, "Move data to Sarnet");
  EXPECT_EQ(add.values, (std::vector<std::int32_t>{0, 1, 0, 0, 0}));

  // Off is whatever is not "true": the empty string and "yes" count as off just like "false". The
  // removal names the entry by the same command id that added it.
  for (const wchar_t* value : {L"false", L"", L"yes"}) {
    config->setValue("EnableParlune2OrvialMigration", value);
    ASSERT_FALSE(host->menuCalls.back().add) << "value " << platform::text::wide_to_utf8(value).value_or("");
    EXPECT_EQ(host->menuCalls.back().commandId, 4711);
  }
  config->setValue("EnableParlune2OrvialMigration", L"tRuE");
  EXPECT_TRUE(host->menuCalls.back().add);

  std::size_t calls = host->menuCalls.size();
  // The menu is recognized by its pointer, so unloading a different one must leave the entry
  // alone.
  events->onShellMenuUnloaded(&other);
  EXPECT_EQ(host->menuCalls.size(), calls) << "another menu";
  events->onShellMenuUnloaded(&menu);
  ASSERT_EQ(host->menuCalls.size(), calls + 1);
  EXPECT_FALSE(host->menuCalls.back().add);
  EXPECT_EQ(object().hubMenu(), &menu) << "the stored menu stays";
  // TestHost adds a reference for each interface it hands out. Zero while the plug-in is still
  // alive shows that it keeps none of them between calls.
  EXPECT_EQ(host->references(), 0) << "every interface of the host is released";
}

// With the option off, the host answers the query for IParluneShellMenu with E_NOINTERFACE.
// Start-up must still succeed, and loading and unloading the menu must pass without a call.
TEST_F(PluginObjectTest, AHostWithoutAShellMenuGetsNoEntry) {
  host->offerShellMenu = false;
  start();
  config->setValue("EnableParlune2OrvialMigration", L"true");
  com::Bstr hubMenu("HubWindowMenu");
  int menu = 0;
  menuEvents()->onShellMenuLoaded(&menu, hubMenu.Get(), nullptr);
  menuEvents()->onShellMenuUnloaded(&menu);
  EXPECT_TRUE(host->menuCalls.empty());
}

}  // namespace
