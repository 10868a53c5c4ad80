// Windows and message queues for code written around hidden and message-only
// windows: classes with a window procedure, per-thread message queues, posted
// and sent messages, timers, registered message numbers and an explicit pump.
//
// Rules (as on the system this code was first written for):
// - A thread gets its queue on its first call that needs one (creating a
//   window, peeking or getting a message, ensure_queue()). Posting to a window
//   or thread whose thread has no queue, or whose window was destroyed, fails.
// - A window belongs to the thread that created it; its procedure runs only on
//   that thread, when the thread dispatches a posted message, handles a sent
//   one inside get/peek/pump or a send of its own, or sends to its own window.
// - get_message/peek_message return posted messages first, then WM_TIMER for
//   due timers; sent messages from other threads are handled inside them and
//   never returned. WM_QUIT (from post_quit_message) ends get_message.
// - Each queue has an eventfd that is readable while something may be waiting,
//   so another loop (a GLib main loop) can watch it and call pump(0).
//
// Handles are never reused within a process; 0 is "no window".
#ifndef PLATFORM_WINDOW_H_
#define PLATFORM_WINDOW_H_

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/clock.h"

namespace platform::window {

using Handle = std::uintptr_t;
using WParam = std::uintptr_t;
using LParam = std::intptr_t;
using LResult = std::intptr_t;

using WindowProc = LResult (*)(Handle window, std::uint32_t message, WParam wparam, LParam lparam);
// Called instead of posting WM_TIMER to the procedure when a timer has one.
using TimerProc = void (*)(Handle window, std::uint32_t message, std::uintptr_t timer_id, std::uint32_t tick_ms);

inline constexpr std::uint32_t WM_NULL = 0x0000;
inline constexpr std::uint32_t WM_CREATE = 0x0001;
inline constexpr std::uint32_t WM_DESTROY = 0x0002;
inline constexpr std::uint32_t WM_MOVE = 0x0003;
inline constexpr std::uint32_t WM_SIZE = 0x0005;
inline constexpr std::uint32_t WM_SETFOCUS = 0x0007;
inline constexpr std::uint32_t WM_KILLFOCUS = 0x0008;
inline constexpr std::uint32_t WM_SETTEXT = 0x000C;
inline constexpr std::uint32_t WM_CLOSE = 0x0010;
inline constexpr std::uint32_t WM_QUIT = 0x0012;
inline constexpr std::uint32_t WM_SHOWWINDOW = 0x0018;
inline constexpr std::uint32_t WM_NCCREATE = 0x0081;
inline constexpr std::uint32_t WM_NCDESTROY = 0x0082;
inline constexpr std::uint32_t WM_COMMAND = 0x0111;
inline constexpr std::uint32_t WM_TIMER = 0x0113;
inline constexpr std::uint32_t WM_DEVICECHANGE = 0x0219;
inline constexpr std::uint32_t WM_USER = 0x0400;
inline constexpr std::uint32_t WM_APP = 0x8000;
inline constexpr std::uint32_t kFirstRegisteredMessage = 0xC000;

// The parent that makes a window message-only.
inline constexpr Handle HWND_MESSAGE = static_cast<Handle>(-3);

// Window styles. A child window is placed in its parent's client area and is
// destroyed with it; any other window is placed on the screen (a popup is
// destroyed with its owner, the parent it was created with).
inline constexpr std::uint32_t WS_POPUP = 0x80000000u;
inline constexpr std::uint32_t WS_CHILD = 0x40000000u;
inline constexpr std::uint32_t WS_VISIBLE = 0x10000000u;
inline constexpr std::uint32_t WS_CLIPSIBLINGS = 0x04000000u;
inline constexpr std::uint32_t WS_CLIPCHILDREN = 0x02000000u;
inline constexpr std::uint32_t WS_BORDER = 0x00800000u;
inline constexpr std::uint32_t WS_SYSMENU = 0x00080000u;
inline constexpr std::uint32_t WS_POPUPWINDOW = WS_POPUP | WS_BORDER | WS_SYSMENU;
inline constexpr std::uint32_t WS_EX_CONTROLPARENT = 0x00010000u;
// For x or width: a child or popup window then gets 0 (x and y, or width and height).
inline constexpr int CW_USEDEFAULT = static_cast<int>(0x80000000u);

inline constexpr int SW_HIDE = 0;
inline constexpr int SW_SHOW = 5;
inline constexpr int SW_MINIMIZE = 6;
inline constexpr std::uint32_t GW_CHILD = 5;

// Windows have no frame: the client area is the whole window.
struct Rect {
  std::int32_t left = 0, top = 0, right = 0, bottom = 0;
};

struct Message {
  Handle window = 0;
  std::uint32_t message = 0;
  WParam wparam = 0;
  LParam lparam = 0;
  std::uint32_t time_ms = 0;  // monotonic milliseconds when queued
};

// What WM_NCCREATE and WM_CREATE carry in lparam (a pointer to this record).
struct CreateParams {
  void* create_param = nullptr;
  std::string class_name;
  Handle parent = 0;
};

struct WindowClass {
  std::string name;
  WindowProc procedure = nullptr;
  std::uint32_t style = 0;
};

// Registers a class for the whole process. False when the name is taken or the
// procedure is missing.
bool register_class(const WindowClass& window_class);
// False when no such class exists or windows of it still exist.
bool unregister_class(std::string_view name);

// Creates a window of `class_name` on the calling thread: WM_NCCREATE (a zero
// answer cancels the creation), then WM_CREATE (-1 cancels). Returns 0 on failure.
Handle create_window(std::string_view class_name, Handle parent = HWND_MESSAGE, void* create_param = nullptr);
// Sends WM_DESTROY and WM_NCDESTROY, kills its timers and discards its posted
// messages. Only the owning thread may destroy a window.
bool destroy_window(Handle window);
bool is_window(Handle window);

// create_window with a style, an extended style and a place: x, y, width and
// height in the parent's client area for a child, on the screen otherwise
// (CW_USEDEFAULT as above). After WM_CREATE the window gets WM_SIZE with its
// client size; WS_VISIBLE shows it.
Handle create_window_ex(std::uint32_t ex_style, std::string_view class_name, std::uint32_t style, int x, int y,
                        int width, int height, Handle parent, void* create_param = nullptr);
std::uint32_t get_style(Handle window);
std::uint32_t get_ex_style(Handle window);
// The window's place in screen coordinates (all-zero for no window).
bool get_window_rect(Handle window, Rect& out);
// 0, 0, width, height.
bool get_client_rect(Handle window, Rect& out);
// Moves and sizes the window (coordinates as at creation) and sends it
// WM_SIZE with its new client width and height in lparam's low and high word.
bool move_window(Handle window, int x, int y, int width, int height);
// The parent of a child window, the owner of any other (0 for none and for
// message-only windows).
Handle get_parent(Handle window);
// Makes `parent` the window's parent (0: none) and returns the previous one,
// 0 on failure (no window, parent not a window, or the window itself or one
// of its descendants).
Handle set_parent(Handle window, Handle parent);
// SW_HIDE hides, any other command shows; returns whether it was visible.
// Sends WM_SHOWWINDOW on a change.
bool show_window(Handle window, int command);
bool is_window_visible(Handle window);
// GW_CHILD: the child made or re-parented last (the top of the order), 0 for none.
Handle get_window(Handle window, std::uint32_t command);
// Gives a window of the calling thread the keyboard focus of that thread:
// WM_KILLFOCUS to the previous one, WM_SETFOCUS to the new one. 0 takes the
// focus away. Returns the previous focus window; 0 when `window` is not a
// window of the calling thread.
Handle set_focus(Handle window);
// The calling thread's focus window (0 for none).
Handle get_focus();
// The thread id (gettid) of the window's owner, 0 for no window.
std::uint32_t window_thread(Handle window);

// The window's user data slot (the GWL_USERDATA of the original); set returns
// the previous value. 0 for no window.
LParam get_user_data(Handle window);
LParam set_user_data(Handle window, LParam value);

// The last command given to show_window (SW_* values, 0 until one is given),
// -1 for no window. Nothing is on a screen: the state is what a caller asked
// for.
int show_state(Handle window);
// The window the process last brought to the front (0 once it is destroyed).
bool set_foreground_window(Handle window);
Handle foreground_window();

// Default processing: 1 for WM_NCCREATE, 0 otherwise.
LResult def_window_proc(Handle window, std::uint32_t message, WParam wparam, LParam lparam);

// Posts to the window's thread. window 0 posts a thread message to the calling
// thread's own queue (creating it). False for a dead window or a thread with no queue.
bool post_message(Handle window, std::uint32_t message, WParam wparam, LParam lparam);
bool post_thread_message(std::uint32_t thread_id, std::uint32_t message, WParam wparam, LParam lparam);
// Posts WM_QUIT with the exit code to the calling thread.
void post_quit_message(int exit_code);

// Calls the window's procedure on its thread and returns its result. From
// another thread it waits, handling messages sent to the waiting thread
// meanwhile. 0 for a dead window or when the owner ended before handling it.
LResult send_message(Handle window, std::uint32_t message, WParam wparam, LParam lparam);

// Waits for the next posted message or due timer (filtered by window and
// [min, max] unless both are 0). False when the message is WM_QUIT.
bool get_message(Message& out, Handle window = 0, std::uint32_t min = 0, std::uint32_t max = 0);
// Like get_message without waiting; false when nothing matches. With remove,
// the message is taken from the queue.
bool peek_message(Message& out, Handle window = 0, std::uint32_t min = 0, std::uint32_t max = 0, bool remove = true);
// Hands the message to its window's procedure (or to the timer's own procedure)
// on the calling thread. 0 for thread messages and dead windows.
LResult dispatch_message(const Message& message);

// Starts or replaces timer `id` of the window (owned by the calling thread),
// firing every elapse_ms (at least 10 ms) of `clock`, which outlives the
// timer. Returns the id, 0 on failure.
std::uintptr_t set_timer(Handle window, std::uintptr_t id, std::uint32_t elapse_ms, TimerProc proc = nullptr,
                         const Clock& clock = Clock::real());
bool kill_timer(Handle window, std::uintptr_t id);

// The process-wide number of a message name (case-insensitive), from 0xC000 up;
// 0 for an empty name.
std::uint32_t register_window_message(std::string_view name);

// Makes sure the calling thread has a queue; returns its wake descriptor.
int ensure_queue();
// The calling thread's wake descriptor, -1 when it has no queue.
int wake_fd();
// Milliseconds until the calling thread's next timer is due, -1 for none.
int next_timer_ms();
// Dispatches everything that is waiting, waiting up to timeout_ms (-1 forever,
// measured on `clock`) for the first message. Returns the number dispatched,
// or -1 when WM_QUIT was taken (its exit code in *exit_code when given).
int pump(int timeout_ms, int* exit_code = nullptr, const Clock& clock = Clock::real());
// get_message/dispatch_message until WM_QUIT; returns its exit code.
int run_loop();

std::uint32_t current_thread_id();
// Monotonic milliseconds (the tick of queued messages and timers).
std::uint32_t tick_ms(const Clock& clock = Clock::real());

}  // namespace platform::window

#endif  // PLATFORM_WINDOW_H_
