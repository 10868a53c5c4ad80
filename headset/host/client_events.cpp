// The handlers of the client's events and the state they keep.
//
// Every parameter must decode to exactly its kind's size (4 bytes for an
// int32, 2 for an int16, the record size for a record); a message with any
// other length is dropped, so nothing is copied past a block. Texts keep at
// most 2047 bytes, up to their first NUL. Numbers, digits, payloads and
// responses are logged by size or masked, never in the clear.
#include <algorithm>
#include <cstring>
#include <utility>

#include "common/encoding/encoding.h"
#include "headset/host/eventdatahandler.h"
#include "headset/host/eventrouter.h"
#include "headset/host/logger.h"

namespace {

using Fields = CEventDataHandler::Fields;

// The function argument is pasted between string literals, so it must itself be a literal. expr
// may be a whole chain of << operands. CallEvent gets its name at run time and therefore calls
// ZAD_LOG directly.
#define EVENT_LINE(function, expr) \
  ZAD_LOG("CEventDataHandler::" function, "eventdatahandler", "Let headset handle event: " << expr)

// An empty field counts as decoded and leaves out empty. The fixed-size decoders below then refuse
// it by its length, while DecodeText turns it into an empty text.
bool DecodeBytes(const std::string& field, std::vector<std::uint8_t>& out) {
  out.clear();
  const int r = dvo::base64Decode(field, out);
  return r == dvo::kDecodeOk || r == dvo::kDecodeEmpty;
}

// Changes value only on success, so a caller's default survives a bad field.
bool DecodeInt(const std::string& field, std::int32_t& value) {
  std::vector<std::uint8_t> b;
  if (!DecodeBytes(field, b) || b.size() != 4) return false;
  // Assembles the bytes little-endian whatever the byte order of the machine: 2C 01 00 00 gives
  // 300, FF FF FF FF gives -1. Each byte is widened to unsigned 32 bits first, because shifting a
  // promoted signed int by 24 could reach its sign bit.
  value = static_cast<std::int32_t>(static_cast<std::uint32_t>(b[0]) | static_cast<std::uint32_t>(b[1]) << 8 |
                                    static_cast<std::uint32_t>(b[2]) << 16 | static_cast<std::uint32_t>(b[3]) << 24);
  return true;
}

bool DecodeShort(const std::string& field, std::int16_t& value) {
  std::vector<std::uint8_t> b;
  if (!DecodeBytes(field, b) || b.size() != 2) return false;
  // Both bytes are promoted to int before the shift, so nothing is lost before the narrowing: FE
  // FF gives 0xFFFE, which is -2.
  value = static_cast<std::int16_t>(static_cast<std::uint16_t>(b[0] | b[1] << 8));
  return true;
}

// At most 2047 bytes, up to the first NUL.
bool DecodeText(const std::string& field, std::string& text) {
  std::vector<std::uint8_t> b;
  if (!DecodeBytes(field, b)) return false;
  const std::size_t n = std::min(b.size(), CEventDataHandler::kDecodeBufferSize - 1);
  const auto* bytes = reinterpret_cast<const char*>(b.data());
  // The decoded bytes carry no terminator of their own, so the search for a NUL is bounded by n.
  // With no bytes the vector's pointer may be null, and strnlen is then not called.
  text.assign(bytes, n == 0 ? 0 : strnlen(bytes, n));
  return true;
}

// Copies a packed wire record as it stands, without converting its integers. The caller's block
// stays untouched unless the length matches exactly, so a record is filled whole or not at all.
bool DecodeBlock(const std::string& field, void* block, std::size_t size) {
  std::vector<std::uint8_t> b;
  if (!DecodeBytes(field, b) || b.size() != size) return false;
  std::memcpy(block, b.data(), size);
  return true;
}

// The record's number, masked; read within its array only.
std::string RemoteParty(const AccessoryCallInfo& record) {
  // A number that fills all 33 bytes has no NUL in the record. The bounded copy into a string
  // supplies the terminator that the c_str() below relies on.
  const std::string number(record.remotePartyNumber, strnlen(record.remotePartyNumber, sizeof record.remotePartyNumber));
  return MaskedForLog(number.c_str());
}

// Base walk over every registered table.
template <typename Slot, typename... Args>
void BaseWalk(const std::shared_ptr<CEventRouter>& router, Slot slot, Args... args) {
  // Without a router there are no tables to walk and the event ends here. The walk makes no check
  // of featureVersion, so it suits only the slots that every registered table may receive;
  // handlers for versioned slots go through a router method instead.
  if (!router) return;
  for (AccessoryCallbacks* t : router->RegisteredTables()) {
    if (t->*slot) (t->*slot)(args...);
  }
}

}  // namespace

