// The ISoftphoneEventHandler that the library hands to its user: every call
// becomes a task on the process-wide task executor that makes the same call
// on the inner handler, and returns at once.
//
// Each task holds its own shared reference to the inner handler, so a handler
// that its owner drops while tasks are queued lives until they have run.
// After ResetSoftphoneHandler every operation does nothing.
//
// Thread safety: the operations may be called from any thread.
#ifndef HEADSET_PLUGIN_CALLCONTROLPLUGINLIBRARY_SOFTPHONE_EVENT_HANDLER_EXECUTOR_H_
#define HEADSET_PLUGIN_CALLCONTROLPLUGINLIBRARY_SOFTPHONE_EVENT_HANDLER_EXECUTOR_H_

#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "headset/plugin/CallControlPluginLibrary/isoftphone_event_handler.h"

namespace ccpluginlibrary {

class CSoftphoneEventHandlerExecutor : public zoduzozud::ISoftphoneEventHandler {
 public:
  // `inner` may be empty: then every operation does nothing.
  explicit CSoftphoneEventHandlerExecutor(std::shared_ptr<zoduzozud::ISoftphoneEventHandler> inner);
  ~CSoftphoneEventHandlerExecutor() override;

  void ResetSoftphoneHandler() override;
  void SendLoginEvent(const std::string& name, const std::string& brand, const std::string& version) override;
  void SendLogoutEvent() override;
  void SendOutgoingCall(const std::string& callId) override;
  void SendIncomingCall(const std::string& callId) override;
  void SendActiveCall(const std::string& callId) override;
  void SendHoldCall(const std::string& callId) override;
  void SendEndCall(const std::string& callId) override;
  void SendActiveDeviceChanged(bool supported, const std::string& instanceId) override;
  void SendMuteStatus(bool muted) override;
  void RequestSystemInformation() override;

 private:
  // Posts `call` on the inner handler, when there is one.
  void Post(std::function<void(zoduzozud::ISoftphoneEventHandler&)> call);

  std::mutex mutex_;  // guards inner_: the user calls from several threads
  std::shared_ptr<zoduzozud::ISoftphoneEventHandler> inner_;
};

}  // namespace ccpluginlibrary

#endif  // HEADSET_PLUGIN_CALLCONTROLPLUGINLIBRARY_SOFTPHONE_EVENT_HANDLER_EXECUTOR_H_
