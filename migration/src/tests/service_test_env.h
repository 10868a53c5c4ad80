// Shared helpers of the migration service tests: contacts built in code, a
// private environment (runtime folder, channel settings) and the process-wide
// telemetry manager bound to the recording service before anything else.
#ifndef MIGRATION_SRC_TESTS_SERVICE_TEST_ENV_H_
#define MIGRATION_SRC_TESTS_SERVICE_TEST_ENV_H_

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <typeinfo>
#include <vector>

#include "hostlibs/dvounified/roster_service.h"
#include "hostlibs/dvounified/service_factory.h"
#include "hostlibs/dvounified/system_service.h"
#include "hostlibs/dvounified/telemetry_service.h"
#include "hostlibs/dvounified/testing/recording_telemetry.h"
#include "migration/src/migration_telemetry.h"
#include "migration/src/tests/test_env.h"

namespace migration::testing {

using DVOUnified::testing::RecordingTelemetryService;

// The process-wide manager keeps the service of the first factory it sees:
// make that one hold the shared recording service in every test program.
inline const bool kTelemetryBound = [] {
  auto factory = std::make_shared<DVOUnified::ServiceFactory>();
  factory->registerService(typeid(DVOUnified::TelemetryService).name(), RecordingTelemetryService::shared());
  return MigrationTelemetryMgt::getInstance(factory) != nullptr;
}();

// The name and category of the migration's telemetry event, as the recording
// service writes them before a key.
inline const std::string kNames = "Migrate2KvoOrvial Migrate2KvoOrvial";

inline DVOUnified::ContactFields fields(const std::string& display, bool directory = false, bool custom = false) {
  DVOUnified::ContactFields f;
  f.account = display + "@example.com";
  f.displayName = display;
  f.directory = directory;
  f.custom = custom;
  return f;
}

inline std::shared_ptr<DVOUnified::ContactImpl> contact(DVOUnified::ContactFields f, std::string photo = {},
                                                        std::vector<std::string> emails = {},
                                                        std::string customPhoto = {}) {
  return std::make_shared<DVOUnified::ContactImpl>(
      std::move(f), std::move(photo), std::move(emails),
      customPhoto.empty() ? nullptr : std::make_shared<DVOUnified::PhotoReference>(customPhoto));
}

inline std::shared_ptr<DVOUnified::Group> group(const std::string& name,
                                                std::vector<std::shared_ptr<DVOUnified::Contact>> contacts,
                                                bool directory = false, const std::string& dn = {}) {
  return std::make_shared<DVOUnified::Group>(name, dn, directory,
                                             std::make_shared<DVOUnified::ContactList>(std::move(contacts)));
}

// A factory with a signed-in user, a system service and the recording
// telemetry service; the roster's groups as given.
inline std::shared_ptr<DVOUnified::ServiceFactory> makeFactory(std::vector<std::shared_ptr<DVOUnified::Group>> groups,
                                                               bool tmm = false, bool version = true) {
  auto factory = std::make_shared<DVOUnified::ServiceFactory>();
  factory->roster()->setSelfContact(std::make_shared<DVOUnified::ContactImpl>("ann@example.com"));
  factory->roster()->setGroups(std::make_shared<DVOUnified::GroupList>(std::move(groups)));
  auto product = std::make_shared<DVOUnified::ProductInfo>(
      version ? std::make_shared<DVOUnified::ProductVersion>(7, 2, 1, 30) : nullptr);
  factory->registerService(typeid(DVOUnified::SystemService).name(),
                           std::make_shared<DVOUnified::SystemServiceImpl>(product, tmm));
  factory->registerService(typeid(DVOUnified::TelemetryService).name(), RecordingTelemetryService::shared());
  return factory;
}

inline std::string readAll(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

inline void writeAll(const std::filesystem::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

// A runtime folder and channel settings of the test's own.
class PrivateEnvironment {
 public:
  PrivateEnvironment() : settings_(folder_) {
    runtime_ = folder_.path() / "runtime";
    ::setenv("PARLUNE_RUNTIME_DIR", runtime_.c_str(), 1);
    RecordingTelemetryService::shared()->clear();
  }
  ~PrivateEnvironment() { ::unsetenv("PARLUNE_RUNTIME_DIR"); }
  const std::filesystem::path& root() const { return folder_.path(); }
  const std::filesystem::path& runtime() const { return runtime_; }
  std::filesystem::path exportFolder() const { return runtime_ / "p2o_migration"; }
  const std::filesystem::path& settingsPath() const { return settings_.path(); }

 private:
  TempFolder folder_;
  SettingsFile settings_;
  std::filesystem::path runtime_;
};

}  // namespace migration::testing

#endif  // MIGRATION_SRC_TESTS_SERVICE_TEST_ENV_H_
