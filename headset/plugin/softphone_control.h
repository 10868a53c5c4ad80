// The plug-in's two sides of the host's accessory API: ISoftphoneControl (the
// requests the plug-in sends to the host) and ISoftphoneListener (the host's
// events as the plug-in core receives them), with the plug-in's own records of
// the host's fixed-layout call and subscriber records. Slot orders are fixed.
#ifndef HEADSET_PLUGIN_SOFTPHONE_CONTROL_H_
#define HEADSET_PLUGIN_SOFTPHONE_CONTROL_H_

#include <cstdint>
#include <string>
#include <vector>

struct SoftphoneCallInfo {
  std::int32_t callId = 0;
  std::int32_t kind = 0;   // 1 or 2; any other host value becomes 0
  std::int32_t state = 0;  // 1 to 10; any other host value becomes 0
  bool flag = false;
  std::string remotePartyNumber;
  std::string detailText;
};

struct SubscriberInfo {
  std::string loginId;
  std::string secondText;
};

// Host call states the plug-in acts on.
inline constexpr std::int32_t kCallStateOutgoing = 6;
inline constexpr std::int32_t kCallStateIncoming = 7;
inline constexpr std::int32_t kCallStateConnected = 9;
inline constexpr std::int32_t kCallStateHeld = 10;

// Results are the host's 16-bit statuses (0 done, -1 not possible; -1 also
// when the host's slot is empty). Callable from any thread.
class ISoftphoneControl {
 public:
  virtual ~ISoftphoneControl() = default;
  virtual void getAllCallInfo(std::vector<SoftphoneCallInfo>& out) = 0;
  virtual void getSubscriberInfo(std::vector<SubscriberInfo>& out) = 0;
  virtual std::int16_t makeCall(const std::string& deviceId, const std::string& number) = 0;
  virtual std::int16_t answerCall(const std::string& deviceId) = 0;
  virtual std::int16_t answerCallWithDeviceType(std::int32_t type) = 0;
  virtual std::int16_t endCall(const std::string& deviceId) = 0;
  virtual std::int16_t audioMute(const std::string& deviceId) = 0;
  virtual std::int16_t audioUnmute(const std::string& deviceId) = 0;
  // 1 muted, 0 not muted, -1 unknown.
  virtual std::int32_t isMicrophoneMuted() = 0;
  virtual std::int16_t hold(const std::string& deviceId) = 0;
  virtual std::int16_t resume(const std::string& deviceId) = 0;
  virtual std::int16_t redial(const std::string& deviceId) = 0;
  virtual std::int16_t activeDeviceChanged(const std::string& deviceId) = 0;
  virtual std::int16_t rejectCall(const std::string& deviceId) = 0;
  virtual std::int16_t setDefaultDeviceType(std::int32_t type) = 0;
};

// Called on the host's event-handling thread; true becomes the status 0.
class ISoftphoneListener {
 public:
  using Calls = std::vector<SoftphoneCallInfo>;
  virtual ~ISoftphoneListener() = default;
  virtual bool onAudioMute() = 0;
  virtual bool onAudioUnmute() = 0;
  virtual bool onOffHook(const SoftphoneCallInfo& call, const Calls& list) = 0;
  virtual bool onReorder(const SoftphoneCallInfo& call, const Calls& list) = 0;
  virtual bool onBusy(const SoftphoneCallInfo& call, const Calls& list) = 0;
  virtual bool onIncoming(const SoftphoneCallInfo& call, const Calls& list) = 0;
  virtual bool onCallWaiting(const SoftphoneCallInfo& call, const Calls& list) = 0;
  virtual bool onConnected(const SoftphoneCallInfo& call, const Calls& list) = 0;
  virtual bool onHold(const SoftphoneCallInfo& call, const Calls& list) = 0;
  virtual bool onOnHook(const SoftphoneCallInfo& call, const Calls& list) = 0;
  virtual bool onRemoteAlerting(const SoftphoneCallInfo& call, const Calls& list) = 0;
  // Kept for the slot order; no host callback calls it.
  virtual bool onUnused(const SoftphoneCallInfo& call, const Calls& list) = 0;
  virtual bool onActiveDeviceChanged(std::int32_t type, const std::string& deviceId, const std::string& deviceName) = 0;
  virtual bool onPhoneRegistrationStatusChanged(std::int32_t status) = 0;
  virtual bool notifySubscriberInfo(const std::vector<SubscriberInfo>& list) = 0;
};

#endif  // HEADSET_PLUGIN_SOFTPHONE_CONTROL_H_
