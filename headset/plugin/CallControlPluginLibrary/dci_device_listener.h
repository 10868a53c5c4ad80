// The one listener the library registers with the device enumerator. It runs
// on the enumerator's threads while the enumerator holds its listener lock,
// so it only logs and posts: arrivals and removals go, as tasks on the task
// executor, to the controller that owns the kind of device (busylights to the
// busylight controller, every other device to the headset controller).
//
// The targets are weak references: a task that runs after its controller is
// gone does nothing.
#ifndef HEADSET_PLUGIN_CALLCONTROLPLUGINLIBRARY_DCI_DEVICE_LISTENER_H_
#define HEADSET_PLUGIN_CALLCONTROLPLUGINLIBRARY_DCI_DEVICE_LISTENER_H_

#include <memory>
#include <string>

#include "headset/devices/dci/device_enumerator.h"
#include "headset/plugin/CallControlPluginLibrary/idevice_event_listener.h"
#include "headset/devices/dci/ilogger.h"

namespace ccpluginlibrary {

class IDciDeviceListener : public ulkora::dci::DeviceListener {};

class CDciDeviceListener : public IDciDeviceListener {
 public:
  // The device class code of busylights.
  static constexpr int kBusylightTypeCode = 400;

  CDciDeviceListener(std::weak_ptr<IDeviceEventListener> headset_listener,
                     std::weak_ptr<IDeviceEventListener> busylight_listener, zoduzozud::ILogger* logger);

  void device_added(std::shared_ptr<ulkora::dci::Device> device) override;
  void device_removed(std::shared_ptr<ulkora::dci::Device> device) override;
  void component_added(std::shared_ptr<ulkora::dci::Device> device, int component) override;
  void component_removed(std::shared_ptr<ulkora::dci::Device> device, int component) override;
  void device_state_changed(std::shared_ptr<ulkora::dci::Device> device, int state) override;
  void device_status_changed(std::shared_ptr<ulkora::dci::Device> device, int status) override;
  void device_settings_changed(std::shared_ptr<ulkora::dci::Device> device,
                               const ulkora::dci::settings_t& settings) override;
  void device_connections_changed(std::shared_ptr<ulkora::dci::Device> device) override;
  void device_firmware_activation(std::shared_ptr<ulkora::dci::Device> device, int value,
                                  const std::wstring& text) override;
  void device_firmware_activation(std::shared_ptr<ulkora::dci::Device> device, int value) override;
  void tracking_started() override;
  void tracking_stopped() override;

 private:
  void Log(const std::string& text);
  void LogWithId(const char* text, const std::shared_ptr<ulkora::dci::Device>& device);
  const std::weak_ptr<IDeviceEventListener>& Target(const std::shared_ptr<ulkora::dci::Device>& device) const;

  const std::weak_ptr<IDeviceEventListener> headset_listener_;
  const std::weak_ptr<IDeviceEventListener> busylight_listener_;
  zoduzozud::ILogger* const logger_;
};

}  // namespace ccpluginlibrary

#endif  // HEADSET_PLUGIN_CALLCONTROLPLUGINLIBRARY_DCI_DEVICE_LISTENER_H_
