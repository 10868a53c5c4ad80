/*
 * Puts each handler call through Post, which takes a reference to the inner handler under mutex_
 * and queues a lambda on the process-wide executor. Arguments are captured by value, since the
 * caller's strings may be gone by the time the worker runs the lambda. Calls made one after
 * another from one thread reach the handler in that order, because the executor runs tasks in the
 * order they were added. With no executor in the slot the event is dropped.
 */
#include "headset/plugin/CallControlPluginLibrary/softphone_event_handler_executor.h"

#include <utility>

#include "headset/plugin/CallControlPluginLibrary/task_executor.h"

namespace ccpluginlibrary {

using zoduzozud::ISoftphoneEventHandler;

CSoftphoneEventHandlerExecutor::CSoftphoneEventHandlerExecutor(std::shared_ptr<ISoftphoneEventHandler> inner)
    : inner_(std::move(inner)) {}

CSoftphoneEventHandlerExecutor::~CSoftphoneEventHandlerExecutor() = default;

// Copies inner_ under the lock but releases the lock before PostTask, so mutex_ is not held while
// the executor takes its own lock. A task built here keeps its handler even if
// ResetSoftphoneHandler clears inner_ before the task runs.
void CSoftphoneEventHandlerExecutor::Post(std::function<void(ISoftphoneEventHandler&)> call) {
  std::shared_ptr<ISoftphoneEventHandler> inner;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    inner = inner_;
  }
  if (!inner) return;
  CTaskExecutor::PostTask([inner = std::move(inner), call = std::move(call)] {
    try {
      call(*inner);
    } catch (...) {
      // A handler failure must not end the worker; the event is lost, nothing else.
    }
  });
}

// The order matters: Post reads inner_, so clearing it first would keep the reset from reaching
// the handler. Post has released the non-recursive mutex_ when it returns, so it can be taken
// again here. A second reset finds inner_ empty and posts nothing.
void CSoftphoneEventHandlerExecutor::ResetSoftphoneHandler() {
  Post([](ISoftphoneEventHandler& h) { h.ResetSoftphoneHandler(); });
  std::lock_guard<std::mutex> lock(mutex_);
  inner_.reset();
}

void CSoftphoneEventHandlerExecutor::SendLoginEvent(const std::string& name, const std::string& brand,
                                                    const std::string& version) {
  Post([name, brand, version](ISoftphoneEventHandler& h) { h.SendLoginEvent(name, brand, version); });
}

void CSoftphoneEventHandlerExecutor::SendLogoutEvent() {
  Post([](ISoftphoneEventHandler& h) { h.SendLogoutEvent(); });
}

void CSoftphoneEventHandlerExecutor::SendOutgoingCall(const std::string& callId) {
  Post([callId](ISoftphoneEventHandler& h) { h.SendOutgoingCall(callId); });
}

void CSoftphoneEventHandlerExecutor::SendIncomingCall(const std::string& callId) {
  Post([callId](ISoftphoneEventHandler& h) { h.SendIncomingCall(callId); });
}

void CSoftphoneEventHandlerExecutor::SendActiveCall(const std::string& callId) {
  Post([callId](ISoftphoneEventHandler& h) { h.SendActiveCall(callId); });
}

void CSoftphoneEventHandlerExecutor::SendHoldCall(const std::string& callId) {
  Post([callId](ISoftphoneEventHandler& h) { h.SendHoldCall(callId); });
}

void CSoftphoneEventHandlerExecutor::SendEndCall(const std::string& callId) {
  Post([callId](ISoftphoneEventHandler& h) { h.SendEndCall(callId); });
}

void CSoftphoneEventHandlerExecutor::SendActiveDeviceChanged(bool supported, const std::string& instanceId) {
  Post([supported, instanceId](ISoftphoneEventHandler& h) { h.SendActiveDeviceChanged(supported, instanceId); });
}

void CSoftphoneEventHandlerExecutor::SendMuteStatus(bool muted) {
  Post([muted](ISoftphoneEventHandler& h) { h.SendMuteStatus(muted); });
}

void CSoftphoneEventHandlerExecutor::RequestSystemInformation() {
  Post([](ISoftphoneEventHandler& h) { h.RequestSystemInformation(); });
}

}  // namespace ccpluginlibrary
