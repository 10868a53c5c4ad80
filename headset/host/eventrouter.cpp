/*
 * Links headset plug-ins and the host application in both directions. Plug-ins call the free
 * functions through a table of function pointers, and these turn most calls into an event message
 * for the data handler or answer from the handler's state. The other way round, the router passes
 * host requests to the callback tables that plug-ins registered and sends several of the results
 * back as events. A plug-in first gets its function table, filled according to its feature
 * version, and then registers its callbacks. The router's containers share one mutex, which is
 * released before a plug-in is called.
 */
#include "headset/host/eventrouter.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <sstream>

#include "headset/host/eventdatahandler.h"
#include "headset/host/headsethost.h"
#include "headset/host/logger.h"

namespace {

// The handler is fetched afresh at each use and may be null. A bare test such as if (!Handler())
// drops its reference at once, so the functions below fetch and test again before use; the
// shared_ptr they then hold keeps the handler alive for the call.
std::shared_ptr<CEventDataHandler> Handler() { return CSHP::GetInstance()->eventDataHandler(); }

// Texts the plug-ins hand over; null is written as "NULL".
const char* Shown(const char* text) { return text ? text : "NULL"; }

// The index picks the name written to the log. It must be the same index that the function then
// sends, or the log would name another event than the one that went out.
#define EVENT_LOG(function, index, rest) \
  ZAD_LOG(function, "eventrouter", "on event to Parlune, event: " << kHostEventNames[index] << rest)

constexpr const char* kForwardNote = "... (*** log is too long, please find the full log in zad.log).";

}  // namespace

// ---- the call-control table ------------------------------------------------

