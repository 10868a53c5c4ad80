// HID devices on Linux: hidraw nodes, their sysfs attributes, and transfers
// bounded by a time-out that another thread can cancel.
//
// Everything is found below one root folder, PARLUNE_HID_ROOT (default "/"):
// nodes at <root>/dev/hidrawN, attributes at <root>/sys/class/hidraw/hidrawN
// with its `device` link to the HID device folder (uevent, report_descriptor),
// whose parent is the USB interface and grandparent the USB device (idVendor,
// bcdDevice, manufacturer, product, serial). A node that is a Unix
// SOCK_SEQPACKET socket is connected to instead of opened (one message per
// report), so a simulator in a test's folder stands in for the kernel.
//
// Report framing towards callers is Windows': the first byte is the report
// id, 0 for a device without numbered reports. hidraw leaves that byte out of
// unnumbered input reports; `Device` puts the 0 back on read and takes it off
// on write to a socket node (a hidraw character device takes the leading 0
// itself and strips it).
//
// Results are errno values (0 success). Besides the kernel's own: ETIMEDOUT
// (the time-out passed), ECANCELED (cancel_io), ENODEV (the device is gone or
// hung up), EMSGSIZE (a report longer than the buffer or than the report
// length; nothing is copied), EOPNOTSUPP (a report call on a socket node).
#ifndef PLATFORM_HID_H_
#define PLATFORM_HID_H_

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "platform/clock.h"
#include "platform/unique_fd.h"

namespace platform::hid {

// The root folder (PARLUNE_HID_ROOT, else "/").
std::filesystem::path root();

struct NodeInfo {
  std::string name;                  // "hidraw3"
  std::filesystem::path node;        // <root>/dev/hidraw3
  std::filesystem::path hid_device;  // the HID device's sysfs folder
  std::filesystem::path usb_device;  // the USB device's sysfs folder; empty when not on USB
  std::uint16_t bus = 0;
  std::uint16_t vendor_id = 0;
  std::uint16_t product_id = 0;
  std::uint16_t version = 0;  // bcdDevice of the USB device
  int interface_number = -1;
  std::string manufacturer;  // UTF-8 as sysfs holds them
  std::string product;
  std::string serial;
};

// The hidraw node names below the root, sorted. Empty when there are none.
std::vector<std::string> list_nodes();
// The attributes of node `name` ("hidrawN"). Nothing (and ec) when the node's
// sysfs entry is missing, unreadable or leads outside the root.
std::optional<NodeInfo> node_info(const std::string& name, std::error_code& ec);
// The raw report descriptor of node `name`, at most 64 KiB (the parser refuses
// what is longer than it accepts).
bool read_report_descriptor(const std::string& name, std::vector<std::uint8_t>& out, std::error_code& ec);

// The walk from an interface to the USB device that carries it. Sysfs folders
// are told apart by the attributes the kernel gives each kind.
enum class NodeKind {
  kHid,           // a HID device (report_descriptor)
  kUsbInterface,  // an interface of a USB device (bInterfaceNumber)
  kUsbDevice,     // a USB device (idVendor, no bInterfaceNumber)
  kOther,
};
// The canonical device folder that <root>/sys/class/<cls>/<name>/device leads
// to ("hidraw", "sound"). Nothing (and ec) when missing or outside the root.
std::optional<std::filesystem::path> class_device(const std::string& cls, const std::string& name,
                                                  std::error_code& ec);
// The canonical path of the class entry <root>/sys/class/<cls>/<name> itself.
std::optional<std::filesystem::path> class_entry(const std::string& cls, const std::string& name,
                                                 std::error_code& ec);
// Nothing (and ec) when the folder cannot be read.
std::optional<NodeKind> node_kind(const std::filesystem::path& dir, std::error_code& ec);
// The folder above `dir` while it stays below <root>/sys; nothing at the top.
std::optional<std::filesystem::path> parent_node(const std::filesystem::path& dir);
// Sound cards below the root ("card0", ...), sorted. ec set when the class
// folder exists but cannot be read; a missing folder is an empty list.
std::vector<std::string> list_sound_cards(std::error_code& ec);
// Like list_nodes, but telling an unreadable class folder from a missing one.
std::vector<std::string> list_nodes(std::error_code& ec);

struct UsbDeviceInfo {
  std::uint16_t vendor_id = 0;
  std::uint16_t product_id = 0;
  std::uint16_t version = 0;  // bcdDevice
  std::string manufacturer;
  std::string product;
  std::string serial;
};
// The ids and strings of a USB device folder; nothing (and ec) when its ids
// are missing or malformed. Missing strings stay empty.
std::optional<UsbDeviceInfo> usb_device_info(const std::filesystem::path& dir, std::error_code& ec);

// Kernel device events. Below the root "/" they come from the kernel's
// netlink group (only messages the kernel itself sent are taken); below any
// other root from the Unix SOCK_SEQPACKET socket <root>/run/uevent of a
// simulator run by the same user. Either way one message is one event:
// "action@devpath" and then KEY=VALUE fields, each ended by a NUL.
// Thread safety: one thread waits; `wake` may be called from any thread.
class UeventMonitor {
 public:
  struct Event {
    std::string action;     // "add", "remove", ...
    std::string devpath;    // below /sys
    std::string subsystem;  // "hidraw", "sound", ...
    std::string devname;    // below /dev: "hidraw3", "snd/controlC1"
  };
  enum class WaitResult { kEvent, kWoken, kGone, kError };

