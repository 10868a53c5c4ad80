// The busylights, driven as one group. Called on the task executor's worker.
#ifndef HEADSET_PLUGIN_CALLCONTROLPLUGINLIBRARY_IABL_CONTROLLER_H_
#define HEADSET_PLUGIN_CALLCONTROLPLUGINLIBRARY_IABL_CONTROLLER_H_

#include <string>

namespace ccpluginlibrary {

class IABLController {
 public:
  virtual ~IABLController() = default;
  // Turns the busylights off and gives their lock up.
  virtual void ResetABLController() = 0;
  // `colour` is one of the controller's colour names ("Red", "Green", ...).
  // True when the state reached the devices.
  virtual bool WriteABLState(const std::string& colour, bool flash, bool ring) = 0;
};

}  // namespace ccpluginlibrary

#endif  // HEADSET_PLUGIN_CALLCONTROLPLUGINLIBRARY_IABL_CONTROLLER_H_
