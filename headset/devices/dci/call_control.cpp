/*
 * Opens a headset's call-control interface and exchanges one state byte over it.
 * CDevice::create_call_control picks the usage page and any predefined report ids, waits for a
 * matching interface and hands it to CCallControl, whose constructor settles the ids or throws.
 * From then on write_state frames the byte into an output report, and read_state filters incoming
 * reports until one with the input id arrives. The ids and report lengths are fixed after
 * construction.
 */
#include "headset/devices/dci/call_control.h"

#include <algorithm>
#include <chrono>
#include <vector>

#include "headset/devices/dci/cdevice.h"
#include "headset/devices/dci/dci_exception.h"
#include "headset/devices/dci/logger.h"
#include "headset/devices/dci/product_lists.h"
#include "platform/clock.h"

namespace ulkora::dci {

std::unique_ptr<CallControl> CDevice::create_call_control() {
  if (vendor_id() != maker_vendor_id()) throw dci_exception(1001, L"Not supported vendor id");
  const std::uint16_t p = product_id();
  const report_ids_t ids = predefined_report_ids(p);
  bool hack = false;
  // For products flagged in_5_5 the usages tell two variants apart. If 0xFFFF/0x0001 is missing,
  // the interface is looked up on page 0xFF58 instead and read_state shifts the state byte.
  if (ids.in_5_5) {
    hack = std::find(usages().begin(), usages().end(), usage_t{0xFFFF, 0x0001}) == usages().end();
    logger().info(L"CDevice need_modi_hack = %d\n", hack ? 1 : 0);
  }
  if (ids.input == 0) logger().info(L"Could not use predefined report IDs, attempt to auto-detect\n");
  const std::uint16_t page = hack ? 0xFF58 : 0xFFFF;
  // The interface may not have been enumerated yet, so this call can block for about three seconds
  // before it yields null.
  auto io = create_io_interface_by_criteria([page](const subdevice_t& s) {
    for (const usage_t& u : s.device_id.usages) {
      logger().info(L"usage_page %04x usage %04x\n", u.first, u.second);
      if (u.second == 0x0001 && u.first == page) return true;
    }
    return false;
  });
  if (!io) throw dci_exception(1006, L"Could not find CallControl interface");
  return std::make_unique<CCallControl>(std::move(io), ids.input, ids.output, hack);
}

CCallControl::CCallControl(std::unique_ptr<DeviceIO> io, std::uint8_t input_id, std::uint8_t output_id,
                           bool modification_hack, const platform::Clock& clock)
    : io_(std::move(io)), input_id_(input_id), output_id_(output_id), hack_(modification_hack), clock_(&clock) {
  input_length_ = io_->get_input_report_length();
  output_length_ = io_->get_output_report_length();
  // Every report carries the id and the state byte: shorter ones cannot.
  if (input_length_ < 2 || output_length_ < 2) {
    logger().critical(L"CallControl: report lengths in=%d, out=%d cannot carry report id and state\n",
                      static_cast<int>(input_length_), static_cast<int>(output_length_));
    throw dci_exception(1006, L"CallControl interface reports are too short");
  }
  logger().info(L"CallControl: pre-defined report IDs: in=%d, out=%d\n", input_id_, output_id_);
  std::uint8_t in = 0;
  std::uint8_t out = 0;
  // A failed lookup is folded into id 0, the same value that stands for "no predefined id", so the
  // checks below need only compare with 0.
  if (io_->get_report_id_for_usage(0, 0xFF13, 0x0020, in) != 0) in = 0;
  if (io_->get_report_id_for_usage(1, 0xFF95, 0x0017, out) != 0) out = 0;
  logger().info(L"CallControl: auto-detected report IDs: in=%d, out=%d\n", in, out);
  // Ids count only in pairs: with just one of the two known, that source is treated as having
  // none.
  const bool detected = in != 0 && out != 0;
  const bool predefined = input_id_ != 0 && output_id_ != 0;
  // Detection runs for known devices too, but there it only feeds the log. With 3,4 predefined and
  // 3,6 detected, 3,4 stays in use.
  if (detected && predefined) {
    if (in == input_id_ && out == output_id_) {
      logger().info(L"CallControl: automatic detection: [PASSED], everything detected properly, known device\n");
    } else {
      logger().critical(L"CallControl: automatic detection: [FAILED], expected %d,%d got %d,%d; using hardcoded values\n",
                        input_id_, output_id_, in, out);
    }
  } else if (detected) {
    logger().warning(L"CallControl: automatic detection: [UNKNOWN], device not in the list, use %d,%d\n", in, out);
    input_id_ = in;
    output_id_ = out;
  } else if (predefined) {
    logger().critical(L"CallControl: automatic detection: [FAILED], using hard-coded values: %d,%d\n", input_id_,
                      output_id_);
  } else {
    logger().critical(L"CallControl: automatic detection: [FAILED], could not detect report IDs, and device is not in "
                      L"the list, give up\n");
    throw dci_exception(1001, L"Not supported device, could not auto-detect capabilities");
  }
}

// Sends a report of the full output length with zeros after the state byte. Indexes 0 and 1 exist
// because the constructor rejects lengths below 2.
int CCallControl::write_state(std::uint8_t& state, std::int64_t& timeout) {
  std::vector<std::uint8_t> report(output_length_, 0);
  report[0] = output_id_;
  report[1] = state;
  std::uint32_t written = 0;
  return io_->write(report.data(), static_cast<std::uint32_t>(report.size()), written, timeout);
}

int CCallControl::read_state(std::uint8_t& state, std::int64_t& timeout) {
  // Reports that carry no state for us do not restart the wait: a device
  // that keeps sending them cannot hold the read past its time-out (0 is
  // none).
  const platform::Clock& clock = *clock_;
  // A time-out of 0 or less is passed to the device unchanged on every pass, and no deadline
  // applies.
  const bool bounded = timeout > 0;
  const platform::Clock::SteadyTime deadline = clock.steady_now() + std::chrono::milliseconds(bounded ? timeout : 0);
  std::vector<std::uint8_t> report(input_length_, 0);
  for (bool first = true;; first = false) {
    std::int64_t wait = timeout;
    // Later passes get only the rest: with 500 ms asked for and an unrelated report after 200 ms,
    // the next read waits 300 ms. Rounding up avoids giving up while part of a millisecond
    // remains.
    if (bounded && !first) {
      wait = std::chrono::ceil<std::chrono::milliseconds>(deadline - clock.steady_now()).count();
      if (wait <= 0) return kTimeout;
    }
    std::uint32_t got = 0;
    // Reads into the local wait, so the caller's timeout keeps its value for computing nothing but
    // the first pass.
    const int rc = io_->read(report.data(), static_cast<std::uint32_t>(report.size()), got, wait);
    if (rc != 0) return rc;
    // The buffer is not cleared between passes, so after a short read its first bytes may still be
    // those of an earlier report.
    if (got < 2) continue;  // no state byte to take
    if (report[0] != input_id_) {
      logger().debug(L"CallControl: received unsupported report_id [%d] vs [%d], size=%zu, ignore it\n", report[0],
                     input_id_, static_cast<std::size_t>(got));
      continue;
    }
    logger().info(L"CallControl: received report: id: %d, size: %zu\n", report[0], static_cast<std::size_t>(got));
    // The variant carries the state one bit higher: a raw 0x02 becomes 0x01, HookSwitch. The
    // caller's state is written only here, so it is untouched on any error.
    state = hack_ ? static_cast<std::uint8_t>(report[1] >> 1) : report[1];
    return 0;
  }
}

// Takes no lock and goes straight to the device, because a reader blocked in read_state could not
// release one.
int CCallControl::cancel() {
  io_->cancel_io();
  return 0;
}

}  // namespace ulkora::dci