namespace {

// Answered straight from the handler, with no event sent. Without a handler the count is 0, which
// the plug-in reads as an empty list.
std::int32_t cwrapper_getAllCallInfo(AccessoryCallInfo** callInfos, std::int32_t numCallInfo) {
  if (!Handler()) return 0;
  EVENT_LOG("cwrapper_getAllCallInfo", 0, ", numCallInfo: " << numCallInfo);
  auto handler = Handler();
  return handler ? handler->CopyCallInfo(callInfos, numCallInfo) : 0;
}

AccessoryStatus cwrapper_getVoicemails(std::int32_t* numberOfNewVoicemails) {
  if (!Handler()) return 0;
  EVENT_LOG("cwrapper_getVoicemails", 1,
            ", numberOfNewVoicemails: " << static_cast<const void*>(numberOfNewVoicemails));
  return 0;
}

// Like the call list, this is a direct answer with a count as its result, so a missing handler
// gives 0 and not the -1 used by the functions that send events.
std::int32_t cwrapper_getSubscriberInfo(AccessorySubscriberInfo** records, std::int32_t numberOfLines) {
  if (!Handler()) return 0;
  EVENT_LOG("cwrapper_getSubscriberInfo", 2, ", numberOfLines: " << numberOfLines);
  auto handler = Handler();
  return handler ? handler->LendSubscriberInfo(records, numberOfLines) : 0;
}

// The status says just that a handler existed at the first check. A 0 does not confirm that the
// event was delivered, because the handler may be gone by the second fetch.
AccessoryStatus cwrapper_makecall(const char* deviceId, const char* digits) {
  if (!Handler()) return -1;
  // The number dialled is the user's business: only its length is logged.
  EVENT_LOG("cwrapper_makecall", 3, ", deviceId: " << Shown(deviceId) << ", digits: " << MaskedForLog(digits));
  if (auto handler = Handler()) handler->SendEventWithTwoTexts(3, deviceId, digits);
  return 0;
}

// The functions that send one event with the device id only.
template <int kIndex>
AccessoryStatus SendDeviceId(const char* function, const char* deviceId) {
  if (!Handler()) return -1;
  EVENT_LOG(function, kIndex, ", deviceId: " << Shown(deviceId));
  // The template index serves both the log line and the message, so a wrapper cannot log one event
  // and send another.
  if (auto handler = Handler()) handler->SendEventWithText(kIndex, deviceId);
  return 0;
}

// The number in angle brackets is the position in kHostEventNames. Reordering that table would
// change the event these wrappers send, so both have to be changed together.
AccessoryStatus cwrapper_answercall(const char* id) { return SendDeviceId<4>("cwrapper_answercall", id); }
AccessoryStatus cwrapper_endCall(const char* id) { return SendDeviceId<6>("cwrapper_endCall", id); }
AccessoryStatus cwrapper_volumeUp(const char* id) { return SendDeviceId<14>("cwrapper_volumeUp", id); }
AccessoryStatus cwrapper_volumeDown(const char* id) { return SendDeviceId<15>("cwrapper_volumeDown", id); }
AccessoryStatus cwrapper_hold(const char* id) { return SendDeviceId<18>("cwrapper_hold", id); }
AccessoryStatus cwrapper_resume(const char* id) { return SendDeviceId<19>("cwrapper_resume", id); }
AccessoryStatus cwrapper_redial(const char* id) { return SendDeviceId<20>("cwrapper_redial", id); }
AccessoryStatus cwrapper_activeDeviceChanged(const char* id) {
  return SendDeviceId<21>("cwrapper_activeDeviceChanged", id);
}
AccessoryStatus cwrapper_audioDisconnected(const char* id) {
  return SendDeviceId<22>("cwrapper_audioDisconnected", id);
}
AccessoryStatus cwrapper_rejectCall(const char* id) { return SendDeviceId<23>("cwrapper_rejectCall", id); }
AccessoryStatus cwrapper_dialVoicemail(const char* id) { return SendDeviceId<24>("cwrapper_dialVoicemail", id); }

// Besides sending the event, this records the state in the handler, where
// cwrapper_isMicrophoneMuted reads it back. The status comes from the sending step alone and is -1
// when there was no handler.
AccessoryStatus cwrapper_audioMute(const char* id) {
  const AccessoryStatus status = SendDeviceId<8>("cwrapper_audioMute", id);
  if (auto handler = Handler()) handler->SetMicrophoneMuted(1);
  return status;
}

// Mirror of cwrapper_audioMute with event 9 and flag 0. The two must stay a pair, or the stored
// flag would no longer follow the plug-in's mute button.
AccessoryStatus cwrapper_audioUnmute(const char* id) {
  const AccessoryStatus status = SendDeviceId<9>("cwrapper_audioUnmute", id);
  if (auto handler = Handler()) handler->SetMicrophoneMuted(0);
  return status;
}

// Same scheme as SendDeviceId, for events whose single field is an integer device type instead of
// a device id.
template <int kIndex>
AccessoryStatus SendDeviceType(const char* function, std::int32_t deviceType) {
  if (!Handler()) return -1;
  EVENT_LOG(function, kIndex, ", deviceType: " << deviceType);
  if (auto handler = Handler()) handler->SendEventWithInt(kIndex, deviceType);
  return 0;
}

AccessoryStatus cwrapper_answerCallWithDeviceType(std::int32_t t) {
  return SendDeviceType<5>("cwrapper_answerCallWithDeviceType", t);
}
AccessoryStatus cwrapper_setDefaultAudioPath(std::int32_t t) {
  return SendDeviceType<25>("cwrapper_setDefaultAudioPath", t);
}

AccessoryStatus cwrapper_sendDigit(const char* deviceId, char digit) {
  if (!Handler()) return -1;
  // The digit pressed stays out of the log: a fixed star is written whatever the key was. The
  // message below carries the real one.
  EVENT_LOG("cwrapper_sendDigit", 7, ", deviceId: " << Shown(deviceId) << ", digit: *");
  if (auto handler = Handler()) {
    std::string m;
    // Messages put together by hand start with the event name, then take their fields, and are
    // sent as one string. The order of the append calls is the order of the content.
    CEventDataHandler::AppendEventName(m, 7);
    CEventDataHandler::AppendTextAndByteFields(m, deviceId, digit);
    handler->SendMessage(m);
  }
  return 0;
}

std::int32_t cwrapper_isMicrophoneMuted() {
  if (!Handler()) return 0;
  auto handler = Handler();
  const std::int32_t muted = handler ? handler->MicrophoneMuted() : 0;
  // Logged after the read, unlike in the other functions, so that the line can show the value
  // returned. With no handler the answer is 0, the same as for an unmuted microphone.
  EVENT_LOG("cwrapper_isMicrophoneMuted", 10, ", muted: " << muted);
  return muted;
}

AccessoryStatus cwrapper_startVideo() {
  if (!Handler()) return -1;
  EVENT_LOG("cwrapper_startVideo", 11, "");
  if (auto handler = Handler()) handler->SendEvent(11);
  return 0;
}

AccessoryStatus cwrapper_stopVideo(const char* text) {
  if (!Handler()) return -1;
  EVENT_LOG("cwrapper_stopVideo", 12, "");
  // The text travels with the event but is left out of the log line above.
  if (auto handler = Handler()) handler->SendEventWithText(12, text);
  return 0;
}

std::int32_t cwrapper_isVideoSending() {
  if (!Handler()) return -1;
  EVENT_LOG("cwrapper_isVideoSending", 13, "");
  if (auto handler = Handler()) handler->SendEvent(13);
  return 0;
}

// Shared by the microphone and speaker wrappers, which differ just in the event index, 16 or 17.
// The level is passed on as the plug-in gave it, without a range check.
template <int kIndex>
AccessoryStatus SendVolume(const char* function, const char* deviceId, std::int32_t volumeLevel) {
  if (!Handler()) return -1;
  EVENT_LOG(function, kIndex, ", deviceId: " << Shown(deviceId) << ", volumeLevel: " << volumeLevel);
  if (auto handler = Handler()) handler->SendEventWithTextAndInt(kIndex, deviceId, volumeLevel);
  return 0;
}

AccessoryStatus cwrapper_onDeviceMicVolumeChanged(const char* id, std::int32_t level) {
  return SendVolume<16>("cwrapper_onDeviceMicVolumeChanged", id, level);
}
AccessoryStatus cwrapper_onDeviceSpeakerVolumeChanged(const char* id, std::int32_t level) {
  return SendVolume<17>("cwrapper_onDeviceSpeakerVolumeChanged", id, level);
}

AccessoryStatus cwrapper_registerCallback(AccessoryCallbacks* callbacks) {
  // One reference is held for the whole function, so the router tested and the router used belong
  // to the same handler.
  auto handler = Handler();
  if (!handler) return -1;
  ZAD_LOG("cwrapper_registerCallback", "eventrouter", "on event to Parlune, event: AddCallBksParluneToHeadset");
  // A null table is skipped but still answered with 0. This keeps null out of the registered set,
  // whose entries are dereferenced without a test when host requests are passed on.
  if (handler->eventRouter() && callbacks != nullptr) handler->eventRouter()->RegisterCallbacks(callbacks);
  return 0;
}

AccessoryStatus cwrapper_unregisterCallback(AccessoryCallbacks* callbacks) {
  auto handler = Handler();
  if (!handler) return -1;
  ZAD_LOG("cwrapper_unregisterCallback", "eventrouter",
          "on event to Parlune, event: RemoveCallBksParluneToHeadset");
  // A table that was not registered is simply not found, and the plug-in still gets 0.
  if (handler->eventRouter()) handler->eventRouter()->UnregisterCallbacks(callbacks);
  return 0;
}

AccessoryStatus cwrapper_checkVersion(const char* deviceId, const char* deviceType, const char* currentVersion) {
  if (!Handler()) return -1;
  EVENT_LOG("cwrapper_checkVersion", 28,
            ", deviceId: " << Shown(deviceId) << ", deviceType: " << Shown(deviceType)
                           << ", currentVersion: " << Shown(currentVersion));
  if (auto handler = Handler()) handler->SendEventWithThreeTexts(28, deviceId, deviceType, currentVersion);
  return 0;
}

AccessoryStatus cwrapper_upgradeResult(const char* deviceId, std::int32_t result) {
  if (!Handler()) return -1;
  EVENT_LOG("cwrapper_upgradeResult", 29, ", deviceId: " << Shown(deviceId) << ", result: " << result);
  if (auto handler = Handler()) handler->SendEventWithTextAndInt(29, deviceId, result);
  return 0;
}

AccessoryStatus cwrapper_registerCallbackWithVersionInfo(AccessoryCallbacks* callbacks, AccessoryApiId id) {
  auto handler = Handler();
  if (!handler) return -1;
  ZAD_LOG("cwrapper_registerCallbackWithVersionInfo", "eventrouter",
          "on event to Parlune, event: RegisterCallbackWithVersionInfo");
  // The version is stored before the table is registered. In the reverse order another thread
  // could find the table registered but without a version, and OptionalTables would leave it out
  // of a request.
  if (handler->eventRouter() && callbacks != nullptr) handler->eventRouter()->StoreApiId(callbacks, id);
  // Registration itself is left to the plain function, so both ways in share the null check and
  // the vendor entry. It writes its own log line, so one call here gives two.
  return cwrapper_registerCallback(callbacks);
}

AccessoryStatus cwrapper_sendHttpRequest(std::int32_t httpType, const char* url, const char* data,
                                         std::int32_t SeqNum) {
  if (!Handler()) return -1;
  // Addresses and bodies may carry credentials: their sizes only.
  EVENT_LOG("cwrapper_sendHttpRequest", 30,
            ", httpType: " << httpType << ", url: " << SizeForLog(url) << ", data: " << SizeForLog(data)
                           << ", SeqNum: " << SeqNum);
  if (auto handler = Handler()) {
    std::string m;
    CEventDataHandler::AppendEventName(m, 30);
    // This event has its own field layout, so it is built here and not through one of the
    // handler's ready-made send methods. SeqNum goes out with the request, and HttpResponse hands
    // a sequence number back, which lets a plug-in match the two.
    CEventDataHandler::AppendRequestFields(m, httpType, url, data, SeqNum);
    handler->SendMessage(m);
  }
  return 0;
}

AccessoryStatus cwrapper_checkNewVersionFirmware(const char* deviceId, const char* newVersion,
                                                 const char* firmwareName) {
  if (!Handler()) return -1;
  EVENT_LOG("cwrapper_checkNewVersionFirmware", 31,
            ", deviceId: " << Shown(deviceId) << ", newVersion: " << Shown(newVersion)
                           << ", firmwareName: " << Shown(firmwareName));
  if (auto handler = Handler()) handler->SendEventWithThreeTexts(31, deviceId, newVersion, firmwareName);
  return 0;
}

AccessoryStatus cwrapper_resetResponse(const char* deviceId, std::int16_t resetResult) {
  if (!Handler()) return -1;
  EVENT_LOG("cwrapper_resetResponse", 32, ", deviceId: " << Shown(deviceId) << ", resetResult: " << resetResult);
  if (auto handler = Handler()) {
    std::string m;
    CEventDataHandler::AppendEventName(m, 32);
    // The result is a 16-bit value and goes through the short appender; cwrapper_upgradeResult
    // sends a 32-bit result and uses the integer form. The field width is part of the message.
    CEventDataHandler::AppendTextAndShortFields(m, deviceId, resetResult);
    handler->SendMessage(m);
  }
  return 0;
}

AccessoryStatus cwrapper_onHeadsetControlUpdate(const char* deviceId, std::int32_t type, std::int32_t value) {
  if (!Handler()) return -1;
  EVENT_LOG("cwrapper_onHeadsetControlUpdate", 33,
            ", deviceId: " << Shown(deviceId) << ", type: " << type << ", value: " << value);
  if (auto handler = Handler()) {
    std::string m;
    CEventDataHandler::AppendEventName(m, 33);
    CEventDataHandler::AppendTextField(m, deviceId);
    CEventDataHandler::AppendTwoIntFields(m, type, value);
    handler->SendMessage(m);
  }
  return 0;
}

AccessoryStatus cwrapper_notifySettings(const char* deviceId, const char* settings_json) {
  if (!Handler()) return -1;
  // The settings document is logged by size alone, while the full text goes into the event. Keep
  // that split when adding fields here.
  EVENT_LOG("cwrapper_notifySettings", 27,
            ", deviceId: " << Shown(deviceId) << ", settings_json: " << SizeForLog(settings_json));
  if (auto handler = Handler()) handler->SendEventWithTwoTexts(27, deviceId, settings_json);
  return 0;
}

AccessoryStatus cwrapper_settingsReady(const char* deviceId, const char* settingsPath) {
  if (!Handler()) return -1;
  EVENT_LOG("cwrapper_settingsReady", 34,
            ", deviceId: " << Shown(deviceId) << ", settingsPath: " << Shown(settingsPath));
  if (auto handler = Handler()) handler->SendEventWithTwoTexts(34, deviceId, settingsPath);
  return 0;
}

// Plug-in half of the channel between headset and user interface; UiToHeadsetChannel carries the
// other direction. The payload is passed on unparsed, and the log gets its size.
AccessoryStatus cwrapper_headsetToUIChannel(const char* json_payload) {
  if (!Handler()) return -1;
  EVENT_LOG("cwrapper_headsetToUIChannel", 35, ", json_payload: " << SizeForLog(json_payload));
  if (auto handler = Handler()) handler->SendEventWithText(35, json_payload);
  return 0;
}

}  // namespace

