// The accessory plug-in ABI of the headset host.
//
// Host and plug-in meet only through the plain tables below: no classes, no
// exceptions and no ownership of the other side's memory cross the boundary.
// This header is shared, unchanged, by the host and by every plug-in; it
// depends on nothing but <stdint.h>.
//
// A plug-in is a shared library exporting
//   int32_t initialize(AccessoryGetApiFn getAccessoryAPI);   (required)
//   int16_t uninitialize(void);                               (optional)
// Inside `initialize` it asks for the logger table (apiType 2) and the
// call-control table (apiType 1), fills its callback table and registers it;
// in `uninitialize` it unregisters the same table. Every table belongs to the
// plug-in: it allocates it, clears it before asking (the host writes only the
// slots it fills) and keeps it alive while registered.
//
// Threads: the host calls every callback on its event handling thread, one
// client event at a time; the call-control and logger functions may be
// called from any thread. Texts are NUL-terminated 8-bit texts; texts, records
// and buffers handed to a callback are valid only during the call. Statuses
// are 16-bit: 0 done, -1 not possible.
#ifndef HEADSET_HOST_ACCESSORY_API_H_
#define HEADSET_HOST_ACCESSORY_API_H_

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef int16_t AccessoryStatus;
typedef struct AccessoryCallbacks AccessoryCallbacks;

// Which table getAccessoryAPI is asked for.
enum { ACCESSORY_CALL_CONTROL = 1, ACCESSORY_LOGGER = 2 };

// Passed by value. featureVersion (compared as a signed 16-bit value against
// 0x200 ... 0x700) decides which optional call-control slots are filled and,
// once stored at registration, which optional callbacks are called.
typedef struct AccessoryApiId {
  int16_t apiType;
  int16_t reserved;  // not read by the host
  int16_t featureVersion;
} AccessoryApiId;

#pragma pack(push, 1)
// One call, 112 bytes, no padding, integers little-endian. Text fields end at
// their first NUL or at the end of their array.
typedef struct AccessoryCallInfo {
  int32_t callId;
  int32_t kindCode;
  int32_t stateCode;
  int32_t flagValue;
  char remotePartyNumber[33];
  char extraText[63];
} AccessoryCallInfo;

// One subscriber entry, 83 bytes.
typedef struct AccessorySubscriberInfo {
  char loginId[33];
  char extraText[50];
} AccessorySubscriberInfo;
#pragma pack(pop)

// The configuration URL record handed to onHeadsetConfigUrl: 1104 bytes whose
// layout the host does not interpret.
enum { ACCESSORY_CONFIG_URL_RECORD_SIZE = 1104 };

