// The call-control library's entry object. The first live interface of the
// process probes the registry and so picks the mode that every interface of
// the process takes until the last one is gone:
// - standalone: the library tracks devices and drives headsets and
//   busylights itself (headset controller, busylight controller, handlers);
// - vendor application: the maker's application owns the devices and the
//   library talks to it over its secure link (a link that cannot start,
//   for want of its settings, leaves the interface without a handler);
// - inactive: the installed application is too old; the listener hears
//   login status 4 and every softphone event is dropped.
//
// Thread rules: construction and destruction run on the user's thread, never
// on the task executor's worker (the destructor waits for a task there).
// Construction, destruction and the standalone reset task are serialised by
// one process-wide mutex.
#ifndef HEADSET_PLUGIN_CALLCONTROLPLUGINLIBRARY_CALL_CONTROL_INTERFACE_H_
#define HEADSET_PLUGIN_CALLCONTROLPLUGINLIBRARY_CALL_CONTROL_INTERFACE_H_

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <string>

#include "headset/plugin/CallControlPluginLibrary/icall_control_interface.h"

namespace ccpluginlibrary {
class CABLController;
class CHeadsetController;
class CHeadsetEventHandler;
class CSoftphoneEventHandler;
class ITaskExecutor;
}  // namespace ccpluginlibrary

namespace ostrel_sdk::internal::secure_ipc_client {
class CSecureIPCClient;
}

namespace zoduzozud {

class CSDKEventHandler;
class CSecureIPCLogger;
class CSecureIPCTaskExecutor;

class CCallControlInterface : public ICallControlInterface {
 public:
  // REQUIRES: `logger` and `listener` outlive the object. Throws what the
  // task executor throws when its worker cannot start.
  CCallControlInterface(ILogger* logger, ICallControlListener* listener, bool verboseDeviceLogging);
  ~CCallControlInterface() override;
  CCallControlInterface(const CCallControlInterface&) = delete;
  CCallControlInterface& operator=(const CCallControlInterface&) = delete;

  std::shared_ptr<ISoftphoneEventHandler> GetSoftphoneEventHandler() override;
  std::string GetVersion() override;

  // The number of live interfaces of the process.
  static std::int32_t InstanceCount();

 private:
  void Log(int level, const std::string& text);
  void SetUpStandalone(ICallControlListener* listener, bool verboseDeviceLogging);
  void ResetInstance();
  void SetUpVendorApp(ICallControlListener* listener);
  void ResetSecureIPCClientInstance();

  ILogger* logger_;
  std::shared_ptr<ISoftphoneEventHandler> softphoneEventHandler_;
  std::shared_ptr<ccpluginlibrary::ITaskExecutor> taskExecutor_;
  std::shared_ptr<ccpluginlibrary::CHeadsetEventHandler> headsetEventHandler_;
  std::shared_ptr<ccpluginlibrary::CSoftphoneEventHandler> standaloneHandler_;
  std::shared_ptr<ccpluginlibrary::CABLController> busylightController_;
  std::shared_ptr<ccpluginlibrary::CHeadsetController> headsetController_;
  std::condition_variable resetDone_;
  bool resetFinished_ = false;  // guarded by the process-wide mutex
  std::shared_ptr<ostrel_sdk::internal::secure_ipc_client::CSecureIPCClient> secureIPCClient_;
  std::shared_ptr<CSDKEventHandler> sdkEventHandler_;
  std::shared_ptr<CSecureIPCLogger> secureIPCLogger_;
  std::shared_ptr<CSecureIPCTaskExecutor> secureIPCTaskExecutor_;
};

}  // namespace zoduzozud

#endif  // HEADSET_PLUGIN_CALLCONTROLPLUGINLIBRARY_CALL_CONTROL_INTERFACE_H_