// ---- the logger table ------------------------------------------------------

AccessoryStatus OpenLogger(const char* /*name*/, void** /*handle*/) { return 0; }

std::string ForwardedLogText(const std::string& text) {
  // The limit counts bytes: a text of 2047 is forwarded whole, while one of 2048 shrinks to its
  // first 200 followed by the note.
  if (text.size() < 2048) return text;
  return text.substr(0, 200) + kForwardNote;
}

void LogMessage(void* /*handle*/, std::int32_t level, const char* format, ...) {
  if (!Handler()) return;
  std::string text;
  // A null format is accepted: the text stays empty, and the empty entry is still logged and
  // forwarded.
  if (format != nullptr) {
    va_list args;
    va_start(args, format);
    va_list again;
    // The measuring pass below uses up args, so the second pass needs its own copy, taken before
    // the first one runs.
    va_copy(again, args);
    // With a null buffer and size 0, vsnprintf writes nothing and returns the length the full text
    // would have.
    const int length = std::vsnprintf(nullptr, 0, format, args);
    // A negative length means a formatting error and 0 an empty result; both leave the text empty.
    if (length > 0) {
      // One byte extra for the terminator that vsnprintf writes: "abc" has length 3 and needs a
      // buffer of 4. The assign below takes just the 3 characters.
      std::vector<char> buffer(static_cast<std::size_t>(length) + 1, '\0');
      std::vsnprintf(buffer.data(), buffer.size(), format, again);
      text.assign(buffer.data(), static_cast<std::size_t>(length));
    }
    va_end(again);
    va_end(args);
  }
  // The local log receives the complete text. Shortening applies to the forwarded copy alone,
  // which is why its note points to the log file.
  CSHPLogger::GetInstance()->log(level, "headsethost/src/eventrouter", __LINE__, "LogMessage", text);
  if (auto handler = Handler()) handler->SendLogMessage(level, ForwardedLogText(text).c_str());
}

