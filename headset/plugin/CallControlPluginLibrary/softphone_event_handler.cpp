/*
 * Turns softphone events into the state of the headset and the busylight. Event methods change the
 * call list or the mute flag in the shared call context, then UpdateHeadsetState recomputes the
 * indications from the whole context instead of applying differences. The change must therefore
 * come before the update. Outgoing and active calls first go through PrepareForNewCall, which
 * settles the other calls and tells the listener. The login flag only filters repeated login and
 * logout events; call events are handled without regard to it.
 */
#include "headset/plugin/CallControlPluginLibrary/softphone_event_handler.h"

#include <algorithm>
#include <map>
#include <sstream>
#include <utility>

#include "headset/plugin/CallControlPluginLibrary/iabl_controller.h"
#include "headset/plugin/CallControlPluginLibrary/icall_control_listener.h"
#include "headset/plugin/CallControlPluginLibrary/iheadset_controller.h"
#include "headset/devices/dci/ilogger.h"

namespace ccpluginlibrary {

namespace {

using zoduzozud::ILogger;

// State name -> busylight colour name.
const std::map<std::string, std::string>& BusylightColours() {
  // Built on the first call and shared afterwards. Lookups use at(), which throws for a missing
  // name, so the names used in UpdateHeadsetState must stay in this table. The three call entries
  // share one colour, so the order of the calls does not affect the result today.
  static const std::map<std::string, std::string> table = {
      {"Available", "Green"}, {"OutgoingCall", "Red"}, {"Busy", "Red"}, {"IncomingCall", "Red"}};
  return table;
}

const char* Bit(bool b) { return b ? "1" : "0"; }

std::string Address(const void* p) {
  std::ostringstream s;
  s << p;
  return s.str();
}

// The iterator points into the given vector, so it must not be used after an insertion or removal
// that invalidates it. The end iterator means that the id is not listed.
auto FindCall(std::vector<CallEntry>& calls, const std::string& callId) {
  return std::find_if(calls.begin(), calls.end(), [&](const CallEntry& e) { return e.callId == callId; });
}

}  // namespace

// The call context must not be null, as the event methods use it unchecked. The logger, listener
// and both controllers may be null; their use is guarded.
CSoftphoneEventHandler::CSoftphoneEventHandler(std::shared_ptr<IReadWriteCallContext> callContext, ILogger* logger,
                                               std::shared_ptr<IHeadsetController> headsetController,
                                               std::shared_ptr<IABLController> busylightController,
                                               zoduzozud::ICallControlListener* listener)
    : callContext_(std::move(callContext)),
      logger_(logger),
      headsetController_(std::move(headsetController)),
      busylightController_(std::move(busylightController)),
      listener_(listener) {
  Log(ILogger::kDebug, "CSoftphoneEventHandler constructor: " + Address(this));
}

CSoftphoneEventHandler::~CSoftphoneEventHandler() {
  Log(ILogger::kDebug, "CSoftphoneEventHandler destructor: " + Address(this));
}

void CSoftphoneEventHandler::Log(int level, const std::string& text) const {
  if (logger_) logger_->Log(level, text);
}

// Lets go of the controllers but keeps the call list and the login flag. Later events still update
// the list, while UpdateHeadsetState logs that nothing was written.
void CSoftphoneEventHandler::ResetSoftphoneHandler() {
  Log(ILogger::kDebug, "CSoftphoneEventHandler ResetSoftphoneHandler: " + Address(this));
  headsetController_.reset();
  busylightController_.reset();
}

void CSoftphoneEventHandler::SendLoginEvent(const std::string& name, const std::string& brand,
                                            const std::string& version) {
  Log(ILogger::kInformation, "Login Event: " + name + " brand: " + brand + " version: " + version);
  // A repeated login is logged but not reported, so the listener hears 1 once until a logout.
  if (loggedIn_) return;
  loggedIn_ = true;
  if (listener_) listener_->LoginStatusChanged(1);
}

void CSoftphoneEventHandler::SendLogoutEvent() {
  Log(ILogger::kInformation, "Logout Event");
  if (!loggedIn_) return;
  // Emptied before the update, so the headset is written with no call, hold or ringer and the
  // busylight turns to the available colour. The mute flag is left as it was.
  callContext_->GetCalls().clear();
  UpdateHeadsetState();
  loggedIn_ = false;
  if (listener_) listener_->LoginStatusChanged(0);
}

bool CSoftphoneEventHandler::AppendNew(const std::string& callId, CallState state) {
  auto& calls = callContext_->GetCalls();
  if (FindCall(calls, callId) != calls.end()) {
    Log(ILogger::kError, "CallId already exists in the list");
    return false;
  }
  calls.push_back({callId, state});
  return true;
}

// Does not touch other calls: a call may ring beside an active one, which is held only when the
// new one becomes active. A duplicate id changes nothing and writes nothing.
void CSoftphoneEventHandler::SendIncomingCall(const std::string& callId) {
  Log(ILogger::kInformation, "Incoming call " + callId);
  if (AppendNew(callId, CallState::Incoming)) UpdateHeadsetState();
}

// After the preparation, other calls are either held or incoming, so the new one is the only call
// that takes the headset off hook.
void CSoftphoneEventHandler::SendOutgoingCall(const std::string& callId) {
  Log(ILogger::kInformation, "Outgoing call " + callId);
  PrepareForNewCall(callId);
  if (AppendNew(callId, CallState::Outgoing)) UpdateHeadsetState();
}

// Suppose call 1 is active and call 2 is incoming. Making 2 active asks the listener to hold 1 and
// marks it held, so the headset then gets off-hook 1, hold 1 and ringer 0. An unknown id is added
// as active.
void CSoftphoneEventHandler::SendActiveCall(const std::string& callId) {
  PrepareForNewCall(callId);
  auto& calls = callContext_->GetCalls();
  auto it = FindCall(calls, callId);
  if (it != calls.end()) {
    it->state = CallState::Active;
    Log(ILogger::kInformation, "Existing call made active " + callId);
  } else {
    calls.push_back({callId, CallState::Active});
    Log(ILogger::kInformation, "New active call " + callId);
  }
  UpdateHeadsetState();
}

// An id not seen before is added as held. Other calls stay as they are, and the listener is not
// called.
void CSoftphoneEventHandler::SendHoldCall(const std::string& callId) {
  auto& calls = callContext_->GetCalls();
  auto it = FindCall(calls, callId);
  if (it != calls.end()) {
    it->state = CallState::Held;
    Log(ILogger::kInformation, "Existing call put on hold " + callId);
  } else {
    calls.push_back({callId, CallState::Held});
    Log(ILogger::kInformation, "New held call " + callId);
  }
  UpdateHeadsetState();
}

// An unknown id removes nothing, but the state is still written again.
void CSoftphoneEventHandler::SendEndCall(const std::string& callId) {
  Log(ILogger::kInformation, "End call " + callId);
  auto& calls = callContext_->GetCalls();
  calls.erase(std::remove_if(calls.begin(), calls.end(), [&](const CallEntry& e) { return e.callId == callId; }),
              calls.end());
  UpdateHeadsetState();
}

void CSoftphoneEventHandler::SendActiveDeviceChanged(bool supported, const std::string& instanceId) {
  // An unsupported device is passed on under the fixed id, and no call state is written for it.
  if (!supported && headsetController_) {
    Log(ILogger::kInformation,
        "[SendActiveDeviceChanged]Active device Changed with non supported device:[" + instanceId + "]");
    headsetController_->SetActiveDevice(this, kUnsupportedDevice);
    return;
  }
  if (instanceId.empty() || !headsetController_) return;
  // The state is written only after the controller accepts the device, so that the newly active
  // headset receives the indications of calls already in progress.
  if (!headsetController_->SetActiveDevice(this, instanceId)) return;
  UpdateHeadsetState();
  Log(ILogger::kInformation, std::string("[SendActiveDeviceChanged]Active Device Changed with SupportedDevice:[") +
                                 Bit(supported) + "], DeviceInstanceId:[" + instanceId + "]");
}

void CSoftphoneEventHandler::SendMuteStatus(bool muted) {
  Log(ILogger::kInformation, std::string("Mute Status ") + Bit(muted));
  // Stored first, because UpdateHeadsetState reads the flag from the context.
  callContext_->SetMuted(muted);
  UpdateHeadsetState();
}

void CSoftphoneEventHandler::RequestSystemInformation() {
  Log(ILogger::kInformation, "[CSoftphoneEventHandler] RequestSystemInformation ");
  if (listener_) listener_->ProductInfo("Ostrel Call Control Library", "1.4.1.2340");
}

// Leaves the call with the given id alone, ends other outgoing calls and holds other active ones;
// held and incoming calls stay. The listener is told of each change, but the headset is not
// written here, which is left to the caller.
void CSoftphoneEventHandler::PrepareForNewCall(const std::string& callId) {
  auto& calls = callContext_->GetCalls();
  for (auto it = calls.begin(); it != calls.end();) {
    if (it->callId == callId) {
      ++it;
    } else if (it->state == CallState::Outgoing) {
      // Copied because the entry is erased below. The loop then goes on from the iterator that
      // erase returns, as the old one is no longer valid.
      const std::string ended = it->callId;
      Log(ILogger::kInformation, "Ending the Outgoing Call: " + ended);
      if (listener_) listener_->EndCall(ended);
      it = calls.erase(it);
    } else if (it->state == CallState::Active) {
      it->state = CallState::Held;
      Log(ILogger::kInformation, "Hold the Active Call: " + it->callId);
      if (listener_) listener_->HoldCall(it->callId);
      ++it;
    } else {
      ++it;
    }
  }
}

// Combines all calls into one set of flags, so several can be on together: an active and a held
// call give off-hook and hold. An empty list gives all call flags off and the available colour.
void CSoftphoneEventHandler::UpdateHeadsetState() {
  const auto& colours = BusylightColours();
  std::string colour = colours.at("Available");
  bool offHook = false, hold = false, ringer = false, mute = false;
  if (callContext_->IsMuted()) {
    mute = true;
    Log(ILogger::kInformation, "[UpdateHeadsetState]Updating mute state based on SP");
  }
  const std::vector<CallEntry> calls = callContext_->GetCalls();
  bool anyActive = false;
  for (const auto& e : calls) {
    switch (e.state) {
      case CallState::Active:
        anyActive = true;
        // An active call also counts as off hook; only anyActive tells it from an outgoing one.
        [[fallthrough]];
      case CallState::Outgoing:
        offHook = true;
        colour = colours.at("OutgoingCall");
        break;
      case CallState::Held:
        hold = true;
        colour = colours.at("Busy");
        break;
      case CallState::Incoming:
        ringer = true;
        colour = colours.at("IncomingCall");
        break;
    }
  }
  // Without a controller this is false and takes the same error branch as a refused write.
  const bool written =
      headsetController_ && headsetController_->UpdateHeadsetState(this, nullptr, offHook, hold, ringer, mute);
  if (written) {
    Log(ILogger::kInformation, std::string("[UpdateHeadsetState]Headset state is updated with OffHook:[") +
                                   Bit(offHook) + "], Hold:[" + Bit(hold) + "], Ringer:[" + Bit(ringer) +
                                   "], Mute:[" + Bit(mute) + "]");
  } else {
    Log(ILogger::kError, "[UpdateHeadsetState]Headset state is not updated");
  }
  const bool flash = ringer;
  // An incoming call always flashes the light but rings only while no call is active. Active plus
  // incoming gives flash 1 and ring 0; held or outgoing plus incoming gives 1 and 1.
  const bool ring = ringer && !anyActive;
  Log(ILogger::kInformation,
      std::string("[UpdateHeadsetState]ABL Update : Flash -> ") + Bit(flash) + " Ringer -> " + Bit(ring));
  // Tried even when the headset write failed, so the light does not depend on the headset.
  const bool ok = busylightController_ && busylightController_->WriteABLState(colour, flash, ring);
  Log(ILogger::kInformation,
      ok ? "[UpdateHeadsetState]ABL Update success" : "[UpdateHeadsetState]ABL state is not updated");
}

}  // namespace ccpluginlibrary
