// DeviceIO on a hidraw node (or a simulator's socket node) through
// platform::hid. No lock: transfers of several threads run side by side; the
// disconnected flag is atomic and, once set, answers 1003 for every transfer
// and report call without touching the node.
//
// Kernel errors map to result codes once, here:
//   0 -> 0; ENODEV, ENXIO, ENOENT, ESHUTDOWN, hang-up -> 1003 (sticky);
//   ETIMEDOUT -> 4001; ECANCELED -> 4002; EINPROGRESS -> 4006;
//   EIO, EINVAL, EMSGSIZE, EBADMSG, EPROTO -> 4005;
//   EOPNOTSUPP, ENOTTY -> 10001; any other -> 4005 with a critical line.
#ifndef HEADSET_DEVICES_DCI_PDEVICE_IO_H_
#define HEADSET_DEVICES_DCI_PDEVICE_IO_H_

#include <atomic>
#include <memory>
#include <optional>
#include <string>

#include "headset/devices/dci/device_id.h"
#include "headset/devices/dci/device_io.h"
#include "platform/hid.h"
#include "platform/hid_descriptor.h"

namespace ulkora::dci {

class PDeviceIO : public DeviceIO {
 public:
  // Opens a bare node; no capabilities. Throws std::system_error.
  explicit PDeviceIO(const std::wstring& path);
  // Opens the interface's node and reads its capabilities from its report
  // descriptor. Throws std::system_error, also for a descriptor the parser
  // refuses.
  explicit PDeviceIO(const subdevice_t& subdevice);
  ~PDeviceIO() override;

  int write(const std::uint8_t* data, std::uint32_t size, std::uint32_t& written, std::int64_t& timeout) override;
  int read(std::uint8_t* buffer, std::uint32_t size, std::uint32_t& read, std::int64_t& timeout) override;
  int cancel_io() override;
  int set_feature(const std::uint8_t* data, std::uint32_t size) override;
  int get_feature(std::uint8_t* buffer, std::uint32_t size) override;
  int set_output_report(const std::uint8_t* data, std::uint32_t size) override;
  int get_input_report(std::uint8_t* buffer, std::uint32_t size) override;
  int get_report_descriptor(std::vector<std::uint8_t>& descriptor) override;
  std::uint16_t get_feature_report_length() override;
  std::uint16_t get_output_report_length() override;
  std::uint16_t get_input_report_length() override;
  int get_report_id_for_usage(int report_type, std::uint16_t usage_page, std::uint16_t usage,
                              std::uint8_t& report_id) override;
  int get_indexed_string(std::wstring& text, std::uint32_t index) override;

  // errno -> result code, setting the disconnected flag for a gone device.
  int map_error(int error);
  bool disconnected() const { return disconnected_.load(); }

 private:
  enum Kind { kRead = 0, kWrite = 1 };
  void open(const std::wstring& path, const platform::hid::Device::Framing& framing);
  int transfer(Kind kind, std::uint8_t* buffer, std::uint32_t size, std::uint32_t& count, std::int64_t timeout);
  int report_call(int error);

  std::atomic<bool> disconnected_{false};
  std::optional<platform::hid::DescriptorInfo> caps_;
  std::unique_ptr<platform::hid::Device> device_;
};

}  // namespace ulkora::dci

#endif  // HEADSET_DEVICES_DCI_PDEVICE_IO_H_
