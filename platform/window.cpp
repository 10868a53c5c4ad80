/*
 * Emulates Windows-style windows and message queues in one process. A global table holds windows,
 * classes and registered names, while each thread that needs one gets a queue with an eventfd that
 * makes it wakeable. Posted messages wait in the owner's queue until a get, peek or pump call
 * takes them; sent messages run the window procedure directly on the same thread, or are handed to
 * the owning thread while the sender waits. Timers and quit are queue state that is turned into
 * messages on demand. Window procedures are called with no lock held, since they may call back
 * into these functions.
 */
#include "platform/window.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/no_destructor.h"
#include "platform/clock.h"
#include "platform/unique_fd.h"

namespace platform::window {
namespace {

using SteadyTime = platform::Clock::SteadyTime;


// is_transparent lets the maps be searched with a string_view without building a std::string.
struct CaseInsensitiveLess {
  using is_transparent = void;
  bool operator()(std::string_view a, std::string_view b) const {
    return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
      return std::tolower(static_cast<unsigned char>(x)) < std::tolower(static_cast<unsigned char>(y));
    });
  }
};

struct Queue;

// One cross-thread send, shared by the sender, who waits on it, and the receiver. The receiver
// writes result before it stores done with release, so a sender that has seen done with acquire
// may read result without a lock.
struct SentMessage {
  Handle window;
  std::uint32_t message;
  WParam wparam;
  LParam lparam;
  std::shared_ptr<Queue> sender;
  LResult result = 0;
  std::atomic<bool> done{false};
};

// A timer is identified by window and id together. It is not a queued message: take() makes a
// WM_TIMER from it once due has passed.
struct Timer {
  Handle window;
  std::uintptr_t id;
  std::uint32_t elapse_ms;
  TimerProc proc;
  SteadyTime due;     // on *clock
  const Clock* clock;  // the set_timer caller's; outlives the timer
};

// seq grows with each push into a queue, so the deque stays sorted by it and pump() can set a
// limit on what it takes.
struct Posted {
  Message message;
  std::uint64_t seq;
};

// A thread's message state. Other threads reach it through shared_ptr copies, so it can outlast
// its thread; alive then tells them that nobody will serve it.
struct Queue {
  explicit Queue(std::uint32_t thread) : tid(thread), efd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
  // Adds one to the eventfd counter. Several wakes before a drain merge into one, so a reader must
  // look through the whole queue and not count wake-ups.
  void wake() const {
    const std::uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(efd.get(), &one, sizeof one);
  }
  // One read sets the counter back to zero. The descriptor is non-blocking, so draining with no
  // wake pending returns at once.
  void drain() const {
    std::uint64_t value;
    [[maybe_unused]] ssize_t n = ::read(efd.get(), &value, sizeof value);
  }

  const std::uint32_t tid;
  const UniqueFd efd;
  std::mutex mu;  // guards everything below
  std::deque<Posted> posted;
  std::deque<std::shared_ptr<SentMessage>> sent;
  std::vector<Timer> timers;
  std::uint64_t next_seq = 1;
  bool quit = false;
  int quit_code = 0;
  bool alive = true;
  Handle focus = 0;
};

// create_window_impl fills this by position, so the order of the fields matters.
struct WindowRecord {
  std::string class_name;
  WindowProc procedure;
  LParam user_data = 0;
  Handle parent;
  std::shared_ptr<Queue> owner;
  bool destroying = false;
  // Kept without WS_VISIBLE; visible holds that bit and get_style() merges it back in.
  std::uint32_t style = 0;
  std::uint32_t ex_style = 0;
  Rect place;  // in the parent's client area for a child, else on the screen
  bool visible = false;
  std::uint64_t order = 0;  // higher: nearer the top among its siblings
  int show_state = 0;       // the last show command (SW_*), 0 until one is given
};

// Lock order: Global::mu before any Queue::mu.
struct Global {
  std::mutex mu;
  std::unordered_map<Handle, WindowRecord> windows;
  std::map<std::string, WindowClass, CaseInsensitiveLess> classes;
  // Weak, so the table does not keep the queue of an ended thread alive.
  std::unordered_map<std::uint32_t, std::weak_ptr<Queue>> queues;
  std::map<std::string, std::uint32_t, CaseInsensitiveLess> registered;
  std::uint32_t next_registered = kFirstRegisteredMessage;
  Handle next_handle = 0x10;
  Handle foreground = 0;
  std::uint64_t next_order = 1;
};

Global& global() {
  static parlune::NoDestructor<Global> g;  // outlives threads that end during exit
  return *g;
}

