/*
 * Translates the host's call, mute, device and registration events into calls on the library's
 * softphone event handler, and answers the library when it asks for the state again. The
 * constructor creates the library and fetches its handler; afterwards an event gets that handler
 * through Handler() and, where the host must be asked, its control through Control(). Two records
 * of the headset exist: the listener holds the id last activated, while the core remembers a
 * device the host named, so that SyncActiveDevice can try it later. Call states travel either one
 * event at a time or as a full replay by sendCallStatesToSDK.
 */
#include "headset/plugin/np_plugin_core.h"

#include <utility>

#include "headset/plugin/CallControlPluginLibrary/icall_control_interface.h"
#include "headset/plugin/CallControlPluginLibrary/isoftphone_event_handler.h"
#include "headset/plugin/plugin_log.h"

namespace {

// Library level -> host level.
constexpr int kHostLevels[] = {kPluginLogWarning, kPluginLogInfo, kPluginLogDebug, kPluginLogError};

}  // namespace

// Uses the library level as an index into kHostLevels: 0 gives 3 (warning), 2 gives 5 (debug), 3
// gives 2 (error). A level outside 0 to 3, such as -1 or 4, is logged as an error instead of
// reading past the table.
int CCallControlLogger::HostLevel(int libraryLevel) {
  return libraryLevel >= 0 && libraryLevel < 4 ? kHostLevels[libraryLevel] : kPluginLogError;
}

void CCallControlLogger::Log(int level, const std::string& text) {
  // The text goes in as an argument, so a percent sign in a library message is not taken for a
  // format directive.
  PluginLog(HostLevel(level), "%s", text.c_str());
}

CNPPluginCore::CNPPluginCore(const std::shared_ptr<ISoftphoneControl>& softphoneControl)
    : softphoneControl_(softphoneControl), listener_(this) {
  PluginLog(kPluginLogInfo, "PluginCore constructor");
  // The library receives raw pointers to two members. Both are declared before callControl_, so
  // they exist before it and are destroyed after it; keep that order in the class.
  callControl_.reset(CreateCallControlInstance(&logger_, &listener_, false));
  listener_.SetSoftphoneControl(softphoneControl);
  if (callControl_) {
    PluginLog(kPluginLogInfo, "zoduzozud Version: %s", callControl_->GetVersion().c_str());
    auto handler = callControl_->GetSoftphoneEventHandler();
    {
      // The library already exists here and its threads may call SyncCallStates, which reads
      // eventHandler_ through Handler(), so the store needs the mutex.
      std::lock_guard<std::recursive_mutex> lock(mutex_);
      eventHandler_ = handler;
    }
    listener_.SetEventHandler(handler);
    if (!handler) PluginLog(kPluginLogError, "Could not get softphone event handler instance");
  } else {
    PluginLog(kPluginLogError, "Could not get ZoduzoZUD instance");
  }
}

CNPPluginCore::~CNPPluginCore() {
  {
    // Emptied before the library stops: a task still running then gets null from Control() and
    // Handler(), so its synchronisation request ends without reaching the host or the handler.
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    softphoneControl_.reset();
    eventHandler_.reset();
  }
  // Outside the core mutex: stopping the library waits for its queued tasks,
  // and those may call SyncActiveDevice or SyncCallStates, which take it.
  callControl_.reset();
  PluginLog(kPluginLogInfo, "PluginCore destructor");
}

std::shared_ptr<ISoftphoneControl> CNPPluginCore::Control() {
  // Null once the control has been destroyed. Otherwise the returned pointer keeps it alive while
  // the caller uses it, although the core itself holds no ownership.
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  return softphoneControl_.lock();
}

