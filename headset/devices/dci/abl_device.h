// The two concrete device classes: busylights (AblDevice, with the ABL
// protocol and the Busylight interface) and every other device of the maker.
#ifndef HEADSET_DEVICES_DCI_ABL_DEVICE_H_
#define HEADSET_DEVICES_DCI_ABL_DEVICE_H_

#include <cstdint>
#include <memory>

#include "headset/devices/dci/abl_protocol.h"
#include "headset/devices/dci/cdevice.h"

namespace ulkora::dci {

struct BusylightState {
  std::uint8_t red = 0, green = 0, blue = 0;
  std::uint32_t light_mode = 0;  // 0 off, 1 steady, 2 breathing, 3 short flash, 4 long flash
  std::uint32_t ringtone_id = 0;
  std::uint32_t volume_id = 0;
  std::uint32_t first_ringtone_flag = 0;
  std::uint32_t second_ringtone_flag = 0;
};

class Busylight {
 public:
  virtual ~Busylight() = default;
  // Throws dci_exception 1003 (device gone) or 1006 (no busylight interface).
  virtual int set_state(const BusylightState& state) = 0;
};

class AblDevice : public CDevice {
 public:
  using CDevice::CDevice;
  ~AblDevice() override;
  int type_code() const override { return 400; }
  bool has_details() const override { return false; }
  std::shared_ptr<void> details() const override { return nullptr; }
  bool speaks_hid() const override { return true; }
  std::unique_ptr<DeviceIO> create_io_interface() override;
  bool has_firmware_update() const override { return false; }
  std::shared_ptr<void> firmware() const override { return nullptr; }
  bool is_generic_device() const override { return false; }
  std::shared_ptr<Busylight> create_busylight() override;
  void invalidate_io_interfaces() override;
  // The protocol, created over a fresh I/O interface when there is none.
  std::shared_ptr<abl::Protocol> protocol();

 private:
  std::shared_ptr<abl::Protocol> protocol_;  // guarded by details_mutex_
};

class PUnknownUsbDevice : public CDevice {
 public:
  using CDevice::CDevice;
  bool has_details() const override { return false; }
  std::shared_ptr<void> details() const override { return nullptr; }
  bool speaks_hid() const override { return true; }
  std::unique_ptr<DeviceIO> create_io_interface() override;
  bool has_firmware_update() const override { return false; }
  std::shared_ptr<void> firmware() const override { return nullptr; }
  bool is_generic_device() const override { return true; }
};

class CBusylight : public Busylight {
 public:
  explicit CBusylight(std::shared_ptr<AblDevice> device) : device_(std::move(device)) {}
  int set_state(const BusylightState& state) override;

 private:
  std::shared_ptr<AblDevice> device_;
};

}  // namespace ulkora::dci

#endif  // HEADSET_DEVICES_DCI_ABL_DEVICE_H_