// Completes the waiting sends with their initial result of 0. Clearing alive and taking the list
// under one lock closes the gap: a send_message() either got its entry in before and is completed
// here, or sees alive false and returns 0.
void fail_pending_sends(Queue& q) {
  std::deque<std::shared_ptr<SentMessage>> pending;
  {
    std::lock_guard<std::mutex> lock(q.mu);
    q.alive = false;
    pending.swap(q.sent);
  }
  for (auto& s : pending) {
    s->done.store(true, std::memory_order_release);
    s->sender->wake();
  }
}

// The calling thread's queue; its end removes the thread's windows and fails
// what other threads are still sending to it.
struct ThreadQueue {
  std::shared_ptr<Queue> queue;
  ~ThreadQueue() {
    if (!queue) return;
    Global& g = global();
    {
      std::lock_guard<std::mutex> lock(g.mu);
      for (auto it = g.windows.begin(); it != g.windows.end();) {
        // The records vanish without WM_DESTROY or WM_NCDESTROY; only destroy_window() sends
        // those.
        it = it->second.owner == queue ? g.windows.erase(it) : std::next(it);
      }
      g.queues.erase(queue->tid);
    }
    // Runs after Global::mu is released, when the windows are gone and new senders can no longer
    // find this queue through them.
    fail_pending_sends(*queue);
  }
};
thread_local ThreadQueue t_queue;

// Null until the thread has made a queue. Unlike make_own_queue(), it does not create one.
Queue* own_queue() { return t_queue.queue.get(); }

// Creates the queue on first use and publishes it under the thread's id, where
// post_thread_message() finds it.
std::shared_ptr<Queue> make_own_queue() {
  if (!t_queue.queue) {
    auto q = std::make_shared<Queue>(current_thread_id());
    Global& g = global();
    std::lock_guard<std::mutex> lock(g.mu);
    g.queues[q->tid] = q;
    t_queue.queue = std::move(q);
  }
  return t_queue.queue;
}

bool matches(const Message& m, Handle filter, std::uint32_t min, std::uint32_t max) {
  if (filter != 0 && m.window != filter) return false;
  // A range of 0 to 0 means no restriction on the message number.
  if (min == 0 && max == 0) return true;
  return m.message >= min && m.message <= max;
}

// The sequence number is given under the same lock as the push, which keeps posted in order. The
// wake comes after the push, so a reader that is woken finds the message.
bool push_posted(Queue& q, const Message& m) {
  {
    std::lock_guard<std::mutex> lock(q.mu);
    if (!q.alive) return false;
    q.posted.push_back(Posted{m, q.next_seq++});
  }
  q.wake();
  return true;
}

// Runs the procedure of a live window of the calling thread; false when the
// window is dead or belongs to another thread.
bool call_procedure(Handle window, std::uint32_t message, WParam wparam, LParam lparam, LResult& result) {
  WindowProc proc = nullptr;
  {
    Global& g = global();
    std::lock_guard<std::mutex> lock(g.mu);
    auto it = g.windows.find(window);
    if (it == g.windows.end() || it->second.owner.get() != own_queue()) return false;
    proc = it->second.procedure;
  }
  // The procedure was copied out under the lock and runs without it, so it may create, destroy or
  // query windows.
  result = proc(window, message, wparam, lparam);
  return true;
}

// Handles every message other threads have sent to the calling thread.
void handle_sent(Queue& q) {
  // Takes one entry at a time and unlocks before running it, because the procedure may send
  // messages itself and so enter this function again.
  for (;;) {
    std::shared_ptr<SentMessage> s;
    {
      std::lock_guard<std::mutex> lock(q.mu);
      if (q.sent.empty()) return;
      s = std::move(q.sent.front());
      q.sent.pop_front();
    }
    LResult result = 0;
    // If the window has gone meanwhile, the call does nothing and the sender gets 0.
    call_procedure(s->window, s->message, s->wparam, s->lparam, result);
    s->result = result;
    s->done.store(true, std::memory_order_release);
    s->sender->wake();
  }
}

bool is_live(Handle window) {
  // Handle 0 marks a message for the thread rather than a window, and those are not to be
  // discarded. is_window() excludes 0 itself.
  if (window == 0) return true;
  Global& g = global();
  std::lock_guard<std::mutex> lock(g.mu);
  return g.windows.count(window) != 0;
}

