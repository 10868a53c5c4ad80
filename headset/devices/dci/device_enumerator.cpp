/*
 * Keeps the list of present devices and passes events to the listeners. Tracking runs on the
 * worker: it sends the started event, stays in run_tracking, then sends the stopped event.
 * Subclasses supply enumerate and run_tracking. The list and the listeners have separate mutexes,
 * and the methods here release the device mutex before they send events or call into devices.
 */
#include "headset/devices/dci/device_enumerator.h"

#include <algorithm>
#include <stdexcept>

#include "headset/devices/dci/cdevice.h"
#include "headset/devices/dci/dci_exception.h"
#include "headset/devices/dci/logger.h"

namespace ulkora::dci {

namespace {

// Selects by type and not by content: state_v and component_v both hold one int, yet a
// kStateChanged event that carries a component_v throws with code 1000.
template <class T>
const T& payload_as(const event_t& event) {
  if (const T* v = std::get_if<T>(&event.payload)) return *v;
  throw dci_exception(1000, L"Invalid variant type specificed in ulkora::dci::variant::get");
}

// Turns one event into one listener call. The payload is fetched first, so a mismatch throws
// before the listener hears anything. A kind without a case is dropped silently.
void deliver(const event_t& e, const std::shared_ptr<Device>& device, DeviceListener& l) {
  const void* who = &l;
  // Tracking events come with a null device. The pointer is borrowed from the device's own name,
  // so that string must stay unchanged until the trace call is done.
  const wchar_t* name = device ? device->product_name().c_str() : L"";
  switch (e.kind) {
    case event_t::kDeviceAdded:
      logger().trace(L"CDeviceEnumerator::send_event: Sending device_added('%s') to listener %p\n", name, who);
      l.device_added(device);
      break;
    case event_t::kDeviceRemoved:
      logger().trace(L"CDeviceEnumerator::send_event: Sending device_removed('%s') to listener %p\n", name, who);
      l.device_removed(device);
      break;
    case event_t::kStateChanged: {
      const int v = payload_as<event_t::state_v>(e).value;
      logger().trace(L"CDeviceEnumerator::send_event: Sending device_state_changed('%s', %d) to listener %p\n", name,
                     v, who);
      l.device_state_changed(device, v);
      break;
    }
    case event_t::kStatusChanged: {
      const int v = payload_as<event_t::status_v>(e).value;
      logger().trace(L"CDeviceEnumerator::send_event: Sending device_status_changed('%s', %d) to listener %p\n", name,
                     v, who);
      l.device_status_changed(device, v);
      break;
    }
    case event_t::kConnectionsChanged:
      logger().trace(L"CDeviceEnumerator::send_event: Sending device_connections_changed('%s') to listener %p\n", name,
                     who);
      l.device_connections_changed(device);
      break;
    case event_t::kComponentAdded: {
      const int v = payload_as<event_t::component_v>(e).value;
      logger().trace(L"CDeviceEnumerator::send_event: Sending component_added('%s', %d) to listener %p\n", name, v,
                     who);
      l.component_added(device, v);
      break;
    }
    case event_t::kComponentRemoved: {
      const int v = payload_as<event_t::component_v>(e).value;
      logger().trace(L"CDeviceEnumerator::send_event: Sending component_removed('%s', %d) to listener %p\n", name, v,
                     who);
      l.component_removed(device, v);
      break;
    }
    // The two firmware kinds lead to different overloads: this one needs int_text_v and passes the
    // text on, the next needs int_v and passes the number alone.
    case event_t::kFirmwareActivationText: {
      const auto& v = payload_as<event_t::int_text_v>(e);
      logger().trace(
          L"CDeviceEnumerator::send_event: Sending device_firmware_activation('%s', %d, '%s') to listener %p\n", name,
          v.value, v.text.c_str(), who);
      l.device_firmware_activation(device, v.value, v.text);
      break;
    }
    case event_t::kFirmwareActivation: {
      const int v = payload_as<event_t::int_v>(e).value;
      logger().trace(L"CDeviceEnumerator::send_event: Sending device_firmware_activation('%s', %d) to listener %p\n",
                     name, v, who);
      l.device_firmware_activation(device, v);
      break;
    }
    case event_t::kTrackingStarted:
      logger().trace(L"CDeviceEnumerator::send_event: Sending tracking_started() to listener %p\n", who);
      l.tracking_started();
      break;
    case event_t::kTrackingStopped:
      logger().trace(L"CDeviceEnumerator::send_event: Sending tracking_stopped() to listener %p\n", who);
      l.tracking_stopped();
      break;
    case event_t::kSettingsChanged: {
      const auto& v = payload_as<settings_t>(e);
      logger().trace(L"CDeviceEnumerator::send_event: Sending device_settings_changed('%s', ...) to listener %p\n",
                     name, who);
      l.device_settings_changed(device, v);
      break;
    }
    default:
      break;
  }
}

}  // namespace

CDeviceEnumerator::~CDeviceEnumerator() = default;

// Duplicates are not checked: a listener added twice gets each event twice. A null pointer is
// stored too, and send_event skips it.
void CDeviceEnumerator::add_listener(std::shared_ptr<DeviceListener> listener) {
  std::lock_guard<std::mutex> lock(listener_mutex_);
  listeners_.push_back(std::move(listener));
}

void CDeviceEnumerator::remove_listener(const std::shared_ptr<DeviceListener>& listener) {
  std::lock_guard<std::mutex> lock(listener_mutex_);
  std::erase(listeners_, listener);
}

void CDeviceEnumerator::remove_all_listeners() {
  std::lock_guard<std::mutex> lock(listener_mutex_);
  listeners_.clear();
}

void CDeviceEnumerator::send_event(const event_t& event, const std::shared_ptr<Device>& device) {
  // The mutex is held during the callbacks and is not recursive, so a listener must not cause
  // another event on the same thread. If deliver throws, the lock is released but the listeners
  // after that one miss the event.
  std::lock_guard<std::mutex> lock(listener_mutex_);
  for (const auto& l : listeners_) {
    if (l) deliver(event, device, *l);
  }
}

const device_list_t& CDeviceEnumerator::enumerate_devices(std::shared_ptr<DeviceFilter> filter) {
  // Every interface consults the filter; without one nothing can be decided.
  if (!filter) throw std::invalid_argument("Device filter is empty");
  enumerate(filter);
  return devices_;
}

void CDeviceEnumerator::start_device_tracking(std::shared_ptr<DeviceFilter> filter) {
  if (!filter) throw std::invalid_argument("Device filter is empty");
  // Needs an enumerator that is already owned by a shared_ptr; otherwise shared_from_this throws.
  // The job holds a weak pointer so that the worker, a member of the enumerator, does not keep its
  // own owner alive before it runs. Once running, self holds the enumerator until the stopped
  // event is out.
  std::weak_ptr<CDeviceEnumerator> weak = shared_from_this();
  const int started = worker_.start([weak, filter] {
    auto self = weak.lock();
    if (!self) return;
    self->send_event(event_t{event_t::kTrackingStarted, {}}, nullptr);
    self->run_tracking(filter);
    self->send_event(event_t{event_t::kTrackingStopped, {}}, nullptr);
  });
  if (started == -1) throw std::logic_error("Device tracking already started");
}

void CDeviceEnumerator::stop_device_tracking() {
  // The tracking worker ends first, so it cannot insert another nested device after the list below
  // has been collected.
  worker_.terminate();
  if (!nested_enumeration_enabled()) return;
  // The devices are copied under the lock and stopped after its release, so that one which needs
  // the device mutex while it ends cannot deadlock here. The copies also keep them alive
  // meanwhile.
  std::vector<std::shared_ptr<CDevice>> nested;
  {
    std::lock_guard<std::mutex> lock(device_mutex_);
    for (const auto& d : devices_) {
      if (d->supports_nested_enumeration()) nested.push_back(d);
    }
  }
  logger().info(L"CDeviceEnumerator::stop_device_tracking: stopping all nested enumerators...\n");
  for (const auto& d : nested) d->terminate_nested_enumeration();
}

void CDeviceEnumerator::insert_device(const std::shared_ptr<CDevice>& device) {
  {
    std::lock_guard<std::mutex> lock(device_mutex_);
    devices_.push_back(device);
  }
  // The device is in the list before listeners hear of it, and its nested enumeration starts only
  // after they have been told about the parent.
  send_event(event_t{event_t::kDeviceAdded, {}}, device);
  if (nested_enumeration_enabled() && device->supports_nested_enumeration()) device->start_nested_enumeration();
}

void CDeviceEnumerator::remove_device(const std::shared_ptr<CDevice>& device) {
  if (!device) {
    logger().error(L"enumerator: device is not in the device list?\n");
    return;
  }
  // A device that reboots on request keeps its list entry, and listeners get no removal event.
  // Only its I/O interfaces are invalidated.
  if (device->is_reboot_requested()) {
    logger().info(L"enumerator: device is rebooting into different mode, preserve device instance in the device list "
                  L"for a while\n");
    device->invalidate_io_interfaces();
    return;
  }
  // Marked before it leaves the list, so listeners that still hold the pointer receive the event
  // for a device already flagged as removed. The caller must pass its own pointer, not a reference
  // to an element of devices_, because the erase shifts elements and the event still uses it.
  device->set_removed();
  {
    std::lock_guard<std::mutex> lock(device_mutex_);
    std::erase(devices_, device);
  }
  send_event(event_t{event_t::kDeviceRemoved, {}}, device);
}

void CDeviceEnumerator::release_devices() {
  device_list_t devices;
  {
    std::lock_guard<std::mutex> lock(device_mutex_);
    // The swap empties the list in one step, so sync runs without the device mutex. Devices nobody
    // else holds are destroyed when the local list goes out of scope.
    devices.swap(devices_);
  }
  for (const auto& d : devices) d->sync();
}

}  // namespace ulkora::dci
