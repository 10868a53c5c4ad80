// The part of the enumerator that a device object relies on: its device-list
// mutex, which a device takes while it scans or edits its interfaces. The
// enumerator itself builds on this class.
#ifndef HEADSET_DEVICES_DCI_DEVICE_ENUMERATOR_H_
#define HEADSET_DEVICES_DCI_DEVICE_ENUMERATOR_H_

#include <mutex>

namespace ulkora::dci {

class CDeviceEnumerator {
 public:
  virtual ~CDeviceEnumerator() = default;
  // Held while the device list or a device's interfaces change. Never taken
  // by a device while the enumerator holds it for the same thread.
  std::mutex& device_mutex() { return device_mutex_; }

 private:
  std::mutex device_mutex_;
};

}  // namespace ulkora::dci

#endif  // HEADSET_DEVICES_DCI_DEVICE_ENUMERATOR_H_
