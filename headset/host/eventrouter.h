// The registry of accessory plug-ins and the dispatch of client events to
// them; owns the plug-in loader.
//
// Every registered AccessoryCallbacks table is kept by pointer (the plug-in
// owns it), with the vendor whose loading it came from and, when registered
// with version information, the plug-in's AccessoryApiId. Walks visit the
// tables in ascending address order. Base callbacks reach every table;
// optional ones only tables whose stored featureVersion reaches the
// callback's minimum. Answers that the optional callbacks produce are sent to
// the client right after each call.
//
// Thread rules: dispatch, replay, loading and unloading run on the event
// handling thread. Registration is made by plug-ins from inside initialize
// and uninitialize; the registry's own mutex guards its containers, and walks
// take a snapshot, so a registration made from a callback changes later walks
// only. The mutex is never held while a plug-in runs.
#ifndef HEADSET_HOST_EVENTROUTER_H_
#define HEADSET_HOST_EVENTROUTER_H_

#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "headset/host/accessory_api.h"
#include "headset/host/pluginloader.h"

class CEventRouter {
 public:
  CPluginLoader& pluginLoader() { return loader_; }

  // Fills the call-control slots that `id`'s featureVersion allows.
  static void getAccLibInvokableAPIs(const AccessoryApiId* id, AccessoryCallControlApi* table);

  void RegisterCallbacks(AccessoryCallbacks* table);
  void UnregisterCallbacks(AccessoryCallbacks* table);
  // Stores (or replaces) the identifier given with version information.
  void StoreApiId(AccessoryCallbacks* table, const AccessoryApiId& id);

  // The registered tables, ascending by address (a snapshot).
  std::vector<AccessoryCallbacks*> RegisteredTables() const;
  std::size_t RegisteredCount() const;

  void LoadPreStoredEventsFromParluneForVendor(const std::string& vendor);

  void MicrophoneAudioMute();
  void MicrophoneAudioUnmute();
  void StartUpgrade(const char* path);
  void HttpResponse(const char* response, std::int32_t resultCode, std::int32_t sequenceNumber);
  void GetHeadsetConfig(std::int32_t type);
  void SetHeadsetConfig(std::int32_t type, std::int32_t level);
  void HeadsetConfigUrl(void* record);
  void HeadsetConfigCheck(const char* version);
  void ResetHeadsetConfig();
  void GetHeadsetFirmwareVersion(char* buffer, std::int32_t size);
  // `entries` holds `capacity` zeroed entries; the plug-in's count is read
  // back through `count` and clamped to `capacity`.
  void GetHeadsetCapabilityByDeviceId(const char* id, std::int32_t** entries, std::int32_t* count);
  void HeadsetControlChange(const char* id, std::int32_t type, std::int32_t value);
  void GetSettingsPage(const char* id, char* buffer, std::int32_t size);
  void Settings(const char* id, const char* command);
  void SendHeadsetTestCmd(const char* command);
  void UiToHeadsetChannel(const char* json);

 private:
  // The tables eligible for an optional callback of minimum version `minimum`.
  std::vector<AccessoryCallbacks*> OptionalTables(std::int16_t minimum) const;

  mutable std::mutex mutex_;  // guards the three containers
  std::set<AccessoryCallbacks*> registered_;
  std::unordered_map<std::string, AccessoryCallbacks*> vendors_;
  std::map<AccessoryCallbacks*, AccessoryApiId> ids_;
  CPluginLoader loader_;
};

// The host's entry point handed to each plug-in's initialize.
extern "C" AccessoryStatus getAccessoryAPI(AccessoryApiId id, void* table);

// The logger table's functions.
AccessoryStatus OpenLogger(const char* name, void** handle);
void LogMessage(void* handle, std::int32_t level, const char* format, ...) __attribute__((format(printf, 3, 4)));
// What LogMessage forwards to the client for a formatted text: the text, or
// its first 200 characters and a note when it holds 2048 or more.
std::string ForwardedLogText(const std::string& text);

#endif  // HEADSET_HOST_EVENTROUTER_H_
