// The standalone headset side of a handler pair: turns headset arrivals,
// active-device changes and button events into call-control listener
// requests, choosing the call from the shared call context (read only).
//
// Thread safety: every operation runs on the task executor's worker, the
// thread on which the softphone handler changes the call list.
#ifndef HEADSET_PLUGIN_CALLCONTROLPLUGINLIBRARY_HEADSET_EVENT_HANDLER_H_
#define HEADSET_PLUGIN_CALLCONTROLPLUGINLIBRARY_HEADSET_EVENT_HANDLER_H_

#include <memory>
#include <string>

#include "headset/plugin/CallControlPluginLibrary/call_context.h"
#include "headset/plugin/CallControlPluginLibrary/iheadset_event_listener.h"

namespace zoduzozud {
class ICallControlListener;
class ILogger;
}  // namespace zoduzozud

namespace ccpluginlibrary {

class IHeadsetController;

class CHeadsetEventHandler : public IHeadsetEventListener {
 public:
  // `logger` and `listener` are not owned and must outlive the handler.
  CHeadsetEventHandler(std::shared_ptr<IReadOnlyCallContext> callContext, zoduzozud::ILogger* logger,
                       zoduzozud::ICallControlListener* listener,
                       std::shared_ptr<IHeadsetController> headsetController);

  void HeadsetConnectEvent(const zoduzozud::HeadsetInfo& info, bool connected) override;
  void ActiveDeviceEvent(const std::string& instanceId, bool active) override;
  void HeadsetInputEvent(const std::string& instanceId, HeadsetEvent event, bool pressed) override;

 private:
  void Log(int level, const std::string& text) const;
  // The id of the first listed call in `state`; empty when none.
  std::string FirstCall(CallState state) const;
  bool AnyCall(CallState state) const;
  void HandleFlash();
  void AcknowledgeMute();

  std::shared_ptr<IReadOnlyCallContext> callContext_;
  zoduzozud::ILogger* logger_;
  zoduzozud::ICallControlListener* listener_;
  std::shared_ptr<IHeadsetController> headsetController_;
};

}  // namespace ccpluginlibrary

#endif  // HEADSET_PLUGIN_CALLCONTROLPLUGINLIBRARY_HEADSET_EVENT_HANDLER_H_
