// CNPPluginCore: the plug-in's centre. Receives the host's events (as the
// softphone listener of CPluginMain), keeps the little state needed across
// them and passes each on to the call-control library's softphone event
// handler; answers the library's resynchronisation requests.
//
// Thread safety: host events arrive on the host's event thread; SyncActiveDevice
// and SyncCallStates on the library's threads. The core mutex (recursive)
// guards the softphone control, the event handler, the login flag, the last
// connected call and the active device fields; it is never held while the
// library is stopped, because the library's queued tasks call back into the
// core.
#ifndef HEADSET_PLUGIN_NP_PLUGIN_CORE_H_
#define HEADSET_PLUGIN_NP_PLUGIN_CORE_H_

#include <memory>
#include <mutex>
#include <string>

#include "headset/devices/dci/ilogger.h"
#include "headset/plugin/call_control_listener.h"
#include "headset/plugin/softphone_control.h"

namespace zoduzozud {
class ICallControlInterface;
class ISoftphoneEventHandler;
}  // namespace zoduzozud

// Library notices the core takes no action on; kept for the interface's slot order.
class ISDKListener {
 public:
  virtual ~ISDKListener() = default;
  virtual void Unused1() = 0;
  virtual void Unused2() = 0;
};

// The library's logger: writes through PluginLog, the library's levels
// (0 warning, 1 information, 2 debug, 3 error) mapped to the host's.
class CCallControlLogger : public zoduzozud::ILogger {
 public:
  static int HostLevel(int libraryLevel);
  void Log(int level, const std::string& text) override;
};

inline constexpr const char* kPluginVersion = "4.4.0.2206";

class CNPPluginCore : public ISoftphoneListener, public ISDKListener, public ISDKListenerSync {
 public:
  // Creates the call-control library. `softphoneControl` is kept weakly.
  explicit CNPPluginCore(const std::shared_ptr<ISoftphoneControl>& softphoneControl);
  // Stops the library and waits for it; must not run on the library's threads.
  ~CNPPluginCore() override;

  // Sends the host's current calls and mute state to the library.
  void sendCallStatesToSDK();

  bool onAudioMute() override;
  bool onAudioUnmute() override;
  bool onOffHook(const SoftphoneCallInfo& call, const Calls& list) override;
  bool onReorder(const SoftphoneCallInfo& call, const Calls& list) override;
  bool onBusy(const SoftphoneCallInfo& call, const Calls& list) override;
  bool onIncoming(const SoftphoneCallInfo& call, const Calls& list) override;
  bool onCallWaiting(const SoftphoneCallInfo& call, const Calls& list) override;
  bool onConnected(const SoftphoneCallInfo& call, const Calls& list) override;
  bool onHold(const SoftphoneCallInfo& call, const Calls& list) override;
  bool onOnHook(const SoftphoneCallInfo& call, const Calls& list) override;
  bool onRemoteAlerting(const SoftphoneCallInfo& call, const Calls& list) override;
  bool onUnused(const SoftphoneCallInfo& call, const Calls& list) override;
  bool onActiveDeviceChanged(std::int32_t type, const std::string& deviceId, const std::string& deviceName) override;
  bool onPhoneRegistrationStatusChanged(std::int32_t status) override;
  bool notifySubscriberInfo(const std::vector<SubscriberInfo>& list) override;

  void Unused1() override {}
  void Unused2() override {}

  void SyncActiveDevice() override;
  void SyncCallStates() override;

 private:
  std::shared_ptr<ISoftphoneControl> Control();
  // The event handler, or null after a line naming the dropped event.
  std::shared_ptr<zoduzozud::ISoftphoneEventHandler> Handler(const char* event);
  void clearActiveDevice();
  // Makes the found headset the library's and the listener's active device
  // when the listener's id differs.
  void ActivateHeadset(const std::string& deviceId, const std::string& deviceName,
                       const zoduzozud::HeadsetInfo& headset, bool storeInCore);

  std::weak_ptr<ISoftphoneControl> softphoneControl_;  // guarded by mutex_
  std::recursive_mutex mutex_;
  CCallControlLogger logger_;
  CCallControlListener listener_;
  std::shared_ptr<zoduzozud::ISoftphoneEventHandler> eventHandler_;  // guarded by mutex_
  std::unique_ptr<zoduzozud::ICallControlInterface> callControl_;
  std::string activeDeviceId_;    // guarded by mutex_
  std::string activeDeviceName_;  // guarded by mutex_
  const std::string softphoneName_ = "Norvane Parlune";
  const std::string softphoneBrand_ = "Norvane";
  bool loggedIn_ = false;                // guarded by mutex_
  std::int32_t lastConnectedCall_ = -1;  // guarded by mutex_
};

#endif  // HEADSET_PLUGIN_NP_PLUGIN_CORE_H_
