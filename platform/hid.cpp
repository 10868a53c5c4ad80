/*
 * Finds HID nodes and USB devices under sysfs, watches for devices coming and going, and exchanges
 * reports with one open node. Lookups by name resolve links below root() and refuse targets
 * outside that tree. UeventMonitor waits on a kernel netlink socket, or on a Unix socket when the
 * root is redirected, and an eventfd ends its wait. Device runs each read or write as an entry in
 * a pending list: begin_op adds it, wait polls for readiness, deadline and cancellation, and
 * end_op removes it. The list and its cancel flags are shared with cancel_io under one mutex.
 */
#include "platform/hid.h"

#include <fcntl.h>
#include <linux/hidraw.h>
#include <poll.h>
#include <linux/netlink.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string_view>
#include <thread>

#include "platform/clock.h"
#include "platform/unique_fd.h"

namespace platform::hid {

namespace fs = std::filesystem;

namespace {

// Accepts "hidraw" followed by at least one digit and nothing else. The name becomes a path
// component, so this also keeps out slashes and "..".
bool valid_node_name(const std::string& name) {
  if (name.size() <= 6 || name.compare(0, 6, "hidraw") != 0) return false;
  return std::all_of(name.begin() + 6, name.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool read_small_file(const fs::path& path, std::string& out, std::size_t limit) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  out.assign(limit + 1, '\0');
  in.read(out.data(), static_cast<std::streamsize>(out.size()));
  out.resize(static_cast<std::size_t>(in.gcount()));
  return !in.bad();
}

std::string trimmed(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ')) s.pop_back();
  return s;
}

// Eight hexadecimal digits fill 32 bits exactly, so the length limit rules out overflow. "045e"
// builds up as 0, 4, 0x45, 0x45e; an empty text, a sign or a "0x" prefix gives no value.
std::optional<std::uint32_t> hex_value(const std::string& text) {
  if (text.empty() || text.size() > 8) return std::nullopt;
  std::uint32_t v = 0;
  for (char c : text) {
    int d;
    if (c >= '0' && c <= '9') d = c - '0';
    else if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
    else return std::nullopt;
    v = v * 16 + static_cast<std::uint32_t>(d);
  }
  return v;
}

// True when `path` lies inside `base` (both canonical).
bool inside(const fs::path& path, const fs::path& base) {
  // Whole path components are compared, so "/data/sysfs" is not inside "/data/sys" although the
  // text begins the same. An empty base contains every path.
  auto [b, p] = std::mismatch(base.begin(), base.end(), path.begin(), path.end());
  return b == base.end();
}

// Follows the device link of a hidraw node to the real directory of its HID device. Both paths are
// made canonical first, since inside compares them as spelled.
std::optional<fs::path> sysfs_hid_device(const std::string& name, std::error_code& ec) {
  if (!valid_node_name(name)) {
    ec = std::make_error_code(std::errc::invalid_argument);
    return std::nullopt;
  }
  const fs::path base = fs::weakly_canonical(root(), ec);
  if (ec) return std::nullopt;
  const fs::path hid = fs::canonical(root() / "sys/class/hidraw" / name / "device", ec);
  if (ec) return std::nullopt;
  if (!inside(hid, base)) {
    ec = std::make_error_code(std::errc::permission_denied);
    return std::nullopt;
  }
  return hid;
}

}  // namespace

// Read from the environment on each call, so a change of the variable takes effect at the next
// lookup; unset and empty both mean the real file system.
fs::path root() {
  const char* r = std::getenv("PARLUNE_HID_ROOT");
  return (r != nullptr && *r != '\0') ? fs::path(r) : fs::path("/");
}

std::vector<std::string> list_nodes() {
  std::vector<std::string> names;
  std::error_code ec;
  for (fs::directory_iterator it(root() / "sys/class/hidraw", ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (valid_node_name(name)) names.push_back(name);
  }
  // Shorter names go first, which puts hidraw2 before hidraw10; plain text order would reverse
  // them.
  std::sort(names.begin(), names.end(), [](const std::string& a, const std::string& b) {
    return a.size() != b.size() ? a.size() < b.size() : a < b;
  });
  return names;
}

std::optional<NodeInfo> node_info(const std::string& name, std::error_code& ec) {
  ec.clear();
  const std::optional<fs::path> hid = sysfs_hid_device(name, ec);
  if (!hid) return std::nullopt;
  std::string uevent;
  if (!read_small_file(*hid / "uevent", uevent, 16384)) {
    ec = std::make_error_code(std::errc::no_such_file_or_directory);
    return std::nullopt;
  }
  NodeInfo info;
  info.name = name;
  info.node = root() / "dev" / name;
  info.hid_device = *hid;
  std::string hid_name;
  std::string hid_uniq;
  bool have_id = false;
  std::istringstream lines(uevent);
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("HID_ID=", 0) == 0) {
      // bus:vendor:product, each in hexadecimal
      const std::string v = line.substr(7);
      const auto c1 = v.find(':');
      // Searching from npos finds nothing, so a missing first colon also leaves c2 at npos. In
      // "0003:00001234:00005678" the colons are at 4 and 13, which gives bus 3, vendor 0x1234 and
      // product 0x5678.
      const auto c2 = v.find(':', c1 == std::string::npos ? c1 : c1 + 1);
      if (c1 == std::string::npos || c2 == std::string::npos) break;
      const auto bus = hex_value(v.substr(0, c1));
      const auto vid = hex_value(v.substr(c1 + 1, c2 - c1 - 1));
      const auto pid = hex_value(v.substr(c2 + 1));
      // The fields may be written with eight digits but are stored in 16 bits, so larger values
      // are refused, not cut down. Leaving the loop without have_id makes the whole node invalid.
      if (!bus || !vid || !pid || *vid > 0xFFFF || *pid > 0xFFFF || *bus > 0xFFFF) break;
      info.bus = static_cast<std::uint16_t>(*bus);
      info.vendor_id = static_cast<std::uint16_t>(*vid);
      info.product_id = static_cast<std::uint16_t>(*pid);
      have_id = true;
    } else if (line.rfind("HID_NAME=", 0) == 0) {
      hid_name = line.substr(9);
    } else if (line.rfind("HID_UNIQ=", 0) == 0) {
      hid_uniq = line.substr(9);
    }
  }
  if (!have_id) {
    ec = std::make_error_code(std::errc::invalid_argument);
    return std::nullopt;
  }
  info.product = hid_name;
  info.serial = hid_uniq;
  // In sysfs a USB HID device sits directly below its interface, and that below the USB device. An
  // idVendor file two levels up therefore marks USB; for other buses the USB fields keep their
  // defaults.
  const fs::path usb_interface = hid->parent_path();
  const fs::path usb_device = usb_interface.parent_path();
  std::string text;
  std::error_code ignored;
  if (fs::exists(usb_device / "idVendor", ignored)) {
    info.usb_device = usb_device;
    if (read_small_file(usb_device / "bcdDevice", text, 64)) {
      if (auto v = hex_value(trimmed(text)); v && *v <= 0xFFFF) info.version = static_cast<std::uint16_t>(*v);
    }
    if (read_small_file(usb_device / "manufacturer", text, 1024)) info.manufacturer = trimmed(text);
    if (read_small_file(usb_device / "product", text, 1024)) info.product = trimmed(text);
    if (read_small_file(usb_device / "serial", text, 1024)) info.serial = trimmed(text);
    if (read_small_file(usb_interface / "bInterfaceNumber", text, 64)) {
      if (auto v = hex_value(trimmed(text)); v && *v <= 0xFF) info.interface_number = static_cast<int>(*v);
    }
  }
  return info;
}

namespace {

// Lists the class entries named by the prefix plus digits, so "card0" counts and "controlC0" does
// not. A class directory that does not exist gives an empty list without an error; a failure while
// reading sets ec.
std::vector<std::string> list_class(const std::string& cls, const std::string& prefix, std::error_code& ec) {
  ec.clear();
  std::vector<std::string> names;
  const fs::path dir = root() / "sys/class" / cls;
  std::error_code exists_ec;
  if (!fs::exists(dir, exists_ec)) return names;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.size() > prefix.size() && name.compare(0, prefix.size(), prefix) == 0 &&
        std::all_of(name.begin() + static_cast<long>(prefix.size()), name.end(),
                    [](char c) { return c >= '0' && c <= '9'; }))
      names.push_back(name);
  }
  if (ec) return {};
  std::sort(names.begin(), names.end(), [](const std::string& a, const std::string& b) {
    return a.size() != b.size() ? a.size() < b.size() : a < b;
  });
  return names;
}

