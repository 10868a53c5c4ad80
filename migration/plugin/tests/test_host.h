// An in-process host for the plug-in's tests: records every call the plug-in
// makes of it (log, menu, message box) with all fields, in one event list
// shared with the locator, the service factory and the configuration service,
// so that tests can check the order of start-up.
#ifndef MIGRATION_PLUGIN_TESTS_TEST_HOST_H_
#define MIGRATION_PLUGIN_TESTS_TEST_HOST_H_

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "hostlibs/dvounified/client_services.h"
#include "hostlibs/dvounified/service_factory.h"
#include "hostlibs/plugin_host/plugin_host.h"

namespace plugin_test {

using Events = std::shared_ptr<std::vector<std::string>>;

struct LogCall {
  std::int32_t level;
  std::string file;
  std::string module;
  std::int32_t line;
  std::string function;
  std::wstring message;
};

struct BoxCall {
  std::string applicationTitle, title, text;
  bool fourthNull;
  std::uint8_t flag;
  std::int32_t firstNumber, kind, secondNumber;
  std::string firstLabel;
  bool otherLabelsNull;
  std::int32_t presetAnswer;
};

struct MenuCall {
  bool add;
  void* menu;
  std::string menuName;
  std::int32_t commandId;
  std::string commandName;
  std::string displayText;
  std::vector<std::int32_t> values;
};

// Lives on the test's stack; reference counting is recorded but never frees.
class TestHost final : public IParlunePluginHost, public IParluneShellMenu, public IParluneMessageBox {
 public:
  explicit TestHost(Events events) : events_(std::move(events)) {}
  HRESULT QueryInterface(REFIID riid, void** object) override;
  ULONG AddRef() override { return ++references_; }
  ULONG Release() override { return --references_; }

  void log(std::int32_t level, const char* sourceFile, std::string moduleName, std::int32_t line,
           const char* functionName, const std::wstring& message) override;
  std::uint8_t isLogEnabled(std::int32_t level) override;
  std::int32_t newCommandId() override;
  std::wstring applicationTitle() override { return L"Norvane Parlune"; }
  std::int32_t resourceSelector() override;

  HRESULT addItem(void* menu, BSTR menuName, std::int32_t commandId, BSTR commandName, BSTR displayText,
                  std::int32_t value1, std::int32_t value2, std::int32_t value3, std::int32_t value4,
                  std::int32_t value5) override;
  HRESULT removeItem(void* menu, std::int32_t commandId) override;
  HRESULT show(std::int32_t, std::int32_t, MessageBoxRequest request, std::int32_t, std::int32_t* answer,
               std::int32_t) override;

  bool offerShellMenu = true;
  bool offerMessageBox = true;
  std::int32_t enabledLevel = 5;  // levels up to this one are enabled; -1 none
  std::int32_t nextCommandId = 4711;
  std::vector<LogCall> logs;
  std::vector<MenuCall> menuCalls;
  std::vector<BoxCall> boxCalls;
  // What the user answers; nullopt leaves the preset answer alone.
  std::optional<std::int32_t> boxAnswer;
  std::int32_t references() const { return references_; }

 private:
  Events events_;
  std::atomic<std::int32_t> references_{0};
};

class TestLocator final : public IParluneServiceLocator {
 public:
  TestLocator(Events events, DVOUnified::ServiceFactory* factory) : events_(std::move(events)), factory_(factory) {}
  void* serviceCount() override { return nullptr; }
  void* getService(BSTR name) override;

 private:
  Events events_;
  DVOUnified::ServiceFactory* factory_;
};

// Records each look-up by the short name of the service asked for.
class RecordingFactory final : public DVOUnified::ServiceFactory {
 public:
  explicit RecordingFactory(Events events) : events_(std::move(events)) {}
  std::shared_ptr<DVOUnified::UnifiedService> getService(const std::string& typeName) override;

 private:
  Events events_;
};

// A configuration service whose subscriptions record their disconnection.
class RecordingConfig final : public DVOUnified::ConfigService {
 public:
  explicit RecordingConfig(Events events) : events_(std::move(events)) {}
  DVOUnified::ConfigEntry getEntry(const std::string& key) override { return store_.getEntry(key); }
  void setValue(const std::string& key, const std::wstring& value) override { store_.setValue(key, value); }
  std::shared_ptr<DVOUnified::ConfigSubscription> subscribe(const std::string& key, ChangeHandler handler) override;
  std::vector<std::shared_ptr<DVOUnified::ConfigSubscription>> subscriptions;

 private:
  Events events_;
  DVOUnified::ConfigServiceImpl store_;
};

}  // namespace plugin_test

#endif  // MIGRATION_PLUGIN_TESTS_TEST_HOST_H_
