/*
 * Exercises a window and message-queue layer with Win32-style calls: classes, creation and
 * destruction, messages, timers, focus and window order. Posted messages wait in the queue of the
 * thread that owns the window until that thread pumps, whereas a sent message runs the procedure
 * on the owner and returns its result. Tests that send across threads therefore keep an owner
 * thread pumping until a stop flag is set. The procedures record what they receive in shared state
 * that the fixtures set up anew, and the tests compare that record with the expected sequence.
 */
#include "platform/window.h"

#include <gtest/gtest.h>
#include <poll.h>

#include <atomic>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "platform/testing/fake_clock.h"
#include "testkit/wait/wait.h"

namespace {

using namespace std::chrono_literals;

namespace w = platform::window;

// Records what the procedure of a test window sees.
struct Seen {
  // The three vectors grow together, so one index describes the same message in each. There is no
  // lock: a test reads them only after a join or a completed send has put the writes behind it.
  std::vector<std::uint32_t> messages;
  std::vector<std::uint32_t> threads;
  std::vector<w::LParam> lparams;
};
// A window procedure is a plain function without a context argument, so it finds the running
// test's record here; null means nothing is recorded.
std::atomic<Seen*> g_seen{nullptr};

// Keeps the creation parameter as user data, records the message and answers WM_USER + 50 with
// twice wparam. That answer shows a sender that the procedure really ran, since a failed send
// gives 0.
w::LResult recording_proc(w::Handle window, std::uint32_t message, w::WParam wparam, w::LParam lparam) {
  Seen* seen = g_seen.load();
  // Only during this message is lparam taken as a pointer to the creation parameters.
  if (message == w::WM_NCCREATE) {
    auto* params = reinterpret_cast<w::CreateParams*>(lparam);
    w::set_user_data(window, reinterpret_cast<w::LParam>(params->create_param));
  }
  if (seen != nullptr) {
    seen->messages.push_back(message);
    seen->threads.push_back(w::current_thread_id());
    seen->lparams.push_back(lparam);
  }
  if (message == w::WM_USER + 50) return static_cast<w::LResult>(wparam * 2);
  return w::def_window_proc(window, message, wparam, lparam);
}

class WindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The test's name is part of the class name, so a class left behind by one test cannot block
    // the next.
    class_name_ = "TestClass_" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name());
    ASSERT_TRUE(w::register_class({class_name_, &recording_proc, 0}));
    g_seen = &seen_;
  }
  void TearDown() override {
    // Cleared before the fixture, and `seen_` with it, is destroyed.
    g_seen = nullptr;
    w::unregister_class(class_name_);
  }
  std::string class_name_;
  Seen seen_;
};

TEST_F(WindowTest, ClassRegistrationRules) {
  EXPECT_FALSE(w::register_class({class_name_, &recording_proc, 0}));
  EXPECT_FALSE(w::register_class({"NoProc", nullptr, 0}));
  w::Handle h = w::create_window(class_name_);
  ASSERT_NE(h, 0u);
  EXPECT_FALSE(w::unregister_class(class_name_));  // a window of it is alive
  EXPECT_TRUE(w::destroy_window(h));
  EXPECT_TRUE(w::unregister_class(class_name_));
  EXPECT_FALSE(w::unregister_class(class_name_));
  EXPECT_EQ(w::create_window(class_name_), 0u);
  // The name is free again after unregistering, and TearDown finds a class to remove.
  EXPECT_TRUE(w::register_class({class_name_, &recording_proc, 0}));
}

TEST_F(WindowTest, CreationAndDestructionMessages) {
  int marker = 0;
  w::Handle h = w::create_window(class_name_, w::HWND_MESSAGE, &marker);
  ASSERT_NE(h, 0u);
  EXPECT_TRUE(w::is_window(h));
  EXPECT_EQ(w::get_user_data(h), reinterpret_cast<w::LParam>(&marker));
  EXPECT_EQ(w::window_thread(h), w::current_thread_id());
  // Never pumped on purpose: the checks below show that destroying the window discards it, so
  // WM_USER does not appear in the recorded list.
  ASSERT_TRUE(w::post_message(h, w::WM_USER, 1, 2));
  EXPECT_TRUE(w::destroy_window(h));
  EXPECT_FALSE(w::is_window(h));
  EXPECT_FALSE(w::destroy_window(h));
  EXPECT_FALSE(w::post_message(h, w::WM_USER, 0, 0));
  // A live window would have answered 2.
  EXPECT_EQ(w::send_message(h, w::WM_USER + 50, 1, 0), 0);
  w::Message m;
  EXPECT_FALSE(w::peek_message(m));  // the posted message went with the window
  EXPECT_EQ(seen_.messages, (std::vector<std::uint32_t>{w::WM_NCCREATE, w::WM_CREATE, w::WM_DESTROY, w::WM_NCDESTROY}));
}