  // Nothing (and ec) when no event source can be opened.
  static std::unique_ptr<UeventMonitor> open(std::error_code& ec);
  ~UeventMonitor();
  UeventMonitor(const UeventMonitor&) = delete;
  UeventMonitor& operator=(const UeventMonitor&) = delete;

  // Blocks until an event arrives (malformed and foreign messages are
  // skipped) or `wake` is called; a wake that came first ends the next wait.
  WaitResult wait(Event& event, std::error_code& ec);
  void wake();

  // Parses one message; false when it is not a well-formed event.
  static bool parse(const char* data, std::size_t size, Event& event);

 private:
  UeventMonitor(UniqueFd fd, UniqueFd wakefd, bool netlink)
      : fd_(std::move(fd)), wakefd_(std::move(wakefd)), netlink_(netlink) {}
  const UniqueFd fd_;
  const UniqueFd wakefd_;
  const bool netlink_;
};

// One opened node. Thread safety: reads, writes and report calls may run on
// several threads at once; cancel_io may be called from any thread and ends
// every transfer pending at that moment with ECANCELED.
class Device {
 public:
  struct Framing {
    bool numbered = true;         // reports carry their id byte on the wire
    std::size_t input_length = 0;   // longest input report with its id byte; 0: unknown
    std::size_t output_length = 0;  // same for output; 0: unknown
  };

  // Time-outs are measured on `clock`, which outlives the device.
  static std::unique_ptr<Device> open(const std::filesystem::path& node, const Framing& framing,
                                      std::error_code& ec, const Clock& clock = Clock::real());
  ~Device();
  Device(const Device&) = delete;
  Device& operator=(const Device&) = delete;

  // One report each. timeout_ms 0 (or 0xFFFFFFFF) waits without limit.
  int read(std::uint8_t* buffer, std::size_t size, std::size_t& transferred, std::uint32_t timeout_ms);
  int write(const std::uint8_t* data, std::size_t size, std::size_t& transferred, std::uint32_t timeout_ms);
  void cancel_io();

  // The report ioctls, report id in byte 0.
  int set_feature(const std::uint8_t* data, std::size_t size);
  int get_feature(std::uint8_t* buffer, std::size_t size);
  int set_output_report(const std::uint8_t* data, std::size_t size);
  int get_input_report(std::uint8_t* buffer, std::size_t size);

  bool is_socket() const { return socket_; }

 private:
  struct Pending {
    bool cancelled = false;
  };
  Device(UniqueFd fd, UniqueFd cancel_fd, bool socket, const Framing& framing, const Clock& clock)
      : fd_(std::move(fd)), cancel_fd_(std::move(cancel_fd)), socket_(socket), framing_(framing), clock_(&clock) {}
  std::list<Pending>::iterator begin_op();
  void end_op(std::list<Pending>::iterator op);
  // Waits until fd_ shows `events`. 0, ETIMEDOUT, ECANCELED or ENODEV.
  int wait(std::list<Pending>::iterator op, short events, std::uint32_t timeout_ms,
           std::chrono::steady_clock::time_point start);
  int report_ioctl(unsigned long request, std::uint8_t* buffer, std::size_t size);

  const UniqueFd fd_;
  // A semaphore eventfd: cancel_io adds one unit per pending transfer, and
  // each cancelled transfer takes its unit back when it ends.
  const UniqueFd cancel_fd_;
  const bool socket_;
  const Framing framing_;
  const Clock* const clock_;
  std::mutex mutex_;  // guards pending_
  std::list<Pending> pending_;
};

}  // namespace platform::hid

#endif  // PLATFORM_HID_H_
