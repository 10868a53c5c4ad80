// The standalone handler of softphone events: keeps the call list in the call
// context, and after every change writes the headset's call indications
// through the headset controller and the busylight state through the
// busylight controller. A new call ends other dialling calls and holds other
// connected ones through the call-control listener.
//
// Thread safety: every operation runs on the task executor's worker (the
// executor wrapper posts them there); nothing here is locked.
#ifndef HEADSET_PLUGIN_CALLCONTROLPLUGINLIBRARY_SOFTPHONE_EVENT_HANDLER_H_
#define HEADSET_PLUGIN_CALLCONTROLPLUGINLIBRARY_SOFTPHONE_EVENT_HANDLER_H_

#include <memory>
#include <string>

#include "headset/plugin/CallControlPluginLibrary/call_context.h"
#include "headset/plugin/CallControlPluginLibrary/isoftphone_event_handler.h"

namespace zoduzozud {
class ICallControlListener;
class ILogger;
}  // namespace zoduzozud

namespace ccpluginlibrary {

class IABLController;
class IHeadsetController;

// The active device id the handler gives the controller for a device that is
// not one of the library's headsets.
inline constexpr const char* kUnsupportedDevice = "UnsupportedDevice";

class CSoftphoneEventHandler : public zoduzozud::ISoftphoneEventHandler {
 public:
  // `logger` and `listener` are not owned and must outlive the handler.
  CSoftphoneEventHandler(std::shared_ptr<IReadWriteCallContext> callContext, zoduzozud::ILogger* logger,
                         std::shared_ptr<IHeadsetController> headsetController,
                         std::shared_ptr<IABLController> busylightController,
                         zoduzozud::ICallControlListener* listener);
  ~CSoftphoneEventHandler() override;

  void ResetSoftphoneHandler() override;
  void SendLoginEvent(const std::string& name, const std::string& brand, const std::string& version) override;
  void SendLogoutEvent() override;
  void SendOutgoingCall(const std::string& callId) override;
  void SendIncomingCall(const std::string& callId) override;
  void SendActiveCall(const std::string& callId) override;
  void SendHoldCall(const std::string& callId) override;
  void SendEndCall(const std::string& callId) override;
  void SendActiveDeviceChanged(bool supported, const std::string& instanceId) override;
  void SendMuteStatus(bool muted) override;
  void RequestSystemInformation() override;

 private:
  void Log(int level, const std::string& text) const;
  void PrepareForNewCall(const std::string& callId);
  // Appends (callId, state) unless listed; false (and a line) when it was.
  bool AppendNew(const std::string& callId, CallState state);
  void UpdateHeadsetState();

  std::shared_ptr<IReadWriteCallContext> callContext_;
  zoduzozud::ILogger* logger_;
  std::shared_ptr<IHeadsetController> headsetController_;
  std::shared_ptr<IABLController> busylightController_;
  zoduzozud::ICallControlListener* listener_;
  bool loggedIn_ = false;
};

}  // namespace ccpluginlibrary

#endif  // HEADSET_PLUGIN_CALLCONTROLPLUGINLIBRARY_SOFTPHONE_EVENT_HANDLER_H_
