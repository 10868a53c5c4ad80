// The register of connected headsets in standalone mode and of the softphone
// handler pairs that drive them. It owns the device enumerator and its
// tracking, keeps one CHeadset per connected device with a call-control
// channel, and decides which pair sharing a headset writes to it (the
// in-process headset lock; the lock between processes lives in CHeadset).
//
// Thread rules: every operation runs on the task executor's worker, except
// AddSoftphoneEventHandler during set-up, which the caller serialises with
// the worker. Device tasks and headset callbacks reach the controller
// through weak references, so they do nothing once it is gone.
#ifndef HEADSET_PLUGIN_CALLCONTROLPLUGINLIBRARY_HEADSET_CONTROLLER_H_
#define HEADSET_PLUGIN_CALLCONTROLPLUGINLIBRARY_HEADSET_CONTROLLER_H_

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <utility>

#include "headset/devices/dci/device_enumerator.h"
#include "headset/devices/dci/device_filter.h"
#include "headset/plugin/CallControlPluginLibrary/headset.h"
#include "headset/plugin/CallControlPluginLibrary/iheadset_controller.h"
#include "headset/plugin/CallControlPluginLibrary/iheadset_event_listener.h"
#include "headset/plugin/CallControlPluginLibrary/idevice_event_listener.h"
#include "headset/devices/dci/ilogger.h"

namespace ccpluginlibrary {

class CDciDeviceListener;

class CHeadsetController : public IHeadsetController,
                           public IDeviceEventListener,
                           public std::enable_shared_from_this<CHeadsetController> {
 public:
  static constexpr const char* kUnsupportedDevice = "UnsupportedDevice";

  // The process-wide controller, created on first use (or after
  // StopDeviceTracking) from these arguments; they matter only then. Empty
  // enumerator, listener or filter: the controller makes its own.
  // `headset_seams` is what each CHeadset is built with.
  static std::shared_ptr<CHeadsetController> GetInstance(
      zoduzozud::ILogger* logger, std::weak_ptr<IDeviceEventListener> busylight_listener,
      std::shared_ptr<ulkora::dci::DeviceListener> device_listener = nullptr,
      std::shared_ptr<ulkora::dci::DeviceEnumerator> enumerator = nullptr,
      std::shared_ptr<ulkora::dci::DeviceFilter> filter = nullptr, HeadsetSeams headset_seams = {});
  ~CHeadsetController() override;
  CHeadsetController(const CHeadsetController&) = delete;
  CHeadsetController& operator=(const CHeadsetController&) = delete;

  void AddSoftphoneEventHandler(zoduzozud::ISoftphoneEventHandler* handler, IHeadsetEventListener* listener) override;
  void RemoveSoftphoneEventHandler(zoduzozud::ISoftphoneEventHandler* handler,
                                   IHeadsetEventListener* listener) override;
  // Refuses to start, with a log line, when the controller has no filter.
  void StartDeviceTracking() override;
  void StopDeviceTracking() override;
  bool SetActiveDevice(zoduzozud::ISoftphoneEventHandler* handler, const std::string& instanceId) override;
  std::string GetActiveDevice(IHeadsetEventListener* listener) override;
  bool UpdateHeadsetState(zoduzozud::ISoftphoneEventHandler* handler, IHeadsetEventListener* listener, bool offHook,
                          bool hold, bool ringer, bool mute) override;
  void OnDeviceAdded(const std::shared_ptr<ulkora::dci::Device>& device) override;
  void OnDeviceRemoved(const std::shared_ptr<ulkora::dci::Device>& device) override;

  static std::uint8_t ComposeState(bool offHook, bool hold, bool ringer, bool mute);

 private:
  struct SoftphoneHandlerEntry {
    zoduzozud::ISoftphoneEventHandler* handler = nullptr;
    IHeadsetEventListener* listener = nullptr;
    bool hasLock = false;
    std::string activeDevice;
    std::uint8_t outputState = 0x80;
  };
  using HandlerKey = std::pair<std::uintptr_t, std::uintptr_t>;

  CHeadsetController(zoduzozud::ILogger* logger, std::shared_ptr<ulkora::dci::DeviceListener> device_listener,
                     std::shared_ptr<ulkora::dci::DeviceEnumerator> enumerator,
                     std::shared_ptr<ulkora::dci::DeviceFilter> filter, HeadsetSeams headset_seams);
  void Init(std::weak_ptr<IDeviceEventListener> busylight_listener, bool filter_given);
  void Log(int level, const std::string& text);
  void ReleaseActiveDevice(SoftphoneHandlerEntry& entry);
  void AssignHeadsetLock(const std::string& id);
  SoftphoneHandlerEntry* LockHolder(const std::string& id);
  void OnHeadsetEvent(const std::string& id, HeadsetEvent event, bool pressed);

  zoduzozud::ILogger* logger_;
  std::shared_ptr<ulkora::dci::DeviceEnumerator> enumerator_;
  std::shared_ptr<ulkora::dci::DeviceFilter> filter_;
  std::shared_ptr<ulkora::dci::DeviceListener> device_listener_;
  std::map<std::string, std::shared_ptr<CHeadset>> devices_;
  std::map<HandlerKey, SoftphoneHandlerEntry> handlers_;
  bool tracking_ = false;
  std::thread::id tracking_thread_;
  HeadsetSeams headset_seams_;
};

}  // namespace ccpluginlibrary

#endif  // HEADSET_PLUGIN_CALLCONTROLPLUGINLIBRARY_HEADSET_CONTROLLER_H_
