/*
 * Stands between the host's C-style tables and the plug-in's C++ interfaces, in both directions.
 * Outgoing requests are CPluginMain methods that copy the host's function table, test the slot and
 * call it. Incoming events arrive at free functions, which copy the host's records into owned
 * values, look up the listener through the current instance and turn its bool into a status. The
 * table, the instance and the listener each have a mutex of their own, held only to copy or swap,
 * so that neither a host call nor a listener call runs under one of them.
 */
#include "headset/plugin/plugin_main.h"

#include <array>
#include <cstring>

#include "headset/plugin/plugin_log.h"

namespace {

constexpr std::int32_t kMaxHostRecords = 20;  // the host hands over at most 20 records
// Number of record pointers offered to the host in getSubscriberInfo; a larger answer is cut to
// this.
constexpr std::int32_t kSubscriberBufferSize = 2;

// A function-local static is constructed on first use, so the mutex is ready whatever order global
// objects are initialised in.
std::mutex& ApiMutex() {
  static std::mutex mutex;
  return mutex;
}
AccessoryCallControlApi g_callControlApi;  // guarded by ApiMutex()

std::mutex& InstanceMutex() {
  static std::mutex mutex;
  return mutex;
}
// One owner among several: a callback or initialize may hold its own reference, so clearing this
// one does not necessarily destroy the object.
std::shared_ptr<CPluginMain> g_instance;  // guarded by InstanceMutex()

// The array size is deduced from the field, and the copy ends at the first NUL or at the array's
// end. A char[4] holding a, b, c, d without a terminator gives "abcd" and reads nothing beyond it.
template <std::size_t N>
std::string FieldText(const char (&field)[N]) {
  return std::string(field, ::strnlen(field, N));
}

// Types 1 to 3 pass unchanged and everything else becomes 0, so 2 stays 2 while 4 and -1 both give
// 0. Applied in both directions, to types from the host and to types sent to it.
std::int32_t MapDeviceType(std::int32_t type) { return type >= 1 && type <= 3 ? type : 0; }

}  // namespace

// Returns a copy of the table. A caller can test a slot and call it without holding the mutex, and
// a concurrent SetHostCallControlApi cannot empty the slot between the two steps.
AccessoryCallControlApi HostCallControlApi() {
  std::lock_guard<std::mutex> lock(ApiMutex());
  return g_callControlApi;
}

// Storing a default-constructed table is how the entry code switches host calls off: later
// requests find null slots.
void SetHostCallControlApi(const AccessoryCallControlApi& api) {
  std::lock_guard<std::mutex> lock(ApiMutex());
  g_callControlApi = api;
}

SoftphoneCallInfo ConvertCallInfo(const AccessoryCallInfo* record) {
  SoftphoneCallInfo info;
  // A null record gives a default-constructed result and an error line, so callers need no check
  // of their own unless they want to skip the entry.
  if (record == nullptr) {
    PluginLog(kPluginLogError, "Call information is empty");
    return info;
  }
  info.callId = record->callId;
  info.kind = record->kindCode == 1 || record->kindCode == 2 ? record->kindCode : 0;
  // Codes outside the accepted range become 0: state 10 is kept, 11 turns into 0, and in the line
  // above a kind of 3 does too.
  info.state = record->stateCode >= 1 && record->stateCode <= 10 ? record->stateCode : 0;
  // Only the exact value 1 is true; other non-zero values count as false.
  info.flag = record->flagValue == 1;
  info.remotePartyNumber = FieldText(record->remotePartyNumber);
  info.detailText = FieldText(record->extraText);
  return info;
}

SubscriberInfo ConvertSubscriberInfo(const AccessorySubscriberInfo* record) {
  SubscriberInfo info;
  if (record == nullptr) {
    PluginLog(kPluginLogError, "Call information is empty");
    return info;
  }
  info.loginId = FieldText(record->loginId);
  info.secondText = FieldText(record->extraText);
  return info;
}

