// The run's telemetry event over the client's telemetry service.
#include "migration/src/migration_telemetry.h"

#include <gtest/gtest.h>

#include "hostlibs/dvologger/testing/capture.h"
#include "migration/src/tests/service_test_env.h"

namespace migration::testing {
namespace {

// The helper's scope is the lifetime of the event: entering it declares the eight keys and creates
// the event, and leaving it finishes the event. The whole call list is compared, so a call too
// many fails the test just like a missing or misplaced one.
TEST(MigrationTelemetry, OneEventWithEightKeysInOrder) {
  auto service = std::make_shared<RecordingTelemetryService>();
  auto manager = std::make_shared<MigrationTelemetryMgt>(service);
  dvologger::testing::Capture capture;
  {
    // Construction already starts the event, which is why the explicit start below only logs
    // "already created".
    MigrationTelemetryHelper helper(manager);
    manager->startMigrationTelemetry();  // a second start changes nothing
    manager->updateString("originType", "manual");
    manager->updateInteger("numOfGroup", 3);
    manager->incrementInteger("numOfPizzyGuy");
  }
  // The event was finished when the helper went out of scope, so this update adds no service call
  // and leaves just the second log line.
  manager->updateString("result", "late");
  EXPECT_EQ(service->calls(),
            (std::vector<std::string>{
                "dataSet", "addString originType=", "addString dataType=", "addInteger numOfGroup=0",
                "addInteger numOfNormalContacts=0", "addInteger numOfPizzyGuy=0", "addInteger numOfAvatar=0",
                "addString result=", "addInteger errorCode=0", "createEvent " + kNames + " Migrate2KvoOrvial",
                "setString " + kNames + " originType=manual", "setInteger " + kNames + " numOfGroup=3",
                "increment " + kNames + " numOfPizzyGuy", "finish " + kNames}));
  EXPECT_EQ(capture.texts("migration"),
            (std::vector<std::string>{"Telemetry Event already created!", "Telemetry Event is not created!"}));
  const auto records = capture.records();
  EXPECT_EQ(records[0].function, "migration::MigrationTelemetryMgt::startMigrationTelemetry");
  EXPECT_EQ(records[1].function, "migration::MigrationTelemetryMgt::updateString");
}

// Five lines are expected: one from the start that finds no service, one from each of the three
// updates, and one from the finish in the helper's destructor.
TEST(MigrationTelemetry, WithoutAServiceOnlyTheErrorLines) {
  auto manager = std::make_shared<MigrationTelemetryMgt>(nullptr);
  dvologger::testing::Capture capture;
  {
    MigrationTelemetryHelper helper(manager);
    manager->updateString("dataType", "contacts");
    manager->updateInteger("errorCode", 1);
    manager->incrementInteger("numOfNormalContacts");
  }
  EXPECT_EQ(capture.texts("migration"),
            (std::vector<std::string>{"Telemetry Service is invalid!", "Telemetry Event is not created!",
                                      "Telemetry Event is not created!", "Telemetry Event is not created!",
                                      "Telemetry Event is not created!"}));
  // The level is checked apart from the texts, because texts() compares the wording alone.
  for (const auto& record : capture.records()) EXPECT_EQ(record.level, DVOLOG_ERROR);
}

}  // namespace
}  // namespace migration::testing
