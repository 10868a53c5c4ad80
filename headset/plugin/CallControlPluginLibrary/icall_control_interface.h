// The call-control library's entry object and the export that creates it.
#ifndef HEADSET_PLUGIN_CALLCONTROLPLUGINLIBRARY_ICALL_CONTROL_INTERFACE_H_
#define HEADSET_PLUGIN_CALLCONTROLPLUGINLIBRARY_ICALL_CONTROL_INTERFACE_H_

#include <memory>
#include <string>

namespace zoduzozud {

class ILogger;
class ICallControlListener;
class ISoftphoneEventHandler;

class ICallControlInterface {
 public:
  // Stops the library; must not run on the library's task executor.
  virtual ~ICallControlInterface() = default;
  // May be empty when the library has no handler to offer.
  virtual std::shared_ptr<ISoftphoneEventHandler> GetSoftphoneEventHandler() = 0;
  virtual std::string GetVersion() = 0;
};

}  // namespace zoduzozud

// REQUIRES: `logger` and `listener` outlive the returned object. The caller
// owns the result (null when it cannot be created) and deletes it through the
// virtual destructor.
extern "C" __attribute__((visibility("default"))) zoduzozud::ICallControlInterface* CreateCallControlInstance(
    zoduzozud::ILogger* logger, zoduzozud::ICallControlListener* listener, bool verboseDeviceLogging);

#endif  // HEADSET_PLUGIN_CALLCONTROLPLUGINLIBRARY_ICALL_CONTROL_INTERFACE_H_