// ---- the registry ----------------------------------------------------------

void CEventRouter::getAccLibInvokableAPIs(const AccessoryApiId* id, AccessoryCallControlApi* t) {
  // The entries up to the version check are set for every plug-in. Both pointers are used without
  // a null test, so the caller must pass a valid id and table.
  ZAD_LOG("CEventRouter::getAccLibInvokableAPIs", "eventrouter", "Setting Accessories Call Control API callbacks");
  t->cwrapper_getAllCallInfo = &cwrapper_getAllCallInfo;
  t->cwrapper_getVoicemails = &cwrapper_getVoicemails;
  t->cwrapper_getSubscriberInfo = &cwrapper_getSubscriberInfo;
  t->cwrapper_makecall = &cwrapper_makecall;
  t->cwrapper_answercall = &cwrapper_answercall;
  t->cwrapper_answerCallWithDeviceType = &cwrapper_answerCallWithDeviceType;
  t->cwrapper_endCall = &cwrapper_endCall;
  t->cwrapper_sendDigit = &cwrapper_sendDigit;
  t->cwrapper_audioMute = &cwrapper_audioMute;
  t->cwrapper_audioUnmute = &cwrapper_audioUnmute;
  t->cwrapper_isMicrophoneMuted = &cwrapper_isMicrophoneMuted;
  t->cwrapper_startVideo = &cwrapper_startVideo;
  t->cwrapper_stopVideo = &cwrapper_stopVideo;
  t->cwrapper_isVideoSending = &cwrapper_isVideoSending;
  t->cwrapper_volumeUp = &cwrapper_volumeUp;
  t->cwrapper_volumeDown = &cwrapper_volumeDown;
  t->cwrapper_onDeviceMicVolumeChanged = &cwrapper_onDeviceMicVolumeChanged;
  t->cwrapper_onDeviceSpeakerVolumeChanged = &cwrapper_onDeviceSpeakerVolumeChanged;
  t->cwrapper_hold = &cwrapper_hold;
  t->cwrapper_resume = &cwrapper_resume;
  t->cwrapper_redial = &cwrapper_redial;
  t->cwrapper_activeDeviceChanged = &cwrapper_activeDeviceChanged;
  t->cwrapper_audioDisconnected = &cwrapper_audioDisconnected;
  t->cwrapper_registerCallback = &cwrapper_registerCallback;
  t->cwrapper_unregisterCallback = &cwrapper_unregisterCallback;
  t->cwrapper_rejectCall = &cwrapper_rejectCall;
  t->cwrapper_dialVoicemail = &cwrapper_dialVoicemail;
  t->cwrapper_setDefaultAudioPath = &cwrapper_setDefaultAudioPath;
  // The groups below build on each other. Version 0x400, for example, gets the 0x200 and 0x300
  // groups but not those of 0x500 and 0x700. Entries above the plug-in's version are not written
  // and keep what the caller had in them.
  const std::int16_t version = id->featureVersion;
  if (version >= 0x200) {
    ZAD_LOG_AT(4, "CEventRouter::getAccLibInvokableAPIs", "eventrouter", "Plugin support upgrade API callbacks");
    t->cwrapper_checkVersion = &cwrapper_checkVersion;
    t->cwrapper_upgradeResult = &cwrapper_upgradeResult;
    t->cwrapper_registerCallbackWithVersionInfo = &cwrapper_registerCallbackWithVersionInfo;
  }
  if (version >= 0x300) {
    ZAD_LOG_AT(4, "CEventRouter::getAccLibInvokableAPIs", "eventrouter",
               "Plugin support service ability API callbacks");
    t->cwrapper_sendHttpRequest = &cwrapper_sendHttpRequest;
    t->cwrapper_checkNewVersionFirmware = &cwrapper_checkNewVersionFirmware;
    t->cwrapper_resetResponse = &cwrapper_resetResponse;
  }
  if (version >= 0x500) {
    ZAD_LOG_AT(4, "CEventRouter::getAccLibInvokableAPIs", "eventrouter",
               "Plugin support notify setting API callbacks");
    t->cwrapper_onHeadsetControlUpdate = &cwrapper_onHeadsetControlUpdate;
    t->cwrapper_notifySettings = &cwrapper_notifySettings;
    t->cwrapper_settingsReady = &cwrapper_settingsReady;
  }
  if (version >= 0x700) {
    ZAD_LOG_AT(4, "CEventRouter::getAccLibInvokableAPIs", "eventrouter",
               "Plugin support virtual channel API callbacks");
    t->cwrapper_headsetToUIChannel = &cwrapper_headsetToUIChannel;
  }
}