// Binds each event name to its handler. The callables capture this, so they must not be run after
// this object is gone. In every handler the parameters start at f[1]; f[0] is not read.
bool CEventDataHandler::RegisterEventHandlers() {
  auto bind = [this](void (CEventDataHandler::*fn)(const Fields&)) {
    return [this, fn](const Fields& f) { (this->*fn)(f); };
  };
  // The nine call events share one body, CallEvent, and differ only in the logged name, the
  // smallest accepted field count and the callback slot.
  auto call = [this](const char* name, std::size_t minFields, CallSlot slot) {
    return [this, name, minFields, slot](const Fields& f) { CallEvent(f, name, minFields, slot); };
  };
  RegisterHandler("loadlib", bind(&CEventDataHandler::loadlib));
  RegisterHandler("MicrophoneAudioMute", bind(&CEventDataHandler::MicrophoneAudioMute));
  RegisterHandler("MicrophoneAudioUnmute", bind(&CEventDataHandler::MicrophoneAudioUnmute));
  RegisterHandler("VideoStarted", bind(&CEventDataHandler::VideoStarted));
  RegisterHandler("VideoStopped", bind(&CEventDataHandler::VideoStopped));
  RegisterHandler("Incoming", call("Incoming", 2, &AccessoryCallbacks::onIncoming));
  // The higher minimum is only an earlier exit. CallEvent also requires n + 3 fields with n at
  // least 1, so every call event needs four fields or more to get through.
  RegisterHandler("CallWaiting", call("CallWaiting", 3, &AccessoryCallbacks::onCallWaiting));
  RegisterHandler("RemoteAlerting", call("RemoteAlerting", 2, &AccessoryCallbacks::onRemoteAlerting));
  RegisterHandler("Busy", call("Busy", 2, &AccessoryCallbacks::onBusy));
  RegisterHandler("Reorder", call("Reorder", 2, &AccessoryCallbacks::onReorder));
  RegisterHandler("Connected", call("Connected", 2, &AccessoryCallbacks::onConnected));
  RegisterHandler("Hold", call("Hold", 2, &AccessoryCallbacks::onHold));
  RegisterHandler("OffHook", call("OffHook", 2, &AccessoryCallbacks::onOffHook));
  RegisterHandler("OnHook", call("OnHook", 2, &AccessoryCallbacks::onOnHook));
  RegisterHandler("SpeakerVolumeChanged", bind(&CEventDataHandler::SpeakerVolumeChanged));
  RegisterHandler("SpeakerAudioMute", bind(&CEventDataHandler::SpeakerAudioMute));
  RegisterHandler("Voicemail", bind(&CEventDataHandler::Voicemail));
  RegisterHandler("SetDeviceMicrophoneVolume", bind(&CEventDataHandler::SetDeviceMicrophoneVolume));
  RegisterHandler("SetDeviceSpeakerVolume", bind(&CEventDataHandler::SetDeviceSpeakerVolume));
  RegisterHandler("ActiveDeviceChanged", bind(&CEventDataHandler::ActiveDeviceChanged));
  RegisterHandler("NotifySubscriberNumbers", bind(&CEventDataHandler::NotifySubscriberNumbers));
  RegisterHandler("PhoneRegistrationStatusChanged", bind(&CEventDataHandler::PhoneRegistrationStatusChanged));
  RegisterHandler("DialDigitsEntered", bind(&CEventDataHandler::DialDigitsEntered));
  RegisterHandler("SetLocale", bind(&CEventDataHandler::SetLocale));
  RegisterHandler("StartUpgrade", bind(&CEventDataHandler::StartUpgrade));
  RegisterHandler("HttpResponse", bind(&CEventDataHandler::HttpResponse));
  RegisterHandler("GetHeadsetConfig", bind(&CEventDataHandler::GetHeadsetConfig));
  RegisterHandler("SetHeadsetConfig", bind(&CEventDataHandler::SetHeadsetConfig));
  RegisterHandler("HeadsetConfigUrl", bind(&CEventDataHandler::HeadsetConfigUrl));
  RegisterHandler("HeadsetConfigCheck", bind(&CEventDataHandler::HeadsetConfigCheck));
  RegisterHandler("ResetHeadsetConfig", bind(&CEventDataHandler::ResetHeadsetConfig));
  RegisterHandler("GetHeadsetFirmwareVersion", bind(&CEventDataHandler::GetHeadsetFirmwareVersion));
  RegisterHandler("GetHeadsetCapabilityByDeviceId", bind(&CEventDataHandler::GetHeadsetCapabilityByDeviceId));
  RegisterHandler("HeadsetControlChange", bind(&CEventDataHandler::HeadsetControlChange));
  RegisterHandler("GetSettingsPage", bind(&CEventDataHandler::GetSettingsPage));
  RegisterHandler("Settings", bind(&CEventDataHandler::Settings));
  RegisterHandler("SendHeadsetTestCmd", bind(&CEventDataHandler::SendHeadsetTestCmd));
  RegisterHandler("UiToHeadsetChannel", bind(&CEventDataHandler::UiToHeadsetChannel));
  RegisterHandler("ReturnAllCallInfo", bind(&CEventDataHandler::ReturnAllCallInfo));
  RegisterHandler("ReturnVoicemailsNum", bind(&CEventDataHandler::ReturnVoicemailsNum));
  RegisterHandler("ReturnSubscriberInfo", bind(&CEventDataHandler::ReturnSubscriberInfo));
  RegisterHandler("ReturnIsMicrophoneMuted", bind(&CEventDataHandler::ReturnIsMicrophoneMuted));
  // Accepted and deliberately without effect: the stored call list is replaced by the call events
  // and ReturnAllCallInfo only.
  RegisterHandler("UpdateCallInfoVector", [](const Fields&) {});
  RegisterHandler("FlushLog", [](const Fields&) { CSHPLogger::GetInstance()->flush(); });
  return true;
}

// ---- state -----------------------------------------------------------------

