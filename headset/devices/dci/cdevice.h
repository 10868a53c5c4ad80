// The common implementation of Device. Owned by shared pointers only.
//
// Thread safety: the enumerator's thread adds and removes interfaces and
// marks removal while controller threads create I/O interfaces; the interface
// list is guarded by the enumerator's device mutex (or by nothing once the
// enumerator is gone). State and flags are atomics.
#ifndef HEADSET_DEVICES_DCI_CDEVICE_H_
#define HEADSET_DEVICES_DCI_CDEVICE_H_

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>

#include "headset/devices/dci/device.h"
#include "headset/devices/dci/device_enumerator.h"
#include "headset/devices/dci/nested_enumeration.h"

namespace ulkora::dci {

class CDevice : public Device, public std::enable_shared_from_this<CDevice> {
 public:
  using criteria_t = std::function<bool(const subdevice_t&)>;

  CDevice(std::weak_ptr<CDeviceEnumerator> enumerator, const pplatform_id_t& platform_id, const device_id_t& id);
  ~CDevice() override;

  int state_error() const override;
  std::uint32_t state() const override { return state_.load(); }
  std::uint32_t kind() const override { return kind_; }
  int type_code() const override { return 0; }
  std::uint16_t vendor_id() const override { return usb_id_[0]; }
  std::uint16_t product_id() const override { return usb_id_[1]; }
  std::uint16_t version() const override { return usb_id_[2]; }
  const usb_id_t& usb_id() const override { return usb_id_; }
  const usb_id_t& recovery_id() const override { return recovery_id_; }
  const std::vector<usage_t>& usages() const override { return usages_; }
  const std::wstring& manufacturer() const override { return manufacturer_; }
  const std::wstring& product_name() const override { return product_; }
  const std::wstring& serial() const override { return serial_; }
  std::wstring unique_id() const override;
  std::vector<device_id_t> device_ids() const override;
  bool supports_nested_enumeration() const override { return false; }
  std::shared_ptr<Device> parent() const override { return parent_.lock(); }
  bool is_not_usb_device() const override { return kind_ != 1; }
  bool is_headset() const override;
  bool is_usb_device() const override { return kind_ == 1; }
  bool kind_is_2_or_3() const override { return kind_ == 2 || kind_ == 3; }
  bool has_usages() const override { return !usages_.empty(); }
  int type_value() const override { return 0; }
  bool type_value_not_0_or_1() const override { return type_value() != 0 && type_value() != 1; }
  std::unique_ptr<CallControl> create_call_control() override;
  std::shared_ptr<Busylight> create_busylight() override { return nullptr; }
  void sync() override;
  void invalidate_io_interfaces() override;
  bool is_reboot_requested() const override { return reboot_requested_.load(); }
  bool has_subdevice(const device_id_t& id, const pplatform_id_t& platform_id) const override;
  bool check_for_returned_device(const device_id_t& id) override;
  bool matches_recovery_id(const device_id_t&) const override { return false; }
  void device_returned(const device_id_t& id) override;
  void nested_enumeration() override {}

  // The first interface `criteria` accepts, opened; waits up to 30 x 100 ms
  // for it to appear. Empty when none does; std::system_error when it cannot
  // be opened.
  std::unique_ptr<DeviceIO> create_io_interface_by_criteria(const criteria_t& criteria);
  void add_subdevice(const pplatform_id_t& platform_id, const device_id_t& id);
  bool remove_subdevice(const pplatform_id_t& platform_id, bool& now_empty);
  void set_removed();
  void start_nested_enumeration();
  void terminate_nested_enumeration();
  bool returned() const { return returned_.load(); }

 protected:
  std::mutex details_mutex_;

 private:
  std::atomic<bool> returned_{false};
  std::atomic<std::uint32_t> state_{1};
  std::atomic<bool> reboot_requested_{false};
  std::mutex mutex_;
  std::condition_variable cv_;
  std::wstring manufacturer_;
  std::wstring product_;
  std::vector<usage_t> usages_;
  std::weak_ptr<Device> parent_;
  std::vector<std::shared_ptr<subdevice_t>> subdevices_;
  NestedEnumerationState nested_;
  std::weak_ptr<CDeviceEnumerator> enumerator_;
  std::uint32_t kind_ = 1;
  usb_id_t usb_id_{};
  usb_id_t recovery_id_{};
  std::wstring serial_;
  std::weak_ptr<void> details_link_;
  std::weak_ptr<void> second_worker_link_;
};

}  // namespace ulkora::dci

#endif  // HEADSET_DEVICES_DCI_CDEVICE_H_
