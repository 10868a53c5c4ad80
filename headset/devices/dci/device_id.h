// Identity records: what a found interface, a device and a filter rule carry.
#ifndef HEADSET_DEVICES_DCI_DEVICE_ID_H_
#define HEADSET_DEVICES_DCI_DEVICE_ID_H_

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace ulkora::dci {

using usage_t = std::pair<std::uint16_t, std::uint16_t>;  // usage page, usage

struct device_id_t {
  std::uint16_t vendor_id = 0;
  std::uint16_t product_id = 0;
  std::uint16_t version = 0;
  std::vector<usage_t> usages;
  std::wstring manufacturer;
  std::wstring product;
  std::wstring serial;
};

// An interface as the platform knows it.
struct platform_id_t {
  virtual ~platform_id_t() = default;
  virtual std::wstring to_string() const { return L"undefined"; }
};

// Here the interface path is the hidraw node, the instances are numbers the
// enumerator gives the HID device and the USB device that carries it, and the
// instance id is the HID device's sysfs folder.
struct pplatform_id_t : platform_id_t {
  std::wstring path;
  std::uint32_t device_instance = 0;
  std::uint32_t main_instance = 0;
  std::wstring device_instance_id;
  std::wstring to_string() const override { return path; }
};

struct subdevice_t {
  pplatform_id_t platform_id;
  device_id_t device_id;
};

}  // namespace ulkora::dci

#endif  // HEADSET_DEVICES_DCI_DEVICE_ID_H_
