/*
 * Sits between the headset library's callbacks and the host's softphone control. Added and removed
 * headsets update headsets_ and then make the core resynchronise; the core matches host devices
 * against that list and sets the active ids. Call actions read the active device id and send a
 * host request naming it, and send none when the id is empty or the control is gone. HeadsetActive
 * and OffHook can instead name a listed headset that is not yet active, which asks the host to
 * switch to it. Since mutex_ is not recursive, code holding it must not call a method that locks
 * it.
 */
#include "headset/plugin/call_control_listener.h"

#include <algorithm>
#include <cctype>
#include <cstdio>

#include "headset/plugin/CallControlPluginLibrary/isoftphone_event_handler.h"
#include "headset/plugin/plugin_log.h"

namespace {

using zoduzozud::HeadsetInfo;

std::string Lower(std::string s) {
  // The cast to unsigned char is needed because tolower is undefined for negative values, which
  // bytes above 0x7F become where char is signed.
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// minDigits is a minimum width, padded with zeros, not a limit: 0x2e gives "2e" for 1 and "002e"
// for 4. A 32-bit value needs at most 8 digits, and a negative one prints as its unsigned bit
// pattern.
std::string Hex(std::int32_t value, int minDigits) {
  char text[16];
  std::snprintf(text, sizeof text, "%0*x", minDigits, static_cast<unsigned>(value));
  return text;
}

// Compares case-sensitively, so callers lower both sides first. An empty pattern is found in every
// text.
bool Contains(const std::string& text, const std::string& pattern) { return text.find(pattern) != std::string::npos; }

}  // namespace

// For vid 0x47f and pid 0x2e the result is "VID_47f&PID_002e". OffHook compares this string
// exactly with the active device id, so changing the padding or letter case here changes which
// headset counts as active.
std::string BuildHostDeviceId(const HeadsetInfo& headset) {
  return "VID_" + Hex(headset.vid, 1) + "&PID_" + Hex(headset.pid, 4);
}

CCallControlListener::CCallControlListener(ISDKListenerSync* sync) : sync_(sync) {}

void CCallControlListener::SetSoftphoneControl(const std::shared_ptr<ISoftphoneControl>& control) {
  std::lock_guard<std::mutex> lock(mutex_);
  softphoneControl_ = control;
}

void CCallControlListener::SetEventHandler(std::shared_ptr<zoduzozud::ISoftphoneEventHandler> handler) {
  std::lock_guard<std::mutex> lock(mutex_);
  eventHandler_ = std::move(handler);
}

// Turns the weak reference into an owning one, so the control stays alive for the caller's request
// after mutex_ is released. Returns null once the control's owner has dropped it.
std::shared_ptr<ISoftphoneControl> CCallControlListener::Control() {
  std::lock_guard<std::mutex> lock(mutex_);
  return softphoneControl_.lock();
}

bool CCallControlListener::FindSupportedHeadset(const std::string& deviceName, const std::string& deviceId,
                                                HeadsetInfo& out) {
  std::lock_guard<std::mutex> lock(mutex_);
  const std::string name = Lower(deviceName);
  const std::string id = Lower(deviceId);
  for (const auto& headset : headsets_) {
    if (Contains(name, Lower(headset.deviceName))) {
      // The three tests run in order for each headset before the next is tried, so an earlier
      // headset matching by serial number wins over a later one matching by name. The vid and pid
      // are searched unpadded, so pid 0x2e, as "2e", is also found in an id that writes "002e".
      PluginLog(kPluginLogInfo, "Device Name Matching Logic Satisfied");
    } else if (Contains(id, Hex(headset.vid, 1)) && Contains(id, Hex(headset.pid, 1))) {
      PluginLog(kPluginLogInfo, "PID and VID Matching Logic Satisfied");
    } else if (Contains(id, Lower(headset.serialNo))) {
      PluginLog(kPluginLogInfo, "SerialNumber Matching Logic Satisfied");
    } else {
      continue;
    }
    out = headset;
    return true;
  }
  return false;
}

std::string CCallControlListener::GetActiveDeviceId() {
  std::lock_guard<std::mutex> lock(mutex_);
  return activeDeviceId_;
}

void CCallControlListener::SetActiveDeviceId(const std::string& id) {
  std::lock_guard<std::mutex> lock(mutex_);
  activeDeviceId_ = id;
}

void CCallControlListener::SetActiveInstanceId(const std::string& id) {
  std::lock_guard<std::mutex> lock(mutex_);
  activeInstanceId_ = id;
}

void CCallControlListener::LoginStatusChanged(std::int32_t status) {
  PluginLog(kPluginLogInfo, "Login Status Changed: %d", status);
  if (status == 0) {
    PluginLog(kPluginLogInfo, "Clear headset list on sdk disconnection");
    std::lock_guard<std::mutex> lock(mutex_);
    headsets_.clear();
    activeDeviceId_.clear();
  } else if (status == 1 || status == 2) {
    PluginLog(kPluginLogInfo, "Login success, syncing call states");
    // Called without mutex_, so the core can call back into the listener.
    if (sync_) sync_->SyncCallStates();
  } else {
    PluginLog(kPluginLogInfo, "Unsupported login status");
  }
}

void CCallControlListener::HeadsetAdded(const HeadsetInfo& info) {
  PluginLog(kPluginLogInfo, "Headset [%s] added", info.instanceId.c_str());
  {
    std::lock_guard<std::mutex> lock(mutex_);
    const bool listed = std::any_of(headsets_.begin(), headsets_.end(),
                                    [&](const HeadsetInfo& h) { return h.instanceId == info.instanceId; });
    // A headset reported twice keeps its first entry; the new info is not merged in. The instance
    // id alone decides identity.
    if (!listed) headsets_.push_back(info);
  }
  // Runs after the lock's scope has ended, because the core's matching and id setters take mutex_
  // again. It runs for an already listed headset too.
  if (sync_) sync_->SyncActiveDevice();
}

void CCallControlListener::HeadsetRemoved(const HeadsetInfo& info) {
  PluginLog(kPluginLogInfo, "Headset [%s] removed", info.instanceId.c_str());
  {
    std::lock_guard<std::mutex> lock(mutex_);
    headsets_.erase(std::remove_if(headsets_.begin(), headsets_.end(),
                                   [&](const HeadsetInfo& h) { return h.instanceId == info.instanceId; }),
                    headsets_.end());
  }
  if (sync_) sync_->SyncActiveDevice();
}

void CCallControlListener::HeadsetActive(const std::string& instanceId) {
  PluginLog(kPluginLogInfo, "Headset [%s] made active", instanceId.c_str());
  std::lock_guard<std::mutex> lock(mutex_);
  auto control = softphoneControl_.lock();
  // A headset that is already active sends nothing, which avoids a redundant switch.
  // activeInstanceId_ is not updated here; it changes only through SetActiveInstanceId. An id not
  // in the list is ignored after the log line.
  if (!control || instanceId == activeInstanceId_) return;
  for (const auto& headset : headsets_) {
    if (headset.instanceId != instanceId) continue;
    const std::string deviceId = BuildHostDeviceId(headset);
    PluginLog(kPluginLogInfo, "Sending activeDeviceChanged to SP with DeviceID -> (%s)", deviceId.c_str());
    control->activeDeviceChanged(deviceId);
    return;
  }
}

void CCallControlListener::HeadsetInactive(const std::string& instanceId) {
  PluginLog(kPluginLogInfo, "Headset  [%s] made inactive", instanceId.c_str());
}

// The host is addressed by device, not by call: callId only goes to the log, here and in the hold,
// resume, end and reject methods. The id and the control are fetched under separate short locks,
// and neither is held during the host request.
void CCallControlListener::AcceptCall(const std::string& callId) {
  const std::string device = GetActiveDeviceId();
  if (device.empty()) return PluginLog(kPluginLogInfo, "AcceptCall: Active device is not set");
  PluginLog(kPluginLogInfo, "Sending AcceptCall to AM ->[%s]", callId.c_str());
  if (auto control = Control()) control->answerCall(device);
}

void CCallControlListener::HoldCall(const std::string& callId) {
  const std::string device = GetActiveDeviceId();
  if (device.empty()) return PluginLog(kPluginLogInfo, "HoldCall: Active device is not set");
  if (auto control = Control()) {
    PluginLog(kPluginLogInfo, "Sending Hold to AM -> [%s]", callId.c_str());
    control->hold(device);
  }
}

void CCallControlListener::ResumeCall(const std::string& callId) {
  const std::string device = GetActiveDeviceId();
  if (device.empty()) return PluginLog(kPluginLogInfo, "ResumeCall: Active device is not set");
  if (auto control = Control()) {
    PluginLog(kPluginLogInfo, "Sending Resume to AM -> [%s]", callId.c_str());
    control->resume(device);
  }
}

void CCallControlListener::EndCall(const std::string& callId) {
  const std::string device = GetActiveDeviceId();
  if (device.empty()) return PluginLog(kPluginLogInfo, "EndCall: Active device is not set");
  PluginLog(kPluginLogInfo, "Sending EndCall to AM ->[%s]", callId.c_str());
  if (auto control = Control()) control->endCall(device);
}

void CCallControlListener::RejectCall(const std::string& callId) {
  const std::string device = GetActiveDeviceId();
  if (device.empty()) return PluginLog(kPluginLogInfo, "RejectCall: Active device is not set");
  PluginLog(kPluginLogInfo, "RejectCall EndCall to AM ->[%s]", callId.c_str());
  if (auto control = Control()) control->rejectCall(device);
}

void CCallControlListener::Unused(std::int32_t) {}

void CCallControlListener::SetMuteStatus(bool muted) {
  const std::string device = GetActiveDeviceId();
  if (device.empty()) return PluginLog(kPluginLogInfo, "SetMuteStatus: Active device is not set");
  PluginLog(kPluginLogInfo, "Sending MuteStatus to AM -> [%d] ", muted ? 1 : 0);
  // Mute and unmute are separate host requests, so the flag picks one and is not passed on.
  if (auto control = Control()) {
    if (muted) {
      control->audioMute(device);
    } else {
      control->audioUnmute(device);
    }
  }
}

void CCallControlListener::Redial() {
  const std::string device = GetActiveDeviceId();
  if (device.empty()) return;
  PluginLog(kPluginLogInfo, "Sending Redial to AM");
  if (auto control = Control()) control->redial(device);
}

void CCallControlListener::ProductInfo(const std::string& name, const std::string& version) {
  PluginLog(kPluginLogInfo, "Product Name: [%s], Version: [%s]", name.c_str(), version.c_str());
}

void CCallControlListener::OffHook(const std::string& instanceId) {
  // Must come before the lock below: Control() takes mutex_ itself and would deadlock if called
  // while it is held.
  auto control = Control();
  if (!control) return PluginLog(kPluginLogError, "Invalid SP Controller, Ignored OffHook event");
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<SoftphoneCallInfo> calls;
  control->getAllCallInfo(calls);
  // For the active headset the stored host id is used as it stands, so it needs no entry in
  // headsets_. Any other headset must be listed, since its id is built from the vid and pid there.
  if (!activeDeviceId_.empty() && instanceId == activeInstanceId_) {
    return HandleOffHookCalls(control, calls, activeDeviceId_);
  }
  const auto headset = std::find_if(headsets_.begin(), headsets_.end(),
                                    [&](const HeadsetInfo& h) { return h.instanceId == instanceId; });
  if (headset == headsets_.end()) {
    return PluginLog(kPluginLogError, "Offhook event received from unknown device (%s)", instanceId.c_str());
  }
  const std::string deviceId = BuildHostDeviceId(*headset);
  // With no calls, lifting an inactive headset simply makes it the active device. With calls
  // present, HandleOffHookCalls also looks for one to answer.
  if (calls.empty()) {
    PluginLog(kPluginLogInfo, "Sending activeDeviceChanged to SP with DeviceID -> (%s)", deviceId.c_str());
    control->activeDeviceChanged(deviceId);
    return;
  }
  HandleOffHookCalls(control, calls, deviceId);
}

// Answers an incoming call if there is one, then switches devices if needed. With A active,
// off-hook on B during an incoming call sends answerCall(B) and then activeDeviceChanged(B); on A
// it sends only answerCall(A). deviceId may refer to activeDeviceId_ itself, which is one reason
// mutex_ must stay held throughout.
void CCallControlListener::HandleOffHookCalls(const std::shared_ptr<ISoftphoneControl>& control,
                                              const std::vector<SoftphoneCallInfo>& calls,
                                              const std::string& deviceId) {
  if (!control) return PluginLog(kPluginLogError, "Invalid SP Controller, Ignored HandleOffHookCalls");
  const auto incoming = std::find_if(calls.begin(), calls.end(),
                                     [](const SoftphoneCallInfo& c) { return c.state == kCallStateIncoming; });
  if (incoming != calls.end()) {
    PluginLog(kPluginLogInfo, "Send Answer call to SP with DeviceID:[%s]", deviceId.c_str());
    // A result of 0 means success. A failure is only logged and does not stop the device switch
    // below.
    PluginLog(kPluginLogInfo, "%s", control->answerCall(deviceId) == 0 ? "Answer call is successfull" : "Failed to answer Call");
  }
  if (deviceId != activeDeviceId_) {
    PluginLog(kPluginLogInfo, "Offhook request from non-active device, hence changing the active device");
    control->activeDeviceChanged(deviceId);
  } else if (incoming == calls.end()) {
    PluginLog(kPluginLogInfo, "No incoming calls to answer, ignoring Offhook");
  }
}
