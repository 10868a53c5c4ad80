/*
 * Carries output states to one headset and its button events back to a callback, with the device's
 * machine-wide lock deciding both. WriteOutputState writes directly when it gets the lock;
 * otherwise it parks the state in shadow_output_, and GlobalLockAcquired writes it once the lock
 * arrives. In the other direction the input worker calls OnInputEvent, which filters by lock
 * ownership before it calls the callback. Start must follow construction, because the lock and the
 * worker are given weak references to the finished object.
 */
#include "headset/plugin/CallControlPluginLibrary/headset.h"

#include <chrono>
#include <cstdio>

#include "headset/devices/dci/dci_exception.h"
#include "platform/clock.h"
#include "platform/text.h"

namespace ccpluginlibrary {

namespace {

std::string Hex(unsigned value) {
  char text[16];
  std::snprintf(text, sizeof text, "%x", value);
  return text;
}

struct EventName {
  ulkora::dci::CallControl::Input bit;
  HeadsetEvent event;
  const char* text;
};

// The order decides when several bits are set.
constexpr EventName kEvents[] = {
    {ulkora::dci::CallControl::HookSwitch, HeadsetEvent::HookSwitch, "Hook Switch"},
    {ulkora::dci::CallControl::Mute, HeadsetEvent::Mute, "Mute"},
    {ulkora::dci::CallControl::Flash, HeadsetEvent::Flash, "Flash"},
    {ulkora::dci::CallControl::Redial, HeadsetEvent::Redial, "Redial"},
    {ulkora::dci::CallControl::Drop, HeadsetEvent::Drop, "Drop"},
};

}  // namespace

// Construction takes two steps because weak_from_this() is still empty inside the constructor. If
// Start throws, the local shared_ptr destroys the half-started headset, so the destructor must
// cope with a missing lock or worker.
std::shared_ptr<CHeadset> CHeadset::Create(std::shared_ptr<ulkora::dci::Device> device,
                                           std::shared_ptr<ulkora::dci::CallControl> call_control,
                                           zoduzozud::ILogger* logger, HeadsetSeams seams) {
  std::shared_ptr<CHeadset> headset(
      new CHeadset(std::move(device), std::move(call_control), logger, std::move(seams)));
  headset->Start();
  return headset;
}

CHeadset::CHeadset(std::shared_ptr<ulkora::dci::Device> device,
                   std::shared_ptr<ulkora::dci::CallControl> call_control, zoduzozud::ILogger* logger,
                   HeadsetSeams seams)
    : logger_(logger), device_(std::move(device)), call_control_(std::move(call_control)), seams_(std::move(seams)) {
  // `device` must not be null. The strings are converted once here; instanceId also becomes the
  // identity from which Start names the lock.
  device_info_.vid = device_->vendor_id();
  device_info_.pid = device_->product_id();
  device_info_.serialNo = platform::text::wide_to_utf8_replacing(device_->serial());
  device_info_.deviceName = platform::text::wide_to_utf8_replacing(device_->product_name());
  device_info_.instanceId = platform::text::wide_to_utf8_replacing(device_->unique_id());
}

void CHeadset::Start() {
  std::weak_ptr<CHeadset> weak = weak_from_this();
  auto acquired = [weak] {
    if (auto self = weak.lock()) self->GlobalLockAcquired();
  };
  if (seams_.make_lock) {
    global_lock_ = seams_.make_lock(device_info_.instanceId, acquired);
  } else {
    // The per-headset names are this plug-in's own: the last instance to go removes them.
    GlobalLockTiming timing;
    timing.clock = seams_.clock;
    global_lock_ = std::make_shared<CGlobalIPCLock>(device_info_.instanceId, logger_, acquired, timing,
                                                    LockNameLifetime::kRemoveWhenLastGone);
  }
  input_worker_ = std::make_unique<CInputEventWorker>(device_info_, call_control_,
                                                      std::weak_ptr<IInputEventListener>(weak_from_this()), logger_,
                                                      seams_.worker_timing);
  Log(zoduzozud::ILogger::kDebug, "Device FW BCD: " + Hex(device_->version()));
  // When another process already drives the headset, no idle state is requested, so a call in
  // progress there is left alone.
  if (!global_lock_->IsLockedByOther()) {
    // Parked before AcquireLock so that the acquired callback finds a state to write: it sends
    // idle and then gives the lock straight back.
    shadow_output_ = kIdle;
    Log(zoduzozud::ILogger::kDebug, "Requesting lock for setting headset state to idle: " + device_info_.deviceName);
    global_lock_->AcquireLock();
  }
}

CHeadset::~CHeadset() {
  // The worker stops before the lock goes, so input handling does not outlive the lock it
  // consults. Both tests matter when Start threw before making the member.
  if (input_worker_) input_worker_->Stop();
  if (global_lock_) global_lock_->ReleaseLock();
  global_lock_.reset();
  input_worker_.reset();
}

void CHeadset::Log(int level, const std::string& text) {
  if (logger_ != nullptr) logger_->Log(level, text);
}

std::int64_t CHeadset::NowMs() const {
  return std::chrono::duration_cast<std::chrono::milliseconds>(seams_.clock->steady_now().time_since_epoch()).count();
}

void CHeadset::SetHeadsetEventCallback(const HeadsetEventCallback& callback) { callback_ = callback; }

void CHeadset::SetOutputState(std::uint8_t state) { output_state_ = state; }

bool CHeadset::WriteOutputState() {
  // The requested state is used once. After SetOutputState(0x82) the first call writes 0x82; a
  // second call without a new SetOutputState writes 0x80 and releases the lock.
  const std::uint8_t state = output_state_;
  output_state_ = kIdle;
  if (global_lock_->AcquireLock()) {
    // A direct write supersedes a parked state; left in place, the older state would be written
    // over this one by a later GlobalLockAcquired.
    shadow_output_.reset();
    const bool written = WriteToDevice(state);
    // The lock is given up on idle even when the write failed; `written` only reports the result
    // to the caller.
    if (state == kIdle) {
      Log(zoduzozud::ILogger::kInformation, "Release the global lock when headset is idle");
      global_lock_->ReleaseLock();
    }
    return written;
  }
  Log(zoduzozud::ILogger::kDebug, "Global lock is not acquired so writing to m_eShadowOutput" + std::to_string(state) +
                                      " hex: " + Hex(state));
  shadow_output_ = state;
  // A later request overwrites shadow_output_, so a mute-only state is also kept apart. Parking
  // 0x94 and then 0x80 makes GlobalLockAcquired write 0x94 first and 0x80 second.
  if (state == kMuteOnly) {
    Log(zoduzozud::ILogger::kInformation, "Write Mute fake status to m_eShadowMuteOutput");
    shadow_mute_output_ = kMuteOnly;
  }
  return false;
}

// The caller must hold the lock; it is not checked here. A nonzero return code and a dci_exception
// both become false, while other exceptions pass through.
bool CHeadset::WriteToDevice(std::uint8_t state) {
  Log(zoduzozud::ILogger::kDebug, "Output report Decimal: " + std::to_string(state) + " hex: " + Hex(state));
  bool written = false;
  try {
    std::uint8_t byte = state;
    std::int64_t timeout = 200;
    const int rc = call_control_->write_state(byte, timeout);
    if (rc == 0) {
      Log(zoduzozud::ILogger::kDebug, "Write is successful on device " + device_info_.deviceName);
      written = true;
    } else {
      Log(zoduzozud::ILogger::kError, "Write to device failed with error" + std::to_string(rc));
    }
  } catch (const ulkora::dci::dci_exception& e) {
    Log(zoduzozud::ILogger::kError, std::string("Exception in Headset state update to DCI") + e.what());
  }
  Log(zoduzozud::ILogger::kDebug, std::string("Headset Status Idle/Active: ") + (state == kIdle ? "0" : "1"));
  return written;
}

void CHeadset::GlobalLockAcquired() {
  // Empty when WriteOutputState got the lock itself and has already written; then only the time
  // below is recorded.
  if (shadow_output_) {
    if (shadow_mute_output_) {
      Log(zoduzozud::ILogger::kInformation, "[GlobalLockAcquired]Write Mute fake status to device");
      WriteToDevice(*shadow_mute_output_);
      shadow_mute_output_.reset();
    }
    Log(zoduzozud::ILogger::kInformation, "[GlobalLockAcquired]Write ShadowOutput to device");
    // Written after the mute state, so the device ends in the state requested last. The result is
    // not looked at: the parked state is dropped even if the write fails.
    const std::uint8_t state = *shadow_output_;
    WriteToDevice(state);
    if (state == kIdle) {
      Log(zoduzozud::ILogger::kInformation, "[GlobalLockAcquired]Release the global lock when headset is idle");
      global_lock_->ReleaseLock();
    }
    shadow_output_.reset();
  }
  // Starts the interval in which OnInputEvent discards on-hook events. The stamp has no effect if
  // the lock was just released, because that check also asks IsLockAcquired.
  lock_acquired_time_.store(NowMs());
}

void CHeadset::OnInputEvent(const std::string& instance_id, ulkora::dci::CallControl::Input input, bool pressed) {
  HeadsetEvent event = HeadsetEvent::None;
  const char* text = "None";
  // First match wins: with HookSwitch and Mute both set, only HookSwitch is reported.
  for (const EventName& e : kEvents) {
    if ((input & e.bit) != 0) {
      event = e.event;
      text = e.text;
      break;
    }
  }
  // An on-hook event shortly after the lock arrived is dropped. With the default 50 ms and a stamp
  // of 1000, one at 1040 is ignored and one at 1050 passes.
  if (event == HeadsetEvent::HookSwitch && !pressed) {
    const std::int64_t acquired_at = lock_acquired_time_.load();
    if (acquired_at != -1 && global_lock_->IsLockAcquired()) {
      if (NowMs() - acquired_at < seams_.discard_ms) {
        Log(zoduzozud::ILogger::kInformation,
            "OnHook event ignored since received within discard time interval after acquiring the lock.");
        return;
      }
      Log(zoduzozud::ILogger::kDebug, "Reset discard time");
      // -1 means no stamp, so later on-hook events skip the check until the lock is acquired
      // again.
      lock_acquired_time_.store(-1);
    }
  }
  Log(zoduzozud::ILogger::kInformation, std::string("Received event ") + text + " from instance " + instance_id + "\n");
  if (event == HeadsetEvent::None) return;
  if (!callback_) {
    Log(zoduzozud::ILogger::kDebug, "Failed to send headset event to callback");
    return;
  }
  // Without the lock, only events that can begin an interaction pass (off-hook, redial, mute), and
  // only while no other process holds it. On-hook, flash and drop need the lock.
  if (!global_lock_->IsLockAcquired()) {
    const bool wanted_when_free = (event == HeadsetEvent::HookSwitch && pressed) || event == HeadsetEvent::Redial ||
                                  event == HeadsetEvent::Mute;
    if (!wanted_when_free || global_lock_->IsLockedByOther()) {
      Log(zoduzozud::ILogger::kDebug, std::string("Lock is not acquired so ignoring headset event: ") + text);
      return;
    }
  }
  Log(zoduzozud::ILogger::kDebug, std::string("Sending ") + text + " headset event to callback");
  callback_(instance_id, event, pressed);
}

void CHeadset::SetAsInactiveDevice() {
  Log(zoduzozud::ILogger::kInformation, "[SetAsInactiveDevice]SetAsInactiveDevice start: " + device_info_.deviceName);
  // Idle must be written before the release below, since only the lock's holder may write to the
  // device.
  if (global_lock_->IsLockAcquired()) {
    Log(zoduzozud::ILogger::kDebug, "[SetAsInactiveDevice]Holding the lock");
    WriteToDevice(kIdle);
  }
  // Cleared so that an acquired callback still on its way writes nothing. ReleaseLock is called
  // even when the lock is not held, because it also ends a pending acquisition.
  shadow_output_.reset();
  global_lock_->ReleaseLock();
  Log(zoduzozud::ILogger::kInformation, "[SetAsInactiveDevice]SetAsInactiveDevice end: " + device_info_.deviceName);
}

}  // namespace ccpluginlibrary