bool plain_name(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos;
}

}  // namespace

std::vector<std::string> list_nodes(std::error_code& ec) { return list_class("hidraw", "hidraw", ec); }

std::vector<std::string> list_sound_cards(std::error_code& ec) { return list_class("sound", "card", ec); }

std::optional<fs::path> class_entry(const std::string& cls, const std::string& name, std::error_code& ec) {
  ec.clear();
  if (!plain_name(cls) || !plain_name(name)) {
    ec = std::make_error_code(std::errc::invalid_argument);
    return std::nullopt;
  }
  const fs::path base = fs::weakly_canonical(root(), ec);
  if (ec) return std::nullopt;
  const fs::path entry = fs::canonical(root() / "sys/class" / cls / name, ec);
  if (ec) return std::nullopt;
  if (!inside(entry, base)) {
    ec = std::make_error_code(std::errc::permission_denied);
    return std::nullopt;
  }
  return entry;
}

std::optional<fs::path> class_device(const std::string& cls, const std::string& name, std::error_code& ec) {
  const auto entry = class_entry(cls, name, ec);
  if (!entry) return std::nullopt;
  const fs::path dev = fs::canonical(*entry / "device", ec);
  if (ec) return std::nullopt;
  // If weakly_canonical fails it returns an empty path, which inside accepts for anything, so ec
  // has to be tested as well. An error it set is kept; otherwise the refusal is permission_denied.
  if (!inside(dev, fs::weakly_canonical(root() / "sys", ec)) || ec) {
    if (!ec) ec = std::make_error_code(std::errc::permission_denied);
    return std::nullopt;
  }
  return dev;
}

