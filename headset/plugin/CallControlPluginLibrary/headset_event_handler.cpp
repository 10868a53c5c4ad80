/*
 * Turns headset arrivals, active-device changes and button events into log lines and requests on
 * the call-control listener. A button event is first checked against the active device the
 * controller reports for this listener, then mapped to an action using the states in the shared
 * call context. The code only reads that context, so a request changes nothing here by itself.
 * Mute is the one button that also writes back to the headset, through the controller, before the
 * listener is asked to change anything.
 */
#include "headset/plugin/CallControlPluginLibrary/headset_event_handler.h"

#include <algorithm>
#include <utility>

#include "headset/plugin/CallControlPluginLibrary/icall_control_listener.h"
#include "headset/plugin/CallControlPluginLibrary/iheadset_controller.h"
#include "headset/devices/dci/ilogger.h"

namespace ccpluginlibrary {

using zoduzozud::ILogger;

// `callContext` must not be null, since the call lookups dereference it unchecked. The other three
// pointers may be null, and each use of them is guarded.
CHeadsetEventHandler::CHeadsetEventHandler(std::shared_ptr<IReadOnlyCallContext> callContext, ILogger* logger,
                                           zoduzozud::ICallControlListener* listener,
                                           std::shared_ptr<IHeadsetController> headsetController)
    : callContext_(std::move(callContext)),
      logger_(logger),
      listener_(listener),
      headsetController_(std::move(headsetController)) {}

void CHeadsetEventHandler::Log(int level, const std::string& text) const {
  if (logger_) logger_->Log(level, text);
}

// Returns a copy of the id, so it stays usable if a listener request changes the call list.
// Callers take an empty string as "no such call".
std::string CHeadsetEventHandler::FirstCall(CallState state) const {
  for (const auto& e : callContext_->GetCalls()) {
    if (e.state == state) return e.callId;
  }
  return {};
}

bool CHeadsetEventHandler::AnyCall(CallState state) const {
  // Bound once so that `begin` and `end` come from the same container.
  const auto& calls = callContext_->GetCalls();
  return std::any_of(calls.begin(), calls.end(), [&](const CallEntry& e) { return e.state == state; });
}

void CHeadsetEventHandler::HeadsetConnectEvent(const zoduzozud::HeadsetInfo& info, bool connected) {
  Log(ILogger::kInformation, std::string(connected ? "[HeadsetConnectEvent]Headset connected InstanceId:["
                                                   : "[HeadsetConnectEvent]Headset disconnected InstanceId:[") +
                                 info.instanceId + "], DeviceName:[" + info.deviceName + "], SerialNo:[" +
                                 info.serialNo + "], PID:[" + std::to_string(info.pid) + "], VID:[" +
                                 std::to_string(info.vid) + "]");
  // Without a listener the event is still logged but goes no further.
  if (!listener_) return;
  if (connected) {
    listener_->HeadsetAdded(info);
  } else {
    listener_->HeadsetRemoved(info);
  }
}

void CHeadsetEventHandler::ActiveDeviceEvent(const std::string& instanceId, bool active) {
  if (active) {
    Log(ILogger::kInformation, "New active device: " + instanceId);
    if (listener_) listener_->HeadsetActive(instanceId);
  } else {
    Log(ILogger::kInformation, "Clear existing active device");
    if (listener_) listener_->HeadsetInactive(instanceId);
  }
}

void CHeadsetEventHandler::HeadsetInputEvent(const std::string& instanceId, HeadsetEvent event, bool pressed) {
  Log(ILogger::kInformation, "Received Input Event for " + instanceId);
  if (!listener_) return;
  // Asked anew for each event, with `this` identifying the pair. Without a controller the id is
  // empty, so a headset with a non-empty id counts as inactive.
  const std::string active = headsetController_ ? headsetController_->GetActiveDevice(this) : std::string();
  if (instanceId != active) {
    // Going off hook is the one event an inactive headset may raise. It is reported with that
    // headset's id and never accepts a ringing call; a release or another button is only logged.
    if (event == HeadsetEvent::HookSwitch && pressed) {
      Log(ILogger::kInformation, "OffHook from Inactive device Received");
      listener_->OffHook(instanceId);
    } else {
      Log(ILogger::kInformation,
          "Device is not active device hence ignoring the event  " + std::to_string(static_cast<int>(event)));
    }
    return;
  }
  // `pressed` matters only for the hook switch; the other buttons act on either value.
  switch (event) {
    case HeadsetEvent::HookSwitch:
      Log(ILogger::kInformation, std::string("Processing hook_switch (") + (pressed ? "true" : "false") + ") event");
      if (pressed) {
        const std::string incoming = FirstCall(CallState::Incoming);
        if (!incoming.empty()) {
          Log(ILogger::kInformation, "Accepting call ->" + incoming);
          listener_->AcceptCall(incoming);
        } else {
          Log(ILogger::kInformation, "No incoming calls, sending OffHook event");
          listener_->OffHook(instanceId);
        }
      } else {
        // Going on hook ends one call, an active one before an outgoing one. Incoming and held
        // calls are left alone, so with only a held call nothing is sent.
        std::string call = FirstCall(CallState::Active);
        if (call.empty()) call = FirstCall(CallState::Outgoing);
        if (!call.empty()) {
          Log(ILogger::kInformation, "Ending call ->" + call);
          listener_->EndCall(call);
        }
      }
      break;
    case HeadsetEvent::Flash:
      HandleFlash();
      break;
    case HeadsetEvent::Mute:
      Log(ILogger::kInformation, "Processing Mute event");
      // Must come before `SetMuteStatus`: both steps work from the current mute flag, and the
      // listener may change it.
      AcknowledgeMute();
      listener_->SetMuteStatus(!callContext_->IsMuted());
      break;
    case HeadsetEvent::Redial:
      Log(ILogger::kInformation, "Processing Redial event");
      listener_->Redial();
      break;
    case HeadsetEvent::Drop: {
      Log(ILogger::kInformation, "Processing Drop event");
      // Drop only rejects a ringing call; an active call is not ended by it.
      const std::string incoming = FirstCall(CallState::Incoming);
      if (!incoming.empty()) {
        Log(ILogger::kInformation, "Rejecting call ->" + incoming);
        listener_->RejectCall(incoming);
      }
      break;
    }
    default:
      break;
  }
}

void CHeadsetEventHandler::HandleFlash() {
  Log(ILogger::kInformation, "Processing Flash event");
  const std::string active = FirstCall(CallState::Active);
  if (!active.empty()) {
    Log(ILogger::kInformation, "Holding call ->" + active);
    listener_->HoldCall(active);
    // A ringing call is accepted only after an active one was put on hold, and the return then
    // keeps a held call from being resumed as well. With no active call, flash skips the ringing
    // call and tries a held one.
    const std::string incoming = FirstCall(CallState::Incoming);
    if (!incoming.empty()) {
      Log(ILogger::kInformation, "Accepting call ->" + incoming);
      listener_->AcceptCall(incoming);
      return;
    }
  }
  const std::string held = FirstCall(CallState::Held);
  if (!held.empty()) {
    Log(ILogger::kInformation, "Resuming call ->" + held);
    listener_->ResumeCall(held);
  }
}

// Writes the headset state twice with the same call flags: first with the mute flag inverted, then
// with the flag as the context holds it. If the context says unmuted, the writes carry mute =
// true, then false, and the caller then requests `SetMuteStatus(true)`.
void CHeadsetEventHandler::AcknowledgeMute() {
  const bool ringer = AnyCall(CallState::Incoming);
  const bool offHook = AnyCall(CallState::Outgoing) || AnyCall(CallState::Active);
  const bool hold = AnyCall(CallState::Held);
  bool muted = callContext_->IsMuted();
  Log(ILogger::kInformation, std::string("Acknowledge mute status to device: ") + (muted ? "Unmute" : "Mute"));
  if (headsetController_) headsetController_->UpdateHeadsetState(nullptr, this, offHook, hold, ringer, !muted);
  // Read again so the second write carries the context's value at that moment, even if it changed
  // during the first.
  muted = callContext_->IsMuted();
  Log(ILogger::kInformation, std::string("Write actual mute status to device: ") + (muted ? "Mute" : "Unmute"));
  if (headsetController_) headsetController_->UpdateHeadsetState(nullptr, this, offHook, hold, ringer, muted);
}

}  // namespace ccpluginlibrary