// One step of get/peek: sent messages, then posted ones (up to max_seq), then
// WM_QUIT, then due timers.
bool take(Queue& q, Message& out, Handle filter, std::uint32_t min, std::uint32_t max, bool remove,
          std::uint64_t max_seq) {
  handle_sent(q);
  for (;;) {
    // Carries the outcome out of the locked block, so that is_live(), which takes Global::mu, runs
    // after q.mu is released. Calling it inside would reverse the lock order.
    bool found = false;
    {
      std::lock_guard<std::mutex> lock(q.mu);
      for (auto it = q.posted.begin(); it != q.posted.end(); ++it) {
        // posted is sorted by seq, so all that follows is past the limit too.
        if (it->seq > max_seq) break;
        if (!matches(it->message, filter, min, max)) continue;
        out = it->message;
        if (remove) q.posted.erase(it);
        found = true;
        break;
      }
      if (!found) {
        // Quit is a flag and not a queue entry, so it surfaces only when no posted message
        // matches. A window filter, or a range without WM_QUIT, leaves it pending.
        if (q.quit && filter == 0 && ((min == 0 && max == 0) || (WM_QUIT >= min && WM_QUIT <= max))) {
          out = Message{0, WM_QUIT, static_cast<WParam>(q.quit_code), 0, tick_ms()};
          if (remove) q.quit = false;
          return true;
        }
        const bool wants_timer = (min == 0 && max == 0) || (WM_TIMER >= min && WM_TIMER <= max);
        if (!wants_timer) return false;
        // Each timer is due on its own clock; the earliest of those due fires.
        Timer* due = nullptr;
        for (Timer& t : q.timers) {
          if ((filter == 0 || t.window == filter) && t.due <= t.clock->steady_now() &&
              (due == nullptr || t.due < due->due)) {
            due = &t;
          }
        }
        if (due == nullptr) return false;
        // The callback travels in lparam, where dispatch_message() looks for it.
        out = Message{due->window, WM_TIMER, due->id, reinterpret_cast<LParam>(due->proc), tick_ms()};
        // The next time counts from now and not from the missed due time, so late ticks are not
        // made up: a 100 ms timer due at 1000 but taken at 1350 is next due at 1450. A peek
        // without removal leaves the timer due.
        if (remove) due->due = due->clock->steady_now() + std::chrono::milliseconds(due->elapse_ms);
        return true;
      }
    }
    // Messages of a window destroyed after they were posted are discarded.
    if (is_live(out.window)) return true;
    // When removing, the stale message is already out of the queue. When peeking it is still
    // there, and without this purge the loop would find it again forever.
    if (!remove) {
      std::lock_guard<std::mutex> lock(q.mu);
      std::erase_if(q.posted, [&](const Posted& p) { return p.message.window == out.window; });
    }
  }
}

// Milliseconds until the first of the queue's timers is due (each on its own
// clock), -1 for none. REQUIRES: q.mu held.
int first_timer_ms(const Queue& q) {
  // Stays -1 when there are no timers, and passes through the cap at the end unchanged.
  long long first = -1;
  for (const Timer& t : q.timers) {
    // Rounds up, so a wait does not end just before the timer is due: 0.4 ms left gives 1, not 0.
    // An overdue timer gives 0.
    const long long ms =
        std::max<long long>(0, std::chrono::ceil<std::chrono::milliseconds>(t.due - t.clock->steady_now()).count());
    if (first < 0 || ms < first) first = ms;
  }
  return static_cast<int>(std::min<long long>(first, 1 << 30));
}

// The shorter of the caller's timeout and the first timer. A negative timeout means no limit of
// its own, so a timer alone then sets the wait, and -1 remains when there is neither.
int wait_ms(Queue& q, int timeout_ms) {
  int wait = timeout_ms;
  {
    std::lock_guard<std::mutex> lock(q.mu);
    const int timer_wait = first_timer_ms(q);
    if (timer_wait >= 0) wait = wait < 0 ? timer_wait : std::min(wait, timer_wait);
  }
  return wait;
}

// Returns on a wake, a due timer or the timeout without saying which; callers look at the queue
// again. An interrupted poll is restarted with the timer wait worked out afresh.
void block(Queue& q, int timeout_ms) {
  pollfd p{q.efd.get(), POLLIN, 0};
  int r;
  do {
    r = ::poll(&p, 1, wait_ms(q, timeout_ms));
  } while (r < 0 && errno == EINTR);
}

}  // namespace

std::uint32_t current_thread_id() { return static_cast<std::uint32_t>(::syscall(SYS_gettid)); }

// Keeps the low 32 bits, so the value wraps after about 49.7 days.
std::uint32_t tick_ms(const Clock& clock) {
  return static_cast<std::uint32_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(clock.steady_now().time_since_epoch()).count());
}

bool register_class(const WindowClass& window_class) {
  if (window_class.name.empty() || window_class.procedure == nullptr) return false;
  Global& g = global();
  std::lock_guard<std::mutex> lock(g.mu);
  // A name that differs only in case counts as taken: emplace keeps the first class and the call
  // returns false.
  return g.classes.emplace(window_class.name, window_class).second;
}