std::optional<NodeKind> node_kind(const fs::path& dir, std::error_code& ec) {
  ec.clear();
  if (!fs::is_directory(dir, ec)) {
    if (!ec) ec = std::make_error_code(std::errc::not_a_directory);
    return std::nullopt;
  }
  std::error_code ignored;
  if (fs::exists(dir / "bInterfaceNumber", ignored)) return NodeKind::kUsbInterface;
  if (fs::exists(dir / "idVendor", ignored)) return NodeKind::kUsbDevice;
  if (fs::exists(dir / "report_descriptor", ignored)) return NodeKind::kHid;
  return NodeKind::kOther;
}

// Climbs one level but stops short of the sys directory: sys/devices has no parent to give. dir is
// compared as it is spelled, so it should be canonical, as class_device returns it.
std::optional<fs::path> parent_node(const fs::path& dir) {
  std::error_code ec;
  const fs::path top = fs::weakly_canonical(root() / "sys", ec);
  if (ec || !dir.has_parent_path()) return std::nullopt;
  const fs::path up = dir.parent_path();
  if (up == dir || up == top || !inside(up, top)) return std::nullopt;
  return up;
}

std::optional<UsbDeviceInfo> usb_device_info(const fs::path& dir, std::error_code& ec) {
  ec.clear();
  UsbDeviceInfo info;
  std::string text;
  std::optional<std::uint32_t> ids[3];
  const char* names[3] = {"idVendor", "idProduct", "bcdDevice"};
  // The three numbers are required and must fit 16 bits; the strings further down are optional and
  // keep their defaults when unreadable.
  for (int i = 0; i < 3; ++i) {
    if (!read_small_file(dir / names[i], text, 64)) {
      ec = std::make_error_code(std::errc::no_such_file_or_directory);
      return std::nullopt;
    }
    ids[i] = hex_value(trimmed(text));
    if (!ids[i] || *ids[i] > 0xFFFF) {
      ec = std::make_error_code(std::errc::invalid_argument);
      return std::nullopt;
    }
  }
  info.vendor_id = static_cast<std::uint16_t>(*ids[0]);
  info.product_id = static_cast<std::uint16_t>(*ids[1]);
  info.version = static_cast<std::uint16_t>(*ids[2]);
  if (read_small_file(dir / "manufacturer", text, 1024)) info.manufacturer = trimmed(text);
  if (read_small_file(dir / "product", text, 1024)) info.product = trimmed(text);
  if (read_small_file(dir / "serial", text, 1024)) info.serial = trimmed(text);
  return info;
}

