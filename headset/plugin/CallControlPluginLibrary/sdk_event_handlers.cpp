/*
 * Carries softphone events out to the SDK as messages, and SDK messages back in to the
 * call-control listener. On the way out, CSoftphoneEventHandlerSDK fills a CIPCMessage per event
 * and gives it to its client; linkUp_ gates login and system information, loggedIn_ gates the
 * rest. So OnSdkConnection(true), a login and SetLoggedIn(true) must come before call events are
 * sent. On the way in, CSDKEventHandler turns connection changes and received messages into
 * listener calls and runs two replaceable callbacks, one for the link and one for the login state.
 */
#include "headset/plugin/CallControlPluginLibrary/sdk_event_handlers.h"

#include <charconv>
#include <utility>

namespace zoduzozud {
namespace {

using ostrel_sdk::internal::secure_ipc::CIPCMessage;
namespace ids = ostrel_sdk::internal::secure_ipc;

}  // namespace

CSoftphoneEventHandlerSDK::CSoftphoneEventHandlerSDK(
    std::shared_ptr<ostrel_sdk::internal::secure_ipc_client::ISecureIPCClient> client, ILogger* logger,
    ICallControlListener* listener)
    : client_(std::move(client)), logger_(logger), listener_(listener) {}

void CSoftphoneEventHandlerSDK::ResetSoftphoneHandler() {
  Log(ILogger::kInformation, "ResetSoftphoneEventHandlerSDK");
  // From here on Send drops every message, while logging, state changes and listener calls go on
  // as before.
  client_.reset();
}

void CSoftphoneEventHandlerSDK::Send(const CIPCMessage& message) {
  if (client_) client_->SendMessage(message);
}

void CSoftphoneEventHandlerSDK::SendLoginEvent(const std::string& name, const std::string& brand,
                                               const std::string& version) {
  if (loggedIn_) {
    Log(ILogger::kError, "SendLoginEvent: Already logged in, so ignoring");
    return;
  }
  // Stored before the link test, so that a login made while the link is down leaves a name for
  // OnSdkConnection to log in with.
  softphoneName_ = name;
  if (listener_ != nullptr) listener_->LoginStatusChanged(3);
  if (!linkUp_) {
    Log(ILogger::kInformation, "Ignore login event, waiting for connection with Sdk");
    return;
  }
  brand_ = brand;
  version_ = version;
  Log(ILogger::kInformation, "Login Event " + name);
  CIPCMessage m;
  m.messageId = ids::MSG_SP_LOGIN;
  m.softphoneName = name;
  m.offhookSupport = true;
  m.redialSupport = true;
  // Sending does not make the handler logged in; loggedIn_ changes only through SetLoggedIn, and
  // until then call, mute and device events are dropped.
  Send(m);
}

void CSoftphoneEventHandlerSDK::SendLogoutEvent() {
  if (!loggedIn_) return;
  // With the name empty, a later OnSdkConnection(true) does not log in again by itself.
  softphoneName_.clear();
  Log(ILogger::kInformation, "Logout Event");
  CIPCMessage m;
  m.messageId = ids::MSG_SP_LOG_OUT;
  Send(m);
}

// Does not test loggedIn_ itself; each caller must do so first.
void CSoftphoneEventHandlerSDK::SendCall(std::int32_t id, const std::string& callId) {
  CIPCMessage m;
  m.messageId = id;
  m.callId = callId;
  Send(m);
}

void CSoftphoneEventHandlerSDK::SendOutgoingCall(const std::string& callId) {
  if (!loggedIn_) return;
  Log(ILogger::kInformation, "Outgoing call " + callId);
  SendCall(ids::MSG_OUTGOING_CALL, callId);
}

void CSoftphoneEventHandlerSDK::SendIncomingCall(const std::string& callId) {
  if (!loggedIn_) return;
  Log(ILogger::kInformation, "Incoming call " + callId);
  SendCall(ids::MSG_INCOMING_CALL, callId);
}

void CSoftphoneEventHandlerSDK::SendActiveCall(const std::string& callId) {
  if (loggedIn_) SendCall(ids::MSG_ACTIVE_CALL, callId);
}

void CSoftphoneEventHandlerSDK::SendHoldCall(const std::string& callId) {
  if (loggedIn_) SendCall(ids::MSG_HOLD_CALL, callId);
}

void CSoftphoneEventHandlerSDK::SendEndCall(const std::string& callId) {
  if (!loggedIn_) return;
  Log(ILogger::kInformation, "End call " + callId);
  SendCall(ids::MSG_END_CALL, callId);
}

void CSoftphoneEventHandlerSDK::SendActiveDeviceChanged(bool supported, const std::string& instanceId) {
  if (!loggedIn_) {
    Log(ILogger::kInformation, "Ignored ActiveDeviceChanged event, waiting for sdk login");
    return;
  }
  CIPCMessage m;
  m.messageId = ids::MSG_SP_ACTIVE_DEVICE_CHANGED;
  m.deviceDetails.deviceInstanceId = instanceId;
  m.supportedDevice = supported;
  Send(m);
}

void CSoftphoneEventHandlerSDK::SendMuteStatus(bool muted) {
  if (!loggedIn_) return;
  Log(ILogger::kInformation, std::string("Mute Status ") + (muted ? "1" : "0"));
  CIPCMessage m;
  m.messageId = ids::MSG_SP_MUTE;
  m.muteStatus = muted;
  Send(m);
}

void CSoftphoneEventHandlerSDK::RequestSystemInformation() {
  // Needs the link only, not a login, unlike the call events.
  if (!linkUp_) {
    Log(ILogger::kInformation, "Ignore system info event, waiting for connection with Sdk");
    return;
  }
  Log(ILogger::kInformation, "System Info Event ");
  CIPCMessage m;
  m.messageId = ids::MSG_SYSTEM_INFO;
  Send(m);
}

void CSoftphoneEventHandlerSDK::OnSdkConnection(bool connected) {
  // Set before the login below, because SendLoginEvent returns early while linkUp_ is false.
  linkUp_ = connected;
  if (connected && !softphoneName_.empty()) {
    Log(ILogger::kInformation, "Sdk connection established. So sending login event");
    // The name passed is the member that SendLoginEvent assigns to, a self-assignment that
    // std::string allows. The login goes out only if loggedIn_ is false by now.
    SendLoginEvent(softphoneName_, brand_, version_);
  }
}

void CSoftphoneEventHandlerSDK::SetLoggedIn(bool status) { loggedIn_ = status; }

void CSoftphoneEventHandlerSDK::Log(int level, const std::string& text) {
  if (logger_ != nullptr) logger_->Log(level, text);
}

CSDKEventHandler::CSDKEventHandler(ILogger* logger, ICallControlListener* listener)
    : logger_(logger), listener_(listener) {}

void CSDKEventHandler::SetSdkConnectionCallback(std::function<void(bool)> callback) {
  std::lock_guard<std::mutex> lock(sdkCallbackMutex_);
  sdkConnectionCallback_ = std::move(callback);
}

void CSDKEventHandler::SetServerConnectionCallback(std::function<void(bool)> callback) {
  std::lock_guard<std::mutex> lock(serverCallbackMutex_);
  serverConnectionCallback_ = std::move(callback);
}

// On a loss the order is server callback with false, listener, then SDK callback with false. On a
// connect only the SDK callback runs: the server callback gets true from a login status message,
// not from the link.
void CSDKEventHandler::OnConnectionStateChanged(bool connected) {
  if (connected) {
    Log(ILogger::kInformation, "[CSDKEventHandler] Client connected with server");
  } else {
    Log(ILogger::kInformation, "[CSDKEventHandler] Disconnected from server");
    std::function<void(bool)> server;
    {
      std::lock_guard<std::mutex> lock(serverCallbackMutex_);
      // Copied under the lock and called outside it, so a callback may install another one without
      // deadlock. One replaced at this moment can still run once more.
      server = serverConnectionCallback_;
    }
    if (server) server(false);
    if (listener_ != nullptr) listener_->LoginStatusChanged(3);
  }
  std::function<void(bool)> sdk;
  {
    std::lock_guard<std::mutex> lock(sdkCallbackMutex_);
    sdk = sdkConnectionCallback_;
  }
  if (sdk) {
    Log(ILogger::kInformation, "[CSDKEventHandler] SdkConnectionCallback calling");
    sdk(connected);
  }
}

std::int32_t CSDKEventHandler::ParseDecimalId(const std::string& text, ILogger* logger, const char* field) {
  std::int32_t value = 0;
  const char* end = text.data() + text.size();
  const auto [ptr, ec] = std::from_chars(text.data(), end, value);
  // The whole text must be a number that fits 32 bits. "1118" gives 1118; "12a" stops at the "a",
  // so ptr is not end and the result is 0; "3000000000" is out of range and also gives 0. Leading
  // spaces, a plus sign or "0x" fail too, but a minus sign is accepted.
  if (text.empty() || ec != std::errc() || ptr != end) {
    if (logger != nullptr) {
      logger->Log(ILogger::kWarning, std::string("[CSDKEventHandler] ") + field + " is not a decimal number, using 0");
    }
    return 0;
  }
  return value;
}

HeadsetInfo CSDKEventHandler::MakeHeadsetInfo(const CIPCMessage& message) {
  HeadsetInfo info;
  info.instanceId = message.deviceDetails.deviceInstanceId;
  info.deviceName = message.deviceDetails.headsetName;
  info.serialNo = message.deviceDetails.deviceSerialNo;
  // An unreadable id becomes 0 with a warning, and the headset is still reported.
  info.pid = ParseDecimalId(message.deviceDetails.pid, logger_, "PID");
  info.vid = ParseDecimalId(message.deviceDetails.vid, logger_, "VID");
  return info;
}

// Without a listener the messages are still logged, and a login status still reaches the server
// callback.
void CSDKEventHandler::OnMessageReceived(const CIPCMessage& message) {
  ICallControlListener* l = listener_;
  auto log = [this](const char* text) { Log(ILogger::kInformation, text); };
  switch (message.messageId) {
    case ids::MSG_SP_LOGIN_STATUS: {
      log("Processing Login status");
      std::function<void(bool)> server;
      {
        std::lock_guard<std::mutex> lock(serverCallbackMutex_);
        server = serverConnectionCallback_;
      }
      if (server) server(message.status);
      // The listener hears 2 for a login that succeeded and 0 for one that did not; the 3 used
      // elsewhere in these classes reports a login attempt or a lost connection. The server
      // callback has already run by now.
      if (l != nullptr) l->LoginStatusChanged(message.status ? 2 : 0);
      break;
    }
    case ids::MSG_HS_ACCEPT_CALL:
      log("Processing Accept call event");
      if (l != nullptr) l->AcceptCall(message.callId);
      break;
    case ids::MSG_HS_END_CALL:
      log("Processing End call event");
      if (l != nullptr) l->EndCall(message.callId);
      break;
    case ids::MSG_HS_RESUME_CALL:
      if (l != nullptr) l->ResumeCall(message.callId);
      break;
    case ids::MSG_HS_REJECT_CALL:
      log("Processing Drop event");
      if (l != nullptr) l->RejectCall(message.callId);
      break;
    case ids::MSG_HS_HOLD_CALL:
      log("Processing Hold call event");
      if (l != nullptr) l->HoldCall(message.callId);
      break;
    case ids::MSG_HS_CALL_MUTE:
      log("Processing Mute/Unmute event");
      if (l != nullptr) l->SetMuteStatus(message.muteStatus);
      break;
    case ids::MSG_HS_REDIAL:
      log("Processing Redial event");
      if (l != nullptr) l->Redial();
      break;
    case ids::MSG_HS_AVAILABLE: {
      const HeadsetInfo info = MakeHeadsetInfo(message);
      log("Processing HS Available event");
      if (l != nullptr) l->HeadsetAdded(info);
      break;
    }
    case ids::MSG_HS_REMOVED: {
      const HeadsetInfo info = MakeHeadsetInfo(message);
      log("Processing HS Removed event");
      if (l != nullptr) l->HeadsetRemoved(info);
      break;
    }
    case ids::MSG_HS_CONNECTED: {
      // Only the instance id is passed on, but building the whole info also parses PID and VID, so
      // a bad one logs its warning here too.
      const HeadsetInfo info = MakeHeadsetInfo(message);
      log("Processing HS Connected event");
      if (l != nullptr) l->HeadsetActive(info.instanceId);
      break;
    }
    case ids::MSG_HS_DISCONNECTED: {
      const HeadsetInfo info = MakeHeadsetInfo(message);
      log("Processing HS Disconnected event");
      if (l != nullptr) l->HeadsetInactive(info.instanceId);
      break;
    }
    case ids::MSG_HS_OFFHOOK:
      log("Processing OffHook event");
      if (l != nullptr) l->OffHook(message.deviceDetails.deviceInstanceId);
      break;
    case ids::MSG_SYSTEM_INFO:
      log("Processing System Info event");
      if (l != nullptr) l->ProductInfo(message.productDetails.productName, message.productDetails.version);
      break;
    // An unknown id is logged and otherwise ignored, so a message of a kind not handled here
    // changes nothing.
    default:
      log("No known Events");
      break;
  }
}

void CSDKEventHandler::Log(int level, const std::string& text) {
  if (logger_ != nullptr) logger_->Log(level, text);
}

}  // namespace zoduzozud
