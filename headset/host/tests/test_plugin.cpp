// A small accessory plug-in for the host's tests. Every callback reports
// itself and its arguments through the host's LogMessage, so the report
// reaches the client as a "logMessage" event ("cb <name> <arguments>").
//
// Builds: plain (registers with cwrapper_registerCallback, asks for feature
// version 0), versioned (TEST_PLUGIN_VERSIONED: version 0x700 and
// cwrapper_registerCallbackWithVersionInfo) and TEST_PLUGIN_NO_INITIALIZE (no
// `initialize` at all). The digits "run-calls" make it call a fixed series of
// call-control functions from its own thread.
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

#include "headset/host/accessory_api.h"

// C linkage keeps the exported name unmangled, and default visibility keeps it in the dynamic
// symbol table even when the build hides symbols, so a lookup by plain name finds it.
#define EXPORT extern "C" __attribute__((visibility("default")))

namespace {

#ifdef TEST_PLUGIN_VERSIONED
constexpr std::int16_t kVersion = 0x700;
constexpr const char* kName = "versioned";
#else
// Only `initialize` reads this constant, so a build without that function would otherwise warn
// about it.
[[maybe_unused]] constexpr std::int16_t kVersion = 0;
constexpr const char* kName = "plain";
#endif

// Static storage starts zeroed, so LogMessage is null and REPORT stays silent until `initialize`
// has fetched the logger table.
AccessoryLoggerApi g_logger;
AccessoryCallControlApi g_api;
// Registration and unregistration both pass the address of this one object, which has static
// storage and so stays valid between the two calls.
AccessoryCallbacks g_callbacks;
// onGetHeadsetCapabilityByDeviceId hands out pointers to these elements, so they must outlive the
// callback.
std::int32_t g_capabilities[4] = {11, 22, 33, 44};

// The arguments are evaluated only when a logger is present. The expansion is a bare `if`, so an
// `else` written directly after a REPORT would attach to it.
#define REPORT(...) \
  if (g_logger.LogMessage) g_logger.LogMessage(nullptr, 5, __VA_ARGS__)

// Formats a call list for the report. A current call 12 with the list 12, 15 gives "current=12
// count=2 12 15"; a null current call with an empty list gives "current=-1 count=0". Each of the
// first `count` entries must be non-null.
std::string Calls(AccessoryCallInfo* current, AccessoryCallInfo** list, std::int32_t count) {
  std::string s = "current=" + std::to_string(current ? current->callId : -1) + " count=" + std::to_string(count);
  for (std::int32_t i = 0; i < count; ++i) s += " " + std::to_string(list[i]->callId);
  return s;
}

// Defines one callback with the call-list signature. The slot name is also turned into text, so
// the reported name cannot drift from the function's name. The temporary string from Calls lives
// until the LogMessage call has returned, which keeps its c_str() valid.
#define CALL_CALLBACK(slot)                                                               \
  AccessoryStatus slot(AccessoryCallInfo* current, AccessoryCallInfo** list, std::int32_t count) { \
    REPORT("cb %s %s %s", kName, #slot, Calls(current, list, count).c_str());            \
    return 0;                                                                             \
  }

AccessoryStatus onAudioMute() { REPORT("cb %s onAudioMute", kName); return 0; }
AccessoryStatus onAudioUnmute() { REPORT("cb %s onAudioUnmute", kName); return 0; }
AccessoryStatus onVideoStarted() { REPORT("cb %s onVideoStarted", kName); return 0; }
AccessoryStatus onVideoStopped() { REPORT("cb %s onVideoStopped", kName); return 0; }
CALL_CALLBACK(onOffHook)
CALL_CALLBACK(onReorder)
CALL_CALLBACK(onBusy)
CALL_CALLBACK(onIncoming)
CALL_CALLBACK(onCallWaiting)
CALL_CALLBACK(onConnected)
CALL_CALLBACK(onHold)
CALL_CALLBACK(onOnHook)
CALL_CALLBACK(onRemoteAlerting)
AccessoryStatus onSpeakerVolumeChanged(std::int32_t type, std::int32_t level) {
  REPORT("cb %s onSpeakerVolumeChanged %d %d", kName, type, level);
  return 0;
}
AccessoryStatus onSpeakerAudioMute(std::int32_t type) { REPORT("cb %s onSpeakerAudioMute %d", kName, type); return 0; }
AccessoryStatus onActiveDeviceChanged(std::int32_t type, const char* id, const char* name) {
  REPORT("cb %s onActiveDeviceChanged %d %s %s", kName, type, id, name);
  return 0;
}
AccessoryStatus onVoicemail(std::int32_t n) { REPORT("cb %s onVoicemail %d", kName, n); return 0; }
AccessoryStatus onSetDeviceMicrophoneVolume(const char* id, std::int32_t level) {
  REPORT("cb %s onSetDeviceMicrophoneVolume %s %d", kName, id, level);
  return 0;
}
AccessoryStatus onSetDeviceSpeakerVolume(const char* id, std::int32_t level) {
  REPORT("cb %s onSetDeviceSpeakerVolume %s %d", kName, id, level);
  return 0;
}
AccessoryStatus onPhoneRegistrationStatusChanged(std::int32_t s) {
  REPORT("cb %s onPhoneRegistrationStatusChanged %d", kName, s);
  return 0;
}
AccessoryStatus notifySubscriberInfo(AccessorySubscriberInfo** records, std::int32_t count) {
  std::string s;
  // Each login brings its own leading space, which is why the format below has none between count
  // and list: logins "a" and "b" give "2 a b", and no records give just "0".
  for (std::int32_t i = 0; i < count; ++i) s += std::string(" ") + records[i]->loginId;
  REPORT("cb %s notifySubscriberInfo %d%s", kName, count, s.c_str());
  return 0;
}

// Apart from the HTTP slot, the functions are called without a null check, so `initialize` must
// have fetched the call-control table before this runs.
void RunCalls() {
  g_api.cwrapper_makecall("dev", "5551234");
  g_api.cwrapper_sendDigit("dev", '7');
  g_api.cwrapper_audioMute("dev");
  REPORT("muted %d", g_api.cwrapper_isMicrophoneMuted());
  g_api.cwrapper_onDeviceSpeakerVolumeChanged("dev", 40);
  // `initialize` zeroes the table before asking for it, so a slot the host does not fill stays
  // null and this request is skipped.
  if (g_api.cwrapper_sendHttpRequest) g_api.cwrapper_sendHttpRequest(2, "https://example.invalid/a", "body", 9);
  // Reported last, so its arrival tells a reader of the reports that the whole series was made.
  REPORT("calls done");
}

AccessoryStatus onDialDigitsEntered(const char* digits) {
  REPORT("cb %s onDialDigitsEntered %s", kName, digits);
  // The join holds this callback open until the series is finished. The host's functions are
  // therefore entered from another thread while the host is still inside onDialDigitsEntered, and
  // a lock held across the callback would block them.
  if (std::strcmp(digits, "run-calls") == 0) std::thread(RunCalls).join();
  return 0;
}
AccessoryStatus setLocale(const char* locale) { REPORT("cb %s setLocale %s", kName, locale); return 0; }
AccessoryStatus onStartUpgrade(const char* path) { REPORT("cb %s onStartUpgrade %s", kName, path); return 0; }
AccessoryStatus onHttpResponse(const char* response, std::int32_t code, std::int32_t seq) {
  REPORT("cb %s onHttpResponse %s %d %d", kName, response, code, seq);
  return 0;
}
std::int32_t onGetHeadsetConfig(std::int32_t type) {
  REPORT("cb %s onGetHeadsetConfig %d", kName, type);
  // The answer depends on the argument, so type 3 returns 30 and a mixed-up type shows in the
  // result.
  return type * 10;
}
AccessoryStatus onSetHeadsetConfig(std::int32_t type, std::int32_t level) {
  REPORT("cb %s onSetHeadsetConfig %d %d", kName, type, level);
  // Echoes the level as the status: level 4 comes back as 4.
  return static_cast<AccessoryStatus>(level);
}
AccessoryStatus onHeadsetConfigUrl(void* record) {
  // Reads one byte far into the record, so the caller must pass at least 1104 bytes. The unsigned
  // type makes it print as 0 to 255.
  REPORT("cb %s onHeadsetConfigUrl %d", kName, static_cast<unsigned char*>(record)[1103]);
  return 0;
}
AccessoryStatus onHeadsetConfigCheck(const char* v) { REPORT("cb %s onHeadsetConfigCheck %s", kName, v); return 0; }
AccessoryStatus onResetHeadsetConfig() { REPORT("cb %s onResetHeadsetConfig", kName); return 1; }
AccessoryStatus onGetHeadsetFirmwareVersion(char* buffer, std::int32_t size) {
  REPORT("cb %s onGetHeadsetFirmwareVersion %d", kName, size);
  // Fills the whole buffer without a terminator: the host must still end it.
  std::memset(buffer, 'v', static_cast<std::size_t>(size));
  return 3;
}
AccessoryStatus onGetHeadsetCapabilityByDeviceId(const char* id, std::int32_t** entries, std::int32_t* count) {
  REPORT("cb %s onGetHeadsetCapabilityByDeviceId %s %d", kName, id, *count);
  // Limits the writes to the smaller of the caller's room and the four values: room for 2 gets two
  // pointers, room for 10 gets four, and zero or less gets none.
  const std::int32_t n = *count < 4 ? *count : 4;
  // The caller receives pointers into static storage, not copies, so it must not free them.
  for (std::int32_t i = 0; i < n; ++i) entries[i] = &g_capabilities[i];
  // Claims more entries than it was given: the host must clamp.
  *count = 1000;
  return 5;
}
AccessoryStatus onHeadsetControlChange(const char* id, std::int32_t type, std::int32_t value) {
  REPORT("cb %s onHeadsetControlChange %s %d %d", kName, id, type, value);
  return 6;
}
AccessoryStatus onGetSettingsPage(const char* id, char* buffer, std::int32_t size) {
  REPORT("cb %s onGetSettingsPage %s %d", kName, id, size);
  // Unlike the firmware callback, snprintf cuts the text to fit and terminates it: id "dev" with
  // size 8 yields "/settin".
  std::snprintf(buffer, static_cast<std::size_t>(size), "/settings/%s", id);
  return 7;
}
AccessoryStatus onSettings(const char* id, const char* command) {
  REPORT("cb %s onSettings %s %s", kName, id, command);
  return 0;
}
AccessoryStatus onSendHeadsetTestCmd(const char* command) {
  REPORT("cb %s onSendHeadsetTestCmd %s", kName, command);
  return 1;
}
AccessoryStatus onUiToHeadsetChannel(const char* json) { REPORT("cb %s onUiToHeadsetChannel %s", kName, json); return 0; }

void FillCallbacks() {
  // The initializers are positional and must follow the member order of AccessoryCallbacks.
  // Swapping two callbacks with the same signature would still compile but answer for the wrong
  // event.
  g_callbacks = AccessoryCallbacks{
      onAudioMute, onAudioUnmute, onVideoStarted, onVideoStopped, onOffHook, onReorder, onBusy, onIncoming,
      onCallWaiting, onConnected, onHold, onOnHook, onRemoteAlerting, onSpeakerVolumeChanged, onSpeakerAudioMute,
      onActiveDeviceChanged, onVoicemail, onSetDeviceMicrophoneVolume, onSetDeviceSpeakerVolume,
      onPhoneRegistrationStatusChanged, notifySubscriberInfo, onDialDigitsEntered, setLocale, onStartUpgrade,
      onHttpResponse, onGetHeadsetConfig, onSetHeadsetConfig, onHeadsetConfigUrl, onHeadsetConfigCheck,
      onResetHeadsetConfig, onGetHeadsetFirmwareVersion, onGetHeadsetCapabilityByDeviceId, onHeadsetControlChange,
      onGetSettingsPage, onSettings, onSendHeadsetTestCmd, onUiToHeadsetChannel};
}

}  // namespace

#ifndef TEST_PLUGIN_NO_INITIALIZE
// Fetches the logger first, then the call-control table, and registers only once both are there
// and the callbacks are filled in. A refused table returns -1 with nothing registered.
EXPORT std::int32_t initialize(AccessoryGetApiFn getAccessoryAPI) {
  std::memset(&g_logger, 0, sizeof g_logger);
  std::memset(&g_api, 0, sizeof g_api);
  AccessoryApiId id{ACCESSORY_LOGGER, 1, kVersion};
  if (getAccessoryAPI(id, &g_logger) != 0) return -1;
  // Only the type changes, so both tables are requested for the same version.
  id.apiType = ACCESSORY_CALL_CONTROL;
  if (getAccessoryAPI(id, &g_api) != 0) return -1;
  FillCallbacks();
#ifdef TEST_PLUGIN_VERSIONED
  g_api.cwrapper_registerCallbackWithVersionInfo(&g_callbacks, AccessoryApiId{ACCESSORY_CALL_CONTROL, 1, kVersion});
#else
  g_api.cwrapper_registerCallback(&g_callbacks);
#endif
  REPORT("initialized %s", kName);
  return kVersion == 0 ? 0 : 7;  // a nonzero result is only logged by the host
}
#endif

EXPORT std::int16_t uninitialize() {
  // The slot is null if `initialize` never ran or did not get its table; then there is nothing to
  // unregister.
  if (g_api.cwrapper_unregisterCallback) g_api.cwrapper_unregisterCallback(&g_callbacks);
  return 0;
}

// For in-process tests: the table the plug-in registered.
EXPORT AccessoryCallbacks* test_plugin_callbacks() {
  // Filling here makes the table usable even when `initialize` has not run or is not built in.
  FillCallbacks();
  return &g_callbacks;
}