TEST_F(WindowTest, PostsFromWorkerRunInOrderOnOwnerThread) {
  w::Handle h = w::create_window(class_name_);
  // Drops the creation messages, leaving only the posted ones to compare.
  seen_ = {};
  std::thread worker([&] {
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(w::post_message(h, w::WM_USER + 1, 0, i));
  });
  // Joining first means all three messages are queued before the pump, so its count is exactly 3.
  worker.join();
  pollfd p{w::wake_fd(), POLLIN, 0};
  EXPECT_EQ(::poll(&p, 1, 1000), 1);  // a GLib loop watching the descriptor would wake
  EXPECT_EQ(w::pump(0), 3);
  EXPECT_EQ(seen_.lparams, (std::vector<w::LParam>{0, 1, 2}));
  for (auto tid : seen_.threads) EXPECT_EQ(tid, w::current_thread_id());
  w::destroy_window(h);
}

TEST_F(WindowTest, SendMessageAcrossThreadsWaitsForTheOwner) {
  std::promise<w::Handle> made;
  std::atomic<bool> stop{false};
  // The window is created on the thread that will pump for it, and its handle comes back through
  // the promise once it exists.
  std::thread owner([&] {
    w::Handle h = w::create_window(class_name_);
    made.set_value(h);
    while (!stop) w::pump(20);
    w::destroy_window(h);
  });
  const w::Handle h = made.get_future().get();
  // The owner runs the procedure inside its pump while this thread waits: 21 * 2 = 42.
  EXPECT_EQ(w::send_message(h, w::WM_USER + 50, 21, 0), 42);
  EXPECT_NE(seen_.threads.back(), w::current_thread_id());
  stop = true;
  // Wakes the owner from its pump so it sees the flag at once; the flag must be set before this
  // post.
  w::post_message(h, w::WM_NULL, 0, 0);
  owner.join();
}

// A procedure that, when sent WM_USER + 60, sends WM_USER + 50 back to the
// window whose handle is in wparam: the first sender must handle it while it waits.
w::LResult bouncing_proc(w::Handle window, std::uint32_t message, w::WParam wparam, w::LParam lparam) {
  if (message == w::WM_USER + 60) return w::send_message(static_cast<w::Handle>(wparam), w::WM_USER + 50, 5, 0) + 1;
  return recording_proc(window, message, wparam, lparam);
}

TEST_F(WindowTest, NestedSendBackDoesNotDeadlock) {
  ASSERT_TRUE(w::register_class({"Bouncer", &bouncing_proc, 0}));
  // Belongs to this thread, which never pumps here and can serve the window only from inside its
  // own send.
  w::Handle mine = w::create_window(class_name_);
  std::promise<w::Handle> made;
  std::atomic<bool> stop{false};
  std::thread owner([&] {
    w::Handle h = w::create_window("Bouncer");
    made.set_value(h);
    while (!stop) w::pump(20);
    w::destroy_window(h);
  });
  const w::Handle theirs = made.get_future().get();
  // This thread waits while the owner runs bouncing_proc, which sends 5 back to `mine`. The
  // waiting thread handles that and returns 10, and the bouncer adds 1, giving 11. If a waiting
  // sender did not serve incoming sends, both threads would wait for each other forever.
  EXPECT_EQ(w::send_message(theirs, w::WM_USER + 60, mine, 0), 11);
  stop = true;
  w::post_message(theirs, w::WM_NULL, 0, 0);
  owner.join();
  w::destroy_window(mine);
  w::unregister_class("Bouncer");
}

