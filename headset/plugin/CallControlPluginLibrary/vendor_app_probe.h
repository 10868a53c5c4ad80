// Decides, once per process, whether the maker's desktop application drives
// the headsets (installed and supported), whether the library must stay
// inactive (installed, too old), or whether it drives them itself. Reads the
// application's and the SDK's version values under HKLM.
#ifndef HEADSET_PLUGIN_CALLCONTROLPLUGINLIBRARY_VENDOR_APP_PROBE_H_
#define HEADSET_PLUGIN_CALLCONTROLPLUGINLIBRARY_VENDOR_APP_PROBE_H_

#include <optional>
#include <string>

#include "headset/devices/dci/ilogger.h"

namespace zoduzozud {

struct VersionNumbers {
  int major = 0;
  int minor = 0;
  bool operator==(const VersionNumbers&) const = default;
};

// Major and minor of the first "a.b.c[.d]" in `text` (digit groups may be
// empty). A text without one, or whose major or minor is empty or does not
// fit an int, gives 0.0.
VersionNumbers ParseVersion(const std::string& text);

// A version value: at most 255 characters, narrowed to the low byte of each
// UTF-16 unit; empty when absent, longer, not text or not valid UTF-8.
std::optional<std::string> ReadVersionValue(const std::string& key, const std::string& value, bool view64);

// Sets both to false first.
void DetectVendorApp(ILogger* logger, bool& installed, bool& supported);

}  // namespace zoduzozud

#endif  // HEADSET_PLUGIN_CALLCONTROLPLUGINLIBRARY_VENDOR_APP_PROBE_H_