// Reads one uevent message: a head such as "add@/devices/x", then NUL-separated KEY=value fields.
// The keys win over the head, which just fills in a missing action or path. A message without a
// subsystem is refused, as is one from the udev daemon, whose head is "libudev". event is
// overwritten even when the result is false.
bool UeventMonitor::parse(const char* data, std::size_t size, Event& event) {
  event = Event{};
  if (size == 0 || size > 65536) return false;
  const std::string_view all(data, size);
  std::size_t at = all.find('\0');
  const std::string_view head = all.substr(0, at);
  const auto sep = head.find('@');
  if (sep == std::string_view::npos || sep == 0 || head.compare(0, 7, "libudev") == 0) return false;
  // at stands on the NUL before the next field. Fields without '=' are passed over, and a repeated
  // key keeps its last value.
  while (at != std::string_view::npos && at + 1 < all.size()) {
    const std::size_t next = all.find('\0', at + 1);
    const std::string_view field = all.substr(at + 1, next == std::string_view::npos ? std::string_view::npos
                                                                                    : next - at - 1);
    const auto eq = field.find('=');
    if (eq != std::string_view::npos) {
      const std::string_view key = field.substr(0, eq);
      const std::string value(field.substr(eq + 1));
      if (key == "ACTION") event.action = value;
      else if (key == "DEVPATH") event.devpath = value;
      else if (key == "SUBSYSTEM") event.subsystem = value;
      else if (key == "DEVNAME") event.devname = value;
    }
    at = next;
  }
  if (event.action.empty()) event.action = std::string(head.substr(0, sep));
  if (event.devpath.empty()) event.devpath = std::string(head.substr(sep + 1));
  // A device name leads below /dev and nowhere else.
  if (event.devname.find("..") != std::string::npos || (!event.devname.empty() && event.devname[0] == '/'))
    return false;
  return !event.action.empty() && !event.subsystem.empty();
}

// Chooses the source by the root: the kernel's netlink group for the real file system, otherwise a
// Unix socket at run/uevent below the redirected root. Both are non-blocking, since wait leaves
// the blocking to poll.
std::unique_ptr<UeventMonitor> UeventMonitor::open(std::error_code& ec) {
  ec.clear();
  std::error_code ignored;
  const bool kernel = fs::weakly_canonical(root(), ignored) == fs::path("/");
  UniqueFd fd;
  if (kernel) {
    fd.reset(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, NETLINK_KOBJECT_UEVENT));
    if (!fd.valid()) {
      ec = std::error_code(errno, std::generic_category());
      return nullptr;
    }
    sockaddr_nl addr{};
    addr.nl_family = AF_NETLINK;
    addr.nl_groups = 1;  // the kernel's own events
    if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      ec = std::error_code(errno, std::generic_category());
      return nullptr;
    }
  } else {
    const std::string path = (root() / "run/uevent").string();
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (path.size() >= sizeof addr.sun_path) {
      ec = std::make_error_code(std::errc::filename_too_long);
      return nullptr;
    }
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    fd.reset(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!fd.valid()) {
      ec = std::error_code(errno, std::generic_category());
      return nullptr;
    }
    // Non-blocking connect on a Unix socket completes at once or fails.
    if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      ec = std::error_code(errno, std::generic_category());
      return nullptr;
    }
    ucred cred{};
    socklen_t len = sizeof cred;
    // The peer has to run under this process's effective user id, so events from another user's
    // socket are not accepted.
    if (::getsockopt(fd.get(), SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.uid != ::geteuid()) {
      ec = std::make_error_code(std::errc::permission_denied);
      return nullptr;
    }
  }
  UniqueFd wakefd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wakefd.valid()) {
    ec = std::error_code(errno, std::generic_category());
    return nullptr;
  }
  return std::unique_ptr<UeventMonitor>(new UeventMonitor(std::move(fd), std::move(wakefd), kernel));
}

UeventMonitor::~UeventMonitor() = default;

void UeventMonitor::wake() {
  const std::uint64_t one = 1;
  [[maybe_unused]] const ssize_t n = ::write(wakefd_.get(), &one, sizeof one);
}