void CEventRouter::RegisterCallbacks(AccessoryCallbacks* table) {
  auto handler = Handler();
  // The vendor is asked for before the lock is taken, so no call into the handler runs while
  // mutex_ is held.
  const std::string vendor = handler ? handler->CurrentVendor() : std::string();
  std::lock_guard<std::mutex> lock(mutex_);
  registered_.insert(table);
  // A vendor has one entry, the table registered last. An earlier table of the same vendor stays
  // in registered_ and still gets host requests, but the replay of stored events goes to the newer
  // one.
  if (handler) vendors_[vendor] = table;
}

void CEventRouter::UnregisterCallbacks(AccessoryCallbacks* table) {
  auto handler = Handler();
  std::lock_guard<std::mutex> lock(mutex_);
  registered_.erase(table);
  if (!handler) return;
  // Every vendor entry of this table goes, so that no replay can reach a
  // table whose plug-in is being unloaded.
  for (auto it = vendors_.begin(); it != vendors_.end();) {
    // Erasing invalidates the iterator, so the loop continues from the one erase returns and moves
    // on by itself just when the entry stays.
    it = it->second == table ? vendors_.erase(it) : std::next(it);
  }
  // Forgetting the version matters because the key is an address: a later table placed at the same
  // address would otherwise inherit the old plug-in's version.
  ids_.erase(table);
}