bool unregister_class(std::string_view name) {
  Global& g = global();
  std::lock_guard<std::mutex> lock(g.mu);
  auto it = g.classes.find(name);
  if (it == g.classes.end()) return false;
  for (const auto& [handle, record] : g.windows) {
    // Two names are equal when neither sorts before the other. A class stays registered while a
    // window of any thread uses it.
    if (!CaseInsensitiveLess{}(record.class_name, name) && !CaseInsensitiveLess{}(name, record.class_name)) {
      return false;
    }
  }
  g.classes.erase(it);
  return true;
}

namespace {

// Adds the record first, so that the procedure can already use the handle, then sends WM_NCCREATE,
// WM_CREATE, WM_SIZE if sized, and shows the window last. The procedure may end the window on the
// way, hence the is_window() checks before the later steps.
Handle create_window_impl(std::uint32_t ex_style, std::string_view class_name, std::uint32_t style, Rect place,
                          Handle parent, void* create_param, bool sized) {
  auto queue = make_own_queue();
  Global& g = global();
  Handle handle;
  WindowProc proc;
  std::string name;
  {
    std::lock_guard<std::mutex> lock(g.mu);
    auto it = g.classes.find(class_name);
    if (it == g.classes.end()) return 0;
    proc = it->second.procedure;
    name = it->second.name;
    // Handles go up in steps of 4 and are not reused, so a lower handle is an older window.
    handle = g.next_handle;
    g.next_handle += 4;
    WindowRecord record{name, proc, 0, parent, queue, false, style & ~WS_VISIBLE, ex_style, place, false,
                        g.next_order++};
    g.windows.emplace(handle, std::move(record));
  }
  // Lives on this stack frame, so the procedure must not keep the pointer after WM_CREATE.
  CreateParams params{create_param, name, parent};
  const LParam lparam = reinterpret_cast<LParam>(&params);
  // A zero answer refuses the window. It then gets WM_NCDESTROY but no WM_DESTROY, as WM_CREATE
  // was never sent.
  if (proc(handle, WM_NCCREATE, 0, lparam) == 0) {
    proc(handle, WM_NCDESTROY, 0, 0);
    std::lock_guard<std::mutex> lock(g.mu);
    g.windows.erase(handle);
    return 0;
  }
  if (proc(handle, WM_CREATE, 0, lparam) == -1) {
    // -1 from WM_CREATE takes the normal way out, so the procedure sees both WM_DESTROY and
    // WM_NCDESTROY.
    destroy_window(handle);
    return 0;
  }
  if (sized && is_window(handle)) {
    // WM_SIZE carries the width in the low 16 bits and the height in the high 16: 640 by 480 gives
    // 0x01E00280.
    const auto width = static_cast<std::uint32_t>(std::max(0, place.right - place.left)) & 0xFFFF;
    const auto height = static_cast<std::uint32_t>(std::max(0, place.bottom - place.top)) & 0xFFFF;
    proc(handle, WM_SIZE, 0, static_cast<LParam>(width | (height << 16)));
  }
  if ((style & WS_VISIBLE) != 0 && is_window(handle)) show_window(handle, SW_SHOW);
  return handle;
}

// The window's origin on the screen; g.mu held.
bool screen_origin(const Global& g, Handle window, std::int32_t& x, std::int32_t& y, int depth = 0) {
  auto it = g.windows.find(window);
  // The depth limit bounds the recursion on a long parent chain.
  if (it == g.windows.end() || depth > 1000) return false;
  x = it->second.place.left;
  y = it->second.place.top;
  // Only a child's place is relative to its parent. With the parent at 100,50 and the child at
  // 10,20 the result is 110,70.
  if ((it->second.style & WS_CHILD) != 0 && it->second.parent != 0 && it->second.parent != HWND_MESSAGE) {
    std::int32_t px = 0, py = 0;
    if (screen_origin(g, it->second.parent, px, py, depth + 1)) {
      x += px;
      y += py;
    }
  }
  return true;
}

}  // namespace

Handle create_window(std::string_view class_name, Handle parent, void* create_param) {
  return create_window_impl(0, class_name, 0, Rect{}, parent, create_param, false);
}

// CW_USEDEFAULT in x or width sets the whole pair to 0, whatever y or height says. A WS_CHILD
// window needs a live parent, and negative sizes count as 0.
Handle create_window_ex(std::uint32_t ex_style, std::string_view class_name, std::uint32_t style, int x, int y,
                        int width, int height, Handle parent, void* create_param) {
  if (x == CW_USEDEFAULT) x = y = 0;
  if (width == CW_USEDEFAULT) width = height = 0;
  if ((style & WS_CHILD) != 0 && !is_window(parent)) return 0;
  // The sum is formed in 64 bits because x plus width may not fit in an int.
  const Rect place{x, y, static_cast<std::int32_t>(static_cast<std::int64_t>(x) + std::max(0, width)),
                   static_cast<std::int32_t>(static_cast<std::int64_t>(y) + std::max(0, height))};
  return create_window_impl(ex_style, class_name, style, place, parent, create_param, true);
}

