// The composition root of the plug-in's test build: CreateCallControlInstance
// assembling the real task executor, call context, both standalone handlers
// and the executor wrapper around small fake device controllers.
//
// The fake headset controller announces one scripted headset (the handler
// pair's active device from the start) and takes button presses from the
// message pipe "headset-buttons-<pid>" in the runtime folder: each message is
// two bytes, an input mask (hook switch 0x01, flash 0x02, redial 0x04, mute
// 0x08, drop 0x10) and the pressed flag. The fakes log every state byte and
// busylight call through the library's logger.
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "headset/plugin/CallControlPluginLibrary/call_context.h"
#include "headset/plugin/CallControlPluginLibrary/headset_event_handler.h"
#include "headset/plugin/CallControlPluginLibrary/headset_state.h"
#include "headset/plugin/CallControlPluginLibrary/iabl_controller.h"
#include "headset/plugin/CallControlPluginLibrary/icall_control_interface.h"
#include "headset/plugin/CallControlPluginLibrary/iheadset_controller.h"
#include "headset/devices/dci/ilogger.h"
#include "headset/plugin/CallControlPluginLibrary/softphone_event_handler.h"
#include "headset/plugin/CallControlPluginLibrary/softphone_event_handler_executor.h"
#include "headset/plugin/CallControlPluginLibrary/task_executor.h"
#include "platform/message_pipe.h"

namespace {

using namespace ccpluginlibrary;
using zoduzozud::HeadsetInfo;
using zoduzozud::ILogger;

// Compares the whole byte, not single bits: 0x08 is Mute, but two buttons in one mask, such as
// 0x03, give None.
HeadsetEvent EventOfInput(std::uint8_t input) {
  switch (input) {
    case 0x01: return HeadsetEvent::HookSwitch;
    case 0x02: return HeadsetEvent::Flash;
    case 0x04: return HeadsetEvent::Redial;
    case 0x08: return HeadsetEvent::Mute;
    case 0x10: return HeadsetEvent::Drop;
    default: return HeadsetEvent::None;
  }
}

class FakeBusylight : public IABLController {
 public:
  explicit FakeBusylight(ILogger* logger) : logger_(logger) {}
  void ResetABLController() override { logger_->Log(ILogger::kInformation, "[FakeBusylight] reset"); }
  // Reports success each time, so the handler never sees a busylight failure here. A red ringing
  // state is logged as "colour Red flash 1 ring 1".
  bool WriteABLState(const std::string& colour, bool flash, bool ring) override {
    logger_->Log(ILogger::kInformation, "[FakeBusylight] colour " + colour + " flash " + (flash ? "1" : "0") +
                                            " ring " + (ring ? "1" : "0"));
    return true;
  }

 private:
  ILogger* logger_;
};

// Pair list and active devices are touched on the executor's worker only
// (the pair is added before tracking starts).
class FakeHeadsetController : public IHeadsetController, public std::enable_shared_from_this<FakeHeadsetController> {
 public:
  explicit FakeHeadsetController(ILogger* logger) : logger_(logger) {
    headset_.instanceId = "fake-headset-1";
    headset_.deviceName = "Pro 30";
    headset_.serialNo = "SN0001";
    headset_.pid = 0x3F;
    headset_.vid = 0x0A1B;
  }
  // Stops the reader even if tracking was never stopped, because destroying a std::thread that is
  // still joinable ends the process.
  ~FakeHeadsetController() override { StopReader(); }

