// The plug-in's log: every line goes to the host's LogMessage with the prefix
// "[OstrelPlugin]", through one process-wide buffer of 1024 bytes.
//
// Thread safety: PluginLog may be called from every thread of the plug-in; one
// mutex serialises formatting and the call into the host. Before
// InitPluginLogger and after ClearPluginLogger it writes nothing.
#ifndef HEADSET_PLUGIN_PLUGIN_LOG_H_
#define HEADSET_PLUGIN_PLUGIN_LOG_H_

#include <cstdint>

#include "headset/host/accessory_api.h"

// Host log levels.
inline constexpr int kPluginLogError = 2;
inline constexpr int kPluginLogWarning = 3;
inline constexpr int kPluginLogInfo = 4;
inline constexpr int kPluginLogDebug = 5;

// Asks the host for its logger table and opens the plug-in's logger. 0 when
// done; -1 when the host refuses the table, leaves a slot empty or fails to
// open the logger (nothing is logged then).
int InitPluginLogger(AccessoryGetApiFn getAccessoryAPI);
// From here PluginLog writes nothing.
void ClearPluginLogger();

// A formatted message of up to 1022 characters is written as it is; a longer
// one, or one that cannot be formatted, is replaced by a fixed text at level 2.
void PluginLog(int level, const char* format, ...) __attribute__((format(printf, 2, 3)));

#endif  // HEADSET_PLUGIN_PLUGIN_LOG_H_
