// The call-control channel of a headset: one state byte framed into the
// interface's input and output reports.
//
// Thread safety: write_state and read_state may run on different threads at
// once; cancel is called from another thread than a blocked read_state.
#ifndef HEADSET_DEVICES_DCI_CALL_CONTROL_H_
#define HEADSET_DEVICES_DCI_CALL_CONTROL_H_

#include <cstdint>
#include <memory>

#include "headset/devices/dci/device_io.h"
#include "platform/clock.h"

namespace ulkora::dci {

class CallControl {
 public:
  enum Input : std::uint8_t { None = 0x00, HookSwitch = 0x01, Flash = 0x02, Redial = 0x04, Mute = 0x08, Drop = 0x10 };

  virtual ~CallControl() = default;
  virtual int write_state(std::uint8_t& state, std::int64_t& timeout) = 0;
  virtual int read_state(std::uint8_t& state, std::int64_t& timeout) = 0;
  virtual int cancel() = 0;
};

class CCallControl : public CallControl {
 public:
  // Ids of 0 are not predefined. Throws dci_exception when no ids can be
  // settled or the reports cannot carry an id and a state byte. read_state
  // measures its time-out on `clock`, which must outlive the object.
  CCallControl(std::unique_ptr<DeviceIO> io, std::uint8_t input_id, std::uint8_t output_id, bool modification_hack,
               const platform::Clock& clock = platform::Clock::real());
  int write_state(std::uint8_t& state, std::int64_t& timeout) override;
  int read_state(std::uint8_t& state, std::int64_t& timeout) override;
  int cancel() override;
  std::uint8_t input_report_id() const { return input_id_; }
  std::uint8_t output_report_id() const { return output_id_; }

 private:
  std::unique_ptr<DeviceIO> io_;
  std::uint8_t input_id_;
  std::uint8_t output_id_;
  std::uint32_t input_length_;
  std::uint32_t output_length_;
  bool hack_;
  const platform::Clock* clock_;
};

}  // namespace ulkora::dci

#endif  // HEADSET_DEVICES_DCI_CALL_CONTROL_H_
