#include "browserhost/base/main_thread_task_queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "browserhost/base/dispose.h"
#include "browserhost/base/module.h"
#include "browserhost/wv2/message_loop.h"
#include "platform/window.h"

namespace {

namespace pw = platform::window;

// Dispatches exactly one waiting message of the calling thread; false when none waits.
bool DispatchOne() {
  pw::Message m;
  if (!pw::peek_message(m)) return false;
  pw::dispatch_message(m);
  return true;
}

TEST(MainThreadTaskQueue, TasksFromWorkerRunInOrderOnFirstNotification) {
  base::MainThreadTaskQueue queue;
  std::vector<int> order;
  std::vector<std::uint32_t> threads;
  std::thread worker([&] {
    for (int i = 1; i <= 3; ++i) {
      ASSERT_TRUE(queue.PostTask([&, i] {
        order.push_back(i);
        threads.push_back(pw::current_thread_id());
      }));
    }
  });
  worker.join();
  ASSERT_TRUE(DispatchOne());
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
  for (auto t : threads) EXPECT_EQ(t, pw::current_thread_id());
  // The two other notifications find nothing left.
  EXPECT_TRUE(DispatchOne());
  EXPECT_TRUE(DispatchOne());
  EXPECT_EQ(order.size(), 3u);
  EXPECT_FALSE(DispatchOne());
}

TEST(MainThreadTaskQueue, TaskPostedByTaskRunsAtNextNotification) {
  base::MainThreadTaskQueue queue;
  std::vector<std::string> ran;
  queue.PostTask([&] {
    ran.push_back("first");
    queue.PostTask([&] { ran.push_back("second"); });
  });
  ASSERT_TRUE(DispatchOne());
  EXPECT_EQ(ran, (std::vector<std::string>{"first"}));
  ASSERT_TRUE(DispatchOne());
  EXPECT_EQ(ran, (std::vector<std::string>{"first", "second"}));
}

TEST(MainThreadTaskQueue, TaskMessagesReachTheLastHandlerOfTheirId) {
  base::MainThreadTaskQueue queue;
  std::vector<std::string> calls;
  ASSERT_TRUE(queue.SetTaskHandler(2, [&](WPARAM, LPARAM) {
    calls.push_back("old");
    return 0;
  }));
  ASSERT_TRUE(queue.SetTaskHandler(2, [&](WPARAM w, LPARAM l) {
    calls.push_back("new " + std::to_string(w) + " " + std::to_string(l) + " " +
                    std::to_string(pw::current_thread_id()));
    return 0;
  }));
  std::thread worker([&] { ASSERT_TRUE(queue.PostTaskMessage(2, 0, -7)); });
  worker.join();
  pw::Message m;
  ASSERT_TRUE(pw::peek_message(m, 0, 0, 0, /*remove=*/false));
  EXPECT_EQ(m.message, 0x0403u);
  ASSERT_TRUE(DispatchOne());
  EXPECT_EQ(calls, (std::vector<std::string>{"new 0 -7 " + std::to_string(pw::current_thread_id())}));
  // An id without a handler reaches nothing; a removed handler is not called.
  queue.RemoveTaskHandler(2);
  ASSERT_TRUE(queue.PostTaskMessage(2, 1, 1));
  ASSERT_TRUE(queue.PostTaskMessage(5, 1, 1));
  while (DispatchOne()) {
  }
  EXPECT_EQ(calls.size(), 1u);
}

TEST(MainThreadTaskQueue, ShutdownRunsLeftoversAndRefusesLaterPosts) {
  base::MainThreadTaskQueue queue;
  std::vector<int> order;
  int handled = 0;
  queue.SetTaskHandler(1, [&](WPARAM, LPARAM) {
    ++handled;
    return 0;
  });
  queue.PostTaskMessage(1, 0, 0);
  queue.PostTask([&] { order.push_back(1); });
  // A leftover task that posts again must neither deadlock nor run its post.
  queue.PostTask([&] {
    order.push_back(2);
    EXPECT_FALSE(queue.PostTask([&] { order.push_back(99); }));
  });
  EXPECT_TRUE(queue.Shutdown());
  EXPECT_EQ(order, (std::vector<int>{1, 2}));
  EXPECT_EQ(handled, 1);  // the task message waiting for the window still reached its handler
  EXPECT_FALSE(DispatchOne());  // the waiting notifications went with the window
  EXPECT_FALSE(queue.PostTask([&] { order.push_back(3); }));
  EXPECT_FALSE(queue.PostTaskMessage(1, 0, 0));
  EXPECT_FALSE(queue.SetTaskHandler(1, nullptr));
  EXPECT_TRUE(queue.Shutdown());  // a second shutdown finds nothing
  EXPECT_EQ(order.size(), 2u);
}

// Windows of the message-only class cannot be made while this lives: the
// class is taken by a procedure that refuses every creation.
class RefusedMessageOnlyWindows {
 public:
  RefusedMessageOnlyWindows() {
    // No window of the class lives at this point, so the real procedure's
    // registration (if an earlier test made one) can go.
    pw::unregister_class(browserhost::MessageOnlyClassNameUtf8());
    registered_ = pw::register_class({browserhost::MessageOnlyClassNameUtf8(), &Refuse, 0x0200});
  }
  ~RefusedMessageOnlyWindows() {
    if (registered_) pw::unregister_class(browserhost::MessageOnlyClassNameUtf8());
  }
  bool registered() const { return registered_; }

