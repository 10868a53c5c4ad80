// Which devices the enumerator's caller wants: an abstract decision on an
// interface's identity, and the library's rule list.
#ifndef HEADSET_DEVICES_DCI_DEVICE_FILTER_H_
#define HEADSET_DEVICES_DCI_DEVICE_FILTER_H_

#include <vector>

#include "headset/devices/dci/device_id.h"

namespace ulkora::dci {

class DeviceFilter {
 public:
  // Changes nothing; callable from any thread.
  virtual bool accept(const device_id_t& id) const = 0;
  virtual ~DeviceFilter() = default;
};

// Rules are identity records: ids and version 0 mean any; no usage pairs means
// any, and 0 in either half of a pair means any; an empty product or serial
// is not used; the manufacturer is never consulted. No rules accept all.
class DefaultDeviceFilter : public DeviceFilter {
 public:
  explicit DefaultDeviceFilter(std::vector<device_id_t> rules) : rules_(std::move(rules)) {}
  bool accept(const device_id_t& id) const override;

 private:
  const std::vector<device_id_t> rules_;
};

}  // namespace ulkora::dci

#endif  // HEADSET_DEVICES_DCI_DEVICE_FILTER_H_
