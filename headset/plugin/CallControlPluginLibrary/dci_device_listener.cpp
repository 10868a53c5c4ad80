/*
 * Turns the enumerator's callbacks into log lines and, for arrivals and removals, into tasks for
 * one of two listeners. Target() chooses the listener on the calling thread from the device's type
 * code, and the posted task delivers the device later. The remaining callbacks end at their log
 * line, and their extra arguments are not logged.
 */
#include "headset/plugin/CallControlPluginLibrary/dci_device_listener.h"

#include "headset/plugin/CallControlPluginLibrary/task_executor.h"
#include "platform/text.h"

namespace ccpluginlibrary {

// The members are const and set only here, so callbacks on different threads can read them without
// a lock.
CDciDeviceListener::CDciDeviceListener(std::weak_ptr<IDeviceEventListener> headset_listener,
                                       std::weak_ptr<IDeviceEventListener> busylight_listener,
                                       zoduzozud::ILogger* logger)
    : headset_listener_(std::move(headset_listener)),
      busylight_listener_(std::move(busylight_listener)),
      logger_(logger) {}

void CDciDeviceListener::Log(const std::string& text) {
  if (logger_ != nullptr) logger_->Log(zoduzozud::ILogger::kInformation, text);
}

// Accepts a null device and then logs the text alone, which lets callbacks log before they check
// the pointer.
void CDciDeviceListener::LogWithId(const char* text, const std::shared_ptr<ulkora::dci::Device>& device) {
  Log(text + (device ? platform::text::wide_to_utf8_replacing(device->unique_id()) : std::string()));
}

// Reads through the pointer, so callers rule out null first. Code 400 gives the busylight
// listener; 401, or any other code, gives the headset listener.
const std::weak_ptr<IDeviceEventListener>& CDciDeviceListener::Target(
    const std::shared_ptr<ulkora::dci::Device>& device) const {
  return device->type_code() == kBusylightTypeCode ? busylight_listener_ : headset_listener_;
}

void CDciDeviceListener::device_added(std::shared_ptr<ulkora::dci::Device> device) {
  LogWithId("Received Device Added Event ", device);
  if (!device) return;
  // The task captures a copy of the weak reference rather than this object, so it does not depend
  // on the listener's lifetime. The device is captured strongly and stays valid until the task has
  // run.
  CTaskExecutor::PostTask([target = Target(device), device] {
    if (auto listener = target.lock()) listener->OnDeviceAdded(device);
  });
}

void CDciDeviceListener::device_removed(std::shared_ptr<ulkora::dci::Device> device) {
  LogWithId("Received Device Removed Event ", device);
  if (!device) return;
  // The strong capture matters most here: the device object must outlast its removal until
  // OnDeviceRemoved has seen it.
  CTaskExecutor::PostTask([target = Target(device), device] {
    if (auto listener = target.lock()) listener->OnDeviceRemoved(device);
  });
}

void CDciDeviceListener::component_added(std::shared_ptr<ulkora::dci::Device> device, int) {
  LogWithId("Received Device Component Added Event ", device);
}

void CDciDeviceListener::component_removed(std::shared_ptr<ulkora::dci::Device> device, int) {
  LogWithId("Received Device Component Removed Event ", device);
}

void CDciDeviceListener::device_state_changed(std::shared_ptr<ulkora::dci::Device> device, int) {
  LogWithId("Received Device State Changed Event ", device);
}

void CDciDeviceListener::device_status_changed(std::shared_ptr<ulkora::dci::Device> device, int) {
  LogWithId("Received Device Status Changed Event ", device);
}

void CDciDeviceListener::device_settings_changed(std::shared_ptr<ulkora::dci::Device> device,
                                                 const ulkora::dci::settings_t&) {
  LogWithId("Received Device Setting Changed Event ", device);
}

void CDciDeviceListener::device_connections_changed(std::shared_ptr<ulkora::dci::Device> device) {
  LogWithId("Received Device Connections Changed Event ", device);
}

void CDciDeviceListener::device_firmware_activation(std::shared_ptr<ulkora::dci::Device> device, int,
                                                    const std::wstring&) {
  LogWithId("Received Device Firmware Activation Event ", device);
}

void CDciDeviceListener::device_firmware_activation(std::shared_ptr<ulkora::dci::Device> device, int) {
  LogWithId("Received Device Notification", device);
}

void CDciDeviceListener::tracking_started() { Log("Started Device tracking"); }

void CDciDeviceListener::tracking_stopped() { Log("Stopped Device tracking"); }

}  // namespace ccpluginlibrary
