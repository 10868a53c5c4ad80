// Our layer for the client's plug-in helper library: localized strings from
// a module's string table, one-shot timers on the UI thread and the
// telephony preference the migration exports.
#ifndef HOSTLIBS_PLUGINERY_PLUGINERY_H_
#define HOSTLIBS_PLUGINERY_PLUGINERY_H_

#include <cstdint>
#include <functional>
#include <string>

#include "hostlibs/plugin_host/module_resources.h"

namespace DVOUnified {
class ServiceFactory;
}

namespace Pluginery {

// The string `id` of the module's string table; empty when the module has no
// such string.
std::wstring getLocalizedString(HINSTANCE instance, std::int32_t id);

// Calls `callback` once on the calling thread's message queue when `delayMs`
// have passed (the thread must pump its queue). `mode` and `flag` are the
// host's timer options, kept as given. Returns an id > 0, or 0 when no timer
// could be made.
std::int32_t startTimer(std::uint32_t delayMs, std::function<void()> callback, std::int32_t mode, bool flag);
// Ends a pending timer; an unknown or fired id is ignored.
void endTimer(std::int32_t id);

class TelephonyUtils {
 public:
  // True when the client starts calls with video: its configuration value
  // "StartCallWithVideo" read as a Boolean (false when unset or without a
  // configuration service).
  static bool getStartCallWithVideo(DVOUnified::ServiceFactory* factory);
};

}  // namespace Pluginery

#endif  // HOSTLIBS_PLUGINERY_PLUGINERY_H_