std::string CEventDataHandler::CurrentVendor() const {
  std::lock_guard<std::mutex> lock(stateMutex_);
  return currentVendor_;
}

// The flag is read and written under the state mutex because call-control functions may run on any
// plug-in thread while the event thread handles a message.
std::int32_t CEventDataHandler::MicrophoneMuted() const {
  std::lock_guard<std::mutex> lock(stateMutex_);
  return microphoneMuted_;
}

void CEventDataHandler::SetMicrophoneMuted(std::int32_t muted) {
  std::lock_guard<std::mutex> lock(stateMutex_);
  microphoneMuted_ = muted;
}

std::int32_t CEventDataHandler::CallCount() const {
  std::lock_guard<std::mutex> lock(stateMutex_);
  return static_cast<std::int32_t>(callList_.size());
}

std::size_t CEventDataHandler::HttpCacheSize() const {
  std::lock_guard<std::mutex> lock(stateMutex_);
  return httpCache_.size();
}

// Returns the number of calls held, not the number copied, so a caller can see that its array was
// too short: with 5 calls and n = 2, two records are copied and 5 is returned. A null array or an
// n below 1 copies nothing and still gets the count; null entries are skipped. Copying under the
// lock keeps ReplaceCallList from freeing a record halfway.
std::int32_t CEventDataHandler::CopyCallInfo(AccessoryCallInfo** out, std::int32_t n) const {
  std::lock_guard<std::mutex> lock(stateMutex_);
  const auto count = static_cast<std::int32_t>(callList_.size());
  const std::int32_t m = std::min(n, count);
  for (std::int32_t i = 0; out != nullptr && i < m; ++i) {
    if (out[i] != nullptr) std::memcpy(out[i], callList_[static_cast<std::size_t>(i)], sizeof(AccessoryCallInfo));
  }
  return count;
}

// Returns the number of entries served, unlike CopyCallInfo, which returns the full count. An
// entry that points to a record is filled in place; a null entry is set to a record owned by the
// host, which the caller must not free.
std::int32_t CEventDataHandler::LendSubscriberInfo(AccessorySubscriberInfo** out, std::int32_t n) {
  std::lock_guard<std::mutex> lock(stateMutex_);
  const std::int32_t m = std::min(n, static_cast<std::int32_t>(subscriberList_.size()));
  if (m <= 0 || out == nullptr) return 0;
  // Host-owned copies for null entries: one set per list generation, kept
  // after the list is replaced, so a plug-in thread never reads freed records.
  if (lentGeneration_ != subscriberGeneration_) {
    // Copies the whole list, not just the first m records, because a later call for the same
    // generation may ask for more of them.
    std::vector<std::unique_ptr<AccessorySubscriberInfo>> copies;
    for (const auto* record : subscriberList_) copies.push_back(std::make_unique<AccessorySubscriberInfo>(*record));
    lentSubscribers_.push_back(std::move(copies));
    // Bounds the memory held for lent records. A lent pointer stays valid until
    // kMaxLentSubscriberLists newer sets have been made, after which its set is dropped.
    if (lentSubscribers_.size() > kMaxLentSubscriberLists) lentSubscribers_.pop_front();
    lentGeneration_ = subscriberGeneration_;
  }
  // The newest set belongs to the current generation and has one copy for each entry of
  // subscriberList_, so the index k below fits both.
  const auto& lent = lentSubscribers_.back();
  for (std::int32_t i = 0; i < m; ++i) {
    const auto k = static_cast<std::size_t>(i);
    if (out[i] != nullptr) {
      std::memcpy(out[i], subscriberList_[k], sizeof(AccessorySubscriberInfo));
    } else {
      out[i] = lent[k].get();
    }
  }
  return m;
}

// Takes all the values under one lock, so they belong to the same moment. The subscribers pointer
// refers to the live array and not to a copy: it holds only until ReplaceSubscriberList runs, so
// it should be used on the event thread, which does the replacing.
CEventDataHandler::ReplayState CEventDataHandler::GetReplayState() {
  std::lock_guard<std::mutex> lock(stateMutex_);
  ReplayState s;
  s.locale = locale_;
  s.subscribers = subscriberList_.empty() ? nullptr : subscriberList_.data();
  s.subscriberCount = static_cast<std::int32_t>(subscriberList_.size());
  s.voicemail = voicemail_;
  s.activeDeviceType = activeDeviceType_;
  s.activeDeviceId = activeDeviceId_;
  s.activeDeviceName = activeDeviceName_;
  s.phoneStatus = phoneStatus_;
  return s;
}

// Decodes count consecutive fields starting at f[first]; the caller must already have checked that
// they exist. On failure out may hold the records decoded so far, so callers decode into a local
// vector and store it only on success. One bad record therefore leaves the previous list in place.
template <typename Record>
bool CEventDataHandler::DecodeRecords(const Fields& f, std::size_t first, std::size_t count,
                                      std::vector<std::unique_ptr<Record>>& out) {
  out.clear();
  for (std::size_t i = 0; i < count; ++i) {
    auto record = std::make_unique<Record>();
    if (!DecodeBlock(f[first + i], record.get(), sizeof(Record))) return false;
    out.push_back(std::move(record));
  }
  return true;
}