std::shared_ptr<zoduzozud::ISoftphoneEventHandler> CNPPluginCore::Handler(const char* event) {
  std::shared_ptr<zoduzozud::ISoftphoneEventHandler> handler;
  {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    // Only the copy is made under the lock. Callers that do not hold the mutex themselves
    // therefore call into the library without it.
    handler = eventHandler_;
  }
  if (!handler) PluginLog(kPluginLogWarning, "No softphone event handler, dropping %s", event);
  return handler;
}

void CNPPluginCore::sendCallStatesToSDK() {
  PluginLog(kPluginLogInfo, "sendCallStatesToSDK");
  auto control = Control();
  if (!control) return PluginLog(kPluginLogError, "Invalid SP Controller");
  std::vector<SoftphoneCallInfo> calls;
  control->getAllCallInfo(calls);
  PluginLog(kPluginLogInfo, "[sendCallStatesToSDK] Number of calls received: %d", static_cast<int>(calls.size()));
  // Fetched once for the whole replay, so a missing handler logs one warning and not one per call.
  auto handler = Handler("call states");
  for (const auto& call : calls) {
    const std::string id = std::to_string(call.callId);
    // The replay neither reads nor changes lastConnectedCall_, so a connected call is sent again
    // here even if onConnected would drop it as a duplicate.
    switch (call.state) {
      case kCallStateOutgoing:
        if (handler) handler->SendOutgoingCall(id);
        PluginLog(kPluginLogInfo, "Send OutgoingCall:%d", call.callId);
        break;
      case kCallStateIncoming:
        if (handler) handler->SendIncomingCall(id);
        PluginLog(kPluginLogInfo, "Send IncommingCall:%d", call.callId);
        break;
      case kCallStateConnected:
        if (handler) handler->SendActiveCall(id);
        PluginLog(kPluginLogInfo, "Send ConnectCall:%d", call.callId);
        break;
      case kCallStateHeld:
        if (handler) handler->SendHoldCall(id);
        PluginLog(kPluginLogInfo, "Send HoldCall:%d", call.callId);
        break;
      default:
        break;
    }
  }
  // Only 1 counts as muted. The -1 that CPluginMain returns for an empty host slot is sent as not
  // muted, just like 0.
  const bool muted = control->isMicrophoneMuted() == 1;
  if (handler) handler->SendMuteStatus(muted);
  PluginLog(kPluginLogInfo, "Mute/UnMute Status: %d", muted ? 1 : 0);
}

bool CNPPluginCore::onAudioMute() {
  auto control = Control();
  if (!control) return true;
  // The event is checked against the host's present state, and nothing is sent if the two
  // disagree. An answer of -1 matches neither this test nor the one in onAudioUnmute.
  if (control->isMicrophoneMuted() == 1) {
    PluginLog(kPluginLogInfo, "Mute");
    if (auto handler = Handler("Mute")) handler->SendMuteStatus(true);
  }
  return true;
}

bool CNPPluginCore::onAudioUnmute() {
  auto control = Control();
  if (!control) return true;
  if (control->isMicrophoneMuted() == 0) {
    PluginLog(kPluginLogInfo, "UnMute");
    if (auto handler = Handler("UnMute")) handler->SendMuteStatus(false);
  }
  return true;
}

// Only logged. The true result still matters, because the callback layer turns it into status 0
// for the host.
bool CNPPluginCore::onOffHook(const SoftphoneCallInfo& call, const Calls&) {
  PluginLog(kPluginLogInfo, "onOffHook(%d)", call.callId);
  return true;
}

bool CNPPluginCore::onReorder(const SoftphoneCallInfo&, const Calls&) { return true; }
bool CNPPluginCore::onBusy(const SoftphoneCallInfo&, const Calls&) { return true; }
bool CNPPluginCore::onUnused(const SoftphoneCallInfo&, const Calls&) { return true; }

bool CNPPluginCore::onIncoming(const SoftphoneCallInfo& call, const Calls&) {
  PluginLog(kPluginLogInfo, "incomingCall(%d)", call.callId);
  if (auto handler = Handler("incomingCall")) handler->SendIncomingCall(std::to_string(call.callId));
  return true;
}

