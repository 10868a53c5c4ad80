// The softphone's events as the call-control library takes them: login, the
// calls (by the softphone's call id as text), the mute state and the active
// audio device. Implemented by the standalone handler, the vendor-app handler
// and the executor wrapper that the library hands out; the slot order is part
// of the library's interface.
#ifndef HEADSET_PLUGIN_CALLCONTROLPLUGINLIBRARY_ISOFTPHONE_EVENT_HANDLER_H_
#define HEADSET_PLUGIN_CALLCONTROLPLUGINLIBRARY_ISOFTPHONE_EVENT_HANDLER_H_

#include <string>

namespace zoduzozud {

class ISoftphoneEventHandler {
 public:
  virtual ~ISoftphoneEventHandler() = default;
  // Drops the handler's device references; afterwards it writes to no device.
  virtual void ResetSoftphoneHandler() = 0;
  virtual void SendLoginEvent(const std::string& name, const std::string& brand, const std::string& version) = 0;
  virtual void SendLogoutEvent() = 0;
  virtual void SendOutgoingCall(const std::string& callId) = 0;
  virtual void SendIncomingCall(const std::string& callId) = 0;
  virtual void SendActiveCall(const std::string& callId) = 0;
  virtual void SendHoldCall(const std::string& callId) = 0;
  virtual void SendEndCall(const std::string& callId) = 0;
  virtual void SendActiveDeviceChanged(bool supported, const std::string& instanceId) = 0;
  virtual void SendMuteStatus(bool muted) = 0;
  virtual void RequestSystemInformation() = 0;
};

}  // namespace zoduzozud

#endif  // HEADSET_PLUGIN_CALLCONTROLPLUGINLIBRARY_ISOFTPHONE_EVENT_HANDLER_H_
