// CPluginMain: the plug-in's only caller of the host's call-control table
// (as ISoftphoneControl), and the holder of the softphone listener that the
// host callbacks of this file turn every host event into.
//
// One instance per process. The host's table is kept here too: written by the
// registration steps, read by every request; a request after the table was
// cleared answers -1 without calling the host.
//
// Thread safety: requests from any thread; callbacks on the host's event
// thread; instance and listener changes on the host's loader thread.
#ifndef HEADSET_PLUGIN_PLUGIN_MAIN_H_
#define HEADSET_PLUGIN_PLUGIN_MAIN_H_

#include <memory>
#include <mutex>

#include "headset/host/accessory_api.h"
#include "headset/plugin/softphone_control.h"

// The host's call-control table as the plug-in last received it (all slots
// empty before registration and after unregistration).
AccessoryCallControlApi HostCallControlApi();
void SetHostCallControlApi(const AccessoryCallControlApi& api);

// Fills the callback slots 0 to 22 the plug-in serves; the caller zeroed the table.
void FillPluginCallbacks(AccessoryCallbacks& callbacks);

// Conversions of the host's records; null gives an empty record and a line.
// Texts are read up to their first NUL or the end of their field.
SoftphoneCallInfo ConvertCallInfo(const AccessoryCallInfo* record);
SubscriberInfo ConvertSubscriberInfo(const AccessorySubscriberInfo* record);
// `count` entries of `list` (at most the host's 20; negative is none); null
// entries are skipped with a line naming their index.
std::vector<SoftphoneCallInfo> ConvertCallList(AccessoryCallInfo* const* list, std::int32_t count);

class CPluginMain : public ISoftphoneControl {
 public:
  static std::shared_ptr<CPluginMain> GetInstance();
  // The instance if one exists; never creates one.
  static std::shared_ptr<CPluginMain> CurrentInstance();
  static void DestroyInstance();

  ~CPluginMain() override;

  void SetListener(std::shared_ptr<ISoftphoneListener> listener);
  void ResetListener();
  std::shared_ptr<ISoftphoneListener> Listener();

  void getAllCallInfo(std::vector<SoftphoneCallInfo>& out) override;
  void getSubscriberInfo(std::vector<SubscriberInfo>& out) override;
  std::int16_t makeCall(const std::string& deviceId, const std::string& number) override;
  std::int16_t answerCall(const std::string& deviceId) override;
  std::int16_t answerCallWithDeviceType(std::int32_t type) override;
  std::int16_t endCall(const std::string& deviceId) override;
  std::int16_t audioMute(const std::string& deviceId) override;
  std::int16_t audioUnmute(const std::string& deviceId) override;
  std::int32_t isMicrophoneMuted() override;
  std::int16_t hold(const std::string& deviceId) override;
  std::int16_t resume(const std::string& deviceId) override;
  std::int16_t redial(const std::string& deviceId) override;
  std::int16_t activeDeviceChanged(const std::string& deviceId) override;
  std::int16_t rejectCall(const std::string& deviceId) override;
  std::int16_t setDefaultDeviceType(std::int32_t type) override;

 private:
  CPluginMain() = default;

  static constexpr std::int32_t kCallInfoBufferSize = 3;

  std::mutex listenerMutex_;  // guards listener_: set on the loader thread, read on the event thread
  std::shared_ptr<ISoftphoneListener> listener_;
};

#endif  // HEADSET_PLUGIN_PLUGIN_MAIN_H_
