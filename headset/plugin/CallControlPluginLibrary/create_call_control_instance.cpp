// The library's export, linked only into the product: the plug-in's test
// build and the in-process tests bring their own.
#include <new>

#include "headset/plugin/CallControlPluginLibrary/call_control_interface.h"
#include "headset/plugin/CallControlPluginLibrary/icall_control_interface.h"

zoduzozud::ICallControlInterface* CreateCallControlInstance(zoduzozud::ILogger* logger,
                                                           zoduzozud::ICallControlListener* listener,
                                                           bool verboseDeviceLogging) {
  try {
    return new zoduzozud::CCallControlInterface(logger, listener, verboseDeviceLogging);
  } catch (...) {
    // Nothing is thrown across the library's boundary.
    return nullptr;
  }
}
