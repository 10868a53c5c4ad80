// The shipped module takes its migration service from P2OMigration.
#include "migration/plugin/plugin_module.h"
#include "migration/src/migration_service.h"

namespace {

struct UseTheMigrationService {
  UseTheMigrationService() { migration_plugin::setMigrationServiceSource(&migration::getMigrationService); }
};
const UseTheMigrationService g_use_the_migration_service;

}  // namespace
