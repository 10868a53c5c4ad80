#include "platform/hid.h"

#include <fcntl.h>
#include <linux/hidraw.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

namespace platform::hid {

namespace fs = std::filesystem;

namespace {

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
  auto [b, p] = std::mismatch(base.begin(), base.end(), path.begin(), path.end());
  return b == base.end();
}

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
      const auto c2 = v.find(':', c1 == std::string::npos ? c1 : c1 + 1);
      if (c1 == std::string::npos || c2 == std::string::npos) break;
      const auto bus = hex_value(v.substr(0, c1));
      const auto vid = hex_value(v.substr(c1 + 1, c2 - c1 - 1));
      const auto pid = hex_value(v.substr(c2 + 1));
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

std::unique_ptr<Device> Device::open(const fs::path& node, const Framing& framing, std::error_code& ec) {
  ec.clear();
  struct stat st {};
  if (::stat(node.c_str(), &st) != 0) {
    ec = std::error_code(errno, std::generic_category());
    return nullptr;
  }
  int fd = -1;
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
    fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
      ec = std::error_code(errno, std::generic_category());
      return nullptr;
    }
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) != 0) {
      ec = std::error_code(errno, std::generic_category());
      ::close(fd);
      return nullptr;
    }
  } else if (S_ISCHR(st.st_mode)) {
    fd = ::open(node.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) {
      ec = std::error_code(errno, std::generic_category());
      return nullptr;
    }
  } else {
    ec = std::make_error_code(std::errc::no_such_device);
    return nullptr;
  }
  const int cancel_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK | EFD_SEMAPHORE);
  if (cancel_fd < 0) {
    ec = std::error_code(errno, std::generic_category());
    ::close(fd);
    return nullptr;
  }
  return std::unique_ptr<Device>(new Device(fd, cancel_fd, socket_node, framing));
}

Device::~Device() {
  ::close(fd_);
  ::close(cancel_fd_);
}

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
    [[maybe_unused]] const ssize_t n = ::read(cancel_fd_, &unit, sizeof(unit));
  }
  pending_.erase(op);
}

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
    [[maybe_unused]] const ssize_t n = ::write(cancel_fd_, &units, sizeof(units));
  }
}

int Device::wait(std::list<Pending>::iterator op, short events, std::uint32_t timeout_ms,
                 std::chrono::steady_clock::time_point start) {
  const bool unlimited = timeout_ms == 0 || timeout_ms == 0xFFFFFFFFu;
  const auto deadline = start + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (op->cancelled) return ECANCELED;
    }
    int wait_ms = -1;
    if (!unlimited) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return ETIMEDOUT;
      wait_ms = static_cast<int>(std::min<long long>(left.count(), 1 << 30));
    }
    std::array<pollfd, 2> fds{pollfd{fd_, events, 0}, pollfd{cancel_fd_, POLLIN, 0}};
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
    if ((fds[0].revents & events) != 0) return 0;
    if ((fds[0].revents & (POLLHUP | POLLERR | POLLNVAL)) != 0) return ENODEV;
    if ((fds[1].revents & POLLIN) != 0) {
      // Units of other transfers that have not taken them back yet.
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
}

int Device::read(std::uint8_t* buffer, std::size_t size, std::size_t& transferred, std::uint32_t timeout_ms) {
  transferred = 0;
  if (buffer == nullptr || size == 0) return EINVAL;
  const auto start = std::chrono::steady_clock::now();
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
      n = ::recv(fd_, target, capacity, MSG_DONTWAIT | MSG_TRUNC);
      if (n == 0) {
        result = ENODEV;  // the peer hung up
        break;
      }
      length = n > 0 ? static_cast<std::size_t>(n) : 0;
    } else {
      // The kernel truncates a report to the reader's buffer; read whole to
      // refuse what does not fit instead of passing on part of it.
      std::array<std::uint8_t, 16384> whole;
      n = ::read(fd_, whole.data(), whole.size());
      length = n > 0 ? static_cast<std::size_t>(n) : 0;
      if (n > 0 && length <= capacity) std::memcpy(target, whole.data(), length);
    }
    if (n < 0) {
      if (errno == EAGAIN || errno == EINTR) continue;
      result = errno;
      break;
    }
    const std::size_t framed = framing_.numbered ? length : length + 1;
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

int Device::write(const std::uint8_t* data, std::size_t size, std::size_t& transferred, std::uint32_t timeout_ms) {
  transferred = 0;
  if (data == nullptr || size == 0) return EINVAL;
  if (framing_.output_length != 0 && size > framing_.output_length) return EMSGSIZE;
  const bool strip = !framing_.numbered && socket_;
  if (!framing_.numbered && data[0] != 0) return EINVAL;
  const std::uint8_t* source = strip ? data + 1 : data;
  const std::size_t length = strip ? size - 1 : size;
  const auto start = std::chrono::steady_clock::now();
  const auto op = begin_op();
  int result = 0;
  for (;;) {
    result = wait(op, POLLOUT, timeout_ms, start);
    if (result != 0) break;
    const ssize_t n = socket_ ? ::send(fd_, source, length, MSG_DONTWAIT | MSG_NOSIGNAL)
                              : ::write(fd_, source, length);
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

int Device::report_ioctl(unsigned long request, std::uint8_t* buffer, std::size_t size) {
  if (buffer == nullptr || size == 0) return EINVAL;
  if (socket_) return EOPNOTSUPP;
  if (::ioctl(fd_, request, buffer) < 0) return errno;
  return 0;
}

int Device::set_feature(const std::uint8_t* data, std::size_t size) {
  std::vector<std::uint8_t> copy(data, data + (data != nullptr ? size : 0));
  return report_ioctl(HIDIOCSFEATURE(size), copy.data(), copy.size());
}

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