// callRecords_ owns the records and callList_ holds the plain pointers that the callbacks take, so
// the two are swapped under the same lock. Moving the unique_ptrs does not move the records, which
// keeps the pointers gathered beforehand valid. The old records leave in the parameter and are
// freed after the lock is released.
void CEventDataHandler::ReplaceCallList(std::vector<std::unique_ptr<AccessoryCallInfo>> records) {
  std::vector<AccessoryCallInfo*> list;
  for (auto& r : records) list.push_back(r.get());
  std::lock_guard<std::mutex> lock(stateMutex_);
  callRecords_.swap(records);
  callList_.swap(list);
}

void CEventDataHandler::ReplaceSubscriberList(std::vector<std::unique_ptr<AccessorySubscriberInfo>> records) {
  std::vector<AccessorySubscriberInfo*> list;
  for (auto& r : records) list.push_back(r.get());
  std::lock_guard<std::mutex> lock(stateMutex_);
  subscriberRecords_.swap(records);
  subscriberList_.swap(list);
  // Tells LendSubscriberInfo that its newest set of copies is out of date, so the next call makes
  // a new one.
  ++subscriberGeneration_;
}

// ---- handlers --------------------------------------------------------------

void CEventDataHandler::loadlib(const Fields& f) {
  if (f.size() < 2) return;
  std::string vendor;
  if (!DecodeText(f[1], vendor)) return;
  EVENT_LINE("loadlib", "loadlib: " << vendor);
  {
    // The lock covers the assignment alone. Loading a plug-in runs its code, which may call back
    // into the host, and a function that takes this non-recursive mutex would then deadlock.
    std::lock_guard<std::mutex> lock(stateMutex_);
    currentVendor_ = vendor;
  }
  if (!eventRouter_) return;
  // The vendor is stored before the load, so CurrentVendor already answers with the new name while
  // the plug-in starts. The pre-stored events come after the load.
  eventRouter_->pluginLoader().LoadPluginForVendor(vendor.c_str());
  eventRouter_->LoadPreStoredEventsFromParluneForVendor(vendor);
}

// With a router the muted state is left to it, and the flag is set here only when there is none.
// The unmute handler follows the same pattern with 0.
void CEventDataHandler::MicrophoneAudioMute(const Fields&) {
  EVENT_LINE("MicrophoneAudioMute", "MicrophoneAudioMute");
  if (eventRouter_) {
    eventRouter_->MicrophoneAudioMute();
  } else {
    SetMicrophoneMuted(1);
  }
}

void CEventDataHandler::MicrophoneAudioUnmute(const Fields&) {
  EVENT_LINE("MicrophoneAudioUnmute", "MicrophoneAudioUnmute");
  if (eventRouter_) {
    eventRouter_->MicrophoneAudioUnmute();
  } else {
    SetMicrophoneMuted(0);
  }
}

// Reads no parameter, so extra fields do no harm. The same holds for VideoStopped.
void CEventDataHandler::VideoStarted(const Fields&) {
  EVENT_LINE("VideoStarted", "VideoStarted");
  BaseWalk(eventRouter_, &AccessoryCallbacks::onVideoStarted);
}

void CEventDataHandler::VideoStopped(const Fields&) {
  EVENT_LINE("VideoStopped", "VideoStopped");
  BaseWalk(eventRouter_, &AccessoryCallbacks::onVideoStopped);
}

// Shared path of the call events: check the layout, decode everything, replace the stored list,
// log, then call the plug-ins. Any failure before the replacement drops the event with the state
// unchanged.
void CEventDataHandler::CallEvent(const Fields& f, const char* name, std::size_t minFields, CallSlot slot) {
  if (f.size() < minFields) return;
  std::int32_t n = 0;
  if (!DecodeInt(f.back(), n)) return;
  // The fields are the name, the current call, n list records and n itself. Two calls make 5
  // fields: f[1] is the current call, f[2] and f[3] the list, f[4] holds 2. The sum is done in 64
  // bits because n comes from the message and n + 3 could overflow 32.
  if (static_cast<std::int64_t>(f.size()) != static_cast<std::int64_t>(n) + 3) return;
  AccessoryCallInfo current{};
  if (!DecodeBlock(f[1], &current, sizeof current)) return;
  if (n < 1) return;
  // The layout check uses the full n, but only the first kMaxRecords records are decoded and
  // passed on. With a limit of 20, a message announcing 25 calls must have 28 fields, is logged as
  // 25 and reaches the plug-ins as 20.
  const std::size_t m = std::min<std::size_t>(static_cast<std::size_t>(n), kMaxRecords);
  std::vector<std::unique_ptr<AccessoryCallInfo>> records;
  if (!DecodeRecords(f, 2, m, records)) return;
  // Done before the callbacks, so a plug-in that asks for the calls from inside its callback gets
  // the list belonging to this event. The lock is free again by then, so that request does not
  // block.
  ReplaceCallList(std::move(records));
  const std::string function = std::string("CEventDataHandler::") + name;
  ZAD_LOG(function.c_str(), "eventdatahandler",
          "Let headset handle event: " << name << ": call info num : " << n
                                       << ", remote party number : " << RemoteParty(current));
  // Only this thread replaces the list, so its array stays valid during the calls.
  AccessoryCallInfo** list = callList_.data();
  const auto count = static_cast<std::int32_t>(m);
  // current is a local copy separate from the list, so its address is good only until the walk
  // returns.
  BaseWalk(eventRouter_, slot, &current, list, count);
}

