// The plug-in registry and callback dispatch; owns the plug-in loader.
#ifndef HEADSET_HOST_EVENTROUTER_H_
#define HEADSET_HOST_EVENTROUTER_H_

#include "headset/host/pluginloader.h"

class CEventRouter {
 public:
  CPluginLoader& pluginLoader() { return loader_; }

 private:
  CPluginLoader loader_;
};

#endif  // HEADSET_HOST_EVENTROUTER_H_
