// Module-wide state of the migration plug-in: the count of live factories and
// plug-in objects that DllCanUnloadNow answers from, the module's resources,
// the host and service factory handed over at start-up, the step logging every
// part of the plug-in uses, and the source of the migration service.
#ifndef MIGRATION_PLUGIN_PLUGIN_MODULE_H_
#define MIGRATION_PLUGIN_PLUGIN_MODULE_H_

#include <atomic>
#include <cstdint>
#include <memory>
#include <sstream>
#include <string>

#include "hostlibs/plugin_host/module_resources.h"
#include "hostlibs/plugin_host/plugin_host.h"

namespace DVOUnified {
class ServiceFactory;
}
namespace migration {
class IMigrationService;
}

#define MIGRATION_PLUGIN_EXPORT extern "C" __attribute__((visibility("default")))

// The class the module serves; the value identifies this plug-in to the client.
inline constexpr GUID CLSID_Parlune2OrvialMigrationPlugin{
    0x3d8f6b20, 0x71a4, 0x4e3c, {0x9b, 0x55, 0xc2, 0x0a, 0x6e, 0x17, 0xd4, 0x83}};

MIGRATION_PLUGIN_EXPORT HRESULT DllGetClassObject(const GUID& classId, const IID& riid, void** object);
MIGRATION_PLUGIN_EXPORT HRESULT DllCanUnloadNow();
MIGRATION_PLUGIN_EXPORT HRESULT DllRegisterServer();
MIGRATION_PLUGIN_EXPORT HRESULT DllUnregisterServer();

namespace migration_plugin {

// Each live factory and plug-in object counts one.
void moduleAddObject();
void moduleRemoveObject();
std::int32_t moduleObjectCount();

// The module's compiled-in resources (resources.cpp).
HINSTANCE resourceInstance();

// Set by initializePlugin; read on the UI thread.
IParlunePluginHost* moduleHost();
void setModuleHost(IParlunePluginHost* host);
DVOUnified::ServiceFactory* moduleServiceFactory();
void setModuleServiceFactory(DVOUnified::ServiceFactory* factory);

// Where the plug-in gets its migration service: the shipped module asks
// P2OMigration; tests put a fake in. Null: no service.
using MigrationServiceSource = std::shared_ptr<migration::IMigrationService> (*)();
void setMigrationServiceSource(MigrationServiceSource source);
std::shared_ptr<migration::IMigrationService> obtainMigrationService();

// The 15-bit draw that spreads the automatic offer over 5 to 180 minutes
// (tests inject theirs; null restores the platform's generator).
using OfferDrawSource = int (*)();
void setOfferDrawSource(OfferDrawSource source);
int offerDraw();

// Full path of this module, at most 260 characters.
const std::string& modulePath();
// "Class::function" from a __PRETTY_FUNCTION__ text.
std::string qualifiedName(const char* prettyFunction);

void writeLog(std::int32_t level, const char* file, std::int32_t line, const char* prettyFunction,
              const std::wstring& message);

inline bool logEnabled(std::int32_t level) {
  IParlunePluginHost* host = moduleHost();
  return host != nullptr && host->isLogEnabled(level) != 0;
}

inline constexpr std::int32_t kLogStep = 5;
inline constexpr std::int32_t kLogError = 2;

}  // namespace migration_plugin

// Composes the message only when the host wants that level.
#define MIGRATION_PLUGIN_LOG(level, expression)                                                          \
  do {                                                                                                   \
    if (::migration_plugin::logEnabled(level)) {                                                         \
      std::wostringstream plugin_log_stream_;                                                            \
      plugin_log_stream_ << expression;                                                                  \
      ::migration_plugin::writeLog(level, __FILE__, __LINE__, __PRETTY_FUNCTION__, plugin_log_stream_.str()); \
    }                                                                                                    \
  } while (false)

#define MIGRATION_PLUGIN_STEP(expression) MIGRATION_PLUGIN_LOG(::migration_plugin::kLogStep, expression)
#define MIGRATION_PLUGIN_ERROR(expression) MIGRATION_PLUGIN_LOG(::migration_plugin::kLogError, expression)

#endif  // MIGRATION_PLUGIN_PLUGIN_MODULE_H_
