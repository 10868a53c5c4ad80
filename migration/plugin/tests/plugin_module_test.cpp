// The module's server functions and class factory, in the core and in the
// shipped module loaded as the client loads it.
#include <dlfcn.h>

#include <gtest/gtest.h>

#include "hostlibs/com/com_ptr.h"
#include "migration/plugin/plugin_module.h"
#include "platform/module.h"

namespace {

// Matches neither the plug-in's class nor an interface that the factory or the plug-in answers to,
// so it serves both as the unknown class and as the unknown interface.
constexpr IID kForeignId{0x12345678, 0x1111, 0x2222, {1, 2, 3, 4, 5, 6, 7, 8}};

// Holds the four entry points as plain pointers, so that one set of checks can run on linked
// functions and on symbols looked up at run time. Both tests fill it by position, and the last two
// fields share a type: swapping them would still compile.
struct ServerFunctions {
  DllGetClassObjectFn getClassObject;
  DllCanUnloadNowFn canUnloadNow;
  DllRegisterServerFn registerServer;
  DllRegisterServerFn unregisterServer;
};

// The same cases run against the core linked into this test and against the
// shipped module.
void checkResultTable(const ServerFunctions& server) {
  // The out pointer starts as a non-null dummy before a call that must fail. Only then does the
  // nullptr check show that the call itself cleared it.
  void* object = reinterpret_cast<void*>(0x1);
  EXPECT_EQ(server.getClassObject(kForeignId, IClassFactory::kIid, &object), CLASS_E_CLASSNOTAVAILABLE);
  EXPECT_EQ(object, nullptr);

  object = reinterpret_cast<void*>(0x1);
  EXPECT_EQ(server.getClassObject(CLSID_Parlune2OrvialMigrationPlugin, kForeignId, &object), E_NOINTERFACE);
  EXPECT_EQ(object, nullptr);
  EXPECT_EQ(server.canUnloadNow(), S_OK) << "a refused factory is freed";

  // From here the factory is alive, so the unload answer turns from S_OK to S_FALSE. The S_OK
  // checks need a process in which no other object of the module is still held.
  com::ComPtr<IClassFactory> factory;
  ASSERT_EQ(server.getClassObject(CLSID_Parlune2OrvialMigrationPlugin, IClassFactory::kIid,
                                  reinterpret_cast<void**>(factory.GetAddressOf())),
            S_OK);
  ASSERT_TRUE(factory);
  EXPECT_EQ(server.canUnloadNow(), S_FALSE);

  com::ComPtr<IUnknown> unknown;
  EXPECT_EQ(factory->QueryInterface(IUnknown::kIid, reinterpret_cast<void**>(unknown.GetAddressOf())), S_OK);
  // COM identity: asking for IUnknown has to give one stable pointer per object, here the same
  // address as the factory's own interface.
  EXPECT_EQ(static_cast<void*>(unknown.Get()), static_cast<void*>(factory.Get()));
  object = reinterpret_cast<void*>(0x1);
  EXPECT_EQ(factory->QueryInterface(kForeignId, &object), E_NOINTERFACE);
  EXPECT_EQ(object, nullptr);

  EXPECT_EQ(factory->LockServer(TRUE), E_NOTIMPL);
  EXPECT_EQ(factory->LockServer(FALSE), E_NOTIMPL);

  object = reinterpret_cast<void*>(0x1);
  // A non-null outer object asks for aggregation, which is refused. Any live IUnknown would do, so
  // the factory's own is passed.
  EXPECT_EQ(factory->CreateInstance(unknown.Get(), IParlunePlugin::kIid, &object), CLASS_E_NOAGGREGATION);
  EXPECT_EQ(object, nullptr);
  object = reinterpret_cast<void*>(0x1);
  EXPECT_EQ(factory->CreateInstance(nullptr, kForeignId, &object), E_NOINTERFACE);
  EXPECT_EQ(object, nullptr);
  EXPECT_EQ(factory->CreateInstance(nullptr, IParlunePlugin::kIid, nullptr), E_POINTER);

  com::ComPtr<IParlunePlugin> plugin;
  ASSERT_EQ(factory->CreateInstance(nullptr, IParlunePlugin::kIid, reinterpret_cast<void**>(plugin.GetAddressOf())),
            S_OK);
  ASSERT_TRUE(plugin);
  // Both pointers hold the same factory, so both must go before the plug-in object is the last
  // thing keeping the module loaded.
  unknown.Reset();
  factory.Reset();
  EXPECT_EQ(server.canUnloadNow(), S_FALSE) << "the plug-in object still lives";
  plugin.Reset();
  EXPECT_EQ(server.canUnloadNow(), S_OK);

  EXPECT_EQ(server.registerServer(), S_FALSE);
  EXPECT_EQ(server.unregisterServer(), S_FALSE);
}

TEST(PluginModule, ServerFunctionsGiveTheirResults) {
  checkResultTable({&DllGetClassObject, &DllCanUnloadNow, &DllRegisterServer, &DllUnregisterServer});
}

TEST(PluginModule, TheShippedModuleGivesTheSameResults) {
  std::string error;
  // The pointers taken from the module are valid only while it stays open, so this handle has to
  // live until checkResultTable returns.
  auto module = platform::module::Library::open(PLUGIN_MODULE_PATH, &error);
  ASSERT_TRUE(module) << error;
  ServerFunctions server{
      reinterpret_cast<DllGetClassObjectFn>(module->symbol("DllGetClassObject")),
      reinterpret_cast<DllCanUnloadNowFn>(module->symbol("DllCanUnloadNow")),
      reinterpret_cast<DllRegisterServerFn>(module->symbol("DllRegisterServer")),
      reinterpret_cast<DllRegisterServerFn>(module->symbol("DllUnregisterServer"))};
  ASSERT_NE(server.getClassObject, nullptr);
  ASSERT_NE(server.canUnloadNow, nullptr);
  ASSERT_NE(server.registerServer, nullptr);
  ASSERT_NE(server.unregisterServer, nullptr);
  EXPECT_EQ(module->symbol("_ZN16migration_plugin16moduleAddObjectEv"), nullptr);
  checkResultTable(server);
}

// Two factories and one object are released one at a time. The answer stays S_FALSE after the
// first two releases and becomes S_OK only with the third.
TEST(PluginModule, FactoriesAndObjectsEachHoldTheModule) {
  com::ComPtr<IClassFactory> first, second;
  // Asked for by IUnknown's id but kept as IClassFactory, which works because the factory answers
  // both ids with the same pointer.
  ASSERT_EQ(DllGetClassObject(CLSID_Parlune2OrvialMigrationPlugin, IUnknown::kIid,
                              reinterpret_cast<void**>(first.GetAddressOf())),
            S_OK);
  ASSERT_EQ(DllGetClassObject(CLSID_Parlune2OrvialMigrationPlugin, IClassFactory::kIid,
                              reinterpret_cast<void**>(second.GetAddressOf())),
            S_OK);
  EXPECT_NE(first.Get(), second.Get()) << "each call makes a new factory";
  com::ComPtr<IParluneHubEvents> hub;
  ASSERT_EQ(first->CreateInstance(nullptr, IParluneHubEvents::kIid, reinterpret_cast<void**>(hub.GetAddressOf())),
            S_OK);
  first.Reset();
  EXPECT_EQ(DllCanUnloadNow(), S_FALSE);
  second.Reset();
  EXPECT_EQ(DllCanUnloadNow(), S_FALSE);
  hub.Reset();
  EXPECT_EQ(DllCanUnloadNow(), S_OK);
}

}  // namespace