// Call-control table: 28 base slots, more by featureVersion (0x200: 31,
// 0x300: 34, 0x500: 37, 0x700: 38).
typedef struct AccessoryCallControlApi {
  int32_t (*cwrapper_getAllCallInfo)(AccessoryCallInfo** callInfos, int32_t numCallInfo);
  AccessoryStatus (*cwrapper_getVoicemails)(int32_t* numberOfNewVoicemails);
  int32_t (*cwrapper_getSubscriberInfo)(AccessorySubscriberInfo** records, int32_t numberOfLines);
  AccessoryStatus (*cwrapper_makecall)(const char* deviceId, const char* digits);
  AccessoryStatus (*cwrapper_answercall)(const char* deviceId);
  AccessoryStatus (*cwrapper_answerCallWithDeviceType)(int32_t deviceType);
  AccessoryStatus (*cwrapper_endCall)(const char* deviceId);
  AccessoryStatus (*cwrapper_sendDigit)(const char* deviceId, char digit);
  AccessoryStatus (*cwrapper_audioMute)(const char* deviceId);
  AccessoryStatus (*cwrapper_audioUnmute)(const char* deviceId);
  int32_t (*cwrapper_isMicrophoneMuted)(void);
  AccessoryStatus (*cwrapper_startVideo)(void);
  AccessoryStatus (*cwrapper_stopVideo)(const char* text);
  int32_t (*cwrapper_isVideoSending)(void);
  AccessoryStatus (*cwrapper_volumeUp)(const char* deviceId);
  AccessoryStatus (*cwrapper_volumeDown)(const char* deviceId);
  AccessoryStatus (*cwrapper_onDeviceMicVolumeChanged)(const char* deviceId, int32_t volumeLevel);
  AccessoryStatus (*cwrapper_onDeviceSpeakerVolumeChanged)(const char* deviceId, int32_t volumeLevel);
  AccessoryStatus (*cwrapper_hold)(const char* deviceId);
  AccessoryStatus (*cwrapper_resume)(const char* deviceId);
  AccessoryStatus (*cwrapper_redial)(const char* deviceId);
  AccessoryStatus (*cwrapper_activeDeviceChanged)(const char* deviceId);
  AccessoryStatus (*cwrapper_audioDisconnected)(const char* deviceId);
  AccessoryStatus (*cwrapper_registerCallback)(struct AccessoryCallbacks* callbacks);
  AccessoryStatus (*cwrapper_unregisterCallback)(struct AccessoryCallbacks* callbacks);
  AccessoryStatus (*cwrapper_rejectCall)(const char* deviceId);
  AccessoryStatus (*cwrapper_dialVoicemail)(const char* deviceId);
  AccessoryStatus (*cwrapper_setDefaultAudioPath)(int32_t deviceType);
  // From featureVersion 0x200.
  AccessoryStatus (*cwrapper_checkVersion)(const char* deviceId, const char* deviceType, const char* currentVersion);
  AccessoryStatus (*cwrapper_upgradeResult)(const char* deviceId, int32_t result);
  AccessoryStatus (*cwrapper_registerCallbackWithVersionInfo)(struct AccessoryCallbacks* callbacks, AccessoryApiId id);
  // From 0x300.
  AccessoryStatus (*cwrapper_sendHttpRequest)(int32_t httpType, const char* url, const char* data, int32_t SeqNum);
  AccessoryStatus (*cwrapper_checkNewVersionFirmware)(const char* deviceId, const char* newVersion,
                                                      const char* firmwareName);
  AccessoryStatus (*cwrapper_resetResponse)(const char* deviceId, int16_t resetResult);
  // From 0x500.
  AccessoryStatus (*cwrapper_onHeadsetControlUpdate)(const char* deviceId, int32_t type, int32_t value);
  AccessoryStatus (*cwrapper_notifySettings)(const char* deviceId, const char* settings_json);
  AccessoryStatus (*cwrapper_settingsReady)(const char* deviceId, const char* settingsPath);
  // From 0x700.
  AccessoryStatus (*cwrapper_headsetToUIChannel)(const char* json_payload);
} AccessoryCallControlApi;

// Logger table. OpenLogger returns 0 and writes nothing through the handle;
// LogMessage ignores the handle, writes the formatted line to the host log at
// `level` and forwards it to the client.
typedef struct AccessoryLoggerApi {
  AccessoryStatus (*OpenLogger)(const char* name, void** handle);
  void (*LogMessage)(void* handle, int32_t level, const char* format, ...);
} AccessoryLoggerApi;

