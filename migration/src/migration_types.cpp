/*
 * Turns the enum values of a run into fixed texts. Each function returns from inside its switch
 * for a value that has its own text, and the other values reach the return after the switch.
 */
#include "migration/src/migration_types.h"

namespace migration {

std::string originTypeText(MigrationOriginType origin) {
  switch (origin) {
    case Launch:
      return "launch";
    case Reminder:
      return "reminder";
    case Manual:
      return "manual";
    case Retry:
      return "retry";
  }
  // An enum with a fixed underlying type can hold a number without an enumerator, so a cast 9 ends
  // here.
  return "unknowType";
}

std::string migrationTypeText(MigrationType type) {
  switch (type) {
    case Contacts:
      return "contacts";
    case Settings:
      return "settings";
    case ContactsAndSettings:
      return "contactsAndsettings";
  }
  return "unknowType";
}

std::string migrationStateText(MigrationState state) {
  switch (state) {
    case ParluneDataExportSuccess:
      return "ParluneDataExportSuccess";
    case ParluneDataExportFail:
      return "ParluneDataExportFail";
    case OrvialVerifyDataSuccess:
      return "OrvialVerifyDataSuccess";
    case OrvialVerifyDataFail:
      return "OrvialVerifyDataFail";
    case OrvialAccountNotMatch:
      return "OrvialAccountNotMatch";
    case UserCancelled:
      return "UserCancelled";
    case TimeOut:
      return "TimeOut";
    // Leaves the switch on purpose: state 2 shares the text of out-of-range values.
    case NoDataToMigrate:
      break;
  }
  return "unknown";
}

}  // namespace migration
