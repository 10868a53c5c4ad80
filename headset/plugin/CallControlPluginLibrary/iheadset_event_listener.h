// What the headset controller reports to a handler pair's headset side.
// Called on the task executor's worker only.
#ifndef HEADSET_PLUGIN_CALLCONTROLPLUGINLIBRARY_IHEADSET_EVENT_LISTENER_H_
#define HEADSET_PLUGIN_CALLCONTROLPLUGINLIBRARY_IHEADSET_EVENT_LISTENER_H_

#include <string>

#include "headset/plugin/CallControlPluginLibrary/headset_info.h"

namespace ccpluginlibrary {

class IHeadsetEventListener {
 public:
  virtual ~IHeadsetEventListener() = default;
  virtual void HeadsetConnectEvent(const zoduzozud::HeadsetInfo& info, bool connected) = 0;
  virtual void ActiveDeviceEvent(const std::string& instanceId, bool active) = 0;
  // `pressed` matters for HookSwitch only (true: off hook).
  virtual void HeadsetInputEvent(const std::string& instanceId, HeadsetEvent event, bool pressed) = 0;
};

}  // namespace ccpluginlibrary

#endif  // HEADSET_PLUGIN_CALLCONTROLPLUGINLIBRARY_IHEADSET_EVENT_LISTENER_H_
