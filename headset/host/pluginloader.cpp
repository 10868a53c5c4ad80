#include "headset/host/pluginloader.h"

#include "headset/host/logger.h"

void CPluginLoader::UnloadPlugins() { ZAD_LOG("CPluginLoader::UnloadPlugins", "pluginloader", "unload all plugins"); }
