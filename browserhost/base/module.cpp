/*
 * Builds the module-wide values once, in a function-local static that the accessors read. The
 * initializer of g_loaded triggers the build, or an accessor called before it does; C++ lets only
 * one thread run it.
 */
#include "browserhost/base/module.h"

#include <cwchar>
#include <mutex>

#include "platform/text.h"
#include "platform/window.h"

namespace browserhost {
namespace {

// Constant once State has built it, so the accessors hand out references without a lock.
struct ModuleState {
  std::uint32_t start_tick;
  std::wstring message_only_class;
  std::wstring browser_window_class;
  std::string message_only_class_utf8;
  std::string browser_window_class_utf8;
  std::uint32_t async_task_message;
};

const ModuleState& State() {
  static const ModuleState state = [] {
    ModuleState s;
    s.start_tick = platform::window::tick_ms();
    s.message_only_class = ClassNameForTick(L"InterMessageOnly_%x", s.start_tick);
    s.browser_window_class = ClassNameForTick(L"WV2_BrowserWindow_%x", s.start_tick);
    // A name that cannot be converted becomes the empty string instead of stopping the load.
    s.message_only_class_utf8 = platform::text::wide_to_utf8(s.message_only_class).value_or("");
    s.browser_window_class_utf8 = platform::text::wide_to_utf8(s.browser_window_class).value_or("");
    s.async_task_message = platform::window::register_window_message("WV2_RUN_ASYNC_TASK");
    return s;
  }();
  return state;
}

// Loading the module sets the state up before any export runs.
[[maybe_unused]] const ModuleState& g_loaded = State();

}  // namespace

// The format must take exactly one unsigned 32-bit value: tick 6699 with L"InterMessageOnly_%x"
// gives "InterMessageOnly_1a2b".
std::wstring ClassNameForTick(const wchar_t* prefix_format, std::uint32_t tick) {
  wchar_t buffer[128] = {};
  std::swprintf(buffer, 128, prefix_format, tick);
  return buffer;
}

std::uint32_t StartTick() { return State().start_tick; }
const std::wstring& MessageOnlyClassName() { return State().message_only_class; }
const std::wstring& BrowserWindowClassName() { return State().browser_window_class; }
const std::string& MessageOnlyClassNameUtf8() { return State().message_only_class_utf8; }
const std::string& BrowserWindowClassNameUtf8() { return State().browser_window_class_utf8; }
std::uint32_t AsyncTaskMessage() { return State().async_task_message; }

}  // namespace browserhost
