#include "browserhost/base/dispose.h"

#include <mutex>

namespace base {
namespace {

namespace pw = platform::window;

constexpr UINT kDisposeMessage = pw::WM_USER + 0x100;
constexpr const char* kDisposerClass = "BrowserHostDisposer";

LRESULT DisposerProc(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  if (message == kDisposeMessage && lparam != 0) {
    reinterpret_cast<IDispose*>(lparam)->Dispose();
    return 0;
  }
  return pw::def_window_proc(window, message, wparam, lparam);
}

// The disposer window of a thread is destroyed with the thread.
thread_local HWND t_disposer = 0;

}  // namespace

HWND ThreadDisposerWindow() {
  if (t_disposer != 0 && pw::is_window(t_disposer)) return t_disposer;
  static std::once_flag registered;
  std::call_once(registered, [] { pw::register_class({kDisposerClass, &DisposerProc, 0}); });
  t_disposer = pw::create_window(kDisposerClass, pw::HWND_MESSAGE);
  return t_disposer;
}

void DisposeOnThreadOf(HWND ui_thread_window, IDispose* object) {
  if (ui_thread_window == 0 || pw::window_thread(ui_thread_window) == pw::current_thread_id() ||
      !pw::post_message(ui_thread_window, kDisposeMessage, 0, reinterpret_cast<LPARAM>(object))) {
    // On the owning thread, or that thread is gone: nothing better than now.
    object->Dispose();
  }
}

}  // namespace base