void CEventDataHandler::SpeakerVolumeChanged(const Fields& f) {
  std::int32_t type = 0, level = 0;
  // The size test comes first because the decoders index f. Both values must decode before
  // anything is logged or called, so a plug-in never sees half an event.
  if (f.size() != 3 || !DecodeInt(f[1], type) || !DecodeInt(f[2], level)) return;
  EVENT_LINE("SpeakerVolumeChanged", "SpeakerVolumeChanged: audio type: " << type << ", volume level: " << level);
  BaseWalk(eventRouter_, &AccessoryCallbacks::onSpeakerVolumeChanged, type, level);
}

void CEventDataHandler::SpeakerAudioMute(const Fields& f) {
  std::int32_t type = 0;
  if (f.size() != 2 || !DecodeInt(f[1], type)) return;
  EVENT_LINE("SpeakerAudioMute", "SpeakerAudioMute: audio type: " << type);
  BaseWalk(eventRouter_, &AccessoryCallbacks::onSpeakerAudioMute, type);
}

void CEventDataHandler::Voicemail(const Fields& f) {
  std::int32_t value = 0;
  if (f.size() != 2 || !DecodeInt(f[1], value)) return;
  {
    // Kept for GetReplayState as well as passed on below. The block ends before the walk so that
    // no plug-in code runs with the mutex held.
    std::lock_guard<std::mutex> lock(stateMutex_);
    voicemail_ = value;
  }
  EVENT_LINE("Voicemail", "Voicemail: unreadVoicemailsPresent: " << value);
  BaseWalk(eventRouter_, &AccessoryCallbacks::onVoicemail, value);
}

void CEventDataHandler::SetDeviceMicrophoneVolume(const Fields& f) {
  std::string id;
  std::int32_t level = 0;
  if (f.size() != 3 || !DecodeText(f[1], id) || !DecodeInt(f[2], level)) return;
  EVENT_LINE("SetDeviceMicrophoneVolume", "SetDeviceMicrophoneVolume: deviceId: " << id << ", volume level: " << level);
  // id lives until the handler returns, which covers every callback in the walk; a plug-in that
  // needs the text later must copy it.
  BaseWalk(eventRouter_, &AccessoryCallbacks::onSetDeviceMicrophoneVolume, id.c_str(), level);
}

void CEventDataHandler::SetDeviceSpeakerVolume(const Fields& f) {
  std::string id;
  std::int32_t level = 0;
  if (f.size() != 3 || !DecodeText(f[1], id) || !DecodeInt(f[2], level)) return;
  EVENT_LINE("SetDeviceSpeakerVolume", "SetDeviceSpeakerVolume: deviceId: " << id << ", volume level: " << level);
  BaseWalk(eventRouter_, &AccessoryCallbacks::onSetDeviceSpeakerVolume, id.c_str(), level);
}

void CEventDataHandler::ActiveDeviceChanged(const Fields& f) {
  std::int32_t type = 0;
  std::string id, name;
  // Accepts fields beyond the fourth and ignores them, whereas most neighbours demand an exact
  // count.
  if (f.size() < 4 || !DecodeInt(f[1], type) || !DecodeText(f[2], id) || !DecodeText(f[3], name)) return;
  {
    // Type, id and name change under one lock, so GetReplayState cannot pair the id of one device
    // with the name of another.
    std::lock_guard<std::mutex> lock(stateMutex_);
    activeDeviceType_ = type;
    activeDeviceId_ = id;
    activeDeviceName_ = name;
  }
  EVENT_LINE("ActiveDeviceChanged",
             "ActiveDeviceChanged: deviceType: " << type << ", deviceId: " << id << ", deviceName: " << name);
  BaseWalk(eventRouter_, &AccessoryCallbacks::onActiveDeviceChanged, type, id.c_str(), name.c_str());
}

void CEventDataHandler::NotifySubscriberNumbers(const Fields& f) {
  std::int32_t n = 0;
  if (f.size() < 2 || !DecodeInt(f.back(), n)) return;
  // There is no current record here, so the total is n + 2 and the list starts at f[1]. Three
  // subscribers make 5 fields: f[1] to f[3] are the records and f[4] holds 3. A count below 1 is
  // dropped and the stored list stays.
  if (static_cast<std::int64_t>(f.size()) != static_cast<std::int64_t>(n) + 2 || n < 1) return;
  const std::size_t m = std::min<std::size_t>(static_cast<std::size_t>(n), kMaxRecords);
  std::vector<std::unique_ptr<AccessorySubscriberInfo>> records;
  if (!DecodeRecords(f, 1, m, records)) return;
  ReplaceSubscriberList(std::move(records));
  EVENT_LINE("NotifySubscriberNumbers", "NotifySubscriberNumbers: Subscriber info num: " << n);
  // Passes the live array without the lock, which works because the list is replaced only by
  // handlers on this same thread. The pointers end with the next replacement; LendSubscriberInfo
  // is the way to get longer-lived ones.
  BaseWalk(eventRouter_, &AccessoryCallbacks::notifySubscriberInfo, subscriberList_.data(),
           static_cast<std::int32_t>(m));
}