// Blocks until an event worth reporting, a wake, an error or the end of the stream. Messages that
// are cut short, come from another sender or fail to parse are skipped and polling resumes. parse
// overwrites event even for a refused message, so its contents count only with kEvent.
UeventMonitor::WaitResult UeventMonitor::wait(Event& event, std::error_code& ec) {
  ec.clear();
  std::vector<char> buffer(16384);
  for (;;) {
    pollfd fds[2] = {{wakefd_.get(), POLLIN, 0}, {fd_.get(), POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      ec = std::error_code(errno, std::generic_category());
      return WaitResult::kError;
    }
    // The wake-up is looked at first, so a steady flow of events cannot hold it back. One read
    // resets the counter, which merges several earlier wakes into one.
    if ((fds[0].revents & POLLIN) != 0) {
      std::uint64_t v = 0;
      [[maybe_unused]] const ssize_t n = ::read(wakefd_.get(), &v, sizeof v);
      return WaitResult::kWoken;
    }
    if (fds[1].revents == 0) continue;
    sockaddr_nl from{};
    iovec iov{buffer.data(), buffer.size()};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    if (netlink_) {
      msg.msg_name = &from;
      msg.msg_namelen = sizeof from;
    }
    const ssize_t got = ::recvmsg(fd_.get(), &msg, 0);
    if (got < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR || errno == ENOBUFS) continue;
      ec = std::error_code(errno, std::generic_category());
      return WaitResult::kError;
    }
    if (got == 0) return WaitResult::kGone;
    if ((msg.msg_flags & MSG_TRUNC) != 0) continue;
    // Only the kernel (port 0) speaks on the kernel group; anything else is ignored.
    if (netlink_ && from.nl_pid != 0) continue;
    if (parse(buffer.data(), static_cast<std::size_t>(got), event)) return WaitResult::kEvent;
  }
}

bool read_report_descriptor(const std::string& name, std::vector<std::uint8_t>& out, std::error_code& ec) {
  ec.clear();
  const std::optional<fs::path> hid = sysfs_hid_device(name, ec);
  if (!hid) return false;
  std::string bytes;
  if (!read_small_file(*hid / "report_descriptor", bytes, 65536)) {
    ec = std::make_error_code(std::errc::no_such_file_or_directory);
    return false;
  }
  out.assign(bytes.begin(), bytes.end());
  return true;
}

// Opens a node by its file type: a character device directly, a Unix socket by connecting to it.
// SOCK_SEQPACKET keeps message boundaries, so on either path one transfer carries one report.
// Other file types give no_such_device.
std::unique_ptr<Device> Device::open(const fs::path& node, const Framing& framing, std::error_code& ec,
                                     const Clock& clock) {
  ec.clear();
  struct stat st {};
  if (::stat(node.c_str(), &st) != 0) {
    ec = std::error_code(errno, std::generic_category());
    return nullptr;
  }
  UniqueFd fd;
  const bool socket_node = S_ISSOCK(st.st_mode);
  if (socket_node) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const std::string path = node.string();
    if (path.size() >= sizeof(addr.sun_path)) {
      ec = std::make_error_code(std::errc::filename_too_long);
      return nullptr;
    }
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    fd.reset(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!fd.valid()) {
      ec = std::error_code(errno, std::generic_category());
      return nullptr;
    }
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) != 0) {
      ec = std::error_code(errno, std::generic_category());
      return nullptr;
    }
  } else if (S_ISCHR(st.st_mode)) {
    fd.reset(::open(node.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
    if (!fd.valid()) {
      ec = std::error_code(errno, std::generic_category());
      return nullptr;
    }
  } else {
    ec = std::make_error_code(std::errc::no_such_device);
    return nullptr;
  }
  // In semaphore mode each read takes one unit, so a cancelled transfer can take back its own and
  // leave the others' in place.
  UniqueFd cancel_fd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK | EFD_SEMAPHORE));
  if (!cancel_fd.valid()) {
    ec = std::error_code(errno, std::generic_category());
    return nullptr;
  }
  return std::unique_ptr<Device>(new Device(std::move(fd), std::move(cancel_fd), socket_node, framing, clock));
}

Device::~Device() = default;

// A std::list keeps the returned iterator valid while other threads add and remove their own
// entries. It must go to end_op exactly once, also after a failure.
std::list<Device::Pending>::iterator Device::begin_op() {
  std::lock_guard<std::mutex> lock(mutex_);
  return pending_.emplace(pending_.end());
}

