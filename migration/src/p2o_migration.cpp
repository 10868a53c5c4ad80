// The P2OMigration module: the service core linked whole, its exported names
// chosen by p2o_migration.map.
#include "migration/src/migration_service.h"