void CEventDataHandler::PhoneRegistrationStatusChanged(const Fields& f) {
  std::int32_t status = 0;
  if (f.size() != 2 || !DecodeInt(f[1], status)) return;
  {
    std::lock_guard<std::mutex> lock(stateMutex_);
    phoneStatus_ = status;
  }
  EVENT_LINE("PhoneRegistrationStatusChanged", "PhoneRegistrationStatusChanged: " << status);
  BaseWalk(eventRouter_, &AccessoryCallbacks::onPhoneRegistrationStatusChanged, status);
}

void CEventDataHandler::DialDigitsEntered(const Fields& f) {
  std::string digits;
  if (f.size() != 2 || !DecodeText(f[1], digits)) return;
  // Only the log line is masked; the plug-ins receive the digits as they were decoded.
  EVENT_LINE("DialDigitsEntered", "DialDigitsEntered: dial digits: " << MaskedForLog(digits.c_str()));
  BaseWalk(eventRouter_, &AccessoryCallbacks::onDialDigitsEntered, digits.c_str());
}

void CEventDataHandler::SetLocale(const Fields& f) {
  std::string locale;
  if (f.size() != 2 || !DecodeText(f[1], locale)) return;
  {
    std::lock_guard<std::mutex> lock(stateMutex_);
    locale_ = locale;
  }
  EVENT_LINE("SetLocale", "SetLocale: locale: " << locale);
  BaseWalk(eventRouter_, &AccessoryCallbacks::setLocale, locale.c_str());
}

void CEventDataHandler::StartUpgrade(const Fields& f) {
  std::string path;
  if (f.size() != 2 || !DecodeText(f[1], path)) return;
  EVENT_LINE("StartUpgrade", "StartUpgrade: firmware path: " << path);
  // onStartUpgrade is called only from featureVersion 0x200, so the event goes to the router
  // rather than through BaseWalk. The handlers after HttpResponse do the same for their versioned
  // slots.
  if (eventRouter_) eventRouter_->StartUpgrade(path.c_str());
}

// Delivers a response at once when it comes in one package; otherwise it collects the packages in
// httpCache_ under the sequence number and delivers them joined when the last gap closes.
// DecodeText limits each piece to 2047 bytes, so a longer response has to be split.
void CEventDataHandler::HttpResponse(const Fields& f) {
  constexpr const char* kFn = "CEventDataHandler::HttpResponse";
  if (f.size() != 6) {
    ZAD_LOG(kFn, "eventdatahandler",
            "Error: http response should contails 6 sections. if only 4 sections, please update your Parlune");
    return;
  }
  std::string piece;
  std::int32_t code = 0, seq = 0, total = 0, index = 0;
  if (!DecodeText(f[1], piece) || !DecodeInt(f[2], code) || !DecodeInt(f[3], seq) || !DecodeInt(f[4], total) ||
      !DecodeInt(f[5], index)) {
    return;
  }
  // A single package needs no cache, so its index is decoded but not checked.
  if (total == 1) {
    if (eventRouter_) eventRouter_->HttpResponse(piece.c_str(), code, seq);
    // The response may carry tokens or personal data: its size only.
    ZAD_LOG(kFn, "eventdatahandler",
            "Let headset handle event <HttpResponse> ret code: " << code << ", seq num:" << seq
                                                                 << "response size:" << piece.size());
    return;
  }
  // Declared outside the locked block so that the joined text outlives it and the router is called
  // with the mutex released.
  std::string joined;
  {
    std::lock_guard<std::mutex> lock(stateMutex_);
    auto it = httpCache_.find(seq);
    // A new entry takes its slot count from this package; an open one keeps its own.
    const bool fresh = it == httpCache_.end();
    const std::int32_t slots = fresh ? total : static_cast<std::int32_t>(it->second.slots.size());
    // The limits on total apply only when an entry is about to be created, since total then sets
    // the allocation. The index is checked against the real slot count: with 3 slots open, a
    // package claiming total 5 and index 3 is dropped because 3 is not below 3.
    if ((fresh && (total < 1 || total > kMaxHttpPackages)) || index < 0 || index >= slots) {
      ZAD_LOG(kFn, "eventdatahandler",
              "dropped <HttpResponse> package, seq num:" << seq << " total packages: " << total
                                                         << " current package:" << index);
      return;
    }
    if (it == httpCache_.end()) {
      // Reached only for a package that passed the checks above, so a malformed one cannot push
      // out a response that is still being collected.
      if (httpCache_.size() >= kMaxHttpCacheEntries) {
        // The oldest unfinished response gives way.
        auto oldest = std::min_element(httpCache_.begin(), httpCache_.end(), [](const auto& a, const auto& b) {
          // created is a running number, so the smallest is the response opened first, no matter
          // how recently one of its packages arrived.
          return a.second.created < b.second.created;
        });
        ZAD_LOG(kFn, "eventdatahandler", "cache <HttpResponse> full, dropping seq num:" << oldest->first);
        httpCache_.erase(oldest);
      }
      HttpEntry entry;
      entry.slots.resize(static_cast<std::size_t>(total));
      entry.created = ++httpCounter_;
      it = httpCache_.emplace(seq, std::move(entry)).first;
    }
    auto& entry = it->second;
    // A package sent again overwrites its own slot, so a repeat does not lengthen the response.
    entry.slots[static_cast<std::size_t>(index)] = piece;
    ZAD_LOG(kFn, "eventdatahandler",
            "cache <HttpResponse> ret code: " << code << ", seq num:" << seq << " total packages: " << total
                                              << " current package:" << index << " current size:" << piece.size());
    // Packages may come in any order. With total 3 and indexes 2, 0, 1 the first two calls return
    // here; the third fills the last gap and the pieces are joined as 0, 1, 2.
    if (std::any_of(entry.slots.begin(), entry.slots.end(), [](const std::string& s) { return s.empty(); })) return;
    for (const auto& s : entry.slots) joined += s;
    // The entry is removed before delivery, which frees the sequence number for a new response.
    // The reference entry is dead from here on; joined already holds its text.
    httpCache_.erase(it);
  }
  // The result code is the one in the package that completed the response; the codes of earlier
  // packages are not kept.
  if (eventRouter_) eventRouter_->HttpResponse(joined.c_str(), code, seq);
  ZAD_LOG(kFn, "eventdatahandler",
          "Let headset handle event <HttpResponse> ret code: " << code << ", seq num:" << seq << " total packages: "
                                                               << total << " total size: " << joined.size());
}