TEST_F(WindowTest, WindowsOfAnEndedThreadAreGone) {
  w::Handle h = 0;
  // The thread ends without destroying its window, so its end alone has to remove it.
  std::thread t([&] { h = w::create_window(class_name_); });
  t.join();
  EXPECT_FALSE(w::is_window(h));
  EXPECT_FALSE(w::post_message(h, w::WM_USER, 0, 0));
  EXPECT_EQ(w::send_message(h, w::WM_USER + 50, 1, 0), 0);
}

TEST_F(WindowTest, TimersFireOnTheirClockUntilKilled) {
  // Time moves only through advance, which makes the millisecond values below exact.
  platform::testing::FakeClock clock;
  w::Handle h = w::create_window(class_name_);
  seen_ = {};
  const auto fired = [this] { return std::count(seen_.messages.begin(), seen_.messages.end(), w::WM_TIMER); };
  EXPECT_EQ(w::set_timer(h, 7, 10, nullptr, clock), 7u);
  EXPECT_EQ(w::next_timer_ms(), 10);
  clock.advance(9ms);
  EXPECT_EQ(w::pump(0), 0);
  // 10 ms period less the 9 ms gone by; the pump before it had nothing due.
  EXPECT_EQ(w::next_timer_ms(), 1);
  clock.advance(1ms);
  EXPECT_EQ(w::pump(0), 1);
  EXPECT_EQ(fired(), 1);
  EXPECT_EQ(w::next_timer_ms(), 10);  // the next period starts at the take
  clock.advance(10ms);
  EXPECT_EQ(w::pump(0), 1);
  EXPECT_EQ(fired(), 2);
  EXPECT_TRUE(w::kill_timer(h, 7));
  EXPECT_FALSE(w::kill_timer(h, 7));
  // -1 means that no timer is left, which differs from 0, a timer due now.
  EXPECT_EQ(w::next_timer_ms(), -1);
  // A timer without a window is refused here, and 0 reports that.
  EXPECT_EQ(w::set_timer(0, 1, 10), 0u);
  w::destroy_window(h);
}

std::atomic<int> g_timer_proc_calls{0};
void count_timer(w::Handle, std::uint32_t message, std::uintptr_t id, std::uint32_t) {
  if (message == w::WM_TIMER && id == 3) ++g_timer_proc_calls;
}

TEST_F(WindowTest, TimerWithItsOwnProcedure) {
  w::Handle h = w::create_window(class_name_);
  seen_ = {};
  w::set_timer(h, 3, 10, &count_timer);  // on the real clock
  // The pump has to run inside the wait, because the timer is delivered on this thread only while
  // it pumps.
  EXPECT_TRUE(testkit::wait_until([] {
    w::pump(0);
    return g_timer_proc_calls.load() >= 1;
  }));
  // A timer with its own procedure goes there instead of to the window's procedure.
  EXPECT_EQ(std::count(seen_.messages.begin(), seen_.messages.end(), w::WM_TIMER), 0);
  w::destroy_window(h);  // kills the timer
  EXPECT_FALSE(w::kill_timer(h, 3));
}

TEST_F(WindowTest, RangeFilterDrainsUserMessagesOnly) {
  w::Handle h = w::create_window(class_name_);
  w::post_message(h, w::WM_SIZE, 0, 0);
  w::post_message(h, w::WM_USER + 3, 0, 0);
  w::post_message(h, 0xC123, 0, 0);
  // The filter starts at WM_USER, so WM_SIZE, which has a lower number, stays queued although it
  // was posted first.
  std::vector<std::uint32_t> drained;
  w::Message m;
  while (w::peek_message(m, h, w::WM_USER, 0xFFFFFFFF)) drained.push_back(m.message);
  EXPECT_EQ(drained, (std::vector<std::uint32_t>{w::WM_USER + 3, 0xC123}));
  // Looking without removing leaves the message in place, so the next peek still takes it and the
  // one after finds nothing.
  ASSERT_TRUE(w::peek_message(m, 0, 0, 0, /*remove=*/false));
  EXPECT_EQ(m.message, w::WM_SIZE);
  ASSERT_TRUE(w::peek_message(m));
  EXPECT_FALSE(w::peek_message(m));
  w::destroy_window(h);
}

