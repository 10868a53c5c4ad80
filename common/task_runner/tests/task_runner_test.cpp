#include "common/task_runner/task_runner.h"

#include "platform/testing/fake_clock.h"
#include "testkit/wait/wait.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <chrono>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace parlune::tasks {
namespace {

using namespace std::chrono_literals;

TEST(TaskRunner, TasksPostedBeforeStartRunInOrderBeforeStartReturns) {
  TaskRunner runner;
  std::vector<int> order;  // written by the worker only, read after the barrier
  for (int i = 0; i < 5; ++i) runner.post([&order, i] { order.push_back(i); });
  runner.start(true);
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
  runner.stop();
  EXPECT_FALSE(runner.is_running());
}

TEST(TaskRunner, StartOnCallingThreadRunsLoopUntilStopped) {
  TaskRunner runner;
  const auto caller = std::this_thread::get_id();
  std::thread::id seen;
  runner.post([&] { seen = std::this_thread::get_id(); });
  runner.post([&] { runner.stop(); });  // the loop is not owned: stop only posts
  runner.start(false);
  EXPECT_EQ(seen, caller);
  EXPECT_FALSE(runner.is_running());
}

TEST(TaskRunner, RunSyncBeforeStartWaitsForTheLoop) {
  TaskRunner runner;
  std::atomic<bool> returned{false};
  std::thread caller([&] {
    // Run by the loop, not inline on the caller that came before it.
    EXPECT_EQ(runner.run_sync([&] { return runner.on_worker() ? 42 : -1; }), 42);
    returned = true;
  });
  EXPECT_FALSE(returned.load());  // nothing can run it before the loop starts
  runner.start(true);
  caller.join();
  EXPECT_TRUE(returned.load());
}

TEST(TaskRunner, RunSyncOnWorkerRunsInline) {
  TaskRunner runner;
  runner.start(true);
  int nested = 0;
  runner.run_sync([&] {
    EXPECT_TRUE(runner.on_worker());
    // Would deadlock if it were queued behind the running task.
    nested = runner.run_sync([] { return 7; });
  });
  EXPECT_EQ(nested, 7);
}

TEST(TaskRunner, RunSyncRaisesTheCallablesExceptionAndTheLoopGoesOn) {
  TaskRunner runner;
  runner.start(true);
  EXPECT_THROW(runner.run_sync([]() -> int { throw std::runtime_error("boom"); }), std::runtime_error);
  EXPECT_EQ(runner.run_sync([] { return 3; }), 3);
}

TEST(TaskRunner, TaskAfterStopInSameBatchRunsLaterTaskNever) {
  auto destroyed = std::make_shared<int>(0);
  std::weak_ptr<int> watch = destroyed;
  std::atomic<bool> same_batch_ran{false};
  std::atomic<bool> late_ran{false};
  {
    TaskRunner runner;
    runner.start(true);
    runner.stop();
    EXPECT_FALSE(runner.is_running());
    runner.post([&late_ran, keep = std::move(destroyed)] { late_ran = true; });
    EXPECT_FALSE(watch.expired());  // kept in the queue until the runner goes
  }
  EXPECT_TRUE(watch.expired());
  EXPECT_FALSE(late_ran.load());

  // Queued before start, so the stop task and the task after it are one batch.
  TaskRunner runner;
  runner.post([&] { runner.stop(); });
  runner.post([&] { same_batch_ran = true; });
  runner.start(false);
  EXPECT_TRUE(same_batch_ran.load());
}

TEST(TaskRunner, StopIsIdempotentAndRefusesItsOwnThread) {
  TaskRunner idle;
  idle.stop();  // never started: nothing
  idle.stop();

  TaskRunner runner;
  runner.start(true);
  std::error_code seen;
  runner.run_sync([&] {
    try {
      runner.stop();
    } catch (const std::system_error& e) {
      seen = e.code();
    }
  });
  EXPECT_EQ(seen, std::errc::resource_deadlock_would_occur);
  runner.stop();  // joins the thread whose loop that stop task ended
  runner.stop();
}

TEST(TaskRunner, RunSyncAfterTheLoopEndedRaisesInsteadOfHanging) {
  TaskRunner runner;
  runner.start(true);
  runner.stop();
  try {
    runner.run_sync([] { return 1; });
    ADD_FAILURE() << "run_sync returned after the loop ended";
  } catch (const std::system_error& e) {
    EXPECT_EQ(e.code(), std::errc::operation_canceled);
  }
}

// A stop from another thread may come while start waits for the tasks queued
// before it (an owner going while its runner starts, the reaper closing at
// exit): start then returns on the stopped runner and raises nothing through
// its caller's frame. The stop races the start; in most rounds its task is
// queued before the start's own.
TEST(TaskRunner, AStopFromAnotherThreadWhileStartWaitsEndsTheStartWithoutRaising) {
  for (int round = 0; round < 200; ++round) {
    TaskRunner runner;
    std::thread stopper([&runner] {
      while (!runner.is_running()) std::this_thread::yield();
      runner.stop();
    });
    EXPECT_NO_THROW(runner.start(true)) << "round " << round;
    stopper.join();
  }
}

// The last owner of a runner may be one of its own tasks: the loop ends after
// that task without touching the runner again (the address sanitizer sees a
// touch), and what was queued behind it never runs.
TEST(TaskRunner, DestroyedByItsOwnTaskEndsTheLoopThere) {
  for (const bool own_thread : {true, false}) {
    SCOPED_TRACE(own_thread ? "own thread" : "caller's thread");
    auto runner = std::make_unique<TaskRunner>();
    TaskRunner* const raw = runner.get();
    if (own_thread) raw->start(true);  // before the posts: start waits for what is queued
    std::atomic<bool> destroyed{false};
    std::atomic<bool> later_ran{false};
    std::promise<void> all_posted;  // the runner may not go before the posts below
    std::shared_future<void> posted = all_posted.get_future().share();
    raw->post([&, posted] {
      posted.wait();
      runner.reset();
      destroyed = true;
    });
    raw->post([&] { later_ran = true; });
    raw->post_delayed([&] { later_ran = true; }, 0ms);
    all_posted.set_value();
    if (!own_thread) raw->start(false);  // returns once that task has returned
    EXPECT_TRUE(testkit::wait_until([&] { return destroyed.load(); }));
    EXPECT_FALSE(later_ran.load());
  }
}

TEST(TaskRunner, StartTwiceWhileRunningDoesNothing) {
  TaskRunner runner;
  runner.start(true);
  runner.start(true);
  EXPECT_EQ(runner.run_sync([] { return 5; }), 5);
}

TEST(TaskHandle, TasksOfACancelledHandleAreSkippedOthersRun) {
  TaskRunner runner;
  std::vector<int> ran;  // written by the worker, read after it stopped
  TaskHandle kept(runner);
  auto gone = std::make_unique<TaskHandle>(runner);
  TaskHandle cancelled(runner);
  kept.post([&] { ran.push_back(1); });
  gone->post([&] { ran.push_back(2); });
  cancelled.post([&] { ran.push_back(3); });
  runner.post([&] { ran.push_back(4); });
  gone.reset();  // the owner went before its task came to run
  cancelled.cancel();
  EXPECT_TRUE(cancelled.cancelled());
  cancelled.post([&] { ran.push_back(5); });  // after cancel: never runs
  runner.start(true);
  runner.stop();
  EXPECT_EQ(ran, (std::vector<int>{1, 4}));
}

TEST(TaskHandle, CancelWaitsForTheRunningTaskOfItsHandle) {
  TaskRunner runner;
  runner.start(true);
  TaskHandle handle(runner);
  std::mutex mutex;
  std::condition_variable cv;
  bool entered = false;  // guarded by mutex
  bool release = false;  // guarded by mutex
  std::atomic<bool> finished{false};
  handle.post([&] {
    std::unique_lock<std::mutex> lock(mutex);
    entered = true;
    cv.notify_all();
    cv.wait(lock, [&] { return release; });
    lock.unlock();
    finished = true;
  });
  {
    std::unique_lock<std::mutex> lock(mutex);
    cv.wait(lock, [&] { return entered; });
  }
  std::thread releaser([&] {
    std::lock_guard<std::mutex> lock(mutex);
    release = true;
    cv.notify_all();
  });
  handle.cancel();  // returns only after the task ended
  EXPECT_TRUE(finished.load());
  releaser.join();
}

TEST(TaskHandle, CancelFromWithinItsOwnTaskDoesNotWaitForItself) {
  TaskRunner runner;
  runner.start(true);
  TaskHandle handle(runner);
  std::atomic<int> later{0};
  handle.post([&] { handle.cancel(); });
  handle.post([&] { ++later; });
  EXPECT_TRUE(runner.run_sync([] { return true; }));  // the loop went on
  EXPECT_EQ(later.load(), 0);
}

// Delayed tasks on a fake clock: none runs before its time, they run in due
// order (a tie in posting order), and one that a task before it cancels, or
// that is cancelled from outside, never runs.
TEST(TaskRunnerDelayed, RunInDueOrderNotBeforeTheirTimeAndStayCancelled) {
  platform::testing::FakeClock clock;
  TaskRunner runner(clock);
  std::mutex mutex;
  std::vector<int> ran;  // guarded by mutex
  const auto record = [&](int n) {
    return [&, n] {
      EXPECT_TRUE(runner.on_worker());
      std::lock_guard<std::mutex> lock(mutex);
      ran.push_back(n);
    };
  };
  const auto ran_now = [&] {
    std::lock_guard<std::mutex> lock(mutex);
    return ran;
  };
  runner.post_delayed(record(30), 30ms);  // posted before start: waits for it
  runner.start(true);
  runner.post_delayed(record(10), 10ms);
  runner.post_delayed(record(11), 10ms);
  DelayedTaskId later;
  runner.post_delayed([&] { EXPECT_TRUE(runner.cancel_delayed(later)); }, 20ms);
  later = runner.post_delayed(record(20), 20ms);
  const DelayedTaskId dropped = runner.post_delayed(record(25), 25ms);
  runner.post_delayed(record(0), -5ms);  // past: at once
  ASSERT_TRUE(testkit::wait_until([&] { return ran_now() == std::vector<int>{0}; }));

  ASSERT_TRUE(clock.await_blocked(1));
  clock.advance(9ms);
  EXPECT_EQ(ran_now(), std::vector<int>{0});
  clock.advance(1ms);
  ASSERT_TRUE(testkit::wait_until([&] { return ran_now().size() == 3; }));
  EXPECT_EQ(ran_now(), (std::vector<int>{0, 10, 11}));

  EXPECT_TRUE(runner.cancel_delayed(dropped));
  EXPECT_FALSE(runner.cancel_delayed(dropped));
  EXPECT_FALSE(runner.cancel_delayed(DelayedTaskId{}));
  clock.advance(20ms);
  ASSERT_TRUE(testkit::wait_until([&] { return ran_now().size() == 4; }));
  runner.stop();
  EXPECT_EQ(ran_now(), (std::vector<int>{0, 10, 11, 30}));
}

// A delayed task that comes due runs after the tasks queued before it, not
// ahead of them; and each task lets go of what it holds once it has run,
// before the next one starts.
TEST(TaskRunnerDelayed, QueuedTasksGoFirstAndEachIsDestroyedOnceRun) {
  TaskRunner runner;
  runner.start(true);
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::promise<void> entered;
  runner.post([released, &entered] {  // holds the worker while we post
    entered.set_value();
    released.wait();
  });
  entered.get_future().wait();
  std::vector<std::string> ran;                   // written by the worker only
  auto held = std::make_shared<int>(0);
  std::weak_ptr<int> watch = held;
  runner.post([&, keep = std::move(held)] { ran.push_back("first"); });
  runner.post_delayed([&] { ran.push_back("delayed"); }, 0ms);
  runner.post([&] { ran.push_back(watch.expired() ? "second, first gone" : "second, first held"); });
  release.set_value();
  runner.run_sync([] {});
  runner.stop();
  EXPECT_EQ(ran, (std::vector<std::string>{"first", "second, first gone", "delayed"}));
}

// A worker waiting for a distant task takes up a nearer one posted (or the
// next one after a cancel) at once, on the real clock as on a fake.
TEST(TaskRunnerDelayed, ANearerTaskIsNotHeldBehindTheOneBeingWaitedFor) {
  TaskRunner runner;
  runner.start(true);
  std::atomic<int> ran{0};
  const DelayedTaskId distant = runner.post_delayed([&] { ran += 100; }, std::chrono::hours(1));
  runner.post_delayed([&] { ran += 1; }, 1ms);
  EXPECT_TRUE(testkit::wait_until([&] { return ran.load() == 1; }));
  EXPECT_TRUE(runner.cancel_delayed(distant));
  runner.post_delayed([&] { ran += 1; }, 0ms);
  EXPECT_TRUE(testkit::wait_until([&] { return ran.load() == 2; }));
  runner.stop();
  EXPECT_EQ(ran.load(), 2);
}

TEST(TaskRunnerDelayed, StoppedRunnerRunsNoneAndDestroysThem) {
  auto kept = std::make_shared<int>(0);
  std::weak_ptr<int> watch = kept;
  {
    platform::testing::FakeClock clock;
    TaskRunner runner(clock);
    runner.start(true);
    runner.post_delayed([keep = std::move(kept)] { ADD_FAILURE() << "ran after stop"; }, 1ms);
    runner.stop();
    clock.advance(1h);
    EXPECT_FALSE(watch.expired());
  }
  EXPECT_TRUE(watch.expired());
}

// A handle's delayed tasks leave the runner's queue when it is cancelled (what
// they hold goes with them then, not at their due time), and a handle that is
// cancelled posts none.
TEST(TaskHandleDelayed, CancelTakesTheHandlesDelayedTasksOut) {
  platform::testing::FakeClock clock;
  TaskRunner runner(clock);
  runner.start(true);
  std::atomic<int> ran{0};
  auto held = std::make_shared<int>(0);
  std::weak_ptr<int> watch = held;
  TaskHandle handle(runner);
  TaskHandle other(runner);
  const DelayedTaskId first = handle.post_delayed([&] { ++ran; }, 5ms);
  const DelayedTaskId second = handle.post_delayed([&, keep = std::move(held)] { ran += 10; }, 1h);
  other.post_delayed([&] { ran += 100; }, 5ms);
  ASSERT_TRUE(clock.await_blocked(1));
  clock.advance(5ms);
  ASSERT_TRUE(testkit::wait_until([&] { return ran.load() == 101; }));
  EXPECT_FALSE(handle.cancel_delayed(first));  // it ran
  EXPECT_FALSE(watch.expired());
  handle.cancel();
  EXPECT_TRUE(watch.expired());
  EXPECT_FALSE(runner.cancel_delayed(second));
  EXPECT_EQ(handle.post_delayed([&] { ran += 1000; }, 0ms), DelayedTaskId{});
  clock.advance(2h);
  runner.run_sync([] {});
  runner.stop();
  EXPECT_EQ(ran.load(), 101);
}

}  // namespace
}  // namespace parlune::tasks
