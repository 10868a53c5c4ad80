/*
 * Opens the I/O interfaces of two device classes and turns a busylight state into device commands.
 * CBusylight asks its AblDevice for the protocol, which is created on first use and cached under
 * details_mutex_ until the interfaces are invalidated.
 */
#include "headset/devices/dci/abl_device.h"

#include <algorithm>
#include <array>

#include "headset/devices/dci/dci_exception.h"

namespace ulkora::dci {

AblDevice::~AblDevice() {
  std::lock_guard<std::mutex> lock(details_mutex_);
  protocol_.reset();
}

std::unique_ptr<DeviceIO> AblDevice::create_io_interface() {
  auto io = create_io_interface_by_criteria([](const subdevice_t& s) {
    return std::find(s.device_id.usages.begin(), s.device_id.usages.end(), usage_t{0xFF00, 0x0001}) !=
           s.device_id.usages.end();
  });
  if (!io) throw dci_exception(1006, L"Could not find I/O interface");
  return io;
}

std::shared_ptr<Busylight> AblDevice::create_busylight() {
  // The busylight shares ownership of the device, so the device must itself be held by a
  // shared_ptr.
  return std::make_shared<CBusylight>(std::static_pointer_cast<AblDevice>(shared_from_this()));
}

void AblDevice::invalidate_io_interfaces() {
  CDevice::invalidate_io_interfaces();
  std::lock_guard<std::mutex> lock(details_mutex_);
  // Drops only the cached reference; a caller that still holds the protocol keeps it alive.
  protocol_.reset();
}

std::shared_ptr<abl::Protocol> AblDevice::protocol() {
  std::lock_guard<std::mutex> lock(details_mutex_);
  // If opening the interface throws, the cache stays empty and the next call tries again.
  if (!protocol_) protocol_ = std::make_shared<abl::Protocol>(create_io_interface());
  return protocol_;
}

std::unique_ptr<DeviceIO> PUnknownUsbDevice::create_io_interface() {
  return create_io_interface_by_criteria([](const subdevice_t&) { return true; });
}

namespace {
constexpr std::array<std::uint8_t, 4> kRingtones{0, 1, 2, 3};
constexpr std::array<std::uint8_t, 5> kVolumes{0, 1, 3, 5, 6};
}  // namespace

int CBusylight::set_state(const BusylightState& s) {
  // Checked before the device is touched, and it keeps both table lookups below in range.
  if (s.light_mode > 4 || s.second_ringtone_flag > 1 || s.first_ringtone_flag > 1 || s.volume_id >= kVolumes.size() ||
      s.ringtone_id >= kRingtones.size())
    return 1000;
  using abl::LedLights;
  const abl::rgb_t colour{s.red, s.green, s.blue};
  auto led = [&]() -> LedLights::Request {
    switch (s.light_mode) {
      case 0: return {colour, colour, LedLights::kOff};
      case 1: return {colour, colour, LedLights::kSteady};
      case 2: return {colour, colour, LedLights::kBreathing, std::int64_t{100000}};
      case 3: return {colour, colour, LedLights::kFlash, 100000u, 100, 200};
      default: return {colour, colour, LedLights::kFlash, 100000u, 600, 600};
    }
  }();
  // Light, volume and ringtone go out in turn; the first nonzero code ends the sequence, and
  // earlier steps stay applied.
  int rc = device_->protocol()->set_led_lights(led);
  if (rc != 0) return rc;
  // The id is an index, not a level: volume_id 3 sends 5.
  rc = device_->protocol()->set_volume(abl::SetVolume::Request(kVolumes[s.volume_id]));
  if (rc != 0) return rc;
  const std::uint8_t tone = kRingtones[s.ringtone_id];
  // The second flag wins whatever the first one says; the first matters only when the second is 0.
  if (s.second_ringtone_flag == 1) return device_->protocol()->play_ringtone({tone, 0});
  if (s.first_ringtone_flag == 0) return device_->protocol()->play_ringtone({tone, 1});
  return device_->protocol()->play_ringtone({tone, 3, 1});
}

}  // namespace ulkora::dci
