/*
 * Carries HID reports between callers and one device node, turning errno values into DeviceIO
 * result codes. Both constructors go through open(), which throws rather than leave device_ empty,
 * so the I/O methods use device_ without a check. Reads and writes pass through transfer(), the
 * feature, output and input report calls through report_call(), and both hand failures to
 * map_error(). That is the one place that sets disconnected_, so a device found gone on one path
 * is refused on the other as well. caps_ is filled only when the object is built from a subdevice.
 */
#include "headset/devices/dci/pdevice_io.h"

#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <system_error>
#include <thread>

#include "headset/devices/dci/logger.h"
#include "platform/text.h"

namespace ulkora::dci {

namespace {

// The numbers 0 and 1 must stay in step with PDeviceIO::Kind, whose values convert to int here;
// renumbering that enum alone would mislabel the log lines.
const wchar_t* kind_name(int kind) {
  switch (kind) {
    case 0: return L"read";
    case 1: return L"write";
    case 2: return L"ioctl";
    default: return L"???";
  }
}

// A hash of the C++ thread id: equal for lines logged by the same thread, but not the thread
// number the kernel shows.
unsigned long thread_number() { return static_cast<unsigned long>(std::hash<std::thread::id>()(std::this_thread::get_id())); }

}  // namespace

// With default framing and caps_ left empty, the three length getters answer 0 and
// get_report_id_for_usage() answers kReportIdUnknown.
PDeviceIO::PDeviceIO(const std::wstring& path) { open(path, platform::hid::Device::Framing{}); }

// The descriptor is read and parsed before the node is opened because the framing passed to open()
// is taken from caps_. A descriptor that cannot be read or parsed therefore throws before any node
// is open.
PDeviceIO::PDeviceIO(const subdevice_t& subdevice) {
  const std::wstring& path = subdevice.platform_id.path;
  const std::string node = platform::text::wide_to_utf8_replacing(path);
  // The descriptor is looked up by the node's bare name, so a path ending in /hidraw3 gives
  // "hidraw3".
  const std::string name = std::filesystem::path(node).filename().string();
  std::vector<std::uint8_t> descriptor;
  std::error_code ec;
  if (!platform::hid::read_report_descriptor(name, descriptor, ec)) {
    logger().error(L"HidD_GetPreparsedData failed [%d]\n", ec.value());
    throw std::system_error(ec.value(), std::generic_category(), "Could not request device HID pre-parsed data");
  }
  std::string why;
  caps_ = platform::hid::parse_report_descriptor(descriptor.data(), descriptor.size(), why);
  if (!caps_) {
    logger().error(L"HidP_GetCaps failed [%d]: %S\n", EINVAL, why.c_str());
    throw std::system_error(EINVAL, std::generic_category(), "Could not request device HID caps");
  }
  open(path, platform::hid::Device::Framing{caps_->numbered, caps_->input_report_length, caps_->output_report_length});
  logger().info(L"DeviceIO: detected feature size: %d, in/out report size: %d/%d\n",
                static_cast<int>(caps_->feature_report_length), static_cast<int>(caps_->input_report_length),
                static_cast<int>(caps_->output_report_length));
}

void PDeviceIO::open(const std::wstring& path, const platform::hid::Device::Framing& framing) {
  std::error_code ec;
  device_ = platform::hid::Device::open(platform::text::wide_to_utf8_replacing(path), framing, ec);
  if (!device_) {
    logger().error(L"PDeviceIO::open() - failed to open device [%d] - '%s'\n", ec.value(), path.c_str());
    throw std::system_error(ec.value(), std::generic_category(), "Could not open device for I/O");
  }
}

// Members are destroyed after this body, so device_ still exists while its I/O is being cancelled.
PDeviceIO::~PDeviceIO() {
  if (device_) device_->cancel_io();
}

int PDeviceIO::map_error(int error) {
  switch (error) {
    case 0: return kSuccess;
    case ENODEV:
    case ENXIO:
    case ENOENT:
    case ESHUTDOWN:
      // Setting the flag here, not in the callers, lets a single ENODEV from any read, write or
      // report call stop the later ones. They then return kDeviceRemoved before they reach
      // device_.
      disconnected_.store(true);
      return kDeviceRemoved;
    case ETIMEDOUT: return kTimeout;
    case ECANCELED: return kAborted;
    case EINPROGRESS: return kPending;
    case EIO:
    case EINVAL:
    case EMSGSIZE:
    case EBADMSG:
    case EPROTO:
      return kIoFailure;
    case EOPNOTSUPP:
    case ENOTTY:
      return kNotImplemented;
    // An unlisted error counts as an I/O failure and leaves disconnected_ alone, so the next call
    // still tries the node.
    default:
      logger().critical(L"PDeviceIO:: unexpected error code %lu - fix in source code\n",
                        static_cast<unsigned long>(error));
      return kIoFailure;
  }
}

// Shared body of read() and write(). count is cleared first and set again only on success, so
// every failure, including the early return for a lost device, reports 0 bytes.
int PDeviceIO::transfer(Kind kind, std::uint8_t* buffer, std::uint32_t size, std::uint32_t& count,
                        std::int64_t timeout) {
  count = 0;
  if (disconnected_.load()) return kDeviceRemoved;
  // Only the low 32 bits of the time-out are kept: 1000 stays 1000, while -1 becomes 4294967295. A
  // multiple of 2^32 becomes 0, the value treated below as no time-out.
  const auto wait = static_cast<std::uint32_t>(static_cast<std::uint64_t>(timeout) & 0xFFFFFFFFu);
  if (wait == 0 && kind == kWrite) {
    logger().critical(L"PDeviceIO::perform_async_io: no timeout is specified for '%s', consider changing that\n",
                      kind_name(kind));
  }
  std::size_t done = 0;
  const int error = kind == kRead ? device_->read(buffer, size, done, wait) : device_->write(buffer, size, done, wait);
  if (error == 0) {
    count = static_cast<std::uint32_t>(done);
    return kSuccess;
  }
  // A time-out here leaves nothing in flight: the wait ended before any
  // transfer started, so "cancelling" it is only the record of the fact.
  if (error == ETIMEDOUT) {
    logger().info(L"perform_async_io: %s timeout [%d ms], canceling I/O request...\n", kind_name(kind),
                  static_cast<int>(wait));
    logger().info(L"perform_async_io: %s I/O request canceled [err: %d]\n", kind_name(kind), error);
    logger().info(L"perform_async_io: %s: timeout after %d ms\n", kind_name(kind), static_cast<int>(wait));
  } else {
    // A cancelled transfer is logged as information, and a vanished device gets no line from this
    // branch. Both still get the general failure line that follows; only a time-out does not.
    if (error == ECANCELED) {
      logger().info(L"perform_async_io: hid %s: operation aborted\n", kind_name(kind));
    } else if (error != ENODEV && error != ENXIO && error != ENOENT && error != ESHUTDOWN) {
      logger().error(L"perform_async_io: hid %s: error [%d] while waiting for overlapped results\n", kind_name(kind),
                     error);
    }
    logger().error(
        L"PDeviceIO::handle_readwrite: %s command failed with error code %lu [size=%d, actual=%d], timeout=%d, "
        L"thread_id=%lu\n",
        kind_name(kind), static_cast<unsigned long>(error), static_cast<int>(size), 0, static_cast<int>(wait),
        thread_number());
  }
  return map_error(error);
}

// The cast exists because transfer() takes one buffer type for both directions; with kWrite the
// buffer goes to device_->write(). The time-out is passed on by value, so the caller's variable
// keeps its value.
int PDeviceIO::write(const std::uint8_t* data, std::uint32_t size, std::uint32_t& written, std::int64_t& timeout) {
  return transfer(kWrite, const_cast<std::uint8_t*>(data), size, written, timeout);
}

int PDeviceIO::read(std::uint8_t* buffer, std::uint32_t size, std::uint32_t& count, std::int64_t& timeout) {
  // Clearing comes before the disconnected check in transfer(), so even a refused read leaves
  // zeros and not bytes of an earlier report. A null buffer is skipped here but still passed on.
  if (buffer != nullptr) std::fill(buffer, buffer + size, std::uint8_t{0});
  return transfer(kRead, buffer, size, count, timeout);
}

int PDeviceIO::cancel_io() {
  device_->cancel_io();
  return kSuccess;
}

// Logs the raw errno before mapping it, since several errors share one result code: EIO and EPROTO
// both come back as kIoFailure.
int PDeviceIO::report_call(int error) {
  if (error == 0) return kSuccess;
  logger().error(L"DeviceIO: %s IOCTL failed with result %d [GetLastError=%d]\n", L"ioctl", 0, error);
  return map_error(error);
}

int PDeviceIO::set_feature(const std::uint8_t* data, std::uint32_t size) {
  if (disconnected_.load()) return kDeviceRemoved;
  return report_call(device_->set_feature(data, size));
}

int PDeviceIO::get_feature(std::uint8_t* buffer, std::uint32_t size) {
  if (disconnected_.load()) return kDeviceRemoved;
  return report_call(device_->get_feature(buffer, size));
}

int PDeviceIO::set_output_report(const std::uint8_t* data, std::uint32_t size) {
  if (disconnected_.load()) return kDeviceRemoved;
  return report_call(device_->set_output_report(data, size));
}

int PDeviceIO::get_input_report(std::uint8_t* buffer, std::uint32_t size) {
  if (disconnected_.load()) return kDeviceRemoved;
  return report_call(device_->get_input_report(buffer, size));
}

int PDeviceIO::get_report_descriptor(std::vector<std::uint8_t>&) {
  logger().error(L"PDeviceIO::get_report_descriptor: not implemented\n");
  return kNotImplemented;
}

// 0 means that no descriptor was read, or that the descriptor gives this length as 0; callers
// cannot tell the two apart from the value.
std::uint16_t PDeviceIO::get_feature_report_length() { return caps_ ? caps_->feature_report_length : 0; }
std::uint16_t PDeviceIO::get_output_report_length() { return caps_ ? caps_->output_report_length : 0; }
std::uint16_t PDeviceIO::get_input_report_length() { return caps_ ? caps_->input_report_length : 0; }

// Looks the usage up in the parsed descriptor, without any device I/O. report_id is written only
// on success, so after kReportIdUnknown it still holds what the caller put there.
int PDeviceIO::get_report_id_for_usage(int report_type, std::uint16_t usage_page, std::uint16_t usage,
                                       std::uint8_t& report_id) {
  if (!caps_) {
    logger().error(L"get_report_id_for_usage(): HidD_GetPreparsedData failed [%d]\n", ENODATA);
    return kReportIdUnknown;
  }
  // 1 selects output and 2 feature; any other number, not just 0, is treated as input.
  const auto type = report_type == 1   ? platform::hid::ReportType::kOutput
                    : report_type == 2 ? platform::hid::ReportType::kFeature
                                       : platform::hid::ReportType::kInput;
  const auto id = caps_->report_id_for_button(type, usage_page, usage);
  if (!id) {
    logger().error(L"get_report_id_for_usage(): HidP_GetCaps failed [%d]\n", ENOENT);
    return kReportIdUnknown;
  }
  report_id = *id;
  return kSuccess;
}

int PDeviceIO::get_indexed_string(std::wstring&, std::uint32_t) {
  // hidraw has no indexed strings.
  return kNotImplemented;
}

}  // namespace ulkora::dci
