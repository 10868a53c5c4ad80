#include "common/task_runner/task_runner.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <thread>
#include <vector>

namespace velmora::utils {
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

}  // namespace
}  // namespace velmora::utils