// Callback table, filled and registered by the plug-in. A null slot is
// skipped. Slots 0 to 22 are called for every registered table; slots 23 to
// 36 only for a table registered with version information whose stored
// featureVersion reaches the minimum noted. Results are ignored unless noted.
struct AccessoryCallbacks {
  AccessoryStatus (*onAudioMute)(void);
  AccessoryStatus (*onAudioUnmute)(void);
  AccessoryStatus (*onVideoStarted)(void);
  AccessoryStatus (*onVideoStopped)(void);
  // Slots 4 to 12: the current call record, the host's call list (up to 20
  // pointers) and its count.
  AccessoryStatus (*onOffHook)(AccessoryCallInfo* current, AccessoryCallInfo** list, int32_t count);
  AccessoryStatus (*onReorder)(AccessoryCallInfo* current, AccessoryCallInfo** list, int32_t count);
  AccessoryStatus (*onBusy)(AccessoryCallInfo* current, AccessoryCallInfo** list, int32_t count);
  AccessoryStatus (*onIncoming)(AccessoryCallInfo* current, AccessoryCallInfo** list, int32_t count);
  AccessoryStatus (*onCallWaiting)(AccessoryCallInfo* current, AccessoryCallInfo** list, int32_t count);
  AccessoryStatus (*onConnected)(AccessoryCallInfo* current, AccessoryCallInfo** list, int32_t count);
  AccessoryStatus (*onHold)(AccessoryCallInfo* current, AccessoryCallInfo** list, int32_t count);
  AccessoryStatus (*onOnHook)(AccessoryCallInfo* current, AccessoryCallInfo** list, int32_t count);
  AccessoryStatus (*onRemoteAlerting)(AccessoryCallInfo* current, AccessoryCallInfo** list, int32_t count);
  AccessoryStatus (*onSpeakerVolumeChanged)(int32_t audioType, int32_t volumeLevel);
  AccessoryStatus (*onSpeakerAudioMute)(int32_t audioType);
  AccessoryStatus (*onActiveDeviceChanged)(int32_t deviceType, const char* deviceId, const char* deviceName);
  AccessoryStatus (*onVoicemail)(int32_t voicemailNumber);
  AccessoryStatus (*onSetDeviceMicrophoneVolume)(const char* deviceId, int32_t volumeLevel);
  AccessoryStatus (*onSetDeviceSpeakerVolume)(const char* deviceId, int32_t volumeLevel);
  AccessoryStatus (*onPhoneRegistrationStatusChanged)(int32_t phoneStatus);
  AccessoryStatus (*notifySubscriberInfo)(AccessorySubscriberInfo** records, int32_t count);
  AccessoryStatus (*onDialDigitsEntered)(const char* digits);
  AccessoryStatus (*setLocale)(const char* locale);
  // 0x200
  AccessoryStatus (*onStartUpgrade)(const char* firmwarePath);
  // 0x300
  AccessoryStatus (*onHttpResponse)(const char* response, int32_t resultCode, int32_t sequenceNumber);
  int32_t (*onGetHeadsetConfig)(int32_t configType);                        // result sent back
  AccessoryStatus (*onSetHeadsetConfig)(int32_t configType, int32_t level);  // result sent back
  AccessoryStatus (*onHeadsetConfigUrl)(void* configUrlRecord);              // 1104 bytes
  AccessoryStatus (*onHeadsetConfigCheck)(const char* version);
  AccessoryStatus (*onResetHeadsetConfig)(void);  // nonzero reported
  // Writes a NUL-terminated text of at most bufferSize - 1 bytes.
  AccessoryStatus (*onGetHeadsetFirmwareVersion)(char* versionBuffer, int32_t bufferSize);
  // 0x400: sets up to *count entries to the addresses of 32-bit values (which
  // stay readable until the callback has returned) and may lower *count.
  AccessoryStatus (*onGetHeadsetCapabilityByDeviceId)(const char* deviceId, int32_t** capabilities, int32_t* count);
  // 0x500
  AccessoryStatus (*onHeadsetControlChange)(const char* deviceId, int32_t controlType, int32_t value);
  AccessoryStatus (*onGetSettingsPage)(const char* deviceId, char* pathBuffer, int32_t bufferSize);
  AccessoryStatus (*onSettings)(const char* deviceId, const char* command);  // nonzero reported
  // 0x600
  AccessoryStatus (*onSendHeadsetTestCmd)(const char* command);  // nonzero reported
  // 0x700
  AccessoryStatus (*onUiToHeadsetChannel)(const char* json);
};

// The host's one entry point, handed to the plug-in's `initialize`. Fills the
// table asked for and returns 0, or -1 for an unknown apiType.
typedef AccessoryStatus (*AccessoryGetApiFn)(AccessoryApiId id, void* table);
typedef int32_t (*AccessoryInitializeFn)(AccessoryGetApiFn getAccessoryAPI);
typedef int16_t (*AccessoryUninitializeFn)(void);

#ifdef __cplusplus
}  // extern "C"

static_assert(sizeof(AccessoryApiId) == 6, "AccessoryApiId is three 16-bit fields");
static_assert(sizeof(AccessoryCallInfo) == 112, "AccessoryCallInfo is a 112-byte wire record");
static_assert(offsetof(AccessoryCallInfo, remotePartyNumber) == 16 && offsetof(AccessoryCallInfo, extraText) == 49,
              "AccessoryCallInfo field offsets");
static_assert(sizeof(AccessorySubscriberInfo) == 83, "AccessorySubscriberInfo is an 83-byte wire record");
static_assert(sizeof(AccessoryCallControlApi) == 38 * sizeof(void*), "38 call-control slots");
static_assert(sizeof(AccessoryLoggerApi) == 2 * sizeof(void*), "2 logger slots");
static_assert(sizeof(AccessoryCallbacks) == 37 * sizeof(void*), "37 callback slots");
#endif

#endif  // HEADSET_HOST_ACCESSORY_API_H_