 private:
  static pw::LResult Refuse(pw::Handle, std::uint32_t message, pw::WParam, pw::LParam) {
    return message == pw::WM_NCCREATE ? 0 : 1;
  }
  bool registered_ = false;
};

TEST(MainThreadTaskQueue, WithoutAWindowTasksWaitForShutdown) {
  RefusedMessageOnlyWindows refused;
  ASSERT_TRUE(refused.registered());
  base::MainThreadTaskQueue queue;
  std::vector<int> order;
  std::thread worker([&] {
    EXPECT_TRUE(queue.PostTask([&] { order.push_back(1); }));
    EXPECT_TRUE(queue.PostTask([&] { order.push_back(2); }));
  });
  worker.join();
  EXPECT_TRUE(queue.PostTask([&] { order.push_back(3); }));
  // Nothing was woken and nothing ran, but nothing was lost either.
  EXPECT_FALSE(DispatchOne());
  EXPECT_TRUE(order.empty());
  // A task message has no handler to reach without the window.
  EXPECT_TRUE(queue.SetTaskHandler(1, [](WPARAM, LPARAM) { return 0; }));
  EXPECT_FALSE(queue.PostTaskMessage(1, 0, 0));
  EXPECT_TRUE(queue.Shutdown());
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
  EXPECT_FALSE(queue.PostTask([&] { order.push_back(4); }));
  EXPECT_TRUE(queue.Shutdown());
  EXPECT_EQ(order.size(), 3u);
}

TEST(MessageWnd, DestroyWithoutWindowFails) {
  auto wnd = std::make_shared<base::MessageWnd>();
  EXPECT_FALSE(wnd->Destroy());
  wnd->Create();
  ASSERT_NE(wnd->handle(), 0u);
  EXPECT_TRUE(wnd->Destroy());
  EXPECT_FALSE(wnd->Destroy());
}

TEST(MessageWnd, HandlerMayRemoveItselfWhileRunning) {
  auto wnd = std::make_shared<base::MessageWnd>();
  wnd->Create();
  int calls = 0;
  wnd->AddHandler(pw::WM_USER + 9, [&](WPARAM, LPARAM) {
    ++calls;
    wnd->RemoveHandler(pw::WM_USER + 9);
    return 0;
  });
  pw::post_message(wnd->handle(), pw::WM_USER + 9, 0, 0);
  pw::post_message(wnd->handle(), pw::WM_USER + 9, 0, 0);
  while (DispatchOne()) {
  }
  EXPECT_EQ(calls, 1);
  wnd->Destroy();
}

TEST(MessageLoop, EmbeddedRunQuitAndSecondRun) {
  auto loop = wv2::CreateMessageLoop();
  int quits = 0;
  EXPECT_EQ(loop->Run(true, [&] { ++quits; }), 0);
  EXPECT_EQ(loop->Quit(), 0);
  EXPECT_EQ(loop->Quit(), 0);
  EXPECT_EQ(quits, 2);
  EXPECT_EQ(loop->Run(true, [] {}), -1);
  bool ran = false;
  EXPECT_EQ(loop->PostTask([&] { ran = true; }), 0);
  while (DispatchOne()) {
  }
  EXPECT_TRUE(ran);
}

TEST(MessageLoop, OwnLoopRunsUntilQuitMessage) {
  auto loop = wv2::CreateMessageLoop();
  loop->PostTask([] { pw::post_quit_message(3); });
  EXPECT_EQ(loop->Run(false, [] { FAIL() << "onQuit is for embedded loops"; }), 3);
  EXPECT_EQ(loop->Quit(), 0);
}

TEST(MessageLoop, TaskThatDropsTheLoopInsideItsOwnDispatch) {
  auto loop = wv2::CreateMessageLoop();
  loop->Run(true, [] {});
  std::vector<int> ran;
  loop->PostTask([&] {
    ran.push_back(1);
    loop.reset();  // destroys the queue and its window while their handler runs
  });
  loop->PostTask([&] { ran.push_back(2); });
  while (DispatchOne()) {
  }
  EXPECT_EQ(ran, (std::vector<int>{1, 2}));
  EXPECT_EQ(loop, nullptr);
}

// Records on which thread it was destroyed.
struct ThreadProbe {
  explicit ThreadProbe(std::atomic<std::uint32_t>* destroyed_on) : destroyed_on_(destroyed_on) {}
  virtual ~ThreadProbe() { *destroyed_on_ = pw::current_thread_id(); }
  std::atomic<std::uint32_t>* destroyed_on_;
};

TEST(ThreadBoundDisposable, LastReleaseElsewhereIsCarriedToTheCreatingThread) {
  std::atomic<std::uint32_t> destroyed_on{0};
  auto probe = base::MakeThreadBoundDisposable<ThreadProbe, ThreadProbe>(&destroyed_on);
  std::thread worker([p = std::move(probe)]() mutable { p.reset(); });
  worker.join();
  EXPECT_EQ(destroyed_on.load(), 0u);  // not yet: waits for this thread's dispatch
  while (DispatchOne()) {
  }
  EXPECT_EQ(destroyed_on.load(), pw::current_thread_id());

  // Released on the creating thread itself: at once.
  auto here = base::MakeThreadBoundDisposable<ThreadProbe, ThreadProbe>(&destroyed_on);
  destroyed_on = 0;
  here.reset();
  EXPECT_EQ(destroyed_on.load(), pw::current_thread_id());
}

}  // namespace
