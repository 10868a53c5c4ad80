// The settings that the plug-in and the maker's desktop application share:
// the server id in every record of the shared area and the two key constants
// of the message cipher. No key is built in: they come from a file of the
// user's own that grants nothing to group or others,
// $PARLUNE_HEADSET_VENDOR_LINK_FILE, else
// <config home>/parlune/headset-vendor-link.properties, with the lines
//   server_id=<16 ASCII characters>      (default kDefaultServerId)
//   key_constant_a=<32 hex digits>       (no default: the link does not start)
//   key_constant_b=<32 hex digits>       (no default: version 1.0 is refused)
// Blank lines and lines starting with '#' are ignored.
#ifndef HEADSET_PLUGIN_CALLCONTROLPLUGINLIBRARY_SECURE_IPC_VENDOR_LINK_SETTINGS_H_
#define HEADSET_PLUGIN_CALLCONTROLPLUGINLIBRARY_SECURE_IPC_VENDOR_LINK_SETTINGS_H_

#include <filesystem>
#include <string>
#include <vector>

namespace ostrel_sdk::internal::secure_ipc {

struct VendorLinkSettings {
  static constexpr const char* kDefaultServerId = "UlkoraConnectSvr";

  std::string serverId = kDefaultServerId;  // exactly 16 printable ASCII characters
  std::string keyConstantA;                 // 32 hex digits, or empty
  std::string keyConstantB;                 // 32 hex digits, or empty

  // The file's path by the rules above.
  static std::filesystem::path DefaultPath();
  // Parses the file's text. Malformed values are left at their default and
  // named in `problems` (never with the value itself).
  static VendorLinkSettings Parse(const std::string& text, std::vector<std::string>& problems);
  // Reads and parses DefaultPath(); a missing or refused file gives the
  // defaults with the reason in `problems`.
  static VendorLinkSettings Load(std::vector<std::string>& problems);
};

}  // namespace ostrel_sdk::internal::secure_ipc

#endif  // HEADSET_PLUGIN_CALLCONTROLPLUGINLIBRARY_SECURE_IPC_VENDOR_LINK_SETTINGS_H_