void CEventRouter::StoreApiId(AccessoryCallbacks* table, const AccessoryApiId& id) {
  std::lock_guard<std::mutex> lock(mutex_);
  // A second call for the same table replaces the stored version.
  ids_[table] = id;
}

std::vector<AccessoryCallbacks*> CEventRouter::RegisteredTables() const {
  std::lock_guard<std::mutex> lock(mutex_);
  // Hands out a copy so that callers can run plug-in callbacks without the lock. A plug-in may
  // register or unregister from inside a callback, which takes mutex_ again and would deadlock if
  // it were still held.
  return {registered_.begin(), registered_.end()};
}

std::size_t CEventRouter::RegisteredCount() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return registered_.size();
}

std::vector<AccessoryCallbacks*> CEventRouter::OptionalTables(std::int16_t minimum) const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<AccessoryCallbacks*> out;
  for (AccessoryCallbacks* table : registered_) {
    const auto id = ids_.find(table);
    // A table registered without version information counts as not supporting optional callbacks.
    // With a minimum of 0x300, a table of version 0x200 is left out and one of 0x500 is kept.
    if (id == ids_.end() || id->second.featureVersion < minimum) continue;
    out.push_back(table);
  }
  return out;
}

void CEventRouter::LoadPreStoredEventsFromParluneForVendor(const std::string& vendor) {
  AccessoryCallbacks* t = nullptr;
  {
    // The lock covers just the lookup and ends with this block, before the callbacks below run. A
    // vendor without a registered table gets no replay.
    std::lock_guard<std::mutex> lock(mutex_);
    const auto it = vendors_.find(vendor);
    if (it == vendors_.end()) return;
    t = it->second;
  }
  auto handler = Handler();
  if (!handler) return;
  // The state is taken once and held in a local until the end, so the callbacks work from one
  // snapshot and the c_str() pointers stay valid while they run.
  const CEventDataHandler::ReplayState s = handler->GetReplayState();
  constexpr const char* kFn = "CEventRouter::LoadPreStoredEventsFromParluneForVendor";
  // Callbacks are optional entries: a null one is skipped, and the rest of the replay goes on.
  if (t->setLocale) {
    ZAD_LOG(kFn, "eventrouter", "call headset event func - setLocale, locale: " << s.locale);
    t->setLocale(s.locale.c_str());
  }
  if (t->notifySubscriberInfo) {
    ZAD_LOG(kFn, "eventrouter", "call headset event func - notifySubscriberInfo, subnum: " << s.subscriberCount);
    t->notifySubscriberInfo(s.subscribers, s.subscriberCount);
  }
  if (t->onVoicemail) {
    ZAD_LOG(kFn, "eventrouter", "call headset event func - onVoicemail, voicemailNum: " << s.voicemail);
    t->onVoicemail(s.voicemail);
  }
  if (t->onActiveDeviceChanged) {
    ZAD_LOG(kFn, "eventrouter",
            "call headset event func - onActiveDeviceChanged, activeDeviceType: "
                << s.activeDeviceType << ", sActiveDeviceId: " << s.activeDeviceId
                << ", sActiveDeviceName: " << s.activeDeviceName);
    t->onActiveDeviceChanged(s.activeDeviceType, s.activeDeviceId.c_str(), s.activeDeviceName.c_str());
  }
  if (t->onPhoneRegistrationStatusChanged) {
    ZAD_LOG(kFn, "eventrouter",
            "call headset event func - onPhoneRegistrationStatusChanged, phoneStatus: " << s.phoneStatus);
    t->onPhoneRegistrationStatusChanged(s.phoneStatus);
  }
}

