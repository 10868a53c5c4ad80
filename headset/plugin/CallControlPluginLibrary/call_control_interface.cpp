/*
 * Builds one of three set-ups behind a single softphone handler and takes it down again in a fixed
 * order. The constructor counts the interface, lets the count's step to 1 run the probe, and
 * branches on the result; the destructor branches on the same stored flags. Count and flags sit in
 * one static record under one mutex, which both hold for nearly their whole run. In the standalone
 * set-up the destructor gives the mutex up only while it waits for ResetInstance on the worker.
 * Each teardown ends its work on the worker before the last interface destroys the executor.
 */
#include "headset/plugin/CallControlPluginLibrary/call_control_interface.h"

#include <cstdio>
#include <exception>
#include <mutex>
#include <utility>

#include "headset/devices/dci/dci_logger.h"
#include "headset/plugin/CallControlPluginLibrary/abl_controller.h"
#include "headset/plugin/CallControlPluginLibrary/call_context.h"
#include "headset/plugin/CallControlPluginLibrary/headset_controller.h"
#include "headset/plugin/CallControlPluginLibrary/headset_event_handler.h"
#include "headset/plugin/CallControlPluginLibrary/icall_control_listener.h"
#include "headset/plugin/CallControlPluginLibrary/sdk_event_handlers.h"
#include "headset/plugin/CallControlPluginLibrary/secure_ipc/secure_ipc_client.h"
#include "headset/devices/dci/ilogger.h"
#include "headset/plugin/CallControlPluginLibrary/softphone_event_handler.h"
#include "headset/plugin/CallControlPluginLibrary/softphone_event_handler_executor.h"
#include "headset/plugin/CallControlPluginLibrary/task_executor.h"
#include "headset/plugin/CallControlPluginLibrary/vendor_app_probe.h"

