// CCallControlListener: the plug-in's ICallControlListener. Keeps the list of
// connected supported headsets and the host's active device, and turns each
// headset action into a host request naming the host's active device id.
//
// Thread safety: the library calls it on its own threads; the core calls the
// matching and the active-id setters on the host's event thread. The listener
// mutex guards the headset list, the active ids and the references the core
// sets; it is held across OffHook and its host requests, and released before
// calling back into the core.
#ifndef HEADSET_PLUGIN_CALL_CONTROL_LISTENER_H_
#define HEADSET_PLUGIN_CALL_CONTROL_LISTENER_H_

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "headset/plugin/CallControlPluginLibrary/icall_control_listener.h"
#include "headset/plugin/softphone_control.h"

namespace zoduzozud {
class ISoftphoneEventHandler;
}

// The core's side that the listener asks to resynchronise.
class ISDKListenerSync {
 public:
  virtual ~ISDKListenerSync() = default;
  virtual void SyncActiveDevice() = 0;
  virtual void SyncCallStates() = 0;
};

// The host's id of a headset: "VID_" + vid in lower-case hex + "&PID_" + pid in
// lower-case hex of at least 4 digits.
std::string BuildHostDeviceId(const zoduzozud::HeadsetInfo& headset);

class CCallControlListener : public zoduzozud::ICallControlListener {
 public:
  // `sync` is not owned and outlives the listener.
  explicit CCallControlListener(ISDKListenerSync* sync);

  void SetSoftphoneControl(const std::shared_ptr<ISoftphoneControl>& control);  // kept weakly
  void SetEventHandler(std::shared_ptr<zoduzozud::ISoftphoneEventHandler> handler);

  // The first listed headset whose name the device name contains, or whose
  // vid and pid (or serial number) the device id contains, case-insensitively.
  bool FindSupportedHeadset(const std::string& deviceName, const std::string& deviceId,
                            zoduzozud::HeadsetInfo& out);
  std::string GetActiveDeviceId();
  void SetActiveDeviceId(const std::string& id);
  void SetActiveInstanceId(const std::string& id);

  void LoginStatusChanged(std::int32_t status) override;
  void HeadsetAdded(const zoduzozud::HeadsetInfo& info) override;
  void HeadsetRemoved(const zoduzozud::HeadsetInfo& info) override;
  void HeadsetActive(const std::string& instanceId) override;
  void HeadsetInactive(const std::string& instanceId) override;
  void AcceptCall(const std::string& callId) override;
  void HoldCall(const std::string& callId) override;
  void ResumeCall(const std::string& callId) override;
  void EndCall(const std::string& callId) override;
  void RejectCall(const std::string& callId) override;
  void Unused(std::int32_t value) override;
  void SetMuteStatus(bool muted) override;
  void OffHook(const std::string& instanceId) override;
  void Redial() override;
  void ProductInfo(const std::string& name, const std::string& version) override;

 private:
  std::shared_ptr<ISoftphoneControl> Control();
  // REQUIRES: mutex_ held.
  void HandleOffHookCalls(const std::shared_ptr<ISoftphoneControl>& control,
                          const std::vector<SoftphoneCallInfo>& calls, const std::string& deviceId);

  std::mutex mutex_;
  std::vector<zoduzozud::HeadsetInfo> headsets_;  // guarded by mutex_
  ISDKListenerSync* sync_;
  std::string activeDeviceId_;    // guarded by mutex_
  std::string activeInstanceId_;  // guarded by mutex_
  std::weak_ptr<ISoftphoneControl> softphoneControl_;                    // guarded by mutex_
  std::shared_ptr<zoduzozud::ISoftphoneEventHandler> eventHandler_;      // guarded by mutex_
};

#endif  // HEADSET_PLUGIN_CALL_CONTROL_LISTENER_H_