void CEventDataHandler::GetHeadsetConfig(const Fields& f) {
  std::int32_t type = 0;
  if (f.size() != 2 || !DecodeInt(f[1], type)) return;
  EVENT_LINE("GetHeadsetConfig", "GetHeadsetConfig: config type: " << type);
  if (eventRouter_) eventRouter_->GetHeadsetConfig(type);
}

void CEventDataHandler::SetHeadsetConfig(const Fields& f) {
  std::int32_t type = 0, level = 0;
  if (f.size() != 3 || !DecodeInt(f[1], type) || !DecodeInt(f[2], level)) return;
  EVENT_LINE("SetHeadsetConfig", "SetHeadsetConfig: config type: " << type << ", level: " << level);
  if (eventRouter_) eventRouter_->SetHeadsetConfig(type, level);
}

void CEventDataHandler::HeadsetConfigUrl(const Fields& f) {
  if (f.size() != 2) return;
  // The decoded record must be exactly this long, so the callback can read all 1104 bytes. The
  // buffer lasts only for the call.
  std::vector<std::uint8_t> record(ACCESSORY_CONFIG_URL_RECORD_SIZE);
  if (!DecodeBlock(f[1], record.data(), record.size())) return;
  EVENT_LINE("HeadsetConfigUrl", "HeadsetConfigUrl");
  if (eventRouter_) eventRouter_->HeadsetConfigUrl(record.data());
}

void CEventDataHandler::HeadsetConfigCheck(const Fields& f) {
  std::string version;
  if (f.size() != 2 || !DecodeText(f[1], version)) return;
  EVENT_LINE("HeadsetConfigCheck", "HeadsetConfigCheck: version: " << version);
  if (eventRouter_) eventRouter_->HeadsetConfigCheck(version.c_str());
}

void CEventDataHandler::ResetHeadsetConfig(const Fields&) {
  EVENT_LINE("ResetHeadsetConfig", "ResetHeadsetConfig");
  if (eventRouter_) eventRouter_->ResetHeadsetConfig();
}

void CEventDataHandler::GetHeadsetFirmwareVersion(const Fields& f) {
  std::int32_t size = 0;
  if (f.size() != 2 || !DecodeInt(f[1], size) || size < 1) return;
  // The size is chosen by the sender, so it is capped before it decides an allocation. Sizes below
  // 1 were dropped above.
  size = std::min(size, kMaxLentBufferSize);
  // One zeroed byte more than the plug-in is told, so the text always ends.
  std::vector<char> buffer(static_cast<std::size_t>(size) + 1, '\0');
  if (eventRouter_) eventRouter_->GetHeadsetFirmwareVersion(buffer.data(), size);
  // Restores the end in case the extra byte was overwritten. For a size of 64 the buffer has 65
  // bytes, the plug-in is told 64, and index 64 is the terminator used by the log line.
  buffer[static_cast<std::size_t>(size)] = '\0';
  EVENT_LINE("GetHeadsetFirmwareVersion", "GetHeadsetFirmwareVersion, version: " << buffer.data());
}

void CEventDataHandler::GetHeadsetCapabilityByDeviceId(const Fields& f) {
  std::string id;
  std::int32_t count = 0;
  if (f.size() != 3 || !DecodeText(f[1], id) || !DecodeInt(f[2], count) || count < 1) return;
  // Limits both the array below and the count handed on, so the two always agree when the call
  // starts.
  count = std::min(count, kMaxCapabilityEntries);
  EVENT_LINE("GetHeadsetCapabilityByDeviceId", "GetHeadsetCapabilityByDeviceId, deviceId: " << id);
  std::vector<std::int32_t*> entries(static_cast<std::size_t>(count), nullptr);
  // The plug-in fills the entries with addresses of its own values, and count may be lowered
  // through the pointer. Those addresses need only stay readable until the callback returns, so
  // nothing here reads them afterwards.
  if (eventRouter_) eventRouter_->GetHeadsetCapabilityByDeviceId(id.c_str(), entries.data(), &count);
}

void CEventDataHandler::HeadsetControlChange(const Fields& f) {
  std::string id;
  std::int32_t type = 0, value = 0;
  if (f.size() != 4 || !DecodeText(f[1], id) || !DecodeInt(f[2], type) || !DecodeInt(f[3], value)) return;
  EVENT_LINE("HeadsetControlChange",
             "HeadsetControlChange, device id: " << id << ", control type: " << type << ", value: " << value);
  if (eventRouter_) eventRouter_->HeadsetControlChange(id.c_str(), type, value);
}