TEST_F(WindowTest, PumpLeavesWhatDispatchPostsForTheNextPump) {
  w::Handle h = w::create_window(class_name_);
  // Posts WM_USER again each time it handles one, so a pump that ran until the queue was empty
  // would never return.
  struct Reposter {
    static w::LResult proc(w::Handle window, std::uint32_t message, w::WParam, w::LParam) {
      if (message == w::WM_USER) w::post_message(window, w::WM_USER, 0, 0);
      // By Win32 convention a zero answer to WM_NCCREATE refuses the window, and this procedure
      // does not pass messages on to the default one.
      return message == w::WM_NCCREATE ? 1 : 0;
    }
  };
  ASSERT_TRUE(w::register_class({"Reposter", &Reposter::proc, 0}));
  w::Handle r = w::create_window("Reposter");
  w::post_message(r, w::WM_USER, 0, 0);
  // Counts only the message queued before the pump began; the one posted while dispatching is left
  // for the second call.
  EXPECT_EQ(w::pump(0), 1);
  EXPECT_EQ(w::pump(0), 1);
  w::destroy_window(r);
  // The last repost was discarded together with its window.
  EXPECT_EQ(w::pump(0), 0);
  w::unregister_class("Reposter");
  w::destroy_window(h);
}

TEST(WindowMessages, RegisteredNumbersAreSharedByName) {
  const auto a = w::register_window_message("WV2_RUN_ASYNC_TASK_test");
  EXPECT_GE(a, w::kFirstRegisteredMessage);
  // The name is matched without regard to case, so both spellings get one number.
  EXPECT_EQ(w::register_window_message("wv2_run_async_task_TEST"), a);
  EXPECT_NE(w::register_window_message("another_name"), a);
  EXPECT_EQ(w::register_window_message(""), 0u);
}

TEST(WindowMessages, QuitEndsTheLoopWithItsCode) {
  // A thread of its own keeps the quit requests and the thread message out of the main thread's
  // queue.
  std::thread t([] {
    w::post_message(0, w::WM_USER, 9, 0);  // a thread message
    w::Message m;
    ASSERT_TRUE(w::get_message(m));
    EXPECT_EQ(m.window, 0u);
    EXPECT_EQ(m.wparam, 9u);
    // A thread message has no window and so no procedure to run; dispatching it gives 0.
    EXPECT_EQ(w::dispatch_message(m), 0);
    w::post_quit_message(4);
    EXPECT_EQ(w::run_loop(), 4);
    w::post_quit_message(6);
    int code = 0;
    // -1 reports the quit, as a count of handled messages cannot be negative, and the exit code
    // comes through the pointer.
    EXPECT_EQ(w::pump(0, &code), -1);
    EXPECT_EQ(code, 6);
  });
  t.join();
}

TEST(WindowMessages, ThreadMessagesNeedAQueue) {
  std::promise<std::uint32_t> id;
  std::promise<void> go;
  std::atomic<int> got{0};
  std::thread t([&] {
    // The queue must exist before the id is published, or the post could come too early and be
    // refused.
    w::ensure_queue();
    id.set_value(w::current_thread_id());
    // Holds the thread until the post is done, so a single peek is enough.
    go.get_future().wait();
    w::Message m;
    if (w::peek_message(m) && m.message == w::WM_APP) got = 1;
  });
  const auto tid = id.get_future().get();
  EXPECT_TRUE(w::post_thread_message(tid, w::WM_APP, 0, 0));
  go.set_value();
  t.join();
  EXPECT_EQ(got, 1);
  // The thread has ended and its queue with it.
  EXPECT_FALSE(w::post_thread_message(tid, w::WM_APP, 0, 0));
}

