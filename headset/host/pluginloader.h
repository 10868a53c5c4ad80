// Loads and unloads the accessory plug-ins.
#ifndef HEADSET_HOST_PLUGINLOADER_H_
#define HEADSET_HOST_PLUGINLOADER_H_

class CPluginLoader {
 public:
  // Unloads every loaded plug-in. Nothing is loaded by this build yet.
  void UnloadPlugins();
};

#endif  // HEADSET_HOST_PLUGINLOADER_H_
