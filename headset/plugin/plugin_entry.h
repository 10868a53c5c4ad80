// The plug-in's two exports and the steps behind them: the logger, the host
// tables, and the registration of the plug-in's callback table.
//
// The host calls both exports from its plug-in loader thread, never at once.
#ifndef HEADSET_PLUGIN_PLUGIN_ENTRY_H_
#define HEADSET_PLUGIN_PLUGIN_ENTRY_H_

#include <cstdint>

#include "headset/host/accessory_api.h"

#define AMBREL_PLUGIN_EXPORT extern "C" __attribute__((visibility("default")))

// 0 when the plug-in is registered with the host, otherwise -1.
AMBREL_PLUGIN_EXPORT std::int32_t initialize(AccessoryGetApiFn getAccessoryAPI);
AMBREL_PLUGIN_EXPORT std::int16_t uninitialize();

// 0 when registered; -1 when the host refuses the table, leaves the
// registration slot empty or refuses the registration.
int RegisterPluginCallbacks(AccessoryGetApiFn getAccessoryAPI);
void UnregisterPluginCallbacks();

#endif  // HEADSET_PLUGIN_PLUGIN_ENTRY_H_
