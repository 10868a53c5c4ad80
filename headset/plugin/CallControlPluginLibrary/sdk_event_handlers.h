// The two handlers of vendor-app mode, where the maker's desktop application
// owns the headsets and the library only exchanges messages with it:
// - CSoftphoneEventHandlerSDK turns softphone events into messages, once the
//   link is up and the application accepted the softphone's login;
// - CSDKEventHandler turns the link's connection changes and the
//   application's messages into call-control listener calls, and feeds the
//   link and login state back to the softphone handler by two callbacks.
//
// Thread rules: both run on the task executor's worker. The callbacks are
// installed from the interface's thread; each is kept under its own lock
// while it is replaced or copied for a run.
#ifndef HEADSET_PLUGIN_CALLCONTROLPLUGINLIBRARY_SDK_EVENT_HANDLERS_H_
#define HEADSET_PLUGIN_CALLCONTROLPLUGINLIBRARY_SDK_EVENT_HANDLERS_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "headset/plugin/CallControlPluginLibrary/icall_control_listener.h"
#include "headset/devices/dci/ilogger.h"
#include "headset/plugin/CallControlPluginLibrary/isoftphone_event_handler.h"
#include "headset/plugin/CallControlPluginLibrary/secure_ipc/secure_ipc_client.h"

namespace zoduzozud {

class CSoftphoneEventHandlerSDK : public ISoftphoneEventHandler {
 public:
  // `logger` and `listener` may be null and must outlive the object.
  CSoftphoneEventHandlerSDK(std::shared_ptr<ostrel_sdk::internal::secure_ipc_client::ISecureIPCClient> client,
                            ILogger* logger, ICallControlListener* listener);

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

  void OnSdkConnection(bool connected);
  void SetLoggedIn(bool status);

 private:
  void Send(const ostrel_sdk::internal::secure_ipc::CIPCMessage& message);
  void SendCall(std::int32_t id, const std::string& callId);
  void Log(int level, const std::string& text);

  std::shared_ptr<ostrel_sdk::internal::secure_ipc_client::ISecureIPCClient> client_;
  ILogger* logger_;
  bool linkUp_ = false;
  bool loggedIn_ = false;
  std::string softphoneName_;
  std::string brand_;
  std::string version_;
  ICallControlListener* listener_;
};

class CSDKEventHandler : public ostrel_sdk::internal::secure_ipc_client::ISecureIPCClientListener {
 public:
  CSDKEventHandler(ILogger* logger, ICallControlListener* listener);

  void SetSdkConnectionCallback(std::function<void(bool)> callback);
  void SetServerConnectionCallback(std::function<void(bool)> callback);

  void OnConnectionStateChanged(bool connected) override;
  void OnMessageReceived(const ostrel_sdk::internal::secure_ipc::CIPCMessage& message) override;

  // A decimal id text as an int: 0, with a line, for anything else.
  static std::int32_t ParseDecimalId(const std::string& text, ILogger* logger, const char* field);

 private:
  void Log(int level, const std::string& text);
  HeadsetInfo MakeHeadsetInfo(const ostrel_sdk::internal::secure_ipc::CIPCMessage& message);

  ILogger* logger_;
  ICallControlListener* listener_;
  std::mutex sdkCallbackMutex_;
  std::function<void(bool)> sdkConnectionCallback_;  // guarded by sdkCallbackMutex_
  std::mutex serverCallbackMutex_;
  std::function<void(bool)> serverConnectionCallback_;  // guarded by serverCallbackMutex_
};

}  // namespace zoduzozud

#endif  // HEADSET_PLUGIN_CALLCONTROLPLUGINLIBRARY_SDK_EVENT_HANDLERS_H_
