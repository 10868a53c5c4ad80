// A physical device of the maker: identity, interfaces, state.
#ifndef HEADSET_DEVICES_DCI_DEVICE_H_
#define HEADSET_DEVICES_DCI_DEVICE_H_

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "headset/devices/dci/device_id.h"
#include "headset/devices/dci/device_io.h"

namespace ulkora::dci {

// Forward declarations are enough for the signatures below, but code that destroys a returned
// unique_ptr<CallControl> needs the full type.
class CallControl;
class Busylight;

// Abstract view of a device, passed to listeners as shared_ptr<Device>. Accessors that return a
// reference expose data that lives no longer than the device, so a caller that drops its pointer
// must copy first.
class Device {
 public:
  using usb_id_t = std::array<std::uint16_t, 3>;  // vendor id, product id, version

  virtual ~Device() = default;
  virtual int state_error() const = 0;
  virtual std::uint32_t state() const = 0;
  virtual std::uint32_t kind() const = 0;
  virtual int type_code() const = 0;
  virtual std::uint16_t vendor_id() const = 0;
  virtual std::uint16_t product_id() const = 0;
  virtual std::uint16_t version() const = 0;
  virtual const usb_id_t& usb_id() const = 0;
  virtual const usb_id_t& recovery_id() const = 0;
  virtual const std::vector<usage_t>& usages() const = 0;
  virtual const std::wstring& manufacturer() const = 0;
  virtual const std::wstring& product_name() const = 0;
  virtual const std::wstring& serial() const = 0;
  virtual std::wstring unique_id() const = 0;
  virtual std::vector<device_id_t> device_ids() const = 0;
  // The enumerator starts a nested enumeration only when this is true and its own nested setting
  // is on.
  virtual bool supports_nested_enumeration() const = 0;
  virtual std::shared_ptr<Device> parent() const = 0;
  virtual bool is_not_usb_device() const = 0;
  virtual bool is_headset() const = 0;
  virtual bool is_usb_device() const = 0;
  virtual bool kind_is_2_or_3() const = 0;
  virtual bool has_usages() const = 0;
  virtual int type_value() const = 0;
  virtual bool type_value_not_0_or_1() const = 0;
  // Left to each device class; nothing in the system asks the first three
  // and the last three.
  virtual bool has_details() const = 0;
  // The type is erased: the caller must cast to the type the device class really stored.
  virtual std::shared_ptr<void> details() const = 0;
  virtual bool speaks_hid() const = 0;
  // The device's main I/O interface.
  virtual std::unique_ptr<DeviceIO> create_io_interface() = 0;
  virtual bool has_firmware_update() const = 0;
  virtual std::shared_ptr<void> firmware() const = 0;
  virtual bool is_generic_device() const = 0;
  // The caller owns the returned object alone, whereas create_busylight hands out shared
  // ownership.
  virtual std::unique_ptr<CallControl> create_call_control() = 0;
  virtual std::shared_ptr<Busylight> create_busylight() = 0;
  virtual void sync() = 0;
  // Called in place of a removal when a device goes away for a requested reboot, since the object
  // then stays in the device list.
  virtual void invalidate_io_interfaces() = 0;
  // Read by remove_device to choose between keeping the object and announcing its removal.
  virtual bool is_reboot_requested() const = 0;
  virtual bool has_subdevice(const device_id_t& id, const pplatform_id_t& platform_id) const = 0;
  virtual bool check_for_returned_device(const device_id_t& id) = 0;
  virtual bool matches_recovery_id(const device_id_t& id) const = 0;
  virtual void device_returned(const device_id_t& id) = 0;
  virtual void nested_enumeration() = 0;
};

}  // namespace ulkora::dci

#endif  // HEADSET_DEVICES_DCI_DEVICE_H_
