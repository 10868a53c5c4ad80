// Arrival and removal notifications of device interfaces, turned into jobs of
// the enumerator's queue. A tracker lives inside one run of the tracking task:
// made, started before the first enumeration, stopped after the queue closed.
//
// Threads: start, stop and destruction run on the tracking thread; the
// notification thread only pushes jobs and never waits for them.
#ifndef HEADSET_DEVICES_DCI_DEVICE_TRACKER_H_
#define HEADSET_DEVICES_DCI_DEVICE_TRACKER_H_

#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "headset/devices/dci/thread.h"

namespace ulkora::dci {

// One enumerated interface class: its device kind (1 HID, 4 audio) and class id.
struct interface_class_t {
  std::uint32_t kind;
  std::wstring guid;
};
// The classes enumerated and tracked, in order.
const std::vector<interface_class_t>& interface_classes();
inline constexpr const wchar_t* kHidClassGuid = L"{4D1E55B2-F16F-11CF-88CB-001111000030}";
inline constexpr const wchar_t* kAudioClassGuid = L"{6994AD04-93EF-11D0-A3CC-00A0C9223196}";

struct enum_job_t : job_t {
  enum_job_t(bool a, std::uint32_t k, std::wstring p) : arrival(a), kind(k), path(std::move(p)) {}
  bool arrival;
  std::uint32_t kind;
  std::wstring path;
};

class BaseDeviceTracker {
 public:
  explicit BaseDeviceTracker(job_queue_t* queue) : queue_(queue) {}
  virtual ~BaseDeviceTracker() = default;
  virtual void start(const std::vector<interface_class_t>& table) = 0;
  virtual void stop() = 0;

 protected:
  void add_rows(const std::vector<interface_class_t>& table);
  // The kind of the first row with this class id; 0 when none has it.
  std::uint32_t kind_of(const std::wstring& guid);
  job_queue_t* queue() const { return queue_; }

 private:
  std::mutex mutex_;  // guards table_
  std::vector<interface_class_t> table_;
  job_queue_t* const queue_;  // not owned
};

// What the configuration manager's notification callback receives: the
// filter type, the interface class and the interface path.
struct cm_notify_event_t {
  std::uint32_t filter_type = 0;
  std::wstring class_guid;
  std::wstring symbolic_link;
};
inline constexpr std::uint32_t CM_NOTIFY_FILTER_TYPE_DEVICEINTERFACE = 0;
inline constexpr std::uint32_t CM_NOTIFY_ACTION_DEVICEINTERFACEARRIVAL = 0;
inline constexpr std::uint32_t CM_NOTIFY_ACTION_DEVICEINTERFACEREMOVAL = 1;
using cm_callback_t = std::uint32_t (*)(std::uintptr_t handle, void* context, std::uint32_t action,
                                        const cm_notify_event_t& event);
// Registers `callback` for arrivals and removals of one interface class; 0
// and the handle, or a non-zero result.
using cm_register_t =
    std::function<int(const std::wstring& class_guid, void* context, cm_callback_t callback, std::uintptr_t& handle)>;
using cm_unregister_t = std::function<int(std::uintptr_t handle)>;

// This platform's registration: a kernel device-event subscription whose
// thread calls back for every node of the class added or removed. Available
// when an event source opens (cm_notifications_available).
bool cm_notifications_available();
int cm_register_notification(const std::wstring& class_guid, void* context, cm_callback_t callback,
                             std::uintptr_t& handle);
int cm_unregister_notification(std::uintptr_t handle);

// Notifications through the configuration manager's callbacks, which run on
// the subscriptions' threads and only push jobs.
class DeviceTracker : public BaseDeviceTracker {
 public:
  DeviceTracker(job_queue_t* queue, cm_register_t register_fn, cm_unregister_t unregister_fn)
      : BaseDeviceTracker(queue), register_(std::move(register_fn)), unregister_(std::move(unregister_fn)) {}
  ~DeviceTracker() override = default;
  // Registers one notification per row; the first failure ends the
  // registration and later rows stay unregistered.
  void start(const std::vector<interface_class_t>& table) override;
  // Not from inside a callback.
  void stop() override;
  static std::uint32_t callback(std::uintptr_t handle, void* context, std::uint32_t action,
                                const cm_notify_event_t& event);

 private:
  cm_register_t register_;
  cm_unregister_t unregister_;
  std::vector<std::uintptr_t> handles_;
};

// The device-broadcast record a notification window receives (the system's
// DEV_BROADCAST_DEVICEINTERFACE): a device type and, for interfaces, the
// class id and the interface path.
struct device_broadcast_t {
  std::uint32_t size = 32;
  std::uint32_t device_type = 0;
  std::wstring class_guid;
  std::wstring name;
};
inline constexpr std::uint32_t DBT_DEVICEARRIVAL = 0x8000;
inline constexpr std::uint32_t DBT_DEVICEQUERYREMOVE = 0x8001;
inline constexpr std::uint32_t DBT_DEVICEREMOVECOMPLETE = 0x8004;
inline constexpr std::uint32_t DBT_DEVTYP_DEVICEINTERFACE = 5;

// Registration of a window for the broadcasts of one interface class: a
// handle, 0 when the class cannot be watched.
using register_notification_t = std::function<std::uintptr_t(std::uintptr_t window, const device_broadcast_t& filter)>;
using unregister_notification_t = std::function<bool(std::uintptr_t handle)>;

// This platform's registration: a watch of the class's node folder
// (<root>/dev for HID, <root>/dev/snd for audio) whose thread sends
// WM_DEVICECHANGE to the window for every node created or deleted.
std::uintptr_t register_device_notification(std::uintptr_t window, const device_broadcast_t& filter);
bool unregister_device_notification(std::uintptr_t handle);

// Broadcasts to a hidden message-only window on a thread of its own. The
// window exists from construction to destruction; its thread only pushes jobs.
class Windows7DeviceTracker : public BaseDeviceTracker {
 public:
  // Registers the window class and returns once the window exists or its
  // creation failed. Throws std::system_error when no thread can be started.
  Windows7DeviceTracker(job_queue_t* queue, register_notification_t register_fn,
                        unregister_notification_t unregister_fn);
  ~Windows7DeviceTracker() override;
  void start(const std::vector<interface_class_t>& table) override;
  // Unregisters each handle once; a second stop does nothing.
  void stop() override;

  std::uintptr_t window() const { return window_; }
  const std::string& class_name() const { return class_name_; }

 private:
  static std::intptr_t procedure(std::uintptr_t window, std::uint32_t message, std::uintptr_t wparam,
                                 std::intptr_t lparam);
  void run_window(std::promise<std::uintptr_t>& created);

  register_notification_t register_;
  unregister_notification_t unregister_;
  std::string class_name_;
  bool class_registered_ = false;
  std::uintptr_t window_ = 0;
  // The window's own thread: it sits in the window's message wait
  // (get_message) until WM_QUIT, and the window belongs to it.
  std::thread thread_;
  std::vector<std::uintptr_t> handles_;  // touched only by the tracking thread
};

}  // namespace ulkora::dci

#endif  // HEADSET_DEVICES_DCI_DEVICE_TRACKER_H_