  void AddSoftphoneEventHandler(zoduzozud::ISoftphoneEventHandler* handler, IHeadsetEventListener* listener) override {
    // The new pair starts with this headset as its active device, so state updates work before
    // SetActiveDevice is ever called.
    pairs_.push_back({handler, listener, headset_.instanceId});
  }
  void RemoveSoftphoneEventHandler(zoduzozud::ISoftphoneEventHandler* handler,
                                   IHeadsetEventListener* listener) override {
    // Both pointers must match for a pair to go; if no pair matches, nothing changes.
    std::erase_if(pairs_, [&](const Pair& p) { return p.handler == handler && p.listener == listener; });
  }
  void StartDeviceTracking() override {
    std::error_code ec;
    // The server is stored before the reader thread starts, because the reader uses server_
    // without a lock. If the pipe cannot be made, the failure is logged and the headset is still
    // announced below, but no button presses arrive.
    server_ = platform::MessagePipeServer::create("headset-buttons-" + std::to_string(::getpid()), ec);
    if (!server_) {
      logger_->Log(ILogger::kError, "[FakeHeadset] no button pipe: " + ec.message());
    } else {
      reader_ = std::thread(&FakeHeadsetController::ReadButtons, this);
    }
    for (const auto& p : pairs_) {
      if (p.listener) p.listener->HeadsetConnectEvent(headset_, true);
    }
  }
  void StopDeviceTracking() override {
    StopReader();
    logger_->Log(ILogger::kInformation, "[FakeHeadset] tracking stopped");
  }
  // Returns true only when the active device really changes to this headset. Asking again for the
  // device already active skips the pair and ends in false, and an unknown id returns false with
  // the earlier device kept.
  bool SetActiveDevice(zoduzozud::ISoftphoneEventHandler* handler, const std::string& instanceId) override {
    for (auto& p : pairs_) {
      if (p.handler != handler || p.activeDevice == instanceId) continue;
      if (instanceId == kUnsupportedDevice) {
        // The marker is stored even though the result is false. From then on UpdateHeadsetState
        // refuses this pair, until the real headset is made active again.
        p.activeDevice = instanceId;
        return false;
      }
      if (instanceId != headset_.instanceId) return false;
      p.activeDevice = instanceId;
      return true;
    }
    return false;
  }
  std::string GetActiveDevice(IHeadsetEventListener* listener) override {
    for (const auto& p : pairs_) {
      if (p.listener == listener) return p.activeDevice;
    }
    return {};
  }
  bool UpdateHeadsetState(zoduzozud::ISoftphoneEventHandler* handler, IHeadsetEventListener* listener, bool offHook,
                          bool hold, bool ringer, bool mute) override {
    for (const auto& p : pairs_) {
      // A null handler or listener matches any pair, so a caller may identify itself by either
      // one. The first match decides the result.
      if ((handler && p.handler != handler) || (listener && p.listener != listener)) continue;
      if (p.activeDevice != headset_.instanceId) return false;
      // The fixed text takes 20 characters, so even a value of eight hex digits needs 31 bytes
      // with the prefix and terminator.
      char line[64];
      std::snprintf(line, sizeof line, "[FakeHeadset] state 0x%02X",
                    static_cast<unsigned>(ComposeHeadsetState(offHook, hold, ringer, mute)));
      logger_->Log(ILogger::kInformation, line);
      return true;
    }
    return false;
  }

 private:
  // The pointers are borrowed. Whoever adds a pair has to remove it before the handler or listener
  // is destroyed, as the interface's destructor does.
  struct Pair {
    zoduzozud::ISoftphoneEventHandler* handler;
    IHeadsetEventListener* listener;
    std::string activeDevice;
  };

  // Runs on its own thread and serves one writer at a time. Both waits have a limit of 100, so the
  // loop keeps coming back to look at stop_; without the limits StopReader could block in its
  // join.
  void ReadButtons() {
    std::unique_ptr<platform::MessagePipe> pipe;
    while (!stop_) {
      std::error_code ec;
      if (!pipe) {
        pipe = server_->accept(100, ec);
        continue;
      }
      if (!pipe->wait_readable(100)) continue;
      std::uint8_t message[2];
      const long n = pipe->read(message, sizeof message, ec);
      if (n <= 0) {
        pipe.reset();  // the writer went away: wait for the next one
        continue;
      }
      // A message of one byte is ignored and the pipe stays open. The bytes 08 01 mean mute
      // pressed, and 08 00 mute released.
      if (n != 2) continue;
      const HeadsetEvent event = EventOfInput(message[0]);
      const bool pressed = message[1] != 0;
      // The press is handed to the executor's worker because pairs_ may be used only there. The
      // shared pointer keeps the controller alive until that task has run.
      auto self = shared_from_this();
      CTaskExecutor::PostTask([self, event, pressed] { self->Deliver(event, pressed); });
    }
  }
  void Deliver(HeadsetEvent event, bool pressed) {
    logger_->Log(ILogger::kInformation, "[FakeHeadset] button " + std::to_string(static_cast<int>(event)) +
                                            (pressed ? " pressed" : " released"));
    // A press goes to each pair that has a listener, whichever device is active for it, so any
    // filtering is left to the listener.
    for (const auto& p : pairs_) {
      if (p.listener) p.listener->HeadsetInputEvent(headset_.instanceId, event, pressed);
    }
  }
  // The order matters: set the flag, join the reader, and only then release the server the reader
  // was using. A second call does nothing more, so the destructor may follow StopDeviceTracking.
  // As stop_ never returns to false, tracking cannot be started again on the same object.
  void StopReader() {
    stop_ = true;
    if (reader_.joinable()) reader_.join();
    server_.reset();
  }

