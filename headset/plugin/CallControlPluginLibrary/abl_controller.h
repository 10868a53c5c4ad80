// Drives every connected busylight as one group, under one machine-wide lock
// ("SDK_ABL_DEVICE_LOCK") shared with the other processes that drive
// busylights. While another process holds the lock, the state waits as the
// shadow output and is written when the lock arrives.
//
// Thread rules: every operation and the lock's callback run on the task
// executor's worker. The writes run on a thread of their own while the
// caller waits for it, so the list and the state are never used by two
// threads at once. Create through Create(): the lock reaches the controller
// through a weak reference, so a callback after it is gone does nothing.
#ifndef HEADSET_PLUGIN_CALLCONTROLPLUGINLIBRARY_ABL_CONTROLLER_H_
#define HEADSET_PLUGIN_CALLCONTROLPLUGINLIBRARY_ABL_CONTROLLER_H_

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "headset/devices/dci/abl_device.h"
#include "headset/devices/dci/device.h"
#include "headset/plugin/CallControlPluginLibrary/global_ipc_lock.h"
#include "headset/plugin/CallControlPluginLibrary/iabl_controller.h"
#include "headset/plugin/CallControlPluginLibrary/idevice_event_listener.h"
#include "headset/devices/dci/ilogger.h"

namespace ccpluginlibrary {

class CABLController : public IABLController,
                       public IDeviceEventListener,
                       public std::enable_shared_from_this<CABLController> {
 public:
  static constexpr const char* kLockIdentity = "SDK_ABL_DEVICE_LOCK";
  using LockFactory =
      std::function<std::shared_ptr<IGlobalIPCLock>(const std::string& identity, std::function<void()> acquired)>;

  // `make_lock` empty: a CGlobalIPCLock with its own defaults. Throws what
  // the lock throws.
  static std::shared_ptr<CABLController> Create(zoduzozud::ILogger* logger, LockFactory make_lock = {});
  ~CABLController() override;
  CABLController(const CABLController&) = delete;
  CABLController& operator=(const CABLController&) = delete;

  void ResetABLController() override;
  bool WriteABLState(const std::string& colour, bool flash, bool ring) override;
  void OnDeviceAdded(const std::shared_ptr<ulkora::dci::Device>& device) override;
  void OnDeviceRemoved(const std::shared_ptr<ulkora::dci::Device>& device) override;

 private:
  explicit CABLController(zoduzozud::ILogger* logger);
  void Log(int level, const std::string& text);
  bool SetDeviceState();
  void ABLLockAcquired();

  std::vector<std::shared_ptr<ulkora::dci::Device>> busylights_;
  zoduzozud::ILogger* logger_;
  std::shared_ptr<IGlobalIPCLock> lock_;
  // Off until the first state is computed: no light, no volume, ring stopped.
  ulkora::dci::BusylightState current_state_{0, 0, 0, 0, 1, 0, 0, 1};
  std::optional<ulkora::dci::BusylightState> shadow_output_;
};

}  // namespace ccpluginlibrary

#endif  // HEADSET_PLUGIN_CALLCONTROLPLUGINLIBRARY_ABL_CONTROLLER_H_