void CEventRouter::MicrophoneAudioMute() {
  // The flag is set first, so a plug-in that asks for the mute state from within its callback
  // already gets the new one. It is also set when no plug-in is registered.
  if (auto handler = Handler()) handler->SetMicrophoneMuted(1);
  // The mute callbacks go to all registered tables, including those without a stored version,
  // unlike the requests that use OptionalTables.
  for (AccessoryCallbacks* t : RegisteredTables()) {
    if (t->onAudioMute) t->onAudioMute();
  }
}

void CEventRouter::MicrophoneAudioUnmute() {
  if (auto handler = Handler()) handler->SetMicrophoneMuted(0);
  for (AccessoryCallbacks* t : RegisteredTables()) {
    if (t->onAudioUnmute) t->onAudioUnmute();
  }
}

void CEventRouter::StartUpgrade(const char* path) {
  // The minimum matches the version at which getAccLibInvokableAPIs hands out the upgrade
  // functions, so a plug-in told to start can also report its result.
  for (AccessoryCallbacks* t : OptionalTables(0x200)) {
    if (t->onStartUpgrade) t->onStartUpgrade(path);
  }
}

void CEventRouter::HttpResponse(const char* response, std::int32_t resultCode, std::int32_t sequenceNumber) {
  for (AccessoryCallbacks* t : OptionalTables(0x300)) {
    if (t->onHttpResponse) t->onHttpResponse(response, resultCode, sequenceNumber);
  }
}

void CEventRouter::GetHeadsetConfig(std::int32_t type) {
  for (AccessoryCallbacks* t : OptionalTables(0x300)) {
    if (!t->onGetHeadsetConfig) continue;
    const std::int32_t result = t->onGetHeadsetConfig(type);
    // The event is sent inside the loop, one per plug-in that has the callback. Two such plug-ins
    // give two messages with index 36, and none gives no message at all.
    if (auto handler = Handler()) {
      std::string m;
      CEventDataHandler::AppendEventName(m, 36);
      CEventDataHandler::AppendIntField(m, result);
      handler->SendMessage(m);
    }
  }
}

void CEventRouter::SetHeadsetConfig(std::int32_t type, std::int32_t level) {
  for (AccessoryCallbacks* t : OptionalTables(0x300)) {
    if (!t->onSetHeadsetConfig) continue;
    const AccessoryStatus result = t->onSetHeadsetConfig(type, level);
    // The plug-in's status is reported whether it succeeded or not, in contrast to the requests
    // that send an event just on failure.
    if (auto handler = Handler()) handler->SendEventWithShort(37, result);
  }
}

void CEventRouter::HeadsetConfigUrl(void* record) {
  for (AccessoryCallbacks* t : OptionalTables(0x300)) {
    if (t->onHeadsetConfigUrl) t->onHeadsetConfigUrl(record);
  }
}

void CEventRouter::HeadsetConfigCheck(const char* version) {
  for (AccessoryCallbacks* t : OptionalTables(0x300)) {
    if (t->onHeadsetConfigCheck) t->onHeadsetConfigCheck(version);
  }
}

void CEventRouter::ResetHeadsetConfig() {
  for (AccessoryCallbacks* t : OptionalTables(0x300)) {
    if (!t->onResetHeadsetConfig) continue;
    // Success stays silent; a status other than 0 produces event 26 with a text. Settings and
    // SendHeadsetTestCmd use the same event, so the text alone tells the failures apart.
    if (t->onResetHeadsetConfig() != 0) {
      if (auto handler = Handler()) handler->SendEventWithText(26, "Reset headset config fail.");
    }
  }
}