std::vector<SoftphoneCallInfo> ConvertCallList(AccessoryCallInfo* const* list, std::int32_t count) {
  std::vector<SoftphoneCallInfo> out;
  if (list == nullptr) return out;
  // Limits the host's count to 0 to 20 before the array is indexed: -3 reads nothing, 25 reads the
  // first 20 entries.
  const std::int32_t n = count < 0 ? 0 : (count > kMaxHostRecords ? kMaxHostRecords : count);
  for (std::int32_t i = 0; i < n; ++i) {
    if (list[i] == nullptr) {
      PluginLog(kPluginLogError, "CallInfoList[%d] contains nullptr", i);
      // A null entry is left out, so the result can be shorter than the count, and positions after
      // the gap move up by one.
      continue;
    }
    out.push_back(ConvertCallInfo(list[i]));
  }
  return out;
}

// ---- CPluginMain -------------------------------------------------------------

std::shared_ptr<CPluginMain> CPluginMain::GetInstance() {
  std::lock_guard<std::mutex> lock(InstanceMutex());
  if (!g_instance) g_instance.reset(new CPluginMain());
  return g_instance;
}

std::shared_ptr<CPluginMain> CPluginMain::CurrentInstance() {
  // Unlike GetInstance this never creates the object. A callback that arrives after
  // DestroyInstance therefore gets null instead of bringing a new instance to life.
  std::lock_guard<std::mutex> lock(InstanceMutex());
  return g_instance;
}

void CPluginMain::DestroyInstance() {
  // Declared before the lock, hence destroyed after it. If this was the last reference, the
  // CPluginMain destructor runs with the instance mutex already released.
  std::shared_ptr<CPluginMain> dropped;
  std::lock_guard<std::mutex> lock(InstanceMutex());
  dropped.swap(g_instance);
}

// The line appears only while the logger is open, which is why the entry code destroys the
// instance before it clears the logger.
CPluginMain::~CPluginMain() { PluginLog(kPluginLogInfo, "CPluginMain destructor"); }

// Takes shared ownership, so the core lives as long as it is set here. The core refers back only
// weakly, which avoids a cycle that would keep both alive; ResetListener ends the ownership.
void CPluginMain::SetListener(std::shared_ptr<ISoftphoneListener> listener) {
  std::lock_guard<std::mutex> lock(listenerMutex_);
  listener_ = std::move(listener);
}

void CPluginMain::ResetListener() {
  std::shared_ptr<ISoftphoneListener> dropped;
  {
    std::lock_guard<std::mutex> lock(listenerMutex_);
    dropped.swap(listener_);
  }
  // The core may be destroyed here, outside the lock: its destructor stops the
  // library, whose threads may still ask for the listener.
}

std::shared_ptr<ISoftphoneListener> CPluginMain::Listener() {
  // The copy keeps the listener alive through the event being delivered, even if ResetListener
  // runs meanwhile. Whoever releases the last reference then runs its destructor.
  std::lock_guard<std::mutex> lock(listenerMutex_);
  return listener_;
}

void CPluginMain::getAllCallInfo(std::vector<SoftphoneCallInfo>& out) {
  PluginLog(kPluginLogInfo, "Getting all call information from SP");
  out.clear();
  const auto api = HostCallControlApi();
  if (api.cwrapper_getAllCallInfo == nullptr) return;
  // The host is given an array of pointers, each aimed at a zeroed record in this frame, and
  // writes the calls through them. The records last only until this method returns, so the results
  // are copied out below.
  std::array<AccessoryCallInfo, kCallInfoBufferSize> records{};
  std::array<AccessoryCallInfo*, kCallInfoBufferSize> pointers{};
  for (std::size_t i = 0; i < pointers.size(); ++i) pointers[i] = &records[i];
  const std::int32_t answer = api.cwrapper_getAllCallInfo(pointers.data(), kCallInfoBufferSize);
  PluginLog(kPluginLogInfo, "Number of call received from SP -> %d", answer);
  // A negative answer is treated as no calls, leaving the list empty.
  std::int32_t n = answer < 0 ? 0 : answer;
  // The host may know of more calls than there are buffers. The answer is then cut to the buffer
  // size, since indexing by it would run past the arrays.
  if (answer > kCallInfoBufferSize) {
    PluginLog(kPluginLogWarning, "Found more calls (%d) in SP, than allocated (%d) to get call info.", answer,
              kCallInfoBufferSize);
    n = kCallInfoBufferSize;
  }
  for (std::int32_t i = 0; i < n; ++i) out.push_back(ConvertCallInfo(pointers[static_cast<std::size_t>(i)]));
}

