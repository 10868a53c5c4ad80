/*
 * Finds HID nodes and sound cards, traces each to the USB device it belongs to and groups the
 * interfaces into device objects. The first enumeration and later arrival jobs both enter through
 * add_any_device, which resolves instance numbers, has the identity read by kind and ends in
 * add_device, where the interface joins a known device or starts a new one. Removal goes by path
 * alone. devices_ is walked under device_mutex(), while the instance table has a lock of its own
 * and serves the whole process. run_tracking ties these steps to a tracker and the job queue.
 */
#include "headset/devices/dci/pdevice_enumerator.h"

#include <cstdio>
#include <map>
#include <system_error>

#include "headset/devices/dci/abl_device.h"
#include "headset/devices/dci/device_tracker.h"
#include "headset/devices/dci/logger.h"
#include "headset/devices/dci/product_lists.h"
#include "platform/hid.h"
#include "platform/hid_descriptor.h"
#include "platform/text.h"

namespace ulkora::dci {

namespace fs = std::filesystem;

namespace {

// The walk to the USB device never climbs further than this; sysfs trees of
// real devices are far shallower.
constexpr int kMaxWalk = 32;
// What the platform's string buffers hold (254 bytes of UTF-16).
constexpr std::size_t kMaxStringChars = 127;

// Instance numbers of sysfs device folders, shared by every enumerator of the
// process and never reused, so a number names one folder for good.
class InstanceTable {
 public:
  std::uint32_t number(const fs::path& dir) {
    std::lock_guard<std::mutex> lock(mutex_);
    // The same folder string gets its earlier number back; a new one takes next_. Counting starts
    // at 1, so 0 is never handed out and add_any_device can read it as "not resolved".
    auto [it, added] = numbers_.try_emplace(dir.string(), next_);
    if (added) {
      folders_[next_] = dir;
      ++next_;
    }
    return it->second;
  }
  // Returns a copy of the path, so the caller can use it after the lock is gone.
  std::optional<fs::path> folder(std::uint32_t number) {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto it = folders_.find(number);
    if (it == folders_.end()) return std::nullopt;
    return it->second;
  }