// Records what each window of the class "Placed" receives.
struct PlacedLog {
  // Held in a function because the procedure has no context to reach a fixture; SetUp empties it
  // for each test.
  static std::vector<std::pair<w::Handle, std::uint32_t>>& log() {
    static std::vector<std::pair<w::Handle, std::uint32_t>> entries;
    return entries;
  }
  static w::LParam& last_size() {
    // Starts at -1, which differs from the sizes the tests expect, so a WM_SIZE that never came
    // would show.
    static w::LParam size = -1;
    return size;
  }
  static w::LResult proc(w::Handle h, std::uint32_t message, w::WParam wparam, w::LParam lparam) {
    // Only these messages are logged, which keeps the other creation traffic out of the compared
    // sequences.
    if (message == w::WM_SIZE || message == w::WM_SETFOCUS || message == w::WM_KILLFOCUS ||
        message == w::WM_DESTROY || message == w::WM_SHOWWINDOW) {
      log().emplace_back(h, message);
    }
    if (message == w::WM_SIZE) last_size() = lparam;
    return w::def_window_proc(h, message, wparam, lparam);
  }
};

class PlacedWindows : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(w::register_class({"Placed", &PlacedLog::proc, 0}));
    PlacedLog::log().clear();
  }
  void TearDown() override { w::unregister_class("Placed"); }
};

TEST_F(PlacedWindows, PlacesSizesAndReportsTheClientSize) {
  w::Handle top = w::create_window_ex(0, "Placed", w::WS_POPUP, 100, 50, 640, 480, 0);
  ASSERT_NE(top, 0u);
  // WM_SIZE carries the height in the upper 16 bits and the width in the lower: 480 * 65536 + 640.
  EXPECT_EQ(PlacedLog::last_size(), (480 << 16) | 640);
  EXPECT_FALSE(w::is_window_visible(top));
  w::Handle child = w::create_window_ex(w::WS_EX_CONTROLPARENT, "Placed", w::WS_CHILD | w::WS_CLIPCHILDREN, 10,
                                        20, 300, 200, top);
  ASSERT_NE(child, 0u);
  EXPECT_EQ(w::get_style(child), w::WS_CHILD | w::WS_CLIPCHILDREN);
  EXPECT_EQ(w::get_ex_style(child), w::WS_EX_CONTROLPARENT);
  w::Rect r;
  // The window rectangle is in screen coordinates: the parent at (100, 50) plus the child's (10,
  // 20) gives (110, 70), and 300 by 200 more gives (410, 270).
  ASSERT_TRUE(w::get_window_rect(child, r));
  EXPECT_EQ(r.left, 110);
  EXPECT_EQ(r.top, 70);
  EXPECT_EQ(r.right, 410);
  EXPECT_EQ(r.bottom, 270);
  ASSERT_TRUE(w::move_window(child, 0, 0, 800, 600));
  EXPECT_EQ(PlacedLog::last_size(), (600 << 16) | 800);
  // The client rectangle starts at its own origin, so right and bottom are the width and height.
  ASSERT_TRUE(w::get_client_rect(child, r));
  EXPECT_EQ(r.right, 800);
  EXPECT_EQ(r.bottom, 600);
  // Default places give a child or popup nothing.
  w::Handle d = w::create_window_ex(0, "Placed", w::WS_POPUP, w::CW_USEDEFAULT, 0, w::CW_USEDEFAULT, 0, top);
  ASSERT_TRUE(w::get_window_rect(d, r));
  EXPECT_EQ(r.left, 0);
  EXPECT_EQ(r.right, 0);
  EXPECT_EQ(w::get_parent(d), top);
  // A child needs a live parent.
  EXPECT_EQ(w::create_window_ex(0, "Placed", w::WS_CHILD, 0, 0, 1, 1, 0), 0u);
  EXPECT_FALSE(w::get_window_rect(0x7fff0, r));
  w::destroy_window(top);
  // Children and owned windows go with their parent.
  EXPECT_FALSE(w::is_window(child));
  EXPECT_FALSE(w::is_window(d));
}

