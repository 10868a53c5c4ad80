// What the wizard's panels ask of the plug-in. Not a COM interface: the panels
// hold a raw pointer to the plug-in object, which outlives the wizard it owns.
// Every operation runs on the client's UI thread.
#ifndef MIGRATION_PLUGIN_MIGRATION_UI_CONTROLLER_H_
#define MIGRATION_PLUGIN_MIGRATION_UI_CONTROLLER_H_

#include <cstdint>

#include "migration/src/migration_types.h"

class MigrationUIController {
 public:
  virtual ~MigrationUIController() = default;
  virtual void SelectMigrationOption() = 0;
  // mask: bit value 1 contacts, 2 preferences.
  virtual void StartMigration(std::int32_t mask) = 0;
  virtual void StopMigration() = 0;
  virtual void StartMigrationLater() = 0;
  virtual void SetMigrationOrigin(migration::MigrationOriginType origin) = 0;
};

#endif  // MIGRATION_PLUGIN_MIGRATION_UI_CONTROLLER_H_
