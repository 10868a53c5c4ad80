/*
 * Turns the coming and going of hidraw and sound control nodes into enum_job_t entries on a job
 * queue. DeviceTracker gets its events through a callback, Windows7DeviceTracker through messages
 * to a hidden window. The cm_ functions serve the first form with a uevent monitor, the
 * device-notification functions the second with a folder watch. Each registration has its own
 * thread, and unregistering wakes and joins it. Both trackers fill the class table before they
 * register, because an event can arrive at once.
 */
#include "headset/devices/dci/device_tracker.h"

#include <algorithm>
#include <cstdio>
#include <map>
#include <system_error>

#include "headset/devices/dci/logger.h"
#include "platform/directory_watch.h"
#include "platform/hid.h"
#include "platform/text.h"
#include "platform/window.h"

namespace ulkora::dci {

namespace fs = std::filesystem;

// Built once on first use and shared by reference. Kinds must not be 0, which kind_of uses for an
// unknown class.
const std::vector<interface_class_t>& interface_classes() {
  static const std::vector<interface_class_t> table{{1, kHidClassGuid}, {4, kAudioClassGuid}};
  return table;
}

// Rows are appended without a check for duplicates; kind_of takes the first match. The lock is
// needed because notification threads may be looking up kinds already.
void BaseDeviceTracker::add_rows(const std::vector<interface_class_t>& table) {
  for (const auto& row : table) {
    std::lock_guard<std::mutex> lock(mutex_);
    table_.push_back(row);
  }
}

std::uint32_t BaseDeviceTracker::kind_of(const std::wstring& guid) {
  std::lock_guard<std::mutex> lock(mutex_);
  const auto it = std::find_if(table_.begin(), table_.end(), [&](const interface_class_t& r) { return r.guid == guid; });
  return it == table_.end() ? 0 : it->kind;
}

namespace {

namespace win = platform::window;

// One registration: a watch of a node folder and the thread that turns its
// changes into broadcasts to the window.
struct Notification {
  // The thread holds a reference to the watch object, not to this pointer, so moving the
  // Notification's owner does no harm. The thread must be joined before the struct is destroyed,
  // or std::thread ends the program.
  std::unique_ptr<platform::DirectoryWatch> watch;
  std::thread thread;
};

std::mutex g_notifications_mutex;  // guards g_notifications and g_next_handle
std::map<std::uintptr_t, std::unique_ptr<Notification>> g_notifications;
std::uintptr_t g_next_handle = 1;

// Body of a registration's thread. It loops until wait reports something other than changes or an
// overflow; unregister_device_notification brings that about with wake.
void broadcast_changes(platform::DirectoryWatch& watch, std::uintptr_t window, const std::wstring& guid,
                       const fs::path& folder, const std::string& prefix) {
  std::vector<platform::DirectoryWatch::Change> changes;
  for (;;) {
    changes.clear();
    std::error_code ec;
    const auto result = watch.wait(changes, ec);
    if (result == platform::DirectoryWatch::WaitResult::kOverflow) {
      logger().warning(L"Device notifications were lost (queue overflow)\n");
      continue;
    }
    if (result != platform::DirectoryWatch::WaitResult::kChanges) return;
    for (const auto& c : changes) {
      // The name must go beyond the prefix: with "hidraw", the name "hidraw3" passes, while
      // "hidraw" alone and "null" do not.
      if (c.name.size() <= prefix.size() || c.name.compare(0, prefix.size(), prefix) != 0) continue;
      using A = platform::DirectoryWatch::Action;
      std::uint32_t event = 0;
      // A rename counts as a removal of the old name and an arrival of the new one, each checked
      // against the prefix separately.
      if (c.action == A::kAdded || c.action == A::kRenamedNew) event = DBT_DEVICEARRIVAL;
      else if (c.action == A::kRemoved || c.action == A::kRenamedOld) event = DBT_DEVICEREMOVECOMPLETE;
      else continue;
      const auto path = platform::text::utf8_to_wide((folder / c.name).string());
      if (!path) continue;
      device_broadcast_t b{32, DBT_DEVTYP_DEVICEINTERFACE, guid, *path};
      // Sent, not posted, as the system does: the record lives on this stack
      // until the window has read it. A window that is gone answers 0 at once.
      win::send_message(window, win::WM_DEVICECHANGE, event, reinterpret_cast<win::LParam>(&b));
    }
  }
}

}  // namespace

namespace {

struct Subscription {
  std::unique_ptr<platform::hid::UeventMonitor> monitor;
  std::thread thread;
};

std::mutex g_subscriptions_mutex;  // guards g_subscriptions and g_next_subscription
std::map<std::uintptr_t, std::unique_ptr<Subscription>> g_subscriptions;
std::uintptr_t g_next_subscription = 1;

// Body of a subscription's thread. The guid is taken by value, so it does not depend on the
// caller's string. The callback runs on this thread and must not unregister its own handle, since
// that would make the thread join itself.
void deliver_events(platform::hid::UeventMonitor& monitor, std::uintptr_t handle, std::wstring guid, void* context,
                    cm_callback_t callback) {
  const bool hid = guid == kHidClassGuid;
  for (;;) {
    platform::hid::UeventMonitor::Event e;
    std::error_code ec;
    if (monitor.wait(e, ec) != platform::hid::UeventMonitor::WaitResult::kEvent) return;
    // The rfind calls at position 0 are prefix tests. For sound only the control node counts:
    // "snd/controlC0" passes and "snd/pcmC0D0p" does not, so a card's other nodes cause no further
    // events.
    const bool ours = hid ? (e.subsystem == "hidraw" && e.devname.rfind("hidraw", 0) == 0)
                          : (e.subsystem == "sound" && e.devname.rfind("snd/controlC", 0) == 0);
    if (!ours) continue;
    std::uint32_t action;
    if (e.action == "add") action = CM_NOTIFY_ACTION_DEVICEINTERFACEARRIVAL;
    else if (e.action == "remove") action = CM_NOTIFY_ACTION_DEVICEINTERFACEREMOVAL;
    else continue;
    const auto path = platform::text::utf8_to_wide((platform::hid::root() / "dev" / e.devname).string());
    if (!path) continue;
    callback(handle, context, action, cm_notify_event_t{CM_NOTIFY_FILTER_TYPE_DEVICEINTERFACE, guid, *path});
  }
}

}  // namespace

// Tests by opening a monitor and dropping it at once. A later registration opens its own and can
// still fail.
bool cm_notifications_available() {
  std::error_code ec;
  return platform::hid::UeventMonitor::open(ec) != nullptr;
}

int cm_register_notification(const std::wstring& class_guid, void* context, cm_callback_t callback,
                             std::uintptr_t& handle) {
  if (callback == nullptr) return 31;  // CR_INVALID_DATA
  std::error_code ec;
  auto s = std::make_unique<Subscription>();
  s->monitor = platform::hid::UeventMonitor::open(ec);
  if (!s->monitor) return 19;  // CR_FAILURE
  // Held until the entry is stored. The new thread may call back before that, but an unregister of
  // its handle from another thread waits here and then finds the entry.
  std::lock_guard<std::mutex> lock(g_subscriptions_mutex);
  handle = g_next_subscription++;
  s->thread = std::thread(deliver_events, std::ref(*s->monitor), handle, class_guid, context, callback);
  g_subscriptions[handle] = std::move(s);
  return 0;
}

int cm_unregister_notification(std::uintptr_t handle) {
  std::unique_ptr<Subscription> s;
  {
    std::lock_guard<std::mutex> lock(g_subscriptions_mutex);
    const auto it = g_subscriptions.find(handle);
    if (it == g_subscriptions.end()) return 31;
    // Taken out of the map under the lock, joined outside it, so other registrations are not held
    // up by the join. A second call with the same handle finds nothing and returns 31.
    s = std::move(it->second);
    g_subscriptions.erase(it);
  }
  // The wake must precede the join, as the thread is otherwise blocked in wait. After the join no
  // callback for this handle is running.
  s->monitor->wake();
  s->thread.join();
  return 0;
}

void DeviceTracker::start(const std::vector<interface_class_t>& table) {
  add_rows(table);
  for (const auto& row : table) {
    std::uintptr_t handle = 0;
    // The tracker itself is the context, so it must outlive its registrations. The first failure
    // ends the loop; handles obtained before it stay in handles_ for stop to release.
    if (register_(row.guid, this, &DeviceTracker::callback, handle) != 0) {
      logger().error(L"Enum: could not register PnP notifications [%d]\n", 13);
      break;
    }
    logger().info(L"Enum: PnP notification callback registered for device kind: %d, %p\n", row.kind,
                  reinterpret_cast<void*>(handle));
    handles_.push_back(handle);
  }
}

void DeviceTracker::stop() {
  for (const auto h : handles_) {
    unregister_(h);
    logger().info(L"Enum: PnP notification callback unregistered: %p\n", reinterpret_cast<void*>(h));
  }
  handles_.clear();
}

// Runs on the notifier's thread and only queues a job, which keeps that thread short of work.
// Classes missing from the table and other actions are ignored, and the answer is 0 in every case.
std::uint32_t DeviceTracker::callback(std::uintptr_t, void* context, std::uint32_t action,
                                      const cm_notify_event_t& event) {
  if (event.filter_type != CM_NOTIFY_FILTER_TYPE_DEVICEINTERFACE || context == nullptr) return 0;
  auto* tracker = static_cast<DeviceTracker*>(context);
  const std::uint32_t kind = tracker->kind_of(event.class_guid);
  if (kind == 0) return 0;
  if (action == CM_NOTIFY_ACTION_DEVICEINTERFACEARRIVAL)
    tracker->queue()->push(std::make_unique<enum_job_t>(true, kind, event.symbolic_link));
  else if (action == CM_NOTIFY_ACTION_DEVICEINTERFACEREMOVAL)
    tracker->queue()->push(std::make_unique<enum_job_t>(false, kind, event.symbolic_link));
  return 0;  // ERROR_SUCCESS
}

// Returns 0 for a filter of another type, an unknown class or a folder that cannot be watched.
// Handles count up from 1, so 0 is free to mean failure.
std::uintptr_t register_device_notification(std::uintptr_t window, const device_broadcast_t& filter) {
  if (filter.device_type != DBT_DEVTYP_DEVICEINTERFACE) return 0;
  fs::path folder;
  std::string prefix;
  if (filter.class_guid == kHidClassGuid) {
    folder = platform::hid::root() / "dev";
    prefix = "hidraw";
  } else if (filter.class_guid == kAudioClassGuid) {
    folder = platform::hid::root() / "dev/snd";
    prefix = "controlC";
  } else {
    return 0;
  }
  std::error_code ec;
  auto n = std::make_unique<Notification>();
  n->watch = platform::DirectoryWatch::create(ec);
  if (!n->watch || !n->watch->watch(folder, ec)) return 0;
  // The thread may send to the window before the handle is stored. Moving n into the map leaves
  // the watch object at its address, so the reference stays valid.
  n->thread = std::thread(broadcast_changes, std::ref(*n->watch), window, filter.class_guid, folder, prefix);
  std::lock_guard<std::mutex> lock(g_notifications_mutex);
  const std::uintptr_t handle = g_next_handle++;
  g_notifications[handle] = std::move(n);
  return handle;
}

// Must not be called on the window's own thread: the watch thread may be waiting in send_message
// for that window, and the join would then wait for ever.
bool unregister_device_notification(std::uintptr_t handle) {
  std::unique_ptr<Notification> n;
  {
    std::lock_guard<std::mutex> lock(g_notifications_mutex);
    const auto it = g_notifications.find(handle);
    if (it == g_notifications.end()) return false;
    n = std::move(it->second);
    g_notifications.erase(it);
  }
  n->watch->wake();
  n->thread.join();
  return true;
}

// Registers the window class, starts the window thread and blocks until that thread reports its
// window. If no window could be created the object still exists, with window_ at 0.
Windows7DeviceTracker::Windows7DeviceTracker(job_queue_t* queue, register_notification_t register_fn,
                                             unregister_notification_t unregister_fn)
    : BaseDeviceTracker(queue), register_(std::move(register_fn)), unregister_(std::move(unregister_fn)) {
  char name[128];
  // The object's address makes the class name differ between trackers that exist at the same time.
  std::snprintf(name, sizeof name, "DeviceNotification_{7C5B2E94-1D3A-4F68-9B0E-A2D4C6F81357}_%p",
                static_cast<void*>(this));
  class_name_ = name;
  class_registered_ = win::register_class({class_name_, &Windows7DeviceTracker::procedure, 0});
  if (!class_registered_) logger().critical(L"Unable to register window class: Error code %lu\n", 17ul);
  // The promise is a local that the thread uses by reference. This works because the constructor
  // waits for the value, and run_window sets one on both of its paths.
  std::promise<std::uintptr_t> created;
  std::future<std::uintptr_t> handle = created.get_future();
  try {
    thread_ = std::thread([this, &created] { run_window(created); });
  } catch (const std::system_error&) {
    // The destructor does not run when a constructor throws, so the class has to be unregistered
    // here.
    if (class_registered_) win::unregister_class(class_name_);
    throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
  }
  window_ = handle.get();
}

void Windows7DeviceTracker::run_window(std::promise<std::uintptr_t>& created) {
  // The window is created on the thread that runs its message loop. Passing this lets WM_CREATE
  // tie the window to the tracker.
  const win::Handle window = win::create_window(class_name_, win::HWND_MESSAGE, this);
  if (window == 0) {
    logger().critical(L"Unable to register window class: Error code %lu\n", 2ul);
    created.set_value(0);
    return;
  }
  created.set_value(window);
  win::Message m;
  while (win::get_message(m)) win::dispatch_message(m);
}

std::intptr_t Windows7DeviceTracker::procedure(std::uintptr_t window, std::uint32_t message, std::uintptr_t wparam,
                                               std::intptr_t lparam) {
  switch (message) {
    case win::WM_CREATE: {
      const auto* params = reinterpret_cast<const win::CreateParams*>(lparam);
      // Later messages find their tracker through this value; until it is set, a device message
      // meets a null pointer and is ignored.
      win::set_user_data(window, reinterpret_cast<win::LParam>(params->create_param));
      return 1;
    }
    case win::WM_CLOSE:
      // A successful destroy leads to WM_DESTROY, which posts the quit message. After a failure it
      // is posted here, so the loop ends and the destructor's join can return.
      if (!win::destroy_window(window)) {
        logger().error(L"Unable to destroy device notification window: Error code %lu\n", 1400ul);
        win::post_quit_message(0);
      }
      return 1;
    case win::WM_DESTROY:
      win::post_quit_message(0);
      return 1;
    case win::WM_DEVICECHANGE:
    case win::WM_USER: {
      auto* tracker = reinterpret_cast<Windows7DeviceTracker*>(win::get_user_data(window));
      // The record belongs to the sender and is valid only while this message is being handled.
      const auto* b = reinterpret_cast<const device_broadcast_t*>(lparam);
      if (tracker == nullptr || b == nullptr) return 1;
      if ((wparam == DBT_DEVICEARRIVAL || wparam == DBT_DEVICEREMOVECOMPLETE) &&
          b->device_type == DBT_DEVTYP_DEVICEINTERFACE) {
        const std::uint32_t kind = tracker->kind_of(b->class_guid);
        if (kind != 0) tracker->queue()->push(std::make_unique<enum_job_t>(wparam == DBT_DEVICEARRIVAL, kind, b->name));
      }
      return 1;
    }
    default:
      return win::def_window_proc(window, message, wparam, lparam);
  }
}

void Windows7DeviceTracker::start(const std::vector<interface_class_t>& table) {
  add_rows(table);
  for (const auto& row : table) {
    const device_broadcast_t filter{32, DBT_DEVTYP_DEVICEINTERFACE, row.guid, L""};
    // Without a window nothing can be registered, so each row counts as failed. Unlike in
    // DeviceTracker::start, a failed row does not stop the following ones.
    const std::uintptr_t handle = window_ != 0 ? register_(window_, filter) : 0;
    if (handle == 0) {
      logger().critical(L"Unable to register for device notification: Error code %lu\n", 2ul);
      continue;
    }
    handles_.push_back(handle);
  }
}

void Windows7DeviceTracker::stop() {
  for (const auto h : handles_) {
    if (!unregister_(h)) logger().warning(L"Unable to unregister device notficiation handle: Error code %lu\n", 6ul);
  }
  handles_.clear();
}

Windows7DeviceTracker::~Windows7DeviceTracker() {
  // The order matters: registrations end while the window can still answer their threads, then the
  // window closes, its thread is joined, and the class it was created from goes last.
  stop();
  if (window_ != 0) {
    // Posted because the window belongs to the other thread. If that fails, a quit message goes
    // straight to the thread, as the join below would otherwise not return.
    if (!win::post_message(window_, win::WM_CLOSE, 0, 0)) {
      logger().error(L"Unable to close device notification window: Error code %lu\n", 1400ul);
      win::post_thread_message(win::window_thread(window_), win::WM_QUIT, 0, 0);
    }
    window_ = 0;
  }
  if (thread_.joinable()) thread_.join();
  if (class_registered_) win::unregister_class(class_name_);
}

}  // namespace ulkora::dci