void CPluginMain::getSubscriberInfo(std::vector<SubscriberInfo>& out) {
  PluginLog(kPluginLogInfo, "Getting subscriber info from SP");
  out.clear();
  const auto api = HostCallControlApi();
  if (api.cwrapper_getSubscriberInfo == nullptr) return;
  // Here the pointers start out null and no records are supplied, unlike in getAllCallInfo: the
  // host sets the pointers itself.
  std::array<AccessorySubscriberInfo*, kSubscriberBufferSize> entries{};
  const std::int32_t filled = api.cwrapper_getSubscriberInfo(entries.data(), kSubscriberBufferSize);
  // Limits the answer to the array: -1 becomes 0 and 3 becomes 2.
  const std::int32_t n = filled < 0 ? 0 : (filled > kSubscriberBufferSize ? kSubscriberBufferSize : filled);
  for (std::int32_t i = 0; i < n; ++i) {
    const auto* record = entries[static_cast<std::size_t>(i)];
    // Checked here so that an entry the host left null is skipped and does not become an empty
    // subscriber.
    if (record != nullptr) out.push_back(ConvertSubscriberInfo(record));
  }
}

namespace {

// Slots taking one device id: log, then -1 for an empty slot or the host's status.
std::int16_t CallWithDeviceId(AccessoryStatus (*AccessoryCallControlApi::*slot)(const char*), const char* line,
                              const std::string& deviceId) {
  // The text serves as the format, so each caller must pass a literal containing exactly one %s,
  // for the device id.
  PluginLog(kPluginLogInfo, line, deviceId.c_str());
  const auto api = HostCallControlApi();
  // The pointer to member picks the slot from the local copy, so one function serves all requests
  // with this signature.
  auto fn = api.*slot;
  return fn == nullptr ? std::int16_t{-1} : fn(deviceId.c_str());
}

}  // namespace

std::int16_t CPluginMain::makeCall(const std::string& deviceId, const std::string& number) {
  PluginLog(kPluginLogInfo, "Plugin is initiating a call to %s, with device id %s", number.c_str(), deviceId.c_str());
  // Handled here and not by CallWithDeviceId because this slot takes two strings.
  const auto api = HostCallControlApi();
  return api.cwrapper_makecall == nullptr ? std::int16_t{-1} : api.cwrapper_makecall(deviceId.c_str(), number.c_str());
}

std::int16_t CPluginMain::answerCall(const std::string& deviceId) {
  return CallWithDeviceId(&AccessoryCallControlApi::cwrapper_answercall, "Plugin accepted a call with device id %s",
                          deviceId);
}

std::int16_t CPluginMain::answerCallWithDeviceType(std::int32_t type) {
  // Logs the type as received, before mapping: a type of 7 shows as 7 here, but the host is passed
  // 0.
  PluginLog(kPluginLogInfo, "Plugin accepted a call with device id %d", type);
  const auto api = HostCallControlApi();
  return api.cwrapper_answerCallWithDeviceType == nullptr ? std::int16_t{-1}
                                                          : api.cwrapper_answerCallWithDeviceType(MapDeviceType(type));
}

