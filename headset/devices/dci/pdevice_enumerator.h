// The enumerator on Linux: interfaces are hidraw nodes (kind 1) and sound
// cards (kind 4) below the HID root; each is placed under the USB device that
// carries it by walking its sysfs folders upwards.
//
// Instances are numbers given to sysfs device folders, the same number for
// the same folder in the whole process, so two interfaces with the same main
// instance belong to one USB device.
#ifndef HEADSET_DEVICES_DCI_PDEVICE_ENUMERATOR_H_
#define HEADSET_DEVICES_DCI_PDEVICE_ENUMERATOR_H_

#include <cstdint>
#include <memory>
#include <string>

#include "headset/devices/dci/device_enumerator.h"
#include "headset/devices/dci/device_id.h"
#include "headset/devices/dci/thread.h"

namespace ulkora::dci {

class PDeviceEnumerator : public CDeviceEnumerator {
 public:
  using CDeviceEnumerator::CDeviceEnumerator;

  void stop_device_tracking() override;
  void enumerate(const std::shared_ptr<DeviceFilter>& filter) override;
  void run_tracking(const std::shared_ptr<DeviceFilter>& filter) override;

  struct main_instance_t {
    std::uint32_t device_instance = 0;
    std::uint32_t main_instance = 0;
    std::wstring device_instance_id;  // the interface's sysfs device folder
  };
  virtual main_instance_t get_main_instance(const std::wstring& path);
  virtual bool is_vendor_device(const std::wstring& path);
  virtual void add_any_device(const std::shared_ptr<DeviceFilter>& filter, const std::wstring& path,
                              std::uint32_t kind);
  virtual void remove_any_device(const std::shared_ptr<DeviceFilter>& filter, const std::wstring& path,
                                 std::uint32_t kind);
  virtual void remove_interface(const pplatform_id_t& platform_id);
  virtual void add_device(const std::shared_ptr<DeviceFilter>& filter, const device_id_t& id,
                          const pplatform_id_t& platform_id);

  void add_hid_device(const std::shared_ptr<DeviceFilter>& filter, const std::wstring& path,
                      const pplatform_id_t& platform_id);
  void add_audio_device(const std::shared_ptr<DeviceFilter>& filter, const pplatform_id_t& platform_id);

  // Kind 4 interface paths: <root>/dev/snd/controlC<N> for sound card N.
  static std::wstring sound_card_path(const std::string& card);

 private:
  job_queue_t queue_;
};

}  // namespace ulkora::dci

#endif  // HEADSET_DEVICES_DCI_PDEVICE_ENUMERATOR_H_
