// What the call-control library reports to its user: its login state, the
// headsets that come and go, and the call-control actions taken on a headset.
// Called on the library's threads; the slot order is part of the interface.
#ifndef HEADSET_PLUGIN_CALLCONTROLPLUGINLIBRARY_ICALL_CONTROL_LISTENER_H_
#define HEADSET_PLUGIN_CALLCONTROLPLUGINLIBRARY_ICALL_CONTROL_LISTENER_H_

#include <cstdint>
#include <string>

#include "headset/plugin/CallControlPluginLibrary/headset_info.h"

namespace zoduzozud {

class ICallControlListener {
 public:
  virtual ~ICallControlListener() = default;
  virtual void LoginStatusChanged(std::int32_t status) = 0;
  virtual void HeadsetAdded(const HeadsetInfo& info) = 0;
  virtual void HeadsetRemoved(const HeadsetInfo& info) = 0;
  virtual void HeadsetActive(const std::string& instanceId) = 0;
  virtual void HeadsetInactive(const std::string& instanceId) = 0;
  // The call id is the one the library's call list holds.
  virtual void AcceptCall(const std::string& callId) = 0;
  virtual void HoldCall(const std::string& callId) = 0;
  virtual void ResumeCall(const std::string& callId) = 0;
  virtual void EndCall(const std::string& callId) = 0;
  virtual void RejectCall(const std::string& callId) = 0;
  // Kept for the slot order; no implementation acts on it.
  virtual void Unused(std::int32_t value) = 0;
  virtual void SetMuteStatus(bool muted) = 0;
  virtual void OffHook(const std::string& instanceId) = 0;
  virtual void Redial() = 0;
  virtual void ProductInfo(const std::string& name, const std::string& version) = 0;
};

}  // namespace zoduzozud

#endif  // HEADSET_PLUGIN_CALLCONTROLPLUGINLIBRARY_ICALL_CONTROL_LISTENER_H_
