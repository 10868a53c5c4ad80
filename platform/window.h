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
inline constexpr std::uint32_t WM_SIZE = 0x0005;
inline constexpr std::uint32_t WM_SETFOCUS = 0x0007;
inline constexpr std::uint32_t WM_SETTEXT = 0x000C;
inline constexpr std::uint32_t WM_CLOSE = 0x0010;
inline constexpr std::uint32_t WM_QUIT = 0x0012;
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
// The thread id (gettid) of the window's owner, 0 for no window.
std::uint32_t window_thread(Handle window);

// The window's user data slot (the GWL_USERDATA of the original); set returns
// the previous value. 0 for no window.
LParam get_user_data(Handle window);
LParam set_user_data(Handle window, LParam value);

// The last show command given to the window (SW_* values, 0 until one is
// given); show_window returns the previous one, -1 for no window. Nothing is
// on a screen: the state is what a caller asked for.
inline constexpr int SW_HIDE = 0;
inline constexpr int SW_SHOW = 5;
inline constexpr int SW_MINIMIZE = 6;
int show_window(Handle window, int command);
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
// firing every elapse_ms (at least 10 ms). Returns the id, 0 on failure.
std::uintptr_t set_timer(Handle window, std::uintptr_t id, std::uint32_t elapse_ms, TimerProc proc = nullptr);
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
// Dispatches everything that is waiting, waiting up to timeout_ms (-1 forever)
// for the first message. Returns the number dispatched, or -1 when WM_QUIT was
// taken (its exit code in *exit_code when given).
int pump(int timeout_ms, int* exit_code = nullptr);
// get_message/dispatch_message until WM_QUIT; returns its exit code.
int run_loop();

std::uint32_t current_thread_id();
// Monotonic milliseconds (the tick of queued messages and timers).
std::uint32_t tick_ms();

}  // namespace platform::window

#endif  // PLATFORM_WINDOW_H_
