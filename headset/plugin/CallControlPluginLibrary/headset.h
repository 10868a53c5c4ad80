// One connected headset with a call-control interface. Only the process that
// holds the device's machine-wide lock writes to it; otherwise the requested
// state waits as the shadow output and is written when the lock arrives.
// Writing the idle state (0x80) while holding the lock gives the lock up.
//
// Thread rules: every operation, OnInputEvent and the lock's callback run on
// the task executor's worker, so the members take no lock; only the
// lock-acquired time is atomic. Create through Create(): the worker and the
// lock reach the headset through weak references, so a task that runs after
// the headset is gone does nothing.
#ifndef HEADSET_PLUGIN_CALLCONTROLPLUGINLIBRARY_HEADSET_H_
#define HEADSET_PLUGIN_CALLCONTROLPLUGINLIBRARY_HEADSET_H_

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "headset/devices/dci/call_control.h"
#include "headset/devices/dci/device.h"
#include "headset/plugin/CallControlPluginLibrary/global_ipc_lock.h"
#include "headset/plugin/CallControlPluginLibrary/headset_info.h"
#include "headset/devices/dci/ilogger.h"
#include "headset/plugin/CallControlPluginLibrary/input_event_worker.h"
#include "platform/clock.h"

namespace ccpluginlibrary {

using HeadsetEventCallback = std::function<void(const std::string& instance_id, HeadsetEvent event, bool pressed)>;

class IHeadset {
 public:
  virtual ~IHeadset() = default;
  virtual void SetHeadsetEventCallback(const HeadsetEventCallback& callback) = 0;
  // Applies the state last set (idle when none) and resets it to idle; true
  // when the state reached the device.
  virtual bool WriteOutputState() = 0;
  virtual void SetOutputState(std::uint8_t state) = 0;
  virtual const zoduzozud::HeadsetInfo& GetDeviceInfo() = 0;
  virtual void SetAsInactiveDevice() = 0;
};

// What tests replace: the lock, the clock of the on-hook discard interval, and
// the input worker's pacing.
struct HeadsetSeams {
  std::function<std::shared_ptr<IGlobalIPCLock>(const std::string& identity, std::function<void()> acquired)>
      make_lock;  // empty: a CGlobalIPCLock with its own defaults
  // The clock of the discard interval and of the headset's own lock; it
  // outlives the headset.
  const platform::Clock* clock = &platform::Clock::real();
  std::int64_t discard_ms = 50;
  InputWorkerTiming worker_timing;
};

class CHeadset : public IHeadset, public IInputEventListener, public std::enable_shared_from_this<CHeadset> {
 public:
  static constexpr std::uint8_t kIdle = 0x80;
  static constexpr std::uint8_t kMuteOnly = 0x94;

  // Throws what the lock or the worker (std::system_error) throws; a lock
  // whose named objects cannot be used is still made (it runs unguarded).
  static std::shared_ptr<CHeadset> Create(std::shared_ptr<ulkora::dci::Device> device,
                                          std::shared_ptr<ulkora::dci::CallControl> call_control,
                                          zoduzozud::ILogger* logger, HeadsetSeams seams = {});
  ~CHeadset() override;
  CHeadset(const CHeadset&) = delete;
  CHeadset& operator=(const CHeadset&) = delete;

  void SetHeadsetEventCallback(const HeadsetEventCallback& callback) override;
  bool WriteOutputState() override;
  void SetOutputState(std::uint8_t state) override;
  const zoduzozud::HeadsetInfo& GetDeviceInfo() override { return device_info_; }
  void SetAsInactiveDevice() override;
  void OnInputEvent(const std::string& instance_id, ulkora::dci::CallControl::Input input, bool pressed) override;

 private:
  CHeadset(std::shared_ptr<ulkora::dci::Device> device, std::shared_ptr<ulkora::dci::CallControl> call_control,
           zoduzozud::ILogger* logger, HeadsetSeams seams);
  void Start();
  void Log(int level, const std::string& text);
  std::int64_t NowMs() const;
  bool WriteToDevice(std::uint8_t state);
  void GlobalLockAcquired();

  zoduzozud::ILogger* logger_;
  std::shared_ptr<ulkora::dci::Device> device_;
  std::shared_ptr<ulkora::dci::CallControl> call_control_;
  std::uint8_t output_state_ = kIdle;
  HeadsetEventCallback callback_;
  std::unique_ptr<IInputEventWorker> input_worker_;
  zoduzozud::HeadsetInfo device_info_;
  std::shared_ptr<IGlobalIPCLock> global_lock_;
  std::optional<std::uint8_t> shadow_output_;
  std::optional<std::uint8_t> shadow_mute_output_;
  std::atomic<std::int64_t> lock_acquired_time_{-1};
  HeadsetSeams seams_;
};

}  // namespace ccpluginlibrary

#endif  // HEADSET_PLUGIN_CALLCONTROLPLUGINLIBRARY_HEADSET_H_