void CEventRouter::GetHeadsetFirmwareVersion(char* buffer, std::int32_t size) {
  for (AccessoryCallbacks* t : OptionalTables(0x300)) {
    if (!t->onGetHeadsetFirmwareVersion) continue;
    const AccessoryStatus result = t->onGetHeadsetFirmwareVersion(buffer, size);
    // The buffer holds one byte more than the plug-in was told: a text
    // without its terminator still ends there.
    buffer[size] = '\0';
    // strnlen stops at the first terminator or at size. With size 4, the bytes "1.20" without a
    // terminator give all four characters, and "1.2" with one gives three.
    const std::string text(buffer, strnlen(buffer, static_cast<std::size_t>(size)));
    if (auto handler = Handler()) {
      std::string m;
      CEventDataHandler::AppendEventName(m, 38);
      CEventDataHandler::AppendShortField(m, result);
      // The number sent with the text is the buffer size the host asked for, not the length of the
      // version string.
      CEventDataHandler::AppendTextAndIntFields(m, text.c_str(), size);
      handler->SendMessage(m);
    }
  }
}

void CEventRouter::GetHeadsetCapabilityByDeviceId(const char* id, std::int32_t** entries, std::int32_t* count) {
  // Saved first because the plug-ins write to *count. The entries array must have room for this
  // many pointers, since all of them are cleared before a call.
  const std::int32_t capacity = *count;
  for (AccessoryCallbacks* t : OptionalTables(0x400)) {
    if (!t->onGetHeadsetCapabilityByDeviceId) continue;
    // Each plug-in starts from empty entries and the count the host gave, so
    // that no pointer of an earlier plug-in is read after its call.
    std::memset(entries, 0, sizeof(std::int32_t*) * static_cast<std::size_t>(capacity));
    *count = capacity;
    const AccessoryStatus result = t->onGetHeadsetCapabilityByDeviceId(id, entries, count);
    // The count a plug-in reports is not taken as it is. With a capacity of 8, a report of 12
    // becomes 8 and one of -1 becomes 0, so the list below is read within the array.
    const std::int32_t n = std::min(std::max<std::int32_t>(*count, 0), capacity);
    if (auto handler = Handler()) {
      std::string m;
      CEventDataHandler::AppendEventName(m, 39);
      CEventDataHandler::AppendShortAndIntListFields(m, result, entries, n);
      handler->SendMessage(m);
    }
  }
}

void CEventRouter::HeadsetControlChange(const char* id, std::int32_t type, std::int32_t value) {
  for (AccessoryCallbacks* t : OptionalTables(0x500)) {
    if (!t->onHeadsetControlChange) continue;
    const AccessoryStatus result = t->onHeadsetControlChange(id, type, value);
    if (auto handler = Handler()) handler->SendEventWithShort(40, result);
  }
}

void CEventRouter::GetSettingsPage(const char* id, char* buffer, std::int32_t size) {
  for (AccessoryCallbacks* t : OptionalTables(0x500)) {
    if (!t->onGetSettingsPage) continue;
    const AccessoryStatus result = t->onGetSettingsPage(id, buffer, size);
    // As with the firmware version, the caller must provide size + 1 bytes, because this writes
    // just past the part the plug-in was told about.
    buffer[size] = '\0';
    const std::string text(buffer, strnlen(buffer, static_cast<std::size_t>(size)));
    if (auto handler = Handler()) {
      std::string m;
      CEventDataHandler::AppendEventName(m, 41);
      // The status goes before the text here, and the message is sent even when the plug-in
      // reports a failure, so the receiver has to look at the status first.
      CEventDataHandler::AppendShortAndTextFields(m, result, text.c_str());
      handler->SendMessage(m);
    }
  }
}

void CEventRouter::Settings(const char* id, const char* command) {
  for (AccessoryCallbacks* t : OptionalTables(0x500)) {
    if (!t->onSettings) continue;
    // The command is handed over as it came, and the host hears back just when a plug-in refuses
    // it. Several refusing plug-ins give one event each.
    if (t->onSettings(id, command) != 0) {
      if (auto handler = Handler()) handler->SendEventWithText(26, "Unable to onSettings on the plug-in.");
    }
  }
}

void CEventRouter::SendHeadsetTestCmd(const char* command) {
  // Tables from version 0x600 take part. That version adds no entry to the function table above;
  // it matters just for this callback.
  for (AccessoryCallbacks* t : OptionalTables(0x600)) {
    if (!t->onSendHeadsetTestCmd) continue;
    if (t->onSendHeadsetTestCmd(command) != 0) {
      if (auto handler = Handler()) handler->SendEventWithText(26, "Unable to send test cmd on the plug-in.");
    }
  }
}

void CEventRouter::UiToHeadsetChannel(const char* json) {
  for (AccessoryCallbacks* t : OptionalTables(0x700)) {
    // Nothing is returned or reported here; a plug-in that wants to reply does so through
    // cwrapper_headsetToUIChannel, which is handed out from the same version, 0x700.
    if (t->onUiToHeadsetChannel) t->onUiToHeadsetChannel(json);
  }
}
