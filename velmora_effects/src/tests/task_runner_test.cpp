/*
 * Exercises the runner in both of its modes: start(true) gives the loop a thread of its own, while
 * start(false) runs it on the caller until a posted stop ends it. Tests hand results out through
 * captured locals. The non-atomic ones are read only after start or run_sync has returned, which
 * places the read after the worker's write.
 */
#include "velmora_effects/src/task_runner.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <thread>
#include <vector>

namespace velmora::effects {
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
  // Blocks until the posted stop has run, so both tasks have to be queued before this call;
  // nothing after it could end the loop.
  runner.start(false);
  EXPECT_EQ(seen, caller);
  EXPECT_FALSE(runner.is_running());
}

TEST(TaskRunner, RunSyncBeforeStartWaitsForTheLoop) {
  TaskRunner runner;
  std::atomic<bool> returned{false};
  std::thread caller([&] {
    EXPECT_EQ(runner.run_sync([] { return 42; }), 42);
    returned = true;
  });
  // Gives the caller time to enter run_sync. A slow machine cannot fail the check below, since the
  // flag stays false until the loop starts.
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(returned.load());
  runner.start(true);
  // start returning is not enough: the flag is set only after run_sync has come back on the other
  // thread, so join first.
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
    // The move makes the queued task the only owner of the int, so the weak pointer expires
    // exactly when the task itself is destroyed.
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
  // The exception is caught inside the task; left alone, run_sync would raise it again here and
  // end the test before its code is compared.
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
  // An answer shows that the loop still serves tasks after the second start.
  EXPECT_EQ(runner.run_sync([] { return 5; }), 5);
}

}  // namespace
}  // namespace velmora::effects
