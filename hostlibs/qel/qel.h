// Our layer for the client's window library: loads a module's resource XML
// and skins, creates windows from resource object ids on platform/window,
// lets callers subclass them, answers the control messages the plug-ins send
// and runs dialogs without blocking. It draws nothing; what a control would
// show (text, picture, colours, visibility, enabled and checked state) is
// kept on the control and readable through testing/qel_testing.h.
//
// Threads: the UI thread only (windows belong to the thread that made them).
#ifndef HOSTLIBS_QEL_QEL_H_
#define HOSTLIBS_QEL_QEL_H_

#include <cstdint>
#include <string>

#include "hostlibs/plugin_host/module_resources.h"
#include "platform/window.h"

namespace QEL {

using HWND = platform::window::Handle;
using WPARAM = platform::window::WParam;
using LPARAM = platform::window::LParam;
using LRESULT = platform::window::LResult;

enum Theme : std::int32_t { kThemeDefault = 0, kThemeDistinct = 1, kThemeDark = 2 };

inline constexpr std::uint32_t WM_SETTEXT = 0x000C;
inline constexpr std::uint32_t WM_CLOSE = 0x0010;
inline constexpr std::uint32_t WM_INITDIALOG = 0x0110;
inline constexpr std::uint32_t WM_COMMAND = 0x0111;
inline constexpr std::uint32_t BM_GETCHECK = 0x00F0;
inline constexpr std::uint32_t BM_SETCHECK = 0x00F1;
// First parameter: the picture's object id.
inline constexpr std::uint32_t QEL_SETPICTURE = 0x8137;
inline constexpr std::uint32_t SWP_SHOW = 0x47;
inline constexpr std::uint32_t SWP_HIDE = 0x87;

// Receives a window's messages before the library's own handling; true when
// it handled the message (its answer in `result`).
class MessageHandler {
 public:
  virtual bool ProcessWindowMessage(HWND window, std::uint32_t message, WPARAM wparam, LPARAM lparam,
                                    LRESULT& result, std::uint32_t mapId) = 0;

 protected:
  ~MessageHandler() = default;
};

// Told once when a non-blocking dialog has ended.
class AsyncDialogHandler {
 public:
  virtual void OnDialogEnded(HWND dialog) = 0;

 protected:
  ~AsyncDialogHandler() = default;
};

struct AsyncDialogRecord {
  HWND parent = 0;
  HWND dialog = 0;
  AsyncDialogHandler* handler = nullptr;
};

class Application {
 public:
  // The process's application object (never null).
  static Application* current();

  // With a name: loads the resource XML `name` (type HTML) of `instance`
  // under `selector`; a later load replaces the earlier objects. Without a
  // name: applies the skin resource `skinName` over the loaded objects.
  // False when the module has no such resource or it does not parse.
  bool loadResource(HINSTANCE instance, const char* name, std::int32_t selector, const char* skinName = nullptr);

 private:
  Application() = default;
};

// The client's current theme and the name of its skin resource
// ("SKIN_DEFAULT", "SKIN_DISTINCT", "SKIN_DARK").
Theme getTheme();
const char* getThemeSkinName();

// Creates the window tree of object `objectId` (with every element below it)
// inside `parent` (0: a top-level window). 0 when the object is not loaded.
HWND createFromObject(HINSTANCE instance, std::int32_t objectId, HWND parent);
// Creates dialog `objectId` without a parent and without blocking, records
// it in `record` and sends WM_INITDIALOG to `handler` (when given), which
// then receives every message of the dialog first.
HWND createAsyncDialog(HINSTANCE instance, std::int32_t objectId, AsyncDialogRecord& record,
                       MessageHandler* handler);
// Destroys the dialog of `record` and tells its handler.
void endAsyncDialog(AsyncDialogRecord& record);
// Destroys a window and everything below it.
bool destroyWindow(HWND window);
bool isWindow(HWND window);
// The first window below `parent` (at any depth) whose control id is `id`.
HWND getDlgItem(HWND parent, std::int32_t id);
// The handler's answer, or the library's: BM_GETCHECK / BM_SETCHECK,
// WM_SETTEXT (lparam: a zero-terminated wchar_t text), QEL_SETPICTURE, and
// WM_COMMAND, which goes on to the parent while nobody handles it.
LRESULT sendMessage(HWND window, std::uint32_t message, WPARAM wparam, LPARAM lparam);
bool enableWindow(HWND window, bool enable);
// SWP_SHOW or SWP_HIDE.
bool setWindowPos(HWND window, std::uint32_t flags);
// Routes a window's messages to `handler` first (null removes it).
void subclassWindow(HWND window, MessageHandler* handler);
// Lays a window out and shows it; nothing is drawn in this layer.
void layoutAndShow(HWND window);
// Re-enables a dialog's parent window (no parent here is ever disabled).
void enableParent(HWND dialog);

}  // namespace QEL

#endif  // HOSTLIBS_QEL_QEL_H_