void Device::end_op(std::list<Pending>::iterator op) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (op->cancelled) {
    // The unit cancel_io added for this transfer was written before the flag
    // could be seen, so it is there to take.
    std::uint64_t unit = 0;
    [[maybe_unused]] const ssize_t n = ::read(cancel_fd_.get(), &unit, sizeof(unit));
  }
  pending_.erase(op);
}

// Cancels the transfers pending at this moment; later ones are not affected. Only newly marked
// entries add a unit: with three pending and one already cancelled, 2 is written, and each of
// those two takes one back in end_op.
void Device::cancel_io() {
  std::lock_guard<std::mutex> lock(mutex_);
  std::uint64_t units = 0;
  for (Pending& p : pending_) {
    if (!p.cancelled) {
      p.cancelled = true;
      ++units;
    }
  }
  if (units > 0) {
    [[maybe_unused]] const ssize_t n = ::write(cancel_fd_.get(), &units, sizeof(units));
  }
}

// Returns 0 when the descriptor is ready, otherwise an errno value. start comes from the caller
// and stays the same across its retries, so lost races do not extend the timeout. Timeouts of 0
// and 0xFFFFFFFF mean no limit.
int Device::wait(std::list<Pending>::iterator op, short events, std::uint32_t timeout_ms,
                 platform::Clock::SteadyTime start) {
  const bool unlimited = timeout_ms == 0 || timeout_ms == 0xFFFFFFFFu;
  const auto deadline = start + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (op->cancelled) return ECANCELED;
    }
    int wait_ms = -1;
    if (!unlimited) {
      // Rounded up, so 0.4 ms left polls for 1 ms; rounding down would give 0 and report the
      // timeout too early. The cap of 1 << 30 ms fits an int, and a longer wait simply goes round
      // the loop again.
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - clock_->steady_now());
      if (left.count() <= 0) return ETIMEDOUT;
      wait_ms = static_cast<int>(std::min<long long>(left.count(), 1 << 30));
    }
    std::array<pollfd, 2> fds{pollfd{fd_.get(), events, 0}, pollfd{cancel_fd_.get(), POLLIN, 0}};
    const int rc = ::poll(fds.data(), fds.size(), wait_ms);
    if (rc < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (rc == 0) continue;  // the deadline check above answers
    if ((fds[1].revents & POLLIN) != 0) {
      std::lock_guard<std::mutex> lock(mutex_);
      if (op->cancelled) return ECANCELED;
    }
    // Readiness is tested before hang-up, so reports still queued when the peer goes away can be
    // read before ENODEV is returned.
    if ((fds[0].revents & events) != 0) return 0;
    if ((fds[0].revents & (POLLHUP | POLLERR | POLLNVAL)) != 0) return ENODEV;
    // poll reports cancel_fd_ as readable for as long as another transfer's unit is in it, so
    // without the pause this loop would spin.
    if ((fds[1].revents & POLLIN) != 0) {
      // Units of other transfers that have not taken them back yet.
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
}

// Delivers one report per call, in a buffer whose first byte is the report id. For unnumbered
// reports that byte is an added 0: an 8-byte report in a 9-byte buffer lands at buffer + 1 and
// transferred is 9. A report that does not fit is consumed and refused with EMSGSIZE, not passed
// on in part.
int Device::read(std::uint8_t* buffer, std::size_t size, std::size_t& transferred, std::uint32_t timeout_ms) {
  transferred = 0;
  if (buffer == nullptr || size == 0) return EINVAL;
  const auto start = clock_->steady_now();
  const auto op = begin_op();
  // Unnumbered reports arrive without their id byte: read behind a 0.
  std::uint8_t* target = framing_.numbered ? buffer : buffer + 1;
  const std::size_t capacity = framing_.numbered ? size : size - 1;
  int result = 0;
  for (;;) {
    result = wait(op, POLLIN, timeout_ms, start);
    if (result != 0) break;
    ssize_t n;
    std::size_t length;
    if (socket_) {
      // MSG_TRUNC makes recv return the full length of the packet even when it exceeds capacity,
      // which is how an oversized report is noticed below.
      n = ::recv(fd_.get(), target, capacity, MSG_DONTWAIT | MSG_TRUNC);
      if (n == 0) {
        result = ENODEV;  // the peer hung up
        break;
      }
      length = n > 0 ? static_cast<std::size_t>(n) : 0;
    } else {
      // The kernel truncates a report to the reader's buffer; read whole to
      // refuse what does not fit instead of passing on part of it.
      std::array<std::uint8_t, 16384> whole;
      n = ::read(fd_.get(), whole.data(), whole.size());
      length = n > 0 ? static_cast<std::size_t>(n) : 0;
      if (n > 0 && length <= capacity) std::memcpy(target, whole.data(), length);
    }
    if (n < 0) {
      if (errno == EAGAIN || errno == EINTR) continue;
      result = errno;
      break;
    }
    const std::size_t framed = framing_.numbered ? length : length + 1;
    // input_length counts the id byte, so framed is compared with it, while capacity is compared
    // with the bytes received. An input_length of 0 sets no limit.
    if (length > capacity || (framing_.input_length != 0 && framed > framing_.input_length)) {
      // recv has placed the head of the refused report already: take it back.
      if (socket_) std::memset(target, 0, std::min(length, capacity));
      result = EMSGSIZE;
      break;
    }
    if (!framing_.numbered) buffer[0] = 0;
    transferred = framed;
    break;
  }
  end_op(op);
  if (result != 0) transferred = 0;
  return result;
}

// Sends one report whose first byte is the id, 0 when reports are unnumbered. The hidraw driver
// expects that byte, while a socket peer gets the report without it: {0, 5, 6} goes out as two
// bytes and transferred is still 3. An output_length of 0 sets no limit.
int Device::write(const std::uint8_t* data, std::size_t size, std::size_t& transferred, std::uint32_t timeout_ms) {
  transferred = 0;
  if (data == nullptr || size == 0) return EINVAL;
  if (framing_.output_length != 0 && size > framing_.output_length) return EMSGSIZE;
  const bool strip = !framing_.numbered && socket_;
  if (!framing_.numbered && data[0] != 0) return EINVAL;
  const std::uint8_t* source = strip ? data + 1 : data;
  const std::size_t length = strip ? size - 1 : size;
  const auto start = clock_->steady_now();
  const auto op = begin_op();
  int result = 0;
  for (;;) {
    result = wait(op, POLLOUT, timeout_ms, start);
    if (result != 0) break;
    const ssize_t n = socket_ ? ::send(fd_.get(), source, length, MSG_DONTWAIT | MSG_NOSIGNAL)
                              : ::write(fd_.get(), source, length);
    if (n < 0) {
      if (errno == EAGAIN || errno == EINTR) continue;
      result = (errno == EPIPE || errno == ECONNRESET || errno == ENOTCONN) ? ENODEV : errno;
      break;
    }
    transferred = strip ? static_cast<std::size_t>(n) + 1 : static_cast<std::size_t>(n);
    break;
  }
  end_op(op);
  return result;
}

// Shared path of the four control requests. The HIDIOC macros encode the length in the request
// number, so request has to be built with the size of this buffer. These calls stand outside the
// pending list, so cancel_io and timeouts do not reach them.
int Device::report_ioctl(unsigned long request, std::uint8_t* buffer, std::size_t size) {
  if (buffer == nullptr || size == 0) return EINVAL;
  if (socket_) return EOPNOTSUPP;
  if (::ioctl(fd_.get(), request, buffer) < 0) return errno;
  return 0;
}

int Device::set_feature(const std::uint8_t* data, std::size_t size) {
  std::vector<std::uint8_t> copy(data, data + (data != nullptr ? size : 0));
  return report_ioctl(HIDIOCSFEATURE(size), copy.data(), copy.size());
}

// buffer[0] must hold the wanted report id on entry; the driver reads it and then fills the
// buffer.
int Device::get_feature(std::uint8_t* buffer, std::size_t size) {
  return report_ioctl(HIDIOCGFEATURE(size), buffer, size);
}

int Device::set_output_report(const std::uint8_t* data, std::size_t size) {
  std::vector<std::uint8_t> copy(data, data + (data != nullptr ? size : 0));
  return report_ioctl(HIDIOCSOUTPUT(size), copy.data(), copy.size());
}

int Device::get_input_report(std::uint8_t* buffer, std::size_t size) {
  return report_ioctl(HIDIOCGINPUT(size), buffer, size);
}

}  // namespace platform::hid