// Works only on the owning thread. The record stays in the table until after WM_NCDESTROY, so the
// procedure can still read its user data while it cleans up.
bool destroy_window(Handle window) {
  Global& g = global();
  WindowProc proc;
  {
    std::lock_guard<std::mutex> lock(g.mu);
    auto it = g.windows.find(window);
    if (it == g.windows.end() || it->second.owner.get() != own_queue() || it->second.destroying) return false;
    // A second call from within WM_DESTROY, or through a child, returns false here instead of
    // running the teardown twice.
    it->second.destroying = true;
    proc = it->second.procedure;
  }
  Queue& q = *own_queue();
  {
    std::lock_guard<std::mutex> lock(q.mu);
    // get_focus() returns this field without a liveness check, so a destroyed handle must not stay
    // in it.
    if (q.focus == window) q.focus = 0;
  }
  proc(window, WM_DESTROY, 0, 0);
  // Children and owned windows of this thread go with it, after its WM_DESTROY.
  std::vector<Handle> children;
  {
    std::lock_guard<std::mutex> lock(g.mu);
    for (const auto& [handle, record] : g.windows) {
      if (record.parent == window && record.owner.get() == own_queue()) children.push_back(handle);
    }
  }
  // The table has no order; sorting by handle destroys the oldest first.
  std::sort(children.begin(), children.end());
  for (Handle child : children) destroy_window(child);
  proc(window, WM_NCDESTROY, 0, 0);
  {
    std::lock_guard<std::mutex> lock(g.mu);
    g.windows.erase(window);
  }
  std::lock_guard<std::mutex> lock(q.mu);
  // Clears what is still queued for the handle, including messages posted while the procedure was
  // handling its destruction.
  std::erase_if(q.posted, [&](const Posted& p) { return p.message.window == window; });
  std::erase_if(q.timers, [&](const Timer& t) { return t.window == window; });
  return true;
}

bool is_window(Handle window) { return window != 0 && is_live(window); }

std::uint32_t window_thread(Handle window) {
  Global& g = global();
  std::lock_guard<std::mutex> lock(g.mu);
  auto it = g.windows.find(window);
  return it == g.windows.end() ? 0 : it->second.owner->tid;
}

LParam get_user_data(Handle window) {
  Global& g = global();
  std::lock_guard<std::mutex> lock(g.mu);
  auto it = g.windows.find(window);
  return it == g.windows.end() ? 0 : it->second.user_data;
}

LParam set_user_data(Handle window, LParam value) {
  Global& g = global();
  std::lock_guard<std::mutex> lock(g.mu);
  auto it = g.windows.find(window);
  if (it == g.windows.end()) return 0;
  // Returns the old value. A 0 may therefore mean either a missing window or that nothing was set
  // before.
  return std::exchange(it->second.user_data, value);
}

int show_state(Handle window) {
  Global& g = global();
  std::lock_guard<std::mutex> lock(g.mu);
  auto it = g.windows.find(window);
  return it == g.windows.end() ? -1 : it->second.show_state;
}

bool set_foreground_window(Handle window) {
  Global& g = global();
  std::lock_guard<std::mutex> lock(g.mu);
  if (g.windows.find(window) == g.windows.end()) return false;
  g.foreground = window;
  return true;
}

Handle foreground_window() {
  Global& g = global();
  std::lock_guard<std::mutex> lock(g.mu);
  // Destroying a window does not reset foreground, so a handle that has died is reported as 0
  // here.
  return g.windows.count(g.foreground) != 0 ? g.foreground : 0;
}

// WM_NCCREATE must be answered with non-zero, or creation is abandoned; 0 lets the other messages
// pass.
LResult def_window_proc(Handle, std::uint32_t message, WParam, LParam) { return message == WM_NCCREATE ? 1 : 0; }

// Window 0 posts to the calling thread itself, making its queue if needed. The target queue is
// copied out under Global::mu and pushed to afterwards, so the two locks are not nested.
bool post_message(Handle window, std::uint32_t message, WParam wparam, LParam lparam) {
  std::shared_ptr<Queue> target;
  if (window == 0) {
    target = make_own_queue();
  } else {
    Global& g = global();
    std::lock_guard<std::mutex> lock(g.mu);
    auto it = g.windows.find(window);
    if (it == g.windows.end()) return false;
    target = it->second.owner;
  }
  return push_posted(*target, Message{window, message, wparam, lparam, tick_ms()});
}