void CEventDataHandler::GetSettingsPage(const Fields& f) {
  std::string id;
  std::int32_t size = 0;
  if (f.size() != 3 || !DecodeText(f[1], id) || !DecodeInt(f[2], size) || size < 1) return;
  size = std::min(size, kMaxLentBufferSize);
  // Same scheme as GetHeadsetFirmwareVersion: one byte beyond the size that is passed on, zeroed
  // first and terminated again after the call.
  std::vector<char> buffer(static_cast<std::size_t>(size) + 1, '\0');
  if (eventRouter_) eventRouter_->GetSettingsPage(id.c_str(), buffer.data(), size);
  buffer[static_cast<std::size_t>(size)] = '\0';
  EVENT_LINE("GetSettingsPage", "GetSettingsPage, device id: " << id << ", setting path: " << buffer.data());
}

void CEventDataHandler::Settings(const Fields& f) {
  std::string id, command;
  if (f.size() != 3 || !DecodeText(f[1], id) || !DecodeText(f[2], command)) return;
  // The command may hold settings data, so just its size is logged while the router gets the full
  // text. The test command and the JSON payload below are treated alike.
  EVENT_LINE("Settings", "Settings, device id: " << id << ", cmd: " << SizeForLog(command.c_str()));
  if (eventRouter_) eventRouter_->Settings(id.c_str(), command.c_str());
}

void CEventDataHandler::SendHeadsetTestCmd(const Fields& f) {
  std::string command;
  if (f.size() != 2 || !DecodeText(f[1], command)) return;
  EVENT_LINE("SendHeadsetTestCmd", "SendHeadsetTestCmd, test cmd: " << SizeForLog(command.c_str()));
  if (eventRouter_) eventRouter_->SendHeadsetTestCmd(command.c_str());
}

void CEventDataHandler::UiToHeadsetChannel(const Fields& f) {
  std::string json;
  if (f.size() != 2 || !DecodeText(f[1], json)) return;
  EVENT_LINE("UiToHeadsetChannel", "UiToHeadsetChannel, json: " << SizeForLog(json.c_str()));
  if (eventRouter_) eventRouter_->UiToHeadsetChannel(json.c_str());
}

// Takes in the call list without calling any plug-in. Unlike in CallEvent the count comes first:
// for two calls f[1] holds 2, f[2] and f[3] are the records, and the fifth field is required but
// not read. A count of 0 passes the layout check and leaves the stored list as it is.
void CEventDataHandler::ReturnAllCallInfo(const Fields& f) {
  std::int32_t n = 0;
  if (f.size() < 2 || !DecodeInt(f[1], n)) return;
  if (static_cast<std::int64_t>(f.size()) != static_cast<std::int64_t>(n) + 3) return;
  if (n >= 1) {
    const std::size_t m = std::min<std::size_t>(static_cast<std::size_t>(n), kMaxRecords);
    std::vector<std::unique_ptr<AccessoryCallInfo>> records;
    if (!DecodeRecords(f, 2, m, records)) return;
    ReplaceCallList(std::move(records));
  }
  EVENT_LINE("ReturnAllCallInfo", "ReturnAllCallInfo");
}

void CEventDataHandler::ReturnVoicemailsNum(const Fields& f) {
  std::int16_t unused = 0;
  std::int32_t value = 0;
  // The 16-bit field must decode although its value is not used, so a malformed one drops the
  // message and keeps the old voicemail value. No plug-in is notified here, in contrast to
  // Voicemail.
  if (f.size() < 3 || !DecodeShort(f[1], unused) || !DecodeInt(f[2], value)) return;
  {
    std::lock_guard<std::mutex> lock(stateMutex_);
    voicemail_ = value;
  }
  EVENT_LINE("ReturnVoicemailsNum", "ReturnVoicemailsNum");
}

void CEventDataHandler::ReturnSubscriberInfo(const Fields& f) {
  std::int32_t n = 0;
  // Together with the n + 3 check below, the minimum of four fields means n is at least 1. A
  // three-field message with a count of 0 is dropped here.
  if (f.size() < 4 || !DecodeInt(f[1], n)) return;
  if (static_cast<std::int64_t>(f.size()) != static_cast<std::int64_t>(n) + 3) return;
  if (n >= 1) {
    const std::size_t m = std::min<std::size_t>(static_cast<std::size_t>(n), kMaxRecords);
    std::vector<std::unique_ptr<AccessorySubscriberInfo>> records;
    if (!DecodeRecords(f, 2, m, records)) return;
    // Also advances the generation, so null entries in the next LendSubscriberInfo call receive
    // copies of these records.
    ReplaceSubscriberList(std::move(records));
  }
  EVENT_LINE("ReturnSubscriberInfo", "ReturnSubscriberInfo");
}

void CEventDataHandler::ReturnIsMicrophoneMuted(const Fields& f) {
  std::int32_t unused = 0;
  // The value is checked for form and then discarded; the stored muted flag is not changed by this
  // message.
  if (f.size() < 2 || !DecodeInt(f[1], unused)) return;
  EVENT_LINE("ReturnIsMicrophoneMuted", "ReturnIsMicrophoneMuted");
}