std::int16_t CPluginMain::endCall(const std::string& deviceId) {
  return CallWithDeviceId(&AccessoryCallControlApi::cwrapper_endCall, "Plugin ended a call with device id %s", deviceId);
}

std::int16_t CPluginMain::audioMute(const std::string& deviceId) {
  return CallWithDeviceId(&AccessoryCallControlApi::cwrapper_audioMute, "Plugin muted a call with device id %s",
                          deviceId);
}

std::int16_t CPluginMain::audioUnmute(const std::string& deviceId) {
  return CallWithDeviceId(&AccessoryCallControlApi::cwrapper_audioUnmute, "Plugin unmuted a call with device id %s",
                          deviceId);
}

std::int32_t CPluginMain::isMicrophoneMuted() {
  PluginLog(kPluginLogInfo, "Check if the microphone is muted or not.");
  const auto api = HostCallControlApi();
  // Gives -1 when the slot is empty, so a caller must compare with 1 or 0 and not treat the result
  // as a bool.
  return api.cwrapper_isMicrophoneMuted == nullptr ? -1 : api.cwrapper_isMicrophoneMuted();
}

std::int16_t CPluginMain::hold(const std::string& deviceId) {
  return CallWithDeviceId(&AccessoryCallControlApi::cwrapper_hold, "Plugin is holding active call with device id %s",
                          deviceId);
}

std::int16_t CPluginMain::resume(const std::string& deviceId) {
  return CallWithDeviceId(&AccessoryCallControlApi::cwrapper_resume,
                          "Plugin is resuming a held call with device id %s", deviceId);
}

std::int16_t CPluginMain::redial(const std::string& deviceId) {
  return CallWithDeviceId(&AccessoryCallControlApi::cwrapper_redial,
                          "Plugin is redialing last call with device id %s", deviceId);
}

// Tells the host about a change made on the plug-in's side; the opposite direction is the
// onActiveDeviceChanged callback below.
std::int16_t CPluginMain::activeDeviceChanged(const std::string& deviceId) {
  return CallWithDeviceId(&AccessoryCallControlApi::cwrapper_activeDeviceChanged,
                          "Plugin is changing the active device with device id %s", deviceId);
}

std::int16_t CPluginMain::rejectCall(const std::string& deviceId) {
  return CallWithDeviceId(&AccessoryCallControlApi::cwrapper_rejectCall,
                          "Plugin is rejecting the incoming call with device id %s", deviceId);
}

std::int16_t CPluginMain::setDefaultDeviceType(std::int32_t type) {
  PluginLog(kPluginLogInfo, "Set the default device type with device type %d", type);
  const auto api = HostCallControlApi();
  return api.cwrapper_setDefaultAudioPath == nullptr ? std::int16_t{-1}
                                                     : api.cwrapper_setDefaultAudioPath(MapDeviceType(type));
}

// ---- host callbacks --------------------------------------------------------
//
// Each runs on the host's event thread, holds the listener for the duration of
// the call and lets no exception out.