bool post_thread_message(std::uint32_t thread_id, std::uint32_t message, WParam wparam, LParam lparam) {
  std::shared_ptr<Queue> target;
  {
    Global& g = global();
    std::lock_guard<std::mutex> lock(g.mu);
    auto it = g.queues.find(thread_id);
    if (it == g.queues.end()) return false;
    target = it->second.lock();
  }
  // lock() gives null if the queue is already gone; a queue still held elsewhere after its thread
  // ended is refused by alive in push_posted().
  return target && push_posted(*target, Message{0, message, wparam, lparam, tick_ms()});
}

void post_quit_message(int exit_code) {
  auto q = make_own_queue();
  {
    std::lock_guard<std::mutex> lock(q->mu);
    // A later call before the quit is taken replaces the exit code; there is still only one
    // WM_QUIT.
    q->quit = true;
    q->quit_code = exit_code;
  }
  q->wake();
}

LResult send_message(Handle window, std::uint32_t message, WParam wparam, LParam lparam) {
  std::shared_ptr<Queue> target;
  {
    Global& g = global();
    std::lock_guard<std::mutex> lock(g.mu);
    auto it = g.windows.find(window);
    if (it == g.windows.end()) return 0;
    target = it->second.owner;
  }
  // On the owner's own thread the procedure runs at once, ahead of messages already posted.
  // Queueing it would have the thread wait for itself.
  if (target.get() == own_queue()) {
    LResult result = 0;
    call_procedure(window, message, wparam, lparam, result);
    return result;
  }
  auto self = make_own_queue();
  auto sent = std::make_shared<SentMessage>();
  sent->window = window;
  sent->message = message;
  sent->wparam = wparam;
  sent->lparam = lparam;
  sent->sender = self;
  {
    std::lock_guard<std::mutex> lock(target->mu);
    // Checked under the same lock as the push; otherwise an entry could land in a queue that has
    // already failed its pending sends, and the wait below would not end.
    if (!target->alive) return 0;
    target->sent.push_back(sent);
  }
  target->wake();
  for (;;) {
    // Drain before testing done. The receiver stores done and then wakes, so a completion after
    // the test leaves the descriptor readable and poll returns at once. Draining after the test
    // could swallow that wake.
    self->drain();
    if (sent->done.load(std::memory_order_acquire)) break;
    handle_sent(*self);  // a send back to us while we wait must not deadlock
    if (sent->done.load(std::memory_order_acquire)) break;
    pollfd p{self->efd.get(), POLLIN, 0};
    ::poll(&p, 1, -1);
  }
  // Other wake-ups consumed above may belong to posted messages: keep the
  // descriptor readable for a loop that watches it.
  self->wake();
  return sent->result;
}

bool get_message(Message& out, Handle window, std::uint32_t min, std::uint32_t max) {
  auto q = make_own_queue();
  for (;;) {
    // The drain comes before the search, so a message pushed after the search still makes block()
    // return. Non-matching messages stay queued.
    q->drain();
    // False means WM_QUIT, with the exit code in out.wparam.
    if (take(*q, out, window, min, max, true, UINT64_MAX)) return out.message != WM_QUIT;
    block(*q, -1);
  }
}

bool peek_message(Message& out, Handle window, std::uint32_t min, std::uint32_t max, bool remove) {
  auto q = make_own_queue();
  // Neither drains nor blocks, so the wake descriptor stays readable even when the queue has been
  // emptied this way. Sent messages are handled here too.
  return take(*q, out, window, min, max, remove, UINT64_MAX);
}

LResult dispatch_message(const Message& message) {
  // A timer with a callback goes straight to it and bypasses the window procedure; without one,
  // WM_TIMER is dispatched like other messages.
  if (message.message == WM_TIMER && message.lparam != 0) {
    reinterpret_cast<TimerProc>(message.lparam)(message.window, WM_TIMER, message.wparam, tick_ms());
    return 0;
  }
  if (message.window == 0) return 0;
  LResult result = 0;
  call_procedure(message.window, message.message, message.wparam, message.lparam, result);
  return result;
}

std::uint32_t get_style(Handle window) {
  Global& g = global();
  std::lock_guard<std::mutex> lock(g.mu);
  auto it = g.windows.find(window);
  if (it == g.windows.end()) return 0;
  return it->second.style | (it->second.visible ? WS_VISIBLE : 0);
}

std::uint32_t get_ex_style(Handle window) {
  Global& g = global();
  std::lock_guard<std::mutex> lock(g.mu);
  auto it = g.windows.find(window);
  return it == g.windows.end() ? 0 : it->second.ex_style;
}

bool get_window_rect(Handle window, Rect& out) {
  out = Rect{};
  Global& g = global();
  std::lock_guard<std::mutex> lock(g.mu);
  auto it = g.windows.find(window);
  if (it == g.windows.end()) return false;
  std::int32_t x = 0, y = 0;
  screen_origin(g, window, x, y);
  const Rect& place = it->second.place;
  out = Rect{x, y, x + (place.right - place.left), y + (place.bottom - place.top)};
  return true;
}