namespace zoduzozud {

namespace {

// Process-wide state, guarded by InstanceMutex().
struct ProcessState {
  std::int32_t instances = 0;
  // Both flags are written only by the probe, when the count reaches 1. Later interfaces reuse
  // them, and the destructor reads them to choose the teardown that matches the set-up.
  bool vendorAppInstalled = false;
  bool vendorAppSupported = false;
};

std::mutex& InstanceMutex() {
  static std::mutex mutex;
  return mutex;
}

ProcessState& State() {
  static ProcessState state;
  return state;
}

// How %p looks is up to the C library, so the text is fit for log lines only; snprintf cuts it at
// 31 characters plus the terminator.
std::string Address(const void* p) {
  char text[32];
  std::snprintf(text, sizeof text, "%p", p);
  return text;
}

}  // namespace

CCallControlInterface::CCallControlInterface(ILogger* logger, ICallControlListener* listener,
                                             bool verboseDeviceLogging)
    : logger_(logger) {
  Log(ILogger::kDebug, "CCallControlInterface constructor: " + Address(this));
  // Held to the end of the constructor, so a second interface made at the same time finds the
  // probe finished.
  std::unique_lock<std::mutex> lock(InstanceMutex());
  Log(ILogger::kDebug, " Acquired mutex");
  ProcessState& state = State();
  try {
    taskExecutor_ = ccpluginlibrary::CTaskExecutor::GetInstance();
  } catch (...) {
    // Nothing counted yet: the object never existed.
    Log(ILogger::kError, "CCallControlInterface constructor: no task executor");
    throw;
  }
  ++state.instances;
  // The count can pass 1 more than once: 0 to 1 probes, 1 to 2 reuses the flags, and after a fall
  // back to 0 the next interface probes afresh.
  if (state.instances == 1) {
    Log(ILogger::kDebug, "First instance of call control interface");
    DetectVendorApp(logger_, state.vendorAppInstalled, state.vendorAppSupported);
  }
  Log(ILogger::kDebug, "CCallControlInterface constructor: pTaskExecutor " + Address(taskExecutor_.get()));

  if (!state.vendorAppInstalled) {
    Log(ILogger::kInformation, "Connected to standalone Ostrel");
    SetUpStandalone(listener, verboseDeviceLogging);
  } else if (!state.vendorAppSupported) {
    // The wrapper has no handler behind it, so GetSoftphoneEventHandler still returns a non-null
    // object in this mode.
    softphoneEventHandler_ = std::make_shared<ccpluginlibrary::CSoftphoneEventHandlerExecutor>(nullptr);
    Log(ILogger::kInformation,
        "[CCallControlInterface] Installed SDK version is less than supported version. Hence the call control is "
        "not supported.");
    // Called with the process mutex held: the listener must not create or destroy an interface or
    // ask InstanceCount from inside this call, as the mutex is not recursive.
    if (listener != nullptr) listener->LoginStatusChanged(4);
  } else {
    Log(ILogger::kInformation, "Supported version of SDK is installed");
    SetUpVendorApp(listener);
  }
}

// Both early returns leave softphoneEventHandler_ empty while the constructor still succeeds, so
// callers of GetSoftphoneEventHandler must expect null. The client is given raw pointers to the
// three helpers made first, so the members that own them must stay set until the client is
// destroyed.
void CCallControlInterface::SetUpVendorApp(ICallControlListener* listener) {
  using ostrel_sdk::internal::secure_ipc_client::CSecureIPCClient;
  using ostrel_sdk::internal::secure_ipc_client::SecureIPCClientConfig;
  secureIPCTaskExecutor_ = std::make_shared<CSecureIPCTaskExecutor>();
  sdkEventHandler_ = std::make_shared<CSDKEventHandler>(logger_, listener);
  secureIPCLogger_ = std::make_shared<CSecureIPCLogger>(logger_);
  SecureIPCClientConfig config;
  std::vector<std::string> problems;
  config.settings = ostrel_sdk::internal::secure_ipc::VendorLinkSettings::Load(problems);
  // Problems with the settings are only logged; the client is still attempted with whatever was
  // loaded.
  for (const std::string& p : problems) Log(ILogger::kWarning, "[CCallControlInterface] Vendor link settings: " + p);
  try {
    secureIPCClient_ = CSecureIPCClient::GetInstance(sdkEventHandler_.get(), secureIPCLogger_.get(),
                                                     secureIPCTaskExecutor_.get(), config);
  } catch (const std::exception& e) {
    Log(ILogger::kError, std::string("[CCallControlInterface] Secure IPC client not made: ") + e.what());
    return;
  }
  // The client stays in its member after a failed start, so the destructor still disconnects and
  // destroys it.
  if (!secureIPCClient_->Connect()) {
    Log(ILogger::kError, "[CCallControlInterface] Secure IPC client could not be started");
    return;
  }
  auto handler = std::make_shared<CSoftphoneEventHandlerSDK>(secureIPCClient_, logger_, listener);
  // Each callback captures its own reference to the handler, which therefore lives on while a
  // callback is kept, whatever happens to softphoneEventHandler_.
  sdkEventHandler_->SetSdkConnectionCallback([handler](bool connected) { handler->OnSdkConnection(connected); });
  sdkEventHandler_->SetServerConnectionCallback([handler](bool loggedIn) { handler->SetLoggedIn(loggedIn); });
  softphoneEventHandler_ = std::make_shared<ccpluginlibrary::CSoftphoneEventHandlerExecutor>(handler);
}

// Does nothing if no client was made. The destructor calls it with the process mutex held, so a
// task queued ahead of the barrier below must not ask for that mutex, or the wait would never end.
void CCallControlInterface::ResetSecureIPCClientInstance() {
  if (!secureIPCClient_) return;
  Log(ILogger::kDebug, "[CCallControlInterface] ResetSecureIPCClientInstance-Start");
  secureIPCClient_->Disconnect();
  secureIPCClient_->DestroyInstance();
  // The transport's thread is joined now; tasks it posted before may still be
  // queued and reach the handler, so it lives until they have run.
  if (taskExecutor_) {
    std::mutex barrierMutex;
    std::condition_variable barrierDone;
    bool done = false;
    taskExecutor_->AddTask([&] {
      // Notifying under the mutex keeps the waiter from returning, and so from destroying these
      // captured locals, before notify_all is done.
      std::lock_guard<std::mutex> l(barrierMutex);
      done = true;
      barrierDone.notify_all();
    });
    std::unique_lock<std::mutex> l(barrierMutex);
    // The predicate covers a worker that ran the barrier before this wait began, as well as
    // spurious wake-ups.
    barrierDone.wait(l, [&] { return done; });
  }
  if (sdkEventHandler_) {
    sdkEventHandler_->SetSdkConnectionCallback(nullptr);
    sdkEventHandler_->SetServerConnectionCallback(nullptr);
  }
  sdkEventHandler_.reset();
  secureIPCClient_.reset();
  secureIPCTaskExecutor_.reset();
  secureIPCLogger_.reset();
  Log(ILogger::kDebug, "[CCallControlInterface] ResetSecureIPCClientInstance completed");
}

// Everything is built in locals and moved into the members last, so an exception on the way leaves
// all five members empty. ResetInstance and the destructor check for that. One call context is
// shared by both handlers, which is how the headset side sees the softphone's calls.
void CCallControlInterface::SetUpStandalone(ICallControlListener* listener, bool verboseDeviceLogging) {
  using namespace ccpluginlibrary;
  ulkora::dci::InstallDciLogger(logger_, verboseDeviceLogging);
  try {
    auto busylight = CABLController::Create(logger_);
    auto controller = CHeadsetController::GetInstance(logger_, busylight);
    auto context = std::make_shared<CCallContext>();
    auto softphone = std::make_shared<CSoftphoneEventHandler>(context, logger_, controller, busylight, listener);
    auto wrapper = std::make_shared<CSoftphoneEventHandlerExecutor>(softphone);
    auto headsetHandler = std::make_shared<CHeadsetEventHandler>(context, logger_, listener, controller);
    // The controller belongs to the worker once a first interface started
    // tracking, so the pair joins it there; softphone events posted later
    // run after it.
    taskExecutor_->AddTask([controller, softphone, headsetHandler] {
      // The controller gets raw pointers. The task's captures keep the pair alive until this call
      // is over; after that the members do, until ResetInstance removes the pair.
      controller->AddSoftphoneEventHandler(softphone.get(), headsetHandler.get());
    });
    // Later interfaces only add their pair to tracking that is already under way; ResetInstance
    // stops it when the count is 0.
    if (State().instances == 1) {
      CTaskExecutor::PostTask([controller] { controller->StartDeviceTracking(); });
    }
    standaloneHandler_ = std::move(softphone);
    softphoneEventHandler_ = std::move(wrapper);
    headsetEventHandler_ = std::move(headsetHandler);
    headsetController_ = std::move(controller);
    busylightController_ = std::move(busylight);
  } catch (const std::exception& e) {
    // Out of memory or threads (the busylight lock is made even when its
    // named objects cannot be used): no handler, as when the library cannot
    // run at all.
    Log(ILogger::kError, std::string("[CCallControlInterface] Standalone set-up failed: ") + e.what());
  }
}

CCallControlInterface::~CCallControlInterface() {
  Log(ILogger::kDebug, "CCallControlInterface destructor: " + Address(this));
  std::unique_lock<std::mutex> lock(InstanceMutex());
  Log(ILogger::kDebug, " Acquired mutex");
  ProcessState& state = State();
  // Lowered before any teardown, because ResetInstance looks for 0 to know that the last interface
  // is going.
  if (state.instances > 0) {
    --state.instances;
  } else {
    Log(ILogger::kError, "Unexpected value for n_numInstances : " + std::to_string(state.instances));
  }
  Log(ILogger::kDebug, "CCallControlInterface ResetSoftphone handler");
  if (softphoneEventHandler_) softphoneEventHandler_->ResetSoftphoneHandler();

  if (!state.vendorAppInstalled) {
    Log(ILogger::kError, "Adding task to reset standalone members");
    // Straight to this interface's executor: the process-wide slot could be
    // empty, and a dropped reset would leave the wait below for ever.
    taskExecutor_->AddTask([this] { ResetInstance(); });
    Log(ILogger::kError, "Waiting for completion of task");
    // The wait releases the process mutex, which ResetInstance needs. Other interfaces may come or
    // go meanwhile, so the count is read afresh below.
    resetDone_.wait(lock, [this] { return resetFinished_; });
    Log(ILogger::kError, "Task completed");
    // Kept until now because ResetInstance passes its raw pointer to the controller.
    standaloneHandler_.reset();
  }
  if (state.vendorAppInstalled && state.vendorAppSupported) ResetSecureIPCClientInstance();

  // Comes after both teardowns, since each waits for a task that only the worker can run.
  if (state.instances == 0 && taskExecutor_) {
    Log(ILogger::kDebug, "CCallControlInterface TaskExecutor DestroyInstance");
    taskExecutor_->DestroyInstance();
  }
  Log(ILogger::kDebug, "CCallControlInterface TaskExecutor reset");
  taskExecutor_.reset();
  Log(ILogger::kDebug, "CCallControlInterface TaskExecutor reset is complete");
  if (state.instances == 0) {
    Log(ILogger::kDebug, "DCI Logging reset");
    ulkora::dci::RemoveDciLogger();
    Log(ILogger::kDebug, "DCI Logging completed");
  }
  // Released in the body, still under the process mutex; members not named here go after the mutex
  // is free.
  headsetController_.reset();
  busylightController_.reset();
  softphoneEventHandler_.reset();
  Log(ILogger::kDebug, "CallControlInterface dtor completed");
}

// Runs on the task executor's worker while the destructor waits.
void CCallControlInterface::ResetInstance() {
  std::lock_guard<std::mutex> lock(InstanceMutex());
  Log(ILogger::kDebug, "CCallControlInterface ResetInstance");
  const ProcessState& state = State();
  // Empty when the standalone set-up failed; the flag below is still set, so the destructor wakes.
  if (headsetController_) {
    Log(ILogger::kDebug, "Remove CC handler from headset controler");
    headsetController_->RemoveSoftphoneEventHandler(standaloneHandler_.get(), headsetEventHandler_.get());
    // With two interfaces, the first to go (2 to 1) only removes its pair; the second (1 to 0)
    // also stops tracking and resets the busylights.
    if (state.instances == 0) {
      Log(ILogger::kInformation, "No softphones connected, resetting headset controller");
      headsetController_->StopDeviceTracking();
    }
    Log(ILogger::kDebug, "CCallControlInterface HSController reset");
  }
  if (busylightController_ && state.instances == 0) busylightController_->ResetABLController();
  Log(ILogger::kDebug, "CCallControlInterface ResetInstance completed");
  // Set and notified under the mutex, so the destructor cannot go on and destroy resetDone_ during
  // the call. No member may be touched after this.
  resetFinished_ = true;
  resetDone_.notify_all();
}

std::shared_ptr<ISoftphoneEventHandler> CCallControlInterface::GetSoftphoneEventHandler() {
  return softphoneEventHandler_;
}

std::string CCallControlInterface::GetVersion() { return "1.4.1.2340"; }

// Blocks while another thread is constructing or destroying an interface, except during the
// destructor's wait for its reset task.
std::int32_t CCallControlInterface::InstanceCount() {
  std::lock_guard<std::mutex> lock(InstanceMutex());
  return State().instances;
}

void CCallControlInterface::Log(int level, const std::string& text) {
  if (logger_ != nullptr) logger_->Log(level, text);
}

}  // namespace zoduzozud