namespace {

std::shared_ptr<ISoftphoneListener> CurrentListener() {
  // The instance mutex is already released when Listener() takes its own, so the two are not held
  // together. The result is null without an instance or without a listener.
  auto main = CPluginMain::CurrentInstance();
  return main ? main->Listener() : nullptr;
}

AccessoryStatus Status(bool ok) { return ok ? AccessoryStatus{0} : AccessoryStatus{-1}; }

// An exception must not cross the function pointer into the host, so whatever is thrown, including
// a failed allocation while copying records, becomes -1. Each body has to return an
// AccessoryStatus.
template <typename F>
AccessoryStatus Guarded(F&& body) {
  try {
    return body();
  } catch (...) {
    return -1;
  }
}

AccessoryStatus onAudioMute() {
  return Guarded([] {
    PluginLog(kPluginLogInfo, "Plugin received onAudioMute event\n");
    auto listener = CurrentListener();
    // With no listener set, the condition is false and the host gets -1; otherwise the listener's
    // own answer decides.
    return Status(listener && listener->onAudioMute());
  });
}

AccessoryStatus onAudioUnmute() {
  return Guarded([] {
    PluginLog(kPluginLogInfo, "Plugin received onAudioUnmute event\n");
    auto listener = CurrentListener();
    return Status(listener && listener->onAudioUnmute());
  });
}

using CallEvent = bool (ISoftphoneListener::*)(const SoftphoneCallInfo&, const ISoftphoneListener::Calls&);

// Common path of the call events. The receivedLine argument is used as a format and needs exactly
// one %d for the call id, while invalidLine is printed as plain text.
AccessoryStatus DispatchCall(const char* invalidLine, const char* receivedLine, CallEvent event,
                             AccessoryCallInfo* current, AccessoryCallInfo** list, std::int32_t count) {
  return Guarded([&] {
    // A null list is refused even when count is 0; an empty but non-null list is accepted.
    if (current == nullptr || list == nullptr) {
      PluginLog(kPluginLogInfo, "%s", invalidLine);
      return AccessoryStatus{-1};
    }
    PluginLog(kPluginLogInfo, receivedLine, current->callId);
    // Both conversions copy the host's data, so the listener works on values that do not depend on
    // the host's records.
    const SoftphoneCallInfo call = ConvertCallInfo(current);
    const auto calls = ConvertCallList(list, count);
    auto listener = CurrentListener();
    return Status(listener && ((*listener).*event)(call, calls));
  });
}

// One name serves three purposes: the callback function, the listener method it calls and the text
// in the log. For onHold it defines a function onHold that logs "Plugin received onHold event for
// call id -> %d" and calls ISoftphoneListener::onHold.
#define PLUGIN_CALL_CALLBACK(name, invalid)                                                          \
  AccessoryStatus name(AccessoryCallInfo* current, AccessoryCallInfo** list, std::int32_t count) {   \
    return DispatchCall(invalid, "Plugin received " #name " event for call id -> %d", &ISoftphoneListener::name, \
                        current, list, count);                                                         \
  }

PLUGIN_CALL_CALLBACK(onIncoming, "Invalid incomingCallInfo or callInfoList received in onIncoming")
PLUGIN_CALL_CALLBACK(onCallWaiting, "Invalid incomingCallInfo or callInfoList received in onCallWaiting")
PLUGIN_CALL_CALLBACK(onRemoteAlerting, "Invalid incomingCallInfo or callInfoList received in onRemoteAlerting")
PLUGIN_CALL_CALLBACK(onBusy, "Invalid incomingCallInfo or callInfoList received in onBusy")
PLUGIN_CALL_CALLBACK(onReorder, "Invalid incomingCallInfo or callInfoList received in onReorder")
PLUGIN_CALL_CALLBACK(onConnected, "Invalid incomingCallInfo or callInfoList received onConnected event")
PLUGIN_CALL_CALLBACK(onHold, "Invalid incomingCallInfo or callInfoList received onHold event")
PLUGIN_CALL_CALLBACK(onOffHook, "Invalid incomingCallInfo or callInfoList received onOffHook event")
PLUGIN_CALL_CALLBACK(onOnHook, "Invalid incomingCallInfo or callInfoList received onOnHook event")
#undef PLUGIN_CALL_CALLBACK

AccessoryStatus onActiveDeviceChanged(std::int32_t type, const char* deviceId, const char* deviceName) {
  return Guarded([&] {
    // Needed before the strings are used: building a std::string from a null pointer is undefined.
    // An empty id does pass, and the core answers it by clearing the active device and returning
    // false, which the host sees as -1.
    if (deviceId == nullptr || deviceName == nullptr) {
      PluginLog(kPluginLogInfo, "Invalid deviceId or deviceName in onActiveDeviceChanged");
      return AccessoryStatus{-1};
    }
    PluginLog(kPluginLogInfo, "Plugin received onActiveDeviceChanged. Device Name  -> %s", deviceName);
    auto listener = CurrentListener();
    return Status(listener && listener->onActiveDeviceChanged(MapDeviceType(type), deviceId, deviceName));
  });
}

AccessoryStatus onPhoneRegistrationStatusChanged(std::int32_t status) {
  return Guarded([&] {
    PluginLog(kPluginLogInfo, "Plugin received onPhoneRegistrationStatusChanged event");
    auto listener = CurrentListener();
    // The status is passed on unmapped; the core ignores values it has no case for.
    return Status(listener && listener->onPhoneRegistrationStatusChanged(status));
  });
}

AccessoryStatus notifySubscriberInfo(AccessorySubscriberInfo** records, std::int32_t count) {
  return Guarded([&] {
    if (records == nullptr) {
      PluginLog(kPluginLogInfo, "Invalid subscriberInfoList received notifySubscriberInfo event");
      return AccessoryStatus{-1};
    }
    PluginLog(kPluginLogInfo, "Plugin received notification on subscriber info");
    std::vector<SubscriberInfo> list;
    const std::int32_t n = count < 0 ? 0 : (count > kMaxHostRecords ? kMaxHostRecords : count);
    // Null entries are kept as empty subscribers, not skipped as in ConvertCallList, so positions
    // match the host's list and the first entry the core reads is the host's first.
    for (std::int32_t i = 0; i < n; ++i) list.push_back(ConvertSubscriberInfo(records[i]));
    auto listener = CurrentListener();
    return Status(listener && listener->notifySubscriberInfo(list));
  });
}

// Events the plug-in takes no notice of; each stub is a function of its own.
AccessoryStatus onVideoStarted() { return 0; }
// Answering 0 reports these events to the host as handled, without looking up a listener.
AccessoryStatus onVideoStopped() { return 0; }
AccessoryStatus onSpeakerVolumeChanged(std::int32_t, std::int32_t) { return 0; }
AccessoryStatus onSetDeviceMicrophoneVolume(const char*, std::int32_t) { return 0; }
AccessoryStatus onSetDeviceSpeakerVolume(const char*, std::int32_t) { return 0; }
AccessoryStatus onDialDigitsEntered(const char*) { return 0; }
AccessoryStatus setLocale(const char*) { return 0; }

}  // namespace