TEST_F(PlacedWindows, ShowParentAndChildOrder) {
  w::Handle a = w::create_window_ex(0, "Placed", w::WS_POPUP | w::WS_VISIBLE, 0, 0, 10, 10, 0);
  w::Handle b = w::create_window_ex(0, "Placed", w::WS_POPUP, 0, 0, 10, 10, 0);
  EXPECT_TRUE(w::is_window_visible(a));
  // The result is whether the window was visible before the call, not whether the call worked:
  // hidden gives false, and the next two find it shown.
  EXPECT_FALSE(w::show_window(b, w::SW_SHOW));
  EXPECT_TRUE(w::show_window(b, w::SW_SHOW));
  EXPECT_TRUE(w::show_window(b, w::SW_HIDE));
  EXPECT_FALSE(w::is_window_visible(b));
  w::Handle c1 = w::create_window_ex(0, "Placed", w::WS_CHILD, 0, 0, 5, 5, a);
  w::Handle c2 = w::create_window_ex(0, "Placed", w::WS_CHILD, 0, 0, 5, 5, a);
  // A new child goes on top of its siblings, so the one created last comes first.
  EXPECT_EQ(w::get_window(a, w::GW_CHILD), c2);
  EXPECT_EQ(w::get_parent(c1), a);
  // Returns the previous parent, and 0 when the move is refused.
  EXPECT_EQ(w::set_parent(c1, b), a);
  EXPECT_EQ(w::get_parent(c1), b);
  EXPECT_EQ(w::get_window(b, w::GW_CHILD), c1);
  EXPECT_EQ(w::set_parent(b, c1), 0u);  // its own child cannot hold it
  EXPECT_EQ(w::set_parent(c1, a), b);
  EXPECT_EQ(w::get_window(a, w::GW_CHILD), c1);  // the re-parented one is on top
  EXPECT_EQ(w::get_window(b, w::GW_CHILD), 0u);
  w::destroy_window(a);
  w::destroy_window(b);
}

TEST_F(PlacedWindows, FocusBelongsToTheThreadAndMovesWithMessages) {
  w::Handle a = w::create_window_ex(0, "Placed", w::WS_POPUP, 0, 0, 10, 10, 0);
  w::Handle b = w::create_window_ex(0, "Placed", w::WS_CHILD, 0, 0, 5, 5, a);
  // Creation may log messages too; only the focus changes are to be compared.
  PlacedLog::log().clear();
  EXPECT_EQ(w::set_focus(a), 0u);
  EXPECT_EQ(w::get_focus(), a);
  // Returns the window that had the focus before; the old one is told of the loss before the new
  // one hears of the gain.
  EXPECT_EQ(w::set_focus(b), a);
  EXPECT_EQ(w::get_focus(), b);
  const std::vector<std::pair<w::Handle, std::uint32_t>> expected{
      {a, w::WM_SETFOCUS}, {a, w::WM_KILLFOCUS}, {b, w::WM_SETFOCUS}};
  EXPECT_EQ(PlacedLog::log(), expected);
  // Focus is kept per thread: another thread can neither move it to a window it does not own nor
  // see it.
  std::thread other([&] {
    EXPECT_EQ(w::set_focus(a), 0u);  // not its window
    EXPECT_EQ(w::get_focus(), 0u);
  });
  other.join();
  EXPECT_EQ(w::get_focus(), b);
  w::destroy_window(b);
  EXPECT_EQ(w::get_focus(), 0u);
  w::destroy_window(a);
}

}  // namespace

namespace {

TEST(WindowShowState, RemembersTheLastCommandAndTheForegroundWindow) {
  platform::window::WindowClass windowClass;
  windowClass.name = "ShowStateTestClass";
  windowClass.procedure = &platform::window::def_window_proc;
  ASSERT_TRUE(platform::window::register_class(windowClass));
  platform::window::Handle window = platform::window::create_window("ShowStateTestClass");
  ASSERT_NE(window, 0u);
  // 0 stands for a window that has had no show command yet, while -1 further down stands for a
  // handle that is no longer a window.
  EXPECT_EQ(platform::window::show_state(window), 0);
  EXPECT_FALSE(platform::window::show_window(window, platform::window::SW_MINIMIZE));  // was hidden
  EXPECT_EQ(platform::window::show_state(window), platform::window::SW_MINIMIZE);
  EXPECT_TRUE(platform::window::set_foreground_window(window));
  EXPECT_EQ(platform::window::foreground_window(), window);
  platform::window::destroy_window(window);
  // Destroying the foreground window leaves no stale handle behind.
  EXPECT_EQ(platform::window::foreground_window(), 0u);
  EXPECT_EQ(platform::window::show_state(window), -1);
  EXPECT_FALSE(platform::window::set_foreground_window(window));
  EXPECT_TRUE(platform::window::unregister_class("ShowStateTestClass"));
}

}  // namespace
