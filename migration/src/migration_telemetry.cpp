/*
 * Keeps the single telemetry event that describes a migration run. A MigrationTelemetryHelper
 * opens it on construction and finishes it on destruction, so the event lasts as long as the
 * helper; updates in between go to the telemetry service under one fixed event name. started_
 * marks the event as open, and outside that span the updates are logged and dropped.
 */
#include "migration/src/migration_telemetry.h"

#include <typeinfo>

#include "hostlibs/dvounified/service_factory.h"
#include "hostlibs/dvounified/telemetry_service.h"
#include "migration/src/ipc/log.h"

namespace migration {

MigrationTelemetryMgt::MigrationTelemetryMgt(std::shared_ptr<DVOUnified::TelemetryService> service)
    : service_(std::move(service)) {}

std::shared_ptr<MigrationTelemetryMgt> MigrationTelemetryMgt::getInstance(
    const std::shared_ptr<DVOUnified::ServiceFactory>& factory) {
  // Built once, with the factory of the first call; later arguments are ignored. Without a factory
  // or a telemetry service the instance still exists, but its operations log an error and return.
  static const std::shared_ptr<MigrationTelemetryMgt> instance = [&factory] {
    std::shared_ptr<DVOUnified::TelemetryService> service;
    if (factory) {
      service = std::dynamic_pointer_cast<DVOUnified::TelemetryService>(
          factory->getService(typeid(DVOUnified::TelemetryService).name()));
    }
    return std::make_shared<MigrationTelemetryMgt>(std::move(service));
  }();
  return instance;
}

void MigrationTelemetryMgt::startMigrationTelemetry() {
  if (started_.load()) {
    MIGRATION_LOG(DVOLOG_ERROR, "Telemetry Event already created!");
    return;
  }
  if (!service_) {
    MIGRATION_LOG(DVOLOG_ERROR, "Telemetry Service is invalid!");
    return;
  }
  auto dataSet = service_->createDataSet();
  if (dataSet) {
    // The fields are laid out here with neutral values. StateReporter fills result and errorCode
    // when a run's outcome is reported.
    dataSet->addString("originType", "");
    dataSet->addString("dataType", "");
    dataSet->addInteger("numOfGroup", 0);
    dataSet->addInteger("numOfNormalContacts", 0);
    dataSet->addInteger("numOfPizzyGuy", 0);
    dataSet->addInteger("numOfAvatar", 0);
    dataSet->addString("result", "");
    dataSet->addInteger("errorCode", 0);
  }
  service_->createEvent(kTelemetryEventName, kTelemetryEventName, dataSet, kTelemetryEventName);
  // Set after the event exists; the early return for a missing service leaves it false, so later
  // updates are refused.
  started_.store(true);
}

// A macro, not a function, so that each log line names the operation.
#define MIGRATION_TELEMETRY_RETURN_UNLESS_OPEN()                         \
  do {                                                                   \
    if (!started_.load()) {                                              \
      MIGRATION_LOG(DVOLOG_ERROR, "Telemetry Event is not created!");    \
      return;                                                            \
    }                                                                    \
    if (!service_) {                                                     \
      MIGRATION_LOG(DVOLOG_ERROR, "Telemetry Service is invalid!");      \
      return;                                                            \
    }                                                                    \
  } while (false)

void MigrationTelemetryMgt::updateString(const std::string& key, const std::string& value) {
  // The macro's return leaves this method itself, so the call below needs no check of its own.
  MIGRATION_TELEMETRY_RETURN_UNLESS_OPEN();
  service_->setString(kTelemetryEventName, kTelemetryEventName, key, value);
}

void MigrationTelemetryMgt::updateInteger(const std::string& key, std::int32_t value) {
  MIGRATION_TELEMETRY_RETURN_UNLESS_OPEN();
  service_->setInteger(kTelemetryEventName, kTelemetryEventName, key, value);
}

void MigrationTelemetryMgt::incrementInteger(const std::string& key) {
  MIGRATION_TELEMETRY_RETURN_UNLESS_OPEN();
  service_->incrementInteger(kTelemetryEventName, kTelemetryEventName, key);
}

void MigrationTelemetryMgt::stopMigrationTelemetry() {
  MIGRATION_TELEMETRY_RETURN_UNLESS_OPEN();
  service_->finishEvent(kTelemetryEventName, kTelemetryEventName);
  // Cleared after finishEvent, so a new start is refused until the old event is finished.
  started_.store(false);
}

#undef MIGRATION_TELEMETRY_RETURN_UNLESS_OPEN

MigrationTelemetryHelper::MigrationTelemetryHelper(std::shared_ptr<IMigrationTelemetryMgt> manager)
    : manager_(std::move(manager)) {
  if (manager_) manager_->startMigrationTelemetry();
}

// The helper is shared by the run's context and its reporter, so this runs when endRun has dropped
// both.
MigrationTelemetryHelper::~MigrationTelemetryHelper() {
  if (manager_) manager_->stopMigrationTelemetry();
}

}  // namespace migration