bool get_client_rect(Handle window, Rect& out) {
  out = Rect{};
  Global& g = global();
  std::lock_guard<std::mutex> lock(g.mu);
  auto it = g.windows.find(window);
  if (it == g.windows.end()) return false;
  const Rect& place = it->second.place;
  out = Rect{0, 0, place.right - place.left, place.bottom - place.top};
  return true;
}

bool move_window(Handle window, int x, int y, int width, int height) {
  // The sizes are limited to 16 bits each because WM_SIZE packs both into one value.
  width = std::clamp(width, 0, 0xFFFF);
  height = std::clamp(height, 0, 0xFFFF);
  {
    Global& g = global();
    std::lock_guard<std::mutex> lock(g.mu);
    auto it = g.windows.find(window);
    if (it == g.windows.end()) return false;
    it->second.place = Rect{x, y, x + width, y + height};
  }
  // Sent after the lock is released, even if the size is unchanged. For a window of another thread
  // this waits until that thread has handled it.
  send_message(window, WM_SIZE, 0,
               static_cast<LParam>(static_cast<std::uint32_t>(width) | (static_cast<std::uint32_t>(height) << 16)));
  return true;
}

Handle get_parent(Handle window) {
  Global& g = global();
  std::lock_guard<std::mutex> lock(g.mu);
  auto it = g.windows.find(window);
  // A message-only window reports no parent, although HWND_MESSAGE is what its record holds.
  if (it == g.windows.end() || it->second.parent == HWND_MESSAGE) return 0;
  return it->second.parent;
}

// Returns the former parent, so 0 may mean a refusal or that there was none. The place is left as
// it is and is read relative to the new parent if the window is a child.
Handle set_parent(Handle window, Handle parent) {
  Global& g = global();
  std::lock_guard<std::mutex> lock(g.mu);
  auto it = g.windows.find(window);
  if (it == g.windows.end()) return 0;
  if (parent != 0 && parent != HWND_MESSAGE) {
    // Refuse a cycle: the new parent may not be the window or below it.
    Handle up = parent;
    for (int depth = 0; up != 0 && up != HWND_MESSAGE && depth <= 1000; ++depth) {
      if (up == window) return 0;
      auto p = g.windows.find(up);
      // Also refuses a new parent that is not a live window, since the walk starts at the parent
      // itself.
      if (p == g.windows.end()) return 0;
      up = p->second.parent;
    }
  }
  // A fresh order puts the window on top of its new siblings.
  it->second.order = g.next_order++;
  return std::exchange(it->second.parent, parent);
}

// Returns whether the window was visible before, not whether the call worked. The command is
// recorded each time, but WM_SHOWWINDOW is sent only when visibility changes.
bool show_window(Handle window, int command) {
  const bool show = command != SW_HIDE;
  bool was_visible;
  {
    Global& g = global();
    std::lock_guard<std::mutex> lock(g.mu);
    auto it = g.windows.find(window);
    if (it == g.windows.end()) return false;
    was_visible = std::exchange(it->second.visible, show);
    it->second.show_state = command;
  }
  if (was_visible != show) send_message(window, WM_SHOWWINDOW, show ? 1 : 0, 0);
  return was_visible;
}

bool is_window_visible(Handle window) {
  Global& g = global();
  std::lock_guard<std::mutex> lock(g.mu);
  auto it = g.windows.find(window);
  return it != g.windows.end() && it->second.visible;
}

Handle get_window(Handle window, std::uint32_t command) {
  if (command != GW_CHILD) return 0;
  Global& g = global();
  std::lock_guard<std::mutex> lock(g.mu);
  if (g.windows.count(window) == 0) return 0;
  Handle top = 0;
  // Orders start at 1, so the first matching child beats this.
  std::uint64_t top_order = 0;
  for (const auto& [handle, record] : g.windows) {
    if (record.parent == window && (record.style & WS_CHILD) != 0 && record.order > top_order) {
      top = handle;
      top_order = record.order;
    }
  }
  return top;
}

// Focus is kept per thread, so only the caller's own windows are accepted; 0 clears it. The new
// focus is stored before the messages go out, so a procedure that asks during WM_KILLFOCUS already
// sees it.
Handle set_focus(Handle window) {
  if (window != 0 && window_thread(window) != current_thread_id()) return 0;
  auto q = make_own_queue();
  Handle previous;
  {
    std::lock_guard<std::mutex> lock(q->mu);
    previous = q->focus;
    if (previous == window) return previous;
    q->focus = window;
  }
  if (previous != 0 && is_window(previous)) send_message(previous, WM_KILLFOCUS, window, 0);
  if (window != 0) send_message(window, WM_SETFOCUS, previous, 0);
  return previous;
}

