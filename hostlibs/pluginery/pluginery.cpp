/*
 * Keeps one-shot timers in a process-wide table keyed by id, and looks up localized strings and
 * the video preference. Normally a timer has two halves: a table entry and a platform timer with
 * the same id on a window of the starting thread. Firing and ending both remove the entry, and
 * whichever comes first decides whether the callback runs. Under test time only the entry exists,
 * and the testing functions move the clock and run what is due. Callbacks run with the table's
 * mutex released, so they may start or end timers themselves.
 */
#include "hostlibs/pluginery/pluginery.h"

#include <algorithm>
#include <map>
#include <mutex>

#include "platform/no_destructor.h"
#include "hostlibs/dvounified/client_services.h"
#include "hostlibs/dvounified/service_factory.h"
#include "hostlibs/pluginery/testing/pluginery_testing.h"
#include "hostlibs/tbm_core_utils/tbm_core_utils.h"
#include "platform/text.h"
#include "platform/window.h"

namespace Pluginery {
namespace {

struct Timer {
  std::uint32_t delayMs;
  // Compared with testNow only; timers that have a window are fired by the platform.
  std::uint64_t dueMs;
  std::int32_t mode;
  bool flag;
  std::function<void()> callback;
  platform::window::Handle window;  // 0 under test time
};

struct Timers {
  std::mutex mutex;
  std::map<std::int32_t, Timer> pending;  // guarded by mutex
  std::int32_t nextId = 1;                // guarded by mutex
  bool testTime = false;                  // guarded by mutex
  std::uint64_t testNow = 0;              // guarded by mutex
};

Timers& timers() {
  static parlune::NoDestructor<Timers> t;
  return *t;
}

constexpr char kTimerClass[] = "PlugineryTimers";

// One message-only window per thread that starts timers; its platform timers
// carry the Pluginery ids.
platform::window::Handle timerWindow() {
  static const bool registered = [] {
    platform::window::WindowClass windowClass;
    windowClass.name = kTimerClass;
    windowClass.procedure = &platform::window::def_window_proc;
    return platform::window::register_class(windowClass);
  }();
  thread_local platform::window::Handle window = 0;
  if (!registered) return 0;
  // A handle that no longer names a window is replaced on the thread's next start.
  if (window == 0 || !platform::window::is_window(window)) window = platform::window::create_window(kTimerClass);
  return window;
}

// Takes a due timer out of the table, so that it fires once and an end from
// inside its own callback finds nothing.
std::function<void()> take(std::int32_t id) {
  std::lock_guard<std::mutex> lock(timers().mutex);
  auto it = timers().pending.find(id);
  if (it == timers().pending.end()) return nullptr;
  // Handed to the caller to run after the lock is gone: the mutex is not recursive, and startTimer
  // or endTimer inside the callback would lock it again.
  std::function<void()> callback = std::move(it->second.callback);
  timers().pending.erase(it);
  return callback;
}

void onPlatformTimer(platform::window::Handle window, std::uint32_t, std::uintptr_t id, std::uint32_t) {
  // Ended before the callback runs, so a callback that pumps the queue is not entered again for
  // this id.
  platform::window::kill_timer(window, id);
  if (auto callback = take(static_cast<std::int32_t>(id))) callback();
}

}  // namespace

std::wstring getLocalizedString(HINSTANCE instance, std::int32_t id) {
  if (instance == nullptr) return {};
  const char* text = instance->string(id);
  if (text == nullptr) return {};
  // Malformed UTF-8 reads like a missing string.
  return platform::text::utf8_to_wide(text).value_or(std::wstring());
}

std::int32_t startTimer(std::uint32_t delayMs, std::function<void()> callback, std::int32_t mode, bool flag) {
  if (!callback) return 0;
  Timers& t = timers();
  std::unique_lock<std::mutex> lock(t.mutex);
  std::int32_t id = t.nextId++;
  if (t.nextId <= 0) t.nextId = 1;
  Timer timer{delayMs, t.testNow + delayMs, mode, flag, std::move(callback), 0};
  if (!t.testTime) {
    // The window calls run without the mutex. The entry may follow the arming because the timer
    // fires only once this thread pumps its queue again.
    lock.unlock();
    platform::window::Handle window = timerWindow();
    // The platform's shortest timer is 10 ms.
    if (window == 0 || platform::window::set_timer(window, static_cast<std::uintptr_t>(id),
                                                   std::max<std::uint32_t>(delayMs, 10), &onPlatformTimer) == 0) {
      return 0;
    }
    timer.window = window;
    lock.lock();
  }
  t.pending.emplace(id, std::move(timer));
  return id;
}

void endTimer(std::int32_t id) {
  platform::window::Handle window = 0;
  // Declared outside the locked block so that the callback's captures are destroyed after the
  // mutex is released.
  std::function<void()> dropped;
  {
    std::lock_guard<std::mutex> lock(timers().mutex);
    auto it = timers().pending.find(id);
    if (it == timers().pending.end()) return;
    window = it->second.window;
    dropped = std::move(it->second.callback);
    timers().pending.erase(it);
  }
  if (window != 0) platform::window::kill_timer(window, static_cast<std::uintptr_t>(id));
}

bool TelephonyUtils::getStartCallWithVideo(DVOUnified::ServiceFactory* factory) {
  if (factory == nullptr) return false;
  auto config = std::dynamic_pointer_cast<DVOUnified::ConfigService>(
      factory->getService(typeid(DVOUnified::ConfigService).name()));
  if (!config) return false;
  DVOUnified::ConfigEntry entry = config->getEntry("StartCallWithVideo");
  return entry.defined && TBMCoreUtils::toBool(entry.value);
}

namespace testing {

void useTestTime(bool enabled) {
  // Declared before the lock, hence destroyed after it is released. A platform timer still armed
  // finds no entry when it fires, and nextId is not reset, so it cannot hit a newer timer.
  std::map<std::int32_t, Timer> dropped;
  std::lock_guard<std::mutex> lock(timers().mutex);
  timers().testTime = enabled;
  timers().testNow = 0;
  dropped.swap(timers().pending);
}

std::vector<PendingTimer> pending() {
  std::lock_guard<std::mutex> lock(timers().mutex);
  std::vector<PendingTimer> out;
  for (const auto& [id, timer] : timers().pending) out.push_back({id, timer.delayMs, timer.dueMs, timer.mode, timer.flag});
  return out;
}

std::uint64_t now() {
  std::lock_guard<std::mutex> lock(timers().mutex);
  return timers().testNow;
}

void advance(std::uint64_t ms) {
  std::uint64_t target;
  {
    std::lock_guard<std::mutex> lock(timers().mutex);
    target = timers().testNow + ms;
  }
  for (;;) {
    std::int32_t next = 0;
    {
      std::lock_guard<std::mutex> lock(timers().mutex);
      // Starts just past the target; the strict comparison then lets the lowest id win among equal
      // due times.
      std::uint64_t due = target + 1;
      for (const auto& [id, timer] : timers().pending) {
        if (timer.window == 0 && timer.dueMs <= target && timer.dueMs < due) {
          due = timer.dueMs;
          next = id;
        }
      }
      // The clock stops at each due time before its callback. With a timer due at 500 and a target
      // of 1000, a zero-delay timer started in the callback is due at 500 and runs in the next
      // round.
      timers().testNow = next != 0 ? due : target;
    }
    if (next == 0) return;
    if (auto callback = take(next)) callback();
  }
}

}  // namespace testing
}  // namespace Pluginery
