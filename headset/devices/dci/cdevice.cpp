/*
 * Represents one USB device made up of several interfaces, and keeps its identity, state and
 * interface list. Interfaces are added and removed as they come and go, and
 * create_io_interface_by_criteria searches the list, waiting for a late one, to open a channel for
 * a controller. When a device drops off and another appears, check_for_returned_device decides
 * whether it is the same one, and device_returned then takes over its identity and wakes waiters.
 * The list relies on the enumerator's device mutex, which add_subdevice and remove_subdevice leave
 * to their caller.
 */
#include "headset/devices/dci/cdevice.h"

#include <algorithm>
#include <chrono>
#include <thread>

#include "headset/devices/dci/call_control.h"
#include "headset/devices/dci/logger.h"
#include "headset/devices/dci/pdevice_io.h"

namespace ulkora::dci {

// Identity and usages come from this first interface; add_subdevice does not extend usages_ later.
CDevice::CDevice(std::weak_ptr<CDeviceEnumerator> enumerator, const pplatform_id_t& platform_id,
                 const device_id_t& id)
    : manufacturer_(id.manufacturer),
      product_(id.product),
      usages_(id.usages),
      enumerator_(std::move(enumerator)),
      usb_id_{id.vendor_id, id.product_id, id.version},
      serial_(id.serial) {
  // Takes the device mutex itself, so the caller must not already hold it: std::mutex is not
  // recursive. If the enumerator is gone, the device starts with an empty list.
  if (auto e = enumerator_.lock()) {
    std::lock_guard<std::mutex> lock(e->device_mutex());
    add_subdevice(platform_id, id);
  }
}

CDevice::~CDevice() { nested_.terminate(); }

// Maps the state to the error code callers report. The initial state 1 falls to the default and
// gives 0, no error, and state 10, stored by set_removed, gives 1003.
int CDevice::state_error() const {
  switch (state_.load()) {
    case 2:
    case 5: return 1002;
    case 3: return 1111;
    case 4: return 1112;
    case 6: return 1115;
    case 7: return 1116;
    case 8: return 1117;
    case 9: return 1006;
    case 10: return 1003;
    default: return 0;
  }
}

// Spaces are replaced in the product name only: "Head Set" with serial "A 1" gives usb\Head_Set#A
// 1.
std::wstring CDevice::unique_id() const {
  std::wstring name = product_;
  std::replace(name.begin(), name.end(), L' ', L'_');
  return L"usb\\" + name + L"#" + serial_;
}

// Builds a single entry from the device's own fields rather than one for each interface, so it
// follows the identity taken over in device_returned.
std::vector<device_id_t> CDevice::device_ids() const {
  device_id_t id;
  id.vendor_id = usb_id_[0];
  id.product_id = usb_id_[1];
  id.version = usb_id_[2];
  id.usages = usages_;
  id.manufacturer = manufacturer_;
  id.product = product_;
  id.serial = serial_;
  return {id};
}

bool CDevice::is_headset() const {
  return std::find(usages_.begin(), usages_.end(), usage_t{0x000B, 0x0005}) != usages_.end();
}

// The caller must hold the enumerator's device mutex, as the constructor does.
void CDevice::add_subdevice(const pplatform_id_t& platform_id, const device_id_t& id) {
  subdevices_.push_back(std::make_shared<subdevice_t>(subdevice_t{platform_id, id}));
}

// Matches on the path alone. now_empty is written only when something was removed, so on false the
// caller's value is left as it was.
bool CDevice::remove_subdevice(const pplatform_id_t& platform_id, bool& now_empty) {
  const auto before = subdevices_.size();
  std::erase_if(subdevices_, [&](const std::shared_ptr<subdevice_t>& s) { return s->platform_id.path == platform_id.path; });
  if (subdevices_.size() == before) return false;
  now_empty = subdevices_.empty();
  return true;
}

// Two interfaces belong together when they share a main instance and a vendor. Instance 0 counts
// as unknown and matches nothing, or unrelated interfaces without one would be merged.
bool CDevice::has_subdevice(const device_id_t& id, const pplatform_id_t& platform_id) const {
  return std::any_of(subdevices_.begin(), subdevices_.end(), [&](const std::shared_ptr<subdevice_t>& s) {
    return s->platform_id.main_instance != 0 && s->platform_id.main_instance == platform_id.main_instance &&
           s->device_id.vendor_id == id.vendor_id;
  });
}

void CDevice::set_removed() {
  // Stored first, so that anyone who notices the interfaces going away already finds the removal
  // in state().
  state_.store(10);
  invalidate_io_interfaces();
}

std::unique_ptr<DeviceIO> CDevice::create_io_interface_by_criteria(const criteria_t& criteria) {
  // The first search is immediate, and each miss is followed by a 100 ms sleep, so a fruitless
  // call takes at least 3 seconds.
  for (int attempt = 1; attempt <= 30; ++attempt) {
    std::shared_ptr<subdevice_t> match;
    {
      std::unique_lock<std::mutex> lock;
      if (auto e = enumerator_.lock()) {
        lock = std::unique_lock<std::mutex>(e->device_mutex());
      } else {
        logger().warning(L"Could not lock weak enumerator when instantiating I/O interface\n");
      }
      for (const auto& s : subdevices_) {
        // criteria runs with the device mutex held and must not call anything that locks it again.
        if (criteria(*s)) {
          // Copying the shared pointer keeps the entry alive for the open below, even if
          // remove_subdevice drops it once the mutex is released.
          match = s;
          break;
        }
      }
    }
    // Opened outside the device mutex: the open does not touch the list.
    if (match) return std::make_unique<PDeviceIO>(*match);
    // The mutex is free during the sleep, which is what lets the enumerator's thread add the
    // awaited interface.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    if (attempt == 30) break;
    if (attempt == 1) logger().info(L"CDevice::create_io_interface_by_criteria: I/O interface is not yet there, waiting...\n");
  }
  return nullptr;
}

// Tests run from strongest to weakest: recovery id, then serial, then vendor and product id.
// matches_recovery_id is false in this class, so that first test matters only to subclasses that
// override it.
bool CDevice::check_for_returned_device(const device_id_t& id) {
  logger().info(L"CDevice::check_for_returned_device: check if this is the same device rebooted in a different mode\n");
  logger().info(L"CDevice::check_for_returned_device: ID is: %x/%x/%x; serial: %s\n", id.vendor_id, id.product_id,
                id.version, id.serial.c_str());
  if (matches_recovery_id(id)) {
    logger().info(L"CDevice::check_for_returned_device: serial is not equal, but VID/PID match recovery VID/PID, assume "
                  L"this is the same device\n");
    return true;
  }
  // A known serial settles the matter either way. A match is accepted even with a different
  // product id, as after a reboot into another mode, and a mismatch is refused even if vendor and
  // product agree.
  if (!serial_.empty()) {
    if (serial_ == id.serial) {
      logger().info(L"CDevice::check_for_returned_device: that's the same device, serial number [%s] matches\n",
                    serial_.c_str());
      return true;
    }
    logger().info(L"CDevice::check_for_returned_device: waiting for '%s', but detected '%s'\n", serial_.c_str(),
                  id.serial.c_str());
    return false;
  }
  // Reached only when this device has no serial. The version is left out of the comparison.
  if (usb_id_[0] == id.vendor_id && usb_id_[1] == id.product_id) {
    logger().info(L"CDevice::check_for_returned_device: serial is missing, but VID/PID match, assume this is the same "
                  L"device\n");
    return true;
  }
  return false;
}

void CDevice::device_returned(const device_id_t& id) {
  logger().info(L"device_returned: signal any waiting threads that device has returned\n");
  // The new identity is stored before returned_ is set, so a thread that sees the flag finds the
  // new ids.
  usb_id_ = {id.vendor_id, id.product_id, id.version};
  manufacturer_ = id.manufacturer;
  product_ = id.product;
  serial_ = id.serial;
  {
    // Setting the flag under mutex_ keeps a waiter from checking it, finding it false and then
    // missing the notification before it sleeps.
    std::lock_guard<std::mutex> lock(mutex_);
    returned_.store(true);
  }
  cv_.notify_all();
}

void CDevice::sync() {
  logger().debug(L"CDevice::sync: closing down threads\n");
  // The details and second-worker links are never filled here; nothing to stop.
  if (supports_nested_enumeration()) nested_.terminate();
  invalidate_io_interfaces();
  logger().debug(L"CDevice::sync: closed down threads\n");
}

void CDevice::invalidate_io_interfaces() {
  // In this class the answer is false, so the rest runs only for subclasses that support nested
  // enumeration.
  if (!supports_nested_enumeration()) return;
  if (reboot_requested_.load()) {
    logger().info(L"CDevice::invalidate_io_interfaces: a reboot is requested, stop (but do not terminate) nested "
                  L"enumeration while invalidating I/O interfaces\n");
    nested_.stop();
  } else {
    logger().info(L"CDevice::invalidate_io_interfaces: terminate nested enumeration while invalidating I/O "
                  L"interfaces\n");
    nested_.terminate();
  }
}

// shared_from_this needs a shared_ptr that already owns the object, so this cannot be called from
// a constructor; without an owner it throws std::bad_weak_ptr.
void CDevice::start_nested_enumeration() { nested_.start(shared_from_this()); }
void CDevice::terminate_nested_enumeration() { nested_.terminate(); }

}  // namespace ulkora::dci