// A waiting call is reported to the library exactly as a first incoming call is; only the log text
// tells them apart.
bool CNPPluginCore::onCallWaiting(const SoftphoneCallInfo& call, const Calls&) {
  PluginLog(kPluginLogInfo, "Waiting incomingCall(%d)", call.callId);
  if (auto handler = Handler("Waiting incomingCall")) handler->SendIncomingCall(std::to_string(call.callId));
  return true;
}

bool CNPPluginCore::onConnected(const SoftphoneCallInfo& call, const Calls&) {
  PluginLog(kPluginLogInfo, "connectCall(%d)", call.callId);
  {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    // Test and update share one lock, so two equal events cannot both pass. For call 7: connected
    // is sent and stores 7, a second connected is dropped, hold sets -1, and the next connected is
    // sent again.
    if (call.callId == lastConnectedCall_) {
      PluginLog(kPluginLogInfo, "Ignoring connectCall(%d) as it duplicate", call.callId);
      return true;
    }
    lastConnectedCall_ = call.callId;
  }
  if (auto handler = Handler("connectCall")) handler->SendActiveCall(std::to_string(call.callId));
  return true;
}

bool CNPPluginCore::onHold(const SoftphoneCallInfo& call, const Calls&) {
  PluginLog(kPluginLogInfo, "holdCall(%d)", call.callId);
  {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    // Forgetting the id lets the resumed call through onConnected. Holding a different call leaves
    // the stored id alone.
    if (call.callId == lastConnectedCall_) lastConnectedCall_ = -1;
  }
  if (auto handler = Handler("holdCall")) handler->SendHoldCall(std::to_string(call.callId));
  return true;
}

bool CNPPluginCore::onOnHook(const SoftphoneCallInfo& call, const Calls&) {
  PluginLog(kPluginLogInfo, "endCall(%d)", call.callId);
  {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    if (call.callId == lastConnectedCall_) lastConnectedCall_ = -1;
  }
  if (auto handler = Handler("endCall")) handler->SendEndCall(std::to_string(call.callId));
  // Ending one call can leave others, so the rest is replayed. If call 7 ends and the host still
  // lists call 8 as held, the library gets the end of 7, then hold for 8, then the mute state.
  sendCallStatesToSDK();
  return true;
}

bool CNPPluginCore::onRemoteAlerting(const SoftphoneCallInfo& call, const Calls&) {
  PluginLog(kPluginLogInfo, "outgoingCall(%d)", call.callId);
  if (auto handler = Handler("outgoingCall")) handler->SendOutgoingCall(std::to_string(call.callId));
  return true;
}

void CNPPluginCore::clearActiveDevice() {
  PluginLog(kPluginLogInfo, "Clearing existing active device");
  if (auto handler = Handler("clearActiveDevice")) handler->SendActiveDeviceChanged(false, "");
  // With the listener's id empty, ActivateHeadset no longer sees the same device as already
  // active, so it can be activated again.
  listener_.SetActiveDeviceId("");
  listener_.SetActiveInstanceId("");
}

void CNPPluginCore::ActivateHeadset(const std::string& deviceId, const std::string& deviceName,
                                    const zoduzozud::HeadsetInfo& headset, bool storeInCore) {
  // A repeated event for the active device stops here, and the library is not told twice.
  if (deviceId == listener_.GetActiveDeviceId()) return;
  PluginLog(kPluginLogInfo, "Setting active device to %s", deviceId.c_str());
  if (auto handler = Handler("SendActiveDeviceChanged")) handler->SendActiveDeviceChanged(true, headset.instanceId);
  listener_.SetActiveDeviceId(deviceId);
  listener_.SetActiveInstanceId(headset.instanceId);
  // SyncActiveDevice passes false because it works from an earlier copy of these fields; writing
  // that copy back could replace a device the host has named since.
  if (storeInCore) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    activeDeviceId_ = deviceId;
    activeDeviceName_ = deviceName;
  }
}

