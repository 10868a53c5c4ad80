// The register of connected headsets and of the softphone handler pairs that
// drive them. A pair is identified by (softphone handler, headset listener);
// either half may be null when a handler names only its own side. Called on
// the task executor's worker only.
#ifndef HEADSET_PLUGIN_CALLCONTROLPLUGINLIBRARY_IHEADSET_CONTROLLER_H_
#define HEADSET_PLUGIN_CALLCONTROLPLUGINLIBRARY_IHEADSET_CONTROLLER_H_

#include <string>

namespace zoduzozud {
class ISoftphoneEventHandler;
}

namespace ccpluginlibrary {

class IHeadsetEventListener;

class IHeadsetController {
 public:
  virtual ~IHeadsetController() = default;
  virtual void AddSoftphoneEventHandler(zoduzozud::ISoftphoneEventHandler* handler,
                                        IHeadsetEventListener* listener) = 0;
  virtual void RemoveSoftphoneEventHandler(zoduzozud::ISoftphoneEventHandler* handler,
                                           IHeadsetEventListener* listener) = 0;
  virtual void StartDeviceTracking() = 0;
  virtual void StopDeviceTracking() = 0;
  // True only when `instanceId` became the handler's new active device.
  virtual bool SetActiveDevice(zoduzozud::ISoftphoneEventHandler* handler, const std::string& instanceId) = 0;
  // The pair's active headset; empty when none.
  virtual std::string GetActiveDevice(IHeadsetEventListener* listener) = 0;
  // True when the state was written to the pair's active headset.
  virtual bool UpdateHeadsetState(zoduzozud::ISoftphoneEventHandler* handler, IHeadsetEventListener* listener,
                                  bool offHook, bool hold, bool ringer, bool mute) = 0;
};

}  // namespace ccpluginlibrary

#endif  // HEADSET_PLUGIN_CALLCONTROLPLUGINLIBRARY_IHEADSET_CONTROLLER_H_
