/*
 * Starts and stops the plug-in by building a chain of objects around the host's tables. On start
 * the logger comes first, then CPluginMain, then the core that uses it as softphone control, and
 * only then is the callback table registered, so that an early event already finds a listener. The
 * host's current calls are replayed last, to cover calls older than the plug-in. Stopping begins
 * with unregistration and ends with the logger.
 */
#include "headset/plugin/plugin_entry.h"

#include <memory>

#include "headset/plugin/np_plugin_core.h"
#include "headset/plugin/plugin_log.h"
#include "headset/plugin/plugin_main.h"

namespace {

// Registered with the host: stays valid until unregistered. Written only on
// the loader thread, before registration and after unregistration.
AccessoryCallbacks g_callbacks;

}  // namespace

int RegisterPluginCallbacks(AccessoryGetApiFn getAccessoryAPI) {
  AccessoryCallControlApi api{};
  // Stored while still empty: until the host's table is accepted, requests through CPluginMain
  // find null slots and call nothing.
  SetHostCallControlApi(api);
  if (getAccessoryAPI(AccessoryApiId{ACCESSORY_CALL_CONTROL, 1, 0}, &api) == -1) {
    PluginLog(kPluginLogError, "Failed to pass Accessories Provider");
    return -1;
  }
  // A host that is shutting down answers 0 and fills nothing.
  if (api.cwrapper_registerCallback == nullptr) {
    PluginLog(kPluginLogError, "Failed to pass Accessories Provider");
    return -1;
  }
  // Must precede registration, because a callback may arrive at once and its handling can query
  // the host through this table.
  SetHostCallControlApi(api);
  g_callbacks = AccessoryCallbacks{};
  FillPluginCallbacks(g_callbacks);
  if (api.cwrapper_registerCallback(&g_callbacks) != 0) {
    PluginLog(kPluginLogError, "CallBack registration failed...");
    return -1;
  }
  PluginLog(kPluginLogInfo, "CallBack registered...");
  return 0;
}

void UnregisterPluginCallbacks() {
  const auto api = HostCallControlApi();
  // A non-zero answer gets one second attempt, whose result is not examined.
  if (api.cwrapper_unregisterCallback != nullptr && api.cwrapper_unregisterCallback(&g_callbacks) != 0) {
    api.cwrapper_unregisterCallback(&g_callbacks);
  }
  SetHostCallControlApi(AccessoryCallControlApi{});
  g_callbacks = AccessoryCallbacks{};
}

namespace {

// Undoes what a failed step of `initialize` created.
void FailInitialize(std::shared_ptr<CPluginMain>& main, std::shared_ptr<CNPPluginCore>& core, int result) {
  PluginLog(kPluginLogInfo, "Failed to register to Norvane Parlune. Error Code : %d", result);
  // Main owns the core, so its reference goes first; core.reset() can then run the core's
  // destructor while main still exists. The logger is cleared last because both destructors write
  // to it.
  if (main) main->ResetListener();
  core.reset();
  main.reset();
  CPluginMain::DestroyInstance();
  SetHostCallControlApi(AccessoryCallControlApi{});
  g_callbacks = AccessoryCallbacks{};
  ClearPluginLogger();
}

}  // namespace

std::int32_t initialize(AccessoryGetApiFn getAccessoryAPI) {
  if (InitPluginLogger(getAccessoryAPI) != 0) return -1;
  // Declared outside the try block so that the catch handler can release whatever was already
  // created.
  std::shared_ptr<CPluginMain> main;
  std::shared_ptr<CNPPluginCore> core;
  try {
    PluginLog(kPluginLogInfo, "Plugin version : %s", kPluginVersion);
    main = CPluginMain::GetInstance();
    core = std::make_shared<CNPPluginCore>(main);
    main->SetListener(core);
    const int result = RegisterPluginCallbacks(getAccessoryAPI);
    if (result != 0) {
      FailInitialize(main, core, result);
      return result;
    }
    core->sendCallStatesToSDK();
    PluginLog(kPluginLogInfo, "NP Plugin initialized successfully");
    return 0;
  } catch (...) {
    // Nothing may leave an export; a failure here is a failed start.
    try {
      UnregisterPluginCallbacks();
      FailInitialize(main, core, -1);
    } catch (...) {
    }
    return -1;
  }
}

std::int16_t uninitialize() {
  try {
    UnregisterPluginCallbacks();
    PluginLog(kPluginLogInfo, "Plugin uninitialize initiated");
    if (auto main = CPluginMain::CurrentInstance()) main->ResetListener();
    CPluginMain::DestroyInstance();
  } catch (...) {
  }
  ClearPluginLogger();
  return 0;
}
