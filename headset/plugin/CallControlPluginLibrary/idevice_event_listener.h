// Receives device arrivals and removals from the device event adapter, on
// the task executor's worker.
#ifndef HEADSET_PLUGIN_CALLCONTROLPLUGINLIBRARY_IDEVICE_EVENT_LISTENER_H_
#define HEADSET_PLUGIN_CALLCONTROLPLUGINLIBRARY_IDEVICE_EVENT_LISTENER_H_

#include <memory>

#include "headset/devices/dci/device.h"

namespace ccpluginlibrary {

class IDeviceEventListener {
 public:
  virtual ~IDeviceEventListener() = default;
  virtual void OnDeviceAdded(const std::shared_ptr<ulkora::dci::Device>& device) = 0;
  virtual void OnDeviceRemoved(const std::shared_ptr<ulkora::dci::Device>& device) = 0;
};

}  // namespace ccpluginlibrary

#endif  // HEADSET_PLUGIN_CALLCONTROLPLUGINLIBRARY_IDEVICE_EVENT_LISTENER_H_