 private:
  std::mutex mutex_;
  std::map<std::string, std::uint32_t> numbers_;
  std::map<std::uint32_t, fs::path> folders_;
  std::uint32_t next_ = 1;
};

InstanceTable& instances() {
  static InstanceTable table;
  return table;
}

// Text that cannot be converted becomes an empty string, which callers cannot tell from a missing
// one.
std::wstring wide(const std::string& utf8) {
  auto w = platform::text::utf8_to_wide(utf8);
  return w ? *w : std::wstring();
}

std::wstring device_string(const std::string& utf8) {
  std::wstring w = wide(utf8);
  // The cut is made after conversion, so it counts wchar_t units and cannot split a UTF-8
  // sequence: a 130-unit product name keeps its first 127.
  if (w.size() > kMaxStringChars) w.resize(kMaxStringChars);
  return w;
}

struct interface_name_t {
  std::string cls;   // "hidraw" or "sound"
  std::string name;  // "hidraw3" or "card1"
};

// Which class entry an interface path names; nothing for a path outside the
// node folders of the root.
std::optional<interface_name_t> interface_name(const std::wstring& path) {
  // Under the root, dev/hidraw3 gives {"hidraw", "hidraw3"} and dev/snd/controlC1 gives {"sound",
  // "card1"}, the 8 characters of "controlC" being replaced by "card". The parent folder must
  // match exactly, so another sound node or a deeper path gives nothing.
  const auto utf8 = platform::text::wide_to_utf8(path);
  if (!utf8) return std::nullopt;
  const fs::path p(*utf8);
  const std::string file = p.filename().string();
  const fs::path dev = platform::hid::root() / "dev";
  if (p.parent_path() == dev && file.rfind("hidraw", 0) == 0) return interface_name_t{"hidraw", file};
  if (p.parent_path() == dev / "snd" && file.rfind("controlC", 0) == 0)
    return interface_name_t{"sound", "card" + file.substr(8)};
  return std::nullopt;
}

void log_usages(const device_id_t& id) {
  for (const auto& u : id.usages) logger().info(L"Enum: - adding UP/U %04hx:%04hx\n", u.first, u.second);
}

}  // namespace

std::shared_ptr<DeviceEnumerator> create_device_enumerator(bool nested_enumeration) {
  return std::make_shared<PDeviceEnumerator>(nested_enumeration);
}

// The reverse of interface_name's sound branch: "card1" and plain "1" both become
// dev/snd/controlC1 under the root, so an enumerated path can later be resolved to its class entry
// again.
std::wstring PDeviceEnumerator::sound_card_path(const std::string& card) {
  const std::string number = card.rfind("card", 0) == 0 ? card.substr(4) : card;
  return wide((platform::hid::root() / "dev/snd" / ("controlC" + number)).string());
}

void PDeviceEnumerator::stop_device_tracking() {
  // run_tracking sits in queue_.run until the queue is closed, so this has to come before the base
  // class carries on with the stop.
  queue_.close();
  CDeviceEnumerator::stop_device_tracking();
}

void PDeviceEnumerator::enumerate(const std::shared_ptr<DeviceFilter>& filter) {
  for (const auto& row : interface_classes()) {
    std::error_code ec;
    const std::vector<std::string> names =
        row.kind == 1 ? platform::hid::list_nodes(ec) : platform::hid::list_sound_cards(ec);
    // One class that cannot be listed ends the whole pass, while devices added from an earlier row
    // stay. An empty list is no error. run_tracking stops its tracker before passing the exception
    // on.
    if (ec) {
      logger().error(L"Enum: could not get device interface list size [%d], size: %ld\n", ec.value(), 0L);
      throw std::system_error(ec.value(), std::generic_category(), "Could not get device interface list");
    }
    for (const auto& name : names) {
      const std::wstring path =
          row.kind == 1 ? wide((platform::hid::root() / "dev" / name).string()) : sound_card_path(name);
      add_any_device(filter, path, row.kind);
    }
  }
}

bool PDeviceEnumerator::is_vendor_device(const std::wstring& path) {
  const auto n = interface_name(path);
  if (!n) return false;
  std::error_code ec;
  const auto entry = platform::hid::class_entry(n->cls, n->name, ec);
  if (!entry) return false;
  // Sysfs names a HID device folder bus:vendor:product.number in upper-case hex, with bus 0003 for
  // USB, so vendor 0x1234 is looked for as "0003:1234:". That is 10 characters and the terminator,
  // which fits the buffer. In get_main_instance and add_hid_device the answer only decides what is
  // logged, not whether a device is kept.
  char needle[16];
  std::snprintf(needle, sizeof needle, "0003:%04X:", maker_vendor_id());
  return entry->string().find(needle) != std::string::npos;
}

// Climbs from the interface's device folder through its parents to the first USB device. `out` is
// filled only there, so every other way out returns it as constructed, which add_any_device then
// rejects by its zero instances.
PDeviceEnumerator::main_instance_t PDeviceEnumerator::get_main_instance(const std::wstring& path) {
  main_instance_t out;
  const bool vendor = is_vendor_device(path);
  std::error_code ec;
  const auto n = interface_name(path);
  std::optional<fs::path> dir;
  if (n) dir = platform::hid::class_device(n->cls, n->name, ec);
  else ec = std::make_error_code(std::errc::invalid_argument);
  if (!dir) {
    if (vendor)
      logger().error(L"Enum: failed to get interface property, error: %d, path: '%s'\n", ec.value(), path.c_str());
    return out;
  }
  const std::wstring instance_id = wide(dir->string());
  // Numbered before the walk. In a fresh table a HID interface's folder gets 1 and its USB device
  // 2; a second interface of the same device gets 3 but finds main instance 2 again, which is how
  // the two can be recognised as belonging together.
  const std::uint32_t device_instance = instances().number(*dir);
  if (vendor) logger().info(L"Enum: device instance is '%d', devinst id: '%s'\n", device_instance, instance_id.c_str());
  fs::path node = *dir;
  for (int step = 0; step < kMaxWalk; ++step) {
    const auto kind = platform::hid::node_kind(node, ec);
    if (!kind) {
      if (vendor) logger().error(L"Enum: failed to get devnode property, err=%d, path: '%s'\n", ec.value(), path.c_str());
      return out;
    }
    if (*kind == platform::hid::NodeKind::kUsbDevice) {
      out.device_instance = device_instance;
      out.main_instance = instances().number(node);
      out.device_instance_id = instance_id;
      return out;
    }
    // An ancestor of a foreign kind ends the walk quietly, since such an interface does not hang
    // on a USB device. Running out of parents or of the kMaxWalk steps is logged as an error after
    // the loop instead.
    if (*kind == platform::hid::NodeKind::kOther) {
      logger().debug(L"Enum: parent device is not of class HIDClass, USB, or MEDIA, will therefore be ignored\n");
      return out;
    }
    const auto up = platform::hid::parent_node(node);
    if (!up) break;
    node = *up;
  }
  logger().error(L"Enum: failed to get device parent [%d], err=%d\n", device_instance, 13);
  return out;
}

void PDeviceEnumerator::add_any_device(const std::shared_ptr<DeviceFilter>& filter, const std::wstring& path,
                                       std::uint32_t kind) {
  logger().debug(L"Enum: searching for USB main instance of device '%s'\n", path.c_str());
  const main_instance_t m = get_main_instance(path);
  // Both numbers are needed: the first names the interface, the second the USB device whose folder
  // add_audio_device looks up again.
  if (m.device_instance == 0 || m.main_instance == 0) {
    logger().debug(L"PDeviceEnumerator::add_any_device: invalid device instance (=%d) or main instance (=%d), ignore "
                   L"device\n",
                   m.device_instance, m.main_instance);
    return;
  }
  pplatform_id_t pid;
  pid.path = path;
  pid.device_instance = m.device_instance;
  pid.main_instance = m.main_instance;
  pid.device_instance_id = m.device_instance_id;
  logger().debug(L"Enum: checking device '%s' (main instance: %d, device instance: %d)\n", path.c_str(),
                 m.main_instance, m.device_instance);
  if (kind == 1) {
    add_hid_device(filter, path, pid);
  } else if (kind == 4) {
    add_audio_device(filter, pid);
  } else {
    logger().error(L"PDeviceEnumerator::add_any_device: unexpected kind [%d]\n", kind);
  }
}

void PDeviceEnumerator::add_hid_device(const std::shared_ptr<DeviceFilter>& filter, const std::wstring& path,
                                       const pplatform_id_t& platform_id) {
  const bool vendor = is_vendor_device(path);
  const auto n = interface_name(path);
  const auto node = platform::text::wide_to_utf8(path);
  // A sound path is turned away here, as everything below reads hidraw attributes. `n` is tested
  // first because the class comparison dereferences it.
  if (!n || n->cls != "hidraw" || !node) return;
  std::error_code ec;
  // Opened as the other platform opens it, so a node nobody may use is skipped.
  const auto handle = platform::hid::Device::open(*node, {}, ec);
  if (!handle) {
    if (vendor) logger().error(L"Enum: could not open device path '%s' [%d]\n", path.c_str(), ec.value());
    return;
  }
  // Attributes and descriptor are read by node name, not through the handle; the handle only
  // proves that the node can be opened, and stays open until the method returns.
  const auto info = platform::hid::node_info(n->name, ec);
  if (!info) {
    logger().error(L"Enum: HidD_GetAttributes failed [%d] for %s\n", ec.value(), path.c_str());
    return;
  }
  device_id_t id;
  id.vendor_id = info->vendor_id;
  id.product_id = info->product_id;
  id.version = info->version;
  id.serial = device_string(info->serial);
  id.product = device_string(info->product);
  id.manufacturer = device_string(info->manufacturer);
  // Missing strings are reported but do not stop the device from being added.
  if (vendor) {
    if (id.serial.empty())
      logger().error(L"Enum: could not retrieve device serial number or it is empty for file '%s'\n", path.c_str());
    if (id.product.empty())
      logger().error(L"Enum: could not retrieve device product or it is empty for file '%s'\n", path.c_str());
    if (id.manufacturer.empty())
      logger().error(L"Enum: could not retrieve device vendor or it is empty for file '%s'\n", path.c_str());
  }
  std::vector<std::uint8_t> descriptor;
  if (!platform::hid::read_report_descriptor(n->name, descriptor, ec)) {
    logger().error(L"Enum: HidD_GetPreparsedData failed [%d]\n", ec.value());
    return;
  }
  std::string why;
  const auto caps = platform::hid::parse_report_descriptor(descriptor.data(), descriptor.size(), why);
  // A descriptor that parses but has no top-level collection is refused too, because the id would
  // carry no usages. `why` is used only when parsing itself failed.
  if (!caps || caps->top_level_usages.empty()) {
    logger().error(L"Enum: HidP_GetCaps failed [%d]\n", EINVAL);
    logger().error(L"Enum: report descriptor of '%s' refused: %S\n", path.c_str(),
                   caps ? "no top-level collection" : why.c_str());
    return;
  }
  // Each top-level collection gives one pair, so a node with collections 000b:0005 and 000c:0001
  // gets two usages.
  for (const auto& u : caps->top_level_usages) id.usages.emplace_back(u.page, u.id);
  add_device(filter, id, platform_id);
}

void PDeviceEnumerator::add_audio_device(const std::shared_ptr<DeviceFilter>& filter,
                                         const pplatform_id_t& platform_id) {
  // A sound card node has no HID attributes, so the identity is read from the USB device folder,
  // found again by the number get_main_instance gave it.
  const auto folder = instances().folder(platform_id.main_instance);
  std::error_code ec;
  const auto usb = folder ? platform::hid::usb_device_info(*folder, ec) : std::nullopt;
  if (!usb) {
    logger().error(L"PDeviceEnumerator::add_ks_audio_device: could not get node connection information for hub '%s', "
                   L"device %d\n",
                   platform_id.path.c_str(), platform_id.main_instance);
    return;
  }
  device_id_t id;
  id.vendor_id = usb->vendor_id;
  id.product_id = usb->product_id;
  id.version = usb->version;
  // With no report descriptor to take usages from, every audio interface carries this one fixed
  // pair.
  id.usages.emplace_back(0xFFAD, 0xFFAD);
  id.manufacturer = device_string(usb->manufacturer);
  id.product = device_string(usb->product);
  id.serial = device_string(usb->serial);
  logger().info(L"PDeviceEnumerator::add_ks_audio_device: KS Audio interface added: device address=%d, "
                L"0x%04x:%04x:%04x\n",
                platform_id.main_instance, id.vendor_id, id.product_id, id.version);
  add_device(filter, id, platform_id);
}

void PDeviceEnumerator::add_device(const std::shared_ptr<DeviceFilter>& filter, const device_id_t& id,
                                   const pplatform_id_t& platform_id) {
  {
    std::lock_guard<std::mutex> lock(device_mutex());
    for (const auto& d : devices_) {
      // Tested before the ordinary match, so a device coming back from a requested reboot resumes
      // its existing object. This branch does not ask the filter, and the interface is attached
      // before device_returned is called.
      if (d->is_reboot_requested() && d->check_for_returned_device(id)) {
        logger().info(L"enumeration: device returned back: %s\n", platform_id.to_string().c_str());
        d->add_subdevice(platform_id, id);
        d->device_returned(id);
        return;
      }
      // Another interface of a known device, or one reported twice, is added to that device
      // instead of creating a second object. A refusal by the filter ends the search and creates
      // nothing either.
      if (d->has_subdevice(id, platform_id)) {
        if (!filter->accept(id)) return;
        logger().info(L"Enum: device %04x:%04x:%04x '%s' already detected, just add UP/Us\n", id.vendor_id,
                      id.product_id, id.version, id.product.c_str());
        log_usages(id);
        d->add_subdevice(platform_id, id);
        return;
      }
    }
  }
  if (!filter->accept(id)) return;
  logger().info(L"Enum: adding new device %04x:%04x:%04x '%s' ('%s')\n", id.vendor_id, id.product_id, id.version,
                id.product.c_str(), id.serial.c_str());
  log_usages(id);
  logger().info(L"Enum: platform path is: %s\n", platform_id.to_string().c_str());
  // Checked only for new devices and after the filter, so an id of another vendor can be logged as
  // being added and still be dropped here.
  if (id.vendor_id != maker_vendor_id()) {
    logger().error(L"device vendor is not supported by DCI, device will be ignored\n");
    return;
  }
  std::shared_ptr<CDevice> device;
  // Devices get a weak reference because the enumerator holds them through shared pointers; a
  // strong one back would keep both alive. weak_from_this yields a usable reference only if a
  // shared_ptr owns the enumerator, as create_device_enumerator arranges.
  std::weak_ptr<CDeviceEnumerator> self = weak_from_this();
  if (in_list(busylight_products(), id.product_id)) {
    device = std::make_shared<AblDevice>(self, platform_id, id);
  } else {
    logger().info(L"DCI generic handler is used for CallControl\n");
    device = std::make_shared<PUnknownUsbDevice>(self, platform_id, id);
  }
  insert_device(device);
}

void PDeviceEnumerator::remove_any_device(const std::shared_ptr<DeviceFilter>&, const std::wstring& path,
                                          std::uint32_t) {
  pplatform_id_t pid;
  // Only the path is filled in: the sysfs entry may already be gone when the removal is handled,
  // so the instances are not looked up. The filter and kind play no part.
  pid.path = path;
  logger().info(L"PDeviceEnumerator::remove_any_device: removing (sub)device '%s'\n", path.c_str());
  remove_interface(pid);
}

void PDeviceEnumerator::remove_interface(const pplatform_id_t& platform_id) {
  std::shared_ptr<CDevice> emptied;
  {
    std::lock_guard<std::mutex> lock(device_mutex());
    for (const auto& d : devices_) {
      logger().info(L"enum: removing subdevice %s\n", platform_id.to_string().c_str());
      bool now_empty = false;
      if (d->remove_subdevice(platform_id, now_empty)) {
        // A device with hidraw3 and controlC1 stays when the first is removed and is noted here
        // when the second goes. remove_device is called after the loop and with the mutex
        // released, while `emptied` keeps the object alive.
        if (now_empty) emptied = d;
        break;
      }
    }
  }
  if (emptied) remove_device(emptied);
}

void PDeviceEnumerator::run_tracking(const std::shared_ptr<DeviceFilter>& filter) {
  // The device-event subscription when an event source opens, else the
  // notification window on node-folder watches.
  std::unique_ptr<BaseDeviceTracker> tracker;
  if (cm_notifications_available()) {
    tracker = std::make_unique<DeviceTracker>(&queue_, cm_register_notification, cm_unregister_notification);
  } else {
    tracker = std::make_unique<Windows7DeviceTracker>(&queue_, register_device_notification,
                                                      unregister_device_notification);
  }
  // Started before the enumeration so that a device plugged in meanwhile is not lost: its job
  // waits in the queue. If the enumeration found it as well, add_device meets it twice and merges
  // it through has_subdevice.
  tracker->start(interface_classes());
  try {
    enumerate(filter);
  } catch (...) {
    // DeviceTracker's destructor does not unregister, so without this stop its notifications would
    // outlive the tracker.
    tracker->stop();
    throw;
  }
  logger().info(L"Enum: starting PnP job handler\n");
  // Holds this thread until the queue is closed, which is why the handler may capture `filter` by
  // reference. Jobs of another type are skipped.
  queue_.run([this, &filter](const job_t& job) {
    const auto* e = dynamic_cast<const enum_job_t*>(&job);
    if (e == nullptr) return;
    if (e->arrival) add_any_device(filter, e->path, e->kind);
    else remove_any_device(filter, e->path, e->kind);
  });
  // Stopping comes before clearing, so that no late notification can leave a job behind in the
  // emptied queue.
  tracker->stop();
  queue_.clear();
  logger().info(L"Enum: PnP tracking thread terminated\n");
}

}  // namespace ulkora::dci