  ILogger* logger_;
  HeadsetInfo headset_;
  std::vector<Pair> pairs_;
  std::unique_ptr<platform::MessagePipeServer> server_;
  std::thread reader_;
  // Atomic because the reader thread polls it while another thread sets it.
  std::atomic<bool> stop_{false};
};

class CTestCallControlInterface : public zoduzozud::ICallControlInterface {
 public:
  // Taking the executor first matters, since posted tasks are dropped when there is no instance.
  // Both handlers get the same call context, so a button press acts on the calls the softphone
  // reported.
  CTestCallControlInterface(ILogger* logger, zoduzozud::ICallControlListener* listener)
      : executor_(CTaskExecutor::GetInstance()) {
    busylight_ = std::make_shared<FakeBusylight>(logger);
    controller_ = std::make_shared<FakeHeadsetController>(logger);
    auto context = std::make_shared<CCallContext>();
    softphoneHandler_ = std::make_shared<CSoftphoneEventHandler>(context, logger, controller_, busylight_, listener);
    handler_ = std::make_shared<CSoftphoneEventHandlerExecutor>(softphoneHandler_);
    headsetHandler_ = std::make_shared<CHeadsetEventHandler>(context, logger, listener, controller_);
    // Done on the constructing thread before tracking is queued, so the worker finds the pair when
    // it announces the headset. From then on pairs_ belongs to the worker.
    controller_->AddSoftphoneEventHandler(softphoneHandler_.get(), headsetHandler_.get());
    // The task captures its own shared pointer instead of this, so it does not depend on the
    // interface object.
    auto controller = controller_;
    executor_->AddTask([controller] { controller->StartDeviceTracking(); });
  }

  // Shuts down through the queue: the handler's reset goes in first, then the task that removes
  // the pair and stops the devices, and the destructor waits for that task. Events queued earlier
  // therefore still find the devices in place. It must not run on the worker itself, which would
  // then wait for a task it can never start.
  ~CTestCallControlInterface() override {
    handler_->ResetSoftphoneHandler();
    std::mutex mutex;
    std::condition_variable done;
    bool reset = false;
    // Straight to our own executor: the reset must not be dropped.
    executor_->AddTask([&] {
      // With the pair gone first, a button task that is still queued finds no listener to call
      // when it runs.
      controller_->RemoveSoftphoneEventHandler(softphoneHandler_.get(), headsetHandler_.get());
      controller_->StopDeviceTracking();
      busylight_->ResetABLController();
      // Notifying while the lock is held keeps the destructor from waking and destroying the mutex
      // and condition variable while this task still uses them.
      std::lock_guard<std::mutex> lock(mutex);
      reset = true;
      done.notify_one();
    });
    {
      std::unique_lock<std::mutex> lock(mutex);
      done.wait(lock, [&] { return reset; });
    }
    // Gives up the shared instance and then this object's reference, before the other members are
    // destroyed. If that reference is the last, the executor runs what is left in its queue and
    // joins its worker here.
    executor_->DestroyInstance();
    executor_.reset();
  }

  // Hands out the executor wrapper and not the handler it wraps, so that softphone events run on
  // the worker, in turn with the button presses.
  std::shared_ptr<zoduzozud::ISoftphoneEventHandler> GetSoftphoneEventHandler() override { return handler_; }
  std::string GetVersion() override { return "1.4.1.2340"; }

 private:
  std::shared_ptr<CTaskExecutor> executor_;
  std::shared_ptr<FakeBusylight> busylight_;
  std::shared_ptr<FakeHeadsetController> controller_;
  std::shared_ptr<CSoftphoneEventHandler> softphoneHandler_;
  std::shared_ptr<CSoftphoneEventHandlerExecutor> handler_;
  std::shared_ptr<CHeadsetEventHandler> headsetHandler_;
};

}  // namespace

// The caller owns the returned object. An exception while building it, such as a failed
// allocation, becomes a null result, so callers have to check for null. The last argument is
// ignored.
zoduzozud::ICallControlInterface* CreateCallControlInstance(ILogger* logger, zoduzozud::ICallControlListener* listener,
                                                           bool) {
  try {
    return new CTestCallControlInterface(logger, listener);
  } catch (...) {
    return nullptr;
  }
}
