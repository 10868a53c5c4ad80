/*
 * Shares the connected headsets among the registered softphone handlers of this process. Device
 * events fill and empty devices_, keyed by instance id, and a handler's call state goes through
 * UpdateHeadsetState to the headset it has made active. An entry's hasLock marks the handler that
 * owns a headset within the process, which is separate from the machine-wide lock inside CHeadset.
 * When the owner goes idle, leaves or switches device, AssignHeadsetLock passes the headset to a
 * handler with a waiting state. One controller sits in a global slot from GetInstance until
 * StopDeviceTracking.
 */
#include "headset/plugin/CallControlPluginLibrary/headset_controller.h"

#include <mutex>

#include "headset/devices/dci/dci_exception.h"
#include "headset/devices/dci/product_lists.h"
#include "headset/plugin/CallControlPluginLibrary/dci_device_listener.h"
#include "platform/text.h"

namespace ccpluginlibrary {

namespace {

// The slot is read by device tasks on the executor and filled by the
// call-control interface on its own thread.
std::mutex& SlotMutex() {
  static std::mutex mutex;
  return mutex;
}
// Hold SlotMutex while using the returned reference. The slot is a strong reference, so it keeps
// the controller alive until StopDeviceTracking empties it.
std::shared_ptr<CHeadsetController>& Slot() {
  static std::shared_ptr<CHeadsetController> slot;
  return slot;
}
// The answer may be outdated once the mutex is released; it is a hint and does not keep the
// controller alive.
bool SlotFilled() {
  std::lock_guard<std::mutex> lock(SlotMutex());
  return Slot() != nullptr;
}

// CHeadset converts its unique id the same way, so the keys of devices_ equal the instanceId in
// its device info.
std::string Utf8(const std::wstring& text) { return platform::text::wide_to_utf8_replacing(text); }

}  // namespace

// The arguments count only for the call that fills the slot; later calls return the existing
// controller and ignore them.
std::shared_ptr<CHeadsetController> CHeadsetController::GetInstance(
    zoduzozud::ILogger* logger, std::weak_ptr<IDeviceEventListener> busylight_listener,
    std::shared_ptr<ulkora::dci::DeviceListener> device_listener,
    std::shared_ptr<ulkora::dci::DeviceEnumerator> enumerator, std::shared_ptr<ulkora::dci::DeviceFilter> filter,
    HeadsetSeams headset_seams) {
  std::lock_guard<std::mutex> lock(SlotMutex());
  if (!Slot()) {
    // Must be read before `filter` is moved into the constructor, which leaves it null.
    const bool filter_given = filter != nullptr;
    std::shared_ptr<CHeadsetController> controller(new CHeadsetController(
        logger, std::move(device_listener), std::move(enumerator), std::move(filter), std::move(headset_seams)));
    // Runs on the finished shared_ptr because Init needs weak_from_this(). SlotMutex is held and
    // is not recursive, so nothing called from Init may come back on this thread into GetInstance
    // or SlotFilled.
    controller->Init(std::move(busylight_listener), filter_given);
    Slot() = controller;
  }
  return Slot();
}

CHeadsetController::CHeadsetController(zoduzozud::ILogger* logger,
                                       std::shared_ptr<ulkora::dci::DeviceListener> device_listener,
                                       std::shared_ptr<ulkora::dci::DeviceEnumerator> enumerator,
                                       std::shared_ptr<ulkora::dci::DeviceFilter> filter, HeadsetSeams headset_seams)
    : logger_(logger),
      enumerator_(std::move(enumerator)),
      filter_(std::move(filter)),
      device_listener_(std::move(device_listener)),
      headset_seams_(std::move(headset_seams)) {}

void CHeadsetController::Init(std::weak_ptr<IDeviceEventListener> busylight_listener, bool filter_given) {
  Log(zoduzozud::ILogger::kDebug, "Constructing CHeadsetController");
  Log(zoduzozud::ILogger::kInformation, "DCI Version: 2.0.0.39");
  try {
    Log(zoduzozud::ILogger::kDebug, "Adding DCI listener");
    if (!enumerator_) enumerator_ = ulkora::dci::create_device_enumerator(false);
    if (!device_listener_) {
      device_listener_ = std::make_shared<CDciDeviceListener>(weak_from_this(), std::move(busylight_listener), logger_);
    }
    enumerator_->add_listener(device_listener_);
  } catch (const ulkora::dci::dci_exception& e) {
    Log(zoduzozud::ILogger::kError, "Caught DCI exception when adding listener: " + Utf8(e.wmessage()));
    // Without a caller's filter, filter_ stays null after this return, and StartDeviceTracking
    // then refuses to start. A filter that was passed in is kept.
    if (!filter_given) filter_.reset();
    return;
  }
  if (!filter_) {
    Log(zoduzozud::ILogger::kDebug, "Getting device filter");
    std::vector<ulkora::dci::device_id_t> rules;
    // The three rules share the vendor id and the usage 0x0001 and differ only in the usage page.
    for (std::uint16_t page : {0xFFFF, 0xFF58, 0xFF00}) {
      ulkora::dci::device_id_t rule;
      rule.vendor_id = ulkora::dci::maker_vendor_id();
      rule.usages = {{page, 0x0001}};
      rules.push_back(rule);
    }
    filter_ = std::make_shared<ulkora::dci::DefaultDeviceFilter>(std::move(rules));
  }
}

CHeadsetController::~CHeadsetController() = default;

void CHeadsetController::Log(int level, const std::string& text) {
  if (logger_ != nullptr) logger_->Log(level, text);
}

// The flags use separate bits over the idle base 0x80, so they combine freely: off-hook with mute
// gives 0x80 | 0x02 | 0x14 = 0x96. Mute alone gives 0x94, CHeadset::kMuteOnly, and no flag gives
// 0x80, which the rest of this code takes as idle.
std::uint8_t CHeadsetController::ComposeState(bool offHook, bool hold, bool ringer, bool mute) {
  std::uint8_t state = 0x80;
  if (offHook) state |= 0x02;
  if (hold) state |= 0x40;
  if (ringer) state |= 0x09;
  if (mute) state |= 0x14;
  return state;
}

void CHeadsetController::AddSoftphoneEventHandler(zoduzozud::ISoftphoneEventHandler* handler,
                                                  IHeadsetEventListener* listener) {
  if (handler == nullptr || listener == nullptr) {
    Log(zoduzozud::ILogger::kError, "Invalid CC Event Handler");
    return;
  }
  Log(zoduzozud::ILogger::kInformation, "Add CC evnt handler");
  std::string first;
  // The new listener hears of the connected headsets before its entry exists, and the first of
  // them becomes its active device. With none connected the id stays empty, and OnDeviceAdded
  // fills it in later.
  for (const auto& [id, headset] : devices_) {
    listener->HeadsetConnectEvent(headset->GetDeviceInfo(), true);
    if (first.empty()) first = id;
  }
  if (!first.empty() && devices_.count(first) != 0) listener->ActiveDeviceEvent(first, true);
  SoftphoneHandlerEntry entry;
  entry.handler = handler;
  entry.listener = listener;
  entry.activeDevice = first;
  handlers_.emplace(HandlerKey(reinterpret_cast<std::uintptr_t>(handler), reinterpret_cast<std::uintptr_t>(listener)),
                    entry);
}

void CHeadsetController::RemoveSoftphoneEventHandler(zoduzozud::ISoftphoneEventHandler* handler,
                                                     IHeadsetEventListener* listener) {
  Log(zoduzozud::ILogger::kInformation, "Remove CC evnt handler");
  auto it = handlers_.find(
      HandlerKey(reinterpret_cast<std::uintptr_t>(handler), reinterpret_cast<std::uintptr_t>(listener)));
  if (it == handlers_.end()) return;
  // Copied before the erase destroys the entry. It stays empty when this handler did not own its
  // headset, and then the headset is left as it is.
  const std::string id = it->second.hasLock ? it->second.activeDevice : std::string();
  // Erased before AssignHeadsetLock runs, so the departing handler can neither count as the owner
  // nor be picked again.
  handlers_.erase(it);
  if (id.empty()) return;
  Log(zoduzozud::ILogger::kInformation, "Removed softphone event handler was using active device: " + id);
  auto device = devices_.find(id);
  if (device == devices_.end()) {
    Log(zoduzozud::ILogger::kError, "Unable to find active device: " + id);
  } else {
    // Puts the headset to idle and gives up the machine-wide lock before the next handler's state
    // is written.
    device->second->SetAsInactiveDevice();
  }
  AssignHeadsetLock(id);
}

void CHeadsetController::StartDeviceTracking() {
  if (tracking_) {
    Log(zoduzozud::ILogger::kDebug, "Device tracking already enabled");
    return;
  }
  if (!enumerator_) {
    Log(zoduzozud::ILogger::kError, "Invalid device enumerator");
    return;
  }
  if (!filter_) {
    Log(zoduzozud::ILogger::kError, "No device filter, device tracking not started");
    return;
  }
  try {
    // Remembered so that StopDeviceTracking can report a call from a different thread.
    tracking_thread_ = std::this_thread::get_id();
    Log(zoduzozud::ILogger::kDebug, "Starting device tracking ");
    enumerator_->start_device_tracking(filter_);
    // Set only after a successful start, so a call that failed with a dci_exception can be
    // repeated.
    tracking_ = true;
  } catch (const ulkora::dci::dci_exception& e) {
    Log(zoduzozud::ILogger::kError, "Caught DCI exception on starting device tracking: " + Utf8(e.wmessage()));
  }
}

void CHeadsetController::StopDeviceTracking() {
  // Dropping the headsets first lets their destructors stop the input workers and release the
  // locks before the enumerator gives up its devices.
  devices_.clear();
  if (enumerator_) {
    Log(zoduzozud::ILogger::kInformation, "Stopping device tracking");
    // A wrong thread is only logged; the stop goes ahead.
    if (std::this_thread::get_id() != tracking_thread_) {
      Log(zoduzozud::ILogger::kError, "Stopping device tracking from incorrect thread id");
    }
    enumerator_->stop_device_tracking();
    tracking_ = false;
    Log(zoduzozud::ILogger::kInformation, "Syncing");
    enumerator_->release_devices();
    Log(zoduzozud::ILogger::kInformation, "Reset device enumerator");
    // This controller cannot track again, since StartDeviceTracking needs an enumerator. A new
    // GetInstance call makes a fresh controller once the slot is empty.
    enumerator_.reset();
  }
  // Declared outside the locked block so that the slot's reference is let go after SlotMutex is
  // unlocked. It may be the last one and destroy this object, so no member may be used below.
  std::shared_ptr<CHeadsetController> dropped;
  {
    std::lock_guard<std::mutex> lock(SlotMutex());
    if (Slot().get() == this) dropped = std::move(Slot());
  }
}

// Returns true only when a new id was set: clearing the device, repeating the current id and
// naming an unknown device all return false. The entry is found by handler alone, and the first
// match is taken.
bool CHeadsetController::SetActiveDevice(zoduzozud::ISoftphoneEventHandler* handler, const std::string& id) {
  SoftphoneHandlerEntry* entry = nullptr;
  for (auto& [key, e] : handlers_) {
    if (e.handler == handler) {
      entry = &e;
      break;
    }
  }
  if (entry == nullptr) {
    Log(zoduzozud::ILogger::kInformation, "Softphone handler not present in the list");
    return false;
  }
  if (entry->activeDevice == id) {
    Log(zoduzozud::ILogger::kInformation, "Active device instance is already set to: " + id);
    return false;
  }
  if (id.empty()) {
    Log(zoduzozud::ILogger::kInformation, "Clearing Active device instance");
    if (entry->hasLock) ReleaseActiveDevice(*entry);
    entry->hasLock = false;
    entry->activeDevice.clear();
    return false;
  }
  // kUnsupportedDevice is accepted although it is not in devices_. It gets no ActiveDeviceEvent,
  // and UpdateHeadsetState refuses to write while it is set.
  const bool unsupported = id == kUnsupportedDevice;
  if (!unsupported && devices_.count(id) == 0) {
    Log(zoduzozud::ILogger::kError, "Device instance not found: " + id);
    return false;
  }
  // The old headset is released while the entry still names it, because ReleaseActiveDevice looks
  // it up through activeDevice.
  if (entry->hasLock) ReleaseActiveDevice(*entry);
  Log(zoduzozud::ILogger::kInformation, "Setting active device to: " + id);
  entry->activeDevice = id;
  entry->hasLock = false;
  if (!unsupported) entry->listener->ActiveDeviceEvent(id, true);
  return true;
}

void CHeadsetController::ReleaseActiveDevice(SoftphoneHandlerEntry& entry) {
  // A copy, because activeDevice is cleared before the id is needed again for AssignHeadsetLock.
  const std::string old = entry.activeDevice;
  auto device = devices_.find(old);
  // For a headset that is already gone, the entry is left unchanged; SetActiveDevice resets its
  // fields afterwards.
  if (device == devices_.end()) return;
  std::shared_ptr<CHeadset> headset = device->second;
  const std::string id = headset->GetDeviceInfo().instanceId;
  Log(zoduzozud::ILogger::kInformation, "Clearing existing active device: " + id);
  headset->SetAsInactiveDevice();
  entry.listener->ActiveDeviceEvent(id, false);
  // Must come before AssignHeadsetLock, which would otherwise find this entry as the owner and
  // pass the headset to nobody.
  entry.activeDevice.clear();
  // The entry no longer holds this headset, whatever its flag says until the
  // caller clears it.
  entry.hasLock = false;
  AssignHeadsetLock(old);
}

// Empty both for an unknown listener and for one without an active device; the result may also be
// kUnsupportedDevice.
std::string CHeadsetController::GetActiveDevice(IHeadsetEventListener* listener) {
  for (const auto& [key, e] : handlers_) {
    if (e.listener == listener) return e.activeDevice;
  }
  return {};
}

// Finds the owner within this process; it does not tell whether the machine-wide lock has been
// obtained. The pointer refers into handlers_ and must not be used after that entry is erased.
CHeadsetController::SoftphoneHandlerEntry* CHeadsetController::LockHolder(const std::string& id) {
  for (auto& [key, e] : handlers_) {
    if (e.hasLock && e.activeDevice == id) return &e;
  }
  return nullptr;
}

bool CHeadsetController::UpdateHeadsetState(zoduzozud::ISoftphoneEventHandler* handler,
                                            IHeadsetEventListener* listener, bool offHook, bool hold, bool ringer,
                                            bool mute) {
  SoftphoneHandlerEntry* entry = nullptr;
  for (auto& [key, e] : handlers_) {
    // Either pointer is enough to identify the entry, and a null one is not compared, so two nulls
    // match nothing.
    if ((handler != nullptr && e.handler == handler) || (listener != nullptr && e.listener == listener)) {
      entry = &e;
      break;
    }
  }
  if (entry == nullptr) {
    Log(zoduzozud::ILogger::kError, "Invalid Event Handler");
    return false;
  }
  if (entry->activeDevice.empty() || entry->activeDevice == kUnsupportedDevice) {
    Log(zoduzozud::ILogger::kError, "Active device is not set or not supported");
    return false;
  }
  auto device = devices_.find(entry->activeDevice);
  if (device == devices_.end()) {
    Log(zoduzozud::ILogger::kError, "Unable to find the device with -> " + entry->activeDevice);
    return false;
  }
  const std::uint8_t state = ComposeState(offHook, hold, ringer, mute);
  // Stored before the ownership test so that a refused state is not lost. If one handler owns the
  // headset and another sends ringer, 0x89 is kept here and false is returned; AssignHeadsetLock
  // can write it when the owner goes idle.
  entry->outputState = state;
  SoftphoneHandlerEntry* holder = LockHolder(entry->activeDevice);
  if (holder != nullptr && holder != entry) return false;
  // A state other than idle claims the headset and idle gives it up. The claim stands even if
  // WriteOutputState returns false because another process has the machine-wide lock; the headset
  // then holds the state parked.
  entry->hasLock = state != 0x80;
  std::shared_ptr<CHeadset> headset = device->second;
  headset->SetOutputState(state);
  const bool written = headset->WriteOutputState();
  // The caller has just gone idle, so a handler waiting for the same headset can take over. The
  // return value still tells about the caller's own write.
  if (!entry->hasLock) AssignHeadsetLock(entry->activeDevice);
  return written;
}

void CHeadsetController::AssignHeadsetLock(const std::string& id) {
  SoftphoneHandlerEntry* holder = LockHolder(id);
  auto device = devices_.find(id);
  if (device == devices_.end()) {
    // With the headset gone, its owner is left without an active device, so that OnDeviceAdded can
    // give it the next one.
    if (holder != nullptr) holder->activeDevice.clear();
    return;
  }
  if (holder != nullptr) {
    Log(zoduzozud::ILogger::kDebug, "Alrady CC Handler has headset lock for this device");
    return;
  }
  for (auto& [key, e] : handlers_) {
    // The first handler in the order of handlers_ that chose this headset and last asked for a
    // state other than idle becomes the owner. If none qualifies, the headset stays without an
    // owner.
    if (e.activeDevice == id && e.outputState != 0x80) {
      e.hasLock = true;
      std::shared_ptr<CHeadset> headset = device->second;
      headset->SetOutputState(e.outputState);
      headset->WriteOutputState();
      return;
    }
  }
}

void CHeadsetController::OnDeviceAdded(const std::shared_ptr<ulkora::dci::Device>& device) {
  const std::string id = Utf8(device->unique_id());
  Log(zoduzozud::ILogger::kInformation, "(Added) Device Info " + Utf8(device->product_name()) + " instance id " + id);
  // StopDeviceTracking empties the slot, so a device task that runs after it does not add a
  // headset.
  if (!SlotFilled()) {
    Log(zoduzozud::ILogger::kDebug, "HeadsetController instance is not valid, returning");
    return;
  }
  std::shared_ptr<ulkora::dci::CallControl> channel;
  try {
    channel = std::shared_ptr<ulkora::dci::CallControl>(device->create_call_control());
  } catch (const ulkora::dci::dci_exception& e) {
    Log(zoduzozud::ILogger::kError, "Caught DCI exception " + Utf8(e.wmessage()));
    Log(zoduzozud::ILogger::kError, "Ignoring device " + id);
    return;
  }
  if (!channel) {
    Log(zoduzozud::ILogger::kError, "Unable to obtain call control, ignoring device " + id);
    return;
  }
  std::shared_ptr<CHeadset> headset;
  // Creation can throw, for instance std::system_error when the worker cannot start; the device is
  // then skipped and the others keep working.
  try {
    headset = CHeadset::Create(device, channel, logger_, headset_seams_);
  } catch (const std::exception& e) {
    Log(zoduzozud::ILogger::kError, "Unable to create headset, ignoring device " + id + ": " + e.what());
    return;
  }
  // A strong reference would form a cycle, since the controller owns the headset and the headset
  // stores this callback.
  std::weak_ptr<CHeadsetController> weak = weak_from_this();
  headset->SetHeadsetEventCallback([weak](const std::string& instance, HeadsetEvent event, bool pressed) {
    if (auto self = weak.lock()) self->OnHeadsetEvent(instance, event, pressed);
  });
  // emplace keeps a headset already stored under this id, so the listeners are told about the
  // stored one, which need not be the one just made.
  auto inserted = devices_.emplace(id, headset).first->second;
  for (auto& [key, e] : handlers_) e.listener->HeadsetConnectEvent(inserted->GetDeviceInfo(), true);
  for (auto& [key, e] : handlers_) {
    // Only handlers without a choice get the new headset. An entry set to kUnsupportedDevice is
    // not empty and keeps that setting.
    if (e.activeDevice.empty()) SetActiveDevice(e.handler, id);
  }
}

void CHeadsetController::OnDeviceRemoved(const std::shared_ptr<ulkora::dci::Device>& device) {
  const std::string id = Utf8(device->unique_id());
  Log(zoduzozud::ILogger::kInformation,
      "(Removed) Device Info " + Utf8(device->product_name()) + " instance id " + id);
  auto it = devices_.find(id);
  if (it == devices_.end()) return;
  // Keeps the headset, and the device info passed to the listeners, alive until the end of this
  // method, beyond the erase.
  std::shared_ptr<CHeadset> headset = it->second;
  for (auto& [key, e] : handlers_) e.listener->HeadsetConnectEvent(headset->GetDeviceInfo(), false);
  for (auto& [key, e] : handlers_) {
    if (e.activeDevice == id) {
      // Cleared before the event, so a listener that calls GetActiveDevice from it already gets an
      // empty id. Nothing is written to the removed device; the headset's destructor releases its
      // lock.
      e.activeDevice.clear();
      e.hasLock = false;
      e.listener->ActiveDeviceEvent(id, false);
    }
  }
  devices_.erase(it);
  Log(zoduzozud::ILogger::kInformation, "[RemoveDevice]Device removed from list");
}

// The owner alone gets the event. With no owner it goes to every handler, whatever its active
// device, so that any of them can react to an off-hook, for example.
void CHeadsetController::OnHeadsetEvent(const std::string& id, HeadsetEvent event, bool pressed) {
  if (SoftphoneHandlerEntry* holder = LockHolder(id)) {
    holder->listener->HeadsetInputEvent(id, event, pressed);
    return;
  }
  for (auto& [key, e] : handlers_) e.listener->HeadsetInputEvent(id, event, pressed);
}

}  // namespace ccpluginlibrary