bool CNPPluginCore::onActiveDeviceChanged(std::int32_t, const std::string& deviceId, const std::string& deviceName) {
  PluginLog(kPluginLogInfo, "onActiveDeviceChanged: DeviceId: [%s], DeviceName: [%s])", deviceId.c_str(),
            deviceName.c_str());
  if (deviceId.empty()) {
    PluginLog(kPluginLogInfo, "DeviceId is empty");
    clearActiveDevice();
    return false;
  }
  zoduzozud::HeadsetInfo headset;
  if (!listener_.FindSupportedHeadset(deviceName, deviceId, headset)) {
    PluginLog(kPluginLogInfo, "Supported Device Not found");
    {
      std::lock_guard<std::recursive_mutex> lock(mutex_);
      // Remembered although unsupported: when the library later calls SyncActiveDevice, the search
      // runs again with this id and name.
      activeDeviceId_ = deviceId;
      activeDeviceName_ = deviceName;
    }
    clearActiveDevice();
    return true;
  }
  ActivateHeadset(deviceId, deviceName, headset, true);
  return true;
}

bool CNPPluginCore::onPhoneRegistrationStatusChanged(std::int32_t status) {
  // Held for the whole switch so that the login flag and the event sent stay in step. Handler()
  // locks the mutex again, which works only because it is recursive.
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  switch (status) {
    case 0:
      PluginLog(kPluginLogInfo, "ACCESSORY_PHONE_NOT_REGISTERED.");
      if (auto handler = Handler("SendLogoutEvent")) handler->SendLogoutEvent();
      loggedIn_ = false;
      break;
    case 1:
      PluginLog(kPluginLogInfo, "ACCESSORY_PHONE_REGISTERING.");
      break;
    case 2:
      PluginLog(kPluginLogInfo, "ACCESSORY_PHONE_REGISTERED.");
      // One login per registration period: status 2, 4, 2 sends a single login event, while 2, 0,
      // 2 sends login, logout, login.
      if (!loggedIn_) {
        if (auto handler = Handler("SendLoginEvent")) handler->SendLoginEvent(softphoneName_, softphoneBrand_, kPluginVersion);
        loggedIn_ = true;
      }
      break;
    case 3:
      PluginLog(kPluginLogInfo, "ACCESSORY_PHONE_RECOVERY_PENDING.");
      break;
    case 4:
      PluginLog(kPluginLogInfo, "ACCESSORY_PHONE_NO_NETWORK.");
      break;
    default:
      break;
  }
  return true;
}

bool CNPPluginCore::notifySubscriberInfo(const std::vector<SubscriberInfo>& list) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  PluginLog(kPluginLogInfo, "In notifySubscriberNumbers");
  // An empty list gives an empty login id, since front() must not be called on it. The id is
  // logged and not stored.
  const std::string login = list.empty() ? std::string() : list.front().loginId;
  PluginLog(kPluginLogInfo, "LoginID in notifySubscriberInfo %s", login.c_str());
  return true;
}

void CNPPluginCore::SyncActiveDevice() {
  std::string deviceId, deviceName;
  {
    // Both fields are copied under one lock so that id and name belong to the same device, and the
    // mutex is free again before the headset search.
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    deviceId = activeDeviceId_;
    deviceName = activeDeviceName_;
  }
  if (deviceId.empty()) return PluginLog(kPluginLogInfo, "Nothing to process");
  zoduzozud::HeadsetInfo headset;
  if (!listener_.FindSupportedHeadset(deviceName, deviceId, headset)) return;
  ActivateHeadset(deviceId, deviceName, headset, false);
}

void CNPPluginCore::SyncCallStates() {
  PluginLog(kPluginLogInfo, "Perform call state sync");
  sendCallStatesToSDK();
}