Handle get_focus() {
  Queue* q = own_queue();
  if (q == nullptr) return 0;
  std::lock_guard<std::mutex> lock(q->mu);
  return q->focus;
}

std::uintptr_t set_timer(Handle window, std::uintptr_t id, std::uint32_t elapse_ms, TimerProc proc,
                         const Clock& clock) {
  if (window == 0 || window_thread(window) != current_thread_id()) return 0;
  auto q = make_own_queue();
  // Intervals below 10 ms are raised to 10, so a 0 ms timer is not due again at once and cannot
  // hold pump() in its loop.
  const std::uint32_t elapse = std::max<std::uint32_t>(elapse_ms, 10);
  {
    std::lock_guard<std::mutex> lock(q->mu);
    const auto due = clock.steady_now() + std::chrono::milliseconds(elapse);
    // Setting the same window and id again replaces the timer and restarts its interval.
    auto it = std::find_if(q->timers.begin(), q->timers.end(),
                           [&](const Timer& t) { return t.window == window && t.id == id; });
    if (it != q->timers.end()) {
      *it = Timer{window, id, elapse, proc, due, &clock};
    } else {
      q->timers.push_back(Timer{window, id, elapse, proc, due, &clock});
    }
  }
  // Makes an outer loop that watches the descriptor come back and ask next_timer_ms() for the new
  // wait.
  q->wake();
  // 0 signals failure, so an id of 0 is answered with 1. The timer is still stored under 0, and
  // that is the id kill_timer() must be given.
  return id == 0 ? 1 : id;
}

bool kill_timer(Handle window, std::uintptr_t id) {
  Queue* q = own_queue();
  if (q == nullptr) return false;
  std::lock_guard<std::mutex> lock(q->mu);
  // No WM_TIMER of the removed timer is left behind, since take() makes them only on request.
  return std::erase_if(q->timers, [&](const Timer& t) { return t.window == window && t.id == id; }) != 0;
}

std::uint32_t register_window_message(std::string_view name) {
  if (name.empty()) return 0;
  Global& g = global();
  std::lock_guard<std::mutex> lock(g.mu);
  auto it = g.registered.find(name);
  if (it != g.registered.end()) return it->second;
  // Once the numbers run out, new names get 0 while known names are still found above.
  if (g.next_registered == 0xFFFF) return 0;
  const std::uint32_t number = g.next_registered++;
  g.registered.emplace(std::string(name), number);
  return number;
}

// Makes the queue if needed and returns its descriptor, which the queue still owns: the caller may
// poll it but must not close it.
int ensure_queue() { return make_own_queue()->efd.get(); }

int wake_fd() {
  Queue* q = own_queue();
  return q ? q->efd.get() : -1;
}

int next_timer_ms() {
  Queue* q = own_queue();
  if (q == nullptr) return -1;
  std::lock_guard<std::mutex> lock(q->mu);
  return first_timer_ms(*q);
}

// Dispatches what is waiting and returns the number handled, or -1 on WM_QUIT. With nothing
// waiting it blocks up to timeout_ms: 0 does not wait, a negative value waits without limit, and 0
// is returned when the time runs out.
int pump(int timeout_ms, int* exit_code, const Clock& clock) {
  auto q = make_own_queue();
  const auto deadline = clock.steady_now() + std::chrono::milliseconds(timeout_ms < 0 ? 0 : timeout_ms);
  int count = 0;
  for (;;) {
    q->drain();
    // Only what is waiting now: messages posted by what we dispatch wait for the next pump.
    std::uint64_t limit;
    {
      std::lock_guard<std::mutex> lock(q->mu);
      // The last number given out so far: if next_seq is 8, messages up to 7 are taken and the one
      // posted next, number 8, stays.
      limit = q->next_seq - 1;
    }
    Message m;
    while (take(*q, m, 0, 0, 0, true, limit)) {
      if (m.message == WM_QUIT) {
        if (exit_code) *exit_code = static_cast<int>(m.wparam);
        return -1;
      }
      dispatch_message(m);
      ++count;
    }
    if (count > 0 || timeout_ms == 0) return count;
    int remaining = -1;
    if (timeout_ms > 0) {
      // Worked out again on each round, so wake-ups that bring no message do not extend the total
      // wait. Rounding up avoids a zero wait while time is left.
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - clock.steady_now()).count();
      if (left <= 0) return count;
      remaining = static_cast<int>(left);
    }
    block(*q, remaining);
  }
}

int run_loop() {
  Message m;
  while (get_message(m)) dispatch_message(m);
  // get_message() fills m with WM_QUIT before it returns false, so wparam holds the exit code.
  return static_cast<int>(m.wparam);
}

}  // namespace platform::window
