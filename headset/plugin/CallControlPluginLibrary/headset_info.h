// One connected supported headset as the call-control library reports it,
// and the button events a headset produces.
#ifndef HEADSET_PLUGIN_CALLCONTROLPLUGINLIBRARY_HEADSET_INFO_H_
#define HEADSET_PLUGIN_CALLCONTROLPLUGINLIBRARY_HEADSET_INFO_H_

#include <cstdint>
#include <string>

namespace zoduzozud {

// Two records with equal `instanceId` are the same headset.
struct HeadsetInfo {
  std::string instanceId;
  std::string deviceName;
  std::string serialNo;
  std::int32_t pid = 0;
  std::int32_t vid = 0;
};

}  // namespace zoduzozud

namespace ccpluginlibrary {

enum class HeadsetEvent : int { None = 0, HookSwitch = 1, Flash = 2, Mute = 3, Redial = 4, Drop = 5 };

}  // namespace ccpluginlibrary

#endif  // HEADSET_PLUGIN_CALLCONTROLPLUGINLIBRARY_HEADSET_INFO_H_
