// What the service and the team-messaging client agree on for their channel:
// the handler id that every message packet carries, and the 32-character text
// constant that goes into the channel key. Both are settings, not literals of
// the program; the key constant has no default and is never logged.
//
// The settings file is $PARLUNE_MIGRATION_CHANNEL_FILE when set, else
// <config home>/parlune/migration-channel.properties (<config home> is
// $XDG_CONFIG_HOME or ~/.config). One "name=value" per line, '#' starts a
// comment line, the value is taken as it stands up to the line's end:
//   handler_id=<36-character lower-case UUID text>   (optional)
//   key_constant=<exactly 32 bytes>                   (required)
// The file must be a regular file of the calling (effective) user that nobody
// else can read or write, because it holds a part of the key; this is checked
// on the open file, and a symbolic link in its place is refused.
#ifndef MIGRATION_SRC_CHANNEL_SETTINGS_H_
#define MIGRATION_SRC_CHANNEL_SETTINGS_H_

#include <string>

namespace migration {

// The handler id used when the settings name none.
inline constexpr const char kDefaultIpcHandlerId[] = "7c3e9a52-4b1d-4f06-9d8e-2a6f51c0b3e7";
inline constexpr std::size_t kKeyConstantSize = 32;

struct ChannelSettings {
  std::string handlerId = kDefaultIpcHandlerId;
  std::string keyConstant;

  ChannelSettings() = default;
  ChannelSettings(const ChannelSettings& other) = default;
  ChannelSettings& operator=(const ChannelSettings& other) = default;
  ~ChannelSettings();

  static std::string defaultPath();
  // Reads the file named above; false with a reason (that never holds the
  // key constant) when it is missing, unsafe or malformed.
  static bool load(ChannelSettings& out, std::string* error);
  static bool loadFile(const std::string& path, ChannelSettings& out, std::string* error);
  // The handler id of the settings file, or the default when the file cannot
  // be read (the id is no secret; the key still needs the file).
  static std::string handlerIdOrDefault();
};

}  // namespace migration

#endif  // MIGRATION_SRC_CHANNEL_SETTINGS_H_