// Writes only the slots named here, so the caller passes a freshly cleared table. The unqualified
// names refer to the free functions above, not to the listener methods of the same name. The table
// must be filled before it is registered.
void FillPluginCallbacks(AccessoryCallbacks& t) {
  t.onAudioMute = &onAudioMute;
  t.onAudioUnmute = &onAudioUnmute;
  t.onVideoStarted = &onVideoStarted;
  t.onVideoStopped = &onVideoStopped;
  t.onOffHook = &onOffHook;
  t.onReorder = &onReorder;
  t.onBusy = &onBusy;
  t.onIncoming = &onIncoming;
  t.onCallWaiting = &onCallWaiting;
  t.onConnected = &onConnected;
  t.onHold = &onHold;
  t.onOnHook = &onOnHook;
  t.onRemoteAlerting = &onRemoteAlerting;
  t.onSpeakerVolumeChanged = &onSpeakerVolumeChanged;
  t.onActiveDeviceChanged = &onActiveDeviceChanged;
  t.onSetDeviceMicrophoneVolume = &onSetDeviceMicrophoneVolume;
  t.onSetDeviceSpeakerVolume = &onSetDeviceSpeakerVolume;
  t.onPhoneRegistrationStatusChanged = &onPhoneRegistrationStatusChanged;
  t.notifySubscriberInfo = &notifySubscriberInfo;
  t.onDialDigitsEntered = &onDialDigitsEntered;
  t.setLocale = &setLocale;
}
