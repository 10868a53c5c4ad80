// The device enumerator: finds the maker's devices, groups the interfaces of
// one USB device into one device object, keeps the list of present devices
// while they come and go, and tells listeners about it.
//
// Threads: the owner calls add_listener, start/stop_device_tracking and
// release_devices; the "enum" worker runs the first enumeration, every arrival
// and removal and the tracking events; devices send their own events from
// their threads. Listeners are called with the listener mutex held: a listener
// must not add or remove listeners from a callback, nor wait there for a
// thread that is itself sending an event.
#ifndef HEADSET_DEVICES_DCI_DEVICE_ENUMERATOR_H_
#define HEADSET_DEVICES_DCI_DEVICE_ENUMERATOR_H_

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <variant>
#include <vector>

#include "headset/devices/dci/device_filter.h"
#include "headset/devices/dci/thread.h"

namespace ulkora::dci {

class Device;
class CDevice;

using settings_t = std::map<std::wstring, std::wstring>;

class DeviceListener {
 public:
  virtual ~DeviceListener() = default;
  virtual void device_added(std::shared_ptr<Device> device) = 0;
  virtual void device_removed(std::shared_ptr<Device> device) = 0;
  virtual void component_added(std::shared_ptr<Device> device, int component) = 0;
  virtual void component_removed(std::shared_ptr<Device> device, int component) = 0;
  virtual void device_state_changed(std::shared_ptr<Device> device, int state) = 0;
  virtual void device_status_changed(std::shared_ptr<Device> device, int status) = 0;
  virtual void device_settings_changed(std::shared_ptr<Device> device, const settings_t& settings) = 0;
  virtual void device_connections_changed(std::shared_ptr<Device> device) = 0;
  virtual void device_firmware_activation(std::shared_ptr<Device> device, int value, const std::wstring& text) = 0;
  virtual void device_firmware_activation(std::shared_ptr<Device> device, int value) = 0;
  virtual void tracking_started() = 0;
  virtual void tracking_stopped() = 0;
};

// What send_event distributes. The payload alternatives are told apart by
// type, so a state can never be read as a component id.
struct event_t {
  enum kind_t : std::uint32_t {
    kDeviceAdded = 0,
    kDeviceRemoved = 1,
    kStateChanged = 2,
    kStatusChanged = 3,
    kConnectionsChanged = 4,
    kComponentAdded = 5,
    kComponentRemoved = 6,
    kFirmwareActivationText = 7,
    kFirmwareActivation = 8,
    kTrackingStarted = 9,
    kTrackingStopped = 10,
    kSettingsChanged = 11,
  };
  struct state_v { int value; };
  struct component_v { int value; };
  struct status_v { int value; };
  struct int_text_v { int value; std::wstring text; };
  struct int_v { int value; };
  using payload_t = std::variant<std::monostate, state_v, component_v, status_v, settings_t, int_text_v, int_v>;

  std::uint32_t kind = kDeviceAdded;
  payload_t payload;
};

using device_list_t = std::vector<std::shared_ptr<CDevice>>;

class DeviceEnumerator {
 public:
  virtual ~DeviceEnumerator() = default;
  virtual void add_listener(std::shared_ptr<DeviceListener> listener) = 0;
  // Removes every entry holding this listener.
  virtual void remove_listener(const std::shared_ptr<DeviceListener>& listener) = 0;
  virtual void remove_all_listeners() = 0;
  // One enumeration pass on the calling thread. The list is returned
  // unlocked: read it only while tracking is not running. Throws
  // std::system_error when the interfaces cannot be listed and
  // std::invalid_argument for an empty filter.
  virtual const device_list_t& enumerate_devices(std::shared_ptr<DeviceFilter> filter) = 0;
  // Starts tracking on the "enum" worker and returns at once. Throws
  // std::logic_error when tracking runs already, std::invalid_argument for
  // an empty filter.
  virtual void start_device_tracking(std::shared_ptr<DeviceFilter> filter) = 0;
  // Ends tracking; tracking_stopped has been delivered when it returns.
  virtual void stop_device_tracking() = 0;
  // Empties the device list and closes the devices down; no events.
  virtual void release_devices() = 0;
};

// A new enumerator; `nested_enumeration` is what nested_enumeration_enabled
// reports.
std::shared_ptr<DeviceEnumerator> create_device_enumerator(bool nested_enumeration);

class CDeviceEnumerator : public DeviceEnumerator, public std::enable_shared_from_this<CDeviceEnumerator> {
 public:
  explicit CDeviceEnumerator(bool nested_enumeration) : nested_(nested_enumeration), worker_(L"enum") {}
  ~CDeviceEnumerator() override;

  void add_listener(std::shared_ptr<DeviceListener> listener) override;
  void remove_listener(const std::shared_ptr<DeviceListener>& listener) override;
  void remove_all_listeners() override;
  const device_list_t& enumerate_devices(std::shared_ptr<DeviceFilter> filter) override;
  void start_device_tracking(std::shared_ptr<DeviceFilter> filter) override;
  void stop_device_tracking() override;
  void release_devices() override;

  virtual void enumerate(const std::shared_ptr<DeviceFilter>& filter) = 0;
  virtual void run_tracking(const std::shared_ptr<DeviceFilter>& filter) = 0;
  virtual bool nested_enumeration_enabled() const { return nested_; }
  virtual void remove_device(const std::shared_ptr<CDevice>& device);
  virtual void insert_device(const std::shared_ptr<CDevice>& device);

  // Delivers one event to every listener in order. Throws dci_exception 1000
  // when the payload is not the one the kind needs.
  void send_event(const event_t& event, const std::shared_ptr<Device>& device);

  // Guards the device list and every device's interface list. Held while
  // add_device and remove_interface walk the list; events are sent after it
  // is released.
  std::mutex& device_mutex() { return device_mutex_; }

 protected:
  device_list_t devices_;  // guarded by device_mutex_

 private:
  std::mutex listener_mutex_;
  std::vector<std::shared_ptr<DeviceListener>> listeners_;  // guarded by listener_mutex_
  std::mutex device_mutex_;
  const bool nested_;
  thread_t worker_;
};

}  // namespace ulkora::dci

#endif  // HEADSET_DEVICES_DCI_DEVICE_ENUMERATOR_H_
