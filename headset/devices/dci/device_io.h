// One opened device interface. Results are the device library's codes; a
// time-out is in milliseconds, only its low 32 bits count, 0 means no limit.
#ifndef HEADSET_DEVICES_DCI_DEVICE_IO_H_
#define HEADSET_DEVICES_DCI_DEVICE_IO_H_

#include <cstdint>
#include <string>
#include <vector>

namespace ulkora::dci {

enum result_code : int {
  kSuccess = 0,
  kInvalidArgument = 1000,
  kNotSupported = 1001,
  kDeviceRemoved = 1003,
  kInterfaceMissing = 1006,
  kAblFailure = 3003,
  kAblMalformed = 3010,
  kAblUnexpected = 3011,
  kTimeout = 4001,
  kAborted = 4002,
  kReportIdUnknown = 4004,
  kIoFailure = 4005,
  kPending = 4006,
  kCrcError = 4008,
  kNotImplemented = 10001,
};

// Report types: 0 input, 1 output, 2 feature; others count as input.
class DeviceIO {
 public:
  virtual ~DeviceIO() = default;
  virtual int write(const std::uint8_t* data, std::uint32_t size, std::uint32_t& written, std::int64_t& timeout) = 0;
  virtual int read(std::uint8_t* buffer, std::uint32_t size, std::uint32_t& read, std::int64_t& timeout) = 0;
  // Ends every pending transfer of every thread with 4002.
  virtual int cancel_io() = 0;
  virtual int set_feature(const std::uint8_t* data, std::uint32_t size) = 0;
  virtual int get_feature(std::uint8_t* buffer, std::uint32_t size) = 0;
  virtual int set_output_report(const std::uint8_t* data, std::uint32_t size) = 0;
  virtual int get_input_report(std::uint8_t* buffer, std::uint32_t size) = 0;
  virtual int get_report_descriptor(std::vector<std::uint8_t>& descriptor) = 0;
  virtual std::uint16_t get_feature_report_length() = 0;
  virtual std::uint16_t get_output_report_length() = 0;
  virtual std::uint16_t get_input_report_length() = 0;
  virtual int get_report_id_for_usage(int report_type, std::uint16_t usage_page, std::uint16_t usage,
                                      std::uint8_t& report_id) = 0;
  virtual int get_indexed_string(std::wstring& text, std::uint32_t index) = 0;
};

}  // namespace ulkora::dci

#endif  // HEADSET_DEVICES_DCI_DEVICE_IO_H_
