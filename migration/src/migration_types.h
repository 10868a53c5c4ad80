// The enums of a migration run and the texts that logs and telemetry use for
// them.
#ifndef MIGRATION_SRC_MIGRATION_TYPES_H_
#define MIGRATION_SRC_MIGRATION_TYPES_H_

#include <cstdint>
#include <functional>
#include <string>

namespace migration {

enum MigrationOriginType : std::int32_t { Launch = 0, Reminder = 1, Manual = 2, Retry = 3 };

enum MigrationType : std::int32_t { Contacts = 0, Settings = 1, ContactsAndSettings = 2 };

enum MigrationState : std::int32_t {
  ParluneDataExportSuccess = 0,
  ParluneDataExportFail = 1,
  NoDataToMigrate = 2,
  OrvialVerifyDataSuccess = 3,
  OrvialVerifyDataFail = 4,
  OrvialAccountNotMatch = 5,
  UserCancelled = 6,
  TimeOut = 7,
};

// The order is the order in which the preference callback is asked and the
// setting items are written; each item's key is the enumerator's name.
enum PreferenceSettingKey : std::int32_t {
  SelectedSpeaker,
  SelectedSpeaker_SelectionId,
  SelectedSpeaker_DeviceInterface,
  SelectedSpeaker_HardwareId,
  SelectedMicrophone,
  SelectedMicrophone_SelectionId,
  SelectedMicrophone_DeviceInterface,
  SelectedMicrophone_HardwareId,
  SelectedRinger,
  SelectedRinger_SelectionId,
  SelectedRinger_DeviceInterface,
  SelectedRinger_HardwareId,
  SelectedCamera,
  SelectedCamera_SelectionId,
  SelectedCamera_DeviceInterface,
  SelectedCamera_HardwareId,
  PlayRingerOnAllDevices,
  GroupMessageNotifications,
  MentionNotifications,
  IncomingMessageAlertSound,
  IncomingCallAlertSound,
  DesktopMessageSoundNotifications,
  DesktopCallSoundNotifications,
  SendVideoAutomatically,
  SuppressOneToOneCallNotifications,
};

using PreferenceRetrieveFunc = std::function<std::string(PreferenceSettingKey)>;
using StateCallback = std::function<void(MigrationState)>;

// "launch", "reminder", "manual", "retry", else "unknowType".
std::string originTypeText(MigrationOriginType origin);
// "contacts", "settings", "contactsAndsettings", else "unknowType".
std::string migrationTypeText(MigrationType type);
// The log text of a state ("unknown" for 2 and for values outside the enum).
std::string migrationStateText(MigrationState state);

}  // namespace migration

#endif  // MIGRATION_SRC_MIGRATION_TYPES_H_
